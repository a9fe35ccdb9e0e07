// Test support for the plug-ins of the "ss" outbound: an entry that carries
// a plug-in with its options, and the check of a table of such options.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include <boost/json/parse.hpp>
#include <gtest/gtest.h>

#include "adapter/outbound/shadowsocks.h"

namespace tarvok::adapter::outbound::testing {

// "ss" at 127.0.0.1:port (aes-128-gcm, password "pw") with plugin and its
// options given as JSON text.
inline ShadowSocksOption PluginEntry(std::string plugin, std::string_view opts,
                                     std::string fingerprint = "", int port = 8388) {
  ShadowSocksOption o;
  o.Name = "ss";
  o.Server = "127.0.0.1";
  o.Port = port;
  o.Cipher = "aes-128-gcm";
  o.Password = "pw";
  o.Plugin = std::move(plugin);
  o.PluginOpts = boost::json::parse(opts).as_object();
  o.ClientFingerprint = std::move(fingerprint);
  return o;
}

struct PluginOptionCase {
  std::string opts;
  std::string error;  // empty: builds; else how the error begins
};

// Builds an outbound of plugin from each case's options.
inline void ExpectPluginOptions(const std::string& plugin,
                                std::span<const PluginOptionCase> cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.opts);
    auto ss = NewShadowSocks(PluginEntry(plugin, c.opts));
    if (c.error.empty()) {
      EXPECT_TRUE(ss) << ss.error().Message();
    } else {
      ASSERT_FALSE(ss);
      EXPECT_EQ(ss.error().Message().substr(0, c.error.size()), c.error);
    }
  }
}

}  // namespace tarvok::adapter::outbound::testing

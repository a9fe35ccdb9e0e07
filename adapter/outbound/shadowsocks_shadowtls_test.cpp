// The "shadow-tls" plug-in of the "ss" outbound: how its options decode and
// what hello a dial sends, seen by a listener that reads the first record.
#include <gtest/gtest.h>

#include "adapter/outbound/plugin_testing.h"
#include "adapter/outbound/shadowsocks.h"
#include "adapter/outbound/testing.h"
#include "common/net/tcp.h"
#include "common/net/testing.h"
#include "constant/metadata.h"
#include "lib/tls/messages.h"
#include "lib/tls/shadowtls.h"
#include "lib/tls/types.h"

namespace tarvok::adapter::outbound {
namespace {

namespace asio = boost::asio;
namespace net = common::net;
namespace ltls = lib::tls;
using net::Address;
using net::testing::Await;

ShadowSocksOption Option(std::string_view opts, std::string fingerprint = "", int port = 8388) {
  return testing::PluginEntry("shadow-tls", opts, std::move(fingerprint), port);
}

TEST(ShadowSocksShadowTLS, Options) {
  const std::string head = "ss 127.0.0.1:8388 initialize shadow-tls-plugin error: ";
  const testing::PluginOptionCase cases[] = {
      {"{}", head + "key 'host' missing"},
      {R"({"host":"a.test","version":"two"})", head + "cannot parse 'version' as int"},
      {R"({"host":"a.test","alpn":"h2"})", head + "'alpn' is not a slice"},
      {R"({"host":"a.test","version":4})", ""},  // the version is checked by a dial
      {R"({"host":"a.test","password":"p","version":"3","skip-cert-verify":1})", ""},
  };
  testing::ExpectPluginOptions("shadow-tls", cases);
}

bool Grease(uint16_t v) { return (v & 0x0f0f) == 0x0a0a; }

TEST(ShadowSocksShadowTLS, WhatADialSends) {
  struct Case {
    std::string opts;
    std::string fingerprint;
    std::vector<std::string> alpn;
    bool browser;  // a browser's hello (GREASE first) rather than the plain one
    bool tagged;   // the session ID carries the password's tag
  };
  const Case cases[] = {
      {R"({"host":"a.test","password":"k"})", "chrome", {"h2", "http/1.1"}, true, false},
      {R"({"host":"a.test","password":"k","alpn":["http/1.1"]})", "chrome", {"http/1.1"}, true,
       false},
      {R"({"host":"a.test","password":"k","version":3})", "chrome", {"h2", "http/1.1"}, true, true},
      {R"({"host":"a.test","password":"k","version":3})", "none", {"h2", "http/1.1"}, false, true},
      {R"({"host":"a.test","password":"k","version":1})", "chrome", {"h2", "http/1.1"}, false,
       false},
  };
  net::testing::Worker w;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.opts + " " + c.fingerprint);
    auto ln = *net::ListenTCP(w.ex(), Address::IP("tcp", "127.0.0.1", 0));
    auto seen = asio::co_spawn(w.ex(), testing::FirstRecord(ln), asio::use_future);
    auto ss = NewShadowSocks(Option(c.opts, c.fingerprint, ln->Addr().Port()));
    ASSERT_TRUE(ss) << ss.error().Message();
    auto err = Await(w.ex(), testing::DialError(*ss));
    EXPECT_FALSE(err.empty());
    EXPECT_EQ(err.find("not built"), std::string::npos) << err;
    ASSERT_EQ(seen.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    auto rec = seen.get();
    ASSERT_GT(rec.size(), 9u);
    EXPECT_EQ(ltls::CheckShadowTLSHello("k", rec), c.tagged);
    auto hello = ltls::ParseClientHello(ltls::ByteView(rec).subspan(9));
    ASSERT_TRUE(hello) << hello.error().Message();
    EXPECT_EQ(Grease(hello->cipher_suites.at(0)), c.browser);
    auto* alpn = ltls::FindExtension(hello->extensions, ltls::kExtALPN);
    ASSERT_NE(alpn, nullptr);
    EXPECT_EQ(*ltls::ParseALPN(alpn->data), c.alpn);
    // Chrome 133 (the "chrome" name) carries the new ALPS code point;
    // version 2 sends the Chrome 120 hello in its place.
    if (c.fingerprint == "chrome" && c.browser) {
      const bool v2 = c.opts.find("\"version\"") == std::string::npos;
      EXPECT_EQ(ltls::FindExtension(hello->extensions, ltls::kExtALPS) != nullptr, !v2);
      EXPECT_EQ(ltls::FindExtension(hello->extensions, ltls::kExtALPSOld) != nullptr, v2);
    }
    // Version 1 stays at TLS 1.2: no supported_versions list naming 1.3.
    if (c.opts.find("\"version\":1") != std::string::npos) {
      auto* sv = ltls::FindExtension(hello->extensions, ltls::kExtSupportedVersions);
      if (sv) {
        for (size_t i = 1; i + 1 < sv->data.size(); i += 2) {
          EXPECT_FALSE(sv->data[i] == 0x03 && sv->data[i + 1] == 0x04);
        }
      }
    }
    (void)ln->Close();
  }
  // A version the carrier does not know fails the dial with its message.
  auto ln = *net::ListenTCP(w.ex(), Address::IP("tcp", "127.0.0.1", 0));
  auto seen = asio::co_spawn(w.ex(), testing::FirstRecord(ln), asio::use_future);
  auto ss = NewShadowSocks(Option(R"({"host":"a.test","version":4})", "", ln->Addr().Port()));
  ASSERT_TRUE(ss);
  EXPECT_EQ(Await(w.ex(), testing::DialError(*ss)), "unknown protocol version: 4");
  (void)ln->Close();
}

}  // namespace
}  // namespace tarvok::adapter::outbound

// What the end-to-end proxy tests share: the configuration of a serving core
// whose inbounds send everything DIRECT, that of a client core whose every
// connection takes one proxy (with a UDP port forward to a DNS server through
// it), and the checks made through that proxy.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "tests/engine_testing.h"

namespace tarvok::tests {

// `listeners`: the entries of the "listeners:" list, one "  - {...}" each.
inline std::string DirectServerConfig(uint16_t mixed, std::string_view listeners) {
  return fmt::format(R"(
mixed-port: {}
bind-address: 127.0.0.1
ipv6: false
rules:
  - MATCH,DIRECT
listeners:
{}
)",
                     mixed, listeners);
}

// `proxies`: the entries of the "proxies:" list; `out` is the one every
// rule names. `top`: more top-level keys, one a line.
inline std::string ProxyClientConfig(uint16_t mixed, std::string_view proxies, std::string_view out,
                                     uint16_t forward, uint16_t dns, std::string_view top = "") {
  return fmt::format(R"(
mixed-port: {}
bind-address: 127.0.0.1
ipv6: false
{}
proxies:
{}
rules:
  - MATCH,{}
listeners:
  - {{name: f, type: tunnel, listen: 127.0.0.1, port: {}, network: [udp], target: '127.0.0.1:{}'}}
)",
                     mixed, top, proxies, out, forward, dns);
}

// getProxies lists `name` with the type text and UDP flag given.
inline void ExpectProxy(Core& core, const std::string& name, const std::string& type, bool udp) {
  auto proxies = core.Call("getProxies");
  ASSERT_TRUE(proxies.is_object() && proxies.as_object().contains(name)) << proxies;
  EXPECT_EQ(proxies.at(name).at("type"), json::value(type));
  EXPECT_EQ(proxies.at(name).at("udp"), json::value(udp));
}

// curl through the mixed port, as an HTTP proxy and as SOCKS5, reaches the
// origin, and kdig through the UDP forward is told `address` for `name`.
// `logs` gives what to show when a check fails, read after it failed.
inline void ExpectCarries(uint16_t mixed, uint16_t forward, const Origin& origin,
                          std::string_view name, std::string_view address,
                          const std::function<std::string()>& logs) {
  const std::string url = fmt::format("http://127.0.0.1:{}/", origin.port());
  EXPECT_EQ(Curl(fmt::format("-x http://127.0.0.1:{} {}", mixed, url)), "hello from origin")
      << logs();
  EXPECT_EQ(Curl(fmt::format("--socks5-hostname 127.0.0.1:{} {}", mixed, url)), "hello from origin")
      << logs();
  EXPECT_EQ(
      Shell(fmt::format("kdig +short +time=3 +retry=2 @127.0.0.1 -p {} {} A 2>&1", forward, name)),
      fmt::format("{}\n", address))
      << logs();
}

}  // namespace tarvok::tests

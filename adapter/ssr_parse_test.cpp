#include <gtest/gtest.h>

#include "adapter/parse_testing.h"

namespace tarvok::adapter {
namespace {

TEST(ParseProxy, ShadowsocksREntriesAndConstructorErrors) {
  const std::string head =
      R"({"name":"r","type":"ssr","server":"127.0.0.1","port":443,"password":"p",)";
  auto entry = [&](std::string cipher, std::string obfs = "plain", std::string protocol = "origin") {
    return head + R"("cipher":")" + cipher + R"(","obfs":")" + obfs + R"(","protocol":")" +
           protocol + R"("})";
  };
  const std::vector<testing::ParseCase> cases = {
      {entry("none"), ""},
      {entry("dummy"), ""},
      {entry("aes-128-cfb"), ""},
      {entry("CHACHA20-IETF"), ""},
      {entry("DUMMY"), "DUMMY is not none or a supported stream cipher in ssr"},
      {entry("aes-128-gcm"), "aes-128-gcm is not none or a supported stream cipher in ssr"},
      {entry("rot13"), "ssr 127.0.0.1:443 cipher: rot13 initialize error: cipher not supported"},
      {entry("none", "Plain"), "ssr 127.0.0.1:443 initialize obfs error: Obfs Plain not supported"},
      {entry("chacha20-ietf", "tls1.2_ticket_auth", "auth_chain_a"), ""},
      {entry("aes-256-cfb", "http_simple", "auth_chain_b"), ""},
      {entry("none", "plain", "AUTH_CHAIN_B"),
       "ssr 127.0.0.1:443 initialize protocol error: protocol AUTH_CHAIN_B not supported"},
      {entry("none", "plain", "ORIGIN"),
       "ssr 127.0.0.1:443 initialize protocol error: protocol ORIGIN not supported"},
      {R"({"name":"r","type":"ssr","server":"127.0.0.1","port":443,"password":"p","cipher":"none",)"
       R"("protocol":"origin"})",
       "key 'obfs' missing"},
  };
  testing::ExpectParses(cases, constant::AdapterType::kShadowsocksR);
}

}  // namespace
}  // namespace tarvok::adapter

/*
 * Checks which WireGuard entries ParseProxy accepts and which error text it gives for the ones it
 * refuses. A table of JSON texts and messages goes through the shared ExpectParses helper; after
 * it, one accepted entry is examined through ToJSON and one undecodable public key through the
 * start of its message.
 */
#include <gtest/gtest.h>

#include <boost/json/serialize.hpp>

#include "adapter/parse_testing.h"

namespace tarvok::adapter {
namespace {

TEST(ParseProxy, WireGuardEntriesAndConstructorErrors) {
  // Ends in a comma with the object still open, while pub ends without one, so head + pub + "}" is
  // a whole entry and a case can add fields after pub.
  const std::string head =
      R"({"name":"w","type":"wireguard","server":"127.0.0.1","port":443,"ip":"172.16.0.2",)"
      R"("private-key":"AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=",)";
  const std::string pub = R"("public-key":"ICEiIyQlJicoKSorLC0uLzAxMjM0NTY3ODk6Ozw9Pj8=")";
  // Peers are counted from 0: "peer 1" is the second entry, the one that lacks allowed-ips.
  const std::vector<testing::ParseCase> cases = {
      {head + pub + "}", ""},
      // Reserved bytes as a list or as the base64 text of the same bytes.
      {head + pub + R"(,"reserved":[1,2,3]})", ""},
      {head + pub + R"(,"reserved":"AQID"})", ""},
      {head + pub + R"(,"reserved":[1,2]})", "invalid reserved value, required 3 bytes, got 2"},
      {head + pub + R"(,"reserved":"AQI="})", "invalid reserved value, required 3 bytes, got 2"},
      {R"({"name":"w","type":"wireguard","server":"127.0.0.1","port":443,"private-key":"AAAA",)" + pub + "}",
       "missing local address"},
      {head + pub + R"(,"peers":[{"server":"127.0.0.1","port":1,)" + pub + R"(,"allowed-ips":["0.0.0.0/0"]},)"
                    R"({"server":"127.0.0.1","port":2,)" + pub + "}]}",
       "missing allowed_ips for peer 1"},
      {head + pub + R"(,"peers":[{"server":"127.0.0.1","port":1,)" + pub +
           R"(,"reserved":[1,2,3,4],"allowed-ips":["0.0.0.0/0"]}]})",
       "invalid reserved value for peer 0, required 3 bytes, got 4"},
      {head + pub + R"(,"peers":[{"server":"127.0.0.1","port":1,)" + pub +
           R"(,"allowed-ips":["0.0.0.0/0\nendpoint=203.0.113.1:1"]}]})",
       "invalid peer 0 allowed-ips: control character in the text"},
      {R"({"name":"w","type":"wireguard","port":443,"ip":"172.16.0.2","private-key":"AAAA"})", "key 'server' missing"},
  };
  testing::ExpectParses(cases, constant::AdapterType::kWireGuard);

  auto p = ParseProxy(boost::json::parse(head + pub + "}").as_object());
  ASSERT_TRUE(p);
  auto json = (*p)->ToJSON();
  ASSERT_TRUE(json);
  EXPECT_EQ(json->at("type").as_string(), "WireGuard");
  auto bad = ParseProxy(boost::json::parse(head + R"("public-key":"%%"})").as_object());
  ASSERT_FALSE(bad);
  // rfind with position 0 can match only at the very start, so the decoder's wording after the
  // prefix stays open.
  EXPECT_EQ(bad.error().Message().rfind("decode peer public key: ", 0), 0u);
}

}  // namespace
}  // namespace tarvok::adapter

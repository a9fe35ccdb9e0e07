/*
 * Feeds http, socks5 and ss entries through ParseProxy and compares either the resulting proxy's
 * address and JSON fields or the error text. Both tests are tables: one lists entries that must
 * build, the other entries that must fail, and an ASSERT ends the table at the first entry with
 * the wrong outcome.
 */
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include "adapter/parser.h"

namespace tarvok::adapter {
namespace {

Result<std::shared_ptr<Proxy>> ParseText(std::string_view json) {
  return ParseProxy(boost::json::parse(json).as_object());
}

// The rows mix key and value forms: a port given as text, dialer_proxy with an underscore, and
// IPv6 servers, whose address must come out in brackets, as in [::1]:8388. The ss row also shows
// that an unknown plugin name does not fail the entry.
TEST(ParseProxy, HttpAndSocks5EntriesReportTypeUdpAndDialerProxy) {
  struct Case {
    std::string json;
    std::string type;
    bool udp;
    std::string dialer_proxy;
    std::string addr;
  } cases[] = {
      {R"({"name":"h","type":"http","server":"proxy.example","port":"3128",)"
       R"("headers":{"X-Token":"t"},"dialer_proxy":"hop"})",
       "Http", false, "hop", "proxy.example:3128"},
      {R"({"name":"s","type":"socks5","server":"2001:db8::1","port":1080,"udp":true})",
       "Socks5", true, "", "[2001:db8::1]:1080"},
      {R"({"name":"s2","type":"socks5","server":"10.0.0.1","port":1080,"username":"u"})",
       "Socks5", false, "", "10.0.0.1:1080"},
      {R"({"name":"ss","type":"ss","server":"::1","port":8388,"cipher":"aes-128-gcm",)"
       R"("password":"p","udp":true,"plugin":"unknown-plugin"})",
       "Shadowsocks", true, "", "[::1]:8388"},
  };
  for (const auto& c : cases) {
    auto p = ParseText(c.json);
    ASSERT_TRUE(p.has_value()) << c.json << ": " << p.error().Message();
    EXPECT_EQ((*p)->Addr(), c.addr);
    auto json = (*p)->ToJSON();
    ASSERT_TRUE(json.has_value());
    EXPECT_EQ(json->at("type").as_string(), c.type) << c.json;
    EXPECT_EQ(json->at("udp").as_bool(), c.udp) << c.json;
    EXPECT_EQ(json->at("dialer-proxy").as_string(), c.dialer_proxy) << c.json;
  }
}

// The raw string keeps \r\n as JSON escapes; the JSON parser turns them into real CR and LF, which
// the header check must refuse.
TEST(ParseProxy, HttpAndSocks5Errors) {
  struct Case {
    std::string json;
    std::string error;
  } cases[] = {
      {R"({"name":"h","type":"http","port":3128})", "key 'server' missing"},
      {R"({"name":"s","type":"socks5","server":"x"})", "key 'port' missing"},
      {R"({"name":"ss","type":"ss","server":"x","port":1,"password":"p"})", "key 'cipher' missing"},
      {R"({"name":"h","type":"http","server":"x","port":1,"headers":{"X":"a\r\nB: c"}})",
       "invalid header \"X\": CR, LF and NUL are not allowed"},
      {R"({"name":"s","type":"socks5","server":"x","port":1,"tls":true,"fingerprint":"zz"})", ""},
  };
  for (const auto& c : cases) {
    auto p = ParseText(c.json);
    ASSERT_FALSE(p.has_value()) << c.json;
    // The fingerprint row has no text to compare, so any failure passes.
    if (!c.error.empty()) {
      EXPECT_EQ(p.error().Message(), c.error) << c.json;
    }
  }
}

}  // namespace
}  // namespace tarvok::adapter

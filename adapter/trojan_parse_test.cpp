#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include "adapter/parser.h"

namespace tarvok::adapter {
namespace {

TEST(ParseProxy, TrojanEntriesAndConstructorErrors) {
  const std::string head = R"({"name":"t","type":"trojan","server":"127.0.0.1","port":443,)";
  struct Case {
    std::string json;
    std::string error;  // empty: builds
  } cases[] = {
      {head + R"("password":"p"})", ""},
      // A layer turned off is not looked at.
      {head + R"("password":"p","udp":true,"ss-opts":{"enabled":false,"password":""}})", ""},
      {R"({"name":"t","type":"trojan","server":"127.0.0.1","port":443})", "key 'password' missing"},
      {head + R"("password":"p","ss-opts":{"enabled":true}})", "empty password"},
      {head + R"("password":"p","reality-opts":{"public-key":"!"}})", "invalid REALITY public key"},
      {head + R"("password":"p","network":"ws","ws-opts":{"path":"/t"}})", ""},
      {head + R"("password":"p","network":"grpc","grpc-opts":{"grpc-service-name":"g"}})", ""},
      {head + R"("password":"p","ss-opts":{"enabled":true,"password":"s"}})", ""},
      {head + R"("password":"p","ss-opts":{"enabled":true,"password":"s","method":"rot13"}})",
       "cipher not supported"},
  };
  for (const auto& c : cases) {
    auto p = ParseProxy(boost::json::parse(c.json).as_object());
    if (c.error.empty()) {
      ASSERT_TRUE(p) << c.json << ": " << p.error().Message();
      EXPECT_EQ((*p)->Type(), constant::AdapterType::kTrojan);
      EXPECT_EQ((*p)->Addr(), "127.0.0.1:443");
    } else {
      ASSERT_FALSE(p) << c.json;
      EXPECT_EQ(p.error().Message(), c.error) << c.json;
    }
  }
}

}  // namespace
}  // namespace tarvok::adapter

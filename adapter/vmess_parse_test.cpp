#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include "adapter/parser.h"

namespace tarvok::adapter {
namespace {

TEST(ParseProxy, VmessEntriesAndConstructorErrors) {
  const std::string head = R"({"name":"v","type":"vmess","server":"127.0.0.1","port":443,)"
                           R"("uuid":"b831381d-6324-4d53-ad4f-8cda48b30811","alterId":0,)";
  struct Case {
    std::string json;
    std::string error;  // empty: builds
  } cases[] = {
      {head + R"("cipher":"auto"})", ""},
      {head + R"("cipher":"AES-128-GCM","udp":true,"network":"ws","ws-opts":{"path":"/v"}})", ""},
      {head + R"("cipher":"auto","network":"grpc","grpc-opts":{"grpc-service-name":"g"}})", ""},
      {head + R"("cipher":"auto","network":"h2","tls":true})", ""},
      {head + R"("cipher":"auto","packet-encoding":"xudp","global-padding":true,"authenticated-length":true})", ""},
      {R"({"name":"v","type":"vmess","server":"127.0.0.1","port":443,"uuid":"u","alterId":0})",
       "key 'cipher' missing"},
      {R"({"name":"v","type":"vmess","server":"127.0.0.1","port":443,"uuid":"u","cipher":"auto"})",
       "key 'alterId' missing"},
      {head + R"("cipher":"rc4"})", "vmess: unsupported security type: rc4"},
      {head + R"("cipher":"auto","reality-opts":{"public-key":"!"}})", "invalid REALITY public key"},
  };
  for (const auto& c : cases) {
    auto p = ParseProxy(boost::json::parse(c.json).as_object());
    if (c.error.empty()) {
      ASSERT_TRUE(p) << c.json << ": " << p.error().Message();
      EXPECT_EQ((*p)->Type(), constant::AdapterType::kVmess);
      EXPECT_EQ((*p)->Addr(), "127.0.0.1:443");
    } else {
      ASSERT_FALSE(p) << c.json;
      EXPECT_EQ(p.error().Message(), c.error) << c.json;
    }
  }
}

}  // namespace
}  // namespace tarvok::adapter

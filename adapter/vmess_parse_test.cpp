#include <gtest/gtest.h>

#include "adapter/parse_testing.h"

namespace tarvok::adapter {
namespace {

TEST(ParseProxy, VmessEntriesAndConstructorErrors) {
  const std::string head = R"({"name":"v","type":"vmess","server":"127.0.0.1","port":443,)"
                           R"("uuid":"b831381d-6324-4d53-ad4f-8cda48b30811","alterId":0,)";
  const std::vector<testing::ParseCase> cases = {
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
  testing::ExpectParses(cases, constant::AdapterType::kVmess);
}

}  // namespace
}  // namespace tarvok::adapter

#include <gtest/gtest.h>

#include "adapter/parse_testing.h"

namespace tarvok::adapter {
namespace {

TEST(ParseProxy, TrojanEntriesAndConstructorErrors) {
  const std::string head = R"({"name":"t","type":"trojan","server":"127.0.0.1","port":443,)";
  const std::vector<testing::ParseCase> cases = {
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
  testing::ExpectParses(cases, constant::AdapterType::kTrojan);
}

}  // namespace
}  // namespace tarvok::adapter

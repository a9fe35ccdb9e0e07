#include <gtest/gtest.h>

#include "adapter/parse_testing.h"

namespace tarvok::adapter {
namespace {

TEST(ParseProxy, SnellEntriesAndConstructorErrors) {
  const std::string head = R"({"name":"s","type":"snell","server":"127.0.0.1","port":443,)";
  const std::vector<testing::ParseCase> cases = {
      {head + R"("psk":"k"})", ""},
      {head + R"("psk":"k","version":2})", ""},
      {head + R"("psk":"k","version":3,"udp":true})", ""},
      {head + R"("psk":"k","obfs-opts":{"mode":"tls","host":"a.test"}})", ""},
      {head + R"("psk":"k","obfs-opts":{"mode":"http"}})", ""},
      {R"({"name":"s","type":"snell","server":"127.0.0.1","port":443})", "key 'psk' missing"},
      {head + R"("psk":"k","version":4})", "snell version error: 4"},
      {head + R"("psk":"k","version":-1})", "snell version error: -1"},
      {head + R"("psk":"k","udp":true})", "snell version 1 not support UDP"},
      {head + R"("psk":"k","version":2,"udp":true})", "snell version 2 not support UDP"},
      {head + R"("psk":"k","obfs-opts":{"mode":"websocket"}})",
       "snell 127.0.0.1:443 obfs mode error: websocket"},
      {head + R"("psk":"k","obfs-opts":{"mode":["x"]}})", "snell 127.0.0.1:443 initialize obfs error: 'mode' expected type 'string', got "
       "unconvertible type 'list'"},
  };
  testing::ExpectParses(cases, constant::AdapterType::kSnell);
}

}  // namespace
}  // namespace tarvok::adapter

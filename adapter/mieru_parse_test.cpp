/*
 * Feeds mieru proxy entries to the shared parse check: rows with an empty second text must be
 * accepted, the others must fail with the message given.
 */
#include <gtest/gtest.h>

#include "adapter/parse_testing.h"

namespace tarvok::adapter {
namespace {

TEST(ParseProxy, MieruEntriesAndConstructorErrors) {
  // head ends in a comma and user does not, so a case puts its own keys between them and adds the
  // closing brace.
  const std::string head = R"({"name":"m","type":"mieru","server":"127.0.0.1",)";
  const std::string user = R"("transport":"TCP","username":"u","password":"p")";
  const std::string nest = "failed to build mieru client config: failed to validate mieru option: ";
  const std::vector<testing::ParseCase> cases = {
      {head + R"("port":443,)" + user + "}", ""},
      {head + R"("port-range":"443-450","udp":true,"multiplexing":"MULTIPLEXING_LOW",)" + user + "}", ""},
      {head + R"("port":443,"handshake-mode":"HANDSHAKE_NO_WAIT",)" + user + "}", ""},
      {head + user + "}", nest + "either port or port-range must be set"},
      {head + R"("port":443,"transport":"TCP","password":"p"})", nest + "username is empty"},
      {head + R"("port":443,"multiplexing":"x",)" + user + "}", nest + "invalid multiplexing level: x"},
  };
  testing::ExpectParses(cases, constant::AdapterType::kMieru);
}

}  // namespace
}  // namespace tarvok::adapter

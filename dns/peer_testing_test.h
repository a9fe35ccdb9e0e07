// Starting Debian's DNS programs for the peer tests: ports free for TCP and
// UDP alike, waiting for a port, and child processes that are stopped with
// their whole group, all from common/testutil under the names these tests
// use; and running the client tools (dig, kdig) to their end.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/testutil/peer.h"

namespace tarvok::dns::peer {

using Child = common::testutil::PeerProcess;
using common::testutil::ReadFile;

inline uint16_t FreePort() { return common::testutil::FreeTCPAndUDPPort(); }
inline bool PortOpen(uint16_t port) { return common::testutil::TCPPortOpen(port); }

// Runs argv to its end (20 s at most); what it wrote, stdout and stderr.
inline std::string Tool(std::vector<std::string> argv) {
  auto r = common::testutil::RunCommand(std::move(argv), std::chrono::seconds(20));
  EXPECT_NE(r.exit_code, -1) << "tool did not finish: " << r.output;
  return r.output;
}

// dig or kdig asking 127.0.0.1:port once, within 3 s, with extra
// arguments; their output.
inline std::string Ask(const std::string& tool, uint16_t port, std::vector<std::string> extra) {
  std::vector<std::string> argv = {tool, "@127.0.0.1", "-p", std::to_string(port), "+time=3",
                                   tool == "kdig" ? "+retry=0" : "+tries=1"};
  argv.insert(argv.end(), extra.begin(), extra.end());
  return Tool(std::move(argv));
}

}  // namespace tarvok::dns::peer

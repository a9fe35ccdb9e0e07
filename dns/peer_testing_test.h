// Starting Debian's DNS programs for the peer tests: ports free for TCP and
// UDP alike, waiting for a port, and child processes that are stopped with
// their whole group, all from common/testutil under the names these tests
// use.
#pragma once

#include <cstdint>

#include "common/testutil/peer.h"

namespace tarvok::dns::peer {

using Child = common::testutil::PeerProcess;
using common::testutil::ReadFile;

inline uint16_t FreePort() { return common::testutil::FreeTCPAndUDPPort(); }
inline bool PortOpen(uint16_t port) { return common::testutil::TCPPortOpen(port); }

}  // namespace tarvok::dns::peer

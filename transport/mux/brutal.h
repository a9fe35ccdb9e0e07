// Fixed-rate sending ("brutal" congestion control) on the socket under a
// connection, where the kernel offers it.
#pragma once

#include <cstdint>

#include "common/net/conn.h"

namespace tarvok::transport::mux {

// Below this rate (bytes per second) fixed-rate sending is not worth it.
inline constexpr uint64_t kBrutalMinSpeedBPS = 65536;

// Switches the TCP socket found under conn to the "brutal" congestion
// control at send_bps. Fails when there is no socket under conn, when the
// kernel lacks the module, or for a rate of 0; the caller logs and goes on.
Status SetBrutalOptions(common::net::Endpoint* conn, uint64_t send_bps);

}  // namespace tarvok::transport::mux

// Picks a QUIC connection's congestion controller by its configured name.
#pragma once

#include <cstdint>
#include <string_view>

#include "lib/quic/congestion.h"

namespace tarvok::transport::tuic::common {

// Installs the controller named (byte for byte, case-sensitive) on the
// connection, sized from its initial packet size P and window (packets;
// 0 means 32):
//   "cubic", "new_reno"        CUBIC / NewReno, 32 x P initial (the window
//                              is not used), 20000 x P maximum
//   "bbr", "bbr_quenzo_v2"     BBR, window x P initial, 20000 x P maximum
//   "bbr_quenzo_v1"            early BBR, window x 1280 initial,
//                              12,800,000 maximum, whatever P is
// Any other name installs nothing: the connection keeps its controller.
// A window below 1 is taken as 32 and logged. Call it before the
// connection carries application data; a second call replaces again.
void SetCongestionController(lib::quic::CongestionHolder& conn, std::string_view name, int64_t cwnd);

}  // namespace tarvok::transport::tuic::common

// Seeded random call sequences for congestion controllers: sends, ACK
// frames and losses of outstanding packets in random mixes, time that jumps
// forward by random steps (including not at all), RTT samples of any size
// and datagram size changes in both directions. The calls keep the
// interface's order and meaning; the values are what a hostile path could
// make of them. Run under the sanitizers, a controller that overflows,
// divides by zero or aborts fails the build's tests.
#pragma once

#include <cstdint>

#include "lib/quic/congestion.h"

namespace tarvok::tests::quicsim {

struct RandomRunResult {
  uint64_t sends = 0;
  uint64_t events = 0;
  lib::quic::ByteCount min_window = 0;
  lib::quic::ByteCount max_window = 0;
  bool negative_window = false;
  bool time_before_last_send = false;  // a non-zero TimeUntilSend in the past of the last send
};

RandomRunResult RunRandomEvents(lib::quic::CongestionHolder& holder, uint64_t seed, int steps);

}  // namespace tarvok::tests::quicsim

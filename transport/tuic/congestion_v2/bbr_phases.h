// The steps both BBR senders share: recovery's state change, the recovery
// and congestion window updates and probe RTT's exit. Each sender passes
// its own bounds and its own notion of "the recovery point is passed".
#pragma once

#include <algorithm>
#include <cstdint>

#include "lib/quic/congestion.h"
#include "lib/quic/saturating.h"

namespace tarvok::transport::tuic::congestion_v2 {

// Without any RTT measurement the minimum RTT is taken as 100 ms; a minimum
// older than 10 s has expired (probe RTT); startup ends after rounds
// without 25 % bandwidth growth.
inline constexpr lib::quic::Duration kDefaultMinRtt = 100 * lib::quic::kMillisecond;
inline constexpr lib::quic::Duration kMinRttExpiry = 10 * lib::quic::kSecond;
inline constexpr double kStartupGrowthTarget = 1.25;

enum class bbrMode : uint8_t { kStartup = 0, kDrain = 1, kProbeBandwidth = 2, kProbeRtt = 3 };
enum class bbrRecoveryState : uint8_t { kNotInRecovery = 0, kConservation = 1, kGrowth = 2 };

// One event that acknowledged packets. Returns true when it enters
// recovery (the caller then zeroes the recovery window and moves the round
// end). Conservation moves to growth at a round start and the growth rule
// applies in the same event: leave without losses once past_end holds.
inline bool AdvanceRecovery(bbrRecoveryState& state, bool has_losses, bool is_round_start, bool past_end) {
  switch (state) {
    case bbrRecoveryState::kNotInRecovery:
      if (has_losses) {
        state = bbrRecoveryState::kConservation;
        return true;
      }
      return false;
    case bbrRecoveryState::kConservation:
      if (!is_round_start) return false;
      state = bbrRecoveryState::kGrowth;
      [[fallthrough]];
    case bbrRecoveryState::kGrowth:
      if (!has_losses && past_end) state = bbrRecoveryState::kNotInRecovery;
      return false;
  }
  return false;
}

// The recovery window after an event; untouched outside recovery. A
// window of 0 means recovery was just entered.
inline lib::quic::ByteCount NextRecoveryWindow(lib::quic::ByteCount window, bbrRecoveryState state,
                                               lib::quic::ByteCount in_flight, lib::quic::ByteCount acked,
                                               lib::quic::ByteCount lost, lib::quic::ByteCount max_datagram_size,
                                               lib::quic::ByteCount floor) {
  namespace sat = lib::quic::sat;
  if (state == bbrRecoveryState::kNotInRecovery) return window;
  if (window == 0) {
    window = sat::Add(in_flight, acked);
  } else {
    window = lost > window ? max_datagram_size : window - lost;
    if (state == bbrRecoveryState::kGrowth) window = sat::Add(window, acked);
    window = std::max(window, sat::Add(in_flight, acked));
  }
  return std::max(window, floor);
}

// The congestion window after an event outside probe RTT: at full
// bandwidth toward target by the bytes acknowledged; before it, growing by
// them while below target or while fewer than the initial window's bytes
// have been acknowledged; then held within floor and ceiling.
inline lib::quic::ByteCount NextCongestionWindow(lib::quic::ByteCount window, lib::quic::ByteCount target,
                                                 bool full_bandwidth, lib::quic::ByteCount acked,
                                                 lib::quic::ByteCount total_acked, lib::quic::ByteCount initial,
                                                 lib::quic::ByteCount floor, lib::quic::ByteCount ceiling) {
  namespace sat = lib::quic::sat;
  if (full_bandwidth) {
    window = std::min(target, sat::Add(window, acked));
  } else if (window < target || total_acked < initial) {
    window = sat::Add(window, acked);
  }
  window = std::max(window, floor);
  return std::min(window, ceiling);
}

// Probe RTT's exit clock, run on every event while in probe RTT: it is
// scheduled 200 ms ahead once in flight falls below threshold, and probe
// RTT ends when that time has come and a round has started since.
struct ProbeRttExit {
  lib::quic::Time at = 0;
  bool round_passed = false;

  // True when probe RTT ends now.
  bool Step(lib::quic::Time now, bool is_round_start, lib::quic::ByteCount in_flight,
            lib::quic::ByteCount threshold) {
    if (at == 0) {
      if (in_flight < threshold) {
        at = lib::quic::sat::Add(now, 200 * lib::quic::kMillisecond);
        round_passed = false;
      }
      return false;
    }
    if (is_round_start) round_passed = true;
    return now >= at && round_passed;
  }
};

}  // namespace tarvok::transport::tuic::congestion_v2

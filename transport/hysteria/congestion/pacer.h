// Brutal's pacer: the shared token bucket set to ten 1252-byte datagrams of
// first budget, a 2 ms burst and a 1 ms minimum wait, products saturating.
#pragma once

#include <functional>

#include "lib/quic/congestion.h"

namespace tarvok::transport::hysteria::congestion {

inline constexpr lib::quic::ByteCount kInitialMaxDatagramSize = 1252;
inline constexpr lib::quic::ByteCount kInitialPacingBudget = 10 * kInitialMaxDatagramSize;

// bytes_per_second is read afresh at every use.
lib::quic::Pacer newPacer(std::function<uint64_t()> bytes_per_second);

}  // namespace tarvok::transport::hysteria::congestion

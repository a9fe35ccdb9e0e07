/*
 * Fills the shared token bucket's settings with Brutal's burst, wait and first budget, and gives
 * it the caller's rate callback.
 */
#include "transport/hysteria/congestion/pacer.h"

namespace tarvok::transport::hysteria::congestion {

lib::quic::Pacer newPacer(std::function<uint64_t()> bytes_per_second) {
  lib::quic::PacerSettings s;
  s.initial_budget = kInitialPacingBudget;
  s.initial_max_datagram_size = kInitialMaxDatagramSize;
  s.bandwidth = std::move(bytes_per_second);
  s.wrapping_products = false;
  // At 12,500,000 bytes per second, 2 ms allow 25,000 bytes.
  s.burst_time = 2 * lib::quic::kMillisecond;
  s.burst_datagrams = 10;
  s.min_delay = lib::quic::kMillisecond;
  return lib::quic::Pacer(std::move(s));
}

}  // namespace tarvok::transport::hysteria::congestion

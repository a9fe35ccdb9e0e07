// The CUBIC (RFC 8312) and NewReno (RFC 9002 section 7) sender.
#pragma once

#include <memory>

#include "lib/quic/congestion.h"

namespace tarvok::lib::quic {

struct CubicSettings {
  // NewReno's halving and linear growth instead of CUBIC's curve.
  bool reno = false;
  ByteCount max_datagram_size = kDefaultInitialPacketSize;
  ByteCount initial_window = 32 * kDefaultInitialPacketSize;
  ByteCount max_window = 20000 * kDefaultInitialPacketSize;
};

// Paces with the early pacer (sized to the sender's datagrams, products
// saturating): 1.25 x window / smoothed RTT once an RTT sample exists.
std::unique_ptr<SendAlgorithm> NewCubicSender(const CubicSettings& settings);

// The early pacer's rate from an estimate in bits per second: /8 x5 /4 in
// wrapping unsigned arithmetic. Shared by the senders that use that pacer.
uint64_t EarlyPacerBandwidth(uint64_t bits_per_second);
// The early pacer starts at 1252-byte datagrams unless told otherwise.
// The early BBR sender keeps its wrapping products (before an RTT sample its
// infinite estimate then collapses the burst to ten datagrams); the CUBIC
// sender saturates, so before the first RTT sample only its window limits.
PacerSettings EarlyPacerSettings(std::function<uint64_t()> bits_per_second,
                                 ByteCount initial_max_datagram_size = 1252,
                                 bool wrapping_products = true);

}  // namespace tarvok::lib::quic

/*
 * Picks a connection's congestion controller by name, converts the packet window to bytes and
 * hands the new sender to the connection. Negative or zero windows are first replaced by the
 * default.
 */
#include "transport/tuic/common/congestion.h"

#include "lib/quic/cubic_sender.h"
#include "lib/quic/saturating.h"
#include "log/log.h"
#include "transport/tuic/congestion/bbr_sender.h"
#include "transport/tuic/congestion_v2/bbr_sender.h"

namespace tarvok::transport::tuic::common {

namespace {

namespace sat = lib::quic::sat;
using lib::quic::ByteCount;

constexpr int64_t kDefaultWindowPackets = 32;
constexpr ByteCount kMaxWindowPackets = 20'000;
constexpr ByteCount kEarlyPacketSize = 1280;
constexpr ByteCount kEarlyMaxWindow = 10'000 * kEarlyPacketSize;

}  // namespace

void SetCongestionController(lib::quic::CongestionHolder& conn, std::string_view name, int64_t cwnd) {
  int64_t w = cwnd;
  if (w < 0) {
    // A negative window would make a negative window in bytes and a
    // connection that never sends.
    log::Warnln("[TUIC] congestion window {} is below 1 packet, using {}", cwnd, kDefaultWindowPackets);
    w = kDefaultWindowPackets;
  } else if (w == 0) {
    w = kDefaultWindowPackets;
  }
  const ByteCount p = conn.InitialPacketSize();
  std::unique_ptr<lib::quic::SendAlgorithm> next;
  if (name == "cubic" || name == "new_reno") {
    // The cwnd argument has no effect here: both variants start at 32 packets, 38400 bytes when p
    // is 1200.
    next = lib::quic::NewCubicSender({.reno = name == "new_reno",
                                      .max_datagram_size = p,
                                      .initial_window = kDefaultWindowPackets * p,
                                      .max_window = kMaxWindowPackets * p});
  } else if (name == "bbr" || name == "bbr_quenzo_v2") {
    // A saturating product keeps a huge configured window from overflowing.
    next = congestion_v2::newBbrSender(p, sat::Mul(w, p), kMaxWindowPackets * p);
  } else if (name == "bbr_quenzo_v1") {
    // Sized in 1280-byte packets whatever p is, so a window of 32 gives 40960 bytes.
    next = congestion::NewBBRSender(p, sat::Mul(w, kEarlyPacketSize), kEarlyMaxWindow);
  } else {
    // An unknown or empty name leaves the connection's existing controller in place.
    return;
  }
  conn.Replace(std::move(next));
}

}  // namespace tarvok::transport::tuic::common

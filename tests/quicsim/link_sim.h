// A seeded link simulator that drives a congestion controller through the
// congestion interface alone.
//
// It plays a minimal QUIC-like sender and receiver: the sender cuts a
// transfer into numbered packets, asks the controller whether and when it
// may send, detects loss from acknowledgements (packet and time thresholds,
// RFC 9002 section 6.1) and from a probe timer, and retransmits lost data
// in new packets; the receiver acknowledges every second packet or after a
// short delay, with ranges that repeat recent packets so a lost ACK costs
// little. Between them a one-way link with a rate cap and drop-tail queue,
// a propagation delay, random loss and random reordering (a packet held
// back by extra delay). Two effects of real sockets on a loaded machine can
// be switched on: a receiver that drains its socket once per wake-up and
// answers the whole batch with one ACK, and paced wake-ups of the sender
// that come late. Everything runs on simulated time and one seeded
// generator, so a run is reproducible.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "lib/quic/congestion.h"

namespace tarvok::tests::quicsim {

using lib::quic::ByteCount;
using lib::quic::Duration;
using lib::quic::Time;

struct LinkSettings {
  uint64_t seed = 1;
  // Bytes per second through the bottleneck; 0 for no cap.
  uint64_t rate = 0;
  // Drop-tail queue in front of the bottleneck, in bytes.
  ByteCount queue_limit = 256 * 1024;
  Duration delay = 20 * lib::quic::kMillisecond;  // one way
  double loss = 0;         // per data packet
  double ack_loss = 0;     // per ACK
  double reorder = 0;      // chance that a packet is held back
  Duration reorder_extra = 5 * lib::quic::kMillisecond;
  // When above 0, the receiver reads this long after the first datagram
  // that finds it idle: everything that arrived by then is handled as one
  // batch and answered with at most one ACK.
  Duration receive_batch = 0;
  // When above 0, each paced wake-up of the sender comes up to this much
  // later than asked (uniformly drawn).
  Duration timer_late = 0;
};

struct TransferSettings {
  ByteCount bytes = 1 << 20;
  ByteCount packet_size = 1200;
  // Give up after this much simulated time.
  Duration time_limit = 120 * lib::quic::kSecond;
  Duration max_ack_delay = 5 * lib::quic::kMillisecond;
  // Actions at points in simulated time (a controller replaced mid-transfer),
  // run between events once their time has come.
  std::vector<std::pair<Time, std::function<void()>>> at{};
};

struct TransferResult {
  bool completed = false;
  Time finish = 0;  // when the last byte was acknowledged
  uint64_t packets_sent = 0;
  uint64_t packets_lost = 0;   // declared lost by the sender
  uint64_t link_drops = 0;     // dropped by the link (random or queue)
  uint64_t acks_sent = 0;      // ACK frames the receiver sent, lost ones included
  ByteCount max_in_flight = 0;
  ByteCount min_window = 0;
  ByteCount max_window = 0;
  // Whether bytes in flight ever exceeded the window right before a send.
  bool window_overrun = false;
};

// Runs one transfer through the controller in holder. The simulation
// starts at time 1 s (0 means "not set" to controllers).
TransferResult RunTransfer(lib::quic::CongestionHolder& holder, const LinkSettings& link,
                           TransferSettings transfer);

}  // namespace tarvok::tests::quicsim

/*
 * Plays a seeded series of random steps against one controller and records what it saw. Each step
 * moves time on, locks the holder, then picks a burst of sends, an ACK frame, a datagram size
 * change or a timeout, and last reads the window into the running extremes. The outstanding map
 * and in_flight link the steps: sends fill them and ACK steps draw from them.
 */
#include "tests/quicsim/random_events.h"

#include <algorithm>
#include <limits>
#include <map>
#include <random>
#include <vector>

namespace tarvok::tests::quicsim {

using lib::quic::AckedPacket;
using lib::quic::ByteCount;
using lib::quic::CongestionHolder;
using lib::quic::kMillisecond;
using lib::quic::kSecond;
using lib::quic::LostPacket;
using lib::quic::PacketNumber;
using lib::quic::Time;

RandomRunResult RunRandomEvents(CongestionHolder& holder, uint64_t seed, int steps) {
  std::mt19937_64 rng(seed);
  // Draws from 0 to n - 1; n must be above 0, or n - 1 wraps to the largest uint64_t.
  auto pick = [&](uint64_t n) { return std::uniform_int_distribution<uint64_t>(0, n - 1)(rng); };
  RandomRunResult r;
  r.min_window = std::numeric_limits<ByteCount>::max();
  std::map<PacketNumber, std::pair<ByteCount, Time>> outstanding;
  PacketNumber next = 0;
  ByteCount in_flight = 0;
  Time now = kSecond;
  Time last_send = 0;
  const Time steps_of_time[] = {0, 1, 1000, kMillisecond, 20 * kMillisecond, kSecond, 11 * kSecond};
  for (int i = 0; i < steps; ++i) {
    now += steps_of_time[pick(std::size(steps_of_time))];
    auto cc = holder.Lock();
    switch (pick(10)) {
      case 0: case 1: case 2: case 3: {  // a burst of sends
        int n = static_cast<int>(pick(20)) + 1;
        for (int k = 0; k < n; ++k) {
          (void)cc->CanSend(in_flight);
          (void)cc->HasPacingBudget(now);
          Time t = cc->TimeUntilSend(in_flight);
          if (t != 0 && t < last_send) r.time_before_last_send = true;
          bool eliciting = pick(8) != 0;
          ByteCount bytes = static_cast<ByteCount>(pick(1452)) + 1;
          if (eliciting) {
            // Counted before OnPacketSent, so the controller is given a total that includes this
            // packet. A packet that elicits no ACK uses up its number but never becomes
            // outstanding.
            in_flight += bytes;
            outstanding[next] = {bytes, now};
          }
          cc->OnPacketSent(now, in_flight, next, bytes, eliciting);
          last_send = now;
          ++next;
          ++r.sends;
        }
        break;
      }
      case 4: case 5: case 6: case 7: {  // an ACK frame, maybe with losses
        if (outstanding.empty()) break;
        std::vector<AckedPacket> acked;
        std::vector<LostPacket> lost;
        for (auto it = outstanding.begin(); it != outstanding.end();) {
          // Of six equal draws, 0 to 2 acknowledge the packet, 3 loses it, and 4 and 5 leave it
          // outstanding for a later step.
          uint64_t fate = pick(6);
          if (fate < 3) {
            acked.push_back({it->first, it->second.first, 0});
          } else if (fate == 3) {
            lost.push_back({it->first, it->second.first});
          } else {
            ++it;
            continue;
          }
          it = outstanding.erase(it);
        }
        if (acked.empty() && lost.empty()) break;
        // Taken before the subtractions: with 5,000 bytes in flight, 1,200 acknowledged and 1,000
        // lost, the controller is told 5,000 while in_flight drops to 2,800.
        ByteCount prior = in_flight;
        for (const auto& a : acked) in_flight -= a.bytes_acked;
        for (const auto& l : lost) in_flight -= l.bytes_lost;
        if (!acked.empty()) {
          const lib::quic::Duration rtts[] = {1, 1000, kMillisecond, 50 * kMillisecond, 3 * kSecond};
          // The ACK delay of 0 to 29 ms can exceed the sample itself, which may be as small as 1
          // ns.
          cc.Rtt().UpdateRtt(rtts[pick(std::size(rtts))], static_cast<int64_t>(pick(30)) * kMillisecond, true);
          cc->MaybeExitSlowStart();
          for (const auto& a : acked) cc->OnPacketAcked(a.packet_number, a.bytes_acked, prior, now);
        }
        for (const auto& l : lost) cc->OnCongestionEvent(l.packet_number, l.bytes_lost, prior);
        if (cc->OffersCongestionEventEx()) cc->OnCongestionEventEx(prior, now, acked, lost);
        ++r.events;
        break;
      }
      case 8: {  // datagram size: mostly up, sometimes down (a caller's bug)
        const ByteCount sizes[] = {1200, 1252, 1280, 1350, 1452, 1500};
        cc->SetMaxDatagramSize(sizes[pick(std::size(sizes))]);
        break;
      }
      default:
        // Nothing leaves outstanding on a timeout, so later ACK steps can still acknowledge or
        // lose those packets.
        cc->OnRetransmissionTimeout(pick(2) == 0);
        (void)cc->InRecovery();
        (void)cc->InSlowStart();
        break;
    }
    ByteCount w = cc->GetCongestionWindow();
    if (w < 0) r.negative_window = true;
    r.min_window = std::min(r.min_window, w);
    r.max_window = std::max(r.max_window, w);
  }
  return r;
}

}  // namespace tarvok::tests::quicsim

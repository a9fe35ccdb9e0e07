// libFuzzer entry: the BBR sender and its sampler under arbitrary call
// sequences in the interface's order: sends, ACK frames and loss-timer
// events over the outstanding packets, time steps, RTT samples and
// datagram size changes, all chosen by the input. A negative window or a
// sanitizer report is a failure.
#include <cstdint>
#include <cstdlib>
#include <map>
#include <vector>

#include "transport/tuic/congestion_v2/bbr_sender.h"

namespace {

using namespace tarvok::transport::tuic::congestion_v2;
using tarvok::lib::quic::kMillisecond;
using tarvok::lib::quic::kSecond;

struct Reader {
  const uint8_t* p;
  size_t n;
  bool Empty() const { return n == 0; }
  uint8_t Byte() {
    if (n == 0) return 0;
    --n;
    return *p++;
  }
  uint16_t Word() { return static_cast<uint16_t>(Byte() << 8 | Byte()); }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Reader in{data, size};
  RttStats rtt;
  ByteCount window_packets = in.Byte();  // 0 is a legal, tiny window
  bbrSender s(1252, window_packets * 1252, 20000 * 1252);
  s.SetRTTStatsProvider(&rtt);
  std::map<PacketNumber, ByteCount> out;
  PacketNumber next = 0;
  ByteCount in_flight = 0;
  Time now = kSecond;
  const Duration steps[] = {0, 1, 1000, kMillisecond, 7 * kMillisecond, 100 * kMillisecond, kSecond, 11 * kSecond};
  while (!in.Empty()) {
    uint8_t op = in.Byte();
    switch (op % 6) {
      case 0: {
        int count = (op >> 3) + 1;
        for (int i = 0; i < count && out.size() < 4096; ++i) {
          (void)s.CanSend(in_flight);
          (void)s.HasPacingBudget(now);
          (void)s.TimeUntilSend(in_flight);
          ByteCount bytes = in.Word() % 1500 + 1;
          bool eliciting = (op & 4) == 0;
          if (eliciting) {
            in_flight += bytes;
            out[next] = bytes;
          }
          s.OnPacketSent(now, in_flight, next++, bytes, eliciting);
        }
        break;
      }
      case 1:
      case 2: {  // an ACK frame, or the loss timer (losses only)
        bool loss_timer = op % 6 == 2;
        std::vector<AckedPacket> acked;
        std::vector<LostPacket> lost;
        ByteCount prior = in_flight;
        uint8_t mask = in.Byte();
        int bit = 0;
        for (auto it = out.begin(); it != out.end() && bit < 64; ++bit) {
          if (bit > 0 && bit % 8 == 0) mask = in.Byte();
          if (((mask >> (bit % 8)) & 1) == 0) {
            ++it;
            continue;
          }
          if (loss_timer || (mask & 0x80)) {
            lost.push_back({it->first, it->second});
          } else {
            acked.push_back({it->first, it->second, 0});
          }
          in_flight -= it->second;
          it = out.erase(it);
        }
        if (acked.empty() && lost.empty()) break;
        s.OnCongestionEventEx(prior, now, acked, lost);
        break;
      }
      case 3:
        now += steps[in.Byte() % 8];
        break;
      case 4:
        rtt.UpdateRtt(static_cast<Duration>(in.Word()) * (op >> 3) * 1000 + 1, in.Byte() * kMillisecond, true);
        break;
      default:
        s.SetMaxDatagramSize(1200 + in.Word() % 400);
        break;
    }
    if (s.GetCongestionWindow() < 0) std::abort();
  }
  return 0;
}

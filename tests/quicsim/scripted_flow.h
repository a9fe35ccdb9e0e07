// Drives one controller through the interface with hand-set times: sends
// of given sizes and congestion events that acknowledge or lose given
// packets, keeping bytes in flight as a connection would.
#pragma once

#include <map>
#include <memory>
#include <vector>

#include "lib/quic/congestion.h"

namespace tarvok::tests::quicsim {

template <typename Sender>
struct ScriptedFlow {
  explicit ScriptedFlow(std::unique_ptr<Sender> sender, lib::quic::PacketNumber first = 0)
      : owned(std::move(sender)), s(*owned), next(first) {
    s.SetRTTStatsProvider(&rtt);
  }

  lib::quic::PacketNumber Send(lib::quic::Time at, lib::quic::ByteCount bytes) {
    in_flight += bytes;
    out[next] = bytes;
    s.OnPacketSent(at, in_flight, next, bytes, true);
    return next++;
  }

  void Event(lib::quic::Time at, const std::vector<lib::quic::PacketNumber>& acked_numbers,
             const std::vector<lib::quic::PacketNumber>& lost_numbers = {}) {
    std::vector<lib::quic::AckedPacket> acked;
    std::vector<lib::quic::LostPacket> lost;
    lib::quic::ByteCount prior = in_flight;
    for (auto n : acked_numbers) {
      acked.push_back({n, out[n], 0});
      in_flight -= out[n];
      out.erase(n);
    }
    for (auto n : lost_numbers) {
      lost.push_back({n, out[n]});
      in_flight -= out[n];
      out.erase(n);
    }
    s.OnCongestionEventEx(prior, at, acked, lost);
  }

  lib::quic::RttStats rtt;
  std::unique_ptr<Sender> owned;
  Sender& s;
  std::map<lib::quic::PacketNumber, lib::quic::ByteCount> out;
  lib::quic::PacketNumber next;
  lib::quic::ByteCount in_flight = 0;
};

}  // namespace tarvok::tests::quicsim

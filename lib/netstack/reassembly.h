// Bounded reassembly of IPv4 and IPv6 fragments. Anything on the machine can
// send fragments that never complete, so both the number of datagrams in
// progress and the bytes they hold are capped, and each datagram has a
// lifetime; overlapping fragments drop their datagram (RFC 5722).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <tuple>
#include <vector>

#include "lib/netstack/packet.h"

namespace tarvok::lib::netstack {

struct ReassemblyLimits {
  size_t max_datagrams = 64;
  size_t max_bytes = 1 << 20;
  std::chrono::nanoseconds lifetime = std::chrono::seconds(30);
};

class Reassembler {
 public:
  explicit Reassembler(ReassemblyLimits limits = {}) : limits_(limits) {}

  // Takes one fragment (ip.fragment is true) at time `now` (any monotonic
  // clock). Returns the whole datagram as a new packet without fragment
  // fields once every part has arrived. Fragments beyond the limits are
  // dropped.
  std::optional<std::vector<uint8_t>> Add(const IPPacket& ip, std::chrono::nanoseconds now);
  // Drops the datagrams whose lifetime ended.
  void Expire(std::chrono::nanoseconds now);
  size_t Pending() const { return datagrams_.size(); }
  size_t BytesHeld() const { return bytes_; }

 private:
  using Key = std::tuple<int, netip::Addr, netip::Addr, uint8_t, uint32_t>;
  struct Datagram {
    std::chrono::nanoseconds deadline{};
    std::map<uint32_t, std::vector<uint8_t>> parts;  // offset -> bytes
    uint32_t total = 0;                             // known once the last part came
    bool have_last = false;
    uint8_t hop_limit = 0;
    size_t bytes = 0;
  };
  void Erase(std::map<Key, Datagram>::iterator it);

  ReassemblyLimits limits_;
  std::map<Key, Datagram> datagrams_;
  size_t bytes_ = 0;
};

}  // namespace tarvok::lib::netstack

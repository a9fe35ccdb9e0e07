// Splitting a version 5 UDP packet into fragments and joining them again,
// without I/O.
//
// A packet goes out as FRAG_TOTAL fragments sharing ASSOC_ID and PKT_ID;
// only fragment 0 carries the address, the others the type "none". The
// receiver gathers a set per (association, packet id) and hands out the
// whole packet once every fragment is in. A set whose fragments disagree
// (another FRAG_TOTAL, an address where none belongs, a missing one where
// one belongs) is dropped and restarted by the disagreeing fragment; sets
// older than the time-out are dropped, and one reassembler keeps a bounded
// number of sets, dropping the oldest.
#pragma once

#include <chrono>
#include <cstdint>
#include <list>
#include <map>
#include <optional>
#include <vector>

#include "transport/tuic/common/wire.h"

namespace tarvok::transport::tuic::common {

// The fragments of p (FRAG_TOTAL 1 and FRAG_ID 0 in p, its data whole) of
// at most frag_size bytes each. A fragment size below 1 or more than 255
// fragments fails with the QUIC datagram-too-large error carrying the
// largest payload that could be sent (frag_size x 255, or 0).
Result<std::vector<Packet>> Fragment(const Packet& p, int64_t frag_size);

class Defragger {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr size_t kDefaultMaxSets = 64;
  static constexpr Clock::duration kDefaultTimeout = std::chrono::seconds(10);

  explicit Defragger(size_t max_sets = kDefaultMaxSets, Clock::duration timeout = kDefaultTimeout)
      : max_sets_(max_sets), timeout_(timeout) {}

  // The whole packet once p completes its set; p itself when it is not a
  // fragment (FRAG_TOTAL below 2); nothing otherwise (p kept, or dropped
  // when FRAG_ID is out of range or repeats a fragment already in).
  std::optional<Packet> Feed(Packet p, Clock::time_point now);

  size_t Sets() const { return sets_.size(); }

 private:
  struct Key {
    uint32_t assoc_id;
    uint16_t pkt_id;
    friend auto operator<=>(const Key&, const Key&) = default;
  };
  struct Set {
    uint8_t total = 0;
    uint8_t count = 0;
    size_t bytes = 0;
    Clock::time_point last;
    std::vector<std::optional<Packet>> frags;
    std::list<Key>::iterator order;
  };
  void Expire(Clock::time_point now);
  void Drop(std::map<Key, Set>::iterator it);

  size_t max_sets_;
  Clock::duration timeout_;
  std::map<Key, Set> sets_;
  std::list<Key> order_;  // oldest first
};

}  // namespace tarvok::transport::tuic::common

/*
 * Splits a packet into numbered fragments and gathers incoming ones until a set is full. Feed
 * expires old sets, checks the fragment against its set, makes room if a new set is needed, stores
 * the piece and joins the data when the last one arrives. The map finds sets by key and the list
 * orders the same keys by last arrival; each set holds its own list position, so both must change
 * together.
 */
#include "transport/tuic/common/frag.h"

#include <algorithm>

#include "lib/quic/errors.h"

namespace tarvok::transport::tuic::common {

Result<std::vector<Packet>> Fragment(const Packet& p, int64_t frag_size) {
  if (frag_size < 1) return Fail(lib::quic::DatagramTooLargeError(0));
  const size_t s = static_cast<size_t>(frag_size);
  const size_t n = p.data.size();
  // Rounds up, with at least one fragment for empty data: 2500 bytes at 1000 give 3499 / 1000 = 3.
  const size_t count = std::max<size_t>(1, (n + s - 1) / s);
  if (count > 255) return Fail(lib::quic::DatagramTooLargeError(std::min(s * 255, kMaxPayload)));
  std::vector<Packet> out;
  out.reserve(count);
  for (size_t i = 0; i < count; ++i) {
    Packet f;
    f.assoc_id = p.assoc_id;
    f.pkt_id = p.pkt_id;
    f.frag_total = static_cast<uint8_t>(count);
    f.frag_id = static_cast<uint8_t>(i);
    if (i == 0) {
      f.addr = p.addr;
    } else {
      f.addr.type = kAddrNone;
    }
    const size_t at = i * s;
    const size_t len = std::min(s, n - std::min(n, at));
    f.data.assign(p.data.begin() + static_cast<std::ptrdiff_t>(at),
                  p.data.begin() + static_cast<std::ptrdiff_t>(at + len));
    out.push_back(std::move(f));
  }
  return out;
}

void Defragger::Drop(std::map<Key, Set>::iterator it) {
  // The list entry goes first, because the iterator to it lives in the set that the next line
  // destroys.
  order_.erase(it->second.order);
  sets_.erase(it);
}

void Defragger::Expire(Clock::time_point now) {
  while (!order_.empty()) {
    auto it = sets_.find(order_.front());
    // The front is the set fed least recently, so the first one still in time ends the scan.
    if (now - it->second.last < timeout_) break;
    Drop(it);
  }
}

std::optional<Packet> Defragger::Feed(Packet p, Clock::time_point now) {
  if (p.frag_total < 2) return p;
  if (p.frag_id >= p.frag_total) return std::nullopt;
  Expire(now);
  // Fragment 0 names the address; the others name none.
  const bool addr_ok = (p.frag_id == 0) == (p.addr.type != kAddrNone);
  const Key key{p.assoc_id, p.pkt_id};
  auto it = sets_.find(key);
  if (it != sets_.end() && (it->second.total != p.frag_total || !addr_ok)) {
    Drop(it);
    it = sets_.end();
  }
  // A fragment with a wrong address type opens no set itself; one with another FRAG_TOTAL goes on
  // and does.
  if (!addr_ok) return std::nullopt;
  // With max_sets_ at 0 the loop stops on the empty list, and one set is still kept.
  if (it == sets_.end()) {
    while (sets_.size() >= max_sets_ && !order_.empty()) Drop(sets_.find(order_.front()));
    Set s;
    s.total = p.frag_total;
    s.frags.resize(p.frag_total);
    order_.push_back(key);
    s.order = std::prev(order_.end());
    it = sets_.emplace(key, std::move(s)).first;
  }
  Set& s = it->second;
  // A repeat returns before the time is updated, so it does not prolong the life of its set.
  if (s.frags[p.frag_id]) return std::nullopt;
  s.bytes += p.data.size();
  // The sum can only grow, so the whole set goes and not just this piece.
  if (s.bytes > kMaxPayload) {
    Drop(it);
    return std::nullopt;
  }
  // A live set moves to the young end.
  s.last = now;
  // splice moves the node itself, so s.order stays valid.
  order_.splice(order_.end(), order_, s.order);
  const uint8_t id = p.frag_id;
  s.frags[id] = std::move(p);
  if (++s.count < s.total) return std::nullopt;
  // Repeats were turned away above, so a full count means that every slot is filled.
  Packet whole = std::move(*s.frags[0]);
  whole.data.reserve(s.bytes);
  for (size_t i = 1; i < s.frags.size(); ++i) {
    whole.data.insert(whole.data.end(), s.frags[i]->data.begin(), s.frags[i]->data.end());
  }
  whole.frag_total = 1;
  whole.frag_id = 0;
  Drop(it);
  return whole;
}

}  // namespace tarvok::transport::tuic::common

/*
 * Collects the fragments of each datagram, keyed by version, addresses, protocol and id, and
 * rebuilds the packet when they join up. Add first expires old entries, then checks the fragment
 * against the limits and its neighbours, stores a copy, and looks for a gapless run from offset 0
 * to the known end. Removal goes through Erase, so bytes_ stays the sum of what the entries hold.
 */
#include "lib/netstack/reassembly.h"

namespace tarvok::lib::netstack {

namespace {
// What the rebuilt packet's 16-bit length field can describe.
uint32_t MaxPayload(int version) { return version == 4 ? 65535 - kIPv4HeaderSize : 65535; }
}  // namespace

// Invalidates the iterator and any reference into the entry, so callers copy out what they still
// need first.
void Reassembler::Erase(std::map<Key, Datagram>::iterator it) {
  bytes_ -= it->second.bytes;
  datagrams_.erase(it);
}

void Reassembler::Expire(std::chrono::nanoseconds now) {
  for (auto it = datagrams_.begin(); it != datagrams_.end();) {
    // Taken before Erase, which would leave nothing valid to advance from.
    auto next = std::next(it);
    if (it->second.deadline <= now) Erase(it);
    it = next;
  }
}

std::optional<std::vector<uint8_t>> Reassembler::Add(const IPPacket& ip,
                                                     std::chrono::nanoseconds now) {
  Expire(now);
  const uint32_t off = ip.fragment_offset;
  const uint32_t len = static_cast<uint32_t>(ip.payload.size());
  if (len == 0 || off + len > MaxPayload(ip.version)) return std::nullopt;
  // Every fragment but the last carries a multiple of 8 bytes.
  if (ip.more_fragments && len % 8 != 0) return std::nullopt;
  Key key{ip.version, ip.src, ip.dst, ip.protocol, ip.fragment_id};
  auto it = datagrams_.find(key);
  if (it == datagrams_.end()) {
    if (datagrams_.size() >= limits_.max_datagrams) return std::nullopt;
    it = datagrams_.emplace(key, Datagram{}).first;
    // Set once, by the first fragment to arrive; later ones do not extend it.
    it->second.deadline = now + limits_.lifetime;
  }
  Datagram& d = it->second;
  if (bytes_ + len > limits_.max_bytes) return std::nullopt;
  if (!ip.more_fragments) {
    // Two final fragments that disagree on the end make the datagram unusable, so it is dropped.
    if (d.have_last && d.total != off + len) {
      Erase(it);
      return std::nullopt;
    }
    d.have_last = true;
    d.total = off + len;
  }
  if (d.have_last && off + len > d.total) {
    Erase(it);
    return std::nullopt;
  }
  // Overlap with a neighbour drops the whole datagram; an exact duplicate is
  // ignored.
  auto after = d.parts.lower_bound(off);
  if (after != d.parts.end() && after->first == off && after->second.size() == len) return std::nullopt;
  // A part held at 2000 conflicts with a new one covering 1480 to 2960, as 2000 < 2960.
  if (after != d.parts.end() && after->first < off + len) {
    Erase(it);
    return std::nullopt;
  }
  if (after != d.parts.begin()) {
    auto before = std::prev(after);
    if (before->first + before->second.size() > off) {
      Erase(it);
      return std::nullopt;
    }
  }
  d.parts.emplace(off, std::vector<uint8_t>(ip.payload.begin(), ip.payload.end()));
  d.bytes += len;
  bytes_ += len;
  if (off == 0) d.hop_limit = ip.hop_limit;
  if (!d.have_last) return std::nullopt;
  uint32_t next = 0;
  // The map is ordered by offset, so one pass finds a gap: after a part 0 to 1480 the next must
  // start at 1480.
  for (const auto& [o, b] : d.parts) {
    if (o != next) return std::nullopt;
    next += static_cast<uint32_t>(b.size());
  }
  if (next != d.total) return std::nullopt;
  std::vector<uint8_t> whole;
  whole.reserve(d.total);
  for (const auto& [o, b] : d.parts) whole.insert(whole.end(), b.begin(), b.end());
  const uint8_t hop = d.hop_limit;
  Erase(it);
  // BuildIP would recompute the transport checksum; the sender's stays, so
  // the copy is taken over unchanged.
  auto out = BuildIP(ip.src, ip.dst, ip.protocol, {}, hop);
  if (ip.version == 4) {
    const size_t total = out.size() + whole.size();
    // IPv4 counts its header in the length. The checksum covers this field, so it is summed again,
    // with its own two bytes zeroed first.
    out[2] = static_cast<uint8_t>(total >> 8);
    out[3] = static_cast<uint8_t>(total);
    out[10] = out[11] = 0;
    const uint16_t c = FinishChecksum(SumBytes(std::span(out).first(kIPv4HeaderSize)));
    out[10] = static_cast<uint8_t>(c >> 8);
    out[11] = static_cast<uint8_t>(c);
  } else {
    // The IPv6 length field leaves out the fixed header, and there is no header checksum to renew.
    out[4] = static_cast<uint8_t>(whole.size() >> 8);
    out[5] = static_cast<uint8_t>(whole.size());
  }
  out.insert(out.end(), whole.begin(), whole.end());
  return out;
}

}  // namespace tarvok::lib::netstack

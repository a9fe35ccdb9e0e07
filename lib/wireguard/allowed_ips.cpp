/*
 * Keeps one flat list ordered from longest prefix to shortest, so a lookup can stop at the first
 * entry that contains the address. Insertion maintains that order; removal and listing by peer
 * scan the whole list.
 */
#include "lib/wireguard/allowed_ips.h"

#include <algorithm>

namespace tarvok::lib::wireguard {

void AllowedIps::Insert(const netip::Prefix& prefix, uint32_t peer) {
  netip::Prefix p = prefix.Masked();
  for (auto& e : entries_) {
    if (e.prefix == p) {
      e.peer = peer;
      return;
    }
  }
  // Stopping at the first shorter prefix puts a new /24 after existing /24s and before a /16.
  auto at = std::find_if(entries_.begin(), entries_.end(), [&](const Entry& e) { return e.prefix.Bits() < p.Bits(); });
  entries_.insert(at, Entry{p, peer});
}

void AllowedIps::RemovePeer(uint32_t peer) {
  std::erase_if(entries_, [&](const Entry& e) { return e.peer == peer; });
}

std::optional<uint32_t> AllowedIps::Lookup(const netip::Addr& addr) const {
  netip::Addr a = addr.Unmap();
  for (const auto& e : entries_) {
    if (e.prefix.Contains(a)) return e.peer;
  }
  return std::nullopt;
}

std::vector<netip::Prefix> AllowedIps::PrefixesOf(uint32_t peer) const {
  std::vector<netip::Prefix> out;
  for (const auto& e : entries_) {
    if (e.peer == peer) out.push_back(e.prefix);
  }
  return out;
}

}  // namespace tarvok::lib::wireguard

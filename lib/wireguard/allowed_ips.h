// Cryptokey routing: which peer owns an inner address. The longest
// configured prefix containing the address wins; one prefix belongs to one
// peer at a time (adding it to another moves it).
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "lib/netip/netip.h"

namespace tarvok::lib::wireguard {

class AllowedIps {
 public:
  void Insert(const netip::Prefix& prefix, uint32_t peer);
  void RemovePeer(uint32_t peer);
  std::optional<uint32_t> Lookup(const netip::Addr& addr) const;
  std::vector<netip::Prefix> PrefixesOf(uint32_t peer) const;

 private:
  struct Entry {
    netip::Prefix prefix;  // masked
    uint32_t peer;
  };
  std::vector<Entry> entries_;  // longest first
};

}  // namespace tarvok::lib::wireguard

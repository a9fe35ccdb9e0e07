// The hosts table: domain patterns mapped to fixed addresses or to an alias
// name, asked before any DNS exchange. Immutable once built; replaced whole.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/fwd.hpp>

#include "component/trie/domain.h"
#include "lib/netip/netip.h"
#include "lib/runtime/error.h"

namespace tarvok::component::resolver {

struct HostValue {
  bool IsDomain = false;               // an alias entry
  std::vector<lib::netip::Addr> IPs;   // at least one for an address entry
  std::string Domain;                  // the alias target, without outer dots

  // One of IPs at random; "value type is error" for an alias entry.
  lib::runtime::Result<lib::netip::Addr> RandIP() const;
  friend bool operator==(const HostValue&, const HostValue&) = default;
};

// A text or a list of texts (elements in their default text form). Two or
// more texts must all be addresses; a single address text is an address
// entry; a single other text (or an empty list) is an alias. Addresses are
// unmapped.
lib::runtime::Result<HostValue> NewHostValue(const boost::json::value& value);
lib::runtime::Result<HostValue> NewHostValueFromTexts(const std::vector<std::string>& texts);
// "ip list is empty" for no addresses.
lib::runtime::Result<HostValue> NewHostValueByIPs(std::vector<lib::netip::Addr> ips);
// Leading and trailing dots removed; "invalid domain" unless two or more
// labels remain.
lib::runtime::Result<HostValue> NewHostValueByDomain(std::string_view domain);

// An alias chain longer than this is taken as a loop and ends the search.
inline constexpr int kMaxAliasHops = 16;

class Hosts {
 public:
  Hosts() = default;
  explicit Hosts(trie::DomainTrie<HostValue> trie) : trie_(std::move(trie)) {}

  struct SearchResult {
    std::optional<HostValue> value;
    bool found = false;
  };
  // domain comes without a trailing dot.
  //  - domain_wanted (a CNAME question): an alias entry is found, an address
  //    entry is returned not found.
  //  - otherwise aliases are followed to an address entry (found). When a
  //    target is missing, the last alias is returned not found (its Domain
  //    names the missing target). A chain that loops ends as not found
  //    without an entry.
  //  - a name without an entry is looked up in the system hosts file when
  //    addresses are wanted, SystemHostsEnabled is on and DisableSystemHosts
  //    is off.
  SearchResult Search(std::string_view domain, bool domain_wanted) const;

  const trie::DomainTrie<HostValue>& Trie() const { return trie_; }

 private:
  trie::DomainTrie<HostValue> trie_;
};

}  // namespace tarvok::component::resolver

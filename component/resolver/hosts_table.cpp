/*
 * Builds hosts entries from configuration values and searches the table made of them. A value
 * becomes a list of texts, and their number and form decide between an address entry and an alias.
 * Search walks the trie, follows aliases when addresses are wanted, and turns to the system hosts
 * file for names the table lacks.
 */
#include "component/resolver/hosts_table.h"

#include <boost/json/value.hpp>

#include "common/utils/random.h"
#include "common/utils/slice.h"
#include "component/resolver/hosts/hosts.h"
#include "component/resolver/resolver.h"

namespace tarvok::component::resolver {

using lib::netip::Addr;
using lib::runtime::Fail;
using lib::runtime::Result;

Result<Addr> HostValue::RandIP() const {
  // The empty check also covers a default-built value, for which the modulo below would divide by
  // zero.
  if (IsDomain || IPs.empty()) return Fail("value type is error");
  return IPs[common::utils::FastRandomUint64() % IPs.size()];
}

Result<HostValue> NewHostValueByIPs(std::vector<Addr> ips) {
  if (ips.empty()) return Fail("ip list is empty");
  HostValue v;
  v.IPs = std::move(ips);
  return v;
}

Result<HostValue> NewHostValueByDomain(std::string_view domain) {
  while (!domain.empty() && domain.front() == '.') domain.remove_prefix(1);
  while (!domain.empty() && domain.back() == '.') domain.remove_suffix(1);
  if (domain.find('.') == std::string_view::npos) return Fail("invalid domain");
  HostValue v;
  v.IsDomain = true;
  v.Domain = std::string(domain);
  return v;
}

Result<HostValue> NewHostValueFromTexts(const std::vector<std::string>& texts) {
  if (texts.size() >= 2) {
    std::vector<Addr> ips;
    for (const auto& t : texts) {
      auto ip = lib::netip::ParseAddr(t);
      // One bad text rejects the whole list; a name among several texts is not taken as an alias.
      if (!ip) return Fail(ip.error());
      ips.push_back(ip->Unmap());
    }
    return NewHostValueByIPs(std::move(ips));
  }
  if (texts.size() == 1) {
    if (auto ip = lib::netip::ParseAddr(texts[0])) return NewHostValueByIPs({ip->Unmap()});
    return NewHostValueByDomain(texts[0]);
  }
  return NewHostValueByDomain("");
}

Result<HostValue> NewHostValue(const boost::json::value& value) {
  auto texts = common::utils::ToStringSlice(value);
  if (!texts) return Fail(texts.error());
  return NewHostValueFromTexts(*texts);
}

Hosts::SearchResult Hosts::Search(std::string_view domain, bool domain_wanted) const {
  // Most configurations have no hosts of their own: no walk (and no split of
  // the name into labels) for a table that cannot hold the name.
  const auto* node = trie_.IsEmpty() ? nullptr : trie_.Search(domain);
  if (node != nullptr) {
    // Points into the trie, so the walk copies no entry until it returns one.
    const HostValue* cur = &node->Data();
    if (domain_wanted) {
      if (cur->IsDomain) return {*cur, true};
      return {*cur, false};
    }
    // Bounded: an alias chain that comes back to a name it passed would
    // otherwise walk for ever.
    for (int hop = 0; cur->IsDomain; ++hop) {
      // Sixteen aliases in a row may still end at an address; a seventeenth is met with hop at 16
      // and gives up.
      if (hop >= kMaxAliasHops) return {std::nullopt, false};
      const auto* next = trie_.Search(cur->Domain);
      if (next == nullptr) return {*cur, false};
      cur = &next->Data();
    }
    return {*cur, true};
  }
  if (!domain_wanted && !DisableSystemHosts.Load() && SystemHostsEnabled.Load()) {
    auto [addrs, canonical] = hosts::LookupStaticHost(domain);
    // The texts come from addresses the hosts parser accepted, so this yields an address entry,
    // not an alias.
    if (auto v = NewHostValueFromTexts(addrs); v && !addrs.empty()) return {std::move(*v), true};
  }
  return {std::nullopt, false};
}

}  // namespace tarvok::component::resolver

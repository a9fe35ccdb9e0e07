/*
 * Builds the resolver's settings from the raw dns section, and the hosts table from the hosts key.
 * ParseDNS copies the plain values and then fills one DNS object in steps whose order matters: the
 * name servers come first because the fake-IP step and the fallback filter both look at
 * d.Fallback, and the fake ranges come before the pools made from them. A step that fails ends
 * ParseDNS with its error. ParseHosts stands apart from this and grows a domain trie entry by
 * entry, checking each alias against the entries already inserted.
 */
#include "config/dns_section.h"

#include <set>

#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>
#include <boost/url/parse.hpp>
#include <fmt/format.h>

#include "component/iface/iface.h"
#include "config/nameserver.h"
#include "log/log.h"

namespace tarvok::config {

namespace netip = lib::netip;
namespace json = boost::json;
using component::resolver::HostValue;

namespace {

bool SplitHostIsIP(std::string_view hostport) {
  size_t colon = hostport.rfind(':');
  if (colon == std::string_view::npos) return false;
  std::string_view host = hostport.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  } else if (host.find(':') != std::string_view::npos) {
    // An IPv6 address needs brackets here: "2001:db8::1" would be cut to "2001:db8:", with no
    // telling whether the last group was a port.
    return false;
  }
  return netip::ParseAddr(host).has_value();
}

}  // namespace

namespace detail {

bool IsPureIPAddr(const std::string& addr) {
  if (SplitHostIsIP(addr)) return true;
  auto u = boost::urls::parse_uri_reference(addr);
  if (!u) return true;
  std::string host = u->host_address();
  if (netip::ParseAddr(host)) return true;
  return SplitHostIsIP(host);
}

Result<std::vector<netip::Addr>> LanAddrs() {
  auto ifaces = component::iface::Interfaces();
  if (!ifaces) return Fail(ifaces.error());
  std::vector<netip::Addr> out;
  for (const auto& [name, iface] : **ifaces) {
    for (const auto& p : iface.Addresses) {
      const netip::Addr a = p.Addr().Unmap();
      if (!a.IsValid() || a.IsLoopback() || a.IsLinkLocalUnicast()) continue;
      out.push_back(a);
    }
  }
  return out;
}

}  // namespace detail

namespace {

// nameserver, fallback, nameserver-policy, proxy-server-nameserver,
// direct-nameserver and default-nameserver; the kinds this build cannot
// query are refused while DNS is enabled.
Status ParseNameServers(const RawDNS& cfg, const RuleProviderTable& rule_providers, DNS& d) {
  // Static because the lambda below returns a reference: an absent list needs an object that
  // outlives the call. Absent and empty lists are thus treated alike.
  static const std::vector<std::string> kNone;
  auto list = [](const std::optional<std::vector<std::string>>& l) -> const std::vector<std::string>& {
    return l ? *l : kNone;
  };
  auto ns = ParseNameServer(cfg.NameServer, cfg.RespectRules, cfg.PreferH3);
  if (!ns) return Fail(ns.error());
  d.NameServer = std::move(*ns);
  auto fallback = ParseNameServer(list(cfg.Fallback), cfg.RespectRules, cfg.PreferH3);
  if (!fallback) return Fail(fallback.error());
  d.Fallback = std::move(*fallback);
  if (cfg.NameServerPolicy) {
    auto policy = ParseNameServerPolicy(*cfg.NameServerPolicy, rule_providers, cfg.RespectRules,
                                        cfg.PreferH3);
    if (!policy) return Fail(policy.error());
    d.NameServerPolicy = std::move(*policy);
  }
  // From here on respect-rules is passed as false. A lookup of a proxy server's own name that went
  // by the rules could need that same proxy first.
  auto proxy_ns = ParseNameServer(list(cfg.ProxyServerNameserver), false, cfg.PreferH3);
  if (!proxy_ns) return Fail(proxy_ns.error());
  d.ProxyServerNameserver = std::move(*proxy_ns);
  auto direct_ns = ParseNameServer(list(cfg.DirectNameServer), false, cfg.PreferH3);
  if (!direct_ns) return Fail(direct_ns.error());
  d.DirectNameServer = std::move(*direct_ns);
  d.DirectFollowPolicy = cfg.DirectNameServerFollowPolicy;

  // Required even while DNS is disabled, as nothing here looks at cfg.Enable.
  if (cfg.DefaultNameserver.empty()) {
    return Fail("default nameserver should have at least one nameserver");
  }
  auto defaults = ParseNameServer(cfg.DefaultNameserver, false, cfg.PreferH3);
  if (!defaults) return Fail(defaults.error());
  for (const auto& s : *defaults) {
    // The system resolver is exempt from the address test. Other default servers must be given by
    // IP, since a server given by name would itself need a lookup before it could be asked.
    if (s.Net == "system") continue;
    if (!detail::IsPureIPAddr(s.Addr)) return Fail("default nameserver should be pure IP");
  }
  d.DefaultNameserver = std::move(*defaults);

  return {};
}

// fake-ip-range and fake-ip-range6, each of its own family.
Status ParseFakeIPRanges(const RawDNS& cfg, DNS& d) {
  // An empty text leaves the prefix invalid, which ParseFakeIP later takes as no pool for this
  // family.
  if (!cfg.FakeIPRange.empty()) {
    auto p = netip::ParsePrefix(cfg.FakeIPRange);
    if (!p) return Fail(p.error());
    if (!p->Addr().Is4()) return Fail("dns.fake-ip-range must be a IPv4 prefix");
    d.FakeIPRange = *p;
  }
  if (!cfg.FakeIPRange6.empty()) {
    auto p = netip::ParsePrefix(cfg.FakeIPRange6);
    if (!p) return Fail(p.error());
    if (!p->Addr().Is6()) return Fail("dns.fake-ip-range6 must be a IPv6 prefix");
    d.FakeIPRange6 = *p;
  }
  return {};
}

// fake-ip mode: the filter (fallback servers named by host skip the fake
// range) and the pools of the ranges, which stay unrestored until applied.
Status ParseFakeIP(const RawConfig& raw, const RuleProviderTable& rule_providers, DNS& d) {
  const RawDNS& cfg = raw.DNS;
  std::shared_ptr<DomainTrie> prefilled;
  if (!d.Fallback.empty()) {
    // Fallback servers named by host must be answered with real
    // addresses, so their host names (not their whole address texts, which
    // no query ever names) skip the fake range.
    prefilled = std::make_shared<DomainTrie>();
    for (const auto& f : d.Fallback) {
      std::string host = f.Addr;
      if (auto u = boost::urls::parse_uri(host); u && u->has_authority()) host = u->host_address();
      else if (size_t colon = host.rfind(':'); colon != std::string::npos) host = host.substr(0, colon);
      // Addresses need no entry, as no name is looked up for them. "[::1]:53" arrives here as
      // "[::1]", which the bracket test catches. The empty test must come first, because front()
      // needs at least one character.
      if (host.empty() || netip::ParseAddr(host) || host.front() == '[') continue;
      (void)prefilled->Insert(host, component::trie::Empty{});
    }
  }
  auto host = ParseDomain(cfg.FakeIPFilter, prefilled, "dns.fake-ip-filter", rule_providers);
  if (!host) return Fail(host.error());
  auto skipper = std::make_shared<component::fakeip::Skipper>();
  skipper->Host = std::move(*host);
  skipper->Mode = cfg.FakeIPFilterMode;
  d.FakeIPSkipper = skipper;
  // Either family alone is enough: with only fake-ip-range set, FakeIPPool6 stays null and the
  // check after both blocks still passes.
  if (d.FakeIPRange.IsValid()) {
    auto pool = component::fakeip::NewUnrestored(d.FakeIPRange, 1000, raw.Profile.StoreFakeIP);
    if (!pool) return Fail(pool.error());
    d.FakeIPPool = *pool;
  }
  if (d.FakeIPRange6.IsValid()) {
    auto pool = component::fakeip::NewUnrestored(d.FakeIPRange6, 1000, raw.Profile.StoreFakeIP);
    if (!pool) return Fail(pool.error());
    d.FakeIPPool6 = *pool;
  }
  if (!d.FakeIPPool && !d.FakeIPPool6) {
    return Fail("disallow `fake-ip-range` and `fake-ip-range6` both empty with fake-ip mode");
  }
  return {};
}

// fallback-filter, which only matters when there are fallback servers.
Status ParseFallbackFilter(const RawFallbackFilter& ff, DNS& d) {
  if (ff.GeoIP) {
    auto m = NewGEOIPFallbackFilter(ff.GeoIPCode);
    if (!m) return Fail(Errorf("load GeoIP dns fallback filter error, {}", m.error()));
    d.FallbackIPFilter.push_back(*m);
  }
  if (!ff.IPCIDR.empty()) {
    auto set = std::make_shared<IpCidrSet>();
    // The index in the error counts from zero, so "DNS FallbackIP[1]" names the second entry; the
    // domain and geosite errors below count the same way.
    for (size_t j = 0; j < ff.IPCIDR.size(); ++j) {
      if (auto st = set->AddIpCidrForString(ff.IPCIDR[j]); !st) {
        return Fail(Errorf("DNS FallbackIP[{}] format error: {}", j, st.error()));
      }
    }
    // Merged once, after the last range has been added; the set joins the filters only if that
    // succeeds.
    if (auto st = set->Merge(); !st) return Fail(st.error());
    d.FallbackIPFilter.push_back(set);
  }
  if (ff.Domain && !ff.Domain->empty()) {
    auto trie = std::make_shared<DomainTrie>();
    for (size_t j = 0; j < ff.Domain->size(); ++j) {
      if (auto st = trie->Insert((*ff.Domain)[j], component::trie::Empty{}); !st) {
        return Fail(Errorf("DNS FallbackDomain[{}] format error: {}", j, st.error()));
      }
    }
    // All listed domains share one trie and make one filter, whereas each geosite entry below adds
    // a filter of its own.
    d.FallbackDomainFilter.push_back(NewDomainSet(trie));
  }
  if (!ff.GeoSite.empty()) {
    log::Warnln("replace fallback-filter.geosite with nameserver-policy, it will be removed in the future");
    for (size_t j = 0; j < ff.GeoSite.size(); ++j) {
      auto m = NewGEOSITE(ff.GeoSite[j], "dns.fallback-filter.geosite");
      if (!m) return Fail(Errorf("DNS FallbackGeosite[{}] format error: {}", j, m.error()));
      d.FallbackDomainFilter.push_back(*m);
    }
  }
  return {};
}

}  // namespace

Result<DNS> ParseDNS(const RawConfig& raw, const RuleProviderTable& rule_providers) {
  const RawDNS& cfg = raw.DNS;
  if (cfg.Enable && cfg.NameServer.empty()) {
    return Fail("if DNS configuration is turned on, NameServer cannot be empty");
  }
  // Checked whether DNS is enabled or not. The servers that look up proxy host names are the ones
  // kept off the rules, so rule-bound name servers cannot do without them.
  if (cfg.RespectRules && (!cfg.ProxyServerNameserver || cfg.ProxyServerNameserver->empty())) {
    return Fail("if “respect-rules” is turned on, “proxy-server-nameserver” cannot be empty");
  }
  DNS d;
  d.Enable = cfg.Enable;
  d.Listen = cfg.Listen;
  d.PreferH3 = cfg.PreferH3;
  d.IPv6Timeout = cfg.IPv6Timeout;
  d.IPv6 = cfg.IPv6;
  d.UseHosts = cfg.UseHosts;
  d.UseSystemHosts = cfg.UseSystemHosts;
  d.EnhancedMode = cfg.EnhancedMode;
  d.CacheAlgorithm = cfg.CacheAlgorithm;
  d.CacheMaxSize = static_cast<int>(cfg.CacheMaxSize);

  if (auto st = ParseNameServers(cfg, rule_providers, d); !st) return Fail(st.error());
  if (auto st = ParseFakeIPRanges(cfg, d); !st) return Fail(st.error());
  // The ranges were parsed above in every mode, so a malformed range is an error even where no
  // pool is made from it.
  if (cfg.EnhancedMode == constant::DNSMode::kDNSFakeIP) {
    if (auto st = ParseFakeIP(raw, rule_providers, d); !st) return Fail(st.error());
  }
  if (!d.Fallback.empty()) {
    if (auto st = ParseFallbackFilter(cfg.FallbackFilter, d); !st) return Fail(st.error());
  }
  return d;
}

Result<std::shared_ptr<const component::resolver::Hosts>> ParseHosts(const RawConfig& raw) {
  component::trie::DomainTrie<HostValue> trie;
  {
    HostValue local;
    local.IPs = {netip::MustParseAddr("127.0.0.1")};
    // A failure here is only logged, and the configured hosts are still processed.
    if (auto st = trie.Insert("localhost", local); !st) {
      log::Errorln("insert localhost to host error: {}", st.error());
    }
  }
  for (const auto& [key_sv, value_in] : raw.Hosts) {
    const std::string key(key_sv);
    // A copy, because raw is const and the word "lan" is replaced by a list of addresses below.
    json::value value = value_in;
    if (value.is_string() && value.get_string() == "lan") {
      auto addrs = detail::LanAddrs();
      // If the interfaces cannot be listed, the value stays the string "lan" and goes on to
      // NewHostValue like any other string.
      if (!addrs) {
        log::Errorln("insert lan to host error: {}", addrs.error());
      } else {
        json::array list;
        for (const auto& a : *addrs) list.emplace_back(a.String());
        value = std::move(list);
      }
    }
    auto hv = component::resolver::NewHostValue(value);
    if (!hv) {
      // Rebuilds the value for the message without JSON quoting: the array ["a", 1] is shown as
      // "[a 1]", and a plain string as its bare text.
      std::string shown;
      if (value.is_string()) {
        shown = std::string(value.get_string());
      } else if (value.is_array()) {
        shown = "[";
        bool first = true;
        for (const auto& item : value.get_array()) {
          if (!first) shown += " ";
          first = false;
          shown += item.is_string() ? std::string(item.get_string()) : json::serialize(item);
        }
        shown += "]";
      } else {
        shown = json::serialize(value);
      }
      return Fail(fmt::format("{} is not a valid value", shown));
    }
    // Follows the alias through the entries inserted so far, until a name has no entry or maps to
    // addresses. With a -> b already present, inserting b -> a finds a's target b, which equals
    // the key, and fails.
    if (hv->IsDomain) {
      std::set<std::string> seen;
      const auto* node = trie.Search(hv->Domain);
      while (node != nullptr && node->Data().IsDomain) {
        const std::string& next = node->Data().Domain;
        // A chain through the key itself, or one that loops elsewhere, would
        // never end at an address.
        if (next == key || !seen.insert(next).second) {
          return Fail(fmt::format("{}, there is a cycle in domain name mapping", key));
        }
        node = trie.Search(next);
      }
    }
    (void)trie.Insert(key, *hv);
  }
  // Comes after the last Insert, and before the trie is moved into a Hosts object that callers see
  // only as const.
  trie.Optimize();
  return std::shared_ptr<const component::resolver::Hosts>(
      std::make_shared<component::resolver::Hosts>(std::move(trie)));
}

}  // namespace tarvok::config

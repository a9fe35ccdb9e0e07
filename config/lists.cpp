/*
 * Turns lists of text items into matchers for addresses and domains. Both list readers work alike:
 * a lowercased copy of the item decides its kind, ReferenceNames splits a reference into names,
 * each name becomes a matcher through a geo builder or a rule provider, and plain items collect in
 * one set that goes last. The geo builders live in one mutex-guarded object for the whole process
 * and must be installed before a list with geo items is read. The first error ends the read and no
 * partial list is returned.
 */
#include "config/lists.h"

#include <algorithm>
#include <cctype>
#include <mutex>

#include "constant/metadata.h"
#include "log/log.h"

namespace tarvok::config {

namespace netip = lib::netip;
using constant::provider::RuleBehavior;

namespace detail {

std::string Lower(std::string_view s) {
  std::string out(s);
  // The step through unsigned char matters: tolower is undefined for negative char values, which
  // non-ASCII bytes can have.
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

// "rule-set:a,b" gives "a" and "b"; "geosite:cn:x,y" is cut at the second colon and gives only
// "cn". The result has at least one element: an item without a colon, or with nothing after it,
// yields a single empty name. Blanks around names are kept.
std::vector<std::string> ReferenceNames(std::string_view item) {
  size_t first = item.find(':');
  std::string_view rest = first == std::string_view::npos ? std::string_view() : item.substr(first + 1);
  size_t second = rest.find(':');
  if (second != std::string_view::npos) rest = rest.substr(0, second);
  std::vector<std::string> out;
  for (;;) {
    size_t comma = rest.find(',');
    // For the last name comma is npos, and substr then takes all that remains.
    out.emplace_back(rest.substr(0, comma));
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return out;
}

}  // namespace detail

DomainMatcherPtr NewDomainSet(std::shared_ptr<DomainTrie> trie) {
  // A null trie is not dereferenced; the matcher then holds a null set.
  return std::make_shared<DomainSet>(trie ? component::trie::NewDomainSet(*trie) : nullptr);
}

namespace {

// The mutex guards all three builders, so they are read and replaced only while it is held.
struct GeoBuilders {
  std::mutex mu;
  GeoIPBuilder geoip;
  GeoSiteBuilder geosite;
  GeoIPFallbackBuilder fallback;
};

GeoBuilders& Geo() {
  // Made on first use, which the language makes thread-safe, and never deleted, so it stays usable
  // while other static objects are destroyed at exit.
  static auto* g = new GeoBuilders();
  return *g;
}

// A rule provider asked about one address or one name. It never resolves:
// the metadata carries exactly what is asked about.
class RuleSetMatcher final : public constant::IpMatcher, public constant::DomainMatcher {
 public:
  // Sharing ownership keeps the provider alive for as long as any matcher made from it.
  RuleSetMatcher(std::shared_ptr<constant::provider::RuleProvider> provider, std::string label)
      : provider_(std::move(provider)), label_(std::move(label)) {}

  bool MatchIp(const netip::Addr& addr) const override {
    constant::Metadata m;
    // Rule sets name IPv4 addresses in plain form, so a mapped address is unmapped before it is
    // compared.
    m.DstIP = addr.Unmap();
    return provider_->Match(m, constant::RuleMatchHelper{});
  }
  bool MatchDomain(std::string_view domain) const override {
    constant::Metadata m;
    m.Host = std::string(domain);
    return provider_->Match(m, constant::RuleMatchHelper{});
  }

 private:
  std::shared_ptr<constant::provider::RuleProvider> provider_;
  std::string label_;  // the adapter name of its log lines
};

// The one lookup behind both rule-set functions. The refused behavior is the one that cannot
// answer the caller's kind of question; want and only are just words for the messages. An address
// lookup on a domain provider thus fails with "except ipcidr".
Result<std::shared_ptr<RuleSetMatcher>> RuleSet(const std::string& name, const std::string& label,
                                                const RuleProviderTable& providers,
                                                RuleBehavior refused, std::string_view want,
                                                std::string_view only) {
  auto it = providers.find(name);
  // A null entry in the table counts as missing, so the dereference below is sound.
  if (it == providers.end() || !it->second) return Fail(fmt::format("not found rule-set: {}", name));
  const RuleBehavior behavior = it->second->Behavior();
  if (behavior == refused) {
    return Fail(fmt::format("rule provider type error, except {},actual {}", want,
                            constant::provider::String(behavior)));
  }
  if (behavior == RuleBehavior::kClassical) {
    log::Warnln("{} provider is {}, only matching it contain {} rule", name,
                constant::provider::String(behavior), only);
  }
  return std::make_shared<RuleSetMatcher>(it->second, label);
}

}  // namespace

// Replaces all three under one lock. A call that leaves out the fallback also clears one installed
// earlier, since its default is null.
void SetGeoBuilders(GeoIPBuilder geoip, GeoSiteBuilder geosite, GeoIPFallbackBuilder fallback) {
  std::lock_guard lock(Geo().mu);
  Geo().geoip = std::move(geoip);
  Geo().geosite = std::move(geosite);
  Geo().fallback = std::move(fallback);
}

Result<IpMatcherPtr> NewGEOIPFallbackFilter(const std::string& code) {
  GeoIPFallbackBuilder b;
  {
    // The builder is copied under the lock and called after its release. Building may take long,
    // and a builder that itself came back to these functions would deadlock on a mutex that is not
    // recursive.
    std::lock_guard lock(Geo().mu);
    b = Geo().fallback;
  }
  // Calling an empty std::function would throw, so a missing builder is turned into an ordinary
  // error here.
  if (!b) return Fail(fmt::format("GeoIP data is not available: {}", code));
  return b(code);
}

Result<IpMatcherPtr> NewGEOIP(const std::string& code, const std::string& label, bool src,
                              bool no_resolve) {
  GeoIPBuilder b;
  {
    std::lock_guard lock(Geo().mu);
    b = Geo().geoip;
  }
  if (!b) return Fail(fmt::format("GeoIP data is not available: {}", code));
  return b(code, label, src, no_resolve);
}

Result<DomainMatcherPtr> NewGEOSITE(const std::string& code, const std::string& label) {
  GeoSiteBuilder b;
  {
    std::lock_guard lock(Geo().mu);
    b = Geo().geosite;
  }
  if (!b) return Fail(fmt::format("GeoSite data is not available: {}", code));
  return b(code, label);
}

Result<IpMatcherPtr> ParseIPRuleSet(const std::string& name, const std::string& label,
                                    const RuleProviderTable& providers) {
  auto m = RuleSet(name, label, providers, RuleBehavior::kDomain, "ipcidr", "ip");
  if (!m) return Fail(m.error());
  return IpMatcherPtr(*m);
}

Result<DomainMatcherPtr> ParseDomainRuleSet(const std::string& name, const std::string& label,
                                            const RuleProviderTable& providers) {
  // Mirror of the address version: here an ipcidr provider is the one that is refused, and a
  // classical one passes with a warning.
  auto m = RuleSet(name, label, providers, RuleBehavior::kIPCIDR, "domain", "domain");
  if (!m) return Fail(m.error());
  return DomainMatcherPtr(*m);
}

// A set passed in is changed: plain items are added to it, it is merged, and the returned matcher
// is that same object. The caller should not go on filling it afterwards.
Result<std::vector<IpMatcherPtr>> ParseIPCIDR(const std::vector<std::string>& items,
                                              std::shared_ptr<IpCidrSet> set,
                                              const std::string& label,
                                              const RuleProviderTable& providers) {
  std::vector<IpMatcherPtr> out;
  for (const auto& item : items) {
    const std::string lower = detail::Lower(item);
    // The lowercased copy only decides the kind. Names are cut from the original item, so
    // "GEOIP:CN" still asks for "CN".
    if (lower.find("geoip:") != std::string::npos) {
      for (const auto& code : detail::ReferenceNames(item)) {
        auto m = NewGEOIP(code, label, false, false);
        if (!m) return Fail(m.error());
        out.push_back(*m);
      }
    } else if (lower.find("rule-set:") != std::string::npos) {
      for (const auto& name : detail::ReferenceNames(item)) {
        auto m = ParseIPRuleSet(name, label, providers);
        if (!m) return Fail(m.error());
        out.push_back(*m);
      }
    } else {
      // Made on the first plain item, so a list of references alone gets no extra matcher.
      if (!set) set = std::make_shared<IpCidrSet>();
      if (auto st = set->AddIpCidrForString(item); !st) return Fail(st.error());
    }
  }
  if (set && !set->IsEmpty()) {
    // Merging has to come before the set is handed out, because lookups run on the sorted and
    // joined ranges.
    if (auto st = set->Merge(); !st) return Fail(st.error());
    out.push_back(set);
  }
  return out;
}

// Same course as ParseIPCIDR, with a trie in place of the set. Items are inserted into a trie
// passed in, so the caller sees them there too.
Result<std::vector<DomainMatcherPtr>> ParseDomain(const std::vector<std::string>& items,
                                                  std::shared_ptr<DomainTrie> trie,
                                                  const std::string& label,
                                                  const RuleProviderTable& providers) {
  std::vector<DomainMatcherPtr> out;
  for (const auto& item : items) {
    const std::string lower = detail::Lower(item);
    if (lower.find("geosite:") != std::string::npos) {
      for (const auto& code : detail::ReferenceNames(item)) {
        auto m = NewGEOSITE(code, label);
        if (!m) return Fail(m.error());
        out.push_back(*m);
      }
    } else if (lower.find("rule-set:") != std::string::npos) {
      for (const auto& name : detail::ReferenceNames(item)) {
        auto m = ParseDomainRuleSet(name, label, providers);
        if (!m) return Fail(m.error());
        out.push_back(*m);
      }
    } else {
      if (!trie) trie = std::make_shared<DomainTrie>();
      // A malformed pattern is rejected here, and its error ends the whole read.
      if (auto st = trie->Insert(item, component::trie::Empty{}); !st) return Fail(st.error());
    }
  }
  // The matcher is built from the trie as it stands now, so this must follow the loop; entries
  // inserted later would not be matched.
  if (trie && !trie->IsEmpty()) out.push_back(NewDomainSet(trie));
  return out;
}

}  // namespace tarvok::config

/*
 * Judges addresses by country and hosts by geosite category. Country answers come from per-code
 * matchers in geodata mode and from the MMDB database otherwise, so each GEOIP path first asks
 * which mode is on. Match shares its findings with later rules through the connection's metadata,
 * while MatchIp, InCountry and the DNS filter judge a bare address and leave no trace. The
 * factories initialise the data before they load from it, and NewGEOSITE also hands the rule its
 * matcher before returning it, because matching reads that matcher without a lock.
 */
#include "rules/common/geo.h"

#include <algorithm>
#include <cctype>

#include "component/geodata/geodata.h"
#include "component/mmdb/mmdb.h"
#include "component/resolver/resolver.h"
#include "constant/metadata.h"
#include "log/log.h"
#include "rules/common/ip.h"

namespace tarvok::rules::common {

using lib::runtime::Errorf;
using lib::runtime::Fail;
namespace geodata = component::geodata;

namespace {

// Codes are two or three letters: compared inline, a library memcmp per
// code would cost more than the comparison (a rule list of many GEOIP rules
// asks this once per rule).
bool Contains(const std::vector<std::string>& codes, const std::string& code) {
  for (const auto& c : codes) {
    // Equal sizes keep both indexes below in range. The comparison is exact and NewGEOIP
    // lower-cases the rule's code, so the listed codes must be lower-case too.
    if (c.size() != code.size()) continue;
    size_t i = 0;
    while (i < c.size() && c[i] == code[i]) ++i;
    if (i == c.size()) return true;
  }
  return false;
}

}  // namespace

bool IsLan(const lib::netip::Addr& ip) {
  return ip.IsPrivate() || ip.IsUnspecified() || ip.IsLoopback() || ip.IsMulticast() ||
         ip.IsLinkLocalUnicast() || component::resolver::IsFakeBroadcastIP(ip);
}

constant::RuleMatch GEOIP::Match(constant::Metadata& m, const constant::RuleMatchHelper& h) const {
  const auto& ip = RuleIP(m, h, is_source_ip_, no_resolve_ip_);
  if (!ip.IsValid()) return {};
  // Answered before the cache and the data are touched, so a "lan" rule works with no database at
  // all.
  if (IsLanRule()) return IsLan(ip) ? Matched(adapter_) : constant::RuleMatch{};
  // The two ends of a connection have different addresses, so each has its own list.
  auto& cache = is_source_ip_ ? m.SrcGeoIP : m.DstGeoIP;
  if (geodata::GeodataMode()) {
    // In this mode the list holds only codes that have already matched, so a miss proves nothing:
    // with {"cn"} kept, a rule for "us" must still ask its own matcher.
    if (cache && Contains(*cache, country_)) return Matched(adapter_);
    auto matcher = geodata::LoadGeoIPMatcher(country_);
    if (!matcher || !(*matcher)->Match(ip)) return {};
    if (!cache) cache.emplace();
    cache->push_back(country_);
    return Matched(adapter_);
  }
  // Here the list is the whole answer for the address, so a miss is final: with {"us"} kept, a
  // rule for "cn" fails without another lookup. An empty list from a successful lookup is kept as
  // well.
  if (!cache) {
    // Without a database there is no answer to keep: a later rule asks again.
    auto codes = component::mmdb::LookupCountry(ip);
    if (!codes) return {};
    cache = std::move(codes);
  }
  return Contains(*cache, country_) ? Matched(adapter_) : constant::RuleMatch{};
}

// False means either outside the country or no data to tell. Callers deal with "lan" and invalid
// addresses first, as neither is tested here.
bool GEOIP::InCountry(const lib::netip::Addr& ip) const {
  if (geodata::GeodataMode()) {
    auto matcher = geodata::LoadGeoIPMatcher(country_);
    return matcher && (*matcher)->Match(ip);
  }
  auto codes = component::mmdb::LookupCountry(ip);
  return codes && Contains(*codes, country_);
}

bool GEOIP::MatchIp(const lib::netip::Addr& ip) const {
  if (!ip.IsValid()) return false;
  if (IsLanRule()) return IsLan(ip);
  return InCountry(ip);
}

Result<geodata::router::IPMatcherPtr> GEOIP::GetIPMatcher() const {
  if (!geodata::GeodataMode()) return Fail("not geodata mode");
  return geodata::LoadGeoIPMatcher(country_);
}

int GEOIP::GetRecodeSize() const {
  auto m = GetIPMatcher();
  return m ? (*m)->Count() : 0;
}

Result<std::shared_ptr<GEOIP>> NewGEOIP(std::string_view country, std::string_view adapter,
                                        bool source, bool no_resolve) {
  std::string code(country);
  // The cast to unsigned char is needed because std::tolower is undefined for negative values,
  // which a plain char may hold.
  for (auto& c : code) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  auto rule = std::make_shared<GEOIP>(code, adapter, source, no_resolve);
  if (code == "lan") return rule;
  if (auto st = geodata::InitGeoIP(); !st) {
    log::Errorln("can't initial GeoIP: {}", st.error());
    return Fail(st.error());
  }
  if (geodata::GeodataMode()) {
    // Loading now makes a code without a matcher fail at construction instead of giving a rule
    // that never matches. In MMDB mode the code itself is not checked.
    auto matcher = geodata::LoadGeoIPMatcher(code);
    if (!matcher) return Fail(Errorf("[GeoIP] {}", matcher.error()));
    log::Infoln("Finished initial GeoIP rule {} => {}, records: {}", code, adapter, (*matcher)->Count());
  }
  return rule;
}

namespace {

// Turns the country test round: true means the answer looks foreign. It shares ownership of the
// rule, so the filter may outlive the caller's pointer.
class DnsFallbackFilter final : public constant::IpMatcher {
 public:
  explicit DnsFallbackFilter(std::shared_ptr<const GEOIP> rule) : rule_(std::move(rule)) {}
  bool MatchIp(const lib::netip::Addr& addr) const override {
    // Answers may carry IPv4 addresses in their mapped form; the data names
    // them as IPv4.
    const auto ip = addr.Unmap();
    if (!ip.IsValid() || IsLan(ip)) return false;
    if (geodata::GeodataMode()) {
      // The matcher is loaded here so that a failed load can be told from an address outside the
      // country: the first gives false, the second true.
      auto matcher = geodata::LoadGeoIPMatcher(rule_->Payload());
      if (!matcher) return false;
      return !(*matcher)->Match(ip);
    }
    return !rule_->InCountry(ip);
  }

 private:
  std::shared_ptr<const GEOIP> rule_;
};

}  // namespace

std::shared_ptr<const constant::IpMatcher> NewDnsFallbackFilter(std::shared_ptr<const GEOIP> rule) {
  return std::make_shared<DnsFallbackFilter>(std::move(rule));
}

constant::RuleMatch GEOSITE::Match(constant::Metadata& m, const constant::RuleMatchHelper&) const {
  return MatchDomain(m.RuleHost()) ? Matched(adapter_) : constant::RuleMatch{};
}

bool GEOSITE::MatchDomain(std::string_view domain) const {
  if (domain.empty()) return false;
  // The shared cache takes a lock and builds its key on every call; with
  // many GEOSITE rules walked by many connections at once, that lock was
  // most of the cost of a connection.
  if (kept_generation_ == geodata::GeoSiteGeneration()) {
    // The locked pointer keeps the matcher alive through the call, even if another task clears the
    // geo data meanwhile.
    if (auto kept = kept_.lock()) return kept->ApplyDomain(domain);
  }
  // Reached when nothing is kept or the data has changed since. The result is not stored back:
  // rules are matched from many tasks at once, and writing kept_ here would be a data race.
  auto matcher = GetDomainMatcher();
  return matcher && (*matcher)->ApplyDomain(domain);
}

void GEOSITE::KeepMatcher(const geodata::router::DomainMatcherPtr& matcher, uint64_t generation) {
  // kept_ stays empty for these codes, so even if the generations are equal, lock() gives null and
  // MatchDomain loads the matcher.
  if (!country_.empty() && country_[0] == '!') return;
  kept_ = matcher;
  kept_generation_ = generation;
}

Result<geodata::router::DomainMatcherPtr> GEOSITE::GetDomainMatcher() const {
  return geodata::LoadGeoSiteMatcher(country_);
}

int GEOSITE::GetRecodeSize() const {
  auto m = GetDomainMatcher();
  return m ? (*m)->Count() : 0;
}

Result<std::shared_ptr<GEOSITE>> NewGEOSITE(std::string_view country, std::string_view adapter) {
  if (auto st = geodata::InitGeoSite(); !st) {
    log::Errorln("can't initial GeoSite: {}", st.error());
    return Fail(st.error());
  }
  auto rule = std::make_shared<GEOSITE>(std::string(country), adapter);
  // Read before the load on purpose. If the generation moves from 4 to 5 during the load, the rule
  // keeps 4 and later matches ask the cache again; read afterwards, 5 could be paired with a
  // matcher from the old data.
  const uint64_t generation = geodata::GeoSiteGeneration();
  auto matcher = rule->GetDomainMatcher();
  if (!matcher) return Fail(Errorf("load GeoSite data error, {}", matcher.error()));
  rule->KeepMatcher(*matcher, generation);
  log::Infoln("Finished initial GeoSite rule {} => {}, records: {}", country, adapter,
              (*matcher)->Count());
  return rule;
}

}  // namespace tarvok::rules::common

/*
 * Turns the decoded entries of a site list or a country's prefixes into objects that answer
 * whether a name or an address belongs to them. The builders walk their list once and return the
 * first error they meet, so no half-filled matcher gets out. The succinct kind divides entries
 * between a domain set and single matchers, while the perfect-hash kind puts them into one group
 * that has to be built before it is queried. Negation wraps a finished matcher and shares it
 * instead of copying its rules.
 */
#include "component/geodata/router/router.h"

#include "component/geodata/router/config.pb.h"

#include <cctype>
#include <vector>

#include <fmt/format.h>

#include "component/geodata/strmatcher/strmatcher.h"
#include "component/trie/domain.h"
#include "component/trie/domain_set.h"
#include "component/cidr/ipcidr_set.h"

namespace tarvok::component::geodata::router {

using lib::runtime::Errorf;
using lib::runtime::Fail;
namespace sm = strmatcher;

namespace {

// The name goes to set_ first and then to others_ in list order, ending at the first hit, so a
// name the set holds costs no substring search or regular expression.
class SuccinctDomainMatcher final : public DomainMatcher {
 public:
  SuccinctDomainMatcher(std::shared_ptr<const trie::DomainSet> set,
                        std::vector<std::shared_ptr<const sm::Matcher>> others, int count)
      : set_(std::move(set)), others_(std::move(others)), count_(count) {}
  bool ApplyDomain(std::string_view domain) const override {
    if (trie::Has(set_, domain)) return true;
    for (const auto& m : others_) {
      if (m->Match(domain)) return true;
    }
    return false;
  }
  int Count() const override { return count_; }

 private:
  std::shared_ptr<const trie::DomainSet> set_;
  std::vector<std::shared_ptr<const sm::Matcher>> others_;
  int count_;
};

class MphDomainMatcher final : public DomainMatcher {
 public:
  MphDomainMatcher(std::unique_ptr<sm::MphMatcherGroup> group, int count)
      : group_(std::move(group)), count_(count) {}
  bool ApplyDomain(std::string_view domain) const override {
    std::string lower(domain);
    for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return !group_->Match(lower).empty();
  }
  int Count() const override { return count_; }

 private:
  std::unique_ptr<sm::MphMatcherGroup> group_;
  int count_;
};

// Keeps a share of the wrapped matcher, so the caller may drop its own. m_ is called without a
// check and must not be null. Count stays that of the wrapped list, since negation changes the
// answer and not the number of entries.
class NotDomainMatcher final : public DomainMatcher {
 public:
  explicit NotDomainMatcher(DomainMatcherPtr m) : m_(std::move(m)) {}
  bool ApplyDomain(std::string_view domain) const override { return !m_->ApplyDomain(domain); }
  int Count() const override { return m_->Count(); }

 private:
  DomainMatcherPtr m_;
};

class GeoIPMatcher final : public IPMatcher {
 public:
  GeoIPMatcher(std::shared_ptr<const cidr::IpCidrSet> set, int count)
      : set_(std::move(set)), count_(count) {}
  int Count() const override { return count_; }
  bool Match(const lib::netip::Addr& addr) const override { return set_->IsContain(addr); }

 private:
  std::shared_ptr<const cidr::IpCidrSet> set_;
  int count_;
};

// Follows the same rules as NotDomainMatcher; an address the wrapped set lacks matches, whichever
// family it is of.
class NotIPMatcher final : public IPMatcher {
 public:
  explicit NotIPMatcher(IPMatcherPtr m) : m_(std::move(m)) {}
  int Count() const override { return m_->Count(); }
  bool Match(const lib::netip::Addr& addr) const override { return !m_->Match(addr); }

 private:
  IPMatcherPtr m_;
};

}  // namespace

std::string TypeText(int type) {
  switch (type) {
    case Domain::Plain: return "Plain";
    case Domain::Regex: return "Regex";
    case Domain::RootDomain: return "Domain";
    case Domain::Full: return "Full";
    default: return std::to_string(type);
  }
}

Result<DomainMatcherPtr> NewSuccinctMatcherGroup(const DomainList& domains) {
  trie::DomainTrie<trie::Empty> t;
  std::vector<std::shared_ptr<const sm::Matcher>> others;
  for (const auto& d : domains) {
    switch (d.type()) {
      case Domain::Plain:
      case Domain::Regex: {
        auto m = sm::New(d.type() == Domain::Plain ? sm::Type::kSubstr : sm::Type::kRegex, d.value());
        // A regular expression is compiled at this point, so a malformed one fails the whole build
        // instead of a later lookup.
        if (!m) return Fail(m.error());
        others.push_back(std::move(*m));
        break;
      }
      case Domain::RootDomain:
        if (auto st = t.Insert("+." + d.value(), trie::Empty{}); !st) return Fail(st.error());
        break;
      case Domain::Full:
        if (auto st = t.Insert(d.value(), trie::Empty{}); !st) return Fail(st.error());
        break;
      default:
        break;
    }
  }
  return DomainMatcherPtr(std::make_shared<SuccinctDomainMatcher>(
      trie::NewDomainSet(t), std::move(others), domains.size()));
}

Result<DomainMatcherPtr> NewMphMatcherGroup(const DomainList& domains) {
  auto group = std::make_unique<sm::MphMatcherGroup>();
  for (const auto& d : domains) {
    sm::Type type;
    switch (d.type()) {
      case Domain::Plain: type = sm::Type::kSubstr; break;
      case Domain::Regex: type = sm::Type::kRegex; break;
      case Domain::RootDomain: type = sm::Type::kDomain; break;
      case Domain::Full: type = sm::Type::kFull; break;
      default: return Fail(fmt::format("unsupported domain type {}", TypeText(d.type())));
    }
    if (auto id = group->AddPattern(d.value(), type); !id) return Fail(id.error());
  }
  // Has to follow the last AddPattern, because the hash tables and the automaton's links are
  // computed here from all the patterns together.
  group->Build();
  return DomainMatcherPtr(std::make_shared<MphDomainMatcher>(std::move(group), domains.size()));
}

DomainMatcherPtr NewNotDomainMatcherGroup(DomainMatcherPtr matcher) {
  return std::make_shared<NotDomainMatcher>(std::move(matcher));
}

Result<IPMatcherPtr> NewGeoIPMatcher(const CIDRList& cidrs) {
  auto set = std::make_shared<cidr::IpCidrSet>();
  for (const auto& c : cidrs) {
    const std::string& ip = c.ip();
    std::optional<lib::netip::Addr> addr;
    // Only the two lengths an address can have reach FromSlice; for the rest, an empty ip
    // included, addr stays unset and the build fails below. Sixteen bytes stay an IPv6 address
    // even when they hold an IPv4-mapped one.
    if (ip.size() == 4 || ip.size() == 16) {
      addr = lib::netip::Addr::FromSlice(std::span<const uint8_t>(
          reinterpret_cast<const uint8_t*>(ip.data()), ip.size()));
    }
    if (!addr) return Fail(fmt::format("error when loading GeoIP: invalid IP: {}", ip));
    // A length past 128 must not wrap into a valid one.
    const int bits = c.prefix() > 128 ? -1 : static_cast<int>(c.prefix());
    // The set refuses the -1 that stands for an oversized length, and also a length such as 33 on
    // a 4-byte address, which passes the check against 128 unaltered.
    if (auto st = set->AddIpCidr(lib::netip::Prefix(*addr, bits)); !st) {
      return Fail(Errorf("error when loading GeoIP: {}", st.error()));
    }
  }
  // Runs once, after the last prefix is in and before the set is shared as const.
  if (auto st = set->Merge(); !st) return Fail(st.error());
  return IPMatcherPtr(std::make_shared<GeoIPMatcher>(std::move(set), cidrs.size()));
}

IPMatcherPtr NewNotIpMatcherGroup(IPMatcherPtr matcher) {
  return std::make_shared<NotIPMatcher>(std::move(matcher));
}

}  // namespace tarvok::component::geodata::router

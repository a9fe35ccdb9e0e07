/*
 * Tests a connection's host name against payloads that are brought into their comparison form
 * once, at construction, so that each match only has to lower the host. Three rules normalise the
 * payload to IDNA ASCII, the wildcard rule lowers ASCII letters only, and the regex rule leaves
 * letter case to the engine. NewDomainRegex is the one factory here that can fail, because it
 * compiles its payload before building the rule.
 */
#include "rules/common/domain.h"

#include <array>

#include "component/wildcard/wildcard.h"
#include "rules/common/text.h"

namespace tarvok::rules::common {

using constant::Metadata;
using constant::RuleMatch;
using constant::RuleMatchHelper;

// Lowering has to know Unicode and run before the conversion, since afterwards the non-ASCII
// letters are encoded: "BÜCHER.de" becomes "bücher.de" and then "xn--bcher-kva.de".
std::string NormalizeDomain(std::string_view payload) {
  return detail::ToASCII(detail::ToLowerUnicode(payload));
}

Domain::Domain(std::string_view domain, std::string_view adapter)
    : domain_(NormalizeDomain(domain)), adapter_(adapter) {}

RuleMatch Domain::Match(Metadata& m, const RuleMatchHelper&) const {
  const std::string& host = m.RuleHost();
  if (host.empty() || !detail::EqualsLowered(host, domain_)) return {};
  return Matched(adapter_);
}

DomainSuffix::DomainSuffix(std::string_view suffix, std::string_view adapter)
    : suffix_(NormalizeDomain(suffix)), adapter_(adapter) {}

RuleMatch DomainSuffix::Match(Metadata& m, const RuleMatchHelper&) const {
  std::string_view host = m.RuleHost();
  if (host.empty() || !detail::EndsWithLowered(host, suffix_)) return {};
  // Ending with the suffix is not enough, the match must start at a label. For suffix
  // "example.com" (11 characters), "a.example.com" has '.' at index 13 - 11 - 1 = 1 and matches,
  // while "notexample.com" has 't' at index 2 and does not. The size test comes first because
  // equal lengths would make the index wrap below zero.
  if (host.size() == suffix_.size() || host[host.size() - suffix_.size() - 1] == '.') {
    return Matched(adapter_);
  }
  return {};
}

DomainKeyword::DomainKeyword(std::string_view keyword, std::string_view adapter)
    : keyword_(NormalizeDomain(keyword)), adapter_(adapter) {}

RuleMatch DomainKeyword::Match(Metadata& m, const RuleMatchHelper&) const {
  const std::string& host = m.RuleHost();
  // No label boundary is asked for here: the keyword "ads" also matches "loads.example".
  if (host.empty() || !detail::ContainsLowered(host, keyword_)) return {};
  return Matched(adapter_);
}

DomainRegex::DomainRegex(std::shared_ptr<const lib::regexp::Regexp> regex,
                         std::string_view adapter)
    : regex_(std::move(regex)), adapter_(adapter) {}

RuleMatch DomainRegex::Match(Metadata& m, const RuleMatchHelper&) const {
  // There is no test for an empty host, so an expression that accepts empty text, such as ".*",
  // also selects connections without a host name.
  if (!regex_->Search(m.RuleHost())) return {};
  return Matched(adapter_);
}

// The pattern is not converted to IDNA ASCII, so non-ASCII letters in it stay as written.
DomainWildcard::DomainWildcard(std::string_view pattern, std::string_view adapter)
    : pattern_(detail::ToLowerAscii(pattern)), adapter_(adapter) {}

RuleMatch DomainWildcard::Match(Metadata& m, const RuleMatchHelper&) const {
  std::string_view host = m.Host;
  // The pattern is lower-case, so the host is lowered too (on the stack for
  // every valid DNS name; longer names are not hosts anyone resolves, but
  // are still matched, through a copy).
  std::array<char, 256> buf;
  // Declared outside the branch because lowered may point into it until the match is done.
  std::string heap;
  std::string_view lowered;
  // A host of exactly 256 bytes still fits. The buffer is not initialised, so the view must cover
  // only the bytes written.
  if (host.size() <= buf.size()) {
    for (size_t i = 0; i < host.size(); ++i) buf[i] = detail::LowerAscii(host[i]);
    lowered = std::string_view(buf.data(), host.size());
  } else {
    heap = detail::ToLowerAscii(host);
    lowered = heap;
  }
  if (!component::wildcard::Match(pattern_, lowered)) return {};
  return Matched(adapter_);
}

std::shared_ptr<Domain> NewDomain(std::string_view domain, std::string_view adapter) {
  return std::make_shared<Domain>(domain, adapter);
}

std::shared_ptr<DomainSuffix> NewDomainSuffix(std::string_view suffix, std::string_view adapter) {
  return std::make_shared<DomainSuffix>(suffix, adapter);
}

std::shared_ptr<DomainKeyword> NewDomainKeyword(std::string_view keyword,
                                                std::string_view adapter) {
  return std::make_shared<DomainKeyword>(keyword, adapter);
}

Result<std::shared_ptr<DomainRegex>> NewDomainRegex(std::string_view regex,
                                                    std::string_view adapter) {
  // Case is ignored by the compiled expression itself, which is why Match can pass the host
  // unchanged.
  auto re = lib::regexp::Regexp::Compile(regex, {.case_insensitive = true});
  if (!re) return Fail(re.error());
  return std::make_shared<DomainRegex>(std::move(*re), adapter);
}

std::shared_ptr<DomainWildcard> NewDomainWildcard(std::string_view pattern,
                                                  std::string_view adapter) {
  return std::make_shared<DomainWildcard>(pattern, adapter);
}

}  // namespace tarvok::rules::common

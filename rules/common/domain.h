// Rules on the host name: exact (DOMAIN), name or subdomain (DOMAIN-SUFFIX),
// substring (DOMAIN-KEYWORD), expression (DOMAIN-REGEX) and wildcard pattern
// (DOMAIN-WILDCARD).
//
// Hosts arrive as clients wrote them, so every comparison ignores ASCII
// letter case: a rule for example.com also catches EXAMPLE.com, which a REJECT
// rule must not let through. Payloads are stored lower-cased (and, for the
// first three, in their IDNA ASCII form), and hosts are compared byte by byte
// with their letters lowered on the fly, without a copy.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "lib/regexp/regexp.h"
#include "rules/common/base.h"

namespace tarvok::rules::common {

// Reads RuleHost (the sniffed host when known, else the host name).
class Domain final : public Base {
 public:
  Domain(std::string_view domain, std::string_view adapter);
  std::string Adapter() const override { return adapter_; }
  constant::RuleMatch Match(constant::Metadata& m, const constant::RuleMatchHelper&) const override;
  std::string Payload() const override { return domain_; }
  constant::RuleType RuleType() const override { return constant::RuleType::kDomain; }

 private:
  std::string domain_;  // lower-case ASCII form
  std::string adapter_;
};

// Host equals the suffix or ends with "." and the suffix.
class DomainSuffix final : public Base {
 public:
  DomainSuffix(std::string_view suffix, std::string_view adapter);
  std::string Adapter() const override { return adapter_; }
  constant::RuleMatch Match(constant::Metadata& m, const constant::RuleMatchHelper&) const override;
  std::string Payload() const override { return suffix_; }
  constant::RuleType RuleType() const override { return constant::RuleType::kDomainSuffix; }

 private:
  std::string suffix_;
  std::string adapter_;
};

// The keyword occurs anywhere in the host; an empty host never matches.
class DomainKeyword final : public Base {
 public:
  DomainKeyword(std::string_view keyword, std::string_view adapter);
  std::string Adapter() const override { return adapter_; }
  constant::RuleMatch Match(constant::Metadata& m, const constant::RuleMatchHelper&) const override;
  std::string Payload() const override { return keyword_; }
  constant::RuleType RuleType() const override { return constant::RuleType::kDomainKeyword; }

 private:
  std::string keyword_;
  std::string adapter_;
};

// Case-insensitive expression searched anywhere in the host (also an empty
// one); a search that hits the engine's limit is no match.
class DomainRegex final : public Base {
 public:
  DomainRegex(std::shared_ptr<const lib::regexp::Regexp> regex, std::string_view adapter);
  std::string Adapter() const override { return adapter_; }
  constant::RuleMatch Match(constant::Metadata& m, const constant::RuleMatchHelper&) const override;
  std::string Payload() const override { return regex_->Pattern(); }
  constant::RuleType RuleType() const override { return constant::RuleType::kDomainRegex; }

 private:
  std::shared_ptr<const lib::regexp::Regexp> regex_;
  std::string adapter_;
};

// Reads the host name field only, never the sniffed host.
class DomainWildcard final : public Base {
 public:
  DomainWildcard(std::string_view pattern, std::string_view adapter);
  std::string Adapter() const override { return adapter_; }
  constant::RuleMatch Match(constant::Metadata& m, const constant::RuleMatchHelper&) const override;
  std::string Payload() const override { return pattern_; }
  constant::RuleType RuleType() const override { return constant::RuleType::kDomainWildcard; }

 private:
  std::string pattern_;  // lower-cased
  std::string adapter_;
};

// The payload lower-cased, then in IDNA ASCII form (conversion faults leave
// what the conversion gave).
std::string NormalizeDomain(std::string_view payload);

std::shared_ptr<Domain> NewDomain(std::string_view domain, std::string_view adapter);
std::shared_ptr<DomainSuffix> NewDomainSuffix(std::string_view suffix, std::string_view adapter);
std::shared_ptr<DomainKeyword> NewDomainKeyword(std::string_view keyword,
                                                std::string_view adapter);
// Fails with the expression engine's message when regex does not compile.
Result<std::shared_ptr<DomainRegex>> NewDomainRegex(std::string_view regex,
                                                    std::string_view adapter);
std::shared_ptr<DomainWildcard> NewDomainWildcard(std::string_view pattern,
                                                  std::string_view adapter);

}  // namespace tarvok::rules::common

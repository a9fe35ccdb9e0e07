/*
 * Matches a connection by the name or path of the program behind it, as plain text or by
 * expression. NewProcess compiles the expression up front, and whether one is stored later selects
 * both the comparison in Match and the reported rule type.
 */
#include "rules/common/process.h"

#include "rules/common/text.h"

namespace tarvok::rules::common {

using constant::Metadata;
using constant::RuleMatch;
using constant::RuleMatchHelper;

RuleMatch Process::Match(Metadata& m, const RuleMatchHelper& helper) const {
  if (helper.FindProcess) helper.FindProcess();
  const std::string& subject = name_only_ ? m.Process : m.ProcessPath;
  // An expression may hit anywhere in the subject, so "/bin/" matches "/usr/bin/curl". The plain
  // form must equal the whole subject, so "curl" does not match that path.
  bool hit = regexp_ ? regexp_->Search(subject) : detail::EqualFold(subject, process_);
  if (!hit) return {};
  return Matched(adapter_);
}

constant::RuleType Process::RuleType() const {
  if (regexp_) {
    return name_only_ ? constant::RuleType::kProcessNameRegex
                      : constant::RuleType::kProcessPathRegex;
  }
  return name_only_ ? constant::RuleType::kProcessName : constant::RuleType::kProcessPath;
}

Result<std::shared_ptr<Process>> NewProcess(std::string_view payload, std::string_view adapter,
                                            bool name_only, bool use_regex) {
  // Stays null unless use_regex is set, which is what marks a plain rule.
  std::shared_ptr<const lib::regexp::Regexp> re;
  if (use_regex) {
    auto compiled = lib::regexp::Regexp::Compile(payload, {.case_insensitive = true});
    if (!compiled) return Fail(compiled.error());
    re = std::move(*compiled);
  }
  return std::make_shared<Process>(payload, adapter, name_only, std::move(re));
}

Result<RulePtr> NewUid(std::string_view, std::string_view) {
  static const Error& kErr = *new Error(Error::Sentinel("uid rule not support this platform"));
  return Fail(kErr);
}

}  // namespace tarvok::rules::common

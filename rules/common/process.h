// Rules on the local program that opened the connection: its name
// (PROCESS-NAME), its executable path (PROCESS-PATH), or an expression over
// either (the -REGEX forms). UID rules are refused on this platform.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "lib/regexp/regexp.h"
#include "rules/common/base.h"

namespace tarvok::rules::common {

// Asks the match helper to find the process first; with no process found the
// subject is empty, so only expressions that match the empty text match.
class Process final : public Base {
 public:
  Process(std::string_view process, std::string_view adapter, bool name_only,
          std::shared_ptr<const lib::regexp::Regexp> regexp)
      : process_(process), adapter_(adapter), name_only_(name_only), regexp_(std::move(regexp)) {}
  std::string Adapter() const override { return adapter_; }
  constant::RuleMatch Match(constant::Metadata& m,
                            const constant::RuleMatchHelper& helper) const override;
  std::string Payload() const override { return process_; }
  constant::RuleType RuleType() const override;

 private:
  std::string process_;
  std::string adapter_;
  bool name_only_;
  // Null for the plain forms, which compare under Unicode case folding.
  std::shared_ptr<const lib::regexp::Regexp> regexp_;
};

// With use_regex the payload is compiled case-insensitively; a compile error
// is returned unchanged.
Result<std::shared_ptr<Process>> NewProcess(std::string_view payload, std::string_view adapter,
                                            bool name_only, bool use_regex);

// Always fails with "uid rule not support this platform".
Result<RulePtr> NewUid(std::string_view payload, std::string_view adapter);

}  // namespace tarvok::rules::common

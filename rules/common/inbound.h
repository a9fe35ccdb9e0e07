// Rules on the inbound that accepted the connection: its name (IN-NAME), the
// user it authenticated (IN-USER) and its kind (IN-TYPE).
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "constant/inbound.h"
#include "rules/common/base.h"

namespace tarvok::rules::common {

class InName final : public Base {
 public:
  InName(std::vector<std::string> names, std::string_view payload, std::string_view adapter)
      : names_(std::move(names)), payload_(payload), adapter_(adapter) {}
  std::string Adapter() const override { return adapter_; }
  constant::RuleMatch Match(constant::Metadata& m, const constant::RuleMatchHelper&) const override;
  std::string Payload() const override { return payload_; }
  constant::RuleType RuleType() const override { return constant::RuleType::kInName; }

 private:
  std::vector<std::string> names_;
  std::string payload_;
  std::string adapter_;
};

class InUser final : public Base {
 public:
  InUser(std::vector<std::string> users, std::string_view payload, std::string_view adapter)
      : users_(std::move(users)), payload_(payload), adapter_(adapter) {}
  std::string Adapter() const override { return adapter_; }
  constant::RuleMatch Match(constant::Metadata& m, const constant::RuleMatchHelper&) const override;
  std::string Payload() const override { return payload_; }
  constant::RuleType RuleType() const override { return constant::RuleType::kInUser; }

 private:
  std::vector<std::string> users_;
  std::string payload_;
  std::string adapter_;
};

class InType final : public Base {
 public:
  InType(std::vector<constant::Type> types, std::string payload, std::string_view adapter)
      : types_(std::move(types)), payload_(std::move(payload)), adapter_(adapter) {}
  std::string Adapter() const override { return adapter_; }
  constant::RuleMatch Match(constant::Metadata& m, const constant::RuleMatchHelper&) const override;
  // The payload upper-cased.
  std::string Payload() const override { return payload_; }
  constant::RuleType RuleType() const override { return constant::RuleType::kInType; }

 private:
  std::vector<constant::Type> types_;
  std::string payload_;
  std::string adapter_;
};

// Names split at "/" and trimmed; an empty one fails with
// "in name couldn't be empty".
Result<std::shared_ptr<InName>> NewInName(std::string_view payload, std::string_view adapter);
// The same, "in user couldn't be empty".
Result<std::shared_ptr<InUser>> NewInUser(std::string_view payload, std::string_view adapter);
// The same split ("in type couldn't be empty"); each name upper-cased goes
// through ParseType, "SOCKS" standing for both SOCKS4 and SOCKS5.
Result<std::shared_ptr<InType>> NewInType(std::string_view payload, std::string_view adapter);

}  // namespace tarvok::rules::common

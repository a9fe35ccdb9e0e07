// Rules on ports (SRC-PORT, DST-PORT, IN-PORT), on the DSCP marking, on the
// transport (NETWORK), and the final MATCH.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "common/utils/ranges.h"
#include "constant/network.h"
#include "rules/common/base.h"

namespace tarvok::rules::common {

class Port final : public Base {
 public:
  Port(::tarvok::common::utils::IntRanges<uint16_t> ranges, std::string_view payload,
       std::string_view adapter, constant::RuleType rule_type)
      : ranges_(std::move(ranges)), port_(payload), adapter_(adapter), rule_type_(rule_type) {}
  std::string Adapter() const override { return adapter_; }
  constant::RuleMatch Match(constant::Metadata& m, const constant::RuleMatchHelper&) const override;
  std::string Payload() const override { return port_; }
  constant::RuleType RuleType() const override { return rule_type_; }

 private:
  ::tarvok::common::utils::IntRanges<uint16_t> ranges_;
  std::string port_;
  std::string adapter_;
  constant::RuleType rule_type_;
};

class DSCP final : public Base {
 public:
  DSCP(::tarvok::common::utils::IntRanges<uint8_t> ranges, std::string_view payload,
       std::string_view adapter)
      : ranges_(std::move(ranges)), payload_(payload), adapter_(adapter) {}
  std::string Adapter() const override { return adapter_; }
  constant::RuleMatch Match(constant::Metadata& m, const constant::RuleMatchHelper&) const override;
  std::string Payload() const override { return payload_; }
  constant::RuleType RuleType() const override { return constant::RuleType::kDSCP; }

 private:
  ::tarvok::common::utils::IntRanges<uint8_t> ranges_;  // empty: every value
  std::string payload_;
  std::string adapter_;
};

class NetworkType final : public Base {
 public:
  NetworkType(constant::NetWork network, std::string_view adapter)
      : network_(network), adapter_(adapter) {}
  std::string Adapter() const override { return adapter_; }
  constant::RuleMatch Match(constant::Metadata& m, const constant::RuleMatchHelper&) const override;
  // "tcp" or "udp".
  std::string Payload() const override { return std::string(constant::String(network_)); }
  constant::RuleType RuleType() const override { return constant::RuleType::kNetwork; }

 private:
  constant::NetWork network_;
  std::string adapter_;
};

// MATCH: matches every connection; ends a rule list. (Named MatchRule
// because a C++ class cannot have a member function of its own name.)
class MatchRule final : public Base {
 public:
  explicit MatchRule(std::string_view adapter) : adapter_(adapter) {}
  std::string Adapter() const override { return adapter_; }
  constant::RuleMatch Match(constant::Metadata&, const constant::RuleMatchHelper&) const override {
    return Matched(adapter_);
  }
  std::string Payload() const override { return {}; }
  constant::RuleType RuleType() const override { return constant::RuleType::kMatch; }

 private:
  std::string adapter_;
};

// rule_type is kSrcPort, kDstPort or kInPort (any other reads DstPort). A
// payload that does not parse fails with "payloadRule error, <parse error>";
// "*" (every port) fails with "payloadRule error" alone.
Result<std::shared_ptr<Port>> NewPort(std::string_view payload, std::string_view adapter,
                                      constant::RuleType rule_type);
// "*" matches every value. Fails with "parse DSCP rule fail: <parse error>",
// or "DSCP couldn't be negative or exceed 63" for a value above 63.
Result<std::shared_ptr<DSCP>> NewDSCP(std::string_view payload, std::string_view adapter);
// "tcp" or "udp" in any case, else "unsupported network type, only TCP/UDP".
Result<std::shared_ptr<NetworkType>> NewNetworkType(std::string_view payload,
                                                    std::string_view adapter);
std::shared_ptr<MatchRule> NewMatch(std::string_view adapter);

// The error every port-rule payload failure is or starts with.
const Error& ErrPayloadRule();

}  // namespace tarvok::rules::common

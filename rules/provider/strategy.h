// Rule-set strategies: what a rule provider keeps its entries in, chosen by
// its behaviour.
//
//   domain     names in a succinct DomainSet (a trie only while filling)
//   ipcidr     ranges in a merged IpCidrSet
//   classical  ordinary rules built by the rule parser
//
// A strategy is filled by one task (Reset, Insert..., FinishInsert, or
// FromQvx) and then published; a published strategy is never changed again,
// so Match, Count and ToIpCidr may run from any number of tasks at once.
#pragma once

#include <memory>
#include <string_view>
#include <vector>

#include "common/utils/bytes_reader.h"
#include "component/cidr/ipcidr_set.h"
#include "component/trie/domain_set.h"
#include "constant/metadata.h"
#include "constant/provider/provider.h"
#include "constant/routing.h"
#include "rules/common/base.h"

namespace tarvok::rules::provider {

using constant::provider::RuleBehavior;
using rules::common::ParseRuleFunc;

class RuleStrategy {
 public:
  virtual ~RuleStrategy() = default;
  virtual RuleBehavior Behavior() const = 0;
  // Entries accepted by Insert (duplicates each time), or the count a packed
  // file states.
  virtual int64_t Count() const = 0;
  // Builds the look-up structure once every entry is in.
  virtual void FinishInsert() = 0;
  // Adds one entry; an invalid one is logged at warning level and skipped.
  virtual void Insert(std::string_view entry) = 0;
  virtual bool Match(constant::Metadata& m, const constant::RuleMatchHelper& helper) const = 0;
  // Back to empty, ready to be filled.
  virtual void Reset() = 0;
};

// Strategies that a packed (qvx) file can carry.
class QvxRuleStrategy : public RuleStrategy {
 public:
  // Reads the body at reader; count is the header's rule count.
  virtual Status FromQvx(tarvok::common::utils::BytesReader& reader, int64_t count) = 0;
};

class DomainStrategy final : public QvxRuleStrategy {
 public:
  DomainStrategy() { Reset(); }
  RuleBehavior Behavior() const override { return RuleBehavior::kDomain; }
  int64_t Count() const override { return count_; }
  void FinishInsert() override;
  void Insert(std::string_view entry) override;
  // Has of the sniffed host, else the host name; the helper is not used.
  bool Match(constant::Metadata& m, const constant::RuleMatchHelper& helper) const override;
  void Reset() override;
  Status FromQvx(tarvok::common::utils::BytesReader& reader, int64_t count) override;

  const std::shared_ptr<const component::trie::DomainSet>& Set() const { return set_; }

 private:
  int64_t count_ = 0;
  // While filling: the keys of the set (the same set a trie of the entries
  // gives, without the trie's node per label).
  std::unique_ptr<component::trie::DomainSetBuilder> builder_;
  std::shared_ptr<const component::trie::DomainSet> set_;
};

class IPCidrStrategy final : public QvxRuleStrategy {
 public:
  IPCidrStrategy() { Reset(); }
  RuleBehavior Behavior() const override { return RuleBehavior::kIPCIDR; }
  int64_t Count() const override { return count_; }
  void FinishInsert() override;
  void Insert(std::string_view entry) override;
  // Asks the helper to resolve first (when it can), then looks up the
  // destination address; an unresolved destination does not match.
  bool Match(constant::Metadata& m, const constant::RuleMatchHelper& helper) const override;
  void Reset() override;
  Status FromQvx(tarvok::common::utils::BytesReader& reader, int64_t count) override;

  // The ranges as an IP set (route tables of the TUN inbound).
  component::cidr::IPSet ToIpCidr() const;

 private:
  int64_t count_ = 0;
  std::shared_ptr<component::cidr::IpCidrSet> set_;
};

class ClassicalStrategy final : public RuleStrategy {
 public:
  explicit ClassicalStrategy(ParseRuleFunc parse) : parse_(std::move(parse)) {}
  RuleBehavior Behavior() const override { return RuleBehavior::kClassical; }
  int64_t Count() const override { return count_; }
  void FinishInsert() override {}
  // A rule line without a target. MATCH, RULE-SET and SUB-RULE are refused
  // ("unsupported rule type on classical rule-set: %s").
  void Insert(std::string_view entry) override;
  // The first rule that matches decides; their targets play no part.
  bool Match(constant::Metadata& m, const constant::RuleMatchHelper& helper) const override;
  void Reset() override {
    rules_.clear();
    count_ = 0;
  }

 private:
  ParseRuleFunc parse_;
  std::vector<rules::common::RulePtr> rules_;
  int64_t count_ = 0;
};

// An empty strategy for the behaviour; null for a value outside the table.
std::shared_ptr<RuleStrategy> NewStrategy(RuleBehavior behavior, const ParseRuleFunc& parse);

}  // namespace tarvok::rules::provider

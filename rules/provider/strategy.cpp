/*
 * Stores the entries of a rule set in the form its behaviour needs and matches connection records
 * against them. Text entries arrive through Insert and are completed by FinishInsert; a packed
 * body goes through FromQvx, which replaces the set in one step. Entries that cannot be used are
 * logged and left out of the count, so one bad line does not spoil the set.
 */
#include "rules/provider/strategy.h"

#include "log/log.h"
#include "rules/common/payload.h"

namespace tarvok::rules::provider {

void DomainStrategy::Reset() {
  builder_ = std::make_unique<component::trie::DomainSetBuilder>();
  set_.reset();
  count_ = 0;
}

void DomainStrategy::Insert(std::string_view entry) {
  if (!builder_) builder_ = std::make_unique<component::trie::DomainSetBuilder>();
  if (entry.find('/') != std::string_view::npos || !builder_->Add(entry)) {
    log::Warnln("invalid domain:[{}]", entry);
    return;
  }
  ++count_;
}

void DomainStrategy::FinishInsert() {
  // Without a builder, as after FromQvx, the existing set is left alone. Until this runs, inserted
  // names are not matched.
  if (builder_) set_ = builder_->Build();
  builder_.reset();  // only the compact set is kept
}

bool DomainStrategy::Match(constant::Metadata& m, const constant::RuleMatchHelper&) const {
  return component::trie::Has(set_, m.RuleHost());
}

Status DomainStrategy::FromQvx(tarvok::common::utils::BytesReader& reader, int64_t count) {
  auto set = component::trie::ReadDomainSetBin(reader);
  // Returning before any member is touched keeps the previous set and count when the body cannot
  // be read.
  if (!set) return Fail(set.error());
  builder_.reset();
  set_ = std::move(*set);
  count_ = count;
  return {};
}

void IPCidrStrategy::Reset() {
  set_ = std::make_shared<component::cidr::IpCidrSet>();
  count_ = 0;
}

void IPCidrStrategy::Insert(std::string_view entry) {
  if (!set_) set_ = std::make_shared<component::cidr::IpCidrSet>();
  if (!set_->AddIpCidrForString(entry)) {
    log::Warnln("invalid Ipcidr:[{}]", entry);
    return;
  }
  ++count_;
}

void IPCidrStrategy::FinishInsert() {
  if (set_) (void)set_->Merge();
}

bool IPCidrStrategy::Match(constant::Metadata& m, const constant::RuleMatchHelper& helper) const {
  // Must come before DstIP is read, because resolving may fill it in.
  if (helper.ResolveIP) helper.ResolveIP();
  return set_ && set_->IsContain(m.DstIP);
}

Status IPCidrStrategy::FromQvx(tarvok::common::utils::BytesReader& reader, int64_t count) {
  auto set = component::cidr::ReadIpCidrSet(reader);
  if (!set) return Fail(set.error());
  set_ = std::move(*set);
  count_ = count;
  return {};
}

component::cidr::IPSet IPCidrStrategy::ToIpCidr() const {
  return set_ ? set_->ToIPSet() : component::cidr::IPSet();
}

void ClassicalStrategy::Insert(std::string_view entry) {
  auto line = rules::common::ParseRulePayload(entry, false);
  // Refused here, before the parser is called, so the result does not depend on which parser was
  // supplied.
  if (line.type == "MATCH" || line.type == "RULE-SET" || line.type == "SUB-RULE") {
    log::Warnln("parse classical rule [{}] error: unsupported rule type on classical rule-set: {}",
                entry, line.type);
    return;
  }
  // The target is empty because Match only reports whether some rule matched.
  auto rule = parse_ ? parse_(line.type, line.payload, "", line.params, nullptr)
                     : Result<rules::common::RulePtr>(Fail("rule parser is not available"));
  if (!rule) {
    log::Warnln("parse classical rule [{}] error: {}", entry, rule.error());
    return;
  }
  rules_.push_back(std::move(*rule));
  ++count_;
}

bool ClassicalStrategy::Match(constant::Metadata& m, const constant::RuleMatchHelper& helper) const {
  for (const auto& r : rules_) {
    if (r->Match(m, helper).matched) return true;
  }
  return false;
}

std::shared_ptr<RuleStrategy> NewStrategy(RuleBehavior behavior, const ParseRuleFunc& parse) {
  switch (behavior) {
    case RuleBehavior::kDomain:
      return std::make_shared<DomainStrategy>();
    case RuleBehavior::kIPCIDR:
      return std::make_shared<IPCidrStrategy>();
    case RuleBehavior::kClassical:
      return std::make_shared<ClassicalStrategy>(parse);
  }
  return nullptr;
}

}  // namespace tarvok::rules::provider

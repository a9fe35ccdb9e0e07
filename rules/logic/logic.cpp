#include "rules/logic/logic.h"

#include <fmt/format.h>

#include "rules/common/payload.h"

namespace tarvok::rules::logic {

using constant::Metadata;
using constant::RuleMatch;
using constant::RuleMatchHelper;


namespace detail {

Result<std::vector<Range>> FormatRanges(std::string_view payload) {
  std::vector<Range> closed;
  std::vector<Range> open;
  size_t opened = 0;
  // "(" and ")" never occur inside a multi-byte UTF-8 sequence, so a byte
  // walk sees the same brackets, at the same byte offsets, as a character
  // walk.
  for (size_t i = 0; i < payload.size(); ++i) {
    if (payload[i] == '(') {
      open.push_back(Range{i, 0, opened++});
    } else if (payload[i] == ')') {
      if (open.empty()) return Fail("missing '('");
      Range r = open.back();
      open.pop_back();
      r.end = i;
      closed.push_back(r);
    }
  }
  if (!open.empty()) return Fail("format error is missing )");
  std::vector<Range> ordered(closed.size());
  for (const auto& r : closed) ordered[r.index] = r;
  return ordered;
}

Result<std::vector<std::string_view>> SubRuleTexts(std::string_view payload,
                                                   bool single_pair_is_rule) {
  // A "(" with a ")" after it on the same line: one pass, remembering
  // whether a "(" has been seen since the last line break.
  bool shaped = false;
  bool open_on_line = false;
  for (char c : payload) {
    if (c == '(') {
      open_on_line = true;
    } else if (c == ')' && open_on_line) {
      shaped = true;
      break;
    } else if (c == '\n') {
      open_on_line = false;
    }
  }
  if (!shaped) return Fail("payload format error");

  auto ranges = FormatRanges(payload);
  if (!ranges) return Fail(ranges.error());
  std::vector<Range> taken;
  const Range* whole = nullptr;
  for (const auto& r : *ranges) {
    if (r.start == 0 && r.end == payload.size() - 1) {
      whole = &r;
      continue;
    }
    // Pairs come in opening order and either nest or do not overlap, and
    // the taken ones do not overlap each other: a pair lies inside a taken
    // one exactly when it lies inside the last one taken. Comparing with
    // that one alone keeps a long list of siblings linear.
    if (!taken.empty() && taken.back().start < r.start && r.end < taken.back().end) continue;
    taken.push_back(r);
  }
  // "(DOMAIN,a.com)" as the whole payload is one nested rule, not none:
  // without this an AND of it matched every connection and an OR none.
  if (taken.empty() && whole && single_pair_is_rule) taken.push_back(*whole);

  std::vector<std::string_view> texts;
  texts.reserve(taken.size());
  for (const auto& t : taken) texts.push_back(payload.substr(t.start + 1, t.end - t.start - 1));
  return texts;
}

}  // namespace detail

namespace {

Result<RulePtr> PayloadToRule(std::string_view text, const ParseRuleFunc& parse) {
  auto cut = common::ParseRulePayload(text, false);
  if (cut.type.empty()) return Fail(fmt::format("[{}] format is error", text));
  if (cut.type == "MATCH" || cut.type == "SUB-RULE") {
    return Fail(fmt::format("unsupported rule type [{}] on logic rule", cut.type));
  }
  return parse(cut.type, cut.payload, "", cut.params, nullptr);
}

// Logic rules being parsed on this thread, outermost included. A nested
// logic rule is parsed by a call back into the rule parser, which lands here
// again; parsing is synchronous, so a thread-local count sees the whole
// chain, whichever parse function the caller handed in.
thread_local int g_parse_depth = 0;

struct DepthGuard {
  DepthGuard() { ++g_parse_depth; }
  ~DepthGuard() { --g_parse_depth; }
  DepthGuard(const DepthGuard&) = delete;
  DepthGuard& operator=(const DepthGuard&) = delete;
};

Result<std::vector<RulePtr>> ParsePayload(std::string_view payload, const ParseRuleFunc& parse,
                                          bool single_pair_is_rule) {
  // Without a bound a deep rule (from a configuration or a downloaded rule
  // set) overflows the stack, and every level rescans the text below it.
  if (g_parse_depth >= kMaxLogicDepth) {
    return Fail(fmt::format("logic rule nested more than {} levels deep", kMaxLogicDepth));
  }
  DepthGuard depth;
  auto texts = detail::SubRuleTexts(payload, single_pair_is_rule);
  if (!texts) return Fail(texts.error());
  std::vector<RulePtr> rules;
  rules.reserve(texts->size());
  for (auto text : *texts) {
    auto rule = PayloadToRule(text, parse);
    if (!rule) return Fail(rule.error());
    rules.push_back(std::move(*rule));
  }
  return rules;
}

}  // namespace

Logic::Logic(constant::RuleType type, std::string_view payload, std::string_view adapter,
             std::vector<RulePtr> rules, std::shared_ptr<const SubRuleTable> sub_rules)
    : rule_type_(type),
      adapter_(adapter),
      rules_(std::move(rules)),
      sub_rules_(sub_rules),
      payload_(payload) {}

RuleMatch Logic::Match(Metadata& m, const RuleMatchHelper& helper) const {
  return MatchAt(m, helper, 0);
}

RuleMatch Logic::MatchAt(Metadata& m, const RuleMatchHelper& helper, int depth) const {
  switch (rule_type_) {
    case constant::RuleType::kAND:
      for (const auto& r : rules_) {
        if (!r->Match(m, helper).matched) return {};
      }
      return common::Matched(adapter_);
    case constant::RuleType::kOR:
      for (const auto& r : rules_) {
        if (r->Match(m, helper).matched) return common::Matched(adapter_);
      }
      return {};
    case constant::RuleType::kNOT:
      if (rules_.empty() || rules_[0]->Match(m, helper).matched) return {};
      return common::Matched(adapter_);
    case constant::RuleType::kSubRules:
      if (rules_.empty() || !rules_[0]->Match(m, helper).matched) return {};
      return MatchSubRules(m, helper, depth + 1);
    default:
      return {};
  }
}

RuleMatch Logic::MatchSubRules(Metadata& m, const RuleMatchHelper& helper, int depth) const {
  if (depth > kMaxSubRuleDepth) return {};
  auto table = sub_rules_.lock();
  if (!table) return {};
  auto it = table->find(adapter_);
  if (it == table->end()) return {};
  for (const auto& r : it->second) {
    // A SUB-RULE of the set answers with the result of the set it names.
    if (r->RuleType() == constant::RuleType::kSubRules) {
      if (const auto* sub = dynamic_cast<const Logic*>(r.get())) {
        auto res = sub->MatchAt(m, helper, depth);
        if (res.matched) return res;
        continue;
      }
    }
    auto res = r->Match(m, helper);
    if (res.matched) return res;
  }
  return {};
}

std::string Logic::Payload() const {
  std::call_once(payload_once_, [this] {
    std::string_view sep;
    switch (rule_type_) {
      case constant::RuleType::kAND:
        sep = " && ";
        break;
      case constant::RuleType::kOR:
        sep = " || ";
        break;
      case constant::RuleType::kNOT:
        if (!rules_.empty()) {
          payload_ = fmt::format("(!({},{}))", constant::String(rules_[0]->RuleType()),
                                 rules_[0]->Payload());
        }
        return;
      default:
        return;
    }
    std::string out = "(";
    for (size_t i = 0; i < rules_.size(); ++i) {
      if (i) out += sep;
      out += fmt::format("({},{})", constant::String(rules_[i]->RuleType()), rules_[i]->Payload());
    }
    out += ')';
    payload_ = std::move(out);
  });
  return payload_;
}

std::vector<std::string> Logic::ProviderNames() const {
  std::vector<std::string> names;
  for (const auto& r : rules_) {
    auto sub = r->ProviderNames();
    names.insert(names.end(), std::make_move_iterator(sub.begin()),
                 std::make_move_iterator(sub.end()));
  }
  return names;
}

Result<std::shared_ptr<Logic>> NewAND(std::string_view payload, std::string_view adapter,
                                      ParseRuleFunc parse) {
  auto rules = ParsePayload(payload, parse, true);
  if (!rules) return Fail(rules.error());
  return std::make_shared<Logic>(constant::RuleType::kAND, payload, adapter, std::move(*rules), nullptr);
}

Result<std::shared_ptr<Logic>> NewOR(std::string_view payload, std::string_view adapter,
                                     ParseRuleFunc parse) {
  auto rules = ParsePayload(payload, parse, true);
  if (!rules) return Fail(rules.error());
  return std::make_shared<Logic>(constant::RuleType::kOR, payload, adapter, std::move(*rules), nullptr);
}

Result<std::shared_ptr<Logic>> NewNOT(std::string_view payload, std::string_view adapter,
                                      ParseRuleFunc parse) {
  auto rules = ParsePayload(payload, parse, true);
  if (!rules) return Fail(rules.error());
  if (rules->size() != 1) return Fail("not rule must contain one rule");
  return std::make_shared<Logic>(constant::RuleType::kNOT, payload, adapter, std::move(*rules), nullptr);
}

Result<std::shared_ptr<Logic>> NewSubRule(std::string_view payload,
                                          std::string_view sub_rule_name,
                                          std::shared_ptr<const SubRuleTable> sub_rules,
                                          ParseRuleFunc parse) {
  std::string wrapped = fmt::format("({})", payload);
  auto rules = ParsePayload(wrapped, parse, false);
  if (!rules) return Fail(rules.error());
  if (rules->size() != 1) return Fail("Sub-Rule rule must contain one rule");
  return std::make_shared<Logic>(constant::RuleType::kSubRules, payload, sub_rule_name, std::move(*rules),
                                 std::move(sub_rules));
}

}  // namespace tarvok::rules::logic

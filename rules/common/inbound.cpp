/*
 * Selects connections by the inbound that accepted them. The three factories split a payload at
 * "/" with one shared helper and reject it whole if a piece is empty, so the rules they build hold
 * at least one entry and no empty name. Matching is then a linear walk that stops at the first
 * equal entry.
 */
#include "rules/common/inbound.h"

#include <algorithm>
#include <cctype>

namespace tarvok::rules::common {
namespace {

using constant::Metadata;
using constant::RuleMatch;
using constant::RuleMatchHelper;

bool IsWhite(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

std::string_view TrimWhite(std::string_view s) {
  while (!s.empty() && IsWhite(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsWhite(s.back())) s.remove_suffix(1);
  return s;
}

// Returns the trimmed pieces in order, duplicates included, or the caller's error. "a / b" gives
// "a" and "b". For "a/" the slash is at 1, so start becomes 2, the payload's size; substr allows
// that and returns an empty piece, which fails.
Result<std::vector<std::string>> SplitNames(std::string_view payload, const Error& empty) {
  std::vector<std::string> out;
  size_t start = 0;
  while (true) {
    size_t slash = payload.find('/', start);
    auto piece = TrimWhite(payload.substr(start, slash == payload.npos ? payload.npos
                                                                          : slash - start));
    if (piece.empty()) return Fail(empty);
    out.emplace_back(piece);
    if (slash == payload.npos) break;
    start = slash + 1;
  }
  return out;
}

// The lambda takes unsigned char because std::toupper is undefined for negative values.
std::string Upper(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  return out;
}

}  // namespace

RuleMatch InName::Match(Metadata& m, const RuleMatchHelper&) const {
  // Names are compared exactly, letter case included. An inbound without a name matches no rule
  // from NewInName, since empty names are refused there.
  for (const auto& n : names_) {
    if (n == m.InName) return Matched(adapter_);
  }
  return {};
}

RuleMatch InUser::Match(Metadata& m, const RuleMatchHelper&) const {
  for (const auto& u : users_) {
    if (u == m.InUser) return Matched(adapter_);
  }
  return {};
}

RuleMatch InType::Match(Metadata& m, const RuleMatchHelper&) const {
  if (std::find(types_.begin(), types_.end(), m.Type) == types_.end()) return {};
  return Matched(adapter_);
}

Result<std::shared_ptr<InName>> NewInName(std::string_view payload, std::string_view adapter) {
  // Built once, on first use, and deliberately never destroyed, so the reference stays valid even
  // while the program exits.
  static const Error& kEmpty = *new Error(Error::Sentinel("in name couldn't be empty"));
  auto names = SplitNames(payload, kEmpty);
  if (!names) return Fail(names.error());
  return std::make_shared<InName>(std::move(*names), payload, adapter);
}

Result<std::shared_ptr<InUser>> NewInUser(std::string_view payload, std::string_view adapter) {
  static const Error& kEmpty = *new Error(Error::Sentinel("in user couldn't be empty"));
  auto users = SplitNames(payload, kEmpty);
  if (!users) return Fail(users.error());
  return std::make_shared<InUser>(std::move(*users), payload, adapter);
}

Result<std::shared_ptr<InType>> NewInType(std::string_view payload, std::string_view adapter) {
  static const Error& kEmpty = *new Error(Error::Sentinel("in type couldn't be empty"));
  auto names = SplitNames(payload, kEmpty);
  if (!names) return Fail(names.error());
  std::vector<constant::Type> types;
  for (const auto& name : *names) {
    std::string upper = Upper(name);
    // A payload of "socks" therefore stores two types. Overlapping names may store a type twice,
    // which does not change what std::find answers.
    if (upper == "SOCKS") {
      types.push_back(constant::Type::kSOCKS4);
      types.push_back(constant::Type::kSOCKS5);
      continue;
    }
    auto t = constant::ParseType(upper);
    // One unknown name fails the whole rule, even if the others are known.
    if (!t) return Fail(t.error());
    types.push_back(*t);
  }
  // The payload is upper-cased as a whole, not rebuilt from the pieces, so spaces around "/"
  // remain in it.
  return std::make_shared<InType>(std::move(types), Upper(payload), adapter);
}

}  // namespace tarvok::rules::common

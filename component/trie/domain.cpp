/*
 * Checks domain names and turns them into the two forms used for matching: a list of lower-cased
 * labels, and a reversed lower-cased string. Validation and splitting apply the same rules
 * separately, so a change to one must be made in the other. ASCII names skip the Unicode case
 * mapping.
 */
#include "component/trie/domain.h"

#include <cstdint>

#include "common/utils/utf8.h"

namespace tarvok::component::trie {

namespace {

using common::utils::DecodeUTF8;
using common::utils::IsUnicodeSpace;
using common::utils::LastUTF8Start;

// Needs a non-empty name. A malformed byte at either end does not count as white space.
bool SpaceAtAnEnd(std::string_view domain) {
  size_t len = 0;
  bool valid = true;
  if (uint32_t cp = DecodeUTF8(domain, 0, &len, &valid); valid && IsUnicodeSpace(cp)) return true;
  const uint32_t cp = DecodeUTF8(domain, LastUTF8Start(domain), &len, &valid);
  return valid && IsUnicodeSpace(cp);
}

bool IsAscii(std::string_view s) {
  for (char c : s) {
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  }
  return true;
}

}  // namespace

const Error& ErrInvalidDomain() {
  // Never destroyed, so the reference stays usable during program exit.
  static const Error& e = *new Error(Error::Sentinel("invalid domain"));
  return e;
}

bool IsValidDomain(std::string_view domain) {
  if (domain.empty() || domain.back() == '.') return false;
  if (SpaceAtAnEnd(domain)) return false;
  // A trailing dot is already refused, so an empty label after the first can only come from two
  // adjacent dots.
  return domain.find("..") == std::string_view::npos;
}

bool IsSearchable(std::string_view domain) { return IsValidDomain(domain) && domain.front() != '.'; }

void AppendReverseLower(std::string& out, std::string_view name) {
  const size_t base = out.size();
  if (IsAscii(name)) {
    out.resize(base + name.size());
    // Fills the new space from its end, leaving the bytes before base alone: "a.test" is appended
    // as "tset.a".
    size_t w = base + name.size();
    for (char c : name) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      out[--w] = c;
    }
    return;
  }
  // Lower-casing may change a character's length, so lower first and then
  // lay the characters out backwards.
  const std::string lower = common::utils::ToLowerUnicode(name);
  out.resize(base + lower.size());
  size_t w = base + lower.size();
  for (size_t i = 0; i < lower.size();) {
    size_t len = 1;
    (void)DecodeUTF8(lower, i, &len);
    // Moves back by a whole character, so the bytes inside it keep their order.
    w -= len;
    lower.copy(out.data() + w, len, i);
    i += len;
  }
}

std::string ReverseLower(std::string_view name) {
  std::string out;
  AppendReverseLower(out, name);
  return out;
}

std::pair<std::vector<std::string>, bool> ValidAndSplitDomain(std::string_view domain) {
  if (domain.empty() || domain.back() == '.') return {{}, false};
  if (SpaceAtAnEnd(domain)) return {{}, false};

  const std::string lower = IsAscii(domain) ? std::string(domain) : common::utils::ToLowerUnicode(domain);
  std::vector<std::string> labels;
  std::string cur;
  for (char c : lower) {
    if (c == '.') {
      labels.push_back(std::move(cur));
      cur.clear();
      continue;
    }
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    cur.push_back(c);
  }
  labels.push_back(std::move(cur));

  if (labels.size() == 1) return {labels, !labels[0].empty()};
  // Starts at 1 because ".example.com" splits into "", "example", "com", and that leading empty
  // label is allowed.
  for (size_t i = 1; i < labels.size(); ++i) {
    if (labels[i].empty()) return {{}, false};
  }
  return {std::move(labels), true};
}

}  // namespace tarvok::component::trie

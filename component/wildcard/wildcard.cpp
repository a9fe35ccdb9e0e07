#include "component/wildcard/wildcard.h"

#include <cstddef>

namespace tarvok::component::wildcard {
namespace {

constexpr size_t kNoStar = static_cast<size_t>(-1);

// Greedy scan that backtracks only to the most recent "*": an earlier star
// never needs to swallow more, because the later one can absorb the same
// bytes.
bool MatchByString(std::string_view pattern, std::string_view name) {
  size_t i = 0;
  size_t k = 0;
  size_t star = kNoStar;
  size_t retry = 0;
  while (i < name.size()) {
    if (k < pattern.size() && pattern[k] == '*') {
      star = k;
      retry = i;
      ++k;
      continue;
    }
    if (k < pattern.size() && (pattern[k] == '?' || pattern[k] == name[i])) {
      ++i;
      ++k;
      continue;
    }
    if (star == kNoStar) return false;
    ++retry;
    i = retry;
    k = star + 1;
  }
  while (k < pattern.size() && pattern[k] == '*') ++k;
  return k == pattern.size();
}

}  // namespace

bool Match(std::string_view pattern, std::string_view name) {
  if (pattern.empty()) return name.empty();
  if (pattern == "*") return true;
  if (pattern == name) return true;
  return MatchByString(pattern, name);
}

}  // namespace tarvok::component::wildcard

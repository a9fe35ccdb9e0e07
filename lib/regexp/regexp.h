// Backtracking regular expressions (PCRE2 syntax, compiled to machine code
// where the platform allows) for patterns that users write into rules and
// filters. Every search runs under a match limit: a pattern that would
// backtrack without end (such as "(a+)+$" against a long run of "a" that
// ends badly) gives up and reports no match instead of stalling the
// connection that asked.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "lib/runtime/error.h"

namespace tarvok::lib::regexp {

struct Options {
  bool case_insensitive = false;
  // Upper bound on the engine's backtracking steps for one search.
  uint32_t match_limit = 1'000'000;
};

// Immutable after Compile; Search may run from any number of threads at once.
class Regexp {
 public:
  // Subjects and patterns are UTF-8; a subject that is not valid UTF-8 is
  // still searched: its invalid bytes simply match no character.
  // Fails with the engine's message and the offset of the fault, for example
  // "missing closing parenthesis at offset 3".
  static Result<std::shared_ptr<const Regexp>> Compile(std::string_view pattern,
                                                       Options options = {});

  ~Regexp();
  Regexp(const Regexp&) = delete;
  Regexp& operator=(const Regexp&) = delete;

  // True when the expression matches somewhere in subject (only anchors
  // written in the pattern pin it). Reaching the match limit, or any other
  // engine error, is false. Allocation-free after a thread's first search.
  bool Search(std::string_view subject) const;

  // subject with every match replaced by replacement, in which "$1",
  // "${1}" and "${name}" stand for groups of the match ("$$" for "$"); a
  // group that did not take part, or an unknown one, is empty. Fails with
  // the engine's message (a bad replacement text, the match limit).
  Result<std::string> ReplaceAll(std::string_view subject, std::string_view replacement) const;

  // The pattern text as given to Compile.
  const std::string& Pattern() const { return pattern_; }

 private:
  struct Impl;
  Regexp(std::string pattern, std::unique_ptr<Impl> impl);

  std::string pattern_;
  std::unique_ptr<Impl> impl_;
};

namespace detail {
// The raw result of the last Search on this thread: >= 0 matched, < 0 the
// engine's error code (for tests that tell a limit hit from a plain miss).
int LastSearchCode();
// The engine's code for "match limit exceeded".
int MatchLimitCode();
}  // namespace detail

}  // namespace tarvok::lib::regexp

#include "lib/regexp/regexp.h"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <fmt/format.h>

namespace tarvok::lib::regexp {

struct Regexp::Impl {
  pcre2_code* code = nullptr;
  pcre2_match_context* match_context = nullptr;

  ~Impl() {
    pcre2_match_context_free(match_context);
    pcre2_code_free(code);
  }
};

namespace {

// One match-data block per thread, shared by every expression: a match only
// needs to know whether the expression matched, so one ovector pair is enough
// (a too-small ovector still reports the match, with the code 0).
class ThreadMatchData {
 public:
  ThreadMatchData() : data_(pcre2_match_data_create(1, nullptr)) {}
  ~ThreadMatchData() { pcre2_match_data_free(data_); }
  ThreadMatchData(const ThreadMatchData&) = delete;
  ThreadMatchData& operator=(const ThreadMatchData&) = delete;
  pcre2_match_data* Get() const { return data_; }

 private:
  pcre2_match_data* data_;
};

thread_local int last_code = 0;

std::string ErrorText(int code) {
  PCRE2_UCHAR buf[256];
  int n = pcre2_get_error_message(code, buf, sizeof(buf));
  if (n < 0) return fmt::format("regular expression error {}", code);
  return std::string(reinterpret_cast<const char*>(buf), static_cast<size_t>(n));
}

}  // namespace

Regexp::Regexp(std::string pattern, std::unique_ptr<Impl> impl)
    : pattern_(std::move(pattern)), impl_(std::move(impl)) {}

Regexp::~Regexp() = default;

Result<std::shared_ptr<const Regexp>> Regexp::Compile(std::string_view pattern, Options options) {
  // UTF mode so that "." and classes see characters, not bytes; invalid
  // subjects are matched rather than refused, as the text comes from peers.
  uint32_t flags = PCRE2_UTF | PCRE2_MATCH_INVALID_UTF;
  if (options.case_insensitive) flags |= PCRE2_CASELESS;
  int err = 0;
  PCRE2_SIZE offset = 0;
  auto impl = std::make_unique<Impl>();
  impl->code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(), flags,
                             &err, &offset, nullptr);
  if (!impl->code) return Fail(fmt::format("{} at offset {}", ErrorText(err), offset));
  // Without JIT support the interpreter runs under the same limits.
  (void)pcre2_jit_compile(impl->code, PCRE2_JIT_COMPLETE);
  impl->match_context = pcre2_match_context_create(nullptr);
  if (!impl->match_context) return Fail("regular expression: out of memory");
  pcre2_set_match_limit(impl->match_context, options.match_limit);
  // Bounds the interpreter's backtracking memory as well (in KiB); the JIT
  // stack has its own fixed size, and exhausting it is an error like the
  // match limit.
  pcre2_set_depth_limit(impl->match_context, options.match_limit);
  pcre2_set_heap_limit(impl->match_context, 8 * 1024);
  return std::shared_ptr<const Regexp>(new Regexp(std::string(pattern), std::move(impl)));
}

bool Regexp::Search(std::string_view subject) const {
  thread_local ThreadMatchData match_data;
  if (!match_data.Get()) {
    last_code = PCRE2_ERROR_NOMEMORY;
    return false;
  }
  // An empty view may carry a null pointer, which the engine refuses.
  const char* data = subject.data() ? subject.data() : "";
  int rc = pcre2_match(impl_->code, reinterpret_cast<PCRE2_SPTR>(data), subject.size(), 0, 0,
                       match_data.Get(), impl_->match_context);
  last_code = rc;
  return rc >= 0;
}

Result<std::string> Regexp::ReplaceAll(std::string_view subject,
                                       std::string_view replacement) const {
  const char* data = subject.data() ? subject.data() : "";
  const char* repl = replacement.data() ? replacement.data() : "";
  const uint32_t options = PCRE2_SUBSTITUTE_GLOBAL | PCRE2_SUBSTITUTE_OVERFLOW_LENGTH |
                           PCRE2_SUBSTITUTE_UNSET_EMPTY | PCRE2_SUBSTITUTE_UNKNOWN_UNSET;
  std::string out(subject.size() + replacement.size() + 16, '\0');
  // The first call reports the length needed when the guess is short.
  for (int attempt = 0; attempt < 2; ++attempt) {
    PCRE2_SIZE len = out.size();
    int rc = pcre2_substitute(impl_->code, reinterpret_cast<PCRE2_SPTR>(data), subject.size(), 0,
                              options, nullptr, impl_->match_context,
                              reinterpret_cast<PCRE2_SPTR>(repl), replacement.size(),
                              reinterpret_cast<PCRE2_UCHAR*>(out.data()), &len);
    if (rc >= 0) {
      out.resize(len);
      return out;
    }
    if (rc != PCRE2_ERROR_NOMEMORY || attempt > 0) return Fail(ErrorText(rc));
    out.assign(len, '\0');
  }
  return Fail(ErrorText(PCRE2_ERROR_NOMEMORY));
}

namespace detail {
int LastSearchCode() { return last_code; }
int MatchLimitCode() { return PCRE2_ERROR_MATCHLIMIT; }
}  // namespace detail

}  // namespace tarvok::lib::regexp

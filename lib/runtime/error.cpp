/*
 * Builds errors as shared Impl records, where an error without a record means success, and
 * converts durations to and from text. Wrapping and joining link records into a tree through their
 * causes, and Is and Code search that tree depth first. System codes with a well-known meaning are
 * turned into sentinels, so callers can test for them with Is whatever the source. Sentinels and
 * the empty defaults are allocated once and not freed, which keeps references to them valid during
 * process exit.
 */
#include "lib/runtime/error.h"

#include <cerrno>
#include <cmath>
#include <cstring>

#include <boost/asio/error.hpp>
#include <boost/system/error_code.hpp>

namespace tarvok::lib::runtime {

struct Error::Impl {
  std::string message;
  // Holds no empty errors: both Wrap overloads and Join drop them before storing.
  std::vector<Error> causes;
  // Sentinels point at themselves; copies made by Wrap keep the identity of
  // what they wrap through causes instead.
  const Impl* identity = nullptr;
  // Worked out when the error is built, so Timeout() reads a flag instead of walking the causes.
  bool timeout = false;
  std::error_code code;
};

// Leaves identity null, so two errors with equal text do not match under Is; copies that share the
// record do.
Error Error::New(std::string message) {
  auto impl = std::make_shared<Impl>();
  impl->message = std::move(message);
  return Error(std::move(impl));
}

Error Error::Sentinel(std::string message, bool timeout) {
  auto impl = std::make_shared<Impl>();
  impl->message = std::move(message);
  impl->timeout = timeout;
  // A raw pointer on purpose: an owning pointer to itself would keep the record alive forever.
  impl->identity = impl.get();
  return Error(std::move(impl));
}

// The message is stored as given, without the cause's text. An empty cause still yields a real
// error, just one with no causes.
Error Error::Wrap(std::string message, Error cause) {
  auto impl = std::make_shared<Impl>();
  impl->message = std::move(message);
  if (cause) {
    // Has to come before the move, which may leave cause empty.
    impl->timeout = cause.Timeout();
    impl->causes.push_back(std::move(cause));
  }
  return Error(std::move(impl));
}

// Drops empty errors and returns an empty one if nothing remains. Otherwise the messages are put
// on separate lines: "a", empty and "b" give "a\nb".
Error Error::Join(std::vector<Error> errors) {
  std::vector<Error> kept;
  for (auto& e : errors) {
    if (e) kept.push_back(std::move(e));
  }
  if (kept.empty()) return Error();
  auto impl = std::make_shared<Impl>();
  for (size_t i = 0; i < kept.size(); ++i) {
    if (i) impl->message += '\n';
    impl->message += kept[i].Message();
  }
  impl->causes = std::move(kept);
  return Error(std::move(impl));
}

// Counts as a timeout if at least one cause does. Unlike Join, it returns a real error even when
// the causes are all empty.
Error Error::Wrap(std::string message, std::vector<Error> causes) {
  auto impl = std::make_shared<Impl>();
  impl->message = std::move(message);
  for (auto& c : causes) {
    if (!c) continue;
    impl->timeout = impl->timeout || c.Timeout();
    impl->causes.push_back(std::move(c));
  }
  return Error(std::move(impl));
}

namespace detail {
Error MakeFormatted(std::string message, std::vector<Error> causes) {
  return Error::Wrap(std::move(message), std::move(causes));
}
}  // namespace detail

// Codes mapped to a sentinel lose their original value, so Code() on the result is empty; other
// codes keep both their text and their value.
Error Error::FromCode(std::error_code ec) {
  if (!ec) return Error();
  namespace ae = boost::asio::error;
  if (ec == boost::system::error_code(ae::eof)) return ErrEOF();
  // Comparing with std::errc tests equivalence, so a code from another category that maps to this
  // condition matches too.
  if (ec == std::errc::timed_out) return ErrTimeout();
  if (ec == std::errc::operation_canceled ||
      ec == boost::system::error_code(ae::operation_aborted)) {
    return ErrCanceled();
  }
  auto impl = std::make_shared<Impl>();
  impl->message = ec.message();
  impl->code = ec;
  return Error(std::move(impl));
}

// An err of 0 gives the empty error, and ETIMEDOUT becomes ErrTimeout.
Error Error::FromErrno(int err) { return FromCode(std::error_code(err, std::generic_category())); }

// The reference points into the shared record, so it is valid while some copy of the error exists.
const std::string& Error::Message() const {
  static const std::string& kEmpty = *new std::string();
  return impl_ ? impl_->message : kEmpty;
}

bool Error::Timeout() const { return impl_ && impl_->timeout; }

const std::vector<Error>& Error::Causes() const {
  static const std::vector<Error>& kNone = *new std::vector<Error>();
  return impl_ ? impl_->causes : kNone;
}

// The error's own code wins; otherwise the first one found in the causes, in order and depth
// first.
std::error_code Error::Code() const {
  if (!impl_) return {};
  if (impl_->code) return impl_->code;
  for (const auto& c : impl_->causes) {
    if (auto code = c.Code()) return code;
  }
  return {};
}

// An empty error matches only another empty one. The search goes through the causes of err and not
// those of target, so a wrapped ErrEOF matches ErrEOF but not the reverse.
bool Is(const Error& err, const Error& target) {
  if (!err.impl_ || !target.impl_) return !err.impl_ && !target.impl_;
  if (err.impl_ == target.impl_) return true;
  // The null test matters: ordinary errors have no identity, and two nulls would otherwise compare
  // equal.
  if (target.impl_->identity && err.impl_->identity == target.impl_->identity) return true;
  for (const auto& c : err.impl_->causes) {
    if (Is(c, target)) return true;
  }
  return false;
}

// Never destroyed: a task still winding down while the process exits may
// test an error against them.
#define TARVOK_SENTINEL(fn, text, timeout)                              \
  const Error& fn() {                                                   \
    static const Error& e = *new Error(Error::Sentinel(text, timeout)); \
    return e;                                                           \
  }
// Each sentinel is created on the first call of its function, which the language makes
// thread-safe. The last argument sets what Timeout() reports.
TARVOK_SENTINEL(ErrEOF, "EOF", false)
TARVOK_SENTINEL(ErrUnexpectedEOF, "unexpected EOF", false)
TARVOK_SENTINEL(ErrTimeout, "i/o timeout", true)
TARVOK_SENTINEL(ErrCanceled, "context canceled", false)
TARVOK_SENTINEL(ErrDeadlineExceeded, "context deadline exceeded", true)
TARVOK_SENTINEL(ErrClosed, "use of closed network connection", false)
TARVOK_SENTINEL(ErrClosedPipe, "io: read/write on closed pipe", false)
TARVOK_SENTINEL(ErrShortWrite, "short write", false)
TARVOK_SENTINEL(ErrShortBuffer, "short buffer", false)
#undef TARVOK_SENTINEL

namespace {

// Writes v/10^prec with trailing zeros of the fraction removed, as the
// original duration printer does ("1.5", "2", "3.1").
void AppendFraction(std::string& out, uint64_t v, int prec) {
  // With v = 3100 and prec = 3 the divisor is 1000: whole part 3, fraction 100, trailing zeros
  // removed, giving "3.1".
  uint64_t div = 1;
  for (int i = 0; i < prec; ++i) div *= 10;
  out += std::to_string(v / div);
  uint64_t frac = v % div;
  if (frac == 0) return;
  // Filled from the right over zeros so that leading zeros survive: 1050 at prec 3 leaves 50,
  // written "050" and trimmed to "05", giving "1.05".
  std::string digits(prec, '0');
  for (int i = prec - 1; i >= 0; --i) {
    digits[i] = char('0' + frac % 10);
    frac /= 10;
  }
  while (!digits.empty() && digits.back() == '0') digits.pop_back();
  out += '.';
  out += digits;
}

}  // namespace

std::string FormatDuration(std::chrono::nanoseconds d) {
  int64_t ns = d.count();
  if (ns == 0) return "0s";
  std::string out;
  bool neg = ns < 0;
  // Negates in unsigned arithmetic, since the smallest int64_t has no positive counterpart and
  // negating it as signed would overflow.
  uint64_t u = neg ? uint64_t(0) - uint64_t(ns) : uint64_t(ns);
  if (neg) out += '-';
  if (u < 1'000'000'000ULL) {
    if (u < 1'000ULL) {
      out += std::to_string(u);
      out += "ns";
    } else if (u < 1'000'000ULL) {
      AppendFraction(out, u, 3);
      out += "µs";
    } else {
      AppendFraction(out, u, 6);
      out += "ms";
    }
    return out;
  }
  // Splits off whole minutes first: 90 s leaves 30 s and one minute, printed as "1m30s".
  uint64_t secs_ns = u % 60'000'000'000ULL;
  uint64_t total_min = u / 60'000'000'000ULL;
  uint64_t hours = total_min / 60;
  uint64_t mins = total_min % 60;
  // Once there are hours, the minutes are printed even when zero, so one hour reads "1h0m0s".
  if (hours > 0) {
    out += std::to_string(hours) + "h" + std::to_string(mins) + "m";
  } else if (mins > 0) {
    out += std::to_string(mins) + "m";
  }
  AppendFraction(out, secs_ns, 9);
  out += 's';
  return out;
}

// Reads an optional sign for the whole text, then number and unit pairs that are added up: "1h30m"
// takes two passes and gives 90 minutes. A bare "0" is the one value accepted without a unit.
Result<std::chrono::nanoseconds> ParseDuration(std::string_view text) {
  const std::string quoted = "\"" + std::string(text) + "\"";
  auto invalid = [&] { return Fail("time: invalid duration " + quoted); };
  std::string_view s = text;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s == "0") return std::chrono::nanoseconds(0);
  if (s.empty()) return invalid();
  long double total = 0;
  while (!s.empty()) {
    size_t i = 0;
    bool digits = false;
    long double v = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      v = v * 10 + (s[i] - '0');
      ++i;
      digits = true;
    }
    if (i < s.size() && s[i] == '.') {
      ++i;
      long double scale = 0.1L;
      while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
        // For "1.5h" this adds 5 * 0.1 to 1, and 1.5 is then multiplied by the hour's nanoseconds.
        v += (s[i] - '0') * scale;
        scale /= 10;
        ++i;
        digits = true;
      }
    }
    // A digit on either side of the point is enough, so ".5s" and "5.s" pass while ".s" is
    // rejected.
    if (!digits) return invalid();
    size_t j = i;
    while (j < s.size() && !(s[j] >= '0' && s[j] <= '9') && s[j] != '.') ++j;
    // The unit runs up to the next digit or point, so a sign in the middle becomes part of it:
    // "1h-5m" fails with the unknown unit "h-".
    std::string_view unit = s.substr(i, j - i);
    long double mult;
    if (unit == "ns") mult = 1;
    else if (unit == "us" || unit == "µs" || unit == "μs") mult = 1e3L;
    else if (unit == "ms") mult = 1e6L;
    else if (unit == "s") mult = 1e9L;
    else if (unit == "m") mult = 60e9L;
    else if (unit == "h") mult = 3600e9L;
    else if (unit.empty()) return Fail("time: missing unit in duration " + quoted);
    else return Fail("time: unknown unit \"" + std::string(unit) + "\" in duration " + quoted);
    total += v * mult;
    s.remove_prefix(j);
  }
  if (total > 9.2233720368547758e18L) return invalid();
  // Rounds a leftover fraction of a nanosecond to the nearest whole one, so "0.7ns" gives 1.
  auto ns = static_cast<int64_t>(std::llround(static_cast<double>(total)));
  return std::chrono::nanoseconds(neg ? -ns : ns);
}

}  // namespace tarvok::lib::runtime

// Errors are values. An Error carries its message text, the errors it wraps
// (their text is already part of the message, but they stay testable through
// Is), an identity tag for sentinel errors, and a time-out flag.
//
// An empty Error (default-constructed) means "no error"; every function that
// reports failure returns a non-empty one.
#pragma once

#include <chrono>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include <fmt/format.h>

namespace tarvok::lib::runtime {

class Error {
 public:
  Error() = default;

  // A new error with its own identity: Is(e, New("x")) is false for every other
  // New("x"); compare with a sentinel made once instead.
  static Error New(std::string message);
  // A sentinel: create once and test with Is. Keep it in a function-local
  // static that is never destroyed (static const Error& e = *new Error(...)),
  // since tasks still winding down at process exit may test against it.
  static Error Sentinel(std::string message, bool timeout = false);
  // Wraps cause: message is the full text (the caller formats the cause's text
  // into it), and Is(result, x) holds whenever Is(cause, x) does.
  static Error Wrap(std::string message, Error cause);
  static Error Wrap(std::string message, std::vector<Error> causes);
  // Joins several failures of one operation: one line per failure, Is holds
  // for any of them. Empty errors are skipped; no errors gives an empty Error.
  static Error Join(std::vector<Error> errors);
  // From a system or Asio error code. Well-known codes map to the sentinels
  // below (end of file -> EOF, timed out -> Timeout, aborted -> Canceled).
  static Error FromCode(std::error_code ec);
  static Error FromErrno(int err);

  explicit operator bool() const { return impl_ != nullptr; }
  bool Ok() const { return impl_ == nullptr; }

  // The full text; "" for an empty error.
  const std::string& Message() const;
  // True for deadline-caused failures ("i/o timeout" and errors wrapping it).
  bool Timeout() const;
  // The directly wrapped errors (one for Wrap, several for Join).
  const std::vector<Error>& Causes() const;
  // The system error code this error came from, if any.
  std::error_code Code() const;

  // True when err or anything it wraps is target (same identity), or carries
  // target's sentinel identity.
  friend bool Is(const Error& err, const Error& target);
  friend bool operator==(const Error& a, const Error& b) { return a.impl_ == b.impl_; }

 private:
  struct Impl;
  explicit Error(std::shared_ptr<const Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<const Impl> impl_;
};

// Formats like fmt::format and wraps every Error argument, so wrapping a cause
// is simply passing the Error as an argument:
//   Errorf("{} connect error: {}", name, err)
template <typename... Args>
Error Errorf(fmt::format_string<Args...> f, Args&&... args);

// The sentinels shared by the whole engine.
const Error& ErrEOF();                 // "EOF": clean end of a stream
const Error& ErrUnexpectedEOF();       // "unexpected EOF"
const Error& ErrTimeout();             // "i/o timeout", Timeout() is true
const Error& ErrCanceled();            // "context canceled"
const Error& ErrDeadlineExceeded();    // "context deadline exceeded", Timeout()
const Error& ErrClosed();              // "use of closed network connection"
const Error& ErrClosedPipe();          // "io: read/write on closed pipe"
const Error& ErrShortWrite();          // "short write"
const Error& ErrShortBuffer();         // "short buffer"

template <typename T>
using Result = std::expected<T, Error>;
// For operations that return nothing but may fail.
using Status = Result<void>;

inline std::unexpected<Error> Fail(Error e) { return std::unexpected<Error>(std::move(e)); }
inline std::unexpected<Error> Fail(std::string message) {
  return std::unexpected<Error>(Error::New(std::move(message)));
}

// Text forms the system prints in the style of its original tooling.
// FormatDuration: "0s", "300ms", "1.5s", "2m3.1s", "1h0m0s", "1.5µs", "12ns".
std::string FormatDuration(std::chrono::nanoseconds d);
// ParseDuration: the inverse ("1h30m", "1.5s", "300ms", "-2m"); clear error on
// bad text such as "time: invalid duration \"x\"".
Result<std::chrono::nanoseconds> ParseDuration(std::string_view text);

namespace detail {
inline void CollectErrors(std::vector<Error>&) {}
template <typename First, typename... Rest>
void CollectErrors(std::vector<Error>& out, First&& first, Rest&&... rest) {
  if constexpr (std::is_same_v<std::remove_cvref_t<First>, Error>) {
    if (first) out.push_back(first);
  }
  CollectErrors(out, std::forward<Rest>(rest)...);
}
Error MakeFormatted(std::string message, std::vector<Error> causes);
}  // namespace detail

template <typename... Args>
Error Errorf(fmt::format_string<Args...> f, Args&&... args) {
  std::vector<Error> causes;
  detail::CollectErrors(causes, args...);
  return detail::MakeFormatted(fmt::format(f, std::forward<Args>(args)...), std::move(causes));
}

}  // namespace tarvok::lib::runtime

template <>
struct fmt::formatter<tarvok::lib::runtime::Error> : fmt::formatter<std::string_view> {
  template <typename Ctx>
  auto format(const tarvok::lib::runtime::Error& e, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(e ? std::string_view(e.Message()) : "<nil>",
                                                    ctx);
  }
};

namespace tarvok {
using lib::runtime::Error;
using lib::runtime::Errorf;
using lib::runtime::Fail;
using lib::runtime::Result;
using lib::runtime::Status;
}  // namespace tarvok

// Adapters through which connection-layer code that logs in the networking
// library's style (a list of values, optionally after a context) reaches the
// engine's logger.
//
// The values are joined the way default text forms are joined: each value in
// its "{}" form, with a blank between two neighbours only when neither of them
// is a text. So (a, 1, b) gives "a1b" and (1, 2) gives "1 2". The joined text
// is the message as it stands; braces in it are not format directives.
#pragma once

#include <string>
#include <string_view>
#include <type_traits>

#include <fmt/format.h>

#include "lib/runtime/context.h"
#include "log/log.h"

namespace tarvok::log {

namespace detail {

template <typename A>
inline constexpr bool kIsText =
    std::is_convertible_v<const A&, std::string_view> && !std::is_same_v<A, std::nullptr_t>;

template <typename... A>
std::string JoinDefault(const A&... args) {
  std::string out;
  bool prev_text = true;  // nothing before the first value
  bool first = true;
  [[maybe_unused]] auto add = [&](const auto& v) {
    using V = std::remove_cvref_t<decltype(v)>;
    constexpr bool text = kIsText<V>;
    if (!first && !text && !prev_text) out += ' ';
    if constexpr (text) {
      out += std::string_view(v);
    } else {
      fmt::format_to(std::back_inserter(out), "{}", v);
    }
    prev_text = text;
    first = false;
  };
  (add(args), ...);
  return out;
}

}  // namespace detail

class LibraryLogger {
 public:
  // info_to_debug: information lines are logged at debug level.
  explicit constexpr LibraryLogger(bool info_to_debug) : info_to_debug_(info_to_debug) {}

  template <typename... A>
  void Trace(const A&... args) const {
    Debugln("{}", detail::JoinDefault(args...));
  }
  template <typename... A>
  void TraceContext(const lib::runtime::Context&, const A&... args) const {
    Debugln("{}", detail::JoinDefault(args...));
  }
  template <typename... A>
  void Debug(const A&... args) const {
    Debugln("{}", detail::JoinDefault(args...));
  }
  template <typename... A>
  void InfoContext(const lib::runtime::Context&, const A&... args) const {
    if (info_to_debug_) {
      Debugln("{}", detail::JoinDefault(args...));
    } else {
      Infoln("{}", detail::JoinDefault(args...));
    }
  }
  template <typename... A>
  void Warn(const A&... args) const {
    Warnln("{}", detail::JoinDefault(args...));
  }
  template <typename... A>
  void WarnContext(const lib::runtime::Context&, const A&... args) const {
    Warnln("{}", detail::JoinDefault(args...));
  }
  template <typename... A>
  void Error(const A&... args) const {
    Errorln("{}", detail::JoinDefault(args...));
  }
  template <typename... A>
  void ErrorContext(const lib::runtime::Context&, const A&... args) const {
    Errorln("{}", detail::JoinDefault(args...));
  }

 private:
  bool info_to_debug_;
};

// For every user of the connection layer's logging.
inline constexpr LibraryLogger NetworkLibraryLogger{false};
// For the inbound handler of the library-based listeners, whose
// per-connection information lines belong at debug level.
inline constexpr LibraryLogger NetworkLibraryInfoToDebugLogger{true};

}  // namespace tarvok::log

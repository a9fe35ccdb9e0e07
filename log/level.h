// Log levels and their text forms.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "lib/runtime/error.h"

namespace tarvok::log {

using lib::runtime::Status;

enum class LogLevel : int {
  kDebug = 0,
  kInfo = 1,
  kWarning = 2,
  kError = 3,
  kSilent = 4,
};

// "debug", "info", "warning", "error", "silent"; "unknown" for any other
// value.
std::string_view String(LogLevel level);
std::string MarshalText(LogLevel level);
// Lower-cases text and looks it up in LogLevelByName ("WARNING" parses,
// "warn" does not). Fails with "invalid log-level" and leaves out unchanged.
Status UnmarshalText(LogLevel& out, std::string_view text);

// Exactly the five level texts.
const std::map<std::string, LogLevel, std::less<>>& LogLevelByName();

}  // namespace tarvok::log

template <>
struct fmt::formatter<tarvok::log::LogLevel> : fmt::formatter<std::string_view> {
  template <typename Ctx>
  auto format(tarvok::log::LogLevel v, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(String(v), ctx);
  }
};

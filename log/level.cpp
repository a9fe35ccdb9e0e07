/*
 * Converts log levels to text and back, with one array of names driving both directions so they
 * cannot drift apart.
 */
#include "log/level.h"

#include <array>
#include <cctype>

namespace tarvok::log {

namespace {

// Indexed by the numeric LogLevel value, so the order must match the enum: 2 gives "warning".
constexpr std::array<std::string_view, 5> kLevelText = {"debug", "info", "warning", "error",
                                                        "silent"};

}  // namespace

std::string_view String(LogLevel level) {
  auto i = static_cast<int>(level);
  // A level cast from 7 yields "unknown", which UnmarshalText rejects.
  if (i < 0 || i >= static_cast<int>(kLevelText.size())) return "unknown";
  return kLevelText[static_cast<size_t>(i)];
}

std::string MarshalText(LogLevel level) { return std::string(String(level)); }

const std::map<std::string, LogLevel, std::less<>>& LogLevelByName() {
  static const std::map<std::string, LogLevel, std::less<>> table = [] {
    std::map<std::string, LogLevel, std::less<>> t;
    for (size_t i = 0; i < kLevelText.size(); ++i) {
      t.emplace(std::string(kLevelText[i]), static_cast<LogLevel>(i));
    }
    return t;
  }();
  return table;
}

Status UnmarshalText(LogLevel& out, std::string_view text) {
  std::string lower(text);
  // The unsigned char cast matters because std::tolower is undefined for negative values other
  // than EOF.
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  const auto& table = LogLevelByName();
  auto it = table.find(lower);
  if (it == table.end()) return lib::runtime::Fail("invalid log-level");
  out = it->second;
  return {};
}

}  // namespace tarvok::log

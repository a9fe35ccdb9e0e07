// Test support: the log events published while a capture lives, kept in
// the order they came, and questions about their lines.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "log/log.h"

namespace tarvok::log::testing {

class LogCapture {
 public:
  LogCapture() : sub_(*Subscribe()) {}
  ~LogCapture() { UnSubscribe(sub_); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // Every event published since the capture began.
  const std::vector<Event>& Events() {
    while (auto e = sub_.TryReceive()) events_.push_back(*e);
    return events_;
  }
  // The payloads of Events(): all of them, or those at level.
  std::vector<std::string> Lines() {
    std::vector<std::string> out;
    for (const auto& e : Events()) out.push_back(e.payload);
    return out;
  }
  std::vector<std::string> Lines(LogLevel level) {
    std::vector<std::string> out;
    for (const auto& e : Events()) {
      if (e.log_level == level) out.push_back(e.payload);
    }
    return out;
  }
  // Whether a line is exactly line.
  bool HasLine(std::string_view line) {
    for (const auto& e : Events()) {
      if (e.payload == line) return true;
    }
    return false;
  }
  // How many lines (at level) hold text, and whether any does.
  int Count(std::string_view text) {
    int n = 0;
    for (const auto& e : Events()) n += e.payload.find(text) != std::string::npos;
    return n;
  }
  int Count(LogLevel level, std::string_view text) {
    int n = 0;
    for (const auto& e : Events()) {
      n += e.log_level == level && e.payload.find(text) != std::string::npos;
    }
    return n;
  }
  bool Has(LogLevel level, std::string_view text) { return Count(level, text) > 0; }

 private:
  Subscription sub_;
  std::vector<Event> events_;
};

}  // namespace tarvok::log::testing

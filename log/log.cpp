/*
 * Turns log calls into events for subscribers and lines on standard output. The templates in the
 * header ask Wanted first, format the message if it says yes, and pass it to Emit, which publishes
 * to the stream and then lets Print write the line if the level allows. The level and the stream
 * are shared by the whole process and may be used from several threads. Fatal messages take a
 * shorter path that skips both.
 */
#include "log/log.h"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <memory>

#include <boost/json/conversion.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>

#include "lib/runtime/runtime.h"

namespace tarvok::log {

namespace {

// Relaxed access is enough because the level guards no other data; another thread may merely
// notice a change a little later.
std::atomic<int> current_level{static_cast<int>(LogLevel::kInfo)};

bool EnvSet(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0';
}

// The null test must come first: a string_view cannot be compared with a null pointer.
bool EnvIs(const char* name, std::string_view value) {
  const char* v = std::getenv(name);
  return v != nullptr && value == v;
}

// Decided once, at the first printed line.
bool UseColour() {
  static const bool colour = [] {
    // Force is tested first, so CLICOLOR_FORCE=1 wins over NO_COLOR=1, while CLICOLOR_FORCE=0
    // falls through to the tests below.
    if (EnvSet("CLICOLOR_FORCE") && !EnvIs("CLICOLOR_FORCE", "0")) return true;
    if (EnvSet("NO_COLOR") || EnvIs("CLICOLOR", "0")) return false;
    return ::isatty(STDOUT_FILENO) == 1;
  }();
  return colour;
}

std::string_view ColourOf(std::string_view level) {
  if (level == "debug") return "\x1b[37m";
  if (level == "info") return "\x1b[36m";
  if (level == "warning") return "\x1b[33m";
  return "\x1b[31m";  // error, fatal
}

// Escaping line feeds keeps a message on one printed line. Bytes from 0x20 up, UTF-8 included, are
// copied as they are.
void AppendQuoted(std::string& out, std::string_view text) {
  out += '"';
  for (char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        // Where char is signed, a UTF-8 byte such as 0xC3 is negative and would be taken for a
        // control character without the cast.
        if (static_cast<unsigned char>(c) < 0x20) {
          out += fmt::format("\\x{:02x}", static_cast<unsigned char>(c));
        } else {
          out += c;
        }
    }
  }
  out += '"';
}

std::string Now() {
  auto now = std::chrono::system_clock::now();
  int64_t nanos =
      std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count();
  std::time_t secs = static_cast<std::time_t>(nanos / 1'000'000'000);
  std::tm tm{};
  ::localtime_r(&secs, &tm);
  // localtime_r serves only to find the offset valid at this moment, so daylight saving is
  // followed.
  return detail::FormatTimestamp(nanos, tm.tm_gmtoff);
}

void Print(std::string_view level, std::string_view message) {
  std::string line = detail::FormatLine(Now(), level, message, UseColour());
  line += '\n';
  // The line feed is already in the buffer, so one call writes the whole line and lines of
  // different threads do not mix.
  std::fwrite(line.data(), 1, line.size(), stdout);
  // EmitFatal depends on this flush, since _Exit does not write out stdio buffers.
  std::fflush(stdout);
}

// Contained task faults end up in the log at error level.
const bool kBugReporterInstalled = [] {
  lib::runtime::SetBugReporter([](std::string_view line) { Errorln("{}", line); });
  return true;
}();

}  // namespace

namespace detail {

std::string FormatTimestamp(int64_t unix_nanos, long offset_seconds) {
  int64_t secs = unix_nanos / 1'000'000'000;
  int64_t frac = unix_nanos % 1'000'000'000;
  // Division truncates towards zero, so -1 ns gives second 0 and fraction -1; this turns it into
  // second -1 and fraction 999999999.
  if (frac < 0) {
    frac += 1'000'000'000;
    --secs;
  }
  // With the offset already added, gmtime_r yields the local calendar fields whatever the
  // process's own time zone is.
  std::time_t local = static_cast<std::time_t>(secs + offset_seconds);
  std::tm tm{};
  ::gmtime_r(&local, &tm);
  std::string out =
      fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:09}", tm.tm_year + 1900, tm.tm_mon + 1,
                  tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, frac);
  if (offset_seconds == 0) {
    out += 'Z';
  } else {
    // The sign is printed separately, so hours and minutes come from the magnitude: -25200 gives
    // "-07:00".
    long off = offset_seconds < 0 ? -offset_seconds : offset_seconds;
    out += fmt::format("{}{:02}:{:02}", offset_seconds < 0 ? '-' : '+', off / 3600,
                       (off % 3600) / 60);
  }
  return out;
}

std::string FormatLine(std::string_view timestamp, std::string_view level,
                       std::string_view message, bool colour) {
  std::string line;
  // The fixed text, quotes, colour codes and Print's line feed need 31 bytes; escapes may still
  // make the string grow.
  line.reserve(timestamp.size() + level.size() + message.size() + 32);
  line += "time=";
  AppendQuoted(line, timestamp);
  line += " level=";
  if (colour) {
    line += ColourOf(level);
    line += level;
    line += "\x1b[0m";
  } else {
    line += level;
  }
  line += " msg=";
  AppendQuoted(line, message);
  return line;
}

// The answer can be outdated by the time the message is formatted, so Emit looks at subscribers
// and level again.
bool Wanted(LogLevel level) {
  if (LogObservable().HasSubscribers()) return true;
  return level != LogLevel::kSilent &&
         static_cast<int>(level) >= current_level.load(std::memory_order_relaxed);
}

void Emit(LogLevel level, std::string message) {
  (void)kBugReporterInstalled;
  auto& observable = LogObservable();
  std::shared_ptr<const Event> event;
  if (observable.HasSubscribers()) {
    // One immutable event, shared by every subscriber instead of copied.
    event = std::make_shared<const Event>(Event{level, std::move(message)});
    observable.Publish(event);
  }
  if (static_cast<int>(level) < current_level.load(std::memory_order_relaxed)) return;
  if (level == LogLevel::kSilent) return;
  // Publishing moved the text out of message, so it must then be read from the event, which is
  // still held here.
  Print(String(level), event ? std::string_view(event->payload) : std::string_view(message));
}

void EmitFatal(std::string message) {
  Print("fatal", message);
  std::_Exit(1);
}

}  // namespace detail

std::string MarshalJSON(const Event& e) {
  boost::json::value v;
  tag_invoke(boost::json::value_from_tag{}, v, e);
  return boost::json::serialize(v);
}

// The object keeps insertion order, so LogLevel comes before Payload in the text.
void tag_invoke(const boost::json::value_from_tag&, boost::json::value& jv, const Event& e) {
  boost::json::object obj;
  obj.emplace("LogLevel", e.Type());
  obj.emplace("Payload", e.payload);
  jv = std::move(obj);
}

void SetLevel(LogLevel level) {
  current_level.store(static_cast<int>(level), std::memory_order_relaxed);
}

LogLevel Level() { return static_cast<LogLevel>(current_level.load(std::memory_order_relaxed)); }

common::observable::Observable<Event>& LogObservable() {
  // Never destroyed: log calls may come from threads that outlive static
  // destruction.
  static auto* observable = new common::observable::Observable<Event>();
  return *observable;
}

Result<Subscription> Subscribe(size_t room) { return LogObservable().Subscribe(room); }

void UnSubscribe(const Subscription& sub) { LogObservable().UnSubscribe(sub); }

}  // namespace tarvok::log

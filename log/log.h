// The engine's leveled logger and its event stream.
//
//   log::Infoln("[DNS] {} failed: {}", host, err);
//
// A log call formats its message (fmt syntax; nothing is added to it), hands
// an Event to every subscriber of the event stream whatever the current level,
// and then prints a line on standard output when the level is at or above
// Level(). It never waits for a subscriber: each subscriber has a bounded
// queue and one that is full misses the event (see common/observable). All
// subscribers see the events in one order.
//
// Printed lines look like
//   time="2024-05-01T12:00:00.123456789+02:00" level=info msg="[DNS] ..."
// with the local time, nine fraction digits and a Z for UTC. The level is
// coloured when standard output is a terminal; CLICOLOR_FORCE (set, not "0")
// forces colour on, NO_COLOR (set, not empty) or CLICOLOR=0 forces it off.
//
// Faults that lib/runtime contains ("[BUG] ..." reports of tasks that threw)
// are logged at error level once this library is linked in.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include <boost/json/fwd.hpp>
#include <fmt/format.h>

#include "common/observable/observable.h"
#include "lib/runtime/error.h"
#include "log/level.h"

namespace tarvok::log {

using lib::runtime::Result;

// One log call as subscribers see it. JSON: {"LogLevel":"info","Payload":"..."}.
struct Event {
  LogLevel log_level = LogLevel::kInfo;
  std::string payload;

  // The level's text.
  std::string_view Type() const { return String(log_level); }
};

std::string MarshalJSON(const Event& e);
void tag_invoke(const boost::json::value_from_tag&, boost::json::value& jv, const Event& e);

// The lowest level that is printed; starts at info. Atomic.
void SetLevel(LogLevel level);
LogLevel Level();

using Subscription = common::observable::Subscription<Event>;

// The process-wide event stream. It is never closed, so Subscribe does not
// fail in practice.
common::observable::Observable<Event>& LogObservable();
// room: the events the subscriber may leave unread before it misses some
// (see common/observable).
Result<Subscription> Subscribe(size_t room = common::observable::kSubscriberBuffer);
// Ends the subscription (its reader sees the end of the stream); a second
// call does nothing.
void UnSubscribe(const Subscription& sub);

namespace detail {
// Whether a call at level reaches anyone: a subscriber or standard output.
// Calls that reach nobody are not even formatted.
bool Wanted(LogLevel level);
void Emit(LogLevel level, std::string message);
[[noreturn]] void EmitFatal(std::string message);
// The printed line, without the line feed. Exposed for tests.
std::string FormatLine(std::string_view timestamp, std::string_view level,
                       std::string_view message, bool colour);
// The local time of `unix_nanos` in the layout above; `offset_seconds` east
// of UTC.
std::string FormatTimestamp(int64_t unix_nanos, long offset_seconds);
}  // namespace detail

template <typename... Args>
void Debugln(fmt::format_string<Args...> f, Args&&... args) {
  if (!detail::Wanted(LogLevel::kDebug)) return;
  detail::Emit(LogLevel::kDebug, fmt::format(f, std::forward<Args>(args)...));
}
template <typename... Args>
void Infoln(fmt::format_string<Args...> f, Args&&... args) {
  if (!detail::Wanted(LogLevel::kInfo)) return;
  detail::Emit(LogLevel::kInfo, fmt::format(f, std::forward<Args>(args)...));
}
template <typename... Args>
void Warnln(fmt::format_string<Args...> f, Args&&... args) {
  if (!detail::Wanted(LogLevel::kWarning)) return;
  detail::Emit(LogLevel::kWarning, fmt::format(f, std::forward<Args>(args)...));
}
template <typename... Args>
void Errorln(fmt::format_string<Args...> f, Args&&... args) {
  if (!detail::Wanted(LogLevel::kError)) return;
  detail::Emit(LogLevel::kError, fmt::format(f, std::forward<Args>(args)...));
}
// Prints at fatal level whatever Level() is, publishes nothing, and ends the
// process with exit status 1 (without running exit handlers).
template <typename... Args>
[[noreturn]] void Fatalln(fmt::format_string<Args...> f, Args&&... args) {
  detail::EmitFatal(fmt::format(f, std::forward<Args>(args)...));
}

}  // namespace tarvok::log

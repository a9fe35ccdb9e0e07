/*
 * Checks the logger from the text forms of levels up to the exit of a fatal call. Tests of pure
 * functions compare strings, while the others log through the public calls and look at two
 * outlets: events drained from a subscription and captured standard output. The level and the
 * event stream belong to the process, so tests that change them use a fixture that puts them back.
 */
#include "log/log.h"

#include <unistd.h>

#include <chrono>
#include <map>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "lib/runtime/runtime.h"
#include "lib/runtime/test_util.h"
#include "log/library.h"

namespace tarvok::log {
namespace {

using lib::runtime::testing::RunOn;
using lib::runtime::testing::SharedRuntime;
using ::testing::HasSubstr;

// Restores the level and ends the subscriptions a test made.
class LogTest : public ::testing::Test {
 protected:
  void TearDown() override {
    // A subscription left behind would keep Wanted true and fill up during later tests. Ending one
    // that the test has already ended does nothing.
    for (auto& s : subs_) UnSubscribe(s);
    SetLevel(LogLevel::kInfo);
  }
  Subscription Sub() {
    auto s = Subscribe();
    EXPECT_TRUE(s);
    subs_.push_back(*s);
    return *s;
  }
  // Takes what is queued and does not wait for more, so the log calls of interest must have
  // returned before it runs.
  static std::vector<Event> Drain(const Subscription& s) {
    std::vector<Event> out;
    while (auto e = s.TryReceive()) out.push_back(std::move(*e));
    return out;
  }
  std::vector<Subscription> subs_;
};

// Splits at line feeds. A line feed at the end adds no empty entry, and a last piece without one
// is kept: "a\nb" gives "a" and "b".
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    out.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

TEST(LogLevel, TextForms) {
  // The casts give values on both sides of the named levels, which must yield "unknown" and not
  // read outside a table.
  const std::vector<std::pair<LogLevel, std::string_view>> cases = {
      {LogLevel::kDebug, "debug"},     {LogLevel::kInfo, "info"},
      {LogLevel::kWarning, "warning"}, {LogLevel::kError, "error"},
      {LogLevel::kSilent, "silent"},   {static_cast<LogLevel>(9), "unknown"},
      {static_cast<LogLevel>(-1), "unknown"},
  };
  for (const auto& [level, text] : cases) {
    EXPECT_EQ(String(level), text);
    EXPECT_EQ(MarshalText(level), text);
    EXPECT_EQ(fmt::format("{}", level), text);
  }
  // "unknown" is a text form but not a name, so it is not counted and fails to parse below.
  EXPECT_EQ(LogLevelByName().size(), 5u);

  const std::vector<std::pair<std::string_view, LogLevel>> good = {
      {"debug", LogLevel::kDebug}, {"WARNING", LogLevel::kWarning}, {"Silent", LogLevel::kSilent}};
  for (const auto& [text, want] : good) {
    // Starts at a level that no row expects, so a parse that succeeds without writing its result
    // is noticed.
    LogLevel l = LogLevel::kError;
    ASSERT_TRUE(UnmarshalText(l, text)) << text;
    EXPECT_EQ(l, want);
  }
  for (std::string_view bad : {"warn", "", "unknown", "fatal"}) {
    LogLevel l = LogLevel::kError;
    auto st = UnmarshalText(l, bad);
    ASSERT_FALSE(st) << bad;
    EXPECT_EQ(st.error().Message(), "invalid log-level");
    // A failed parse must leave the target as it was.
    EXPECT_EQ(l, LogLevel::kError);
  }
}

TEST(LogEvent, JsonForm) {
  EXPECT_EQ(MarshalJSON(Event{LogLevel::kError, "x"}), R"({"LogLevel":"error","Payload":"x"})");
  // In the raw string the backslashes are literal: the quote and the line feed of the payload must
  // each appear as a two-character escape.
  EXPECT_EQ(MarshalJSON(Event{LogLevel::kDebug, "a \"b\"\n"}),
            R"({"LogLevel":"debug","Payload":"a \"b\"\n"})");
  // The extra parentheses keep the macro from splitting its arguments at the comma inside the
  // braces.
  EXPECT_EQ((Event{LogLevel::kWarning, ""}.Type()), "warning");
}

TEST(LogLine, TimestampLayout) {
  struct Case {
    int64_t nanos;
    long offset;
    std::string want;
  };
  // The offsets are given, so the results do not depend on the machine's time zone. 15:04:05 in
  // UTC becomes 08:04:05 at -7 hours and 20:34:05 at +5:30. The last row lies before the epoch and
  // needs the borrow from the seconds.
  const std::vector<Case> cases = {
      {0, 0, "1970-01-01T00:00:00.000000000Z"},
      {1'136'214'245'000'000'005, 0, "2006-01-02T15:04:05.000000005Z"},
      {1'136'214'245'123'456'789, -7 * 3600, "2006-01-02T08:04:05.123456789-07:00"},
      {1'136'214'245'999'999'999, 5 * 3600 + 30 * 60, "2006-01-02T20:34:05.999999999+05:30"},
      {-1, 0, "1969-12-31T23:59:59.999999999Z"},
  };
  for (const auto& c : cases) EXPECT_EQ(detail::FormatTimestamp(c.nanos, c.offset), c.want);
}

TEST(LogLine, Layout) {
  EXPECT_EQ(detail::FormatLine("T", "info", "[DNS] x \"y\"\tz\n", false),
            R"(time="T" level=info msg="[DNS] x \"y\"\tz\n")");
  // The colour codes enclose the level alone, so the quoted fields stay free of them.
  EXPECT_EQ(detail::FormatLine("T", "error", "e", true),
            "time=\"T\" level=\x1b[31merror\x1b[0m msg=\"e\"");
}

// Four threads log at mixed levels while two subscribers are drained after each round and a third
// is left to fill up. This checks order, loss and printing together.
TEST_F(LogTest, EverySubscriberGetsEveryLevelInOneOrderWhileOneStalls) {
  auto a = Sub();
  auto b = Sub();
  auto stalled = Sub();  // never reads until the end
  SetLevel(LogLevel::kWarning);

  constexpr int kThreads = 4;
  // A round publishes 4 * 40 = 160 events; if that exceeded the queue, a and b would miss some and
  // the totals below would fail.
  constexpr int kPerThread = 40;  // one round fits into a subscriber's queue
  constexpr int kRounds = 3;
  const LogLevel levels[] = {LogLevel::kDebug, LogLevel::kInfo, LogLevel::kWarning,
                             LogLevel::kError};
  std::vector<Event> got_a, got_b;
  ::testing::internal::CaptureStdout();
  for (int round = 0; round < kRounds; ++round) {
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      // t and round are copied because the loops change them; levels can be a reference since the
      // threads are joined before it goes out of scope.
      threads.emplace_back([t, round, &levels] {
        for (int i = 0; i < kPerThread; ++i) {
          // Numbers run on across rounds, so round 2 with i = 5 gives 85. The level follows from
          // the number (85 % 4 = 1, info), which lets the check below work it out from the
          // payload.
          int n = round * kPerThread + i;
          switch (levels[n % 4]) {
            case LogLevel::kDebug: Debugln("t{} {}", t, n); break;
            case LogLevel::kInfo: Infoln("t{} {}", t, n); break;
            case LogLevel::kWarning: Warnln("t{} {}", t, n); break;
            default: Errorln("t{} {}", t, n); break;
          }
        }
      });
    }
    // Joining first means the round's events are all queued before draining, and both queues are
    // empty again when the next round starts.
    for (auto& th : threads) th.join();
    auto more_a = Drain(a);
    auto more_b = Drain(b);
    got_a.insert(got_a.end(), more_a.begin(), more_a.end());
    got_b.insert(got_b.end(), more_b.begin(), more_b.end());
  }
  std::string printed = ::testing::internal::GetCapturedStdout();

  const size_t total = kThreads * kPerThread * kRounds;
  ASSERT_EQ(got_a.size(), total);
  ASSERT_EQ(got_b.size(), total);
  std::map<int, int> next;  // per thread: the next number expected
  for (size_t i = 0; i < total; ++i) {
    EXPECT_EQ(got_a[i].payload, got_b[i].payload) << i;  // one global order
    EXPECT_EQ(got_a[i].log_level, got_b[i].log_level);
    int t = 0, n = 0;
    ASSERT_EQ(std::sscanf(got_a[i].payload.c_str(), "t%d %d", &t, &n), 2);
    EXPECT_EQ(n, next[t]) << "thread " << t << " out of order";
    // Continues from the number seen, so one gap is reported once and not for each later event.
    next[t] = n + 1;
    EXPECT_EQ(got_a[i].log_level, levels[n % 4]);
  }

  // The stalled subscriber kept the oldest events and missed the rest.
  auto kept = Drain(stalled);
  ASSERT_EQ(kept.size(), common::observable::kSubscriberBuffer);
  // What was kept must be the start of the common order, with no hole in it.
  for (size_t i = 0; i < kept.size(); ++i) EXPECT_EQ(kept[i].payload, got_a[i].payload);

  // Only warning and error lines were printed, each once.
  size_t want_printed = 0;
  // Each comparison adds 0 or 1. Two of the four levels qualify, so 240 of the 480 events should
  // be printed.
  for (const auto& e : got_a) want_printed += e.log_level >= LogLevel::kWarning;
  auto lines = Lines(printed);
  EXPECT_EQ(lines.size(), want_printed);
  for (const auto& l : lines) {
    // The pattern must match the whole line, so two lines mixed together would fail. It expects an
    // uncoloured level, which CLICOLOR_FORCE=1 would change.
    EXPECT_THAT(l, ::testing::MatchesRegex(
                       "time=\"[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}\\.[0-9]{9}"
                       "(Z|[-+][0-9]{2}:[0-9]{2})\" level=(warning|error) msg=\"t[0-9] [0-9]+\""));
  }
}

TEST_F(LogTest, SilentPrintsNothingButStillPublishes) {
  auto s = Sub();
  SetLevel(LogLevel::kSilent);
  EXPECT_EQ(Level(), LogLevel::kSilent);
  ::testing::internal::CaptureStdout();
  // At the silent level only the subscription makes Wanted say yes, so this call is formatted and
  // published but not printed.
  Errorln("quiet {}", 1);
  Debugln("quiet {}", 2);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
  auto events = Drain(s);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].log_level, LogLevel::kError);
  EXPECT_EQ(events[0].payload, "quiet 1");
  EXPECT_EQ(events[1].log_level, LogLevel::kDebug);

  SetLevel(LogLevel::kDebug);
  ::testing::internal::CaptureStdout();
  // The error object is formatted as its message, "err".
  Debugln("{} {}", "loud", Error::New("err"));
  EXPECT_THAT(::testing::internal::GetCapturedStdout(),
              HasSubstr(" level=debug msg=\"loud err\"\n"));
}

TEST_F(LogTest, UnSubscribeTwiceClosesOnce) {
  auto s = Sub();
  Infoln("before");
  UnSubscribe(s);
  UnSubscribe(s);
  // This call comes after the end of the subscription and must not reach it.
  Infoln("after");
  EXPECT_TRUE(s.Closed());
  // Receive is a coroutine, so it has to be run on an executor, unlike TryReceive.
  auto ex = SharedRuntime().Next();
  auto first = RunOn(ex, s.Receive());
  ASSERT_TRUE(first);
  EXPECT_EQ(first->payload, "before");
  // The event queued before the end was still delivered; with the queue empty, the reader now gets
  // the closed error.
  auto end = RunOn(ex, s.Receive());
  ASSERT_FALSE(end);
  EXPECT_TRUE(Is(end.error(), lib::runtime::ErrChannelClosed()));
}

TEST_F(LogTest, LibraryAdaptersJoinValues) {
  struct Case {
    std::string got;
    std::string want;
  };
  // In the third row 1 and 2 are parted by a blank, "x" takes none on either side, and 3 and 4.5
  // are parted again. An error object is not a text, so it is parted from the 7.
  const std::vector<Case> cases = {
      {detail::JoinDefault("a", 1, "b"), "a1b"},
      {detail::JoinDefault(1, 2), "1 2"},
      {detail::JoinDefault(1, 2, "x", 3, 4.5), "1 2x3 4.5"},
      {detail::JoinDefault(std::string("a"), std::string_view("b")), "ab"},
      {detail::JoinDefault(Error::New("e1"), 7), "e1 7"},
      {detail::JoinDefault(), ""},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);

  auto s = Sub();
  NetworkLibraryLogger.Warn("a", 1, "b");
  // The joined text is passed on as an argument and not as a format, so its braces must arrive
  // unchanged.
  NetworkLibraryLogger.InfoContext(lib::runtime::Context(), "in ", "{}");
  // The same call through the other logger must arrive as debug.
  NetworkLibraryInfoToDebugLogger.InfoContext(lib::runtime::Context(), "quiet");
  NetworkLibraryLogger.ErrorContext(lib::runtime::Context(), 1, 2);
  // Trace has no level of its own and arrives as debug. The printed level is info here, so the
  // subscription is what lets it through.
  NetworkLibraryLogger.Trace("t");
  auto events = Drain(s);
  ASSERT_EQ(events.size(), 5u);
  const std::vector<std::pair<LogLevel, std::string>> want = {
      {LogLevel::kWarning, "a1b"},
      {LogLevel::kInfo, "in {}"},
      {LogLevel::kDebug, "quiet"},
      {LogLevel::kError, "1 2"},
      {LogLevel::kDebug, "t"},
  };
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(events[i].log_level, want[i].first);
    EXPECT_EQ(events[i].payload, want[i].second);
  }
}

TEST_F(LogTest, ContainedTaskFaultsAreLoggedAtErrorLevel) {
  // What Spawn does with a task that threw, done here on the test thread so
  // that the printed line is complete when the capture ends.
  auto s = Sub();
  ::testing::internal::CaptureStdout();
  // The reporter that log.cpp installs during static initialisation receives this text. It logs
  // the line as it gets it, so the "[BUG]" prefix expected below comes from lib/runtime.
  lib::runtime::ReportBug("task ended with an exception: broken invariant");
  std::string printed = ::testing::internal::GetCapturedStdout();
  auto events = Drain(s);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].log_level, LogLevel::kError);
  EXPECT_EQ(events[0].payload, "[BUG] task ended with an exception: broken invariant");
  EXPECT_THAT(printed,
              HasSubstr("level=error msg=\"[BUG] task ended with an exception: broken invariant\""));
}

TEST(LogDeathTest, FatalPrintsAndExitsWithOne) {
  // This style runs the test program afresh for the child, so threads started by earlier tests
  // cannot disturb it.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto fatal = [] {
    // Shows that a fatal line ignores the level. The change happens in the child process, so
    // nothing has to be restored.
    SetLevel(LogLevel::kSilent);
    ::dup2(STDERR_FILENO, STDOUT_FILENO);  // let the death test see stdout
    Fatalln("cannot open {}", "Country.mmdb");
  };
  EXPECT_EXIT(fatal(), ::testing::ExitedWithCode(1),
              "level=fatal msg=\"cannot open Country.mmdb\"");
}

}  // namespace
}  // namespace tarvok::log

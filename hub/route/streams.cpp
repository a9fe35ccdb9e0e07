// The live routes: traffic, memory, logs and connections, and closing
// connections.
#include <time.h>

#include <charconv>
#include <chrono>

#include <boost/json.hpp>
#include <fmt/format.h>

#include "hub/route/routes.h"
#include "hub/route/stream.h"
#include "log/level.h"
#include "log/log.h"
#include "tunnel/statistic/manager.h"
#include "tunnel/statistic/tracker.h"

namespace tarvok::hub::route {
namespace {

namespace asio = boost::asio;
namespace json = boost::json;
namespace statistic = tunnel::statistic;
using namespace std::chrono_literals;

// Sends what next() makes every period until the client goes away.
template <typename Make>
asio::awaitable<void> Tick(std::shared_ptr<LiveStream> stream, ExchangePtr ex,
                           std::chrono::milliseconds period, Make next) {
  for (;;) {
    auto waiting = lib::runtime::Sleep(stream->Done(), period);
    if (!co_await std::move(waiting)) break;
    if (ex->r->ctx.Err()) break;
    std::string text = JSONText(next());
    auto sending = stream->Send(text);
    if (!co_await std::move(sending)) break;
  }
  stream->Close();
}

asio::awaitable<Reply> traffic(ExchangePtr ex) {
  auto opening = OpenStream(ex);
  auto stream = co_await std::move(opening);
  if (!stream) co_return Reply::Done();
  auto ticking = Tick(*stream, ex, 1000ms, [] {
    auto [up, down] = statistic::GlobalManager().Now();
    json::object o;
    o.emplace("up", up);
    o.emplace("down", down);
    return json::value(std::move(o));
  });
  co_await std::move(ticking);
  co_return Reply::Done();
}

asio::awaitable<Reply> memory(ExchangePtr ex) {
  auto opening = OpenStream(ex);
  auto stream = co_await std::move(opening);
  if (!stream) co_return Reply::Done();
  auto first = std::make_shared<bool>(true);
  auto ticking = Tick(*stream, ex, 1000ms, [first] {
    uint64_t inuse = statistic::GlobalManager().Memory();
    if (*first) inuse = 0;
    *first = false;
    json::object o;
    o.emplace("inuse", inuse);
    o.emplace("oslimit", uint64_t{0});
    return json::value(std::move(o));
  });
  co_await std::move(ticking);
  co_return Reply::Done();
}

std::string TimeOfDay() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  ::localtime_r(&now, &tm);
  return fmt::format("{:02}:{:02}:{:02}", tm.tm_hour, tm.tm_min, tm.tm_sec);
}

std::string LogLine(const log::Event& e, bool structured) {
  std::string level(log::String(e.log_level));
  json::object o;
  if (structured) {
    if (level == "warning") level = "warn";
    o.emplace("time", TimeOfDay());
    o.emplace("level", level);
    o.emplace("message", e.payload);
    o.emplace("fields", json::array());
  } else {
    o.emplace("type", level);
    o.emplace("payload", e.payload);
  }
  return JSONText(o);
}

// At most this many log lines go out in one write.
constexpr size_t kLogLinesPerWrite = 64;
// Events one client may leave unread before it misses some.
constexpr size_t kLogQueue = 1024;

// The subscription's own bounded queue is the per-client buffer: the log
// source never waits for a client, and a slow one loses events. The client's
// task reads the shared events itself, so a slow client costs the logging
// thread nothing.
asio::awaitable<Reply> getLogs(ExchangePtr ex) {
  std::string level_name = ex->Query("level");
  if (level_name.empty()) level_name = "info";
  const auto& table = log::LogLevelByName();
  auto it = table.find(level_name);
  if (it == table.end()) {
    co_return Reply::Error(400, kErrBadRequest);
  }
  log::LogLevel wanted = it->second;
  bool structured = ex->Query("format") == "structured";
  auto opening = OpenStream(ex);
  auto stream = co_await std::move(opening);
  if (!stream) co_return Reply::Done();
  auto sub = log::Subscribe(kLogQueue);
  if (!sub) {
    (*stream)->Close();
    co_return Reply::Done();
  }
  std::vector<std::string> lines;
  for (;;) {
    // What queued up while the last lines were written goes out in one
    // write: with many clients, a write per line and client costs more
    // than the lines themselves.
    auto receiving = sub->ReceiveBatch(kLogLinesPerWrite, (*stream)->Done());
    auto events = co_await std::move(receiving);
    if (!events) break;
    if (ex->r->ctx.Err()) break;
    lines.clear();
    for (const auto& e : *events) {
      if (static_cast<int>(e->log_level) < static_cast<int>(wanted)) continue;
      lines.push_back(LogLine(*e, structured));
    }
    if (lines.empty()) continue;
    auto sending = (*stream)->SendAll(std::move(lines));
    if (!co_await std::move(sending)) break;
  }
  log::UnSubscribe(*sub);
  (*stream)->Close();
  co_return Reply::Done();
}

// nullopt for anything but a positive decimal number of milliseconds.
std::optional<int64_t> Interval(std::string_view text) {
  if (text.empty()) return 1000;
  int64_t v = 0;
  const char* begin = text.data();
  if (*begin == '+') ++begin;
  auto [end, ec] = std::from_chars(begin, text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size() || v <= 0) return std::nullopt;
  return v;
}

asio::awaitable<Reply> getConnections(ExchangePtr ex) {
  if (!WantsWebSocket(*ex)) {
    co_return Reply::JSON(200, statistic::GlobalManager().Snapshot().ToJSON());
  }
  auto interval = Interval(ex->Query("interval"));
  if (!interval) {
    co_return Reply::Error(400, kErrBadRequest);
  }
  auto opening = OpenStream(ex);
  auto stream = co_await std::move(opening);
  if (!stream) co_return Reply::Done();
  auto sending = (*stream)->Send(JSONText(statistic::GlobalManager().Snapshot().ToJSON()));
  if (!co_await std::move(sending)) {
    (*stream)->Close();
    co_return Reply::Done();
  }
  auto ticking = Tick(*stream, ex, std::chrono::milliseconds(*interval),
                      [] { return json::value(statistic::GlobalManager().Snapshot().ToJSON()); });
  co_await std::move(ticking);
  co_return Reply::Done();
}

asio::awaitable<Reply> closeConnection(ExchangePtr ex) {
  if (auto t = statistic::GlobalManager().Get(ex->Param("id"))) (void)t->Close();
  co_return Reply::NoContent();
}

asio::awaitable<Reply> closeAllConnections(ExchangePtr) {
  // Collected first: a close takes the tracker out of the table being walked.
  std::vector<std::shared_ptr<statistic::Tracker>> all;
  statistic::GlobalManager().Range([&](const std::shared_ptr<statistic::Tracker>& t) {
    all.push_back(t);
    return true;
  });
  for (const auto& t : all) (void)t->Close();
  co_return Reply::NoContent();
}

}  // namespace

void AddStreamRoutes(Router& api) {
  api.Handle("GET", "/logs", getLogs);
  api.Handle("GET", "/traffic", traffic);
  api.Handle("GET", "/memory", memory);
  api.Handle("GET", "/connections", getConnections);
  api.Handle("DELETE", "/connections", closeAllConnections);
  api.Handle("DELETE", "/connections/{id}", closeConnection);
}

}  // namespace tarvok::hub::route

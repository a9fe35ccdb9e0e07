#include "core/server.h"

#include <sys/un.h>

#include <atomic>
#include <chrono>
#include <charconv>
#include <deque>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/generic/stream_protocol.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/json.hpp>
#include <fmt/format.h>

#include "lib/runtime/runtime.h"
#include "log/log.h"

namespace tarvok::core {
namespace asio = boost::asio;
namespace json = boost::json;
using lib::runtime::Event;
using lib::runtime::Fail;
using Socket = asio::generic::stream_protocol::socket;

namespace {

// Bytes handed to one write at most, so a flood of lines cannot pin one huge
// buffer.
constexpr size_t kWriteChunk = 256 * 1024;

// How long the writer, having written an event, lets further events gather
// before it writes again. Events come from every worker, one or more per
// proxied connection; waking the writer's worker for each of them cost a
// context switch per connection. Replies, flushes and the close never wait
// for it.
constexpr auto kEventLinger = std::chrono::milliseconds(10);

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

}  // namespace

DialTarget ParseDialTarget(std::string_view argument) {
  std::string_view digits = argument;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) digits.remove_prefix(1);
  int64_t value = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  bool integer = !digits.empty() && ec == std::errc() && end == digits.data() + digits.size();
  if (integer) return {DialTarget::Kind::kTCP, fmt::format("127.0.0.1:{}", argument)};
  return {DialTarget::Kind::kUnix, std::string(argument)};
}

struct Control::Impl : std::enable_shared_from_this<Impl> {
  struct Item {
    std::string line;
    bool event = false;
    std::optional<Event> done;  // set once the line (and all before it) went out
  };

  std::mutex mu;  // guards the outbox; never held across an await
  std::deque<Item> items;
  size_t queued_events = 0;
  bool dropping = false;  // events are being dropped until the queue drains
  uint64_t dropped_in_stall = 0;
  bool closed = false;
  Event wake;
  // Set while the writer waits out kEventLinger: events then queue without
  // waking it, anything else cuts the wait short through the timer.
  bool lingering = false;
  std::shared_ptr<asio::steady_timer> linger_timer;  // on the writer's executor

  lib::runtime::AsyncMutex control_lock;

  std::mutex log_mu;  // guards log_sub
  std::optional<log::Subscription> log_sub;

  void Enqueue(std::string line, bool event) {
    bool stalled = false;
    bool quiet = false;
    bool cut = false;
    {
      std::lock_guard lock(mu);
      if (closed) return;
      if (event) {
        if (queued_events >= kMaxQueuedEvents) {
          ++dropped_in_stall;
          stalled = !dropping;
          dropping = true;
        } else {
          ++queued_events;
          items.push_back({std::move(line), true, std::nullopt});
        }
        quiet = lingering;
      } else {
        items.push_back({std::move(line), false, std::nullopt});
        cut = std::exchange(lingering, false);
      }
    }
    // Logged outside the lock: the log forwarder may push this very line.
    if (stalled) log::Warnln("[APP] control channel is not being read, dropping events");
    else if (!quiet) Wake(cut);
  }

  // Wakes the writer; with cut, also ends the linger it is waiting out
  // (lingering already cleared under mu by the caller).
  void Wake(bool cut) {
    if (cut) asio::post(linger_timer->get_executor(), [t = linger_timer] { t->cancel(); });
    wake.Set();
  }

  void Close() {
    std::vector<Event> done;
    bool cut = false;
    {
      std::lock_guard lock(mu);
      closed = true;
      cut = std::exchange(lingering, false);
      for (auto& item : items) {
        if (item.done) done.push_back(*item.done);
      }
      items.clear();
      queued_events = 0;
    }
    for (auto& e : done) e.Set();
    Wake(cut);
    StopLog();
  }

  void SendMessage(const Message& m) {
    json::object data;
    data.reserve(2);
    data.emplace("type", m.type);
    data.emplace("data", m.data);
    Enqueue(EncodeResult("", kMessageMethod, data, 0), true);
  }

  void StopLog() {
    std::lock_guard lock(log_mu);
    if (log_sub) log::UnSubscribe(*log_sub);
    log_sub.reset();
  }
};

namespace {

asio::awaitable<void> WriterLoop(std::shared_ptr<Control::Impl> impl, std::shared_ptr<Socket> sock) {
  std::string buf;
  std::vector<Event> done;
  bool linger = false;  // the last write carried an event
  for (;;) {
    buf.clear();
    done.clear();
    uint64_t recovered = 0;
    bool events = false;
    {
      std::lock_guard lock(impl->mu);
      if (impl->closed) co_return;
      if (impl->items.empty()) {
        if (linger) impl->lingering = true;
        else impl->wake.Reset();
      }
      while (!impl->items.empty() && buf.size() < kWriteChunk) {
        auto& item = impl->items.front();
        buf += item.line;
        events = events || item.event;
        if (item.event) --impl->queued_events;
        if (item.done) done.push_back(*item.done);
        impl->items.pop_front();
      }
      if (impl->dropping && impl->queued_events <= kMaxQueuedEvents / 2) {
        impl->dropping = false;
        recovered = std::exchange(impl->dropped_in_stall, 0);
      }
    }
    if (recovered > 0) log::Warnln("[APP] control channel dropped {} events", recovered);
    if (buf.empty() && done.empty()) {
      if (linger) {
        // A waker that clears lingering cancels the timer through this
        // executor (one thread), so the cancel cannot come before the wait.
        linger = false;
        impl->linger_timer->expires_after(kEventLinger);
        auto lingering = impl->linger_timer->async_wait(kTuple);
        (void)co_await std::move(lingering);
        std::lock_guard lock(impl->mu);
        impl->lingering = false;
        continue;
      }
      auto waiting = impl->wake.Wait();
      co_await std::move(waiting);
      continue;
    }
    linger = events;
    if (!buf.empty()) {
      // A failed write loses these lines only; later ones are still tried.
      auto writing = asio::async_write(*sock, asio::buffer(buf), kTuple);
      auto [ec, n] = co_await std::move(writing);
      (void)ec;
      (void)n;
    }
    for (auto& e : done) e.Set();
  }
}

asio::awaitable<void> ForwardLog(std::weak_ptr<Control::Impl> weak, log::Subscription sub) {
  for (;;) {
    auto next_event = sub.Receive();
    auto ev = co_await std::move(next_event);
    if (!ev) co_return;
    if (ev->log_level < log::Level()) continue;
    auto impl = weak.lock();
    if (!impl) co_return;
    impl->SendMessage(Message{std::string(kLogMessage), json::value_from(*ev)});
  }
}

std::atomic<std::shared_ptr<Control>> g_control;

asio::awaitable<void> RunRequest(std::shared_ptr<const MethodTable> table, Request request) {
  auto handle_action = HandleAction(std::move(table), std::move(request));
  co_await std::move(handle_action);
}

}  // namespace

struct ControlAccess {
  static std::shared_ptr<Control> New() { return std::shared_ptr<Control>(new Control()); }
  static std::shared_ptr<Control::Impl> ImplOf(Control& c) { return c.impl_; }
};

Control::Control() : impl_(std::make_shared<Impl>()) {}
Control::~Control() { impl_->Close(); }

void Control::Send(std::string_view id, std::string_view method, const json::value& data,
                   int code) {
  impl_->Enqueue(EncodeResult(id, method, data, code), false);
}

void Control::SendMessage(const Message& message) { impl_->SendMessage(message); }

void Control::SendEventLine(std::string line) { impl_->Enqueue(std::move(line), true); }

asio::awaitable<void> Control::Flush() {
  Event done;
  bool cut = false;
  {
    std::lock_guard lock(impl_->mu);
    if (impl_->closed) co_return;
    impl_->items.push_back({std::string(), false, done});
    cut = std::exchange(impl_->lingering, false);
  }
  impl_->Wake(cut);
  auto waiting = done.Wait();
  co_await std::move(waiting);
}

asio::awaitable<lib::runtime::LockGuard> Control::Lock() {
  auto locking = impl_->control_lock.Lock();
  auto guard = co_await std::move(locking);
  // Without a context the wait cannot be abandoned, so it only ends locked.
  co_return std::move(*guard);
}

void Control::StartLog() {
  std::lock_guard lock(impl_->log_mu);
  if (impl_->log_sub) log::UnSubscribe(*impl_->log_sub);
  impl_->log_sub.reset();
  auto sub = log::Subscribe();
  if (!sub) return;
  impl_->log_sub = *sub;
  Spawn(lib::runtime::Runtime::Default().Next(), ForwardLog(impl_, *sub));
}

void Control::StopLog() { impl_->StopLog(); }

namespace {

asio::awaitable<Status> Dial(Socket& sock, const DialTarget& target) {
  if (target.kind == DialTarget::Kind::kTCP) {
    std::string_view port_text = std::string_view(target.address).substr(10);  // "127.0.0.1:"
    if (!port_text.empty() && port_text.front() == '+') port_text.remove_prefix(1);
    int port = -1;
    auto [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
    if (ec != std::errc() || end != port_text.data() + port_text.size() || port < 0 ||
        port > 65535) {
      co_return Fail(fmt::format("dial tcp: address {}: invalid port", target.address));
    }
    asio::ip::tcp::endpoint ep(asio::ip::address_v4::loopback(), static_cast<uint16_t>(port));
    auto connecting = sock.async_connect(asio::generic::stream_protocol::endpoint(ep), kTuple);
    auto [cec] = co_await std::move(connecting);
    if (cec) co_return Fail(fmt::format("dial tcp {}: connect: {}", target.address, cec.message()));
    co_return Status{};
  }
  if (target.address.empty() || target.address.size() >= sizeof(sockaddr_un::sun_path)) {
    co_return Fail(fmt::format("dial unix {}: connect: invalid argument", target.address));
  }
  asio::local::stream_protocol::endpoint ep(target.address);
  auto sock_connecting = sock.async_connect(asio::generic::stream_protocol::endpoint(ep), kTuple);
  auto [cec] = co_await std::move(sock_connecting);
  if (cec) co_return Fail(fmt::format("dial unix {}: connect: {}", target.address, cec.message()));
  co_return Status{};
}

}  // namespace

asio::awaitable<Status> StartServer(DialTarget target, std::shared_ptr<const MethodTable> table) {
  auto ex = co_await asio::this_coro::executor;
  auto sock = std::make_shared<Socket>(ex);
  auto dialing = Dial(*sock, target);
  if (auto st = co_await std::move(dialing); !st) co_return st;

  auto control = ControlAccess::New();
  auto impl = ControlAccess::ImplOf(*control);
  impl->linger_timer = std::make_shared<asio::steady_timer>(ex);
  g_control.store(control);
  Spawn(ex, WriterLoop(impl, sock));

  std::string buf;
  for (;;) {
    // No limit on the line length: the user interface is the trusted peer
    // that started us, and a line is assembled from as many reads as it takes.
    auto next_line = asio::async_read_until(*sock, asio::dynamic_buffer(buf), '\n', kTuple);
    auto [ec, n] = co_await std::move(next_line);

    if (ec) break;
    auto action = DecodeAction(std::string_view(buf).substr(0, n));
    buf.erase(0, n);
    if (!action) {
      // Ending is how a broken channel is answered; without a word the user
      // would only see core gone. The reason names no part of the line,
      // which may carry secrets.
      log::Errorln("[APP] control channel: ending on a malformed request line: {}", action.error());
      break;
    }
    Spawn(lib::runtime::Runtime::Default().Next(),
          RunRequest(table, Request(std::move(*action), control)));
  }

  auto expected = control;
  g_control.compare_exchange_strong(expected, nullptr);
  impl->Close();
  boost::system::error_code ignored;
  sock->shutdown(Socket::shutdown_both, ignored);
  sock->close(ignored);
  co_return Status{};
}

void PushEvent(const Message& message) {
  if (auto control = g_control.load()) control->SendMessage(message);
}

void PushDelay(std::string_view url, std::string_view name, uint16_t delay) {
  json::object data;
  data.emplace("url", url);
  data.emplace("name", name);
  data.emplace("value", delay == 0 ? -1 : static_cast<int32_t>(delay));
  PushEvent(Message{std::string(kDelayMessage), std::move(data)});
}

void PushRequest(const std::function<void(std::string& out)>& write_record) {
  if (auto control = g_control.load()) {
    control->SendEventLine(EncodeEventLine(kRequestMessage, write_record));
  }
}

void PushLoaded(std::string_view provider) {
  PushEvent(Message{std::string(kLoadedMessage), json::string(provider)});
}

}  // namespace tarvok::core

/*
 * Opens TCP channels through one SSH session and presents each as an ordinary connection. The
 * protocol engine is used only on the session's executor: reads, writes and dials get there
 * through OnSession, while closing and deadline changes are posted. Waiting follows one pattern:
 * try the engine, flush what it produced, sleep in WaitProgress until something is notified or a
 * deadline passes, then check everything again. Channels and posted work share ownership of the
 * session, so it outlives a Client that is dropped early.
 */
#include "transport/ssh/client.h"

#include <algorithm>
#include <atomic>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "lib/crypto/ssh_private_key.h"
#include "lib/runtime/runtime.h"
#include "transport/ssh/session.h"

namespace tarvok::transport::ssh {

namespace asio = boost::asio;
namespace net = common::net;
using lib::runtime::Errorf;
using lib::runtime::Fail;
using lib::ssh::ChannelState;

namespace {

// Caps what one engine write is offered, so the output limit is checked again between pieces. A
// 200 KiB buffer takes at least four rounds.
constexpr size_t kWriteChunk = 64 * 1024;

// Runs op on the session's executor and resumes the caller on its own.
// A caller already on that worker runs op in place.
template <typename T>
asio::awaitable<T> OnSession(const std::shared_ptr<Session>& s, asio::awaitable<T> op) {
  // The target is null when the executor is not a plain io_context one; op is then spawned on the
  // session's executor even if the caller is already there.
  const auto* here = s->executor().target<asio::io_context::executor_type>();
  if (here != nullptr && here->running_in_this_thread()) {
    T out = co_await std::move(op);
    co_return out;
  }
  auto run = asio::co_spawn(s->executor(), std::move(op), asio::use_awaitable);
  T out = co_await std::move(run);
  co_return out;
}

Error WaitError(WaitOutcome w) {
  return w == WaitOutcome::kTimedOut ? lib::runtime::ErrTimeout() : lib::runtime::ErrCanceled();
}

net::Deadline LoadDeadline(const std::atomic<int64_t>& v) {
  return net::Deadline(net::Deadline::duration(v.load()));
}

// A deadline equal to the current time has passed; kNoDeadline never does.
bool Passed(net::Deadline d) { return d != net::kNoDeadline && net::DeadlineClock::now() >= d; }

class ChannelConn final : public net::Conn, public net::OwnDeadlines, public net::WriteCloser {
 public:
  ChannelConn(std::shared_ptr<Session> s, uint32_t id, net::Address remote)
      : s_(std::move(s)), id_(id), remote_(std::move(remote)) {}
  // Close posts work that captures the session and the id but not this object, so it can run after
  // the destructor has finished.
  ~ChannelConn() override { (void)Close(); }

  asio::awaitable<Result<size_t>> Read(std::span<std::byte> buf) override {
    // Without this, an empty buffer would look like "no data yet" in DoRead and the call would
    // wait. In other cases this object and buf must stay alive until the read completes.
    if (buf.empty()) co_return size_t{0};
    auto read = OnSession(s_, DoRead(buf));
    auto got = co_await std::move(read);
    co_return got;
  }

  asio::awaitable<Result<size_t>> Write(std::span<const std::byte> buf) override {
    if (buf.empty()) co_return size_t{0};
    auto write = OnSession(s_, DoWrite(buf));
    auto sent = co_await std::move(write);
    co_return sent;
  }

  Status Close() override {
    // The exchange lets only the first call post the close, so an explicit Close followed by the
    // destructor closes the channel once.
    if (closed_.exchange(true)) return {};
    // Pending reads and writes fail at once; the engine keeps the channel
    // until the server's CLOSE has come.
    asio::post(s_->executor(), [s = s_, id = id_] {
      s->engine().Close(id);
      s->Flush();
      // Wakes suspended reads and writes, which then find closed_ set. The flag was set before the
      // post, so they cannot miss it.
      s->Notify();
    });
    return {};
  }

  Status CloseWrite() override {
    // Also makes later writes fail, since DoWrite checks eof_asked_ on each round.
    if (closed_.load() || eof_asked_.exchange(true)) return {};
    asio::post(s_->executor(), [s = s_, id = id_] {
      s->engine().SendEof(id);
      s->Flush();
    });
    return {};
  }

  net::Address LocalAddr() const override { return net::Address::IP("tcp", "0.0.0.0", 0); }
  net::Address RemoteAddr() const override { return remote_; }
  Status SetReadDeadline(net::Deadline t) override {
    // Stored before the wake-up, so a waiter that looks again sees the new value.
    read_deadline_.store(t.time_since_epoch().count());
    Wake();
    return {};
  }
  Status SetWriteDeadline(net::Deadline t) override {
    write_deadline_.store(t.time_since_epoch().count());
    Wake();
    return {};
  }
  asio::any_io_executor Executor() const override { return s_->executor(); }

 private:
  // Waiters look at their deadlines again.
  void Wake() {
    asio::post(s_->executor(), [s = s_] { s->Notify(); });
  }

  asio::awaitable<Result<size_t>> DoRead(std::span<std::byte> buf) {
    auto& engine = s_->engine();
    for (;;) {
      if (closed_.load()) co_return Fail(lib::runtime::ErrClosed());
      // Data is tried before the dead, ended and deadline checks. Bytes that have already arrived
      // are therefore still delivered after the session has died, the peer has finished or the
      // deadline has passed.
      size_t n = engine.Read(id_, std::span(reinterpret_cast<uint8_t*>(buf.data()), buf.size()));
      if (n > 0) {
        s_->Flush();
        co_return n;
      }
      if (s_->dead()) co_return Fail(s_->why());
      if (engine.ReadEnded(id_)) co_return Fail(lib::runtime::ErrEOF());
      auto deadline = LoadDeadline(read_deadline_);
      if (Passed(deadline)) co_return Fail(lib::runtime::ErrTimeout());
      auto wait = s_->WaitProgress(deadline);
      auto woke = co_await std::move(wait);
      // A timeout is not returned here. The loop runs once more, so data that came in at the same
      // moment still wins, and a deadline that was moved meanwhile is respected.
      if (woke == WaitOutcome::kCanceled) co_return Fail(WaitError(woke));
    }
  }

  // Returns the full size or an error, never a short count. After an error, part of buf may
  // already have been sent.
  asio::awaitable<Result<size_t>> DoWrite(std::span<const std::byte> buf) {
    auto& engine = s_->engine();
    size_t done = 0;
    while (done < buf.size()) {
      if (closed_.load() || eof_asked_.load()) co_return Fail(lib::runtime::ErrClosed());
      if (s_->dead()) co_return Fail(s_->why());
      auto state = engine.State(id_);
      if (state != ChannelState::kOpen) co_return Fail(lib::runtime::ErrClosed());
      // Holds back while too much output is queued, so a slow connection does not let the queue
      // grow with every write.
      if (s_->queued_output() < kOutputLimit) {
        size_t n = std::min(buf.size() - done, kWriteChunk);
        size_t sent = engine.Write(id_, std::span(reinterpret_cast<const uint8_t*>(buf.data()) + done, n));
        if (sent > 0) {
          done += sent;
          s_->Flush();
          // Progress skips the deadline check below, so the write deadline only ends a write that
          // is stalled.
          continue;
        }
      }
      auto deadline = LoadDeadline(write_deadline_);
      if (Passed(deadline)) co_return Fail(lib::runtime::ErrTimeout());
      auto wait = s_->WaitProgress(deadline);
      auto woke = co_await std::move(wait);
      if (woke == WaitOutcome::kCanceled) co_return Fail(WaitError(woke));
    }
    co_return done;
  }

  std::shared_ptr<Session> s_;
  uint32_t id_;
  net::Address remote_;
  std::atomic<bool> closed_{false};
  std::atomic<bool> eof_asked_{false};
  // Deadlines are kept as clock ticks in atomics because the setters may run on another thread
  // than the loops that read them.
  std::atomic<int64_t> read_deadline_{0};
  std::atomic<int64_t> write_deadline_{0};
};

asio::awaitable<Result<std::shared_ptr<Session>>> RunHandshake(std::shared_ptr<net::Conn> conn,
                                                               ClientConfig config) {
  lib::ssh::ClientOptions options;
  // An empty version, like a zero rekey_bytes below, leaves the default of ClientOptions in place.
  if (!config.client_version.empty()) options.version = config.client_version;
  options.user = config.user;
  options.password = config.password;
  options.host_key_check = config.host_key_check;
  options.host_key_algorithms = config.host_key_algorithms;
  options.ciphers = config.ciphers;
  if (config.rekey_bytes != 0) options.rekey_bytes = config.rekey_bytes;
  if (!config.private_key.empty()) {
    auto key = lib::crypto::LoadSshPrivateKey(config.private_key, config.private_key_passphrase);
    // The key is loaded before the session exists, so an unreadable key or wrong passphrase fails
    // before the handshake starts.
    if (!key) co_return Fail(key.error());
    options.key.emplace(std::move(*key));
  }
  auto s = std::make_shared<Session>(conn, std::move(options));
  s->Start();
  while (!s->engine().Ready() && !s->dead()) {
    auto wait = s->WaitProgress(net::kNoDeadline);
    auto woke = co_await std::move(wait);
    if (woke == WaitOutcome::kCanceled) {
      // The session is still private to this coroutine, so after a cancelled wait it is ended
      // here.
      s->Die(lib::runtime::ErrCanceled());
      co_return Fail(lib::runtime::ErrCanceled());
    }
  }
  if (s->dead()) co_return Fail(s->why());
  co_return s;
}

// Waits for the answer to one channel open. A caller that stops waiting
// leaves the channel to the engine, which closes it once it is answered.
asio::awaitable<Result<std::shared_ptr<net::Conn>>> WaitChannel(std::shared_ptr<Session> s, Context ctx,
                                                                std::string host, uint16_t port) {
  if (s->dead()) co_return Fail(s->why());
  auto& engine = s->engine();
  uint32_t id = engine.OpenDirectTcpip(host, port);
  s->Flush();
  // Cancellation may come from another thread, so the callback only posts a notification. The loop
  // then finds the reason in ctx.Err(), which it also checks before the first wait.
  auto wake = ctx.OnCancel([s] { asio::post(s->executor(), [s] { s->Notify(); }); });
  while (engine.State(id) == ChannelState::kOpening && !s->dead()) {
    if (auto err = ctx.Err()) {
      engine.Close(id);
      s->Flush();
      co_return Fail(err);
    }
    auto wait = s->WaitProgress(net::kNoDeadline);
    auto woke = co_await std::move(wait);
    // If the answer arrived together with the cancellation, the loop ends normally and the answer
    // is used.
    if (woke == WaitOutcome::kCanceled && engine.State(id) == ChannelState::kOpening) {
      engine.Close(id);
      s->Flush();
      co_return Fail(lib::runtime::ErrCanceled());
    }
  }
  // A channel that did open is handed out even if the session has died since; its reads return
  // what is buffered and then the reason.
  if (s->dead() && engine.State(id) != ChannelState::kOpen) {
    engine.Close(id);
    co_return Fail(s->why());
  }
  if (engine.State(id) != ChannelState::kOpen) {
    // The server's reason is fetched before the channel is given up.
    auto err = Error::New(engine.ChannelError(id));
    engine.Close(id);
    co_return Fail(err);
  }
  auto remote = net::Address::IP("tcp", host, port);
  // A host such as "example.com" is not an IP literal, so it is kept as a domain address.
  if (!remote.Valid()) remote = net::Address::Domain("tcp", host, port);
  co_return std::make_shared<ChannelConn>(s, id, std::move(remote));
}

}  // namespace

asio::awaitable<Result<std::shared_ptr<Client>>> Client::Handshake(std::shared_ptr<net::Conn> conn,
                                                                   ClientConfig config) {
  // Taken before conn is moved into the coroutine on the next line.
  auto ex = conn->Executor();
  auto run = asio::co_spawn(ex, RunHandshake(std::move(conn), std::move(config)), asio::use_awaitable);
  auto session = co_await std::move(run);
  if (!session) co_return Fail(session.error());
  co_return std::shared_ptr<Client>(new Client(std::move(*session)));
}

Client::~Client() { (void)Close(); }

asio::awaitable<Result<std::shared_ptr<net::Conn>>> Client::DialTCP(Context ctx, std::string host,
                                                                   uint16_t port) {
  if (auto err = ctx.Err()) co_return Fail(err);
  // WaitChannel gets its own copy of the session pointer, which keeps the session alive if the
  // Client is destroyed during the dial.
  auto open = OnSession(session_, WaitChannel(session_, std::move(ctx), std::move(host), port));
  auto conn = co_await std::move(open);
  co_return conn;
}

asio::awaitable<void> Client::Wait() const {
  auto done = session_->done();
  auto wait = done.Wait();
  (void)co_await std::move(wait);
}

bool Client::Alive() const { return !session_->dead(); }

uint32_t Client::KeyExchanges() const { return session_->key_exchanges(); }

Status Client::Close() {
  // Returns before the shutdown has run. An explicit Close and the destructor each post one, so
  // Shutdown has to accept being called twice.
  asio::post(session_->executor(), [s = session_] { s->Shutdown(); });
  return {};
}

}  // namespace tarvok::transport::ssh

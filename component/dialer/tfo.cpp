/*
 * Delays a connect until the first write, so that the written bytes can be handed to the dial
 * function with it. Write goes straight to the inner connection once there is one and otherwise
 * runs Dial, which stores the new connection under the mutex and then sets an event that releases
 * waiting reads. A failed dial stores nothing and leaves the event unset. Close can arrive during
 * a dial, and the closed flag together with the mutex settles which side closes the new
 * connection.
 */
#include "component/dialer/tfo.h"

#include <atomic>
#include <mutex>

#include "lib/runtime/sync.h"

namespace tarvok::component::dialer::detail {

namespace asio = boost::asio;
using common::net::Address;
using common::net::Deadline;
using common::net::Endpoint;
using lib::runtime::ErrClosedPipe;
using lib::runtime::Fail;

namespace {

class FastOpenConn final : public Conn,
                           public common::net::EarlyConn,
                           public std::enable_shared_from_this<FastOpenConn> {
 public:
  FastOpenConn(asio::any_io_executor ex, FastOpenDialFn dial, Nanos connect_timeout)
      : ex_(std::move(ex)), dial_(std::move(dial)), connect_timeout_(connect_timeout) {}

  asio::awaitable<Result<size_t>> Read(std::span<std::byte> buf) override {
    // Keeps the object alive through the suspensions below, even if the caller drops its last
    // reference.
    auto self = shared_from_this();
    if (closed_.load()) co_return Fail(ErrClosedPipe());
    ConnPtr inner = Inner();
    if (!inner) {
      // Every waiting read wakes when the connect succeeds or the
      // connection closes; no timer ends the wait.
      auto waiting = connected_.Wait();
      auto st = co_await std::move(waiting);
      if (!st) co_return Fail(st.error());
      // Success and Close set the same event, so the flag tells which of them woke this read.
      if (closed_.load()) co_return Fail(ErrClosedPipe());
      inner = Inner();
    }
    auto reading = inner->Read(buf);
    co_return co_await std::move(reading);
  }

  asio::awaitable<Result<size_t>> Write(std::span<const std::byte> buf) override {
    auto self = shared_from_this();
    if (closed_.load()) co_return Fail(ErrClosedPipe());
    if (ConnPtr inner = Inner()) {
      auto writing = inner->Write(buf);
      co_return co_await std::move(writing);
    }
    auto dialing = Dial(buf);
    co_return co_await std::move(dialing);
  }

  Status Close() override {
    closed_.store(true);
    ConnPtr inner;
    lib::runtime::CancelFunc cancel;
    {
      // closed_ is already true here. If Dial takes the lock later, it sees the flag and closes
      // the new connection itself; if it came first, inner_ is set and gets closed below.
      std::lock_guard lock(mu_);
      inner = inner_;
      cancel = cancel_;
    }
    cancel();
    connected_.Set();
    if (inner) return inner->Close();
    return {};
  }

  Address LocalAddr() const override {
    ConnPtr inner = Inner();
    return inner ? inner->LocalAddr() : Address();
  }
  Address RemoteAddr() const override {
    ConnPtr inner = Inner();
    return inner ? inner->RemoteAddr() : Address();
  }
  Status SetDeadline(Deadline t) override {
    ConnPtr inner = Inner();
    if (!inner) return {};
    if (auto st = inner->SetReadDeadline(t); !st) return st;
    return inner->SetWriteDeadline(t);
  }
  Status SetReadDeadline(Deadline t) override {
    ConnPtr inner = Inner();
    return inner ? inner->SetReadDeadline(t) : Status();
  }
  Status SetWriteDeadline(Deadline t) override {
    ConnPtr inner = Inner();
    return inner ? inner->SetWriteDeadline(t) : Status();
  }
  asio::any_io_executor Executor() const override { return ex_; }

  Endpoint* Upstream() const override {
    std::lock_guard lock(mu_);
    // The pointer is borrowed: this object keeps the ownership. It is null until a write has
    // connected.
    return inner_.get();
  }
  bool ReaderReplaceable() const override { return Upstream() != nullptr; }
  bool WriterReplaceable() const override { return Upstream() != nullptr; }
  bool NeedHandshake() const override { return Upstream() == nullptr; }

 private:
  ConnPtr Inner() const {
    std::lock_guard lock(mu_);
    return inner_;
  }

  asio::awaitable<Result<size_t>> Dial(std::span<const std::byte> buf) {
    auto [ctx, cancel] = lib::runtime::WithTimeout(Context(), connect_timeout_);
    {
      std::lock_guard lock(mu_);
      cancel_ = cancel;
    }
    // Close may have run after Write checked the flag but before cancel_ was stored, and so have
    // missed this dial. Checking again ends it.
    if (closed_.load()) cancel();
    auto dialing = dial_(ctx, buf);
    Result<ConnPtr> conn = co_await std::move(dialing);
    cancel();
    if (!conn) {
      if (closed_.load()) co_return Fail(ErrClosedPipe());
      co_return Fail(conn.error());
    }
    {
      std::lock_guard lock(mu_);
      if (!closed_.load()) {
        inner_ = *conn;
        // The emptied pointer marks the handover; the test after the lock relies on it to tell a
        // stored connection from an unwanted one.
        conn->reset();
      }
    }
    if (*conn) {
      // Closed while connecting: nobody may use the new connection.
      (void)(*conn)->Close();
      co_return Fail(ErrClosedPipe());
    }
    // Must come after inner_ is stored, since a woken read fetches it straight away.
    connected_.Set();
    // dial_ has to deliver the whole of buf or fail, because the full length is reported here. An
    // empty buf still connects and returns 0.
    co_return buf.size();
  }

  asio::any_io_executor ex_;
  FastOpenDialFn dial_;
  const Nanos connect_timeout_;
  std::atomic<bool> closed_{false};
  // Set once connected or closed.
  lib::runtime::Event connected_;
  mutable std::mutex mu_;  // guards inner_ and cancel_
  ConnPtr inner_;
  lib::runtime::CancelFunc cancel_;  // ends the connect running now
};

}  // namespace

ConnPtr NewFastOpenConn(asio::any_io_executor ex, FastOpenDialFn dial, Nanos connect_timeout) {
  return std::make_shared<FastOpenConn>(std::move(ex), std::move(dial), connect_timeout);
}

}  // namespace tarvok::component::dialer::detail

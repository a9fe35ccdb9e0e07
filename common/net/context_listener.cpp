#include "common/net/context_listener.h"

#include <atomic>
#include <mutex>

#include <boost/asio/this_coro.hpp>

#include "lib/runtime/channel.h"
#include "lib/runtime/runtime.h"

namespace tarvok::common::net {

namespace {

namespace asio = boost::asio;
using lib::runtime::CancelFunc;
using lib::runtime::CancelRegistration;
using lib::runtime::Channel;
using lib::runtime::Context;
using lib::runtime::ErrClosed;

struct Watch {
  std::atomic<bool> fired{false};
  std::mutex mu;  // serialises stops
  CancelRegistration registration;
};

class HandleContextListener final : public Listener,
                                    public std::enable_shared_from_this<HandleContextListener> {
 public:
  HandleContextListener(Context parent, std::shared_ptr<Listener> inner, HandshakeFunc handle,
                        PanicLogger panic_logger)
      : inner_(std::move(inner)), handle_(std::move(handle)), panic_(std::move(panic_logger)) {
    std::tie(ctx_, cancel_) = lib::runtime::WithCancel(std::move(parent));
  }

  asio::awaitable<Result<std::shared_ptr<Conn>>> Accept() override {
    auto self = shared_from_this();
    bool start = false;
    {
      std::lock_guard lock(mu_);
      start = !started_;
      started_ = true;
    }
    if (start) {
      asio::any_io_executor ex = co_await asio::this_coro::executor;
      Spawn(ex, AcceptLoop(self));
    }
    auto receiving = conns_.Receive();
    auto c = co_await std::move(receiving);
    if (c) co_return std::move(*c);
    std::lock_guard lock(mu_);
    co_return Fail(err_);
  }

  // Connections come with the executor their handshake left them on.
  asio::awaitable<Result<std::shared_ptr<Conn>>> Accept(asio::any_io_executor) override {
    return Accept();
  }

  Address Addr() const override { return inner_->Addr(); }

  Status Close() override {
    cancel_();
    {
      std::lock_guard lock(mu_);
      // Never started: no loop will run to report the inner listener's error.
      if (!started_) {
        started_ = true;
        SetErrLocked(ErrClosed());
      }
    }
    Status st = inner_->Close();
    // What the loop would report once it sees the closed listener; the loop
    // keeps its own error when it got there first.
    Finish(ErrClosed());
    return st;
  }

 private:
  static asio::awaitable<void> AcceptLoop(std::shared_ptr<HandleContextListener> self) {
    for (;;) {
      auto accepting = self->inner_->Accept();
      auto raw = co_await std::move(accepting);
      if (!raw) {
        self->Finish(raw.error());
        co_return;
      }
      std::shared_ptr<Conn> conn = std::move(*raw);
      auto ex = conn->Executor();
      Spawn(ex, Handshake(self, std::move(conn)));
    }
  }

  static asio::awaitable<void> Handshake(std::shared_ptr<HandleContextListener> self,
                                         std::shared_ptr<Conn> raw) {
    std::shared_ptr<Conn> done;
    try {
      auto handling = self->handle_(self->ctx_, raw);
      auto r = co_await std::move(handling);
      if (!r) {
        (void)raw->Close();
        co_return;
      }
      done = std::move(*r);
    } catch (...) {
      (void)raw->Close();
      if (self->panic_) self->panic_(std::current_exception());
      co_return;
    }
    // Waits for an Accept. Once the listener is closed nobody will take it:
    // close it rather than leave it open with no owner.
    std::shared_ptr<Conn> keep = done;
    auto sending = self->conns_.Send(std::move(done));
    auto st = co_await std::move(sending);
    if (!st) (void)keep->Close();
  }

  // Stores err (the first one counts) and closes the queue, which wakes every
  // waiting Accept and every handshake still waiting to hand over.
  void Finish(Error err) {
    {
      std::lock_guard lock(mu_);
      SetErrLocked(std::move(err));
    }
    conns_.Close();
  }

  void SetErrLocked(Error err) {
    if (!err_) err_ = std::move(err);
  }

  std::shared_ptr<Listener> inner_;
  HandshakeFunc handle_;
  PanicLogger panic_;
  Context ctx_;
  CancelFunc cancel_;
  Channel<std::shared_ptr<Conn>> conns_{0};  // rendezvous of finished connections

  std::mutex mu_;
  bool started_ = false;  // the accept loop has started, or never will
  Error err_;             // what Accept reports once the queue is closed
};

}  // namespace

StopContextWatch SetupContextForConn(Context ctx, std::shared_ptr<Conn> conn) {
  auto watch = std::make_shared<Watch>();
  // The callback runs on the cancelling thread; Close never blocks.
  watch->registration = ctx.OnCancel([w = watch.get(), conn] {
    (void)conn->Close();
    w->fired.store(true, std::memory_order_release);
  });
  return [watch, ctx](Error* err) {
    std::lock_guard lock(watch->mu);
    // Unregisters; a callback running on another thread is waited for, so
    // no close is in flight afterwards.
    watch->registration.Reset();
    if (!watch->fired.load(std::memory_order_acquire)) return;
    if (err != nullptr) {
      if (Error cause = ctx.Err()) *err = std::move(cause);
    }
  };
}

std::shared_ptr<Listener> NewHandleContextListener(Context ctx, std::shared_ptr<Listener> inner,
                                                   HandshakeFunc handle,
                                                   PanicLogger panic_logger) {
  return std::make_shared<HandleContextListener>(std::move(ctx), std::move(inner),
                                                 std::move(handle), std::move(panic_logger));
}

}  // namespace tarvok::common::net

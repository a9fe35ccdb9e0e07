/*
 * Drives one SSH engine over a Conn with two coroutines. ReadLoop feeds received bytes to the
 * engine, then calls Flush to wake the writer and Notify to wake tasks parked in WaitProgress.
 * WriteLoop sleeps on a timer until there is output, writes it and notifies again. Die records the
 * first error and either closes the Conn at once or leaves WriteLoop to drain the queue and close
 * it.
 */
#include "transport/ssh/session.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "lib/runtime/runtime.h"

namespace tarvok::transport::ssh {

namespace asio = boost::asio;
namespace net = common::net;

namespace {

constexpr size_t kReadChunk = 64 * 1024;
// The goodbye gets this long to leave before the connection is cut.
constexpr std::chrono::seconds kFlushOnClose{2};

}  // namespace

Session::Session(std::shared_ptr<net::Conn> conn, lib::ssh::ClientOptions options)
    : conn_(std::move(conn)),
      ex_(conn_->Executor()),
      engine_(std::move(options)),
      writer_wake_(ex_, asio::steady_timer::time_point::max()) {}

Session::~Session() = default;

// Needs a shared_ptr owner already in place. Each loop holds a reference, so the session lives
// until both have returned.
void Session::Start() {
  engine_.Start();
  lib::runtime::Spawn(ex_, ReadLoop(shared_from_this()));
  lib::runtime::Spawn(ex_, WriteLoop(shared_from_this()));
  Flush();
}

void Session::Flush() {
  key_exchanges_.store(engine_.KeyExchanges());
  if (engine_.OutputSize() > 0) writer_wake_.cancel();
  if (const auto& failed = engine_.Failed(); failed && !dead()) Die(*failed, true);
}

void Session::Notify() {
  for (auto* t : waiters_) t->cancel();
}

// The timer lives in this coroutine's frame and is listed by pointer, so it is erased right after
// the wait. List iterators stay valid while other waiters come and go. kWoken says only that
// something changed; callers check their condition again.
asio::awaitable<WaitOutcome> Session::WaitProgress(net::Deadline deadline) {
  asio::steady_timer timer(ex_, deadline == net::kNoDeadline ? asio::steady_timer::time_point::max()
                                                             : deadline);
  waiters_.push_back(&timer);
  auto self = std::prev(waiters_.end());
  auto wait = timer.async_wait(asio::as_tuple(asio::use_awaitable));
  auto [ec] = co_await std::move(wait);
  waiters_.erase(self);
  auto state = co_await asio::this_coro::cancellation_state;
  // Notify and a cancellation both abort the timer, so the cancellation state is looked at first
  // to tell them apart.
  if (state.cancelled() != asio::cancellation_type::none) co_return WaitOutcome::kCanceled;
  if (!ec) co_return WaitOutcome::kTimedOut;
  co_return WaitOutcome::kWoken;
}

void Session::Die(Error why, bool flush) {
  if (dead_.load()) return;
  // Set before dead_, so whoever sees dead() finds the reason in place.
  why_ = std::move(why);
  dead_.store(true);
  if (flush && engine_.OutputSize() > 0) {
    closing_ = true;
    (void)conn_->SetWriteDeadline(net::Deadline(net::DeadlineClock::now() + kFlushOnClose));
  } else {
    (void)conn_->Close();
  }
  writer_wake_.cancel();
  Notify();
  done_.Set();
}

void Session::Shutdown() {
  if (dead_.load()) return;
  engine_.Disconnect("closed by the client");
  Die(lib::runtime::ErrClosed(), true);
}

asio::awaitable<void> Session::Sleep(asio::steady_timer& timer) {
  timer.expires_at(asio::steady_timer::time_point::max());
  auto wait = timer.async_wait(asio::as_tuple(asio::use_awaitable));
  (void)co_await std::move(wait);
}

asio::awaitable<void> Session::ReadLoop(std::shared_ptr<Session> self) {
  // The engine takes all it is given: a partial packet at most stays in it,
  // and channel data is bounded by the windows it grants.
  std::vector<std::byte> buf(kReadChunk);
  for (;;) {
    if (self->dead()) co_return;
    auto read = self->conn_->Read(buf);
    auto got = co_await std::move(read);
    if (self->dead()) co_return;
    if (!got) {
      self->Die(got.error());
      co_return;
    }
    self->engine_.Receive(std::span(reinterpret_cast<const uint8_t*>(buf.data()), *got));
    self->Flush();
    self->Notify();
  }
}

asio::awaitable<void> Session::WriteLoop(std::shared_ptr<Session> self) {
  std::vector<uint8_t> chunk;
  for (;;) {
    // A wake-up is only a hint, so the condition is tested again after each sleep.
    while (self->engine_.OutputSize() == 0 && !self->dead()) {
      auto pause = Sleep(self->writer_wake_);
      co_await std::move(pause);
    }
    if (self->dead() && (!self->closing_ || self->engine_.OutputSize() == 0)) {
      (void)self->conn_->Close();
      co_return;
    }
    self->engine_.TakeOutput(chunk);
    // Bytes being written still count in queued_output, which keeps the limit honest for channel
    // writers.
    self->writing_ = chunk.size();
    auto write = self->conn_->Write(std::as_bytes(std::span(chunk)));
    auto sent = co_await std::move(write);
    self->writing_ = 0;
    if (!sent) {
      // Die does nothing if the session is already dead, as in a flushing close, so the Close
      // below is needed.
      self->Die(sent.error());
      (void)self->conn_->Close();
      co_return;
    }
    // Writers waiting for room go on.
    self->Notify();
  }
}

}  // namespace tarvok::transport::ssh

#include "transport/ssh/session.h"

#include <libssh2.h>

#include <cerrno>
#include <cstring>
#include <mutex>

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

Session* Of(void** abstract) { return static_cast<Session*>(*abstract); }

LIBSSH2_RECV_FUNC(ReceiveCallback) {
  (void)socket;
  (void)flags;
  return Of(abstract)->Receive(buffer, length);
}

LIBSSH2_SEND_FUNC(SendCallback) {
  (void)socket;
  (void)flags;
  return Of(abstract)->Send(buffer, length);
}

void InitLibrary() {
  static std::once_flag once;
  std::call_once(once, [] { libssh2_init(0); });
}

}  // namespace

Session::Session(std::shared_ptr<net::Conn> conn)
    : conn_(std::move(conn)),
      ex_(conn_->Executor()),
      reader_wake_(ex_, asio::steady_timer::time_point::max()),
      writer_wake_(ex_, asio::steady_timer::time_point::max()) {
  InitLibrary();
  raw_ = libssh2_session_init_ex(nullptr, nullptr, nullptr, this);
  if (raw_ == nullptr) return;
  libssh2_session_set_blocking(raw_, 0);
  libssh2_session_callback_set(raw_, LIBSSH2_CALLBACK_RECV, reinterpret_cast<void*>(&ReceiveCallback));
  libssh2_session_callback_set(raw_, LIBSSH2_CALLBACK_SEND, reinterpret_cast<void*>(&SendCallback));
}

Session::~Session() {
  if (raw_ == nullptr) return;
  // Nothing reads any more: channel closes inside the free must not wait
  // for answers.
  input_ended_ = true;
  for (int i = 0; i < 8 && libssh2_session_free(raw_) == LIBSSH2_ERROR_EAGAIN; ++i) {
  }
}

void Session::Start() {
  lib::runtime::Spawn(ex_, ReadLoop(shared_from_this()));
  lib::runtime::Spawn(ex_, WriteLoop(shared_from_this()));
}

void Session::Notify() {
  for (auto* t : waiters_) t->cancel();
}

asio::awaitable<WaitOutcome> Session::WaitProgress(net::Deadline deadline) {
  asio::steady_timer timer(ex_, deadline == net::kNoDeadline ? asio::steady_timer::time_point::max()
                                                             : deadline);
  waiters_.push_back(&timer);
  auto self = std::prev(waiters_.end());
  auto wait = timer.async_wait(asio::as_tuple(asio::use_awaitable));
  auto [ec] = co_await std::move(wait);
  waiters_.erase(self);
  auto state = co_await asio::this_coro::cancellation_state;
  if (state.cancelled() != asio::cancellation_type::none) co_return WaitOutcome::kCanceled;
  if (!ec) co_return WaitOutcome::kTimedOut;
  co_return WaitOutcome::kWoken;
}

void Session::Die(Error why) {
  if (dead_.load()) return;
  why_ = std::move(why);
  dead_.store(true);
  input_ended_ = true;
  (void)conn_->Close();
  reader_wake_.cancel();
  writer_wake_.cancel();
  Notify();
  done_.Set();
}

void Session::Shutdown() {
  if (dead_.load() || closing_) return;
  closing_ = true;
  libssh2_session_disconnect(raw_, "closed by the client");
  (void)conn_->SetWriteDeadline(net::Deadline(net::DeadlineClock::now() + kFlushOnClose));
  writer_wake_.cancel();
}

std::string Session::LastError() const {
  char* msg = nullptr;
  int len = 0;
  libssh2_session_last_error(raw_, &msg, &len, 0);
  if (msg == nullptr || len <= 0) return "unknown error";
  return std::string(msg, static_cast<size_t>(len));
}

long Session::Receive(void* buffer, size_t length) {
  size_t avail = in_.size() - in_pos_;
  if (avail == 0) return input_ended_ ? -ECONNRESET : -EAGAIN;
  bool was_full = avail >= kInputLimit;
  size_t n = std::min(avail, length);
  std::memcpy(buffer, in_.data() + in_pos_, n);
  in_pos_ += n;
  if (in_pos_ == in_.size()) {
    in_.clear();
    in_pos_ = 0;
  }
  if (was_full && in_.size() - in_pos_ < kInputLimit) reader_wake_.cancel();
  return static_cast<long>(n);
}

long Session::Send(const void* buffer, size_t length) {
  // Always all of it: see client.h.
  auto* p = static_cast<const uint8_t*>(buffer);
  bool was_empty = out_.empty();
  out_.insert(out_.end(), p, p + length);
  if (was_empty) writer_wake_.cancel();
  return static_cast<long>(length);
}

asio::awaitable<void> Session::Sleep(asio::steady_timer& timer) {
  timer.expires_at(asio::steady_timer::time_point::max());
  auto wait = timer.async_wait(asio::as_tuple(asio::use_awaitable));
  (void)co_await std::move(wait);
}

asio::awaitable<void> Session::ReadLoop(std::shared_ptr<Session> self) {
  std::vector<std::byte> buf(kReadChunk);
  for (;;) {
    while (!self->dead() && self->in_.size() - self->in_pos_ >= kInputLimit) {
      auto pause = Sleep(self->reader_wake_);
      co_await std::move(pause);
    }
    if (self->dead()) co_return;
    auto read = self->conn_->Read(buf);
    auto got = co_await std::move(read);
    if (!got) {
      self->Die(got.error());
      co_return;
    }
    if (self->in_pos_ > 0 && self->in_pos_ >= self->in_.size() / 2) {
      self->in_.erase(self->in_.begin(), self->in_.begin() + static_cast<std::ptrdiff_t>(self->in_pos_));
      self->in_pos_ = 0;
    }
    auto* p = reinterpret_cast<const uint8_t*>(buf.data());
    self->in_.insert(self->in_.end(), p, p + *got);
    self->Notify();
  }
}

asio::awaitable<void> Session::WriteLoop(std::shared_ptr<Session> self) {
  std::vector<uint8_t> chunk;
  for (;;) {
    while (!self->dead() && self->out_.empty() && !self->closing_) {
      auto pause = Sleep(self->writer_wake_);
      co_await std::move(pause);
    }
    if (self->dead()) co_return;
    if (self->out_.empty()) {
      // Closing and everything has gone out.
      self->Die(lib::runtime::ErrClosed());
      co_return;
    }
    chunk.clear();
    chunk.swap(self->out_);
    auto write = self->conn_->Write(std::as_bytes(std::span(chunk)));
    auto sent = co_await std::move(write);
    if (!sent) {
      self->Die(sent.error());
      co_return;
    }
    // Writers waiting for room go on.
    self->Notify();
  }
}

}  // namespace tarvok::transport::ssh

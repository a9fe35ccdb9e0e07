#include "common/quic/stream.h"

#include <boost/asio/post.hpp>

namespace tarvok::common::quic {

namespace {

bool Passed(net::Deadline d) { return d != net::kNoDeadline && d <= net::DeadlineClock::now(); }

// What one try on the strand found.
struct Try {
  size_t n = 0;
  bool wait = false;
  Error err;
};
Try Got(size_t n) { return Try{n, false, Error()}; }
Try Wait() { return Try{0, true, Error()}; }
Try Failed(Error e) { return Try{0, false, std::move(e)}; }

}  // namespace

Stream::Stream(std::shared_ptr<Connection> c, uint64_t id)
    : c_(std::move(c)), id_(id), read_waker_(Waker::Make()), write_waker_(Waker::Make()) {}

Stream::~Stream() {
  if (!closed_.load()) Close();
}

boost::asio::awaitable<Result<size_t>> Stream::Read(std::span<std::byte> buf) {
  if (buf.empty()) co_return size_t{0};
  for (;;) {
    if (closed_.load()) co_return std::unexpected(lib::runtime::ErrClosed());
    // Noted before the deadline and the try, so a Wake after it (data, a new
    // deadline) is never lost to this waiter, even when another reader waits too.
    const uint64_t epoch = read_waker_->Epoch();
    const auto deadline = read_deadline_.load();
    if (Passed(deadline)) co_return std::unexpected(lib::runtime::ErrTimeout());
    auto attempt = c_->Exec([this, buf]() -> Try {
      if (read_done_) return Failed(lib::runtime::ErrEOF());
      bool fin = false;
      auto n = c_->q_->StreamRead(id_, {reinterpret_cast<uint8_t*>(buf.data()), buf.size()}, &fin);
      if (!n) {
        read_done_ = true;
        return Failed(c_->q_->Closed() ? c_->q_->Err() : n.error());
      }
      if (fin) read_done_ = true;
      if (*n > 0) {
        c_->Process();  // flow control credit may go out
        return Got(*n);
      }
      if (fin) return Failed(lib::runtime::ErrEOF());
      if (c_->Ended()) return Failed(c_->EndErr());
      return Wait();
    });
    Try t = co_await std::move(attempt);
    if (!t.wait) {
      if (!t.err.Ok()) co_return std::unexpected(t.err);
      co_return t.n;
    }
    auto woken = read_waker_->Wait(epoch, deadline);
    auto w = co_await std::move(woken);
    if (w == net::deadline::detail::Wakeup::kCanceled) co_return std::unexpected(lib::runtime::ErrCanceled());
  }
}

boost::asio::awaitable<Result<size_t>> Stream::Write(std::span<const std::byte> buf) {
  size_t off = 0;
  while (off < buf.size()) {
    if (closed_.load() || write_closed_.load()) co_return std::unexpected(lib::runtime::ErrClosed());
    // Noted before the deadline and the try, so a Wake after it (data, a new
    // deadline) is never lost to this waiter, even when another writer waits too.
    const uint64_t epoch = write_waker_->Epoch();
    const auto deadline = write_deadline_.load();
    if (Passed(deadline)) co_return std::unexpected(lib::runtime::ErrTimeout());
    auto attempt = c_->Exec([this, buf, off]() -> Try {
      auto& q = *c_->q_;
      if (c_->Ended()) return Failed(c_->EndErr());
      const size_t limit = c_->t_->Options().stream_send_buffer;
      const size_t buffered = q.StreamBuffered(id_);
      if (buffered >= limit) return Wait();
      const size_t n = std::min(limit - buffered, buf.size() - off);
      auto st = q.StreamWrite(id_, {reinterpret_cast<const uint8_t*>(buf.data()) + off, n});
      if (!st) return Failed(st.error());
      c_->Process();
      return Got(n);
    });
    Try t = co_await std::move(attempt);
    if (!t.err.Ok()) co_return std::unexpected(t.err);
    if (!t.wait) {
      off += t.n;
      continue;
    }
    auto woken = write_waker_->Wait(epoch, deadline);
    auto w = co_await std::move(woken);
    if (w == net::deadline::detail::Wakeup::kCanceled) co_return std::unexpected(lib::runtime::ErrCanceled());
  }
  co_return buf.size();
}

Status Stream::CloseWrite() {
  if (write_closed_.exchange(true)) return {};
  boost::asio::post(c_->strand_, [c = c_, self = this, id = id_]() {
    (void)self;
    if (!c->Ended()) {
      (void)c->q_->CloseWrite(id);
      c->Process();
    }
  });
  write_waker_->Wake();
  return {};
}

Status Stream::Close() {
  if (closed_.exchange(true)) return {};
  const bool write_open = !write_closed_.exchange(true);
  // The stream may be going away: the posted work holds only the connection.
  boost::asio::post(c_->strand_, [c = c_, id = id_, write_open]() {
    auto& q = *c->q_;
    if (c->Ended()) return;
    bool fin = false;
    uint8_t scratch[1];
    // Whatever is left unread is refused; a stream read to its end is not.
    auto n = q.StreamRead(id, {scratch, 0}, &fin);
    if (n && !fin) (void)q.StopSending(id, 0);
    if (write_open) (void)q.CloseWrite(id);
    c->Process();
  });
  read_waker_->Wake();
  write_waker_->Wake();
  return {};
}

void Stream::Reset(uint64_t code) {
  write_closed_.store(true);
  boost::asio::post(c_->strand_, [c = c_, id = id_, code]() {
    if (c->Ended()) return;
    (void)c->q_->ResetStream(id, code);
    c->Process();
  });
  write_waker_->Wake();
}

void Stream::StopSending(uint64_t code) {
  boost::asio::post(c_->strand_, [c = c_, id = id_, code]() {
    if (c->Ended()) return;
    (void)c->q_->StopSending(id, code);
    c->Process();
  });
}

Status Stream::SetReadDeadline(net::Deadline t) {
  read_deadline_.store(t);
  read_waker_->Wake();
  return {};
}

Status Stream::SetWriteDeadline(net::Deadline t) {
  write_deadline_.store(t);
  write_waker_->Wake();
  return {};
}

}  // namespace tarvok::common::quic

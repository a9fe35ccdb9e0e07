/*
 * Wraps a stream connection so that a reader can give up at a deadline while the wrapped read goes
 * on. A non-empty read asks slot_ for the next step: use a kept result, fail with a timeout or
 * cancellation, or read the wrapped connection directly and then call DirectDone. The slot is
 * given two callbacks, one that copies out of a Pending result and one that spawns Background,
 * which passes its outcome back through Deliver.
 */
#include "common/net/deadline/conn.h"

#include <cstring>
#include <vector>

#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/net/deadline/read_slot.h"
#include "common/net/wrapper.h"
#include "lib/runtime/runtime.h"

namespace tarvok::common::net::deadline {

namespace {

namespace asio = boost::asio;
using lib::runtime::ErrCanceled;
using lib::runtime::ErrTimeout;

class DeadlineConn final : public ConnWrapper,
                           public OwnDeadlines,
                           public std::enable_shared_from_this<DeadlineConn> {
 public:
  using ConnWrapper::ConnWrapper;

  asio::awaitable<Result<size_t>> Read(std::span<std::byte> buf) override {
    if (buf.empty()) co_return size_t{0};
    Result<size_t> taken = size_t{0};
    auto take = [&taken, buf](Pending& p) { return TakeResult(p, buf, taken); };
    auto start = [this, n = buf.size()](asio::any_io_executor ex) {
      // The shared pointer keeps the wrapper and its slot alive until the background read ends,
      // even if the caller drops the connection first. The object must therefore be owned by a
      // shared_ptr, as NewConn arranges.
      lib::runtime::Spawn(ex, Background(shared_from_this(), n));
    };
    auto acquire = slot_.Acquire(take, start);
    detail::ReadStep step = co_await std::move(acquire);
    switch (step) {
      case detail::ReadStep::kTaken:
        co_return taken;
      case detail::ReadStep::kTimeout:
        co_return Fail(ErrTimeout());
      case detail::ReadStep::kCanceled:
        co_return Fail(ErrCanceled());
      case detail::ReadStep::kDirect:
        break;
    }
    auto direct = inner_->Read(buf);
    auto r = co_await std::move(direct);
    slot_.DirectDone();
    co_return r;
  }

  asio::awaitable<Status> ReadBuffer(buf::Buffer* buf) override {
    auto reading = Read(buf->FreeBytes());
    auto r = co_await std::move(reading);
    if (!r) co_return Fail(r.error());
    // Extended only after a successful read, so a failure leaves the buffer's length as it was.
    buf->Extend(*r);
    co_return Status{};
  }

  Status SetReadDeadline(Deadline t) override {
    if (slot_.SetReadDeadline(t)) return inner_->SetReadDeadline(t);
    return {};
  }

  bool ReaderReplaceable() const override { return slot_.ReaderReplaceable(); }
  bool WriterReplaceable() const override { return true; }

 private:
  // What a background read got: bytes not yet handed out, and its error.
  struct Pending {
    std::vector<std::byte> data;
    size_t off = 0;
    Error err;
  };

  // Hands out what fits; true once the result is used up. Bytes go first; an
  // error that came with them is kept and reported by the read after the last
  // piece.
  static bool TakeResult(Pending& p, std::span<std::byte> buf, Result<size_t>& out) {
    size_t left = p.data.size() - p.off;
    if (left == 0) {
      if (p.err) out = Fail(std::move(p.err));
      return true;
    }
    size_t n = std::min(left, buf.size());
    std::memcpy(buf.data(), p.data.data() + p.off, n);
    // With a 100-byte result, a read of 30 moves off to 30 and returns false; a read of 100 then
    // copies the other 70 and returns true.
    p.off += n;
    out = n;
    return p.off == p.data.size() && !p.err;
  }

  static asio::awaitable<void> Background(std::shared_ptr<DeadlineConn> self, size_t n) {
    Pending p;
    // The read fills memory owned by this coroutine, because the caller's buffer may be gone once
    // its reader has timed out.
    p.data.resize(n);
    auto read = self->inner_->Read(p.data);
    auto r = co_await std::move(read);
    if (r) {
      p.data.resize(*r);
    } else {
      // Drops the n zero bytes made for the read; otherwise TakeResult would hand them out as data
      // before the error.
      p.data.clear();
      p.err = r.error();
    }
    self->slot_.Deliver(std::move(p));
  }

  detail::ReadSlot<Pending> slot_;
};

}  // namespace

std::shared_ptr<Conn> NewConn(std::shared_ptr<Conn> c) {
  return std::make_shared<DeadlineConn>(std::move(c));
}

}  // namespace tarvok::common::net::deadline

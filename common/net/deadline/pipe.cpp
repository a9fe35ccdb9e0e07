#include "common/net/deadline/pipe.h"

#include <algorithm>
#include <cstring>
#include <list>
#include <mutex>
#include <optional>

#include "common/net/deadline/parker.h"
#include "common/net/errors.h"

namespace tarvok::common::net::deadline {

namespace {

namespace asio = boost::asio;
using detail::Parker;
using detail::WakeReason;
using lib::runtime::ErrCanceled;
using lib::runtime::ErrClosedPipe;
using lib::runtime::ErrEOF;
using lib::runtime::ErrShortBuffer;
using lib::runtime::ErrTimeout;
using lib::runtime::Fail;
using ParkerList = std::list<std::shared_ptr<Parker>>;

bool Passed(Deadline d) { return d != kNoDeadline && d <= DeadlineClock::now(); }

Error WrapRead(Error e) { return OpError("read", "pipe", Address(), Address(), std::move(e)); }
Error WrapWrite(Error e) { return OpError("write", "pipe", Address(), Address(), std::move(e)); }

void UnparkAll(const ParkerList& list) {
  for (const auto& p : list) p->Unpark();
}

// The bytes flowing from one end to the other. Guarded by State::mu.
struct Direction {
  // A write holds the direction from the moment it offers its bytes until it
  // returns; writers that find it held queue up in arrival order.
  bool busy = false;
  // The holder's bytes that readers have not taken yet. offered stays true
  // for an empty write until one read has taken its zero bytes.
  bool offered = false;
  std::span<const std::byte> offer;
  std::shared_ptr<Parker> writer;
  ParkerList queued_writers;
  ParkerList readers;

  void WakeAll() {
    if (writer) writer->Unpark();
    UnparkAll(queued_writers);
    UnparkAll(readers);
  }
};

struct EndState {
  bool closed = false;
  Deadline read_deadline = kNoDeadline;
  Deadline write_deadline = kNoDeadline;
};

struct State {
  std::mutex mu;
  EndState end[2];
  Direction dir[2];  // dir[i] carries what end i writes
};

class PipeEnd final : public Conn, public ReadWaiter, public OwnDeadlines {
 public:
  PipeEnd(std::shared_ptr<State> state, int id, asio::any_io_executor ex)
      : state_(std::move(state)), me_(id), peer_(1 - id), ex_(std::move(ex)) {}

  asio::awaitable<Result<size_t>> Read(std::span<std::byte> buf) override;
  asio::awaitable<Result<size_t>> Write(std::span<const std::byte> buf) override;

  bool InitializeReadWaiter(ReadWaitOptions options) override {
    std::lock_guard lock(state_->mu);
    wait_options_ = options;
    return false;
  }
  asio::awaitable<Result<buf::Buffer>> WaitReadBuffer() override;

  Status Close() override {
    std::lock_guard lock(state_->mu);
    if (state_->end[me_].closed) return {};
    state_->end[me_].closed = true;
    state_->dir[0].WakeAll();
    state_->dir[1].WakeAll();
    return {};
  }

  Status SetDeadline(Deadline t) override { return SetDeadlines(t, true, true); }
  Status SetReadDeadline(Deadline t) override { return SetDeadlines(t, true, false); }
  Status SetWriteDeadline(Deadline t) override { return SetDeadlines(t, false, true); }

  Address LocalAddr() const override { return PipeAddr(); }
  Address RemoteAddr() const override { return PipeAddr(); }
  asio::any_io_executor Executor() const override { return ex_; }

 private:
  static Address PipeAddr() { return Address::Custom("pipe", "pipe"); }

  bool AnyClosed() const { return state_->end[me_].closed || state_->end[peer_].closed; }

  Status SetDeadlines(Deadline t, bool read, bool write) {
    std::lock_guard lock(state_->mu);
    if (AnyClosed()) return Fail(ErrClosedPipe());
    if (read) {
      state_->end[me_].read_deadline = t;
      UnparkAll(state_->dir[peer_].readers);
    }
    if (write) {
      Direction& d = state_->dir[me_];
      state_->end[me_].write_deadline = t;
      if (d.writer) d.writer->Unpark();
      UnparkAll(d.queued_writers);
    }
    return {};
  }

  // Under mu: the outcome of a read if it can finish now. With `into`, the
  // bytes go to a new buffer made from the read-wait options instead of buf.
  std::optional<Result<size_t>> TryRead(std::span<std::byte> buf, buf::Buffer* into) {
    if (state_->end[me_].closed) return Fail(ErrClosedPipe());
    if (state_->end[peer_].closed) return Fail(ErrEOF());
    if (Passed(state_->end[me_].read_deadline)) return Fail(WrapRead(ErrTimeout()));
    Direction& d = state_->dir[peer_];
    if (!d.offered) return std::nullopt;
    if (into) {
      const ReadWaitOptions& o = wait_options_;
      const size_t size = o.mtu > 0 ? o.mtu + o.front_headroom + o.rear_headroom : 32768;
      const size_t reserved = o.front_headroom + o.rear_headroom;
      const size_t room = size > reserved ? size - reserved : 0;
      // The chunk is left standing, so its writer is not stuck waiting for a
      // count that never comes: the next read takes it.
      if (room == 0 && !d.offer.empty()) return Fail(WrapRead(ErrShortBuffer()));
      *into = buf::Buffer::New(size);
      if (room > 0) {
        into->ReserveHeader(o.front_headroom);
        // Only `room` bytes are for data, however large the pool class is;
        // the rest stays behind it for trailers.
        into->ReserveTrailer(into->FreeLen() - room);
      }
      buf = into->FreeBytes();
    }
    const size_t n = std::min(buf.size(), d.offer.size());
    if (n > 0) std::memcpy(buf.data(), d.offer.data(), n);
    if (into) into->Extend(n);
    d.offer = d.offer.subspan(n);
    if (d.offer.empty()) {
      d.offered = false;
      d.writer->Unpark();
    }
    return n;
  }

  // Under mu: ends the hold of the current writer and lets the next one in.
  static void Release(Direction& d) {
    d.busy = false;
    d.offered = false;
    d.offer = {};
    d.writer.reset();
    if (!d.queued_writers.empty()) d.queued_writers.front()->Unpark();
  }

  // Under mu: why a write that has not finished must stop now, if it must.
  std::optional<Error> WriteFailure(bool canceled) {
    if (AnyClosed()) return ErrClosedPipe();
    if (Passed(state_->end[me_].write_deadline)) return WrapWrite(ErrTimeout());
    if (canceled) return ErrCanceled();
    return std::nullopt;
  }

  struct ReadOp {
    std::span<std::byte> buf;
    buf::Buffer* into = nullptr;  // for WaitReadBuffer
    std::shared_ptr<Parker> parker;
    bool queued = false;  // parker is in the readers list at pos
    ParkerList::iterator pos;
    Deadline deadline = kNoDeadline;
    WakeReason woken = WakeReason::kUnparked;
  };
  struct WriteOp {
    std::span<const std::byte> buf;
    std::shared_ptr<Parker> parker;
    bool queued = false;   // parker waits at pos for the direction
    bool holding = false;  // this write holds the direction
    ParkerList::iterator pos;
    Deadline deadline = kNoDeadline;
    WakeReason woken = WakeReason::kUnparked;
  };
  // One step of a read or write under mu: the result when the operation is
  // over, else nothing and op says how long to park.
  std::optional<Result<size_t>> ReadStep(ReadOp& op);
  std::optional<Result<size_t>> WriteStep(WriteOp& op);

  std::shared_ptr<State> state_;
  const int me_;
  const int peer_;
  const asio::any_io_executor ex_;
  ReadWaitOptions wait_options_;  // guarded by State::mu
};

// The coroutines below only park and resume; every decision is taken under
// mu by the synchronous steps.

asio::awaitable<Result<size_t>> PipeEnd::Read(std::span<std::byte> buf) {
  std::shared_ptr<State> st = state_;  // keeps the state alive across suspension
  ReadOp op;
  op.buf = buf;
  op.parker = Parker::Make();
  std::optional<Result<size_t>> out;
  while (!(out = ReadStep(op))) {
    auto park = op.parker->Park(op.deadline);
    op.woken = co_await std::move(park);
  }
  co_return std::move(*out);
}

asio::awaitable<Result<size_t>> PipeEnd::Write(std::span<const std::byte> buf) {
  std::shared_ptr<State> st = state_;
  WriteOp op;
  op.buf = buf;
  op.parker = Parker::Make();
  std::optional<Result<size_t>> out;
  while (!(out = WriteStep(op))) {
    auto park = op.parker->Park(op.deadline);
    op.woken = co_await std::move(park);
  }
  co_return std::move(*out);
}

asio::awaitable<Result<buf::Buffer>> PipeEnd::WaitReadBuffer() {
  std::shared_ptr<State> st = state_;
  buf::Buffer out;
  ReadOp op;
  op.into = &out;
  op.parker = Parker::Make();
  std::optional<Result<size_t>> got;
  while (!(got = ReadStep(op))) {
    auto park = op.parker->Park(op.deadline);
    op.woken = co_await std::move(park);
  }
  if (!*got) co_return Fail(got->error());
  co_return std::move(out);
}

std::optional<Result<size_t>> PipeEnd::ReadStep(ReadOp& op) {
  std::lock_guard lock(state_->mu);
  auto& readers = state_->dir[peer_].readers;
  if (op.queued) {
    readers.erase(op.pos);
    op.queued = false;
    // A cancelled read takes nothing; a deadline or wake-up is re-checked.
    if (op.woken == WakeReason::kCanceled) return Fail(ErrCanceled());
  }
  if (auto done = TryRead(op.buf, op.into)) return done;
  op.deadline = state_->end[me_].read_deadline;
  op.pos = readers.insert(readers.end(), op.parker);
  op.queued = true;
  return std::nullopt;
}

std::optional<Result<size_t>> PipeEnd::WriteStep(WriteOp& op) {
  std::lock_guard lock(state_->mu);
  Direction& d = state_->dir[me_];
  const bool canceled = op.woken == WakeReason::kCanceled;
  if (!op.holding) {
    if (op.queued) {
      d.queued_writers.erase(op.pos);
      op.queued = false;
      // A wake-up meant for the next writer must not be lost when this one
      // leaves the queue without taking hold.
      if (!d.busy && !d.queued_writers.empty()) d.queued_writers.front()->Unpark();
    }
    if (auto err = WriteFailure(canceled)) return Fail(*err);
    if (d.busy) {
      op.deadline = state_->end[me_].write_deadline;
      op.pos = d.queued_writers.insert(d.queued_writers.end(), op.parker);
      op.queued = true;
      return std::nullopt;
    }
    // Take hold of the direction and offer the bytes.
    op.holding = true;
    d.busy = true;
    d.offered = true;
    d.offer = op.buf;
    d.writer = op.parker;
    UnparkAll(d.readers);
  }
  // Holding: done once readers have taken every byte.
  if (!d.offered) {
    Release(d);
    return op.buf.size();
  }
  if (auto err = WriteFailure(canceled)) {
    Release(d);
    return Fail(*err);
  }
  op.deadline = state_->end[me_].write_deadline;
  return std::nullopt;
}

}  // namespace

std::pair<std::shared_ptr<Conn>, std::shared_ptr<Conn>> Pipe(asio::any_io_executor ex) {
  auto state = std::make_shared<State>();
  return {std::make_shared<PipeEnd>(state, 0, ex), std::make_shared<PipeEnd>(state, 1, ex)};
}

}  // namespace tarvok::common::net::deadline

/*
 * Connects a multiplexing session, which does no I/O of its own, to a real connection and presents
 * its streams as ordinary connections. One task reads from the connection and feeds the session;
 * another takes the session's output and writes it out. Stream calls make one attempt under the
 * pump's mutex and, if they cannot finish, park and try again when woken. Wakes carry no result,
 * so whoever is woken checks the shared state anew. A session ends at once through End, or first
 * drains, which sends its remaining output before ending.
 */
#include "transport/mux/pump.h"

#include <chrono>
#include <mutex>
#include <deque>
#include <unordered_map>

#include "common/net/deadline/parker.h"
#include "lib/mux/session/protocol.h"
#include "lib/runtime/runtime.h"
#include "lib/runtime/sync.h"
#include "log/log.h"

namespace tarvok::transport::mux {

namespace asio = boost::asio;
using common::net::Address;
using common::net::Deadline;
using common::net::DeadlineClock;
using common::net::kNoDeadline;
using common::net::detail::Parker;
using common::net::detail::WakeReason;
using lib::mux::StreamId;
using lib::runtime::ErrCanceled;
using lib::runtime::ErrClosed;
using lib::runtime::ErrEOF;
using lib::runtime::ErrTimeout;
using lib::runtime::Fail;

// Allocated once and never destroyed, so the reference stays valid even while other static objects
// are being torn down.
const Error& ErrSessionClosed() {
  static const Error& e = *new Error(Error::Sentinel("multiplexing session closed"));
  return e;
}
const Error& ErrStreamReset() {
  static const Error& e = *new Error(Error::Sentinel("stream reset by peer"));
  return e;
}

namespace {

// How long the last words of a session that ends on a violation may take.
constexpr auto kDrainTimeout = std::chrono::seconds(5);
// The most that one read from the connection passes to the session, 65536 bytes.
constexpr size_t kReadChunk = 64 * 1024;

// kNoDeadline never passes, whatever its value; a deadline equal to the current time already
// counts as passed.
bool Passed(Deadline d) { return d != kNoDeadline && d <= DeadlineClock::now(); }

// The parking places and deadlines of one stream, shared by the stream object and the pump's map.
// The stream keeps its reference after the map entry is erased, so a call woken by a close still
// has a valid object to look at.
struct Waiters {
  std::shared_ptr<Parker> reader = Parker::Make();
  std::shared_ptr<Parker> writer = Parker::Make();
  Deadline read_deadline = kNoDeadline;
  Deadline write_deadline = kNoDeadline;
  // Bytes this writer was woken to queue and has not yet tried to (counted
  // in PumpImpl::woken_for_); under the pump's lock.
  size_t woken_for = 0;
};

class PumpImpl;

// A thin handle: the stream's state lives in the session and is reached through the pump by id.
// Its reference keeps the pump alive for as long as the stream exists.
class MuxStream final : public Conn,
                        public common::net::WriteCloser,
                        public common::net::OwnDeadlines {
 public:
  MuxStream(std::shared_ptr<PumpImpl> pump, StreamId id, std::shared_ptr<Waiters> w)
      : pump_(std::move(pump)), id_(id), waiters_(std::move(w)) {}
  // Dropping the last reference closes the stream. After an explicit Close this does nothing more,
  // since CloseStream returns early for an id it no longer knows.
  ~MuxStream() override { (void)Close(); }

  asio::awaitable<Result<size_t>> Read(std::span<std::byte> buf) override;
  asio::awaitable<Result<size_t>> Write(std::span<const std::byte> buf) override;
  Status Close() override;
  Status CloseWrite() override;
  Status SetReadDeadline(Deadline t) override;
  Status SetWriteDeadline(Deadline t) override;
  Address LocalAddr() const override;
  Address RemoteAddr() const override;
  asio::any_io_executor Executor() const override;

 private:
  std::shared_ptr<PumpImpl> pump_;
  const StreamId id_;
  std::shared_ptr<Waiters> waiters_;
};

class PumpImpl final : public Pump, public std::enable_shared_from_this<PumpImpl> {
 public:
  PumpImpl(std::shared_ptr<Conn> conn, std::unique_ptr<lib::mux::Session> session,
           PumpOptions opt)
      : conn_(std::move(conn)),
        session_(std::move(session)),
        prefix_(std::move(opt.prefix)),
        initial_input_(std::move(opt.initial_input)),
        padding_(opt.padding) {}

  // Kept out of the constructor because shared_from_this needs an owning shared_ptr to exist
  // already. Each loop holds its own reference until it returns.
  void Run() {
    auto ex = conn_->Executor();
    Spawn(ex, ReadLoop(shared_from_this()));
    Spawn(ex, WriteLoop(shared_from_this()));
  }

  Result<std::shared_ptr<Conn>> Open() override {
    std::shared_ptr<Waiters> w;
    StreamId id;
    {
      std::lock_guard lock(mu_);
      if (closed_) return Fail(ClosedError());
      auto opened = session_->Open();
      if (!opened) return Fail(opened.error());
      id = *opened;
      w = std::make_shared<Waiters>();
      // Registered under the same lock that opened the stream, so Feed cannot see a change on this
      // id before there is someone to wake.
      waiters_[id] = w;
    }
    output_->Unpark();
    return std::shared_ptr<Conn>(std::make_shared<MuxStream>(shared_from_this(), id, w));
  }

  asio::awaitable<Result<std::shared_ptr<Conn>>> Accept() override {
    auto self = shared_from_this();
    for (;;) {
      {
        std::lock_guard lock(mu_);
        if (closed_) co_return Fail(ClosedError());
        if (auto id = session_->Accept()) {
          auto w = std::make_shared<Waiters>();
          waiters_[*id] = w;
          output_->Unpark();
          // A full backlog may have held input back.
          input_->Unpark();
          co_return std::shared_ptr<Conn>(std::make_shared<MuxStream>(self, *id, w));
        }
      }
      // The lock is released before parking, so this relies on the Parker remembering a wake that
      // arrives in between. Feed gives that wake after each batch of input, whether or not a new
      // stream came with it.
      auto woken = accept_->Park(kNoDeadline);
      const WakeReason why = co_await std::move(woken);
      if (why == WakeReason::kCanceled) co_return Fail(ErrCanceled());
    }
  }

  size_t NumStreams() const override {
    std::lock_guard lock(mu_);
    return session_->NumStreams();
  }
  // A draining session takes no new streams even though its connection is still open.
  bool CanTakeNewRequest() const override {
    std::lock_guard lock(mu_);
    return !closed_ && !draining_ && session_->CanOpen();
  }
  bool IsClosed() const override {
    std::lock_guard lock(mu_);
    return closed_ || draining_;
  }
  // Ends the session without a cause, so streams see the bare closed error. Output not yet taken
  // by the writer is dropped; Drain is the way to send it first.
  void Close() override { End(Error()); }
  // Streams fail from here on, apart from data already received, while WriteLoop sends what is
  // queued and then calls End. The write deadline limits how long a peer that has stopped reading
  // can delay that. Repeated calls do nothing.
  void Drain() override {
    std::vector<std::shared_ptr<Parker>> wake;
    {
      std::lock_guard lock(mu_);
      if (closed_ || draining_) return;
      draining_ = true;
      for (auto& [id, w] : waiters_) {
        wake.push_back(w->reader);
        wake.push_back(w->writer);
      }
    }
    (void)conn_->SetWriteDeadline(DeadlineClock::now() + kDrainTimeout);
    for (auto& p : wake) p->Unpark();
    accept_->Unpark();
    output_->Unpark();
  }
  asio::awaitable<void> Wait() override {
    // Keeps the pump, and with it done_, alive while the caller is suspended.
    auto self = shared_from_this();
    auto ended = done_.Wait();
    (void)co_await std::move(ended);
  }
  Conn* Underlying() const override { return conn_.get(); }

  // --- for the streams; all under no lock on entry ---

  // One attempt of a read under the lock: the result when the read is
  // over, else nothing and the deadline to park for.
  std::optional<Result<size_t>> TryRead(StreamId id, Waiters& w, std::span<std::byte> buf,
                                        Deadline* park_until) {
    bool kick_output = false;
    bool kick_input = false;
    std::optional<Result<size_t>> out;
    {
      std::lock_guard lock(mu_);
      const lib::mux::StreamInfo info = session_->Info(id);
      // The order of these checks matters. Bytes already received come before a closed session, a
      // reset, the peer's end and the deadline, so none of those hides them: with 10 bytes
      // buffered and the peer finished, one read returns 10 and the next returns EOF. A stream
      // closed locally fails before anything else.
      if (!waiters_.contains(id)) {
        out = Fail(ErrClosed());
      } else if (info.readable > 0 && !buf.empty()) {
        // Reading can free enough room for the session to accept input again. Comparing before and
        // after wakes the reader task only when that answer changes from no to yes.
        const bool wanted = session_->WantsInput();
        const size_t n = session_->Read(
            id, std::span<uint8_t>(reinterpret_cast<uint8_t*>(buf.data()), buf.size()));
        // Taking bytes out may leave the session with something to send, such as a window update.
        kick_output = session_->HasOutput();
        kick_input = !wanted && session_->WantsInput();
        out = n;
      } else if (buf.empty()) {
        out = size_t(0);
      } else if (closed_ || draining_) {
        out = Fail(ClosedError());
      } else if (info.reset) {
        out = Fail(ErrStreamReset());
      } else if (info.peer_fin) {
        out = Fail(ErrEOF());
      } else if (Passed(w.read_deadline)) {
        out = Fail(ErrTimeout());
      } else {
        *park_until = w.read_deadline;
      }
    }
    if (kick_output) output_->Unpark();
    if (kick_input) input_->Unpark();
    return out;
  }

  // One attempt of a write: queues what fits, advancing *buf.
  std::optional<Status> TryWrite(StreamId id, Waiters& w, std::span<const std::byte>* buf,
                                 Deadline* park_until) {
    bool queued = false;
    std::optional<Status> out;
    std::vector<std::shared_ptr<Parker>> wake;
    {
      std::lock_guard lock(mu_);
      // Drops the claim and any queue entry from an earlier attempt, so a stream has at most one
      // entry. It comes before the error checks so that a failing writer also gives up its share.
      ForgetWriterLocked(id, w);
      const lib::mux::StreamInfo info = session_->Info(id);
      if (!waiters_.contains(id)) {
        out = Fail(ErrClosed());
      } else if (closed_ || draining_) {
        out = Fail(ClosedError());
      } else if (info.reset) {
        out = Fail(ErrStreamReset());
      } else if (Passed(w.write_deadline)) {
        out = Fail(ErrTimeout());
      } else {
        const size_t n = session_->Write(
            id, std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(buf->data()), buf->size()));
        queued = n > 0;
        *buf = buf->subspan(n);
        // Also true for an empty write on a live stream, which therefore succeeds at once.
        if (buf->empty()) {
          out = Status();
        } else {
          // With room left under a shared limit it is the stream's own
          // window that stops it, and the peer's update wakes it.
          const auto room = session_->SharedOutputRoom();
          // Without a shared limit, room is empty and the writer always joins the queue. The entry
          // records what is left: a 100 KiB write of which 64 KiB fitted waits with 36 KiB.
          if (!room || *room == 0) write_blocked_.emplace_back(id, buf->size());
          *park_until = w.write_deadline;
        }
      }
      // Room this writer left is passed on to the next one waiting for it.
      if (session_->SharedOutputRoom()) WakeWritersLocked(wake);
    }
    for (auto& p : wake) p->Unpark();
    if (queued) output_->Unpark();
    return out;
  }

  // A write that ends without trying again (cancelled) gives back what it
  // was woken for, so the writers behind it are not left waiting.
  void WriterGone(StreamId id, Waiters& w) {
    std::vector<std::shared_ptr<Parker>> wake;
    {
      std::lock_guard lock(mu_);
      ForgetWriterLocked(id, w);
      if (session_->SharedOutputRoom()) WakeWritersLocked(wake);
    }
    for (auto& p : wake) p->Unpark();
  }

  // Erasing the map entry is what marks the stream as closed: parked calls are woken, try again
  // and get ErrClosed. The writer's claim is given back before the erase, while its Waiters can
  // still be reached through the iterator.
  Status CloseStream(StreamId id) {
    std::vector<std::shared_ptr<Parker>> wake;
    {
      std::lock_guard lock(mu_);
      auto it = waiters_.find(id);
      if (it == waiters_.end()) return {};
      it->second->reader->Unpark();
      it->second->writer->Unpark();
      ForgetWriterLocked(id, *it->second);
      waiters_.erase(it);
      session_->Close(id);
      if (session_->SharedOutputRoom()) WakeWritersLocked(wake);
    }
    for (auto& p : wake) p->Unpark();
    output_->Unpark();
    input_->Unpark();
    return {};
  }

  // Ends the sending direction only. The map entry stays, so reads on the stream go on.
  Status CloseWrite(StreamId id) {
    {
      std::lock_guard lock(mu_);
      if (!waiters_.contains(id)) return Fail(ErrClosed());
      session_->CloseWrite(id);
    }
    output_->Unpark();
    return {};
  }

  // The wake makes a parked call pick up the new deadline. A read parked without one that is given
  // a time in the past tries again and returns ErrTimeout.
  void SetDeadline(Waiters& w, Deadline t, bool read) {
    std::lock_guard lock(mu_);
    if (read) {
      w.read_deadline = t;
      w.reader->Unpark();
    } else {
      w.write_deadline = t;
      w.writer->Unpark();
    }
  }

  const std::shared_ptr<Conn>& conn() const { return conn_; }

 private:
  // Requires mu_. Subtracting before zeroing keeps woken_for_ equal to the sum over the waiters; a
  // claim left behind would hold later writers back for good.
  void ForgetWriterLocked(StreamId id, Waiters& w) {
    woken_for_ -= w.woken_for;
    w.woken_for = 0;
    std::erase_if(write_blocked_, [id](const auto& entry) { return entry.first == id; });
  }

  // Wakes writers waiting for output room, in the order they blocked: all of
  // them when writes are bounded per stream, else only as many as the
  // shared room still holds once those already woken have queued theirs.
  void WakeWritersLocked(std::vector<std::shared_ptr<Parker>>& wake) {
    const auto room = session_->SharedOutputRoom();
    // With 100 bytes of room and writers wanting 80, 50 and 30, the first raises the claims to 80,
    // the second to 130, and the third stays queued. The second may then fit only 20 bytes, and
    // its remaining 30 go to the back of the queue.
    while (!write_blocked_.empty() && (!room || *room > woken_for_)) {
      const auto [id, want] = write_blocked_.front();
      write_blocked_.pop_front();
      auto it = waiters_.find(id);
      // The stream was closed after it queued, so its entry claims nothing.
      if (it == waiters_.end()) continue;
      if (room) {
        it->second->woken_for += want;
        woken_for_ += want;
      }
      wake.push_back(it->second->writer);
    }
  }

  // Called with mu_ held. With a cause the text reads "multiplexing session closed: " followed by
  // it; after a plain Close there is none.
  Error ClosedError() const {
    return error_ ? Errorf("{}: {}", ErrSessionClosed(), error_) : ErrSessionClosed();
  }

  // Only the first call has an effect. A cause already recorded is kept, so a protocol violation
  // found by Feed is still reported when WriteLoop ends the drained session with an empty error.
  // closed_ is set before the wakes, so whoever they reach sees it.
  void End(Error cause) {
    std::vector<std::shared_ptr<Parker>> wake;
    {
      std::lock_guard lock(mu_);
      if (closed_) return;
      closed_ = true;
      if (!error_) error_ = std::move(cause);
      for (auto& [id, w] : waiters_) {
        wake.push_back(w->reader);
        wake.push_back(w->writer);
      }
    }
    (void)conn_->Close();
    for (auto& p : wake) p->Unpark();
    input_->Unpark();
    output_->Unpark();
    accept_->Unpark();
    done_.Set();
  }

  // Hands received bytes to the session and wakes whoever they concern.
  bool Feed(std::span<const uint8_t> data) {
    std::span<const uint8_t> in = data;
    if (padding_) {
      // The buffer is cleared and reused on each call. It needs no lock because only the reader
      // task touches it, and pad_reader_ is kept across calls since a read can stop anywhere in
      // the padded stream.
      plain_.clear();
      pad_reader_.Read(data, plain_);
      in = plain_;
    }
    std::vector<std::shared_ptr<Parker>> wake;
    Status st;
    {
      std::lock_guard lock(mu_);
      // The session may have been closed while the read was in progress; its bytes are then
      // dropped. False tells ReadLoop to stop.
      if (closed_) return false;
      st = session_->Receive(in);
      // Done even when Receive failed, so streams learn of what arrived ahead of the violation. An
      // id without waiters is skipped: a stream not yet accepted has nobody to wake, and its first
      // read will find the data.
      for (StreamId id : session_->TakeChanged()) {
        auto it = waiters_.find(id);
        if (it == waiters_.end()) continue;
        wake.push_back(it->second->reader);
        wake.push_back(it->second->writer);
      }
      if (!st) {
        // A violation does not close the connection here. Streams begin to fail with this error,
        // and WriteLoop still sends the session's last output before it calls End.
        error_ = st.error();
        draining_ = true;
        for (auto& [id, w] : waiters_) {
          wake.push_back(w->reader);
          wake.push_back(w->writer);
        }
      }
    }
    for (auto& p : wake) p->Unpark();
    accept_->Unpark();
    output_->Unpark();
    if (!st) {
      log::Debugln("[Mux] session ends: {}", st.error());
      (void)conn_->SetWriteDeadline(DeadlineClock::now() + kDrainTimeout);
      return false;
    }
    return true;
  }

  static asio::awaitable<void> ReadLoop(std::shared_ptr<PumpImpl> self) {
    if (!self->initial_input_.empty()) {
      // These bytes were received before the pump started, so they must reach the session ahead of
      // anything read from the connection.
      auto first = std::move(self->initial_input_);
      if (!self->Feed(first)) co_return;
    }
    std::vector<uint8_t> buf(kReadChunk);
    for (;;) {
      bool wait;
      {
        std::lock_guard lock(self->mu_);
        if (self->closed_ || self->draining_) co_return;
        // The answer is copied out because a std::mutex must not stay locked across a co_await.
        // While the session wants no input nothing is read, which lets the transport's own flow
        // control slow the peer.
        wait = !self->session_->WantsInput();
      }
      if (wait) {
        auto woken = self->input_->Park(kNoDeadline);
        (void)co_await std::move(woken);
        continue;
      }
      auto reading = self->conn_->Read(std::as_writable_bytes(std::span(buf)));
      auto got = co_await std::move(reading);
      // The peer closing the connection also ends up here, so its error becomes the cause that the
      // streams report.
      if (!got) {
        self->End(got.error());
        co_return;
      }
      if (!self->Feed(std::span(buf.data(), *got))) co_return;
    }
  }

  static asio::awaitable<void> WriteLoop(std::shared_ptr<PumpImpl> self) {
    std::vector<uint8_t> wire;
    for (;;) {
      std::vector<uint8_t> out;
      std::vector<std::shared_ptr<Parker>> wake;
      bool draining;
      {
        std::lock_guard lock(self->mu_);
        // Only closed_ stops the writer at this point; a draining session goes on until its output
        // is empty.
        if (self->closed_) co_return;
        out = self->session_->TakeOutput();
        draining = self->draining_;
        // TakeOutput has just emptied the buffer, so this is the moment when writers blocked on it
        // can move on.
        if (!out.empty()) self->WakeWritersLocked(wake);
      }
      // The session's output has room again: blocked writers queue the next
      // batch while this one is on its way.
      for (auto& p : wake) p->Unpark();
      if (out.empty()) {
        // The previous write was awaited, so empty output means the last bytes have been handed to
        // the connection.
        if (draining) {
          self->End(Error());
          co_return;
        }
        auto woken = self->output_->Park(kNoDeadline);
        (void)co_await std::move(woken);
        continue;
      }
      wire.clear();
      // The prefix travels in the same write as the first output and is left empty afterwards, so
      // it goes out once. It is placed ahead of the padded data and is not padded itself.
      if (!self->prefix_.empty()) wire = std::exchange(self->prefix_, {});
      if (self->padding_) {
        self->pad_writer_.Write(out, wire);
      } else if (wire.empty()) {
        // Without padding or a prefix the buffer is moved rather than copied.
        wire = std::move(out);
      } else {
        wire.insert(wire.end(), out.begin(), out.end());
      }
      // One write at a time keeps the bytes in order. New output meanwhile gathers in the session,
      // whose limits then hold the stream writers back.
      auto writing = self->conn_->Write(std::as_bytes(std::span(wire)));
      auto wrote = co_await std::move(writing);
      if (!wrote) {
        // A drain that overruns its write deadline ends here as well.
        self->End(wrote.error());
        co_return;
      }
    }
  }

  // Guards the session, the waiter map and the deadlines in it, the writer queue with its claims,
  // and the closed, draining and error state. It is never held while a coroutine is suspended.
  mutable std::mutex mu_;
  std::shared_ptr<Conn> conn_;
  std::unique_ptr<lib::mux::Session> session_;
  std::vector<uint8_t> prefix_;         // writer task only
  std::vector<uint8_t> initial_input_;  // reader task only
  const bool padding_;
  lib::mux::session::PaddingWriter pad_writer_;  // writer task only
  lib::mux::session::PaddingReader pad_reader_;  // reader task only
  std::vector<uint8_t> plain_;                   // reader task only
  // An entry lives from Open or Accept until CloseStream, so a missing id means closed locally or
  // not accepted yet.
  std::unordered_map<StreamId, std::shared_ptr<Waiters>> waiters_;
  // Writers waiting for output room, in the order they blocked, with what
  // each still has to queue.
  std::deque<std::pair<StreamId, size_t>> write_blocked_;
  size_t woken_for_ = 0;  // sum of the waiters' woken_for
  // ReadLoop parks here while the session wants no input. Accept, TryRead and CloseStream wake it,
  // since each may make room.
  const std::shared_ptr<Parker> input_ = Parker::Make();
  const std::shared_ptr<Parker> output_ = Parker::Make();
  const std::shared_ptr<Parker> accept_ = Parker::Make();
  bool closed_ = false;
  bool draining_ = false;  // a violation: the last output goes out, then End
  Error error_;
  lib::runtime::Event done_;
};

// A wake caused by the deadline is not handled here: the loop goes round and TryRead returns the
// timeout, unless data has arrived in the meantime, which then wins.
asio::awaitable<Result<size_t>> MuxStream::Read(std::span<std::byte> buf) {
  auto pump = pump_;
  auto w = waiters_;
  for (;;) {
    Deadline until = kNoDeadline;
    if (auto done = pump->TryRead(id_, *w, buf, &until)) co_return std::move(*done);
    auto woken = w->reader->Park(until);
    const WakeReason why = co_await std::move(woken);
    if (why == WakeReason::kCanceled) co_return Fail(ErrCanceled());
  }
}

// Completes only when the whole buffer has been queued in the session, which does not mean that it
// was sent. If it fails midway, the bytes already queued are not reported. The caller keeps buf
// valid until then.
asio::awaitable<Result<size_t>> MuxStream::Write(std::span<const std::byte> buf) {
  auto pump = pump_;
  auto w = waiters_;
  std::span<const std::byte> rest = buf;
  for (;;) {
    Deadline until = kNoDeadline;
    if (auto done = pump->TryWrite(id_, *w, &rest, &until)) {
      if (!*done) co_return Fail(done->error());
      co_return buf.size();
    }
    auto woken = w->writer->Park(until);
    const WakeReason why = co_await std::move(woken);
    if (why == WakeReason::kCanceled) {
      pump->WriterGone(id_, *w);
      co_return Fail(ErrCanceled());
    }
  }
}

Status MuxStream::Close() { return pump_->CloseStream(id_); }
Status MuxStream::CloseWrite() { return pump_->CloseWrite(id_); }
Status MuxStream::SetReadDeadline(Deadline t) {
  pump_->SetDeadline(*waiters_, t, true);
  return {};
}
Status MuxStream::SetWriteDeadline(Deadline t) {
  pump_->SetDeadline(*waiters_, t, false);
  return {};
}
// Addresses and executor are those of the shared connection, so the streams of one pump report the
// same ones.
Address MuxStream::LocalAddr() const { return pump_->conn()->LocalAddr(); }
Address MuxStream::RemoteAddr() const { return pump_->conn()->RemoteAddr(); }
asio::any_io_executor MuxStream::Executor() const { return pump_->conn()->Executor(); }

}  // namespace

// Takes over the connection and the session. The two loops keep the pump running even if the
// caller drops the returned pointer, until End stops them.
std::shared_ptr<Pump> Pump::Start(std::shared_ptr<Conn> conn,
                                  std::unique_ptr<lib::mux::Session> session,
                                  PumpOptions options) {
  auto p = std::make_shared<PumpImpl>(std::move(conn), std::move(session), std::move(options));
  p->Run();
  return p;
}

}  // namespace tarvok::transport::mux

/*
 * Runs one HTTP/2 connection, client or server, as a few tasks around a shared session. A reading
 * task feeds incoming bytes to the session and turns its events into stream state; a writing task
 * sends what the session produces. Stream calls change the session or a stream's queue under one
 * mutex, then set an event that wakes the writer or a waiting caller. On the server a new stream
 * starts a handler task, whose response uses the same calls as a client's body. A failure or a
 * completed shutdown ends in Abort, which fails unfinished streams, closes the connection and
 * completes Done.
 */
#include "component/tls/h2_session.h"

#include <list>
#include <map>
#include <mutex>
#include <vector>

#include <fmt/format.h>

#include "lib/runtime/runtime.h"
#include "lib/runtime/sync.h"
#include "log/log.h"

namespace tarvok::component::tls {

const lib::runtime::ContextKey<common::net::Address> kH2LocalAddrKey("h2-local-addr");

namespace {
namespace asio = boost::asio;
namespace net = common::net;
namespace http2 = lib::http2;
using lib::runtime::Context;
using lib::runtime::Error;
using lib::runtime::Errorf;
using lib::runtime::Event;
using lib::runtime::Fail;
using lib::runtime::Result;
using lib::runtime::Status;

// What a stream's writer may leave queued before it waits.
constexpr size_t kWriteQueueHigh = 256 * 1024;
constexpr size_t kReadChunk = 32 * 1024;
constexpr uint32_t kCancel = 0x8;
constexpr uint32_t kInternalError = 0x2;

// Compares exactly, so the name must already be in lower case, as Respond makes it.
bool ConnectionSpecific(std::string_view name) {
  return name == "connection" || name == "keep-alive" || name == "proxy-connection" ||
         name == "transfer-encoding" || name == "upgrade";
}
}  // namespace

// Shared by the pump, the stream's owner and, on the server, the request body and the response
// writer. Its plain data is guarded by the pump's mu_; the events are waited on and set outside
// that lock.
struct H2StreamState {
  int32_t id = 0;
  // A list, unlike a deque, holds nothing while it is empty, as it is on
  // every idle stream.
  std::list<std::vector<uint8_t>> in;
  // Bytes of in.front() already handed out; back to 0 when that piece is popped.
  size_t in_off = 0;
  // The peer's END_STREAM has come; pieces still in the list are read before ErrEOF() is returned.
  bool eof = false;
  bool gone = false;          // closed on the session
  bool local_closed = false;  // END_STREAM asked for
  bool released = false;      // its owner let go
  Error err;                  // fails reads and writes
  std::optional<http2::Headers> response;
  net::Deadline read_deadline = net::kNoDeadline;
  // A waiter resets its event under mu_ after finding nothing to do, then waits. The state is
  // changed under mu_ and the event set afterwards, so a change between the reset and the wait is
  // not lost.
  Event readable;
  Event writable;
  Event headed;
  // Server side.
  lib::runtime::CancelFunc cancel;
  bool responded = false;

  // Sets all three whatever has changed; a woken task checks its own condition again and waits
  // once more if it does not hold.
  void WakeAll() const {
    readable.Set();
    writable.Set();
    headed.Set();
  }
};

// Its loops, handlers and streams hold it by shared_ptr, so it can outlive the H2Conn that started
// it.
class H2Pump : public std::enable_shared_from_this<H2Pump> {
 public:
  H2Pump(std::shared_ptr<net::Conn> conn, std::unique_ptr<http2::Session> session, bool server)
      : conn_(std::move(conn)), session_(std::move(session)), server_(server) {
    // Request contexts derive from this one, so cancelling it in Abort ends them together with the
    // idle and ping sleeps.
    std::tie(ctx_, cancel_) = lib::runtime::WithCancel(Context::Background());
  }

  // Needs a pump already owned by a shared_ptr, because of shared_from_this(). handler_ is stored
  // before the reader is spawned and ping_timeout_ before the ping loop, since they are written
  // here without mu_. A zero idle or ping_after leaves that loop out.
  void Start(std::shared_ptr<const HttpServer> handler, std::chrono::nanoseconds idle,
             std::chrono::nanoseconds ping_after = {}, std::chrono::nanoseconds ping_timeout = {}) {
    handler_ = std::move(handler);
    auto ex = conn_->Executor();
    lib::runtime::Spawn(ex, ReadLoop(shared_from_this()));
    lib::runtime::Spawn(ex, WriteLoop(shared_from_this()));
    if (idle.count() > 0) lib::runtime::Spawn(ex, IdleLoop(shared_from_this(), idle));
    ping_timeout_ = ping_timeout;
    if (ping_after.count() > 0) lib::runtime::Spawn(ex, PingLoop(shared_from_this(), ping_after));
  }

  // Client.
  Result<std::shared_ptr<H2Stream>> Open(const http2::Headers& request, bool end_stream) {
    std::shared_ptr<H2StreamState> st;
    {
      // The state is in streams_ before mu_ is let go, so the reader cannot meet an event for this
      // id without finding it.
      std::lock_guard lock(mu_);
      if (err_) return Fail(err_);
      if (goaway_) return Fail("http2: connection is going away");
      auto id = session_->SubmitRequest(request, end_stream);
      if (!id) return Fail(id.error());
      st = std::make_shared<H2StreamState>();
      st->id = *id;
      st->local_closed = end_stream;
      streams_[*id] = st;
    }
    out_ready_.Set();
    return std::make_shared<H2Stream>(shared_from_this(), st, st->id);
  }

  // The count includes streams that have closed but whose owner still holds them. The limit is
  // applied here and not in Open: with 100 streams this returns false, yet Open still submits a
  // request.
  bool CanTakeNewRequest() const {
    std::lock_guard lock(mu_);
    return !err_ && !goaway_ && streams_.size() < 100;
  }
  bool Alive() const {
    std::lock_guard lock(mu_);
    return !err_ && !goaway_;
  }

  // The first call stores its reason in err_ and later calls return at once, so the first cause is
  // the one reported. Must be called without mu_. Streams stay in the map until their owners
  // release them.
  void Abort(Error why) {
    std::vector<std::shared_ptr<H2StreamState>> woken;
    {
      std::lock_guard lock(mu_);
      if (err_) return;
      err_ = why;
      for (auto& [id, st] : streams_) {
        // A stream finished in both directions keeps its success; one that has eof but whose own
        // side is still open gets the error.
        if (!st->err && !(st->eof && st->local_closed)) st->err = why;
        st->gone = true;
        woken.push_back(st);
      }
    }
    // Done after mu_ is released: the mutex is not recursive, and what a cancellation or a wake
    // sets going may need it.
    for (auto& st : woken) {
      st->cancel();
      st->WakeAll();
    }
    cancel_();
    (void)conn_->Close();
    // Lets a waiting writer wake, see err_ and return.
    out_ready_.Set();
    // Set after the close, so that ServeHTTP2 returns with the connection already closed.
    done_.Set();
  }

  // Announces the end but lets open streams finish; the Release that empties streams_ then asks
  // for the close.
  void Shutdown() {
    bool close_now = false;
    {
      std::lock_guard lock(mu_);
      if (err_ || goaway_) return;
      goaway_ = true;
      (void)session_->GoAway(0);
      close_now = streams_.empty();
    }
    out_ready_.Set();
    if (close_now) CloseWhenFlushed();
  }

  // The stream's reader took n bytes: its window opens again.
  void Consumed(int32_t id, size_t n) {
    {
      std::lock_guard lock(mu_);
      if (!err_) (void)session_->Consume(id, n);
    }
    out_ready_.Set();
  }

  // These coroutines hold st but neither the pump nor the memory behind buf, so the caller must
  // keep both alive until the await completes.
  asio::awaitable<Result<size_t>> Read(std::shared_ptr<H2StreamState> st, std::span<std::byte> buf);
  asio::awaitable<Result<size_t>> Write(std::shared_ptr<H2StreamState> st,
                                        std::span<const std::byte> buf, bool end);
  asio::awaitable<Result<http2::Headers>> Response(std::shared_ptr<H2StreamState> st, Context ctx);
  Status CloseWrite(const std::shared_ptr<H2StreamState>& st);
  void Release(const std::shared_ptr<H2StreamState>& st, bool reset, uint32_t code = kCancel);
  void Reset(const std::shared_ptr<H2StreamState>& st, uint32_t code) { Release(st, true, code); }
  // Server: the head goes out with status and fields when not sent yet.
  Status Respond(const std::shared_ptr<H2StreamState>& st, int status,
                 const Header& fields);
  void Wake() { out_ready_.Set(); }
  void SetDeadline(const std::shared_ptr<H2StreamState>& st, net::Deadline t) {
    {
      std::lock_guard lock(mu_);
      st->read_deadline = t;
    }
    st->readable.Set();
  }

  // Borrows the pump: the caller must hold a reference until this completes, as ServeHTTP2 does
  // with its local one.
  asio::awaitable<void> Done() const {
    auto wait = done_.Wait();
    (void)co_await std::move(wait);
  }
  const std::shared_ptr<net::Conn>& Conn() const { return conn_; }
  const Context& Ctx() const { return ctx_; }

 private:
  static asio::awaitable<void> ReadLoop(std::shared_ptr<H2Pump> self);
  static asio::awaitable<void> WriteLoop(std::shared_ptr<H2Pump> self);
  static asio::awaitable<void> IdleLoop(std::shared_ptr<H2Pump> self, std::chrono::nanoseconds idle);
  static asio::awaitable<void> PingLoop(std::shared_ptr<H2Pump> self, std::chrono::nanoseconds after);
  static asio::awaitable<void> Handle(std::shared_ptr<H2Pump> self,
                                      std::shared_ptr<H2StreamState> st,
                                      std::shared_ptr<Request> req);
  // Under mu_: acts on the session's events; returns the streams to wake and
  // the requests to start.
  void Dispatch(std::vector<std::shared_ptr<H2StreamState>>& woken,
                std::vector<std::pair<std::shared_ptr<H2StreamState>,
                                      std::shared_ptr<Request>>>& started);
  // Takes mu_ itself, so it is called without the lock; Release, which already holds it, sets the
  // field directly.
  void CloseWhenFlushed() {
    std::lock_guard lock(mu_);
    close_after_flush_ = true;
  }

  std::shared_ptr<net::Conn> conn_;
  // Guards the session, the stream map, the flags, err_, the activity times and the data of each
  // stream. It must be released before any co_await.
  mutable std::mutex mu_;
  std::unique_ptr<http2::Session> session_;
  // An entry lasts until its owner calls Release, not until the stream closes on the session.
  std::map<int32_t, std::shared_ptr<H2StreamState>> streams_;
  const bool server_;
  bool goaway_ = false;
  bool close_after_flush_ = false;
  Error err_;
  Event out_ready_;
  Event done_;
  Context ctx_;
  lib::runtime::CancelFunc cancel_;
  std::shared_ptr<const HttpServer> handler_;
  // Moved forward by a new incoming request, a stream write and a release; incoming body data does
  // not move it.
  net::DeadlineClock::time_point last_active_ = net::DeadlineClock::now();
  // When bytes last came in, and when the health-check PING went out.
  net::DeadlineClock::time_point last_read_ = net::DeadlineClock::now();
  std::optional<net::DeadlineClock::time_point> ping_sent_;
  std::chrono::nanoseconds ping_timeout_{};
};

// Drains the session's events with mu_ held. Waking and spawning are left to ReadLoop through the
// two lists, to happen after the lock is released. A stream may be listed more than once, which
// merely sets its events again.
void H2Pump::Dispatch(std::vector<std::shared_ptr<H2StreamState>>& woken,
                      std::vector<std::pair<std::shared_ptr<H2StreamState>,
                                            std::shared_ptr<Request>>>& started) {
  while (auto e = session_->NextEvent()) {
    auto it = streams_.find(e->stream);
    std::shared_ptr<H2StreamState> st = it == streams_.end() ? nullptr : it->second;
    switch (e->kind) {
      case http2::Event::Kind::kHeaders:
        if (st) {
          // The first header block is kept as the response head; a later one, such as trailers, is
          // dropped and just wakes the waiters.
          if (!server_ && !st->response) st->response = std::move(e->headers);
          woken.push_back(st);
        } else if (server_ && !goaway_) {
          st = std::make_shared<H2StreamState>();
          st->id = e->stream;
          // From here the stream counts as open until Handle releases it, so IdleLoop leaves the
          // connection alone while a handler runs.
          streams_[e->stream] = st;
          auto req = std::make_shared<Request>();
          // A host field stands in for a missing :authority. If req->host is already set, it falls
          // through to the ordinary headers instead; pseudo-headers not named here are dropped.
          for (auto& h : e->headers) {
            if (h.name == ":method") req->method = h.value;
            else if (h.name == ":scheme") req->scheme = h.value;
            else if (h.name == ":authority") req->host = h.value;
            else if (h.name == ":path") req->target = h.value;
            else if (h.name == "host" && req->host.empty()) req->host = h.value;
            else if (!h.name.starts_with(":")) req->header.emplace_back(h.name, h.value);
          }
          req->proto = "HTTP/2.0";
          req->remote_addr = conn_->RemoteAddr();
          // Ends through st->cancel when this stream closes or is released, and through ctx_ when
          // the whole connection does.
          std::tie(req->ctx, st->cancel) = lib::runtime::WithCancel(
              lib::runtime::WithValue(ctx_, kH2LocalAddrKey, conn_->LocalAddr()));
          started.emplace_back(st, std::move(req));
          last_active_ = net::DeadlineClock::now();
        }
        break;
      case http2::Event::Kind::kData:
        if (st) {
          // The flow-control window is not reopened here but in Read, as bytes are taken, so a
          // slow reader holds the sender back. For a stream no longer in the map the bytes are
          // given back at once, since nobody will read them.
          st->in.push_back(std::move(e->data));
          woken.push_back(st);
        } else {
          (void)session_->Consume(e->stream, e->data.size());
        }
        break;
      case http2::Event::Kind::kEndStream:
        if (st) {
          st->eof = true;
          woken.push_back(st);
        }
        break;
      case http2::Event::Kind::kStreamClose:
        if (st) {
          st->gone = true;
          // An error set earlier, for instance by a GOAWAY, is kept. A close with code 0 counts as
          // an error only if END_STREAM had not come first.
          if (e->error_code != 0 && !st->err) {
            st->err = Errorf("http2: stream reset by peer (error code {})", e->error_code);
          } else if (!st->eof && !st->err) {
            st->err = Error::New("http2: stream closed");
          }
          st->cancel();
          woken.push_back(st);
        }
        break;
      case http2::Event::Kind::kGoAway:
        goaway_ = true;
        for (auto& [id, s] : streams_) {
          // Streams above the last id the peer names fail now: with last id 5, streams 7 and 9
          // fail while 1, 3 and 5 go on.
          if (id > e->stream && !s->err) {
            s->err = Error::New("http2: stream refused, the server is going away");
            woken.push_back(s);
          }
        }
        break;
    }
  }
}

asio::awaitable<void> H2Pump::ReadLoop(std::shared_ptr<H2Pump> self) {
  std::vector<std::byte> buf(kReadChunk);
  for (;;) {
    auto read = self->conn_->Read(buf);
    auto n = co_await std::move(read);
    if (!n) {
      // An end of input cuts unfinished streams short, so they get ErrUnexpectedEOF() and cannot
      // mistake it for the normal end of a body.
      self->Abort(Is(n.error(), lib::runtime::ErrEOF())
                     ? Error::Wrap("http2: connection closed", lib::runtime::ErrUnexpectedEOF())
                     : n.error());
      co_return;
    }
    std::vector<std::shared_ptr<H2StreamState>> woken;
    std::vector<std::pair<std::shared_ptr<H2StreamState>, std::shared_ptr<Request>>>
        started;
    Status received;
    {
      std::lock_guard lock(self->mu_);
      if (self->err_) co_return;
      self->last_read_ = net::DeadlineClock::now();
      // The status is looked at after Dispatch, so events produced before the bad input still
      // reach their streams.
      received = self->session_->Receive(
          std::span(reinterpret_cast<const uint8_t*>(buf.data()), *n));
      self->Dispatch(woken, started);
    }
    // Receiving can queue replies, such as SETTINGS or PING acknowledgements, for the writer to
    // send.
    self->out_ready_.Set();
    for (auto& st : woken) st->WakeAll();
    // A task per request keeps a slow handler from stopping the reader, which the other streams
    // depend on.
    for (auto& [st, req] : started) {
      lib::runtime::Spawn(self->conn_->Executor(), Handle(self, st, req));
    }
    if (!received) {
      // The session has queued its GOAWAY; let it leave, then end.
      self->CloseWhenFlushed();
      self->out_ready_.Set();
      // Reads no more, but stays until the writer has drained the output and called Abort.
      auto wait = self->done_.Wait();
      (void)co_await std::move(wait);
      co_return;
    }
  }
}

// The one task that writes to conn_, so bytes leave in the order the session produced them.
asio::awaitable<void> H2Pump::WriteLoop(std::shared_ptr<H2Pump> self) {
  std::vector<uint8_t> out;
  for (;;) {
    bool close = false;
    {
      std::lock_guard lock(self->mu_);
      if (self->err_) co_return;
      auto o = self->session_->Output();
      // Copied because the write below awaits without mu_, and other tasks may change the session
      // meanwhile.
      out.assign(o.begin(), o.end());
      self->session_->Flushed();
      if (out.empty()) {
        // Looked at only when no output is left, so a queued GOAWAY or response goes out before
        // the close.
        close = self->close_after_flush_ || !self->session_->Alive();
        // Reset under the lock that saw the output empty: output queued later is followed by a
        // Set, which ends the wait.
        if (!close) self->out_ready_.Reset();
      }
    }
    if (close) {
      self->Abort(Error::New("http2: connection closed"));
      co_return;
    }
    if (out.empty()) {
      auto wait = self->out_ready_.Wait();
      (void)co_await std::move(wait);
      continue;
    }
    auto write = self->conn_->Write(std::as_bytes(std::span(out)));
    auto written = co_await std::move(write);
    if (!written) {
      self->Abort(written.error());
      co_return;
    }
    std::vector<std::shared_ptr<H2StreamState>> streams;
    {
      std::lock_guard lock(self->mu_);
      for (auto& [id, st] : self->streams_) streams.push_back(st);
    }
    // Output taken from the session may have brought a stream's queue below kWriteQueueHigh;
    // writers still above it wait for the next round.
    for (auto& st : streams) st->writable.Set();
  }
}

// Checks once per idle period, so the close comes between one and about two periods after the last
// activity. With idle at 60 s and activity at 10 s, the check at 60 s sees 50 s and passes; the
// one at 120 s sees 110 s and shuts down.
asio::awaitable<void> H2Pump::IdleLoop(std::shared_ptr<H2Pump> self, std::chrono::nanoseconds idle) {
  for (;;) {
    auto sleep = lib::runtime::Sleep(self->ctx_, idle);
    auto slept = co_await std::move(sleep);
    if (!slept) co_return;
    bool idle_now = false;
    {
      std::lock_guard lock(self->mu_);
      idle_now = self->streams_.empty() && net::DeadlineClock::now() - self->last_active_ >= idle;
    }
    if (idle_now) {
      self->Shutdown();
      co_return;
    }
  }
}

// With after at 30 s and a timeout of 15 s, a peer silent since 0 is pinged at 30 s and checked at
// 45 s. If bytes came at 31 s, the ping is cleared and the next check is at 61 s; if none came,
// the connection is aborted.
asio::awaitable<void> H2Pump::PingLoop(std::shared_ptr<H2Pump> self, std::chrono::nanoseconds after) {
  for (;;) {
    net::DeadlineClock::time_point wake;
    {
      std::lock_guard lock(self->mu_);
      wake = self->ping_sent_ ? *self->ping_sent_ + self->ping_timeout_ : self->last_read_ + after;
    }
    const auto now = net::DeadlineClock::now();
    if (wake > now) {
      auto sleep = lib::runtime::Sleep(self->ctx_, wake - now);
      if (!co_await std::move(sleep)) co_return;
    }
    bool dead = false;
    {
      std::lock_guard lock(self->mu_);
      if (self->err_) co_return;
      const auto t = net::DeadlineClock::now();
      // Whatever bytes arrive count as the answer, not just the PING acknowledgement.
      if (self->ping_sent_ && self->last_read_ >= *self->ping_sent_) self->ping_sent_.reset();
      if (self->ping_sent_) {
        dead = t - *self->ping_sent_ >= self->ping_timeout_;
      } else if (t - self->last_read_ >= after) {
        if (self->session_->Ping()) self->ping_sent_ = t;
      }
    }
    if (dead) {
      self->Abort(Error::Wrap("http2: the peer did not answer a ping", lib::runtime::ErrTimeout()));
      co_return;
    }
    self->out_ready_.Set();
  }
}

// Returns what is queued, up to the size of buf, without waiting to fill it; waits only when there
// is nothing to return.
asio::awaitable<Result<size_t>> H2Pump::Read(std::shared_ptr<H2StreamState> st,
                                             std::span<std::byte> buf) {
  for (;;) {
    size_t n = 0;
    net::Deadline deadline;
    {
      std::lock_guard lock(mu_);
      // One call may span several pieces. With pieces of 10 and 6 bytes and room for 12, it takes
      // 10, pops that piece, then takes 2 and leaves in_off at 2; the next call returns the
      // remaining 4.
      while (!st->in.empty() && n < buf.size()) {
        auto& front = st->in.front();
        size_t take = std::min(buf.size() - n, front.size() - st->in_off);
        std::memcpy(buf.data() + n, front.data() + st->in_off, take);
        n += take;
        st->in_off += take;
        if (st->in_off == front.size()) {
          st->in.pop_front();
          st->in_off = 0;
        }
      }
      if (n > 0) {
        // A stream closed meanwhile still owes its bytes to the connection's
        // window (Consume gives them back there).
        if (!err_) (void)session_->Consume(st->id, n);
      } else {
        // The order matters: queued bytes come first, then the normal end, then an error, and a
        // passed deadline last. A body that arrived in full is thus readable even if the stream
        // failed afterwards.
        if (st->eof) co_return Fail(lib::runtime::ErrEOF());
        if (st->err) co_return Fail(st->err);
        if (buf.empty()) co_return size_t{0};
        deadline = st->read_deadline;
        if (deadline != net::kNoDeadline && deadline <= net::DeadlineClock::now()) {
          co_return Fail(lib::runtime::ErrTimeout());
        }
        st->readable.Reset();
      }
    }
    if (n > 0) {
      out_ready_.Set();
      co_return n;
    }
    if (deadline == net::kNoDeadline) {
      auto wait = st->readable.Wait();
      (void)co_await std::move(wait);
    } else {
      // The outcome of the wait is ignored: the next pass compares the deadline with the clock
      // again, and a deadline changed meanwhile is picked up there.
      auto [ctx, cancel] = lib::runtime::WithDeadline(Context::Background(), deadline);
      auto wait = st->readable.Wait(ctx);
      (void)co_await std::move(wait);
      cancel();
    }
  }
}

// Success means the bytes are queued in the session, not that they have been sent. The buffer is
// queued whole or not at all.
asio::awaitable<Result<size_t>> H2Pump::Write(std::shared_ptr<H2StreamState> st,
                                              std::span<const std::byte> buf, bool end) {
  for (;;) {
    {
      std::lock_guard lock(mu_);
      if (st->err) co_return Fail(st->err);
      if (st->local_closed || st->gone) co_return Fail(lib::runtime::ErrClosedPipe());
      // The limit is tested before adding buf, so one write can exceed it: with 262143 bytes
      // queued, a write of 64 KiB is still accepted, and the next one waits.
      if (session_->Queued(st->id) < kWriteQueueHigh) {
        auto sent = session_->SendData(
            st->id, std::span(reinterpret_cast<const uint8_t*>(buf.data()), buf.size()), end);
        if (!sent) co_return Fail(sent.error());
        if (end) st->local_closed = true;
        last_active_ = net::DeadlineClock::now();
        break;
      }
      st->writable.Reset();
    }
    auto wait = st->writable.Wait();
    (void)co_await std::move(wait);
  }
  out_ready_.Set();
  co_return buf.size();
}

// The head stays stored, so a repeated call returns it again. It is checked before the error, so a
// head that arrived before a reset is still delivered.
asio::awaitable<Result<http2::Headers>> H2Pump::Response(std::shared_ptr<H2StreamState> st,
                                                         Context ctx) {
  for (;;) {
    {
      std::lock_guard lock(mu_);
      if (st->response) co_return *st->response;
      if (st->err) co_return Fail(st->err);
      if (st->gone) co_return Fail("http2: stream closed before its response");
      st->headed.Reset();
    }
    auto wait = st->headed.Wait(ctx);
    auto waited = co_await std::move(wait);
    if (!waited) co_return Fail(waited.error());
  }
}

// Closing a side that is already closed, or whose stream or connection has gone, succeeds and does
// nothing.
Status H2Pump::CloseWrite(const std::shared_ptr<H2StreamState>& st) {
  {
    std::lock_guard lock(mu_);
    if (st->local_closed || st->gone || err_) return {};
    st->local_closed = true;
    if (auto sent = session_->SendData(st->id, {}, true); !sent) return sent;
  }
  out_ready_.Set();
  return {};
}

// Gives up the owner's hold on the stream; repeated calls return at once, so Reset followed by the
// destructor is fine. After it, reads and writes fail, except that a body already ended still
// reads as ErrEOF().
void H2Pump::Release(const std::shared_ptr<H2StreamState>& st, bool reset, uint32_t code) {
  bool close = false;
  {
    std::lock_guard lock(mu_);
    if (st->released) return;
    st->released = true;
    if (!st->err) st->err = lib::runtime::ErrClosed();
    if (!st->gone && !err_ && reset) (void)session_->ResetStream(st->id, code);
    // What arrived and will never be read still counts against the
    // connection's window: give it back, or the window shrinks for good.
    size_t unread = 0;
    for (const auto& piece : st->in) unread += piece.size();
    // Read has already given back the first in_off bytes. With pieces of 10 and 6 bytes and in_off
    // at 2, 14 are returned.
    unread -= std::min(unread, st->in_off);
    if (unread > 0 && !err_) (void)session_->Consume(st->id, unread);
    st->in.clear();
    st->in_off = 0;
    // Data that arrives for this id from now on finds no entry, and Dispatch hands it straight
    // back to the window.
    streams_.erase(st->id);
    close = goaway_ && streams_.empty();
    last_active_ = net::DeadlineClock::now();
    // The last stream after a GOAWAY asks for the close; the writer first sends what is still
    // queued, such as the end of this response.
    if (close) close_after_flush_ = true;
  }
  st->cancel();
  st->WakeAll();
  out_ready_.Set();
}

// Submits the head once; later calls return success without looking at status or fields, so
// changes made after the first body write have no effect. A status of 0 becomes 200.
Status H2Pump::Respond(const std::shared_ptr<H2StreamState>& st, int status,
                       const Header& fields) {
  {
    std::lock_guard lock(mu_);
    if (st->responded) return {};
    if (err_) return Fail(err_);
    if (st->gone) return Fail(st->err ? st->err : lib::runtime::ErrClosedPipe());
    st->responded = true;
    http2::Headers h{{":status", std::to_string(status == 0 ? 200 : status)}};
    for (const auto& [name, value] : fields) {
      std::string lower = name;
      // HTTP/2 field names must be in lower case. The cast matters because std::tolower is
      // undefined for negative char values other than EOF.
      for (auto& c : lower) c = char(std::tolower(static_cast<unsigned char>(c)));
      // HTTP/2 peers treat these as a protocol error.
      if (lower.empty() || lower.front() == ':' || ConnectionSpecific(lower)) continue;
      h.push_back({std::move(lower), value});
    }
    // The false leaves the stream open even when there is no body; CloseWrite ends it.
    if (auto st2 = session_->SubmitResponse(st->id, h, false); !st2) return st2;
  }
  out_ready_.Set();
  return {};
}

namespace {

class H2Body final : public Body {
 public:
  H2Body(std::shared_ptr<H2Pump> pump, std::shared_ptr<H2StreamState> st)
      : pump_(std::move(pump)), st_(std::move(st)) {}
  asio::awaitable<Result<size_t>> Read(std::span<std::byte> buf) override {
    return pump_->Read(st_, buf);
  }

 private:
  std::shared_ptr<H2Pump> pump_;
  std::shared_ptr<H2StreamState> st_;
};

// Collects status and fields until the first Write, Flush or Finish sends them as the head.
class H2ResponseWriter final : public ResponseWriter {
 public:
  H2ResponseWriter(std::shared_ptr<H2Pump> pump, std::shared_ptr<H2StreamState> st)
      : pump_(std::move(pump)), st_(std::move(st)) {}
  Header& ResponseHeader() override { return header_; }
  // The first non-zero status is kept; later calls are ignored.
  void WriteHeader(int status) override {
    if (status_ == 0) status_ = status;
  }
  asio::awaitable<Status> Write(std::span<const std::byte> data) override {
    if (auto st = pump_->Respond(st_, status_, header_); !st) co_return st;
    auto write = pump_->Write(st_, data, false);
    auto written = co_await std::move(write);
    if (!written) co_return Fail(written.error());
    co_return Status{};
  }
  // Makes sure the head is submitted and wakes the writer, but does not wait for the bytes to
  // leave.
  asio::awaitable<Status> Flush() override {
    auto st = pump_->Respond(st_, status_, header_);
    pump_->Wake();
    co_return st;
  }
  // After the handler: the head if not sent, then the end of the body.
  void Finish() {
    (void)pump_->Respond(st_, status_, header_);
    (void)pump_->CloseWrite(st_);
  }

 private:
  std::shared_ptr<H2Pump> pump_;
  std::shared_ptr<H2StreamState> st_;
  Header header_;
  int status_ = 0;
};

}  // namespace

// Runs one request from handler call to release. The body and the writer share st, so a handler
// that keeps them afterwards gets errors or the end of the body, not a dangling stream.
asio::awaitable<void> H2Pump::Handle(std::shared_ptr<H2Pump> self,
                                     std::shared_ptr<H2StreamState> st,
                                     std::shared_ptr<Request> req) {
  req->body = std::make_shared<H2Body>(self, st);
  auto w = std::make_shared<H2ResponseWriter>(self, st);
  bool failed = false;
  try {
    auto handle = self->handler_->handler(w, req);
    co_await std::move(handle);
  } catch (const std::exception& e) {
    log::Errorln("http2: panic serving {}: {}", self->conn_->RemoteAddr().String(), e.what());
    failed = true;
  }
  if (failed) {
    // A reset rather than Finish, so the client cannot take a partly written response for a
    // complete one.
    self->Reset(st, kInternalError);
    co_return;
  }
  w->Finish();
  // No reset after the response: it would overtake the response's frames.
  // A body the client still sends is taken and dropped until it ends.
  self->Release(st, false);
}

H2Stream::H2Stream(std::shared_ptr<H2Pump> pump, std::shared_ptr<H2StreamState> st, int32_t id)
    : pump_(std::move(pump)), st_(std::move(st)), id_(id) {}

// Dropping the last reference cancels an exchange still in progress; a stream already closed on
// the session is not reset.
H2Stream::~H2Stream() { pump_->Release(st_, true); }

asio::awaitable<Result<http2::Headers>> H2Stream::Response(Context ctx) {
  return pump_->Response(st_, std::move(ctx));
}
asio::awaitable<Result<size_t>> H2Stream::Read(std::span<std::byte> buf) {
  return pump_->Read(st_, buf);
}
asio::awaitable<Result<size_t>> H2Stream::Write(std::span<const std::byte> buf) {
  return pump_->Write(st_, buf, false);
}
Status H2Stream::CloseWrite() { return pump_->CloseWrite(st_); }
void H2Stream::Reset() { pump_->Release(st_, true); }
void H2Stream::SetReadDeadline(net::Deadline t) {
  // Under no lock of the pump's: one field, read under the pump's lock by
  // the reader; the wake makes the reader look again.
  pump_->SetDeadline(st_, t);
}

Result<std::shared_ptr<H2Conn>> H2Conn::Client(std::shared_ptr<net::Conn> conn,
                                               http2::Settings settings,
                                               std::chrono::nanoseconds ping_after,
                                               std::chrono::nanoseconds ping_timeout) {
  auto session = http2::Session::NewClient(settings);
  if (!session) return Fail(session.error());
  auto pump = std::make_shared<H2Pump>(std::move(conn), std::move(*session), false);
  // A client has no handler and no idle limit; it stays up until it is closed, shut down or fails.
  pump->Start(nullptr, std::chrono::nanoseconds(0), ping_after, ping_timeout);
  return std::shared_ptr<H2Conn>(new H2Conn(std::move(pump)));
}

asio::awaitable<void> ServeHTTP2(std::shared_ptr<net::Conn> conn, std::shared_ptr<const HttpServer> server,
                                 std::chrono::nanoseconds idle_timeout) {
  auto session = http2::Session::NewServer({});
  if (!session) {
    (void)conn->Close();
    co_return;
  }
  // The local reference keeps the pump alive for the wait on Done() below.
  auto pump = std::make_shared<H2Pump>(std::move(conn), std::move(*session), true);
  pump->Start(std::move(server), idle_timeout);
  auto done = pump->Done();
  co_await std::move(done);
}

// Streams still held by others fail with this error, unless an earlier Abort has already given the
// connection its reason.
H2Conn::~H2Conn() { pump_->Abort(Error::New("http2: client connection closed")); }

Result<std::shared_ptr<H2Stream>> H2Conn::Open(const http2::Headers& request, bool end_stream) {
  return pump_->Open(request, end_stream);
}
bool H2Conn::CanTakeNewRequest() const { return pump_->CanTakeNewRequest(); }
bool H2Conn::Alive() const { return pump_->Alive(); }
void H2Conn::Close(Error why) { pump_->Abort(std::move(why)); }
void H2Conn::Shutdown() { pump_->Shutdown(); }
asio::awaitable<void> H2Conn::Done() const { return pump_->Done(); }
net::Address H2Conn::LocalAddr() const { return pump_->Conn()->LocalAddr(); }
net::Address H2Conn::RemoteAddr() const { return pump_->Conn()->RemoteAddr(); }

}  // namespace tarvok::component::tls

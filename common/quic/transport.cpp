/*
 * Runs QUIC connections over one datagram socket, with the engines driven on a strand that the
 * transport and its connections share. ReadLoop finds the connection for each datagram by its
 * destination ID, feeds the engine and then calls Process, which handles events, wakes waiting
 * coroutines, queues output for WriteLoop and rearms the timer. Calls such as AcceptStream try
 * once on the strand and, when nothing is ready, wait for a wake and try again. A connection whose
 * engine has closed leaves through Finish, which removes its routes and the transport's reference.
 */
#include "common/quic/transport.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>

#include "common/quic/batch.h"
#include "common/quic/stream.h"
#include "lib/quic/packet.h"

namespace tarvok::common::quic {

namespace asio = boost::asio;
using Wakeup = net::deadline::detail::Wakeup;

// Nanoseconds of the steady clock. ArmTimer turns engine times back into steady_clock time points,
// so both must keep to the same clock.
q::Time Now() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

namespace {

// Handed to an engine only when it is created. Timers use Now, which does not jump when the system
// time is set.
q::WallTime Wall() { return std::chrono::system_clock::now(); }

// Allocated once and never freed, so the reference stays valid even while static objects are being
// destroyed at exit.
const Error& ErrTransportClosed() {
  static const Error& e = *new Error(Error::Sentinel("quic: transport closed"));
  return e;
}


net::Address UDPAddress(const lib::netip::AddrPort& ap) { return net::Address::IP("udp", ap); }

}  // namespace

// Connection.

Connection::Connection(std::shared_ptr<Transport> t, std::unique_ptr<q::Connection> engine, net::Address remote)
    : t_(std::move(t)),
      strand_(t_->strand_),
      q_(std::move(engine)),
      remote_(std::move(remote)),
      timer_(strand_),
      hs_waiters_(WaitList::Make()),
      bidi_waiters_(WaitList::Make()),
      uni_waiters_(WaitList::Make()),
      dgram_waiters_(WaitList::Make()),
      done_waiters_(WaitList::Make()) {}

Connection::~Connection() = default;

// The engine's own error comes first. Without one, a connection that finished while its engine was
// not closing, as when ReadLoop stops and calls Finish, reports ErrTransportClosed; otherwise the
// result is ErrClosed.
Error Connection::EndErr() const {
  if (!q_->Err().Ok()) return q_->Err();
  return finished_ && !q_->Closing() ? ErrTransportClosed() : lib::runtime::ErrClosed();
}

bool Connection::IsClient() const { return q_->IsClient(); }

std::string Connection::NegotiatedProtocol() const {
  // Process writes alpn_ on the strand while callers may read it from other threads.
  std::lock_guard lock(alpn_mu_);
  return alpn_;
}

net::Address Connection::LocalAddr() const { return t_->pc_->LocalAddr(); }

// The map holds weak pointers, so null means nobody uses the stream any more. The dead entry is
// erased on the way, which is why this belongs on the strand.
std::shared_ptr<Stream> Connection::StreamFor(uint64_t id) {
  auto it = streams_.find(id);
  if (it == streams_.end()) return nullptr;
  auto s = it->second.lock();
  if (!s) streams_.erase(it);
  return s;
}

void Connection::WakeAll() {
  for (auto& [id, w] : streams_) {
    // Locked in place rather than through StreamFor, whose erase would invalidate the iterator of
    // this loop.
    if (auto s = w.lock()) {
      s->read_waker_->Wake();
      s->write_waker_->Wake();
    }
  }
  hs_waiters_->Wake();
  bidi_waiters_->Wake();
  uni_waiters_->Wake();
  dgram_waiters_->Wake();
  done_waiters_->Wake();
}

// Has to follow whatever changes the engine, on the strand: until it runs, events wake nobody,
// output stays in the engine and the timer keeps its old time.
void Connection::Process() {
  if (finished_) return;
  // Finish makes the transport drop its reference, which may be the last one; this copy keeps the
  // object alive to the end of the call.
  const auto self = shared_from_this();
  // A second round handles events raised while the first was sending, and sends what they made
  // possible.
  for (int round = 0; round < 2; ++round) {
    while (auto ev = q_->PollEvent()) {
      using K = q::Event::Kind;
      switch (ev->kind) {
        case K::kHandshakeComplete: {
          std::lock_guard lock(alpn_mu_);
          // Set before the wake, so a caller returning from Handshake already finds the protocol.
          alpn_ = q_->TLSState().negotiated_protocol;
          hs_waiters_->Wake();
          break;
        }
        // Bit 0x2 of a stream ID marks a unidirectional stream: 3 & 2 is 2 and wakes uni_waiters_,
        // 4 & 2 is 0 and wakes bidi_waiters_.
        case K::kStreamOpened:
          ((ev->stream & 2) ? uni_waiters_ : bidi_waiters_)->Wake();
          break;
        case K::kStreamReadable:
          if (auto s = StreamFor(ev->stream)) s->read_waker_->Wake();
          break;
        case K::kStreamWritable:
          if (auto s = StreamFor(ev->stream)) s->write_waker_->Wake();
          break;
        case K::kDatagram:
          dgram_waiters_->Wake();
          break;
        case K::kIDAdded:
          // Kept here as well as in the transport, so Finish can take out each route that is still
          // in place.
          routes_.push_back(ev->id);
          t_->Route(ev->id, self);
          break;
        case K::kIDRetired:
          std::erase(routes_, ev->id);
          t_->Unroute(ev->id, this);
          break;
        // Nothing to do yet: the Closed() test below calls Finish after the last datagrams are
        // queued.
        case K::kClosed:
          break;
        case K::kEarlyDataRejected:
          early_rejected_.store(true);
          break;
      }
    }
    const q::Time now = Now();
    while (auto d = q_->Send(now)) t_->Queue(std::move(*d));
  }
  // Comes after the sending rounds, so a closing datagram is queued before the connection gives up
  // its routes.
  if (q_->Closed()) {
    Finish();
    return;
  }
  ArmTimer();
}

void Connection::ArmTimer() {
  const auto next = q_->NextTimer();
  // Process runs after each batch of input, and often the next time has not moved; the pending
  // wait then stays as it is.
  if (next == armed_) return;
  armed_ = next;
  // Cancelling does not stop a handler that is already queued with success. If wait 5 has expired
  // and the timer is rearmed as 6, handler 5 sees the mismatch and returns.
  const uint64_t gen = ++timer_generation_;
  if (!next) {
    timer_.cancel();
    return;
  }
  timer_.expires_at(std::chrono::steady_clock::time_point(std::chrono::nanoseconds(*next)));
  // A weak pointer, so a pending timer does not keep the connection alive.
  timer_.async_wait([w = weak_from_this(), gen](const boost::system::error_code& ec) {
    auto c = w.lock();
    if (ec || !c || c->timer_generation_ != gen || c->finished_) return;
    // This wait is used up. Left set, armed_ could equal the next time asked for, and ArmTimer
    // would return without arming anything.
    c->armed_.reset();
    c->q_->OnTimer(Now());
    c->Process();
  });
}

// Reached from Process when the engine has closed and from the end of ReadLoop when the socket
// has; the flag makes a second call do nothing.
void Connection::Finish() {
  if (finished_) return;
  finished_ = true;
  timer_.cancel();
  for (const auto& id : routes_) t_->Unroute(id, this);
  routes_.clear();
  // finished_ is already set, so the calls woken here find the connection ended when they try
  // again.
  WakeAll();
  // Comes last, as it may drop the transport's reference and, for an owned socket, close it.
  t_->Forget(shared_from_this());
}

boost::asio::awaitable<Status> Connection::Handshake(net::Deadline deadline) {
  for (;;) {
    uint64_t epoch = 0;  // written on the strand while we are suspended
    auto attempt = Exec([this, &epoch]() -> std::optional<Status> {
      // Read in the same strand step as the test below. A wake from Process after this step
      // changes the epoch, so Wait does not sleep through it.
      epoch = hs_waiters_->Epoch();
      if (q_->HandshakeComplete()) return Status{};
      if (Ended()) return Status(std::unexpected(EndErr()));
      // No value means neither done nor failed: the coroutine waits and tries again. A wake is
      // only a hint, never the answer.
      return std::nullopt;
    });
    auto st = co_await std::move(attempt);
    if (st) co_return *st;
    auto woken = hs_waiters_->Wait(epoch, deadline);
    auto w = co_await std::move(woken);
    if (w == Wakeup::kCanceled) co_return std::unexpected(lib::runtime::ErrCanceled());
    if (w == Wakeup::kDeadline) co_return std::unexpected(lib::runtime::ErrTimeout());
  }
}

// Does not wait for room: when the engine refuses another stream, its error goes straight to the
// caller.
boost::asio::awaitable<Result<std::shared_ptr<Stream>>> Connection::OpenStream(bool bidi) {
  auto attempt = Exec([this, bidi]() -> Result<std::shared_ptr<Stream>> {
    if (Ended()) return std::unexpected(EndErr());
    auto id = q_->OpenStream(bidi);
    if (!id) return std::unexpected(id.error());
    auto s = std::make_shared<Stream>(shared_from_this(), *id);
    // Stored as a weak pointer. The stream holds the connection, so a strong one would keep both
    // alive in a cycle.
    streams_[*id] = s;
    return s;
  });
  auto result = co_await std::move(attempt);
  co_return result;
}

boost::asio::awaitable<Result<std::shared_ptr<Stream>>> Connection::AcceptStream(bool bidi, net::Deadline deadline) {
  for (;;) {
    uint64_t epoch = 0;
    auto attempt = Exec([this, bidi, &epoch]() -> std::optional<Result<std::shared_ptr<Stream>>> {
      epoch = (bidi ? bidi_waiters_ : uni_waiters_)->Epoch();
      if (finished_) return Result<std::shared_ptr<Stream>>(std::unexpected(EndErr()));
      if (auto id = q_->AcceptStream(bidi)) {
        auto s = std::make_shared<Stream>(shared_from_this(), *id);
        streams_[*id] = s;
        return s;
      }
      // Tested after the engine was asked, so a stream the peer had already opened is handed out
      // before the end is reported. Only a finished connection, above, refuses at once.
      if (Ended()) return Result<std::shared_ptr<Stream>>(std::unexpected(EndErr()));
      return std::nullopt;
    });
    auto r = co_await std::move(attempt);
    if (r) co_return std::move(*r);
    auto& waiters = bidi ? bidi_waiters_ : uni_waiters_;
    auto opened = waiters->Wait(epoch, deadline);
    auto w = co_await std::move(opened);
    if (w == Wakeup::kCanceled) co_return std::unexpected(lib::runtime::ErrCanceled());
    if (w == Wakeup::kDeadline) co_return std::unexpected(lib::runtime::ErrTimeout());
  }
}

// The caller's bytes must stay valid until this returns. Success means the engine took the
// datagram, not that it arrived.
boost::asio::awaitable<Status> Connection::SendDatagram(std::span<const uint8_t> data) {
  auto attempt = Exec([this, data]() -> Status {
    if (Ended()) return std::unexpected(EndErr());
    auto st = q_->SendDatagram(data);
    Process();
    return st;
  });
  auto result = co_await std::move(attempt);
  co_return result;
}

boost::asio::awaitable<Result<q::Bytes>> Connection::ReceiveDatagram(net::Deadline deadline) {
  for (;;) {
    uint64_t epoch = 0;
    auto attempt = Exec([this, &epoch]() -> std::optional<Result<q::Bytes>> {
      epoch = dgram_waiters_->Epoch();
      // Taken before the test for the end, so datagrams received earlier can still be read after
      // the connection has ended.
      if (auto d = q_->ReceiveDatagram()) return Result<q::Bytes>(std::move(*d));
      if (Ended()) return Result<q::Bytes>(std::unexpected(EndErr()));
      return std::nullopt;
    });
    auto r = co_await std::move(attempt);
    if (r) co_return std::move(*r);
    auto woken = dgram_waiters_->Wait(epoch, deadline);
    auto w = co_await std::move(woken);
    if (w == Wakeup::kCanceled) co_return std::unexpected(lib::runtime::ErrCanceled());
    if (w == Wakeup::kDeadline) co_return std::unexpected(lib::runtime::ErrTimeout());
  }
}

boost::asio::awaitable<size_t> Connection::MaxDatagramPayload() {
  auto attempt = Exec([this] { return q_->MaxDatagramPayload(); });
  auto result = co_await std::move(attempt);
  co_return result;
}

// Returns at once and can be called from any thread; the posted work holds the connection until it
// has run.
void Connection::Close(uint64_t code, std::string reason) {
  asio::post(strand_, [self = shared_from_this(), code, reason = std::move(reason)] {
    // A close already under way keeps its first code and reason.
    if (!self->q_->Closing()) self->q_->Close(code, reason);
    self->Process();
    // Finish wakes the waiters only once the engine is fully closed, which can be later than this,
    // so they are woken here to look at the new state.
    self->WakeAll();
  });
}

// Waits for the full end, not just for the start of closing, and returns the reason. There is no
// deadline, so a wake or a cancel is what ends the wait.
boost::asio::awaitable<Error> Connection::Done() {
  for (;;) {
    uint64_t epoch = 0;
    auto attempt = Exec([this, &epoch]() -> std::optional<Error> {
      epoch = done_waiters_->Epoch();
      if (finished_ || q_->Closed()) return EndErr();
      return std::nullopt;
    });
    auto r = co_await std::move(attempt);
    if (r) co_return *r;
    auto woken = done_waiters_->Wait(epoch, net::kNoDeadline);
    auto w = co_await std::move(woken);
    if (w == Wakeup::kCanceled) co_return lib::runtime::ErrCanceled();
  }
}

// Listener.

Listener::Listener(std::shared_ptr<Transport> t, std::shared_ptr<const q::Config> cfg)
    : t_(std::move(t)), cfg_(std::move(cfg)), waiters_(WaitList::Make()) {}

Listener::~Listener() { (void)Close(); }

boost::asio::awaitable<Result<std::shared_ptr<Connection>>> Listener::Accept(net::Deadline deadline) {
  for (;;) {
    using Try = std::optional<Result<std::shared_ptr<Connection>>>;
    uint64_t epoch = 0;
    auto attempt = detail::RunOn<Try>(t_->strand_, [this, &epoch]() -> Try {
      epoch = waiters_->Epoch();
      // Looked at before the closed flags, so connections queued before a Close are still handed
      // out. Their handshake may still be running, since AcceptNew queues them on the first
      // packet.
      if (!ready_.empty()) {
        auto c = std::move(ready_.front());
        ready_.pop_front();
        return Result<std::shared_ptr<Connection>>(std::move(c));
      }
      if (closed_.load() || t_->closed_.load()) {
        return Result<std::shared_ptr<Connection>>(std::unexpected(lib::runtime::ErrClosed()));
      }
      return std::nullopt;
    });
    auto r = co_await std::move(attempt);
    if (r) co_return std::move(*r);
    auto woken = waiters_->Wait(epoch, deadline);
    auto w = co_await std::move(woken);
    if (w == Wakeup::kCanceled) co_return std::unexpected(lib::runtime::ErrCanceled());
    if (w == Wakeup::kDeadline) co_return std::unexpected(lib::runtime::ErrTimeout());
  }
}

Status Listener::Close() {
  if (closed_.exchange(true)) return {};
  {
    std::lock_guard lock(t_->listen_mu_);
    // Called from the destructor, the weak pointer has already expired and lock() gives null,
    // hence the second test. When another live listener has taken the slot, neither holds and its
    // registration stays.
    if (t_->listener_.lock().get() == this || t_->listener_.expired()) {
      t_->listener_.reset();
      t_->listen_cfg_.reset();
    }
  }
  // Captures the wait list and not the listener, which may be in its destructor.
  asio::post(t_->strand_, [w = waiters_] { w->Wake(); });
  return {};
}

net::Address Listener::Addr() const { return t_->pc_->LocalAddr(); }

// Transport.

Transport::Transport(std::shared_ptr<net::PacketConn> pc, TransportOptions opts)
    : pc_(std::move(pc)), opts_(opts), strand_(asio::make_strand(pc_->Executor())) {}

Transport::~Transport() = default;

// Start is a separate step because ReadLoop calls shared_from_this, which needs a shared_ptr to
// own the object already; a constructor could not do it.
std::shared_ptr<Transport> Transport::Make(std::shared_ptr<net::PacketConn> pc, TransportOptions opts) {
  auto t = std::shared_ptr<Transport>(new Transport(std::move(pc), opts));
  t->Start();
  return t;
}

void Transport::Start() {
  auto batch = std::make_unique<BatchSocket>(*pc_, opts_.gso, opts_.gro, opts_.ecn);
  // Left null when batching is not available; both loops then move one datagram at a time through
  // pc_.
  if (batch->Available()) batch_ = std::move(batch);
  asio::co_spawn(strand_, ReadLoop(), asio::detached);
}

// An atomic copy of the size of conns_, readable without going through the strand.
size_t Transport::ConnectionCount() const { return count_.load(); }

// The first use fixes the length: after 8, another 8 passes and 5 fails. Short-header packets do
// not carry the length of their ID, so OnDatagram needs one value for all.
Status Transport::UseIDLength(size_t len) {
  if (id_len_ == 0) id_len_ = len;
  if (id_len_ != len) return lib::runtime::Fail("quic: connections on one transport need one connection ID length");
  return {};
}

boost::asio::awaitable<Result<std::shared_ptr<Connection>>> Transport::Dial(net::Address to,
                                                                           std::shared_ptr<const q::Config> cfg) {
  auto dial = DialImpl(to, std::move(cfg), false);
  co_return co_await std::move(dial);
}

// Returns before the handshake ends when the engine has early data pending, and otherwise behaves
// as Dial. If the server turns the early data down, Process sets early_rejected_.
boost::asio::awaitable<Result<std::shared_ptr<Connection>>> Transport::DialEarly(
    net::Address to, std::shared_ptr<const q::Config> cfg) {
  auto dial = DialImpl(to, std::move(cfg), true);
  co_return co_await std::move(dial);
}

boost::asio::awaitable<Result<std::shared_ptr<Connection>>> Transport::DialImpl(
    net::Address to, std::shared_ptr<const q::Config> cfg, bool early) {
  if (!to.IsIP()) co_return lib::runtime::Fail("quic: dial needs an IP address");
  auto self = shared_from_this();
  using Made = Result<std::shared_ptr<Connection>>;
  bool early_ready = false;
  auto attempt = detail::RunOn<Made>(strand_, [self, to, cfg, early, &early_ready]() -> Made {
    if (self->closed_) return std::unexpected(ErrTransportClosed());
    if (auto st = self->UseIDLength(cfg->connection_id_length); !st) return std::unexpected(st.error());
    q::Path path{self->pc_->LocalAddr().AddrPort(), to.AddrPort()};
    auto engine = q::Connection::Client(cfg, path, Now(), Wall());
    if (!engine) return std::unexpected(engine.error());
    auto c = std::shared_ptr<Connection>(new Connection(self, std::move(*engine), UDPAddress(to.AddrPort())));
    // conns_ holds the strong reference that keeps the connection running when the caller drops
    // its own; Forget releases it.
    self->conns_.insert(c);
    self->count_.store(self->conns_.size());
    // The routes go in before Process queues the first datagram, so the answer finds its
    // connection.
    for (const auto& id : c->q_->LocalIDs()) {
      c->routes_.push_back(id);
      self->Route(id, c);
    }
    early_ready = early && c->q_->EarlyDataPending();
    c->Process();
    return c;
  });
  auto made = co_await std::move(attempt);
  if (!made) co_return made;
  auto c = *made;
  if (early_ready) co_return c;
  auto handshake = c->Handshake();
  if (auto st = co_await std::move(handshake); !st) {
    // The transport still holds the failed connection; closing it lets Finish remove it.
    c->Close(0, {});
    co_return std::unexpected(st.error());
  }
  co_return c;
}

boost::asio::awaitable<Result<std::shared_ptr<Connection>>> Transport::DialOwned(
    std::shared_ptr<net::PacketConn> pc, net::Address to, std::shared_ptr<const q::Config> cfg,
    TransportOptions opts) {
  auto dial = DialOwnedImpl(std::move(pc), to, std::move(cfg), opts, false);
  co_return co_await std::move(dial);
}

boost::asio::awaitable<Result<std::shared_ptr<Connection>>> Transport::DialOwnedEarly(
    std::shared_ptr<net::PacketConn> pc, net::Address to, std::shared_ptr<const q::Config> cfg,
    TransportOptions opts) {
  auto dial = DialOwnedImpl(std::move(pc), to, std::move(cfg), opts, true);
  co_return co_await std::move(dial);
}

boost::asio::awaitable<Result<std::shared_ptr<Connection>>> Transport::DialOwnedImpl(
    std::shared_ptr<net::PacketConn> pc, net::Address to, std::shared_ptr<const q::Config> cfg,
    TransportOptions opts, bool early) {
  // The transport is local to this coroutine; afterwards its connection and its running loops keep
  // it alive.
  auto t = Make(std::move(pc), opts);
  t->owns_socket_ = true;  // before any connection can end
  auto dial = t->DialImpl(to, cfg, early);
  auto c = co_await std::move(dial);
  // When the dial fails before a connection exists, as for an address that is not IP, Forget never
  // runs and nothing else would close the socket.
  if (!c) (void)t->Close();
  co_return c;
}

Result<std::shared_ptr<Listener>> Transport::Listen(std::shared_ptr<const q::Config> cfg) {
  if (!cfg || !cfg->tls) return lib::runtime::Fail("quic: a listener needs a TLS configuration");
  if (closed_.load()) return std::unexpected(ErrTransportClosed());
  // Made before the lock is taken, so on an early return the lock goes first. The listener's
  // destructor calls Close, which takes listen_mu_ itself and would otherwise deadlock.
  auto ln = std::shared_ptr<Listener>(new Listener(shared_from_this(), cfg));
  std::lock_guard lock(listen_mu_);
  // The slot is a weak pointer, so a listener that was simply dropped does not block a new one.
  if (listener_.lock()) return lib::runtime::Fail("quic: the transport has a listener already");
  if (auto st = UseIDLength(cfg->connection_id_length); !st) return std::unexpected(st.error());
  listener_ = ln;
  listen_cfg_ = cfg;
  return ln;
}

Status Transport::Close() {
  asio::post(strand_, [self = shared_from_this()] {
    if (self->closed_) return;
    // Set first, so Forget, reached through Process below, leaves the socket to this function and
    // OnDatagram accepts nobody new.
    self->closed_ = true;
    // A copy, because Process can reach Forget, which erases from conns_ during the loop.
    auto conns = self->conns_;
    for (const auto& c : conns) {
      if (!c->q_->Closing()) c->q_->Close(0, "");
      c->Process();
    }
    std::lock_guard lock(self->listen_mu_);
    if (auto ln = self->listener_.lock()) ln->waiters_->Wake();
    // The closing datagrams go out first when the socket is free.
    if (!self->writing_) (void)self->pc_->Close();
  });
  return {};
}

void Transport::Route(const q::ConnectionID& id, const std::shared_ptr<Connection>& c) { routes_[id] = c; }

// c serves only to compare identity: an ID that now leads to another live connection keeps its
// route.
void Transport::Unroute(const q::ConnectionID& id, const Connection* c) {
  auto it = routes_.find(id);
  if (it == routes_.end()) return;
  auto cur = it->second.lock();
  if (!cur || cur.get() == c) routes_.erase(it);
}

void Transport::Forget(const std::shared_ptr<Connection>& c) {
  conns_.erase(c);
  count_.store(conns_.size());
  // With an owned socket the end of the last connection ends the transport. If datagrams are still
  // being written, WriteLoop closes the socket once they are out.
  if (owns_socket_ && conns_.empty() && !closed_) {
    closed_ = true;
    if (!writing_) (void)pc_->Close();
  }
}

void Transport::Queue(q::OutDatagram d) {
  out_.push_back(std::move(d));
  // writing_ keeps a single WriteLoop running; later datagrams just join out_, which the loop
  // checks again before it ends.
  if (!writing_) {
    writing_ = true;
    // Posted, not spawned here: co_spawn on the strand we run on starts the
    // loop at once, which then sent this one datagram alone (a system call
    // and a coroutine per datagram); posted, it starts once the caller has
    // queued all it had, and sends them in batches.
    asio::post(strand_, [self = shared_from_this()] { asio::co_spawn(self->strand_, self->WriteLoop(), asio::detached); });
  }
}

boost::asio::awaitable<void> Transport::WriteLoop() {
  auto self = shared_from_this();
  std::vector<q::OutDatagram> pending;
  while (!out_.empty()) {
    pending.clear();
    // Moved out in groups of up to 256, so 600 queued datagrams go as 256, 256 and 88. Queue can
    // append to out_ while the loop is suspended without disturbing the group being sent.
    while (!out_.empty() && pending.size() < 256) {
      pending.push_back(std::move(out_.front()));
      out_.pop_front();
    }
    size_t i = 0;
    while (i < pending.size()) {
      if (batch_) {
        // Returns how many datagrams were taken. With 10 pending and 6 taken, i becomes 6; if the
        // next call takes none, WriteTo below waits with number 6 and batching resumes at 7.
        const size_t n = batch_->Send(std::span(pending).subspan(i));
        i += n;
        if (n > 0) continue;
      }
      // The socket would wait (or is no kernel socket): wait with it.
      const net::Address to = UDPAddress(pending[i].path.remote);
      auto sent = pc_->WriteTo(std::as_bytes(std::span(pending[i].data)), to);
      auto r = co_await std::move(sent);
      (void)r;  // a lost datagram is the engine's to recover
      ++i;
    }
  }
  // Nothing suspends between the last look at out_ and this line, so a Queue on the strand cannot
  // slip in between and be left without a loop.
  writing_ = false;
  // Close and Forget leave the socket open while writing_ is set; this is the close they put off.
  if (closed_) (void)pc_->Close();
}

boost::asio::awaitable<void> Transport::ReadLoop() {
  auto self = shared_from_this();
  // Larger than the biggest UDP payload, so a datagram is not cut short.
  std::vector<std::byte> buf(65536);
  for (;;) {
    if (batch_ && batch_->GRO()) {
      // Coalesced receives carry their datagram size only beside the data:
      // wait without reading, then read through the batch socket alone.
      auto wait = batch_->WaitDatagram();
      auto ready = co_await std::move(wait);
      if (!ready) {
        if (closed_ || Is(ready.error(), lib::runtime::ErrClosed())) break;
        continue;  // ICMP errors and the like
      }
      const q::Time now = Now();
      const lib::netip::AddrPort local = pc_->LocalAddr().AddrPort();
      // At most 8 batches per wake-up, so a steady stream of input cannot keep timers and writes
      // off the strand.
      for (int round = 0; round < 8 && !closed_; ++round) {
        const size_t got = batch_->Receive([this, now, &local](q::ByteView d, const lib::netip::AddrPort& from) {
          OnDatagram(d, from, local, now);
        });
        if (got == 0) break;
      }
      // Runs once after the batches, so a connection that got many datagrams is processed a single
      // time and can answer them together.
      ProcessDirty();
      continue;
    }
    auto next = pc_->ReadFrom(buf);
    auto r = co_await std::move(next);
    if (!r) {
      if (closed_ || Is(r.error(), lib::runtime::ErrClosed())) break;
      continue;  // ICMP errors and the like
    }
    // A QUIC path needs an address and a port, which other kinds of sender do not have.
    if (!r->from.IsIP()) continue;
    const q::Time now = Now();
    // Once per wake-up, not per datagram: the address is text and strings.
    const lib::netip::AddrPort local = pc_->LocalAddr().AddrPort();
    OnDatagram({reinterpret_cast<const uint8_t*>(buf.data()), r->size}, r->from.AddrPort(), local, now);
    if (batch_) {
      // Whatever else queued up meanwhile, a batch per system call.
      for (int round = 0; round < 8 && !closed_; ++round) {
        const size_t got = batch_->Receive([this, now, &local](q::ByteView d, const lib::netip::AddrPort& from) {
          OnDatagram(d, from, local, now);
        });
        if (got == 0) break;
      }
    }
    ProcessDirty();
  }
  // The loop also ends when the socket was closed elsewhere, so the flag is set here too, before
  // the connections finish.
  closed_ = true;
  // A copy, as Finish reaches Forget, which erases from conns_.
  auto conns = conns_;
  for (const auto& c : conns) c->Finish();
  std::lock_guard lock(listen_mu_);
  if (auto ln = listener_.lock()) ln->waiters_->Wake();
}

void Transport::ProcessDirty() {
  auto dirty = std::move(dirty_);
  // A moved-from vector has no guaranteed content, so it is emptied explicitly.
  dirty_.clear();
  for (const auto& c : dirty) c->Process();
}

void Transport::OnDatagram(q::ByteView data, const lib::netip::AddrPort& from, const lib::netip::AddrPort& local,
                           q::Time now) {
  // Zero until the first dial or listen has set it; before that the destination ID cannot be cut
  // out of a packet.
  if (id_len_ == 0) return;
  q::ConnectionID dcid;
  if (!q::PeekDestinationID(data, id_len_, &dcid)) return;
  if (auto it = routes_.find(dcid); it != routes_.end()) {
    if (auto c = it->second.lock(); c && !c->finished_) {
      c->q_->Receive(data, q::Path{local, from}, now);
      // Each connection is listed once, however many datagrams it got. The input is only recorded
      // in the engine here; ProcessDirty acts on it.
      if (std::find(dirty_.begin(), dirty_.end(), c) == dirty_.end()) dirty_.push_back(c);
      return;
    }
    // The connection is gone or finished, so the route is dropped and the datagram goes on as one
    // for an unknown ID.
    routes_.erase(it);
  }
  std::shared_ptr<const q::Config> cfg;
  {
    std::lock_guard lock(listen_mu_);
    // Copied under the lock, because Listener::Close may clear it from another thread; the copy
    // stays valid for the rest of the call.
    cfg = listen_cfg_;
  }
  if (!cfg || closed_) return;
  // The top bit of the first byte marks a long header: 0xC3 & 0x80 is 0x80, while 0x41 & 0x80 is
  // 0, a short one.
  const bool long_header = !data.empty() && (data[0] & 0x80) != 0;
  if (!long_header) {
    // A short header for nobody: a stateless reset when the key is stable.
    if (!cfg->stateless_reset_key.empty()) {
      // Depends only on the key and the ID, so it can be computed without any state kept for the
      // connection.
      const auto token = q::StatelessResetToken(cfg->stateless_reset_key, dcid);
      if (auto reset = q::BuildStatelessReset(token, data.size())) {
        Queue({std::move(*reset), q::Path{local, from}});
      }
    }
    return;
  }
  auto h = q::ParseHeader(data, id_len_);
  if (!h) return;
  AcceptNew(cfg, data, *h, q::Path{local, from}, now);
}

void Transport::AcceptNew(const std::shared_ptr<const q::Config>& cfg, q::ByteView data, const q::Header& h,
                          const q::Path& path, q::Time now) {
  if (data.size() < 1200) return;  // no answer may exceed what came (RFC 9000 8.1)
  if (!q::SupportedVersion(h.version)) {
    if (h.version == 0) return;  // never answer a version negotiation
    const uint32_t versions[] = {q::kVersion1};
    // The client's source ID comes first, since the answer has to be addressed to the ID the
    // client chose for itself.
    Queue({q::BuildVersionNegotiation(h.scid, h.dcid, versions, static_cast<uint8_t>(now)), path});
    return;
  }
  // Only an Initial packet can start a connection; other long-header packets for an unknown ID are
  // dropped.
  if (h.type != q::PacketType::kInitial) return;
  std::shared_ptr<Listener> ln;
  {
    std::lock_guard lock(listen_mu_);
    ln = listener_.lock();
  }
  // A full backlog drops the packet without an answer. The client sends its Initial again, and may
  // find room by then.
  if (!ln || ln->closed_ || ln->ready_.size() >= opts_.accept_backlog) return;
  auto engine = q::Connection::Server(cfg, data, path, now, Wall());
  if (!engine) return;
  auto c = std::shared_ptr<Connection>(new Connection(shared_from_this(), std::move(*engine), UDPAddress(path.remote)));
  conns_.insert(c);
  count_.store(conns_.size());
  std::vector<q::ConnectionID> ids = c->q_->LocalIDs();
  // Until it learns one of our IDs, the client addresses its packets to the one it made up, so
  // that ID needs a route too.
  ids.push_back(c->q_->OriginalDestinationID());
  for (const auto& id : ids) {
    c->routes_.push_back(id);
    Route(id, c);
  }
  // The first datagram went into the engine above, so only Process is outstanding; ReadLoop's
  // ProcessDirty runs it and queues the reply.
  dirty_.push_back(c);
  ln->ready_.push_back(c);
  ln->waiters_->Wake();
}

}  // namespace tarvok::common::quic

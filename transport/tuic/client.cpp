/*
 * Relays TCP streams and UDP associations over one shared QUIC connection. DialContext and
 * ListenPacket both take the connection from GetConn, reserve a place on it with Count, and return
 * an object whose close callback gives the place back through ReleaseLater. Coroutines spawned by
 * GetConn authenticate, receive packets and watch for the end; they own Impl and ConnState but not
 * Handle, so Handle's destructor can still run. Failures pass through Triage, and ForceClose drops
 * a connection and closes its associations.
 */
#include "transport/tuic/client.h"

#include <mutex>
#include <unordered_map>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/net/wrappers.h"
#include "lib/crypto/secret.h"
#include "lib/quic/errors.h"
#include "lib/runtime/runtime.h"
#include "lib/runtime/sync.h"
#include "log/log.h"
#include "transport/tuic/common/congestion.h"
#include "transport/tuic/conn.h"

namespace tarvok::transport::tuic {

// Allocated once and never deleted, so the reference stays usable even while other statics are
// destroyed at exit.
const Error& ErrClientClosed() {
  static const Error* e = new Error(Error::Sentinel("tuic: client closed"));
  return *e;
}
const Error& ErrTooManyOpenStreams() {
  static const Error* e = new Error(Error::Sentinel("tuic: too many open streams"));
  return *e;
}

namespace {

std::span<const std::byte> AsBytes(const Bytes& b) { return std::as_bytes(std::span(b)); }

// One QUIC connection of a client with what is counted on it.
struct ConnState {
  std::shared_ptr<quic::Connection> conn;
  // Places taken by streams and associations, including closed ones whose release delay is still
  // running.
  std::atomic<int64_t> open{0};
  std::mutex mu;
  std::unordered_map<uint32_t, std::shared_ptr<Channel<Packet>>> assocs;
  bool ended = false;  // under mu: no association is added any more
  lib::runtime::Event done;
  Error why;  // written before done is set

  // Returns a shared owner, so the channel stays usable after the lock is gone even if the
  // association is erased meanwhile.
  std::shared_ptr<Channel<Packet>> Assoc(uint32_t id) {
    std::lock_guard lock(mu);
    auto it = assocs.find(id);
    return it == assocs.end() ? nullptr : it->second;
  }
};

// Lowers a count that is above 0; returns the value before.
int64_t Uncount(std::atomic<int64_t>& n) {
  int64_t v = n.load();
  // A failed exchange reloads v, so the test against 0 is repeated on the fresh value. A count of
  // 1 becomes 0 and returns 1; a count of 0 stays 0 and returns 0.
  while (v > 0 && !n.compare_exchange_weak(v, v - 1)) {
  }
  return v;
}

class Impl : public std::enable_shared_from_this<Impl> {
 public:
  Impl(std::shared_ptr<const ClientOption> o, bool udp, std::string key)
      : o_(std::move(o)), udp_(udp), key_(std::move(key)) {}

  // mu_ stays locked across the whole dial, so requests that arrive together wait and then find
  // the first one's connection in Current. A failed dial leaves cur_ unset, and the next waiter
  // dials again.
  boost::asio::awaitable<Result<std::shared_ptr<ConnState>>> GetConn(ConnectFunc connect) {
    auto locking = mu_.Lock();
    auto lock = co_await std::move(locking);
    if (!lock) co_return Fail(lock.error());
    if (auto cur = Current()) co_return cur;
    auto dial = connect(o_->quic);
    auto conn = co_await std::move(dial);
    if (!conn) co_return Fail(conn.error());
    auto state = std::make_shared<ConnState>();
    state->conn = *conn;
    auto install = state->conn->WithEngine([name = o_->congestion_controller, cwnd = o_->cwnd](lib::quic::Connection& e) {
      SetCongestionController(e.Congestion(), name, cwnd);
    });
    co_await std::move(install);
    auto self = shared_from_this();
    auto ex = state->conn->Executor();
    // GetConn does not wait for this coroutine, so a request may open its stream before the
    // credentials are written.
    lib::runtime::Spawn(ex, Authenticate(self, state));
    lib::runtime::Spawn(ex, Watch(self, state));
    const bool native = o_->udp_relay_mode == UdpRelayMode::kNative;
    // With version 5 this loop runs even on a client without UDP; it then reads datagrams and
    // drops them.
    if (o_->version == kVersion5 || (udp_ && native)) lib::runtime::Spawn(ex, DatagramLoop(self, state));
    if (udp_ && !native) lib::runtime::Spawn(ex, UniLoop(self, state));
    {
      std::lock_guard g(cur_mu_);
      cur_ = state;
    }
    co_return state;
  }

  std::shared_ptr<ConnState> Current() const {
    std::lock_guard g(cur_mu_);
    return cur_;
  }

  // Counts one stream or association on state, or refuses.
  Status Count(ConnState& state) {
    // Adding before comparing keeps two callers from both taking the last place. With a limit of
    // 100, the call that moves 98 to 99 succeeds; the one that reaches 100 is undone and refused,
    // so 99 places are usable.
    if (state.open.fetch_add(1) + 1 >= o_->max_open_streams) {
      Uncount(state.open);
      return Fail(ErrTooManyOpenStreams());
    }
    return {};
  }

  // Takes the state the place was counted on, not the current one, because cur_ may have been
  // replaced by then.
  void ReleaseLater(std::shared_ptr<ConnState> state) {
    auto ex = state->conn->Executor();
    lib::runtime::Spawn(ex, Release(shared_from_this(), std::move(state)));
  }

  static boost::asio::awaitable<void> Release(std::shared_ptr<Impl> self, std::shared_ptr<ConnState> state) {
    boost::asio::steady_timer t(state->conn->Executor(), self->o_->release_delay);
    // as_tuple turns a timer error into a returned value instead of an exception, so the place is
    // given back either way.
    auto wait = t.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
    co_await std::move(wait);
    // A returned 1 means this was the last place. If Close ran with 2 places taken, the first
    // release sees 2 and does nothing; the second sees 1 and ends the connection.
    if (Uncount(state->open) == 1 && self->closed_) self->ForceClose(state, ErrClientClosed());
  }

  // Ends state's connection (the current one when state is null) and its
  // associations.
  void ForceClose(std::shared_ptr<ConnState> state, const Error& why) {
    {
      std::lock_guard g(cur_mu_);
      if (!state) state = cur_;
      // Cleared only when it is still this connection, so a late failure on an old one does not
      // evict its successor.
      if (state && state == cur_) cur_.reset();
    }
    if (!state) return;
    state->conn->Close(kCodeClientClosed, why.Message());
    std::unordered_map<uint32_t, std::shared_ptr<Channel<Packet>>> assocs;
    {
      std::lock_guard lock(state->mu);
      // Setting ended and emptying the map under one lock leaves ListenPacket two outcomes: its
      // channel is in the swapped map and gets closed, or it sees ended and gives up.
      state->ended = true;
      assocs.swap(state->assocs);
    }
    for (auto& [id, ch] : assocs) ch->Close();
  }

  // Connection-ending errors close the connection; others are the
  // request's own.
  void Triage(const std::shared_ptr<ConnState>& state, const Status& st) {
    if (!st && lib::quic::IsNetworkLevel(st.error())) ForceClose(state, st.error());
  }

  void Close() {
    // Set before the count is read, while Release lowers the count before it reads closed_.
    // Whichever comes second sees the other's write, so an idle connection is not left open
    // between them.
    closed_ = true;
    auto cur = Current();
    if (cur && cur->open.load() == 0) ForceClose(cur, ErrClientClosed());
  }

  static boost::asio::awaitable<void> Authenticate(std::shared_ptr<Impl> self, std::shared_ptr<ConnState> state) {
    common::Authenticate a;
    const ClientOption& o = *self->o_;
    if (o.version == kVersion5) {
      // The token is keying material of the completed handshake (an early
      // connection may not have it yet).
      auto handshake = state->conn->Handshake();
      if (auto st = co_await std::move(handshake); !st) {
        self->Triage(state, Fail(st.error()));
        co_return;
      }
      // The label is the 16 raw uuid bytes, not their text form, and the password is the context.
      // The export runs through WithEngine like the other direct uses of the engine.
      auto exporting = state->conn->WithEngine([uuid = o.uuid, pw = o.password](lib::quic::Connection& e) {
        std::string label(reinterpret_cast<const char*>(uuid.data()), uuid.size());
        return e.ExportKeyingMaterial(label, ByteView(reinterpret_cast<const uint8_t*>(pw.data()), pw.size()), 32);
      });
      auto token = co_await std::move(exporting);
      // Without a token nothing is sent; the server times the client out.
      if (!token) co_return;
      std::memcpy(a.token.data(), token->data(), std::min<size_t>(32, token->size()));
      a.uuid = o.uuid;
    } else {
      a.token = o.token;
    }
    Bytes b;
    AppendAuthenticate(o.version, a, b);
    auto open = state->conn->OpenStream(false);
    auto s = co_await std::move(open);
    if (!s) {
      self->Triage(state, Fail(s.error()));
      co_return;
    }
    // The write gets a view of b, which as a coroutine local lives until the await has finished.
    auto write = (*s)->Write(AsBytes(b));
    auto written = co_await std::move(write);
    (void)(*s)->CloseWrite();
    if (!written) self->Triage(state, Fail(written.error()));
  }

  static boost::asio::awaitable<void> Watch(std::shared_ptr<Impl> self, std::shared_ptr<ConnState> state) {
    auto done = state->conn->Done();
    Error why = co_await std::move(done);
    state->why = why;
    state->done.Set();
    // Also covers an end that did not start here: it clears cur_, so the next request dials
    // afresh. If ForceClose caused the end, this second pass finds no associations left.
    self->ForceClose(state, why);
  }

  void Deliver(const std::shared_ptr<ConnState>& state, Packet p) {
    // Packets for an unknown id are dropped, as are those the channel does not accept, so one slow
    // association does not hold up the receive loop.
    if (auto ch = state->Assoc(p.assoc_id)) (void)ch->TrySend(std::move(p));
  }

  static boost::asio::awaitable<void> DatagramLoop(std::shared_ptr<Impl> self, std::shared_ptr<ConnState> state) {
    const uint8_t version = self->o_->version;
    const bool deliver = self->udp_ && self->o_->udp_relay_mode == UdpRelayMode::kNative;
    for (;;) {
      auto receive = state->conn->ReceiveDatagram();
      auto d = co_await std::move(receive);
      if (!d) {
        self->Triage(state, Fail(d.error()));
        co_return;
      }
      // The size test must come before byte 1, the command type, is read. Other commands are
      // skipped without ending the loop.
      if (!deliver || d->size() < 2 || (*d)[1] != kPacket) continue;
      auto p = ReadPacket(version, *d);
      if (p) self->Deliver(state, std::move(*p));
    }
  }

  static boost::asio::awaitable<void> UniPacket(std::shared_ptr<Impl> self, std::shared_ptr<ConnState> state,
                                                std::shared_ptr<quic::Stream> s) {
    auto reading = ReadCommand(s, self->o_->version, {});
    auto cmd = co_await std::move(reading);
    if (cmd && cmd->size() >= 2 && (*cmd)[1] == kPacket) {
      auto p = ReadPacket(self->o_->version, *cmd);
      if (p) self->Deliver(state, std::move(*p));
    }
    s->StopSending(0);
  }

  static boost::asio::awaitable<void> UniLoop(std::shared_ptr<Impl> self, std::shared_ptr<ConnState> state) {
    for (;;) {
      auto accept = state->conn->AcceptStream(false);
      auto s = co_await std::move(accept);
      if (!s) {
        self->Triage(state, Fail(s.error()));
        co_return;
      }
      // Each stream gets its own coroutine, so one that is slow to deliver its command does not
      // delay accepting the next.
      lib::runtime::Spawn(state->conn->Executor(), UniPacket(self, state, *s));
    }
  }

  std::shared_ptr<const ClientOption> o_;
  bool udp_;
  std::string key_;
  std::atomic<bool> closed_{false};
  std::atomic<std::chrono::steady_clock::time_point> last_visited_{};
  // Serialises dialling and is held across co_await, hence an async mutex; cur_mu_ guards just the
  // pointer and is never held over a suspension.
  lib::runtime::AsyncMutex mu_;
  mutable std::mutex cur_mu_;
  std::shared_ptr<ConnState> cur_;
};

boost::asio::awaitable<Status> CheckResponse(std::shared_ptr<net::Conn> c, std::chrono::milliseconds timeout) {
  // A timeout of zero or less sets no deadline. On success the deadline is cleared again, so it
  // does not cut off later reads of relayed data.
  if (timeout.count() > 0) (void)c->SetReadDeadline(net::DeadlineClock::now() + timeout);
  // Exactly three bytes are read, leaving whatever follows them for the relayed stream.
  std::array<uint8_t, 3> b{};
  auto read = net::ReadFull(*c, std::span<uint8_t>(b));
  Status st = co_await std::move(read);
  if (!st) {
    (void)c->Close();
    co_return st;
  }
  auto r = ReadResponse(b);
  if (!r || r->IsFailed()) {
    (void)c->Close();
    co_return Fail(r ? Error::New("connect failed") : r.error());
  }
  (void)c->SetReadDeadline(net::kNoDeadline);
  co_return Status{};
}

class Handle final : public Client, public std::enable_shared_from_this<Handle> {
 public:
  explicit Handle(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {
    log::Debugln("New TuicV{} Client at {}", impl_->o_->version, static_cast<const void*>(this));
  }
  ~Handle() override {
    log::Debugln("Close TuicV{} Client at {}", impl_->o_->version, static_cast<const void*>(this));
    impl_->ForceClose(nullptr, ErrClientClosed());
  }

  boost::asio::awaitable<Result<std::shared_ptr<net::Conn>>> DialContext(Address dst, ConnectFunc connect) override {
    auto impl = impl_;
    auto self = shared_from_this();
    auto getting = impl->GetConn(std::move(connect));
    auto state = co_await std::move(getting);
    if (!state) co_return Fail(state.error());
    auto st = *state;
    if (auto counted = impl->Count(*st); !counted) co_return Fail(counted.error());
    Bytes b;
    AppendConnect(impl->o_->version, dst, b);
    auto open = st->conn->OpenStream(true);
    auto s = co_await std::move(open);
    if (!s) {
      // Nothing was handed out: uncount at once.
      Uncount(st->open);
      impl->Triage(st, Fail(s.error()));
      co_return Fail(s.error());
    }
    // From here the close callback gives the place back. Later failures therefore close c and must
    // not call Uncount, or the place would be returned twice. Capturing self keeps the client
    // alive as long as the callback exists.
    auto c = NewQuicStreamConn(*s, [impl, st, self] { impl->ReleaseLater(st); });
    auto write = c->Write(AsBytes(b));
    auto written = co_await std::move(write);
    if (!written) {
      (void)c->Close();
      impl->Triage(st, Fail(written.error()));
      co_return Fail(written.error());
    }
    if (impl->o_->version == kVersion5) co_return c;
    auto timeout = impl->o_->request_timeout;
    auto early = net::NewEarlyConn(c, [c, timeout]() { return CheckResponse(c, timeout); });
    // With fast_open the caller gets the connection before the server has answered, so a refusal
    // surfaces after this call has returned.
    if (impl->o_->fast_open) co_return std::shared_ptr<net::Conn>(early);
    auto checking = early->Response();
    Status checked = co_await std::move(checking);
    // CheckResponse has already closed c on failure, which is why nothing is closed here.
    if (!checked) co_return Fail(checked.error());
    co_return std::shared_ptr<net::Conn>(early);
  }

  boost::asio::awaitable<Result<std::shared_ptr<net::PacketConn>>> ListenPacket(ConnectFunc connect) override {
    auto impl = impl_;
    auto self = shared_from_this();
    auto getting = impl->GetConn(std::move(connect));
    auto state = co_await std::move(getting);
    if (!state) co_return Fail(state.error());
    auto st = *state;
    if (auto counted = impl->Count(*st); !counted) co_return Fail(counted.error());
    auto ch = std::make_shared<Channel<Packet>>(64);
    uint32_t id = 0;
    {
      std::lock_guard lock(st->mu);
      if (st->ended) {
        Uncount(st->open);
        co_return Fail(ErrClientClosed());
      }
      for (;;) {
        uint8_t r[4];
        (void)lib::crypto::RandomBytes(r);
        // Big-endian: bytes 0, 1, 0, 2 give 65538, which version 5 reduces to 3. A draw of 65535
        // becomes 0.
        id = uint32_t{r[0]} << 24 | uint32_t{r[1]} << 16 | uint32_t{r[2]} << 8 | r[3];
        if (impl->o_->version == kVersion5) id %= 65535;  // never 65535
        // emplace leaves an existing entry untouched, so an id already in use leads to a new draw.
        if (st->assocs.emplace(id, ch).second) break;
      }
    }
    AssocOptions ao;
    ao.version = impl->o_->version;
    ao.assoc_id = id;
    ao.conn = st->conn;
    ao.mode = impl->o_->udp_relay_mode;
    ao.max_packet_size = impl->o_->max_udp_relay_packet_size;
    ao.input = ch;
    ao.on_result = [impl, st](const Status& s) { impl->Triage(st, s); };
    ao.on_close = [impl, st, id, self] {
      {
        std::lock_guard lock(st->mu);
        // The id is free for reuse at once, while the place stays counted until the release delay
        // has passed.
        st->assocs.erase(id);
      }
      impl->ReleaseLater(st);
    };
    co_return NewAssocConn(std::move(ao));
  }

  void Close() override { impl_->Close(); }
  int64_t OpenStreams() const override {
    // Counts the current connection alone; places still held on an earlier one do not show.
    auto cur = impl_->Current();
    return cur ? cur->open.load() : 0;
  }
  const std::string& DialerKey() const override { return impl_->key_; }
  std::chrono::steady_clock::time_point LastVisited() const override { return impl_->last_visited_.load(); }
  void SetLastVisited(std::chrono::steady_clock::time_point t) override { impl_->last_visited_ = t; }
  std::shared_ptr<quic::Connection> Connection() const override {
    auto cur = impl_->Current();
    return cur ? cur->conn : nullptr;
  }
  boost::asio::awaitable<Error> ConnectionEnd() override {
    auto cur = impl_->Current();
    if (!cur) co_return ErrClientClosed();
    auto wait = cur->done.Wait();
    (void)co_await std::move(wait);
    co_return cur->why;
  }

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace

std::shared_ptr<Client> NewClient(std::shared_ptr<const ClientOption> option, bool udp, std::string dialer_key) {
  return std::make_shared<Handle>(std::make_shared<Impl>(std::move(option), udp, std::move(dialer_key)));
}

}  // namespace tarvok::transport::tuic

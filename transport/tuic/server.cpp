/*
 * Serves TUIC versions 4 and 5 over one QUIC listener. Each accepted connection gets a handler
 * that runs one loop each for unidirectional streams, bidirectional streams and datagrams, a
 * watcher for the connection's end, and the authentication timeout. The first byte of a stream or
 * datagram selects a version's state. An authenticate command decides that state once; connects
 * and packets wait for the decision, in version 4 also for the handshake, and then go to the TCP
 * or UDP callback. The coroutines share the handler by shared_ptr, so it lives until the last of
 * them ends.
 */
#include "transport/tuic/server.h"

#include <mutex>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "common/net/wrapper.h"
#include "common/utils/uuid.h"
#include "lib/crypto/secret.h"
#include "lib/runtime/runtime.h"
#include "lib/runtime/sync.h"
#include "transport/tuic/client.h"
#include "transport/tuic/common/congestion.h"
#include "transport/tuic/conn.h"

namespace tarvok::transport::tuic {

namespace {

// A view without a copy: b must outlive every use of the span, also across a suspended write.
std::span<const std::byte> AsBytes(const Bytes& b) { return std::as_bytes(std::span(b)); }

// The authentication of one version on one connection.
struct VersionState {
  explicit VersionState(uint8_t v) : version(v) {}
  uint8_t version;
  lib::runtime::Event decided;
  // Claimed by the first call of Decide, before the outcome is stored; waiters go by decided, not
  // by this flag.
  std::atomic<bool> done{false};
  std::atomic<bool> ok{false};
  std::string user;  // written before decided is set
};

struct Assoc {
  // Shared with every packet connection made for this association, so the flag still reaches them
  // after the entry has left the map.
  std::shared_ptr<std::atomic<bool>> write_closed = std::make_shared<std::atomic<bool>>(false);
  std::mutex mu;
  // Guarded by mu, since packets of one association may be handled by different coroutines. The
  // field last is guarded by the handler's assoc_mu_ instead.
  Defragger defrag{16};
  std::chrono::steady_clock::time_point last;
};

class ServerPacket final : public constant::UDPPacket, public constant::UDPPacketInAddr {
 public:
  ServerPacket(Bytes data, std::shared_ptr<net::PacketConn> pc, net::Address from, net::Address in)
      : data_(std::move(data)), pc_(std::move(pc)), from_(std::move(from)), in_(std::move(in)) {}
  std::span<const std::byte> Data() const override { return AsBytes(data_); }
  // Swapping with an empty vector gives the memory back at once, where clear() would keep the
  // capacity. Spans taken from Data() are invalid afterwards.
  void Drop() override { Bytes().swap(data_); }
  net::Address LocalAddr() const override { return from_; }
  net::Address InAddr() const override { return in_; }
  boost::asio::awaitable<Result<size_t>> WriteBack(std::span<const std::byte> data, net::Address from) override {
    return pc_->WriteTo(data, std::move(from));
  }

 private:
  Bytes data_;
  std::shared_ptr<net::PacketConn> pc_;
  net::Address from_, in_;
};

// The stream handed to the TCP callback by version 4: Response success goes
// out before the first byte is read or written, failure when it is closed
// before that.
class V4Stream final : public net::ConnWrapper {
 public:
  using net::ConnWrapper::ConnWrapper;
  // A stream that is dropped without any use still gets its failure response through Close.
  ~V4Stream() override { (void)Close(); }

  boost::asio::awaitable<Result<size_t>> Read(std::span<std::byte> buf) override {
    auto answering = Answer(0x00);
    Status st = co_await std::move(answering);
    if (!st) co_return Fail(st.error());
    auto read = inner_->Read(buf);
    co_return co_await std::move(read);
  }
  boost::asio::awaitable<Result<size_t>> Write(std::span<const std::byte> buf) override {
    auto answering = Answer(0x00);
    Status st = co_await std::move(answering);
    if (!st) co_return Fail(st.error());
    auto write = inner_->Write(buf);
    co_return co_await std::move(write);
  }
  boost::asio::awaitable<Status> ReadBuffer(tarvok::common::buf::Buffer* buf) override {
    // Names net::Conn's version in place of the wrapper's: a call passed directly to inner_ would
    // skip the response that has to go out first. WriteBuffer does the same.
    return net::Conn::ReadBuffer(buf);
  }
  boost::asio::awaitable<Status> WriteBuffer(tarvok::common::buf::Buffer buf) override {
    return net::Conn::WriteBuffer(std::move(buf));
  }
  Status Close() override {
    // answered_ settles the race between Close and Answer: whoever sets it first decides what the
    // peer is told. If it was set already, just the stream is left to close.
    if (answered_.exchange(true)) return inner_->Close();
    // Closed before any use: the destination was not reached.
    auto inner = inner_;
    // Close can't suspend, so the failure is written by a coroutine of its own. It holds inner and
    // not this, because Close also runs from the destructor; the result returned here doesn't
    // cover that write.
    lib::runtime::Spawn(inner->Executor(), FailAndClose(inner));
    return {};
  }

  boost::asio::awaitable<Status> Answer(uint8_t rep) {
    // The lock is held across the write, so a second reader or writer waits until the response is
    // out. Later calls return the stored result, which makes a failed response fail every
    // following read and write.
    auto locking = mu_.Lock();
    auto lock = co_await std::move(locking);
    if (!lock) co_return Fail(lock.error());
    if (sent_) co_return result_;
    sent_ = true;
    // sent_ lets a single call come this far, so a flag that is already set means that Close was
    // first.
    if (answered_.exchange(true)) {
      result_ = Fail(lib::runtime::ErrClosed());
      co_return result_;
    }
    Bytes b;
    AppendResponse({rep}, b);
    auto write = inner_->Write(AsBytes(b));
    auto written = co_await std::move(write);
    if (!written) result_ = Fail(written.error());
    co_return result_;
  }

 private:
  static boost::asio::awaitable<void> FailAndClose(std::shared_ptr<net::Conn> c) {
    Bytes b;
    AppendResponse({0xFF}, b);
    auto write = c->Write(AsBytes(b));
    (void)co_await std::move(write);
    (void)c->Close();
  }

  lib::runtime::AsyncMutex mu_;
  bool sent_ = false;
  Status result_;
  std::atomic<bool> answered_{false};
};

class ConnHandler : public std::enable_shared_from_this<ConnHandler> {
 public:
  ConnHandler(std::shared_ptr<const ServerOption> o, std::shared_ptr<quic::Connection> c)
      : o_(std::move(o)), conn_(std::move(c)), id_(UUIDText(tarvok::common::utils::NewUUIDV4().Bytes())) {
    // A version without credentials gets no state. For then returns null, and its streams and
    // datagrams are not acted on.
    if (!o_->tokens.empty()) v4_ = std::make_unique<VersionState>(kVersion4);
    if (!o_->users.empty()) v5_ = std::make_unique<VersionState>(kVersion5);
  }

  static boost::asio::awaitable<void> Run(std::shared_ptr<ConnHandler> self) {
    auto ex = self->conn_->Executor();
    // The loops start before the handshake is awaited, so that streams and datagrams arriving as
    // early data are picked up as well.
    lib::runtime::Spawn(ex, UniLoop(self));
    lib::runtime::Spawn(ex, BidiLoop(self));
    lib::runtime::Spawn(ex, DatagramLoop(self));
    lib::runtime::Spawn(ex, Watch(self));
    auto handshake = self->conn_->Handshake();
    Status hs = co_await std::move(handshake);
    // Nothing is decided here on a failed handshake; Watch releases the waiters when the
    // connection ends.
    if (!hs) co_return;
    // Set before the event, because waiters read it right after waking up.
    self->handshake_ok_ = true;
    self->handshake_.Set();
    // The time counts from the end of the handshake, and the timer runs to its end even after a
    // success. One authenticated version is enough; if there is none, both are refused and the
    // connection is closed.
    boost::asio::steady_timer t(ex, self->o_->authentication_timeout);
    auto wait = t.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
    co_await std::move(wait);
    if (self->v4_ && self->v4_->ok) co_return;
    if (self->v5_ && self->v5_->ok) co_return;
    for (VersionState* vs : {self->v4_.get(), self->v5_.get()}) {
      if (vs) self->Decide(*vs, false, {}, kCodeAuthenticationTimeout, "AuthenticationTimeout");
    }
  }

 private:
  VersionState* For(uint8_t version) {
    if (version == kVersion4) return v4_.get();
    if (version == kVersion5) return v5_.get();
    return nullptr;
  }

  void Decide(VersionState& vs, bool ok, std::string user, uint64_t code, std::string_view reason) {
    // The first outcome is final: a later timeout, a second authenticate command or the end of the
    // connection changes nothing.
    if (vs.done.exchange(true)) return;
    // Code 0 stands for an outcome that needs no closing, as Watch passes it when the connection
    // is gone already.
    if (!ok && code != 0) conn_->Close(code, std::string(reason));
    vs.user = std::move(user);
    vs.ok = ok;
    vs.decided.Set();
  }

  // Ends every wait once the connection is gone.
  static boost::asio::awaitable<void> Watch(std::shared_ptr<ConnHandler> self) {
    auto done = self->conn_->Done();
    (void)co_await std::move(done);
    for (VersionState* vs : {self->v4_.get(), self->v5_.get()}) {
      if (vs) self->Decide(*vs, false, {}, 0, {});
    }
    // Wakes those waiting for the handshake. If it never succeeded, handshake_ok_ is still false
    // and they give up.
    self->handshake_.Set();
  }

  // Whether commands of vs may be acted on: waits for the outcome (and, in
  // version 4, for the handshake: early data may be a replay).
  boost::asio::awaitable<bool> WaitAuth(VersionState& vs, bool counted) {
    // pending_ must be balanced on every path. With counted, the caller has added itself already
    // and the count is just given back; without it, this method adds and removes, and leaves the
    // count alone when the outcome is known. fetch_add returns the old value, so with a limit of N
    // an old value of N-1 still gets in and N is refused.
    if (!vs.decided.IsSet()) {
      if (!counted && pending_.fetch_add(1) >= kMaxPendingBeforeAuth) {
        --pending_;
        co_return false;
      }
      auto wait = vs.decided.Wait();
      (void)co_await std::move(wait);
      --pending_;
    } else if (counted) {
      --pending_;
    }
    if (!vs.ok) co_return false;
    if (vs.version == kVersion4) {
      auto hs = handshake_.Wait();
      (void)co_await std::move(hs);
      if (!handshake_ok_) co_return false;
    }
    co_return true;
  }

  boost::asio::awaitable<void> HandleAuth(VersionState& vs, ByteView cmd) {
    auto a = ReadAuthenticate(vs.version, cmd);
    // A malformed command decides nothing; the version stays undecided until a valid command, the
    // timeout or the end of the connection.
    if (!a) co_return;
    if (vs.version == kVersion4) {
      bool ok = false;
      // |= doesn't short-circuit, so every token is compared even after a match and the work
      // doesn't depend on which one fits. Version 4 has no user name, so an empty one is stored.
      for (const auto& t : o_->tokens) ok |= lib::crypto::ConstantTimeEqual(t, a->token);
      Decide(vs, ok, {}, kCodeAuthenticationFailed, "AuthenticationFailed");
      co_return;
    }
    auto it = o_->users.find(a->uuid);
    if (it == o_->users.end()) {
      Decide(vs, false, {}, kCodeAuthenticationFailed, "AuthenticationFailed");
      co_return;
    }
    // The exporter needs the finished handshake.
    auto hs = handshake_.Wait();
    (void)co_await std::move(hs);
    if (!handshake_ok_) co_return;
    // The expected token is 32 bytes of TLS exporter output, with the 16 raw UUID bytes as label
    // and the password as context. Both are captured by value, since the function runs in the
    // engine while this coroutine is suspended.
    auto exporting = conn_->WithEngine([uuid = a->uuid, pw = it->second](lib::quic::Connection& e) {
      std::string label(reinterpret_cast<const char*>(uuid.data()), uuid.size());
      return e.ExportKeyingMaterial(label, ByteView(reinterpret_cast<const uint8_t*>(pw.data()), pw.size()), 32);
    });
    auto expected = co_await std::move(exporting);
    if (!expected || expected->size() != 32) co_return;
    std::array<uint8_t, 32> want{};
    std::memcpy(want.data(), expected->data(), 32);
    const bool ok = lib::crypto::ConstantTimeEqual(want, a->token);
    Decide(vs, ok, ok ? UUIDText(a->uuid) : std::string(), kCodeAuthenticationFailed, "AuthenticationFailed");
  }

  std::shared_ptr<Assoc> AssocFor(uint8_t version, uint32_t id) {
    const auto now = std::chrono::steady_clock::now();
    std::lock_guard lock(assoc_mu_);
    // Every lookup first drops the idle entries, so no timer is needed. Expiry and the eviction
    // below remove just the map entry and leave write_closed untouched.
    for (auto it = assocs_.begin(); it != assocs_.end();) {
      if (now - it->second->last > kAssociationIdle) {
        it = assocs_.erase(it);
      } else {
        ++it;
      }
    }
    auto key = std::pair{version, id};
    auto it = assocs_.find(key);
    if (it == assocs_.end()) {
      // At the limit the entry unused for longest makes room, which keeps the map at no more than
      // kMaxAssociations.
      if (assocs_.size() >= kMaxAssociations) {
        auto oldest = assocs_.begin();
        for (auto i = assocs_.begin(); i != assocs_.end(); ++i) {
          if (i->second->last < oldest->second->last) oldest = i;
        }
        assocs_.erase(oldest);
      }
      it = assocs_.emplace(key, std::make_shared<Assoc>()).first;
    }
    it->second->last = now;
    return it->second;
  }

  void Dissociate(uint8_t version, uint32_t id) {
    std::lock_guard lock(assoc_mu_);
    auto it = assocs_.find({version, id});
    if (it == assocs_.end()) return;
    // Packet connections handed out earlier share this flag and see the end of the association. A
    // later packet with the same id starts a new entry with a flag of its own.
    it->second->write_closed->store(true);
    assocs_.erase(it);
  }

  // A packet of an authenticated version.
  void HandlePacket(VersionState& vs, Packet p, UdpRelayMode mode) {
    auto assoc = AssocFor(vs.version, p.assoc_id);
    // A Dissociate may have come between the lookup and this check.
    if (assoc->write_closed->load()) return;
    std::optional<Packet> whole;
    if (vs.version == kVersion5) {
      std::lock_guard lock(assoc->mu);
      // Yields a packet once its last missing fragment is in, and nothing before that.
      whole = assoc->defrag.Feed(std::move(p), Defragger::Clock::now());
    } else {
      whole = std::move(p);
    }
    if (!whole) return;
    AssocOptions ao;
    ao.version = vs.version;
    ao.assoc_id = whole->assoc_id;
    ao.conn = conn_;
    // Answers go back the way the packet came, as datagrams or as streams.
    ao.mode = mode;
    ao.max_packet_size = o_->max_udp_relay_packet_size;
    ao.write_closed = assoc->write_closed;
    auto pc = NewAssocConn(std::move(ao));
    // The random connection id and the association id together form the source, so all packets of
    // one association share it, while id 7 on two connections gives two different sources.
    auto from = net::Address::Custom("tuic", fmt::format("tuic-{}-{}", id_, whole->assoc_id), conn_->RemoteAddr());
    auto socks = transport::socks5::Addr::Own(whole->addr.SocksAddr());
    auto packet = std::make_shared<ServerPacket>(std::move(whole->data), pc, std::move(from), conn_->LocalAddr());
    (void)o_->handle_udp(std::move(socks), std::move(packet), vs.user);
  }

  // vs points into the handler, which self keeps alive while this waits.
  static boost::asio::awaitable<void> PacketAfterAuth(std::shared_ptr<ConnHandler> self, VersionState* vs, Packet p,
                                                      UdpRelayMode mode, bool counted) {
    auto waiting = self->WaitAuth(*vs, counted);
    const bool ok = co_await std::move(waiting);
    if (ok) self->HandlePacket(*vs, std::move(p), mode);
  }

  static boost::asio::awaitable<void> UniStream(std::shared_ptr<ConnHandler> self, std::shared_ptr<quic::Stream> s) {
    std::array<uint8_t, 1> ver{};
    auto first = net::ReadFull(*s, std::span<uint8_t>(ver));
    Status got = co_await std::move(first);
    VersionState* vs = got ? self->For(ver[0]) : nullptr;
    if (vs) {
      // The version byte has been consumed, so it is handed on as the prefix of the command.
      auto reading = ReadCommand(s, vs->version, Bytes{ver[0]});
      auto cmd = co_await std::move(reading);
      // Byte 0 is the version and byte 1 the command type, so a shorter command has no type to
      // switch on.
      if (cmd && cmd->size() >= 2) {
        switch ((*cmd)[1]) {
          case kAuthenticate: {
            auto auth = self->HandleAuth(*vs, *cmd);
            co_await std::move(auth);
            break;
          }
          case kPacket: {
            auto p = ReadPacket(vs->version, *cmd);
            if (p) {
              auto handling = PacketAfterAuth(self, vs, std::move(*p), UdpRelayMode::kQuic, false);
              co_await std::move(handling);
            }
            break;
          }
          case kDissociate: {
            auto id = ReadDissociate(vs->version, *cmd);
            if (id) self->Dissociate(vs->version, *id);
            break;
          }
          default:
            break;
        }
      }
    }
    // Every path ends here, also a failed read or an unknown version. A packet that waits for
    // authentication is awaited above, so this comes after it.
    s->StopSending(0);
  }

  static boost::asio::awaitable<void> BidiStream(std::shared_ptr<ConnHandler> self, std::shared_ptr<quic::Stream> s) {
    std::array<uint8_t, 1> ver{};
    auto first = net::ReadFull(*s, std::span<uint8_t>(ver));
    Status got = co_await std::move(first);
    VersionState* vs = got ? self->For(ver[0]) : nullptr;
    if (!vs) {
      (void)s->Close();
      co_return;
    }
    auto reading = ReadCommand(s, vs->version, Bytes{ver[0]});
    auto cmd = co_await std::move(reading);
    auto dst = cmd ? ReadConnect(vs->version, *cmd) : Result<Address>(Fail(cmd.error()));
    if (!dst) {
      (void)s->Close();
      co_return;
    }
    auto waiting = self->WaitAuth(*vs, false);
    const bool ok = co_await std::move(waiting);
    if (!ok) {
      (void)s->Close();
      co_return;
    }
    std::shared_ptr<net::Conn> c = NewQuicStreamConn(s, nullptr);
    // Version 4 expects a response ahead of the data, which the wrapper sends; version 5 has none
    // and uses the stream as it is.
    if (vs->version == kVersion4) c = std::make_shared<V4Stream>(c);
    auto socks = transport::socks5::Addr::Own(dst->SocksAddr());
    Status st = self->o_->handle_tcp(c, std::move(socks), vs->user);
    // With version 4 this also sends the failure response, as long as nothing was read or written
    // yet.
    if (!st) (void)c->Close();
  }

  static boost::asio::awaitable<void> UniLoop(std::shared_ptr<ConnHandler> self) {
    for (;;) {
      auto accept = self->conn_->AcceptStream(false);
      auto s = co_await std::move(accept);
      if (!s) co_return;
      // Each stream runs in a coroutine of its own, so one that waits for authentication doesn't
      // hold up the accepting.
      lib::runtime::Spawn(self->conn_->Executor(), UniStream(self, *s));
    }
  }

  static boost::asio::awaitable<void> BidiLoop(std::shared_ptr<ConnHandler> self) {
    for (;;) {
      auto accept = self->conn_->AcceptStream(true);
      auto s = co_await std::move(accept);
      if (!s) co_return;
      lib::runtime::Spawn(self->conn_->Executor(), BidiStream(self, *s));
    }
  }

  static boost::asio::awaitable<void> DatagramLoop(std::shared_ptr<ConnHandler> self) {
    for (;;) {
      auto receive = self->conn_->ReceiveDatagram();
      auto d = co_await std::move(receive);
      if (!d) co_return;
      if (d->empty()) continue;
      VersionState* vs = self->For((*d)[0]);
      if (!vs) continue;
      auto p = ReadPacket(vs->version, *d);
      if (!p) continue;
      // Once the outcome is known, packets are handled right here, in order of arrival and without
      // a coroutine for each.
      const bool ready = vs->decided.IsSet() && (vs->version != kVersion4 || self->handshake_.IsSet());
      if (ready) {
        if (vs->ok && (vs->version != kVersion4 || self->handshake_ok_)) {
          self->HandlePacket(*vs, std::move(*p), UdpRelayMode::kNative);
        }
        continue;
      }
      // Before the outcome: a bounded number wait for it, the rest is dropped.
      if (self->pending_.fetch_add(1) >= kMaxPendingBeforeAuth) {
        --self->pending_;
        continue;
      }
      lib::runtime::Spawn(self->conn_->Executor(),
                          PacketAfterAuth(self, vs, std::move(*p), UdpRelayMode::kNative, true));
    }
  }

  std::shared_ptr<const ServerOption> o_;
  std::shared_ptr<quic::Connection> conn_;
  std::string id_;
  std::unique_ptr<VersionState> v4_, v5_;
  lib::runtime::Event handshake_;
  std::atomic<bool> handshake_ok_{false};
  // One budget for both versions, and for streams and datagrams together.
  std::atomic<size_t> pending_{0};
  std::mutex assoc_mu_;
  // Keyed by version and id, so id 5 of version 4 and id 5 of version 5 are separate associations.
  // Guarded by assoc_mu_, as is the last field of each entry.
  std::map<std::pair<uint8_t, uint32_t>, std::shared_ptr<Assoc>> assocs_;
};

class ServerImpl final : public Server {
 public:
  ServerImpl(std::shared_ptr<const ServerOption> o, std::shared_ptr<quic::Transport> t,
             std::shared_ptr<quic::Listener> ln)
      : o_(std::move(o)), t_(std::move(t)), ln_(std::move(ln)) {}
  ~ServerImpl() override { (void)Close(); }

  boost::asio::awaitable<Status> Serve() override {
    // Local copies, so the loop doesn't touch this after a suspension, when the server object may
    // be gone.
    auto ln = ln_;
    auto o = o_;
    for (;;) {
      auto accept = ln->Accept();
      auto c = co_await std::move(accept);
      if (!c) co_return Fail(c.error());
      auto conn = *c;
      // Awaited before the handler starts, so the chosen congestion controller is in place before
      // any command is handled.
      auto install = conn->WithEngine([name = o->congestion_controller, cwnd = o->cwnd](lib::quic::Connection& e) {
        SetCongestionController(e.Congestion(), name, cwnd);
      });
      co_await std::move(install);
      auto h = std::make_shared<ConnHandler>(o, conn);
      lib::runtime::Spawn(conn->Executor(), ConnHandler::Run(h));
    }
  }

  Status Close() override {
    // Close may be called directly and again by the destructor; the second call does nothing.
    if (closed_.exchange(true)) return {};
    (void)ln_->Close();
    (void)t_->Close();
    return {};
  }

  net::Address Addr() const override { return ln_->Addr(); }

 private:
  std::shared_ptr<const ServerOption> o_;
  std::shared_ptr<quic::Transport> t_;
  std::shared_ptr<quic::Listener> ln_;
  std::atomic<bool> closed_{false};
};

}  // namespace

std::string UUIDText(const std::array<uint8_t, 16>& u) { return tarvok::common::utils::UUID(u).String(); }

// Accepts 36 characters with dashes, 32 hex digits without, the dashed form in braces, and any of
// these after "urn:uuid:". Hex digits may be of either case.
Result<std::array<uint8_t, 16>> ParseUUID(std::string_view text) {
  std::string_view t = text;
  if (t.starts_with("urn:uuid:")) t.remove_prefix(9);
  if (t.size() == 38 && t.front() == '{' && t.back() == '}') t = t.substr(1, 36);
  std::string hex;
  if (t.size() == 36) {
    for (size_t i = 0; i < t.size(); ++i) {
      const bool dash_at = i == 8 || i == 13 || i == 18 || i == 23;
      // Fails both ways: on a dash at any other position, and on another character at 8, 13, 18 or
      // 23.
      if (dash_at != (t[i] == '-')) return Fail(Error::New(fmt::format("invalid UUID: {}", text)));
      if (!dash_at) hex.push_back(t[i]);
    }
  } else if (t.size() == 32) {
    hex = t;
  } else {
    return Fail(Error::New(fmt::format("invalid UUID: {}", text)));
  }
  std::array<uint8_t, 16> out{};
  for (size_t i = 0; i < 16; ++i) {
    int v = 0;
    for (size_t j = 0; j < 2; ++j) {
      const char ch = hex[2 * i + j];
      int d = ch >= '0' && ch <= '9' ? ch - '0' : ch >= 'a' && ch <= 'f' ? ch - 'a' + 10 : ch >= 'A' && ch <= 'F' ? ch - 'A' + 10 : -1;
      if (d < 0) return Fail(Error::New(fmt::format("invalid UUID: {}", text)));
      // Two digits make one byte: "a7" gives 10 * 16 + 7 = 167.
      v = v * 16 + d;
    }
    out[i] = static_cast<uint8_t>(v);
  }
  return out;
}

Result<std::shared_ptr<Server>> NewServer(ServerOption option, std::shared_ptr<net::PacketConn> pc) {
  auto o = std::make_shared<const ServerOption>(std::move(option));
  auto t = quic::Transport::Make(std::move(pc));
  auto ln = t->Listen(o->quic);
  // The transport was made from pc already, so it is closed before the error is returned.
  if (!ln) {
    (void)t->Close();
    return Fail(ln.error());
  }
  return std::shared_ptr<Server>(std::make_shared<ServerImpl>(o, t, *ln));
}

}  // namespace tarvok::transport::tuic

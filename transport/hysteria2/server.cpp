/*
 * Runs the Hysteria2 server: it accepts QUIC connections, authenticates each through an HTTP/3
 * request, then hands TCP streams and UDP packets to the callbacks in the options. AcceptLoop
 * spawns ServeConn per connection, which starts the Datagrams task and serves HTTP/3.
 * HandleRequest sets the connection's authed flag; until then streams are not claimed for
 * HandleTCP and datagrams are dropped. ConnCtx is the state these tasks share, and its sessions
 * map routes datagrams by session id. A UDP session ends by Close, by IdleWatch after a quiet
 * period, or when the datagram loop stops.
 */
#include "transport/hysteria2/server.h"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/net/wrappers.h"
#include "lib/runtime/runtime.h"
#include "transport/hysteria/congestion/brutal.h"
#include "transport/hysteria/conns/conns.h"
#include "transport/hysteria2/client.h"

namespace tarvok::transport::hysteria2 {

namespace asio = boost::asio;
using common::quic::H3Message;
using common::quic::Stream;

namespace {

struct ConnCtx;

// One UDP session of a connection. It holds ConnCtx, whose map holds the session in turn; this
// ownership cycle lasts until Close erases the entry or Datagrams empties the map.
class SessionImpl final : public ServerUDPSession, public std::enable_shared_from_this<SessionImpl> {
 public:
  SessionImpl(std::shared_ptr<ConnCtx> ctx, uint32_t id, std::string user, Address client, size_t mtu)
      : ctx_(std::move(ctx)), id_(id), user_(std::move(user)), client_(std::move(client)), mtu_(mtu) {}
  asio::awaitable<Status> WriteBack(std::span<const uint8_t> data, std::string from) override;
  Address ClientAddr() const override { return client_; }
  const std::string& User() const override { return user_; }
  uint32_t ID() const override { return id_; }
  void Close() override;
  void OnClose(std::function<void()> fn) override {
    std::lock_guard lock(mu_);
    if (closed_) {
      fn();
      return;
    }
    on_close_.push_back(std::move(fn));
  }
  // Records activity as a plain tick count, so the datagram task, WriteBack and IdleWatch can
  // share it without taking mu_.
  void Touch() { last_.store(std::chrono::steady_clock::now().time_since_epoch().count()); }
  std::chrono::steady_clock::time_point Last() const {
    return std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(last_.load()));
  }
  bool Closed() {
    std::lock_guard lock(mu_);
    return closed_;
  }
  Defragger defrag;  // the datagram task's only

 private:
  std::shared_ptr<ConnCtx> ctx_;
  uint32_t id_;
  std::string user_;
  Address client_;
  size_t mtu_;
  std::atomic<uint16_t> next_packet_{1};
  // Starts at the creation time, so a new session gets a full timeout before IdleWatch can end it.
  std::atomic<int64_t> last_{std::chrono::steady_clock::now().time_since_epoch().count()};
  std::mutex mu_;
  bool closed_ = false;
  std::vector<std::function<void()>> on_close_;
};

// State shared by one connection's tasks. mu guards user and sessions; authed is atomic because it
// is read without the lock.
struct ConnCtx {
  std::shared_ptr<common::quic::Connection> conn;
  std::atomic<bool> authed{false};
  std::mutex mu;
  std::string user;
  std::map<uint32_t, std::shared_ptr<SessionImpl>> sessions;
};

// Sends one packet to the client, split if needed, with from as the address the data came from. A
// write counts as activity and puts off the idle timeout.
asio::awaitable<Status> SessionImpl::WriteBack(std::span<const uint8_t> data, std::string from) {
  if (Closed()) co_return lib::runtime::Fail(lib::runtime::ErrClosed());
  Touch();
  UDPMessage m{id_, 0, 0, 1, std::move(from), Bytes(data.begin(), data.end())};
  if (m.addr.size() > kMaxAddressLen) co_return lib::runtime::Fail("hysteria2: address too long");
  auto max_payload = ctx_->conn->MaxDatagramPayload();
  const size_t payload = co_await std::move(max_payload);
  // The smaller of what the connection can carry now and the configured size decides whether to
  // split.
  const size_t limit = std::min(payload, mtu_);
  std::vector<UDPMessage> pieces;
  if (m.HeaderSize() + m.data.size() <= limit) {
    pieces.push_back(std::move(m));
  } else {
    uint16_t packet = next_packet_++;
    // Unsplit messages go out with packet id 0, so the counter skips 0 when it wraps after 65535.
    if (packet == 0) packet = next_packet_++;
    m.packet = packet;
    auto frags = Fragment(m, limit);
    if (!frags) co_return lib::runtime::Fail(frags.error());
    pieces = std::move(*frags);
  }
  for (const auto& piece : pieces) {
    const Bytes packed = piece.Pack();  // alive until the send has run
    auto send = ctx_->conn->SendDatagram(packed);
    auto sent = co_await std::move(send);
    // Stops at the first failure, since the client cannot rebuild the packet with a piece missing.
    if (!sent) co_return sent;
  }
  co_return Status{};
}

// Can be called repeatedly: the first call sets closed_ and takes the callbacks, and later calls
// return at once.
void SessionImpl::Close() {
  std::vector<std::function<void()>> fns;
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    closed_ = true;
    fns.swap(on_close_);
  }
  {
    // mu_ is already released here, so the two locks are not held together. The pointer check
    // removes only this session's own entry, which Datagrams may have swapped out already.
    std::lock_guard lock(ctx_->mu);
    auto it = ctx_->sessions.find(id_);
    if (it != ctx_->sessions.end() && it->second.get() == this) ctx_->sessions.erase(it);
  }
  for (auto& fn : fns) fn();
}

// Ends a session once it has been quiet for timeout.
asio::awaitable<void> IdleWatch(std::shared_ptr<SessionImpl> s, std::chrono::nanoseconds timeout) {
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer timer(ex);
  for (;;) {
    if (s->Closed()) co_return;
    // Activity does not wake the timer; the due time is worked out again on each wake. With a 60 s
    // timeout and traffic at 50 s, the wake at 60 s sleeps on until 110 s.
    const auto due = s->Last() + timeout;
    if (std::chrono::steady_clock::now() >= due) {
      s->Close();
      co_return;
    }
    timer.expires_at(due);
    auto wait = timer.async_wait(asio::use_awaitable);
    co_await std::move(wait);
  }
}

// Receives a connection's datagrams until receiving fails, then closes its sessions. Holding self
// keeps the server, and so the opts reference, alive throughout.
asio::awaitable<void> Datagrams(std::shared_ptr<Server> self, std::shared_ptr<ConnCtx> ctx) {
  const auto& opts = self->Options();
  for (;;) {
    auto receive = ctx->conn->ReceiveDatagram();
    auto d = co_await std::move(receive);
    if (!d) break;
    // Nothing is relayed for a peer that has not authenticated.
    if (!ctx->authed.load() || !opts.udp || !opts.on_udp) continue;
    auto m = UDPMessage::Unpack(*d);
    // Malformed datagrams are dropped before the map lookup, so they create no session.
    if (!m) continue;
    std::shared_ptr<SessionImpl> s;
    {
      std::lock_guard lock(ctx->mu);
      // Inserts an empty slot for an unknown id, which the next step fills. The first fragment of
      // a packet is enough to open a session.
      auto& slot = ctx->sessions[m->session];
      if (!slot) {
        slot = std::make_shared<SessionImpl>(ctx, m->session, ctx->user, ctx->conn->RemoteAddr(), opts.udp_mtu);
        lib::runtime::Spawn(ctx->conn->Executor(), IdleWatch(slot, opts.udp_timeout));
      }
      // Copies the pointer under the lock, because a Close elsewhere may erase the slot once it is
      // released.
      s = slot;
    }
    s->Touch();
    auto whole = s->defrag.Feed(std::move(*m));
    // Called with ctx->mu released, since the callback may close the session and Close takes that
    // lock.
    if (whole) opts.on_udp(s, std::move(whole->data), std::move(whole->addr));
  }
  std::map<uint32_t, std::shared_ptr<SessionImpl>> sessions;
  {
    std::lock_guard lock(ctx->mu);
    // Takes the map out first: Close locks ctx->mu and erases from ctx->sessions, which would
    // deadlock or upset a loop over the live map.
    sessions.swap(ctx->sessions);
  }
  for (auto& [id, s] : sessions) s->Close();
}

// Reads until the request is complete, answers it and passes the stream to on_tcp. first holds the
// bytes already read, including the request id, so parsing starts at the type.
asio::awaitable<void> HandleTCP(std::shared_ptr<Server> self, std::shared_ptr<ConnCtx> ctx, std::shared_ptr<Stream> s,
                                std::vector<std::byte> first) {
  std::vector<uint8_t> got(reinterpret_cast<const uint8_t*>(first.data()),
                           reinterpret_cast<const uint8_t*>(first.data()) + first.size());
  std::array<std::byte, 1024> buf;
  TCPRequest req;
  for (;;) {
    // Parses again from the start after each read; the parser's caps bound how long it can ask for
    // more.
    const Parse p = ParseTCPRequest(got, &req);
    if (p == Parse::kBad) {
      (void)s->Close();
      co_return;
    }
    if (p == Parse::kDone) break;
    auto read = s->Read(buf);
    auto n = co_await std::move(read);
    if (!n) {
      (void)s->Close();
      co_return;
    }
    const auto* p8 = reinterpret_cast<const uint8_t*>(buf.data());
    got.insert(got.end(), p8, p8 + *n);
  }
  // The success reply goes out before on_tcp runs, so it says nothing about whether the target can
  // be reached.
  const Bytes resp = EncodeTCPResponse(true, "", Padding(64, 512));
  auto write = s->Write(std::as_bytes(std::span(resp)));
  auto written = co_await std::move(write);
  if (!written || !self->Options().on_tcp) {
    (void)s->Close();
    co_return;
  }
  std::shared_ptr<Conn> conn = s;
  // A read may run past the request. With 50 bytes read and a request of 20, the other 30 are the
  // client's data and must go along with the connection.
  if (got.size() > req.size) {
    std::vector<std::byte> rest(reinterpret_cast<const std::byte*>(got.data()) + req.size,
                                reinterpret_cast<const std::byte*>(got.data()) + got.size());
    conn = common::net::NewCachedConn(s, std::move(rest));
  }
  std::string user;
  {
    std::lock_guard lock(ctx->mu);
    user = ctx->user;
  }
  self->Options().on_tcp(conn, req.addr, user, ctx->conn->RemoteAddr());
}

H3Message NotFound() { return {{{":status", "404"}, {"content-type", "text/plain; charset=utf-8"}}, {}}; }

// Authenticates the client or answers as a web server. Unknown credentials take the same path as
// an ordinary request, so both get the masquerade reply or the 404.
asio::awaitable<H3Message> HandleRequest(std::shared_ptr<Server> self, std::shared_ptr<ConnCtx> ctx,
                                         H3Message req) {
  const auto& opts = self->Options();
  auto info = ParseAuthRequest(req.headers);
  if (info) {
    auto it = opts.users.find(info->auth);
    if (it != opts.users.end()) {
      {
        std::lock_guard lock(ctx->mu);
        ctx->user = it->second;
      }
      // Toward the client: Brutal at its receive rate (capped by ours);
      // without one, the congestion hook picks.
      uint64_t rate = 0;
      if (!opts.ignore_client_bandwidth && info->rx > 0) {
        // The lower rate wins: send_bps 100 with a client rate of 60 gives 60. With send_bps 0 the
        // client's rate is used as it is.
        rate = opts.send_bps > 0 ? std::min(opts.send_bps, info->rx) : info->rx;
      }
      auto hook = CurrentCongestionHook();
      const int64_t cwnd = opts.cwnd;
      auto& engine = ctx->conn->EngineOnStrand();  // the handler runs on the strand
      if (rate > 0) {
        engine.ReplaceCongestionController(hysteria::congestion::NewBrutalSender(static_cast<lib::quic::ByteCount>(rate)));
      } else if (hook) {
        hook(engine, "bbr", cwnd);
      }
      // Set after user is stored, because the other tasks test authed first and then read user.
      ctx->authed = true;
      std::optional<uint64_t> rx;
      // Left empty, the reply says "auto" instead of a rate.
      if (!opts.ignore_client_bandwidth) rx = opts.recv_bps;
      co_return H3Message{AuthResponse(opts.udp, rx), {}};
    }
  }
  if (!opts.masquerade) co_return NotFound();
  auto answer = opts.masquerade(std::move(req));
  H3Message reply = co_await std::move(answer);
  co_return reply;
}

// Ties one connection's parts together and holds the server and ctx while HTTP/3 is being served.
asio::awaitable<void> ServeConn(std::shared_ptr<Server> self, std::shared_ptr<common::quic::Connection> c) {
  auto ctx = std::make_shared<ConnCtx>();
  ctx->conn = c;
  common::quic::H3StreamClaim opts;
  // The callbacks hold weak pointers so that they do not prolong the life of ctx or the server;
  // each one locks them and copes with their being gone.
  std::weak_ptr<ConnCtx> weak = ctx;
  opts.claim = [weak](std::span<const uint8_t> first) -> std::optional<bool> {
    auto v = ReadVarint(first);
    // Gives no verdict while the stream's first varint is still incomplete.
    if (!v) return std::nullopt;
    auto ctx = weak.lock();
    // The right id is not enough: before authentication the stream is not claimed.
    return ctx && v->first == kTCPRequestID && ctx->authed.load();
  };
  std::weak_ptr<Server> weak_self = self;
  opts.on_claimed = [weak_self, weak](std::shared_ptr<Stream> s, std::vector<std::byte> first) {
    auto self = weak_self.lock();
    auto ctx = weak.lock();
    if (!self || !ctx) {
      (void)s->Close();
      return;
    }
    lib::runtime::Spawn(s->Executor(), HandleTCP(self, ctx, s, std::move(first)));
  };
  auto handler = [weak_self, weak](H3Message req) -> asio::awaitable<H3Message> {
    auto self = weak_self.lock();
    auto ctx = weak.lock();
    if (!self || !ctx) co_return NotFound();
    auto handle = HandleRequest(self, ctx, std::move(req));
    H3Message reply = co_await std::move(handle);
    co_return reply;
  };
  lib::runtime::Spawn(c->Executor(), Datagrams(self, ctx));
  auto serve = common::quic::ServeH3Async(c, std::move(handler), std::move(opts));
  (void)co_await std::move(serve);
}

}  // namespace

// Start calls shared_from_this, so the server must be owned by a shared_ptr from the beginning.
std::shared_ptr<Server> Server::New(ServerOptions opts) { return std::shared_ptr<Server>(new Server(std::move(opts))); }

Status Server::Start(std::shared_ptr<common::net::PacketConn> pc) {
  if (!opts_.obfs_password.empty()) {
    pc = std::make_shared<hysteria::conns::ObfsUDPConn>(
        pc, hysteria::obfs::NewSalamanderObfuscator(
                std::vector<uint8_t>(opts_.obfs_password.begin(), opts_.obfs_password.end())));
  }
  auto t = common::quic::Transport::Make(pc);
  auto ln = t->Listen(opts_.quic);
  if (!ln) {
    (void)t->Close();
    return lib::runtime::Fail(ln.error());
  }
  {
    std::lock_guard lock(mu_);
    // Close may have run while the listener was being set up; the new transport is then closed
    // here, as Close could not have seen it.
    if (closed_) {
      (void)t->Close();
      return lib::runtime::Fail(lib::runtime::ErrClosed());
    }
    t_ = t;
    ln_ = *ln;
  }
  lib::runtime::Spawn(t->Executor(), AcceptLoop(shared_from_this(), *ln));
  return {};
}

asio::awaitable<void> Server::AcceptLoop(std::shared_ptr<Server> self, std::shared_ptr<common::quic::Listener> ln) {
  std::weak_ptr<Server> weak = self;
  self.reset();  // the loop must not keep the server alive
  for (;;) {
    auto accept = ln->Accept();
    auto c = co_await std::move(accept);
    if (!c) co_return;
    // Takes a strong reference just long enough to hand over the connection, so the wait in Accept
    // holds none.
    auto server = weak.lock();
    if (!server) co_return;
    lib::runtime::Spawn((*c)->Executor(), ServeConn(server, *c));
  }
}

Status Server::Close() {
  std::shared_ptr<common::quic::Transport> t;
  std::shared_ptr<common::quic::Listener> ln;
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    // Moving the pointers out leaves the members null, so a second Close finds nothing and returns
    // success. The closing itself happens outside the lock.
    t = std::move(t_);
    ln = std::move(ln_);
  }
  if (ln) (void)ln->Close();
  return t ? t->Close() : Status{};
}

// Gives an empty address before Start has succeeded and after Close.
Address Server::Addr() const {
  std::lock_guard lock(mu_);
  return ln_ ? ln_->Addr() : Address{};
}

}  // namespace tarvok::transport::hysteria2

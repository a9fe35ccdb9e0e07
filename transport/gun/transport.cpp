// The client side: the shared HTTP/2 transport with its connections, and
// one stream's set-up on it.
#include <algorithm>
#include <mutex>

#include <fmt/format.h>

#include "component/tls/h2_session.h"
#include "component/tls/reality.h"
#include "lib/runtime/runtime.h"
#include "lib/runtime/sync.h"
#include "transport/gun/conn_internal.h"
#include "transport/gun/gun.h"
#include "transport/vmess/tls.h"

namespace tarvok::transport::gun {

namespace asio = boost::asio;
namespace net = common::net;
using lib::runtime::Errorf;
using lib::runtime::Fail;
using component::tls::H2Conn;
using component::tls::H2Stream;

namespace {
constexpr std::chrono::seconds kDialTimeout{5};
// What a common gRPC client library of that version sends.
constexpr std::string_view kUserAgent = "grpc-c++/1.36.0 grpc-c/15.0.0 (linux; chttp2)";
}  // namespace

// Pools HTTP/2 connections and opens streams' connections on demand. Get looks in the pool, then
// dials under dial_mu_, and adds the result under mu_. Every ClientTunnel holds a shared_ptr to
// its transport and derives its context from ctx_, so Close also cancels set-ups that are still
// waiting.
class TransportWrap : public std::enable_shared_from_this<TransportWrap> {
 public:
  TransportWrap(DialFunc dial, std::shared_ptr<const component::ca::Config> tls,
                std::string fingerprint, std::shared_ptr<const vmess::ECHClient> ech,
                std::shared_ptr<const vmess::RealityClient> reality)
      : dial_(std::move(dial)),
        tls_(std::move(tls)),
        fingerprint_(std::move(fingerprint)),
        ech_(std::move(ech)),
        reality_(std::move(reality)) {
    std::tie(ctx_, cancel_) = lib::runtime::WithCancel(Context::Background());
  }

  const Context& Ctx() const { return ctx_; }

  // A connection that takes one more stream, dialled when none does.
  asio::awaitable<Result<std::shared_ptr<H2Conn>>> Get(Context ctx) {
    if (auto c = Pooled()) co_return c;
    // One dial at a time: streams opened together share its connection.
    auto lock = dial_mu_.Lock(ctx);
    auto guard = co_await std::move(lock);
    if (!guard) co_return Fail(guard.error());
    // Looked up again because the pool may have changed during the wait for the lock. If streams A
    // and B find it empty together, A dials while B waits, and B then finds A's connection here.
    if (auto c = Pooled()) co_return c;
    auto dial = Dial(ctx);
    auto c = co_await std::move(dial);
    if (!c) co_return Fail(c.error());
    std::lock_guard l(mu_);
    // Close may have run during the dial and has then already emptied the pool. Without this check
    // the new connection would be added to a closed transport and no later Close would reach it.
    if (closed_) {
      (*c)->Close(lib::runtime::ErrClosed());
      co_return Fail(lib::runtime::ErrClosed());
    }
    conns_.push_back(*c);
    co_return *c;
  }

  Status Close() {
    std::vector<std::shared_ptr<H2Conn>> conns;
    {
      std::lock_guard l(mu_);
      // A second Close finds the flag set and reports success without touching anything.
      if (closed_) return {};
      closed_ = true;
      // The pool is moved out so that the connections are closed after mu_ is released.
      conns.swap(conns_);
    }
    cancel_();
    // Forced: a close stuck behind a blocked write would otherwise wait on
    // the peer; closing the connection itself ends that write at once.
    for (auto& c : conns) c->Close(Error::New("http2: client connection force closed"));
    return {};
  }

 private:
  // Null means that the caller has to dial. That includes a closed transport, which Get turns into
  // ErrClosed after the dial if nothing failed earlier.
  std::shared_ptr<H2Conn> Pooled() {
    std::lock_guard l(mu_);
    if (closed_) return nullptr;
    // Connections that take nothing more leave the pool; their streams
    // keep them until they end.
    std::erase_if(conns_, [](const auto& c) { return !c->CanTakeNewRequest(); });
    // The oldest usable connection takes all new streams; a second one is dialled only when none
    // in the pool accepts more.
    return conns_.empty() ? nullptr : conns_.front();
  }

  // Makes one HTTP/2 connection: raw dial, then the TLS handshake if tls_ is set, then the HTTP/2
  // client on top. Without tls_ HTTP/2 runs directly on the raw connection.
  asio::awaitable<Result<std::shared_ptr<H2Conn>>> Dial(Context parent) {
    // One five-second limit covers the dial and the handshake together: a dial that takes 4
    // seconds leaves 1 for TLS. Each path calls cancel once it no longer needs the limit, and
    // before the HTTP/2 client starts.
    auto [ctx, cancel] = lib::runtime::WithTimeout(parent, kDialTimeout);
    auto dial = dial_(ctx, "tcp", "");
    auto raw = co_await std::move(dial);
    if (!raw) {
      cancel();
      co_return Fail(raw.error());
    }
    std::shared_ptr<net::Conn> conn = *raw;
    if (tls_) {
      // tls_ is shared and const, so the protocol list is changed in a copy. A list of just
      // "http/1.1" becomes "h2", "http/1.1"; a list that already holds "h2" keeps its order.
      auto cfg = std::make_shared<component::ca::Config>(*tls_);
      if (std::find(cfg->next_protos.begin(), cfg->next_protos.end(), "h2") == cfg->next_protos.end()) {
        cfg->next_protos.insert(cfg->next_protos.begin(), "h2");
      }
      vmess::detail::HandshakeOptions options{fingerprint_, ech_, reality_, false, nullptr};
      auto handshake = vmess::detail::ClientHandshake(ctx, conn, cfg, std::move(options));
      auto shook = co_await std::move(handshake);
      cancel();
      if (!shook) {
        // conn stays open when HandedToFallback recognises the error; after other handshake
        // failures it is closed here, since the caller gets only the error.
        if (!component::tls::HandedToFallback(shook.error())) (void)conn->Close();
        co_return Fail(shook.error());
      }
      // A TLS server may pick another protocol or none, and HTTP/2 frames would mean nothing to
      // it. A reality handshake is exempt from this test.
      if (!shook->reality && shook->negotiated_protocol != "h2") {
        (void)shook->conn->Close();
        (void)conn->Close();
        co_return Fail(Errorf("http2: unexpected ALPN protocol {}, want {}",
                              shook->negotiated_protocol, "h2"));
      }
      conn = shook->conn;
    } else {
      cancel();
    }
    auto h2 = H2Conn::Client(conn);
    if (!h2) {
      (void)conn->Close();
      co_return Fail(h2.error());
    }
    co_return std::move(*h2);
  }

  DialFunc dial_;
  std::shared_ptr<const component::ca::Config> tls_;
  std::string fingerprint_;
  std::shared_ptr<const vmess::ECHClient> ech_;
  std::shared_ptr<const vmess::RealityClient> reality_;
  Context ctx_;
  lib::runtime::CancelFunc cancel_;
  // Held across the whole dial, which is why it is an AsyncMutex. It is taken before mu_, never
  // while mu_ is held.
  lib::runtime::AsyncMutex dial_mu_;
  // Guards conns_ and closed_. It is a blocking mutex, so it must not be held across a co_await.
  std::mutex mu_;
  std::vector<std::shared_ptr<H2Conn>> conns_;
  bool closed_ = false;
};

namespace {

// One request stream seen as a tunnel. Setup runs in the background and reports through two
// events: opened_ once the stream exists, ready_ once the server has answered 200. Failure and
// Close set both as well, so waiters wake in every case and then read stream_ and err_ under mu_
// to learn the outcome.
class ClientTunnel final : public detail::Tunnel,
                           public std::enable_shared_from_this<ClientTunnel> {
 public:
  ClientTunnel(std::shared_ptr<TransportWrap> t, Config cfg, std::shared_ptr<net::Conn> closer)
      : t_(std::move(t)), cfg_(std::move(cfg)), closer_(std::move(closer)),
        ex_(closer_ ? closer_->Executor() : detail::CallerExecutor()) {
    std::tie(ctx_, cancel_) = lib::runtime::WithCancel(t_->Ctx());
  }

  // Kept out of the constructor because shared_from_this works only once a shared_ptr owns the
  // object.
  void Start() { lib::runtime::Spawn(ex_, Setup(shared_from_this())); }

  asio::awaitable<Status> Opened() override {
    auto wait = opened_.Wait();
    (void)co_await std::move(wait);
    std::lock_guard l(mu_);
    // Looks at the stream and not at err_: a request refused with, say, status 404 still counts as
    // opened, and the refusal shows up in Ready.
    if (!stream_) co_return Fail(err_ ? err_ : lib::runtime::ErrClosed());
    co_return Status{};
  }
  asio::awaitable<Status> Ready() override {
    auto wait = ready_.Wait();
    (void)co_await std::move(wait);
    std::lock_guard l(mu_);
    if (err_) co_return Fail(err_);
    co_return Status{};
  }
  asio::awaitable<Result<size_t>> ReadBody(std::span<std::byte> buf) override {
    auto s = Stream();
    // No stream yet, or none was ever opened. Callers therefore wait for Opened before they read
    // or write.
    if (!s) co_return Fail(lib::runtime::ErrClosed());
    auto read = s->Read(buf);
    co_return co_await std::move(read);
  }
  asio::awaitable<Status> WriteBody(std::span<const std::byte> buf) override {
    auto s = Stream();
    if (!s) co_return Fail(lib::runtime::ErrClosed());
    auto write = s->Write(buf);
    auto written = co_await std::move(write);
    if (!written) {
      // A write that fails because the request failed reports why.
      std::lock_guard l(mu_);
      co_return Fail(err_ ? err_ : written.error());
    }
    co_return Status{};
  }

  Status Close() override {
    std::shared_ptr<H2Stream> s;
    {
      std::lock_guard l(mu_);
      if (closed_) return {};
      closed_ = true;
      // Only a tunnel closed before it was ready gets this error, so Ready fails for its waiters.
      // An earlier failure keeps its own reason, and after a successful set-up Ready goes on
      // succeeding.
      if (!ready_.IsSet() && !err_) err_ = lib::runtime::ErrClosed();
      s = stream_;
    }
    // Ends a set-up still waiting for its connection or its head.
    cancel_();
    if (s) {
      (void)s->CloseWrite();
      s->Reset();
    }
    opened_.Set();
    ready_.Set();
    // With a closer the underlying connection ends with the stream; without one the shared
    // connection stays up for other streams.
    if (closer_) return closer_->Close();
    return {};
  }

  void SetReadDeadline(net::Deadline t) override {
    std::lock_guard l(mu_);
    // Kept even when there is no stream yet; Setup applies it as soon as the stream opens.
    read_deadline_ = t;
    if (stream_) stream_->SetReadDeadline(t);
  }
  // A default address until Setup has stored the connection, as with RemoteAddr.
  net::Address LocalAddr() const override {
    std::lock_guard l(mu_);
    return h2_ ? h2_->LocalAddr() : net::Address();
  }
  net::Address RemoteAddr() const override {
    std::lock_guard l(mu_);
    return h2_ ? h2_->RemoteAddr() : net::Address();
  }
  asio::any_io_executor Executor() const override { return ex_; }

 private:
  // Returns a copy of the pointer so that reads and writes wait on the stream without holding mu_.
  std::shared_ptr<H2Stream> Stream() const {
    std::lock_guard l(mu_);
    return stream_;
  }

  void Failed(Error err) {
    {
      std::lock_guard l(mu_);
      // The first error wins. When Close has recorded ErrClosed, the cancelled set-up that fails
      // afterwards does not replace it.
      if (!err_) err_ = std::move(err);
    }
    opened_.Set();
    ready_.Set();
  }

  // Static with self as a parameter: the coroutine keeps its own reference, so the tunnel outlives
  // a caller that drops it during the set-up.
  static asio::awaitable<void> Setup(std::shared_ptr<ClientTunnel> self) {
    auto get = self->t_->Get(self->ctx_);
    auto h2 = co_await std::move(get);
    if (!h2) {
      self->Failed(h2.error());
      co_return;
    }
    lib::http2::Headers req = {{":method", "POST"},
                               {":scheme", "https"},
                               {":authority", self->cfg_.Host},
                               {":path", ServicePath(self->cfg_.ServiceName)},
                               {"content-type", "application/grpc"},
                               {"user-agent", std::string(kUserAgent)},
                               // gRPC servers refuse a call without it.
                               {"te", "trailers"}};
    auto opened = (*h2)->Open(req);
    if (!opened) {
      self->Failed(opened.error());
      co_return;
    }
    std::shared_ptr<H2Stream> stream = *opened;
    {
      std::lock_guard l(self->mu_);
      // Close ran before stream_ was set and so had no stream to reset; it is reset here instead.
      // Close itself sets both events, so this path need not.
      if (self->closed_) {
        stream->Reset();
        co_return;
      }
      self->h2_ = *h2;
      self->stream_ = stream;
      if (self->read_deadline_ != net::kNoDeadline) stream->SetReadDeadline(self->read_deadline_);
    }
    // Set before the wait for the response head, so the caller can start sending while the server
    // has yet to answer.
    self->opened_.Set();
    auto head = stream->Response(self->ctx_);
    auto resp = co_await std::move(head);
    if (!resp) {
      self->Failed(resp.error());
      co_return;
    }
    // HTTP/2 puts pseudo-header fields before regular ones, so the first field of a response is
    // its status. An empty head gives an empty status and fails the test below.
    std::string status = resp->empty() ? "" : resp->front().value;
    if (status != "200") {
      // The error is recorded before the reset, so a write that the reset breaks reports the
      // status and not the reset.
      self->Failed(Errorf("gun: unexpected status: {}", status));
      stream->Reset();
      co_return;
    }
    self->ready_.Set();
  }

  std::shared_ptr<TransportWrap> t_;
  Config cfg_;
  std::shared_ptr<net::Conn> closer_;
  asio::any_io_executor ex_;
  Context ctx_;
  lib::runtime::CancelFunc cancel_;
  lib::runtime::Event opened_;
  lib::runtime::Event ready_;
  mutable std::mutex mu_;
  std::shared_ptr<H2Conn> h2_;  // keeps the connection while the stream lives
  std::shared_ptr<H2Stream> stream_;
  Error err_;
  bool closed_ = false;
  net::Deadline read_deadline_ = net::kNoDeadline;
};

// Returns at once, before anything is dialled. Dial, handshake and status errors appear later,
// through the tunnel's Opened and Ready.
std::shared_ptr<net::Conn> OpenStream(std::shared_ptr<TransportWrap> t, Config cfg,
                                      std::shared_ptr<net::Conn> closer) {
  auto tunnel = std::make_shared<ClientTunnel>(std::move(t), std::move(cfg), std::move(closer));
  tunnel->Start();
  return detail::NewGunConn(std::move(tunnel));
}

}  // namespace

// Only builds the transport; the first stream's Get makes the first dial.
std::shared_ptr<TransportWrap> NewHTTP2Client(DialFunc dial,
                                              std::shared_ptr<const component::ca::Config> tls,
                                              std::string client_fingerprint,
                                              std::shared_ptr<const vmess::ECHClient> ech,
                                              std::shared_ptr<const vmess::RealityClient> reality) {
  return std::make_shared<TransportWrap>(std::move(dial), std::move(tls),
                                         std::move(client_fingerprint), std::move(ech),
                                         std::move(reality));
}

// No closer is passed, so closing this stream leaves the transport's connection to the other
// streams.
std::shared_ptr<net::Conn> StreamGunWithTransport(std::shared_ptr<TransportWrap> t, Config cfg) {
  return OpenStream(std::move(t), std::move(cfg), nullptr);
}

namespace {
// Hands out one given connection, once.
struct OneConn {
  std::mutex mu;
  std::shared_ptr<net::Conn> conn;
};
asio::awaitable<Result<std::shared_ptr<net::Conn>>> TakeOne(std::shared_ptr<OneConn> one) {
  std::lock_guard l(one->mu);
  if (!one->conn) co_return Fail("gun: the connection was used already");
  // The move leaves one->conn null, which is how a second call is recognised.
  co_return std::move(one->conn);
}
}  // namespace

// Runs one stream over a connection the caller already has, through a private transport that the
// tunnel keeps alive. conn goes both to the dial function and to the tunnel as its closer, so
// closing the stream closes it, even if the set-up never took it.
std::shared_ptr<net::Conn> StreamGunWithConn(std::shared_ptr<net::Conn> conn,
                                             std::shared_ptr<const component::ca::Config> tls,
                                             Config cfg,
                                             std::shared_ptr<const vmess::ECHClient> ech,
                                             std::shared_ptr<const vmess::RealityClient> reality) {
  auto one = std::make_shared<OneConn>();
  one->conn = conn;
  DialFunc dial = [one](Context, std::string, std::string) { return TakeOne(one); };
  // Copied out here because cfg is moved into the tunnel below.
  auto fingerprint = cfg.ClientFingerprint;
  auto t = NewHTTP2Client(std::move(dial), std::move(tls), std::move(fingerprint), std::move(ech),
                          std::move(reality));
  return OpenStream(std::move(t), std::move(cfg), std::move(conn));
}

// t must not be null. Streams still being set up on it are cancelled too.
Status CloseTransport(const std::shared_ptr<TransportWrap>& t) { return t->Close(); }

}  // namespace tarvok::transport::gun

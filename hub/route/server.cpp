#include "hub/route/server.h"

#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <mutex>

#include <boost/asio/dispatch.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/as_tuple.hpp>

#include "adapter/inbound/listen.h"
#include "common/net/socket.h"
#include "component/ca/keypair.h"
#include "component/ca/path.h"
#include "component/tls/https.h"
#include "constant/path.h"
#include "hub/route/http1.h"
#include "hub/route/routes.h"
#include "lib/runtime/runtime.h"
#include "lib/runtime/sync.h"
#include "listener/tls/server.h"
#include "log/log.h"
#include "common/clock/clock.h"

namespace tarvok::hub::route {
namespace {

namespace asio = boost::asio;
namespace net = common::net;
namespace tls = component::tls;
using lib::runtime::Error;
using lib::runtime::Fail;
using lib::runtime::Result;
using lib::runtime::Status;

// One running server: its listener and the connections it accepted, so that
// closing it ends them too.
class Instance {
 public:
  explicit Instance(std::shared_ptr<net::Listener> listener, std::string addr)
      : listener_(std::move(listener)), addr_(std::move(addr)) {}
  // Before the instance is published.
  void SetListener(std::shared_ptr<net::Listener> listener) { listener_ = std::move(listener); }

  const std::string& addr() const { return addr_; }
  // Set once the accept loop has ended, so the listening socket is gone.
  const lib::runtime::Event& done() const { return done_; }
  net::Listener& listener() { return *listener_; }
  bool closed() const { return closed_.load(); }

  // False when the server is closed already; the caller closes conn then.
  bool Track(const std::shared_ptr<net::Conn>& conn) {
    std::lock_guard lock(mu_);
    if (closed_.load()) return false;
    std::erase_if(conns_, [](const std::weak_ptr<net::Conn>& w) { return w.expired(); });
    conns_.push_back(conn);
    return true;
  }

  void Close() {
    if (closed_.exchange(true)) return;
    (void)listener_->Close();
    std::vector<std::weak_ptr<net::Conn>> conns;
    {
      std::lock_guard lock(mu_);
      conns.swap(conns_);
    }
    for (auto& w : conns) {
      if (auto c = w.lock()) (void)c->Close();
    }
  }

 private:
  std::shared_ptr<net::Listener> listener_;
  std::string addr_;
  std::atomic<bool> closed_{false};
  std::mutex mu_;
  std::vector<std::weak_ptr<net::Conn>> conns_;
  lib::runtime::Event done_;
};

// Registers every accepted raw connection with the instance (the TLS layer
// above it never hands out the HTTP/2 ones).
class TrackingListener final : public net::Listener {
 public:
  TrackingListener(std::shared_ptr<net::Listener> inner, std::weak_ptr<Instance> owner)
      : inner_(std::move(inner)), owner_(std::move(owner)) {}
  asio::awaitable<Result<std::shared_ptr<net::Conn>>> Accept() override {
    auto accepting = inner_->Accept();
    auto c = co_await std::move(accepting);
    co_return Tracked(std::move(c));
  }
  asio::awaitable<Result<std::shared_ptr<net::Conn>>> Accept(asio::any_io_executor ex) override {
    auto accepting = inner_->Accept(ex);
    auto c = co_await std::move(accepting);
    co_return Tracked(std::move(c));
  }
  net::Address Addr() const override { return inner_->Addr(); }
  Status Close() override { return inner_->Close(); }

 private:
  Result<std::shared_ptr<net::Conn>> Tracked(Result<std::shared_ptr<net::Conn>> c) {
    if (!c) return c;
    auto owner = owner_.lock();
    if (!owner || !owner->Track(*c)) {
      (void)(*c)->Close();
      return Fail(lib::runtime::ErrClosed());
    }
    return c;
  }
  std::shared_ptr<net::Listener> inner_;
  std::weak_ptr<Instance> owner_;
};

// A Unix-domain listener; Accept runs on the acceptor's executor.
class UnixListener final : public net::Listener,
                           public std::enable_shared_from_this<UnixListener> {
 public:
  UnixListener(asio::local::stream_protocol::acceptor acceptor, std::string path)
      : acceptor_(std::move(acceptor)), path_(std::move(path)) {}
  asio::awaitable<Result<std::shared_ptr<net::Conn>>> Accept() override {
    return Accept(acceptor_.get_executor());
  }
  asio::awaitable<Result<std::shared_ptr<net::Conn>>> Accept(asio::any_io_executor ex) override {
    auto self = shared_from_this();
    auto accepting = acceptor_.async_accept(ex, asio::as_tuple(asio::use_awaitable));
    auto [ec, sock] = co_await std::move(accepting);
    if (ec) co_return Fail(closed_.load() ? lib::runtime::ErrClosed() : Error::FromCode(ec));
    // The engine's stream connection is the TCP one; a Unix stream socket
    // reads and writes the same way, and its address queries simply fail.
    asio::ip::tcp::socket s(ex);
    boost::system::error_code aec;
    int fd = sock.release(aec);
    if (aec) co_return Fail(Error::FromCode(aec));
    s.assign(asio::ip::tcp::v4(), fd, aec);
    if (aec) {
      ::close(fd);
      co_return Fail(Error::FromCode(aec));
    }
    co_return net::NewTCPConn(std::move(s));
  }
  net::Address Addr() const override { return {}; }
  Status Close() override {
    if (closed_.exchange(true)) return {};
    asio::dispatch(acceptor_.get_executor(), [self = shared_from_this()] {
      boost::system::error_code ec;
      self->acceptor_.close(ec);
    });
    return {};
  }

 private:
  asio::local::stream_protocol::acceptor acceptor_;
  std::string path_;
  std::atomic<bool> closed_{false};
};

struct Slot {
  lib::runtime::AsyncMutex recreate;  // one re-creation of this kind at a time
  // Re-creations are numbered when asked for; their tasks may reach the
  // lock in any order, and one older than the last applied is dropped, so
  // the newest configuration is what stays.
  std::atomic<uint64_t> issued{0};
  uint64_t applied = 0;  // under recreate
  std::mutex mu;
  std::shared_ptr<Instance> current;

  // Closes the running server and waits (bounded) until its listening
  // socket is gone, so that the next server can take the same address.
  asio::awaitable<void> CloseCurrent() {
    std::shared_ptr<Instance> old;
    {
      std::lock_guard lock(mu);
      old = std::move(current);
    }
    if (!old) co_return;
    old->Close();
    auto [ctx, cancel] = lib::runtime::WithTimeout(lib::runtime::Context(), std::chrono::seconds(2));
    auto waiting = old->done().Wait(ctx);
    (void)co_await std::move(waiting);
    cancel();
  }
  void Store(std::shared_ptr<Instance> inst) {
    std::lock_guard lock(mu);
    current = std::move(inst);
  }
  std::string Addr() {
    std::lock_guard lock(mu);
    return current && !current->closed() ? current->addr() : std::string();
  }
};

Slot& TCPSlot() {
  static Slot& s = *new Slot();
  return s;
}
Slot& TLSSlot() {
  static Slot& s = *new Slot();
  return s;
}
Slot& UnixSlot() {
  static Slot& s = *new Slot();
  return s;
}

std::mutex g_ui_mu;
std::string& UIFolder() {
  static std::string& s = *new std::string();
  return s;
}

// The bounds every connection of a server is held to; only a request that
// carries the secret may send a large body.
Http1Limits LimitsFor(std::string secret) {
  Http1Limits limits;
  if (!secret.empty()) {
    limits.trusted = [secret](const tls::Request& head) {
      return detail::RequestAuthenticated(head, secret);
    };
  }
  return limits;
}

asio::awaitable<void> ServeConn(std::shared_ptr<net::Conn> conn, tls::Handler handler,
                                Http1Limits limits) {
  auto serving = ServeHttp1(std::move(conn), std::move(handler), std::move(limits));
  co_await std::move(serving);
}

// Accepts until the instance is closed; accept failures back off (5 ms
// doubling to 1 s) so a lack of descriptors never spins a core.
asio::awaitable<Error> AcceptLoop(std::shared_ptr<Instance> inst, net::Listener* listener,
                                  tls::Handler handler, Http1Limits limits, bool track) {
  auto backoff = std::chrono::milliseconds(0);
  for (;;) {
    auto accepting = listener->Accept(lib::runtime::Runtime::Default().Next());
    auto c = co_await std::move(accepting);
    if (!c) {
      if (inst->closed() || Is(c.error(), lib::runtime::ErrClosed())) co_return c.error();
      backoff = backoff.count() == 0 ? std::chrono::milliseconds(5)
                                     : std::min(backoff * 2, std::chrono::milliseconds(1000));
      auto waiting = lib::runtime::Sleep(backoff);
      (void)co_await std::move(waiting);
      continue;
    }
    backoff = std::chrono::milliseconds(0);
    if (track && !inst->Track(*c)) {
      (void)(*c)->Close();
      co_return lib::runtime::ErrClosed();
    }
    auto ex = (*c)->Executor();
    Spawn(ex, ServeConn(std::move(*c), handler, limits));
  }
}

asio::awaitable<void> ServeTCP(std::shared_ptr<Instance> inst, tls::Handler handler,
                               Http1Limits limits) {
  auto looping = AcceptLoop(inst, &inst->listener(), std::move(handler), std::move(limits), true);
  (void)co_await std::move(looping);
  inst->done().Set();
}

asio::awaitable<void> ServeTLS(std::shared_ptr<Instance> inst, tls::Handler handler,
                               Http1Limits limits) {
  auto looping = AcceptLoop(inst, &inst->listener(), std::move(handler), std::move(limits), false);
  auto end = co_await std::move(looping);
  inst->done().Set();
  log::Errorln("External controller tls serve error: {}", end);
}

asio::awaitable<void> ServeUnix(std::shared_ptr<Instance> inst, tls::Handler handler,
                                Http1Limits limits) {
  auto looping = AcceptLoop(inst, &inst->listener(), std::move(handler), std::move(limits), true);
  auto end = co_await std::move(looping);
  inst->done().Set();
  log::Errorln("External controller unix serve error: {}", end);
}

// Served as configured, but whoever can reach a non-loopback address
// without a secret holds the whole API: say so.
void WarnWhenOpen(const Config& cfg, const net::Listener& l, const std::string& addr) {
  if (!cfg.Secret.empty()) return;
  auto a = l.Addr();
  if (a.IsIP() && a.AddrPort().Addr().IsLoopback()) return;
  log::Warnln("RESTful API at {} has no secret: every route is open to whoever reaches it", addr);
}

// A server closed for a re-creation lets go of its socket on its own
// executor, a moment later: the same address is retried for a short while.
asio::awaitable<Result<std::shared_ptr<net::Listener>>> ListenOn(std::string addr) {
  for (int attempt = 0;; ++attempt) {
    auto l = adapter::inbound::Listen(lib::runtime::Runtime::Default().Next(), "tcp", addr);
    if (l || attempt >= 50 ||
        l.error().Message().find("ddress already in use") == std::string::npos) {
      co_return l;
    }
    auto waiting = lib::runtime::Sleep(std::chrono::milliseconds(20));
    (void)co_await std::move(waiting);
  }
}

asio::awaitable<void> StartTCP(Config cfg) {
  auto& slot = TCPSlot();
  auto closing = slot.CloseCurrent();
  co_await std::move(closing);
  if (cfg.Addr.empty()) co_return;
  auto listening = ListenOn(cfg.Addr);
  auto l = co_await std::move(listening);
  if (!l) {
    log::Errorln("External controller listen error: {}", l.error());
    co_return;
  }
  std::string addr = (*l)->Addr().String();
  log::Infoln("RESTful API listening at: {}", addr);
  WarnWhenOpen(cfg, **l, addr);
  auto inst = std::make_shared<Instance>(*l, addr);
  slot.Store(inst);
  auto handler = detail::router(cfg.IsDebug, cfg.Secret, cfg.DohServer, cfg.Cors);
  Spawn(lib::runtime::Runtime::Default().Next(),
        ServeTCP(inst, std::move(handler), LimitsFor(cfg.Secret)));
}

Result<std::shared_ptr<component::ca::Config>> TLSSettings(const Config& cfg) {
  auto kp = component::ca::LoadTLSKeyPair(cfg.Certificate, cfg.PrivateKey,
                                          component::ca::EnginePath());
  if (!kp) return Fail(kp.error());
  auto out = std::make_shared<component::ca::Config>();
  out->time = [] { return common::clock::Now(); };
  out->next_protos = {"h2", "http/1.1"};
  out->certificates.push_back(std::move(*kp));
  using component::ca::ClientAuthType;
  auto mode = listener::tls::ClientAuthTypeFromString(cfg.ClientAuthType);
  if (!cfg.ClientAuthCert.empty() && mode == ClientAuthType::kNoClientCert) {
    mode = ClientAuthType::kRequireAndVerifyClientCert;
  }
  out->client_auth = mode;
  return out;
}

asio::awaitable<void> StartTLS(Config cfg) {
  auto& slot = TLSSlot();
  auto closing = slot.CloseCurrent();
  co_await std::move(closing);
  if (cfg.TLSAddr.empty()) co_return;
  auto settings = TLSSettings(cfg);
  if (!settings) {
    log::Errorln("External controller tls listen error: {}", settings.error());
    co_return;
  }
  auto listening = ListenOn(cfg.TLSAddr);
  auto l = co_await std::move(listening);
  if (!l) {
    log::Errorln("External controller tls listen error: {}", l.error());
    co_return;
  }
  std::string addr = (*l)->Addr().String();
  log::Infoln("RESTful API tls listening at: {}", addr);
  using component::ca::ClientAuthType;
  if ((*settings)->client_auth == ClientAuthType::kVerifyClientCertIfGiven ||
      (*settings)->client_auth == ClientAuthType::kRequireAndVerifyClientCert) {
    auto pool = component::ca::LoadCertificates(cfg.ClientAuthCert, component::ca::EnginePath());
    if (!pool) {
      log::Errorln("External controller tls listen error: {}", pool.error());
      (void)(*l)->Close();
      co_return;
    }
    (*settings)->client_cas = *pool;
  }
  if (!cfg.EchKey.empty()) {
    // ECH keys for the controller come with the general tls section's ECH
    // support; until then a configured key must not silently serve without.
    log::Errorln("External controller tls serve error: {}",
                 "ech-key: ECH is not supported on the controller yet");
    (void)(*l)->Close();
    co_return;
  }
  auto handler = detail::router(cfg.IsDebug, cfg.Secret, cfg.DohServer, cfg.Cors);
  auto server = std::make_shared<tls::HttpServer>();
  server->handler = handler;
  // HTTP/2 clients get the bounds HTTP/1.1 ones have: the TLS handshake
  // within the header time, and no connection held open without streams.
  const Http1Limits bounds;
  server->read_header_timeout = bounds.header_timeout;
  server->idle_timeout = bounds.idle_timeout;
  // The instance tracks the raw connections under the HTTPS layer, the
  // HTTP/2 ones included, which that layer serves by itself.
  auto raw = *l;
  auto inst = std::make_shared<Instance>(nullptr, addr);
  auto tracking = std::make_shared<TrackingListener>(raw, inst);
  inst->SetListener(tls::NewListenerForHttps(tracking, server, *settings));
  slot.Store(inst);
  WarnWhenOpen(cfg, *raw, addr);
  Spawn(lib::runtime::Runtime::Default().Next(),
        ServeTLS(inst, std::move(handler), LimitsFor(cfg.Secret)));
}

Result<std::shared_ptr<net::Listener>> ListenUnix(const std::string& path) {
  std::error_code fec;
  auto st = std::filesystem::symlink_status(path, fec);
  if (!fec && std::filesystem::exists(st)) {
    // Only a stale socket is ours to remove: a configuration must not be a
    // way to delete any file the process can reach.
    if (!std::filesystem::is_socket(st)) {
      return Fail(fmt::format("{}: file exists and is not a socket", path));
    }
    std::filesystem::remove(path, fec);
  }
  if (path.size() >= sizeof(sockaddr_un::sun_path)) {
    return Fail(fmt::format("listen unix {}: bind: invalid argument", path));
  }
  asio::local::stream_protocol::acceptor acceptor(lib::runtime::Runtime::Default().Next());
  boost::system::error_code ec;
  acceptor.open(asio::local::stream_protocol(), ec);
  if (!ec) acceptor.bind(asio::local::stream_protocol::endpoint(path), ec);
  if (ec) return Fail(fmt::format("listen unix {}: bind: {}", path, ec.message()));
  // Owner only, set before listen(2), so no other local user can connect in
  // between: without a secret this socket hands out the whole API.
  (void)::chmod(path.c_str(), 0600);
  acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return Fail(fmt::format("listen unix {}: listen: {}", path, ec.message()));
  return std::make_shared<UnixListener>(std::move(acceptor), path);
}

asio::awaitable<void> StartUnix(Config cfg) {
  auto& slot = UnixSlot();
  auto closing = slot.CloseCurrent();
  co_await std::move(closing);
  if (cfg.UnixAddr.empty()) co_return;
  std::string path = constant::EnginePath().Resolve(cfg.UnixAddr);
  auto dir = std::filesystem::path(path).parent_path();
  std::error_code fec;
  if (!dir.empty() && !std::filesystem::exists(dir, fec) && !fec) {
    std::filesystem::create_directories(dir, fec);
    if (!fec) (void)::chmod(dir.c_str(), 0755);
    if (fec) {
      log::Errorln("External controller unix listen error: {}", fec.message());
      co_return;
    }
  }
  auto l = ListenUnix(path);
  if (!l) {
    log::Errorln("External controller unix listen error: {}", l.error());
    co_return;
  }
  log::Infoln("RESTful API unix listening at: {}", path);
  auto inst = std::make_shared<Instance>(*l, path);
  slot.Store(inst);
  auto handler = detail::router(cfg.IsDebug, "", cfg.DohServer, cfg.Cors);
  Spawn(lib::runtime::Runtime::Default().Next(),
        ServeUnix(inst, std::move(handler), LimitsFor("")));
}

asio::awaitable<void> Serialised(Slot* slot, uint64_t ticket, asio::awaitable<void> start) {
  auto locking = slot->recreate.Lock();
  auto guard = co_await std::move(locking);
  if (ticket < slot->applied) co_return;
  slot->applied = ticket;
  co_await std::move(start);
}

uint64_t Ticket(Slot& slot) { return slot.issued.fetch_add(1) + 1; }

}  // namespace

void ReCreateServer(const Config& cfg) {
  auto& rt = lib::runtime::Runtime::Default();
  Spawn(rt.Next(), Serialised(&TCPSlot(), Ticket(TCPSlot()), StartTCP(cfg)));
  Spawn(rt.Next(), Serialised(&TLSSlot(), Ticket(TLSSlot()), StartTLS(cfg)));
  Spawn(rt.Next(), Serialised(&UnixSlot(), Ticket(UnixSlot()), StartUnix(cfg)));
}

asio::awaitable<void> ReCreateServerAndWait(Config cfg) {
  auto tcp = Serialised(&TCPSlot(), Ticket(TCPSlot()), StartTCP(cfg));
  co_await std::move(tcp);
  auto tls_start = Serialised(&TLSSlot(), Ticket(TLSSlot()), StartTLS(cfg));
  co_await std::move(tls_start);
  auto unix_start = Serialised(&UnixSlot(), Ticket(UnixSlot()), StartUnix(cfg));
  co_await std::move(unix_start);
}

void SetUIPath(std::string path) {
  std::lock_guard lock(g_ui_mu);
  UIFolder() = std::move(path);
}

std::string UIPath() {
  std::lock_guard lock(g_ui_mu);
  return UIFolder();
}

ListeningAddrs CurrentAddrs() {
  return {TCPSlot().Addr(), TLSSlot().Addr(), UnixSlot().Addr()};
}

}  // namespace tarvok::hub::route

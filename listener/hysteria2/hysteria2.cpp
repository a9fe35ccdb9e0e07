/*
 * Runs the Hysteria2 inbound on each address of a comma-separated list. New checks the settings
 * and builds one handler and one set of server options, then opens a socket and starts a server
 * per address. A proxied TCP stream goes through on_tcp to the handler in a coroutine of its own.
 * A UDP datagram goes through on_udp to the SessionConn of its session, made at the first
 * datagram, from whose queue the handler reads. Listener holds the sockets and servers and closes
 * them, also when a later address fails to start.
 */
#include "listener/hysteria2/hysteria2.h"

#include <deque>

#include "adapter/inbound/listen.h"
#include "adapter/outbound/option.h"
#include "common/net/deadline/waker.h"
#include "common/net/hostport.h"
#include "common/sockopt/sockopt.h"
#include "common/structure/record.h"
#include "lib/runtime/runtime.h"
#include "listener/hysteria2/masquerade.h"
#include "listener/sing/sing.h"
#include "listener/tls/server.h"
#include "log/log.h"
#include "transport/hysteria/utils/queue.h"
#include "transport/hysteria2/server.h"

namespace tarvok::listener::hysteria2 {

namespace asio = boost::asio;
namespace hy2 = transport::hysteria2;
using common::net::Address;
using lib::runtime::Errorf;
using lib::runtime::Fail;
using lib::runtime::Result;
using lib::runtime::Status;

namespace {

constexpr std::string_view kDefaultName = "DEFAULT-HYSTERIA2";

Address ParseDest(const std::string& text) {
  auto hp = common::net::SplitHostPort(text);
  if (!hp) return {};
  auto port = common::net::ParsePort(hp->port);
  if (!port) return {};
  auto ip = Address::IP("udp", hp->host, *port);
  return ip.Valid() ? ip : Address::Domain("udp", hp->host, *port);
}

// One UDP session as the packet connection the shared handler reads: each
// read is one datagram with its destination, each write a reply from its
// source.
class SessionConn final : public common::net::PacketConn {
 public:
  SessionConn(std::shared_ptr<hy2::ServerUDPSession> s, asio::any_io_executor ex) : s_(std::move(s)), ex_(ex) {}
  // The result is ignored: a datagram the queue does not take is lost, as UDP permits.
  void Push(hy2::Bytes data, std::string dest) { (void)queue_.Push({std::move(data), std::move(dest)}); }
  asio::awaitable<Result<common::net::PacketInfo>> ReadFrom(std::span<std::byte> buf) override {
    auto pop = queue_.Pop();
    auto item = co_await std::move(pop);
    if (!item) co_return Fail(item.error());
    // A buffer shorter than the datagram gets its beginning; the rest is gone, since the item has
    // already left the queue.
    const size_t n = std::min(buf.size(), item->first.size());
    std::memcpy(buf.data(), item->first.data(), n);
    co_return common::net::PacketInfo{n, ParseDest(item->second)};
  }
  asio::awaitable<Result<size_t>> WriteTo(std::span<const std::byte> buf, Address to) override {
    auto write = s_->WriteBack({reinterpret_cast<const uint8_t*>(buf.data()), buf.size()}, to.String());
    auto st = co_await std::move(write);
    if (!st) co_return Fail(st.error());
    co_return buf.size();
  }
  Status Close() override {
    // The session is closed only if the queue reports that this call closed it. That keeps Close
    // from going round in circles, because the session's OnClose callback calls Close here again.
    if (queue_.Close()) s_->Close();
    return {};
  }
  Address LocalAddr() const override { return s_->ClientAddr(); }
  Status SetReadDeadline(common::net::Deadline t) override {
    // Reads wait on the queue and not on a socket, so the deadline belongs there.
    queue_.SetDeadline(t);
    return {};
  }
  // Accepted without effect: a caller gets success, but writes are not bounded in time.
  Status SetWriteDeadline(common::net::Deadline) override { return {}; }
  asio::any_io_executor Executor() const override { return ex_; }

 private:
  std::shared_ptr<hy2::ServerUDPSession> s_;
  asio::any_io_executor ex_;
  transport::hysteria::utils::BoundedQueue<std::pair<hy2::Bytes, std::string>> queue_{1024, lib::runtime::ErrClosed()};
};

class Listener final : public constant::MultiAddrListener {
 public:
  explicit Listener(config::Hysteria2Server config) : config_(std::move(config)) {}
  // Dropping the last reference stops the inbound. After an explicit Close this closes everything
  // a second time.
  ~Listener() override { (void)Close(); }
  std::vector<Address> AddrList() const override {
    std::vector<Address> out;
    // Follows the order of the Listen list and shows the bound ports, so a configured port 0
    // appears as the one the system chose.
    for (const auto& pc : sockets_) out.push_back(pc->LocalAddr());
    return out;
  }
  // Servers are closed before the sockets they run on. A failure does not stop the loop, so the
  // remaining ones are still closed; the last error is returned.
  Status Close() override {
    Status last;
    for (const auto& s : services_) {
      if (auto st = s->Close(); !st) last = st;
    }
    for (const auto& pc : sockets_) {
      if (auto st = pc->Close(); !st) last = st;
    }
    return last;
  }
  std::string Config() const override { return common::structure::ToJsonText(config_); }

  // Kept as configured, because Config prints it; defaults chosen in New are not written back.
  config::Hysteria2Server config_;
  std::vector<std::shared_ptr<common::net::PacketConn>> sockets_;
  std::vector<std::shared_ptr<hy2::Server>> services_;
};

std::vector<std::string> SplitList(const std::string& text) {
  std::vector<std::string> out;
  size_t start = 0;
  // The bound is inclusive so that the piece after the last comma counts: "a,b" gives "a" and "b",
  // "a," gives "a" and an empty entry, and empty text gives one empty entry. Spaces are not
  // trimmed.
  while (start <= text.size()) {
    size_t comma = text.find(',', start);
    if (comma == std::string::npos) comma = text.size();
    out.push_back(text.substr(start, comma - start));
    start = comma + 1;
  }
  return out;
}

Result<uint64_t> Rate(std::string_view key, const std::string& text) {
  auto bps = adapter::outbound::StringToBps(text);
  if (!bps) return Fail(Errorf("invalid {}: {}", key, bps.error()));
  return *bps;
}

}  // namespace

Result<std::shared_ptr<constant::MultiAddrListener>> New(const config::Hysteria2Server& config,
                                                         std::shared_ptr<constant::Tunnel> tunnel,
                                                         adapter::inbound::Additions additions) {
  if (additions.empty()) {
    additions = {adapter::inbound::WithInName(std::string(kDefaultName)), adapter::inbound::WithSpecialRules("")};
  }
  sing::ListenerConfig hc;
  hc.Tunnel = tunnel;
  hc.Type = constant::Type::kHYSTERIA2;
  hc.Additions = additions;
  hc.MuxOption = config.MuxOption;
  auto made = sing::NewListenerHandler(std::move(hc));
  if (!made) return Fail(made.error());
  std::shared_ptr<sing::ListenerHandler> handler = *made;

  tls::Settings settings;
  settings.Certificate = config.Certificate;
  settings.PrivateKey = config.PrivateKey;
  settings.ClientAuthType = config.ClientAuthType;
  settings.ClientAuthCert = config.ClientAuthCert;
  settings.EchKey = config.EchKey;
  auto tls = tls::QUICServerTLS(settings);
  if (!tls) return Fail(tls.error());
  (*tls)->next_protos = config.ALPN.empty() ? std::vector<std::string>{"h3"} : config.ALPN;

  hy2::ServerOptions o;
  if (!config.Obfs.empty()) {
    // Checked before the type, so an unknown obfs without a password reports the missing password.
    if (config.ObfsPassword.empty()) return Fail("missing obfs password");
    if (config.Obfs != "salamander") return Fail(Errorf("unknown obfs type: {}", config.Obfs));
    o.obfs_password = config.ObfsPassword;
  }
  if (!config.Masquerade.empty()) {
    auto m = NewMasquerade(config.Masquerade);
    if (!m) return Fail(m.error());
    o.masquerade = std::move(*m);
  }
  auto up = Rate("up", config.Up);
  if (!up) return Fail(up.error());
  auto down = Rate("down", config.Down);
  if (!down) return Fail(down.error());
  // Up and Down are seen from the server: Up limits what it sends, Down what it receives.
  o.send_bps = *up;
  o.recv_bps = *down;
  o.ignore_client_bandwidth = config.IgnoreClientBandwidth;
  o.cwnd = config.CWND;
  // Zero or a negative value selects the default of 1197.
  o.udp_mtu = config.UdpMTU > 0 ? static_cast<size_t>(config.UdpMTU) : 1197;
  auto quic = std::make_shared<lib::quic::Config>();
  quic->tls = *tls;
  quic->datagrams = true;
  quic->max_idle_timeout = 30 * lib::quic::kSecond;
  // A window of zero means not configured and leaves the value lib::quic::Config starts with.
  if (config.InitialStreamReceiveWindow) quic->streams.initial_stream_window = config.InitialStreamReceiveWindow;
  if (config.MaxStreamReceiveWindow) quic->streams.max_stream_window = config.MaxStreamReceiveWindow;
  if (config.InitialConnectionReceiveWindow) {
    quic->streams.initial_connection_window = config.InitialConnectionReceiveWindow;
  }
  if (config.MaxConnectionReceiveWindow) quic->streams.max_connection_window = config.MaxConnectionReceiveWindow;
  o.quic = quic;
  // Users are looked up by password.
  for (const auto& [user, password] : config.Users) o.users[password] = user;
  o.on_tcp = [handler](std::shared_ptr<common::net::Conn> s, std::string dest, std::string user, Address client) {
    // The coroutine lambda captures nothing and takes its state by value: parameters are kept in
    // the coroutine frame, whereas captures would die with the lambda object when on_tcp returns.
    auto run = [](std::shared_ptr<sing::ListenerHandler> h, std::shared_ptr<common::net::Conn> s, std::string dest,
                  std::string user, Address client) -> asio::awaitable<void> {
      auto ctx = sing::WithUser(lib::runtime::Context{}, user);
      Address to = ParseDest(dest);
      // ParseDest labels its result "udp", so the address is wrapped again under "tcp" for the
      // handler.
      auto serve = h->NewConnection(ctx, s, {"hysteria2", client, Address::Custom("tcp", to.String(), to)});
      (void)co_await std::move(serve);
    };
    // Fetched before s is moved into run, as the order in which call arguments are evaluated is
    // not fixed.
    auto ex = s->Executor();
    lib::runtime::Spawn(ex, run(handler, std::move(s), std::move(dest), std::move(user), std::move(client)));
  };
  // Held by pointer because the options, callbacks included, serve several servers, which all
  // share this one table.
  auto conns = std::make_shared<std::mutex>();
  // Weak entries leave ownership to the running handler; the table alone keeps no finished session
  // alive.
  auto table = std::make_shared<std::map<const void*, std::weak_ptr<SessionConn>>>();
  o.on_udp = [handler, conns, table](std::shared_ptr<hy2::ServerUDPSession> s, hy2::Bytes data, std::string dest) {
    std::shared_ptr<SessionConn> pc;
    bool fresh = false;
    {
      std::lock_guard lock(*conns);
      // A new session gets an empty slot, which lock() reports as null just like an expired one,
      // so both cases create a fresh SessionConn.
      auto& slot = (*table)[s.get()];
      pc = slot.lock();
      if (!pc) {
        pc = std::make_shared<SessionConn>(s, lib::runtime::Runtime::Default().Next());
        slot = pc;
        fresh = true;
      }
    }
    // Queued before the handler is spawned, so its first read finds the datagram. Later datagrams
    // stop after this step.
    pc->Push(std::move(data), dest);
    if (!fresh) return;
    const void* key = s.get();
    std::weak_ptr<SessionConn> weak = pc;
    s->OnClose([conns, table, key, weak] {
      // Closing the queue ends a read the handler is waiting in. It is done before taking the
      // mutex, so the lock is not held while Close runs; the weak pointer avoids a cycle between
      // session and SessionConn.
      if (auto c = weak.lock()) (void)c->Close();
      std::lock_guard lock(*conns);
      // The key is a bare address that a later session may get again, so it must not stay behind.
      table->erase(key);
    });
    auto run = [](std::shared_ptr<sing::ListenerHandler> h, std::shared_ptr<SessionConn> pc, std::string user,
                  Address client, Address to) -> asio::awaitable<void> {
      auto ctx = sing::WithUser(lib::runtime::Context{}, user);
      auto serve = h->NewPacketConnection(ctx, pc, {"hysteria2", client, to});
      (void)co_await std::move(serve);
      (void)pc->Close();
    };
    // The handler is told the first datagram's destination; those of later datagrams reach it
    // through ReadFrom.
    lib::runtime::Spawn(pc->Executor(), run(handler, pc, s->User(), s->ClientAddr(), ParseDest(dest)));
  };

  // Created before the first socket, so that each failure below can close what is already open
  // through it.
  auto l = std::make_shared<Listener>(config);
  for (const auto& addr : SplitList(config.Listen)) {
    auto ex = lib::runtime::Runtime::Default().Next();
    auto pc = adapter::inbound::ListenPacket(ex, "udp", addr);
    if (!pc) {
      (void)l->Close();  // nothing of a failed start stays open
      return Fail(pc.error());
    }
    // A failure here is only logged; the address is served all the same.
    if (auto st = common::sockopt::UDPReuseaddr(**pc); !st) {
      log::Warnln("Failed to Reuse UDP Address: {}", st.error());
    }
    auto service = hy2::Server::New(o);
    // Stored before Start, so the Close after a failed Start reaches this socket too. The server
    // is added only once it runs.
    l->sockets_.push_back(*pc);
    if (auto st = service->Start(*pc); !st) {
      (void)l->Close();
      return Fail(st.error());
    }
    l->services_.push_back(service);
  }
  return std::shared_ptr<constant::MultiAddrListener>(l);
}

}  // namespace tarvok::listener::hysteria2

/*
 * Turns a WireGuard proxy option into an adapter that opens TCP connections and UDP sockets
 * through a user-space tunnel. NewWireGuard checks the option, converts its keys and builds the
 * bind and the tunnel, but resolves no endpoint and configures no device. That happens in Init,
 * which runs at the start of each dial or listen, does the full set-up once and afterwards only
 * refreshes server addresses that are due. GenIpcConf writes the configuration text and leaves the
 * addresses it found in pending_; CommitPending publishes them to the map and the bind, and must
 * come after the text was applied. state_mu_ guards this shared state and is never held across a
 * suspension.
 */
#include "adapter/outbound/wireguard/wireguard.h"

#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>
#include <fmt/ranges.h>

#include "adapter/outbound/option.h"
#include "common/net/hostport.h"
#include "component/dialer/dialer.h"
#include "component/dialer/net_dialer.h"
#include "component/resolver/resolver.h"
#include "component/slowdown/backoff.h"
#include "log/library.h"
#include "log/log.h"

namespace tarvok::adapter::outbound {

namespace asio = boost::asio;
namespace netip = lib::netip;
using Clock = std::chrono::steady_clock;

namespace {

// Standard base64 to lower-case hex; the failure is the decoder's.
Result<std::string> KeyHex(std::string_view b64) {
  auto bytes = detail::DecodeBase64Std(b64);
  if (!bytes) return Fail("illegal base64 data");
  // Two digits for each byte keep leading zeros: "Cv8=" decodes to the bytes 10 and 255 and gives
  // "0aff".
  return fmt::format("{:02x}", fmt::join(*bytes, ""));
}

// Sets either ip or host, never both. Key and Resolve choose by whether ip is present, and a
// literal address needs no lookup.
WireGuard::EndpointAddr MakeEndpoint(const std::string& server, int port) {
  WireGuard::EndpointAddr e;
  e.port = static_cast<uint16_t>(port);
  if (auto ip = netip::ParseAddr(server); ip) {
    e.ip = *ip;
  } else {
    e.host = server;
  }
  return e;
}

// "[WG](name) ..." through the network library's logger; a line that
// would carry key material is never written.
void DeviceLog(const std::string& name, lib::wireguard::LogLevel level, std::string_view text) {
  if (text.find("private_key=") != std::string_view::npos || text.find("preshared_key=") != std::string_view::npos) {
    return;
  }
  if (level == lib::wireguard::LogLevel::kError) {
    log::NetworkLibraryLogger.Error(fmt::format("[WG]({}) {}", name, text));
  } else {
    log::NetworkLibraryLogger.Debug(fmt::format("[WG]({}) {}", name, text));
  }
}

// Matches in three ways: the runtime's own error values, anything that reports itself as a
// timeout, and system codes for a connection that has gone, which need not match one of those
// values.
bool ClosedOrCanceled(const Error& err) {
  namespace rt = lib::runtime;
  for (const Error* e : {&rt::ErrEOF(), &rt::ErrUnexpectedEOF(), &rt::ErrClosed(), &rt::ErrClosedPipe(),
                         &rt::ErrCanceled(), &rt::ErrDeadlineExceeded(), &rt::ErrTimeout()}) {
    if (Is(err, *e)) return true;
  }
  if (err.Timeout()) return true;
  auto code = err.Code();
  return code == std::errc::broken_pipe || code == std::errc::connection_reset || code == std::errc::bad_file_descriptor;
}

// The bind's errors: closed connections and cancellations are routine.
void BindError(const std::string& name, const Error& err) {
  if (ClosedOrCanceled(err)) {
    log::NetworkLibraryLogger.Debug(fmt::format("[WG]({}) connection closed: {}", name, err.Message()));
  } else {
    log::NetworkLibraryLogger.Error(fmt::format("[WG]({}) {}", name, err.Message()));
  }
}

// Connect attempts of the engine's dialer go through the tunnel.
class TunnelNetDialer final : public component::dialer::NetDialer {
 public:
  explicit TunnelNetDialer(std::shared_ptr<wireguard::Tunnel> t) : t_(std::move(t)) {}
  asio::awaitable<Result<component::dialer::ConnPtr>> DialContext(Context ctx, std::string network,
                                                                  std::string address) override {
    (void)network;
    auto ap = netip::ParseAddrPort(address);
    if (!ap) co_return Fail(ap.error());
    auto dialing = t_->DialTcp(ctx, netip::AddrPort(ap->Addr().Unmap(), ap->Port()));
    auto c = co_await std::move(dialing);
    co_return c;
  }

 private:
  std::shared_ptr<wireguard::Tunnel> t_;
};

// What the adapter's own name servers dial through: the adapter, held
// weakly, since the adapter holds their resolver.
class TunnelForDns final : public Base {
 public:
  TunnelForDns(BaseOption opt, std::weak_ptr<WireGuard> wg) : Base(std::move(opt)), wg_(std::move(wg)) {}
  bool IsL3Protocol(const constant::Metadata&) const override { return true; }
  asio::awaitable<Result<std::shared_ptr<constant::Conn>>> DialContext(
      Context ctx, std::shared_ptr<constant::Metadata> m) override {
    // The strong pointer lives in the coroutine frame, so the adapter can't be destroyed while
    // this dial is running. Once the adapter is gone, the resolver gets ErrClosed.
    auto wg = wg_.lock();
    if (!wg) co_return Fail(lib::runtime::ErrClosed());
    auto dialing = wg->DialContext(ctx, m);
    auto c = co_await std::move(dialing);
    co_return c;
  }
  asio::awaitable<Result<std::shared_ptr<constant::PacketConn>>> ListenPacketContext(
      Context ctx, std::shared_ptr<constant::Metadata> m) override {
    auto wg = wg_.lock();
    if (!wg) co_return Fail(lib::runtime::ErrClosed());
    auto listening = wg->ListenPacketContext(ctx, m);
    auto pc = co_await std::move(listening);
    co_return pc;
  }

 private:
  std::weak_ptr<WireGuard> wg_;
};

// Guards resolver_factory, which all adapters of the process share. NewWireGuard copies the
// factory under it and calls the copy after release.
std::mutex resolver_factory_mu;
wireguard::ResolverFactory resolver_factory;

}  // namespace

// Must be called before an adapter with remote DNS is built, which otherwise fails. A later change
// affects only adapters built after it.
void wireguard::SetResolverFactory(ResolverFactory factory) {
  std::lock_guard lock(resolver_factory_mu);
  resolver_factory = std::move(factory);
}

namespace {

// A free coroutine and not a coroutine lambda: its parameters are moved or copied into the frame,
// whereas a lambda's captures would be lost if the lambda were destroyed during the lookup. The
// locked pointer keeps the adapter alive until the lookup ends.
asio::awaitable<Status> ResolveThrough(std::weak_ptr<WireGuard> weak, Context ctx,
                                       std::shared_ptr<constant::Metadata> m) {
  auto self = weak.lock();
  if (!self) co_return Fail(lib::runtime::ErrClosed());
  auto resolving = self->ResolveUDP(ctx, m);
  auto r = co_await std::move(resolving);
  co_return r;
}

}  // namespace

// Built from the configured server and not from the resolved address, so the same key finds the
// old address after a name has moved to a new one. An IPv6 literal gets brackets.
std::string WireGuard::EndpointAddr::Key() const {
  return common::net::JoinHostPort(ip ? ip->String() : host, std::to_string(port));
}

WireGuard::WireGuard(BaseOption base, WireGuardOption option, std::vector<netip::Prefix> prefixes,
                     std::optional<EndpointAddr> connect, wireguard::Reserved reserved,
                     std::shared_ptr<wireguard::ClientBind> bind, std::shared_ptr<wireguard::Tunnel> tunnel,
                     wireguard::Hooks hooks)
    : Base(std::move(base)),
      option_(std::move(option)),
      local_prefixes_(std::move(prefixes)),
      connect_addr_(std::move(connect)),
      reserved_(reserved),
      bind_(std::move(bind)),
      tunnel_(std::move(tunnel)),
      hooks_(std::move(hooks)) {}

WireGuard::~WireGuard() { (void)Close(); }

Status WireGuard::Close() {
  if (tunnel_) tunnel_->Close();
  return {};
}

// The hook, when set, replaces the steady clock, and the refresh interval is then measured by it.
Clock::time_point WireGuard::Now() const { return hooks_.now ? hooks_.now() : Clock::now(); }

std::optional<Clock::time_point> WireGuard::ServerAddrTime() const {
  // The cast is needed because this method is const and locking changes the mutex; the guarded
  // value is only read.
  std::lock_guard lock(const_cast<std::mutex&>(state_mu_));
  return server_addr_time_;
}

Result<std::shared_ptr<WireGuard>> NewWireGuard(const WireGuardOption& option) { return NewWireGuard(option, {}); }

// Works on a copy of the option and returns at the first thing it rejects. No adapter exists until
// the checks on keys, peers and reserved bytes have passed.
Result<std::shared_ptr<WireGuard>> NewWireGuard(const WireGuardOption& in, wireguard::Hooks hooks) {
  // The decoder does not see these as required inside the embedded peer
  // record; they are, also when "peers" is given.
  if (in.Server.empty()) return Fail("key 'server' missing");
  if (in.Port == 0) return Fail("key 'port' missing");
  // A subscription can carry line breaks into the configuration text.
  if (auto st = CheckConfigTexts(in); !st) return Fail(st.error());
  WireGuardOption option = in;
  auto base = PacketBaseOption(option, option.Name,
                               common::net::JoinHostPort(option.Server, std::to_string(option.Port)),
                               constant::AdapterType::kWireGuard, option.UDP);

  // The bind reaches the server through the dialer proxy (looked up at
  // every dial), slowed down after repeated failures.
  Base probe(base);
  auto direct = std::make_shared<component::dialer::Dialer>(component::dialer::NewDialer(probe.DialOptions()));
  auto by_name = component::proxydialer::NewByNameSingDialer(direct, option.DialerProxy);
  auto sing = std::make_shared<component::proxydialer::SlowDownSingDialer>(by_name, component::slowdown::New());

  // Stays at three zeros when the option gives none; otherwise exactly three values are needed.
  wireguard::Reserved reserved{0, 0, 0};
  if (!option.Reserved.empty()) {
    if (option.Reserved.size() != 3) {
      return Fail(fmt::format("invalid reserved value, required 3 bytes, got {}", option.Reserved.size()));
    }
    std::copy(option.Reserved.begin(), option.Reserved.end(), reserved.begin());
  }

  // With no peer or one peer there is a single destination, and the bind works in connected mode.
  // One listed peer takes precedence over the top-level server; with two or more there is no
  // connect address and the endpoint of each datagram decides.
  bool connected = option.Peers.size() < 2;
  std::optional<WireGuard::EndpointAddr> connect;
  if (connected) {
    connect = option.Peers.size() == 1 ? MakeEndpoint(option.Peers[0].Server, option.Peers[0].Port)
                                       : MakeEndpoint(option.Server, option.Port);
  }
  std::optional<netip::AddrPort> connect_ip;
  // Known now only for a literal address. For a host name it stays empty until CommitPending sets
  // the resolved one.
  if (connect && connect->ip) connect_ip = netip::AddrPort(connect->ip->Unmap(), connect->port);
  std::string name = option.Name;
  auto bind = std::make_shared<wireguard::ClientBind>(sing, connected, connect_ip, reserved,
                                                      [name](const Error& e) { BindError(name, e); });

  std::string warning;
  auto prefixes = Prefixes(option, &warning);
  if (!prefixes) return Fail(prefixes.error());
  if (!warning.empty()) log::Warnln("[WG]({}) {}", name, warning);

  auto pk = KeyHex(option.PrivateKey);
  if (!pk) return Fail(Errorf("decode private key: {}", pk.error()));
  // The hex form replaces the base64 in the copy, and GenIpcConf writes it into the text as it
  // stands. Converting a second time would therefore be wrong.
  option.PrivateKey = *pk;
  // When peers are listed, the top-level public and pre-shared keys are neither decoded here nor
  // written by GenIpcConf.
  if (!option.Peers.empty()) {
    for (size_t i = 0; i < option.Peers.size(); ++i) {
      auto& p = option.Peers[i];
      auto pub = KeyHex(p.PublicKey);
      if (!pub) return Fail(Errorf("decode public key for peer {}: {}", i, pub.error()));
      p.PublicKey = *pub;
      // An empty pre-shared key is allowed; GenIpcConf then leaves its line out.
      if (!p.PreSharedKey.empty()) {
        auto psk = KeyHex(p.PreSharedKey);
        if (!psk) return Fail(Errorf("decode pre shared key for peer {}: {}", i, psk.error()));
        p.PreSharedKey = *psk;
      }
      if (p.AllowedIPs.empty()) return Fail(fmt::format("missing allowed_ips for peer {}", i));
      // Each entry must be a prefix: it goes into the text as one line.
      for (const auto& a : p.AllowedIPs) {
        if (auto pr = netip::ParsePrefix(a); !pr) {
          return Fail(Errorf("invalid allowed_ips for peer {}: {}", i, pr.error()));
        }
      }
      // Empty or exactly three values: GenIpcConf registers the bytes with the bind only when
      // there are three.
      if (!p.Reserved.empty() && p.Reserved.size() != 3) {
        return Fail(fmt::format("invalid reserved value for peer {}, required 3 bytes, got {}", i, p.Reserved.size()));
      }
    }
  } else {
    auto pub = KeyHex(option.PublicKey);
    if (!pub) return Fail(Errorf("decode peer public key: {}", pub.error()));
    option.PublicKey = *pub;
    if (!option.PreSharedKey.empty()) {
      auto psk = KeyHex(option.PreSharedKey);
      if (!psk) return Fail(Errorf("decode pre shared key: {}", psk.error()));
      option.PreSharedKey = *psk;
    }
  }

  // Zero and negative values both select the stack's default.
  uint32_t mtu = option.MTU > 0 ? static_cast<uint32_t>(option.MTU) : lib::netstack::kHostDefaultMtu;
  bool capped = false;
  int workers =
      lib::wireguard::WorkerCount(option.Workers, static_cast<int>(std::thread::hardware_concurrency()), &capped);
  if (capped) log::Warnln("[WG]({}) workers {} above the processor count, capped at {}", name, option.Workers, workers);
  // The log callback copies the name, because the tunnel keeps the callback long after this
  // function has returned.
  auto tunnel = std::make_shared<wireguard::Tunnel>(
      *prefixes, mtu, bind, [name](lib::wireguard::LogLevel l, std::string_view t) { DeviceLog(name, l, t); },
      option.AmneziaWG.has_value(), workers);
  // The reserved bytes are the three after a WireGuard message's type byte, and AmneziaWG's own
  // four-byte header values cover the same place.
  if (option.AmneziaWG) bind->SetReservedHandling(false);
  bool ipv6 = false;
  // True as soon as one local prefix is not IPv4, counting mapped addresses as IPv4. With one IPv4
  // and one IPv6 prefix the name servers are told that IPv6 is available.
  for (const auto& p : *prefixes) ipv6 = ipv6 || !p.Addr().Unmap().Is4();
  // Copied before base is moved into the adapter below. UDP is switched on here even if the option
  // has it off for ordinary traffic, so name servers can still be asked over it.
  BaseOption dns_base = base;
  dns_base.UDP = true;
  auto wg = std::make_shared<WireGuard>(std::move(base), std::move(option), std::move(*prefixes), std::move(connect),
                                        reserved, std::move(bind), std::move(tunnel), std::move(hooks));
  // The local option has been moved from, so the rest reads the adapter's own copy.
  const auto& kept = wg->ConvertedOption();
  if (kept.RemoteDnsResolve && !kept.Dns.empty()) {
    wireguard::ResolverFactory factory;
    {
      std::lock_guard lock(resolver_factory_mu);
      factory = resolver_factory;
    }
    if (!factory) return Fail("remote-dns-resolve: no name-server parser installed");
    auto via = std::make_shared<TunnelForDns>(std::move(dns_base), std::weak_ptr<WireGuard>(wg));
    auto r = factory(kept.Dns, std::move(via), ipv6);
    if (!r) return Fail(r.error());
    // Set last because the resolver dials through the finished adapter. From then on it is
    // preferred over the default resolver for destinations.
    wg->SetOwnResolver(std::move(*r));
  }
  return wg;
}

// A literal address comes back at once, then the hook is tried if there is one, and the system of
// resolvers comes last. The results of both lookups are unmapped, so a mapped and a plain IPv4
// answer compare as equal in GenIpcConf.
asio::awaitable<Result<netip::AddrPort>> WireGuard::Resolve(Context ctx, EndpointAddr e) {
  if (e.ip) co_return netip::AddrPort(*e.ip, e.port);
  if (hooks_.resolve) {
    auto resolving = hooks_.resolve(ctx, e.host, e.port);
    auto r = co_await std::move(resolving);
    if (!r) co_return Fail(r.error());
    co_return netip::AddrPort(r->Addr().Unmap(), r->Port());
  }
  auto resolving = ResolveUDPAddr(ctx, "udp", e.Key(), Prefer());
  auto r = co_await std::move(resolving);
  if (!r) co_return Fail(r.error());
  co_return netip::AddrPort(r->AddrPort().Addr().Unmap(), r->AddrPort().Port());
}

// Builds either the full configuration or, with update_only, just the peers whose address has
// changed. An update with no change gives an empty text. The result for the map and the bind is
// stored in pending_ at the end; a failed lookup returns earlier and leaves pending_ as it was.
asio::awaitable<Result<std::string>> WireGuard::GenIpcConf(Context ctx, bool update_only) {
  std::string out;
  Pending pending;
  std::map<std::string, netip::AddrPort> known;
  {
    std::lock_guard lock(state_mu_);
    // Copied, since the lookups below suspend and the lock can't be held over them.
    known = server_addr_map_;
  }
  if (!update_only) {
    // The device's own settings have to precede the first public_key line, because each line after
    // one belongs to that peer.
    out += "private_key=" + option_.PrivateKey + "\n";
    if (option_.AmneziaWG) {
      const auto& a = *option_.AmneziaWG;
      for (auto [k, v] : {std::pair<const char*, int64_t>{"jc", a.JC}, {"jmin", a.JMin}, {"jmax", a.JMax},
                          {"s1", a.S1}, {"s2", a.S2}, {"s3", a.S3}, {"s4", a.S4}}) {
        // A zero number or an empty string means "not set" and writes no line.
        if (v != 0) out += fmt::format("{}={}\n", k, v);
      }
      for (auto [k, v] : {std::pair<const char*, const std::string*>{"h1", &a.H1}, {"h2", &a.H2}, {"h3", &a.H3},
                          {"h4", &a.H4}, {"i1", &a.I1}, {"i2", &a.I2}, {"i3", &a.I3}, {"i4", &a.I4}, {"i5", &a.I5},
                          {"j1", &a.J1}, {"j2", &a.J2}, {"j3", &a.J3}}) {
        if (!v->empty()) out += fmt::format("{}={}\n", k, *v);
      }
      if (a.Itime != 0) out += fmt::format("itime={}\n", a.Itime);
    }
  }
  if (!option_.Peers.empty()) {
    for (size_t i = 0; i < option_.Peers.size(); ++i) {
      const auto& p = option_.Peers[i];
      EndpointAddr e = MakeEndpoint(p.Server, p.Port);
      auto resolving = Resolve(ctx, e);
      auto addr = co_await std::move(resolving);
      if (!addr) co_return Fail(Errorf("resolve endpoint domain for peer {}: {}", i, addr.error()));
      auto it = known.find(e.Key());
      // Compares with the last committed address. If the name gave A before and gives B now, B
      // goes into pending and into the text; if it still gives A, an update skips the peer.
      bool same = it != known.end() && it->second == *addr;
      if (same && update_only) continue;
      if (!same) pending.addrs[e.Key()] = *addr;
      // Only a lone peer has a connect address, which matches the bind's connected mode chosen in
      // NewWireGuard.
      if (option_.Peers.size() == 1) pending.connect = *addr;
      out += "public_key=" + p.PublicKey + "\n";
      // Tells the device to change the peer only if it already has it, so a refresh never creates
      // one.
      if (update_only) out += "update_only=true\n";
      out += "endpoint=" + addr->String() + "\n";
      // The bytes are tied to the resolved address, so a peer that moves needs them registered
      // again under the new one.
      if (p.Reserved.size() == 3) pending.reserved.emplace_back(*addr, wireguard::Reserved{p.Reserved[0], p.Reserved[1], p.Reserved[2]});
      // A refresh changes the endpoint alone; keys, allowed addresses and keepalive stay as the
      // full text set them.
      if (update_only) continue;
      if (!p.PreSharedKey.empty()) out += "preshared_key=" + p.PreSharedKey + "\n";
      for (const auto& a : p.AllowedIPs) out += "allowed_ip=" + a + "\n";
      if (option_.PersistentKeepalive != 0) {
        out += fmt::format("persistent_keepalive_interval={}\n", option_.PersistentKeepalive);
      }
    }
  } else {
    auto resolving = Resolve(ctx, *connect_addr_);
    auto addr = co_await std::move(resolving);
    if (!addr) co_return Fail(Errorf("resolve endpoint domain: {}", addr.error()));
    auto it = known.find(connect_addr_->Key());
    bool same = it != known.end() && it->second == *addr;
    if (same && update_only) {
      std::lock_guard lock(state_mu_);
      // Stores an empty record, so the commit that follows has nothing to publish.
      pending_ = std::move(pending);
      co_return std::string();
    }
    if (!same) pending.addrs[connect_addr_->Key()] = *addr;
    pending.connect = *addr;
    out += "public_key=" + option_.PublicKey + "\n";
    if (update_only) out += "update_only=true\n";
    out += "endpoint=" + addr->String() + "\n";
    if (!update_only) {
      if (!option_.PreSharedKey.empty()) out += "preshared_key=" + option_.PreSharedKey + "\n";
      bool v4 = false, other = false;
      // The peer gets a default route only for families the tunnel has a local address in: with
      // IPv4 prefixes alone, the first line is written and the second is not.
      for (const auto& p : local_prefixes_) (p.Addr().Is4() ? v4 : other) = true;
      if (v4) out += "allowed_ip=0.0.0.0/0\n";
      if (other) out += "allowed_ip=::/0\n";
      if (option_.PersistentKeepalive != 0) {
        out += fmt::format("persistent_keepalive_interval={}\n", option_.PersistentKeepalive);
      }
    }
  }
  {
    std::lock_guard lock(state_mu_);
    pending_ = std::move(pending);
  }
  co_return out;
}

// The hook sees the text first and can stop it by failing. If it succeeds, the tunnel still
// applies the same text.
Status WireGuard::ApplyText(std::string_view text) {
  if (hooks_.apply) {
    if (auto st = hooks_.apply(text); !st) return st;
  }
  return tunnel_->Apply(text);
}

// Call it only after the text was applied. If a refused address entered the map, the next refresh
// would find it unchanged and never give it to the device again.
void WireGuard::CommitPending() {
  std::optional<Pending> p;
  {
    std::lock_guard lock(state_mu_);
    // Taking the record out makes a second call do nothing. The bind is then updated from the
    // local copy, without the lock.
    p = std::exchange(pending_, std::nullopt);
    if (p) {
      for (auto& [k, v] : p->addrs) server_addr_map_[k] = v;
    }
  }
  if (!p) return;
  if (p->connect) bind_->SetConnectAddr(*p->connect);
  for (auto& [ap, r] : p->reserved) bind_->SetReservedForEndpoint(ap, r);
}

// The atomic flag is the fast path for dials after the set-up. Failures differ: a failed lookup is
// returned once and tried again by the next dial, while a failed apply or start is kept in
// init_err_ and returned to each later one.
asio::awaitable<Status> WireGuard::Init(Context ctx) {
  if (!init_ok_.load()) {
    auto locking = init_mutex_.Lock(ctx);
    auto guard = co_await std::move(locking);
    if (!guard) co_return Fail(guard.error());
    // Checked again, since another dial may have finished the set-up while this one waited for the
    // mutex.
    if (!init_ok_.load()) {
      {
        std::lock_guard lock(state_mu_);
        if (init_err_) co_return Fail(init_err_);
        // With an empty map each endpoint counts as new, so pending receives the complete set of
        // addresses.
        server_addr_map_.clear();
      }
      bind_->ResetReservedForEndpoint();
      auto generating = GenIpcConf(ctx, false);
      auto text = co_await std::move(generating);
      // Not kept: the next dial resolves again.
      if (!text) co_return Fail(text.error());
      if (auto st = ApplyText(*text); !st) {
        Error e = Errorf("setup wireguard: {}", st.error());
        std::lock_guard lock(state_mu_);
        init_err_ = e;
        co_return Fail(e);
      }
      // Done before Start and Pump, so that the bind knows its destination and the reserved bytes
      // when the first datagram goes out.
      CommitPending();
      {
        std::lock_guard lock(state_mu_);
        server_addr_time_ = Now();
      }
      // The executor of the first successful dial becomes the one for the tunnel's timer and
      // datagrams, and later dials don't change it.
      auto ex = co_await asio::this_coro::executor;
      if (auto st = tunnel_->Start(ex); !st) {
        std::lock_guard lock(state_mu_);
        init_err_ = st.error();
        co_return Fail(st.error());
      }
      tunnel_->Pump();
      // Set last, so a dial that takes the fast path finds the tunnel configured and running.
      init_ok_.store(true);
    }
  }
  // Runs for each dial, the first included. It returns nothing, so a failed refresh is logged and
  // the dial goes on with the old address.
  auto refreshing = UpdateServerAddr(ctx);
  co_await std::move(refreshing);
  co_return Status{};
}

asio::awaitable<void> WireGuard::UpdateServerAddr(Context ctx) {
  if (option_.RefreshServerIPInterval == 0) co_return;
  {
    std::lock_guard lock(state_mu_);
    // An interval of 60 s still skips at exactly 60 s and refreshes after that. The time moves on
    // only after success, so a failed refresh is due again at the next dial.
    if (!server_addr_time_ || Now() - *server_addr_time_ <= std::chrono::seconds(option_.RefreshServerIPInterval)) {
      co_return;
    }
  }
  // A try-lock: one dial refreshes, the others go on. Released on every
  // path by the guard, so a failed refresh never ends refreshing.
  if (refreshing_.exchange(true)) co_return;
  struct Release {
    std::atomic<bool>* flag;
    ~Release() { flag->store(false); }
  } release{&refreshing_};
  auto generating = GenIpcConf(ctx, true);
  auto text = co_await std::move(generating);
  if (!text) {
    log::Warnln("[WG]({})UpdateServerAddr failed to generate wireguard ipc conf: {}", Name(), text.error().Message());
    co_return;
  }
  // An empty text is applied as well, so a check that found no change also restarts the interval.
  if (auto st = ApplyText(*text); !st) {
    {
      std::lock_guard lock(state_mu_);
      // Drops the addresses the tunnel did not accept. The map keeps the old ones, and the next
      // refresh sees the difference again.
      pending_.reset();
    }
    log::Warnln("[WG]({})UpdateServerAddr failed to update wireguard ipc conf: {}", Name(), st.error().Message());
    co_return;
  }
  // Only an applied endpoint counts as written.
  CommitPending();
  std::lock_guard lock(state_mu_);
  server_addr_time_ = Now();
}

asio::awaitable<Result<std::shared_ptr<constant::Conn>>> WireGuard::DialContext(Context ctx,
                                                                               std::shared_ptr<constant::Metadata> m) {
  auto initialising = Init(ctx);
  auto st = co_await std::move(initialising);
  if (!st) co_return Fail(st.error());
  Result<std::shared_ptr<common::net::Conn>> c;
  // An unresolved destination, or an adapter with its own resolver, goes through the engine's
  // dialer, which can look names up. Otherwise the address is final and the tunnel dials it
  // directly.
  if (!m->Resolved() || resolver_) {
    auto opts = DialOptions();
    opts.push_back(component::dialer::WithResolver(resolver_ ? resolver_ : component::resolver::DefaultResolver.Load()));
    // Makes the engine's dialer open its connections inside the tunnel instead of on the host's
    // network.
    opts.push_back(component::dialer::WithNetDialer(std::make_shared<TunnelNetDialer>(tunnel_)));
    auto dialing = component::dialer::DialContext(ctx, "tcp", m->RemoteAddress(), std::move(opts));
    c = co_await std::move(dialing);
  } else {
    auto dialing = tunnel_->DialTcp(ctx, m->AddrPort());
    c = co_await std::move(dialing);
  }
  if (!c) co_return Fail(c.error());
  if (!*c) co_return Fail("conn is nil");
  co_return NewConn(std::move(*c), *this);
}

// Writes the address found into the caller's metadata. An adapter with its own resolver looks the
// host up even if an address is already there, and replaces it; without a host name nothing
// changes.
asio::awaitable<Status> WireGuard::ResolveUDP(Context ctx, std::shared_ptr<constant::Metadata> m) {
  if ((!m->Resolved() || resolver_) && !m->Host.empty()) {
    auto resolving = component::resolver::ResolveIPWithResolver(
        ctx, m->Host, resolver_ ? resolver_ : component::resolver::DefaultResolver.Load());
    auto ip = co_await std::move(resolving);
    if (!ip) co_return Fail(Errorf("can't resolve ip: {}", ip.error()));
    m->DstIP = *ip;
  }
  co_return Status{};
}

asio::awaitable<Result<std::shared_ptr<constant::PacketConn>>> WireGuard::ListenPacketContext(
    Context ctx, std::shared_ptr<constant::Metadata> m) {
  auto initialising = Init(ctx);
  auto st = co_await std::move(initialising);
  if (!st) co_return Fail(st.error());
  // Comes after Init, so a lookup that itself dials through this adapter passes the fast path and
  // doesn't wait for init_mutex_. It comes before ListenPacket, which picks the socket's family
  // from the resolved address.
  auto resolving = ResolveUDP(ctx, m);
  auto resolved = co_await std::move(resolving);
  if (!resolved) co_return Fail(resolved.error());
  auto pc = tunnel_->ListenPacket(m->AddrPort());
  if (!pc) co_return Fail(pc.error());
  if (!*pc) co_return Fail("packetConn is nil");
  // The packet connection keeps this callback for later destinations; held weakly, it doesn't
  // prolong the adapter's life, and lookups fail with ErrClosed once the adapter is gone.
  std::weak_ptr<WireGuard> weak = weak_from_this();
  co_return NewPacketConn(std::move(*pc), *this, [weak](Context c, std::shared_ptr<constant::Metadata> md) {
    return ResolveThrough(weak, std::move(c), std::move(md));
  });
}

}  // namespace tarvok::adapter::outbound

/*
 * Builds Hysteria2 proxies and opens TCP streams and UDP sessions on their shared client.
 * NewHysteria2 validates the entry and completes the client options, and the constructor adds the
 * dialer before creating the client, so later dials need no dialer argument. TCP destinations are
 * passed as one host:port text; UDP sessions are wrapped as packet connections by hysteria_common.
 * The congestion hook is set during static initialization and is shared by the clients of the
 * process rather than owned by one proxy.
 */
#include "adapter/outbound/hysteria2.h"

#include "adapter/outbound/client.h"
#include "adapter/outbound/hysteria_common.h"
#include "common/net/hostport.h"
#include "common/utils/ranges.h"
#include "transport/tuic/common/congestion.h"

namespace tarvok::adapter::outbound {

namespace asio = boost::asio;
namespace hy2 = transport::hysteria2;

namespace {

// The engine's controller selection serves connections whose rate is not
// agreed; installed once, before any proxy is built.
const bool kHookSet = [] {
  // Captures nothing: connection, controller name and window arrive as arguments, so one hook can
  // serve connections of different proxies.
  hy2::SetCongestionHook([](lib::quic::Connection& c, std::string_view name, int64_t cwnd) {
    transport::tuic::common::SetCongestionController(c.Congestion(), name, cwnd);
  });
  return true;
}();

// Puts the key in front of the parser's cause. A parsed zero is returned as a valid rate, where
// HysteriaOption::Speed refuses it.
Result<uint64_t> Rate(std::string_view key, const std::string& text) {
  auto bps = StringToBps(text);
  if (!bps) return Fail(Errorf("invalid {}: {}", key, bps.error()));
  return *bps;
}

}  // namespace

Hysteria2::Hysteria2(BaseOption base, Hysteria2Option option, hy2::ClientOptions client, std::optional<ECHConfig> ech)
    : Base(std::move(base)), option_(std::move(option)), settings_(std::move(client)) {
  // Every socket of the client goes through the proxy's dial options.
  settings_.dialer =
      std::make_shared<hysteria_common::Dialer>(DialOptions(), option_.DialerProxy, Prefer(), std::move(ech));
  // Has to come after the dialer is set, since the client is created from settings_ and gets its
  // dialer from nowhere else.
  client_ = hy2::Client::New(settings_);
}

asio::awaitable<Result<std::shared_ptr<constant::Conn>>> Hysteria2::DialContext(Context,
                                                                               std::shared_ptr<constant::Metadata> m) {
  const std::string host = hysteria_common::DestinationHost(*m);
  // The joined form lets an IPv6 address and its port stay distinguishable, as in [::1]:443.
  auto dial = client_->DialTCP(common::net::JoinHostPort(host, std::to_string(m->DstPort)));
  auto conn = co_await std::move(dial);
  if (!conn) co_return Fail(conn.error());
  co_return NewConn(std::move(*conn), *this);
}

asio::awaitable<Result<std::shared_ptr<constant::PacketConn>>> Hysteria2::ListenPacketContext(
    Context ctx, std::shared_ptr<constant::Metadata> m) {
  auto resolving = ResolveUDP(ctx, m);
  Status resolved = co_await std::move(resolving);
  if (!resolved) co_return Fail(resolved.error());
  auto listen = client_->ListenUDP();
  auto session = co_await std::move(listen);
  if (!session) co_return Fail(session.error());
  // A successful result can still hold a null session, and s->Executor() below would dereference
  // it.
  if (!*session) co_return Fail("packetConn is nil");
  std::shared_ptr<hy2::UDPSession> s = *session;
  auto pc = hysteria_common::NewSessionPacketConn(s, s->Executor());
  co_return NewPacketConn(std::move(pc), *this, &detail::ResolveThroughDefault);
}

constant::ProxyInfo Hysteria2::ProxyInfo() const {
  auto info = Base::ProxyInfo();
  info.DialerProxy = option_.DialerProxy;
  return info;
}

Status Hysteria2::Close() {
  // The client's Close gets the reason for later failures; this method itself reports success.
  client_->Close(Error::New("proxy removed"));
  return {};
}

Result<std::shared_ptr<Hysteria2>> NewHysteria2(const Hysteria2Option& option) {
  (void)kHookSet;
  const std::string addr = common::net::JoinHostPort(option.Server, std::to_string(option.Port));
  auto base = PacketBaseOption(option, option.Name, addr, constant::AdapterType::kHysteria2, true);

  hy2::ClientOptions c;
  // The password is checked before the type, so an unknown type without a password yields "missing
  // obfs password". With Obfs empty, ObfsPassword is ignored.
  if (!option.Obfs.empty()) {
    if (option.ObfsPassword.empty()) return Fail("missing obfs password");
    if (option.Obfs != "salamander") return Fail(Errorf("unknown obfs type: {}", option.Obfs));
    c.obfs_password = option.ObfsPassword;
  }
  auto tls = hysteria_common::BuildTLSOf(option, "h3");
  if (!tls) return Fail(tls.error());
  auto ech = option.ECHOpts.Parse();
  if (!ech) return Fail(ech.error());
  // Rejects negatives ahead of the conversion of UdpMTU to size_t, where they would wrap to huge
  // sizes.
  for (auto [key, v] : {std::pair<std::string_view, int64_t>{"hop-interval", option.HopInterval},
                        {"cwnd", option.CWND},
                        {"udp-mtu", option.UdpMTU}}) {
    if (auto st = hysteria_common::NotNegative(key, v); !st) return Fail(st.error());
  }
  auto up = Rate("up", option.Up);
  if (!up) return Fail(up.error());
  auto down = Rate("down", option.Down);
  if (!down) return Fail(down.error());

  auto quic = std::make_shared<lib::quic::Config>();
  quic->tls = *tls;
  quic->datagrams = true;
  quic->keep_alive = 10 * lib::quic::kSecond;
  // Three times the keep-alive interval, so a quiet connection still sends something well before
  // it would time out.
  quic->max_idle_timeout = 30 * lib::quic::kSecond;
  // Zero means unset. The four windows default separately: 8388608 for both stream values and
  // 20971520 for both connection values, so setting one leaves its partner at the default.
  auto window = [](uint64_t v, uint64_t def) { return v ? v : def; };
  quic->streams.initial_stream_window = window(option.InitialStreamReceiveWindow, 8u << 20);
  quic->streams.max_stream_window = window(option.MaxStreamReceiveWindow, 8u << 20);
  quic->streams.initial_connection_window = window(option.InitialConnectionReceiveWindow, 20u << 20);
  quic->streams.max_connection_window = window(option.MaxConnectionReceiveWindow, 20u << 20);

  std::string ports;
  if (!option.Ports.empty()) {
    auto ranges = common::utils::NewUnsignedRanges<uint16_t>(option.Ports);
    if (!ranges) return Fail(ranges.error());
    // Writes the ports out one by one: visits to 1000 and 1001 give "1000,1001". The comma goes in
    // front of each port but the first, and returning true continues the walk.
    ranges->Range([&](uint16_t p) {
      if (!ports.empty()) ports += ',';
      ports += std::to_string(p);
      return true;
    });
  }
  int hop = option.HopInterval;
  // With ports, an unset interval becomes 30 seconds and anything shorter than 5 is raised to 5: 3
  // gives 5, 60 stays 60.
  if (!ports.empty()) {
    if (hop == 0) hop = 30;
    if (hop < 5) hop = 5;
  }
  // Tests the expanded list, not the option text, so a Ports value that yields no port still
  // requires Port.
  if (option.Port == 0 && ports.empty()) return Fail("invalid port");
  // Unlike in NewHysteria, an out-of-range Port is refused even when a port list is given.
  if (option.Port < 0 || option.Port > 65535) return Fail("invalid port");

  c.server = addr;
  c.ports = ports;
  c.hop_interval = std::chrono::seconds(ports.empty() ? 30 : hop);  // unused without ports
  c.password = option.Password;
  c.send_bps = *up;
  c.recv_bps = *down;
  c.quic = quic;
  c.cwnd = option.CWND;
  // Unset means 1197; other values pass through without an upper limit here.
  c.udp_mtu = option.UdpMTU == 0 ? 1197 : static_cast<size_t>(option.UdpMTU);
  return std::make_shared<Hysteria2>(std::move(base), option, std::move(c), std::move(*ech));
}

}  // namespace tarvok::adapter::outbound

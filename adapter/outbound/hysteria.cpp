/*
 * Turns a proxy entry into a Hysteria client and opens TCP connections and UDP sessions through
 * it. NewHysteria checks the entry, fills in defaults and builds the client options; the
 * constructor then creates the packet dialer and the client, which serve the later dials. A TCP
 * dial hands the client a host and port and wraps the result with NewConn, while a UDP dial runs
 * ResolveUDP first, opens a session and adapts it through hysteria_common. The dial methods do not
 * check options again, so limits have to be enforced in NewHysteria.
 */
#include "adapter/outbound/hysteria.h"

#include "adapter/outbound/client.h"
#include "adapter/outbound/hysteria_common.h"
#include "common/net/hostport.h"
#include "transport/hysteria/congestion/brutal.h"
#include "transport/hysteria/obfs/obfs.h"

namespace tarvok::adapter::outbound {

namespace asio = boost::asio;
namespace hy = transport::hysteria;

// Upload is checked before download, so when both texts are bad only the upload error is reported.
Result<std::pair<uint64_t, uint64_t>> HysteriaOption::Speed() const {
  auto up = StringToBps(Up);
  if (!up || *up == 0) return Fail(Errorf("invaild upload speed: {}", Up));
  auto down = StringToBps(Down);
  if (!down || *down == 0) return Fail(Errorf("invaild download speed: {}", Down));
  return std::pair{*up, *down};
}

Hysteria::Hysteria(BaseOption base, HysteriaOption option, hy::core::ClientOptions client,
                   std::optional<ECHConfig> ech)
    : Base(std::move(base)), option_(std::move(option)), settings_(std::move(client)) {
  // The proxy name is read from option_ because the option parameter has already been moved from.
  dialer_ = std::make_shared<hysteria_common::Dialer>(DialOptions(), option_.DialerProxy, Prefer(), std::move(ech));
  client_ = hy::core::Client::New(settings_);
}

asio::awaitable<Result<std::shared_ptr<constant::Conn>>> Hysteria::DialContext(Context,
                                                                              std::shared_ptr<constant::Metadata> m) {
  // A destination with a name is handed over by name, with no lookup here; only the UDP path calls
  // ResolveUDP.
  const std::string host = hysteria_common::DestinationHost(*m);
  auto dial = client_->DialTCP(host, m->DstPort, dialer_);
  auto conn = co_await std::move(dial);
  if (!conn) co_return Fail(conn.error());
  co_return NewConn(std::move(*conn), *this);
}

asio::awaitable<Result<std::shared_ptr<constant::PacketConn>>> Hysteria::ListenPacketContext(
    Context ctx, std::shared_ptr<constant::Metadata> m) {
  auto resolving = ResolveUDP(ctx, m);
  Status resolved = co_await std::move(resolving);
  if (!resolved) co_return Fail(resolved.error());
  auto dial = client_->DialUDP(dialer_);
  auto session = co_await std::move(dial);
  if (!session) co_return Fail(session.error());
  std::shared_ptr<hy::core::UDPConn> s = *session;
  auto state = client_->Current();
  auto here = co_await asio::this_coro::executor;
  boost::asio::any_io_executor ex = here;
  // Current() may return null, so the caller's executor is the fallback; otherwise the packet
  // connection reports the executor its QUIC connection runs on.
  if (state) ex = state->conn->Executor();
  auto pc = hysteria_common::NewSessionPacketConn(s, ex);
  co_return NewPacketConn(std::move(pc), *this, &detail::ResolveThroughDefault);
}

constant::ProxyInfo Hysteria::ProxyInfo() const {
  auto info = Base::ProxyInfo();
  info.DialerProxy = option_.DialerProxy;
  return info;
}

Status Hysteria::Close() { return client_->Close(); }

Result<std::shared_ptr<Hysteria>> NewHysteria(const HysteriaOption& option) {
  const std::string addr = common::net::JoinHostPort(option.Server, std::to_string(option.Port));
  auto tls = hysteria_common::BuildTLSOf(option, "hysteria");
  if (!tls) return Fail(tls.error());
  auto ech = option.ECHOpts.Parse();
  if (!ech) return Fail(ech.error());
  // Must run before the casts to uint64_t below, where -1 would turn into 18446744073709551615.
  // Zero passes and selects a default further down.
  for (auto [key, v] : {std::pair<std::string_view, int64_t>{"hop-interval", option.HopInterval},
                        {"up-speed", option.UpSpeed},
                        {"down-speed", option.DownSpeed},
                        {"recv-window-conn", option.ReceiveWindowConn},
                        {"recv-window", option.ReceiveWindow}}) {
    if (auto st = hysteria_common::NotNegative(key, v); !st) return Fail(st.error());
  }
  // Port is only range-checked when Ports is empty; with a port list it may stay 0.
  if (option.Ports.empty() && (option.Port <= 0 || option.Port > 65535)) return Fail("invalid port");

  auto quic = std::make_shared<lib::quic::Config>();
  quic->tls = *tls;
  quic->datagrams = true;
  quic->keep_alive = 10 * lib::quic::kSecond;
  quic->path_mtu_discovery = !option.DisableMTUDiscovery;
  // ReceiveWindowConn sets the per-stream windows and ReceiveWindow the connection-wide ones.
  // Unset, the stream window starts at a tenth of its maximum, 1572864 of 15728640; a given value
  // is used for both, so there is no room to grow.
  if (option.ReceiveWindowConn == 0) {
    quic->streams.initial_stream_window = 15728640 / 10;
    quic->streams.max_stream_window = 15728640;
  } else {
    quic->streams.initial_stream_window = quic->streams.max_stream_window = static_cast<uint64_t>(option.ReceiveWindowConn);
  }
  if (option.ReceiveWindow == 0) {
    quic->streams.initial_connection_window = 67108864 / 10;
    quic->streams.max_connection_window = 67108864;
  } else {
    quic->streams.initial_connection_window = quic->streams.max_connection_window =
        static_cast<uint64_t>(option.ReceiveWindow);
  }

  hy::core::ClientOptions c;
  // ObfsProtocol wins over Protocol, and "udp" applies when both are empty.
  c.protocol = option.ObfsProtocol.empty() ? option.Protocol : option.ObfsProtocol;
  if (c.protocol.empty()) c.protocol = "udp";
  c.hop_interval = std::chrono::seconds(option.HopInterval == 0 ? 10 : option.HopInterval);
  // Auth is base64 and takes precedence; AuthString is used byte for byte and ignored when Auth is
  // set.
  if (!option.Auth.empty()) {
    auto auth = detail::DecodeBase64Std(option.Auth);
    if (!auth) return Fail("illegal base64 data in auth");
    c.auth = std::move(*auth);
  } else {
    c.auth.assign(option.AuthString.begin(), option.AuthString.end());
  }
  if (!option.Obfs.empty()) c.obfs = hy::obfs::NewXPlusObfuscator({option.Obfs.begin(), option.Obfs.end()});
  // Runs even when UpSpeed and DownSpeed are given, so Up and Down must be positive rates in
  // either case.
  auto speed = option.Speed();
  if (!speed) return Fail(speed.error());
  // A nonzero UpSpeed overrides the text: 100 becomes 12500000 bytes per second. Each direction
  // chooses on its own.
  c.send_bps = option.UpSpeed ? static_cast<uint64_t>(option.UpSpeed) * 125000 : speed->first;
  c.recv_bps = option.DownSpeed ? static_cast<uint64_t>(option.DownSpeed) * 125000 : speed->second;
  c.server = addr;
  c.ports = option.Ports;
  c.quic = quic;
  c.congestion = hy::congestion::BrutalCongestionFactory();
  c.fast_open = option.FastOpen;

  auto base = PacketBaseOption(option, option.Name, addr, constant::AdapterType::kHysteria, true,
                               option.FastOpen);
  // The parsed ECH value may be an empty optional, in which case the dialer hands the QUIC
  // settings on unchanged.
  return std::make_shared<Hysteria>(std::move(base), option, std::move(c), std::move(*ech));
}

}  // namespace tarvok::adapter::outbound

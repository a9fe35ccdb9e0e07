/*
 * Builds an outbound for a Shadowsocks server from a configuration entry and opens its streams and
 * UDP flows. NewShadowSocks checks the entry, decodes the plug-in options and settles the carrier
 * once; later dials only read that result. A stream passes through two layers in
 * StreamConnContext: first the carrier picked by carrier_.mode, then the Shadowsocks method that
 * names the destination. With kcptun the connection underneath is a stream of the adapter's shared
 * KCP client instead of one dialed by StreamAdapter. UDP either goes to the server as datagrams
 * or, with UDP over TCP on, takes the same stream path towards a marker address.
 */
#include "adapter/outbound/shadowsocks.h"

#include "adapter/outbound/carrier.h"
#include "adapter/outbound/client.h"
#include "common/net/hostport.h"
#include "common/net/wrappers.h"
#include "common/structure/decoder.h"
#include "component/dialer/dialer.h"
#include "lib/mux/markers.h"
#include "log/log.h"
#include "transport/simple-obfs/obfs.h"
#include "transport/socks5/socks5.h"
#include "transport/uot/conn.h"
#include "transport/vmess/http1.h"

namespace tarvok::adapter::outbound {

namespace asio = boost::asio;
namespace net = common::net;
namespace socks5 = transport::socks5;

namespace {

// The host simple-obfs presents when the entry names none.
constexpr std::string_view kDefaultObfsHost = "bing.com";

// Decodes into a record the caller has already filled, so a default set beforehand survives when
// the entry leaves that key out. Weak typing lets a number arrive as text: a kcptun "conn" given
// as "3" is read as 3.
template <typename T>
Status DecodePluginOpts(const boost::json::object& opts, T* out) {
  auto dec = common::structure::NewDecoder({.TagKey = "obfs", .WeaklyTyped = true});
  return dec.Decode(opts, out);
}

// The WebSocket plug-ins' shared record, checked: mode, ECH and header
// fields (a CR or LF in one would let the configuration write request lines
// of its own). error_head is "ss <addr> initialize <plug-in> error".
template <typename Carrier>
Result<Carrier> WebsocketCarrier(const std::string& addr, const std::string& error_head,
                                 const boost::json::object& opts, bool upgrade_switches) {
  WebsocketObfsOption o;
  // Must come before the decode, which overwrites it only when the entry names a host.
  o.Host = std::string(kDefaultObfsHost);
  if (auto st = DecodePluginOpts(opts, &o); !st) {
    return Fail(Errorf("{}: {}", error_head, st.error()));
  }
  if (o.Mode != "websocket") return Fail(Errorf("ss {} obfs mode error: {}", addr, o.Mode));
  for (const auto& [name, value] : o.Headers) {
    if (auto st = transport::vmess::ValidateHeaderField(name, value); !st) {
      return Fail(Errorf("{}: {}", error_head, st.error()));
    }
  }
  Carrier c;
  c.Host = o.Host;
  c.Path = o.Path;
  c.Headers = o.Headers;
  c.Mux = o.Mux;
  // The compile-time test lets one template serve both carrier types: for a type without the
  // V2rayHttpUpgrade field this block is dropped. The run-time flag then decides whether the
  // switches are taken over, so gost-plugin, which passes false, ignores them.
  if constexpr (requires { c.V2rayHttpUpgrade; }) {
    if (upgrade_switches) {
      c.V2rayHttpUpgrade = o.V2rayHttpUpgrade;
      c.V2rayHttpUpgradeFastOpen = o.V2rayHttpUpgradeFastOpen;
    }
  }
  // The TLS fields are copied only when TLS is on. With it off the ECH settings are not even
  // parsed, so an invalid one does not stop the outbound from being built.
  if (o.TLS) {
    c.TLS = true;
    c.SkipCertVerify = o.SkipCertVerify;
    c.Fingerprint = o.Fingerprint;
    c.Certificate = o.Certificate;
    c.PrivateKey = o.PrivateKey;
    auto ech = o.ECHOpts.Parse();
    if (!ech) return Fail(Errorf("{}: {}", error_head, ech.error()));
    c.ECHConfig = ToECHClient(*ech);
  }
  return c;
}

}  // namespace

// The base class is initialized before the members, so option.DialerProxy is still intact when
// StreamAdapter reads it, and only afterwards is option moved into option_.
ShadowSocks::ShadowSocks(BaseOption base, ShadowSocksOption option,
                         std::shared_ptr<const transport::shadowsocks::Method> method,
                         ShadowSocksCarrier carrier)
    : StreamAdapter(std::move(base), option.DialerProxy),
      option_(std::move(option)),
      method_(std::move(method)),
      carrier_(std::move(carrier)) {}

asio::awaitable<Result<std::shared_ptr<constant::Conn>>> ShadowSocks::DialContextWithDialer(
    Context ctx, std::shared_ptr<constant::Dialer> given, std::shared_ptr<constant::Metadata> m) {
  if (carrier_.kcptun) {
    // ctx and m are passed as copies because the Shadowsocks step below needs them again; given is
    // used only here and can be moved.
    auto opening = OpenKcptunStream(ctx, std::move(given), m);
    auto stream = co_await std::move(opening);
    if (!stream) co_return Fail(stream.error());
    auto setup = StreamConnContext(std::move(ctx), *stream, std::move(m));
    auto shaken = co_await std::move(setup);
    // The caller receives just the error and no handle to the stream, so the stream opened above
    // has to be closed here.
    if (!shaken) {
      (void)(*stream)->Close();
      co_return Fail(shaken.error());
    }
    co_return NewConn(std::move(*shaken), *this);
  }
  auto dial = StreamAdapter::DialContextWithDialer(std::move(ctx), std::move(given), std::move(m));
  co_return co_await std::move(dial);
}

// Hands the KCP client a way to open a datagram flow to the server and asks it for a stream. The
// dialer is resolved first, and a failure there is returned as it is; a failure of OpenStream,
// which includes one from the callback, gets the "connect error" prefix with the server address.
asio::awaitable<Result<std::shared_ptr<net::Conn>>> ShadowSocks::OpenKcptunStream(
    Context ctx, std::shared_ptr<constant::Dialer> given, std::shared_ptr<constant::Metadata> m) {
  auto d = detail::ServerDialer(std::move(given), option_.DialerProxy);
  if (!d) co_return Fail(d.error());
  // Called only when a new KCP session is needed, within this call.
  transport::kcptun::DialFunc dial = [this, dialer = *d, m](Context c) -> asio::awaitable<Result<transport::kcptun::Dialed>> {
    auto listen = ListenServerPacket(c, dialer, m);
    auto flow = co_await std::move(listen);
    if (!flow) co_return Fail(flow.error());
    co_return transport::kcptun::Dialed{flow->conn, flow->server};
  };
  auto opening = carrier_.kcptun->OpenStream(std::move(ctx), std::move(dial));
  auto stream = co_await std::move(opening);
  if (!stream) co_return Fail(Errorf("{} connect error: {}", Addr(), stream.error()));
  co_return std::move(*stream);
}

Status ShadowSocks::Close() {
  if (carrier_.kcptun) carrier_.kcptun->Close();
  return {};
}

asio::awaitable<Result<std::shared_ptr<net::Conn>>> ShadowSocks::StreamConnContext(
    Context ctx, std::shared_ptr<net::Conn> conn, std::shared_ptr<constant::Metadata> m) {
  // An empty mode and "kcptun" match no branch below, so conn reaches the Shadowsocks step
  // unwrapped.
  const auto& mode = carrier_.mode;
  bool early = false;
  if (mode == "tls") {
    conn = transport::simpleobfs::NewTLSObfs(std::move(conn), carrier_.obfs_host);
  } else if (mode == "http") {
    auto hp = common::net::SplitHostPort(Addr());
    conn = transport::simpleobfs::NewHTTPObfs(std::move(conn), carrier_.obfs_host,
                                              hp ? hp->port : "");
  } else if (mode == "websocket") {
    Result<std::shared_ptr<net::Conn>> carried;
    // NewShadowSocks sets the mode "websocket" together with exactly one of v2ray and gost, so
    // gost holds a value whenever v2ray does not. A new WebSocket plug-in would need its own
    // branch here.
    if (carrier_.v2ray) {
      auto upgrade = transport::v2rayplugin::NewV2rayObfs(ctx, conn, *carrier_.v2ray);
      carried = co_await std::move(upgrade);
    } else {
      auto upgrade = transport::gostplugin::NewGostWebsocket(ctx, conn, *carrier_.gost);
      carried = co_await std::move(upgrade);
    }
    if (!carried) co_return Fail(Errorf("{} connect error: {}", Addr(), carried.error()));
    conn = std::move(*carried);
  } else if (mode == "shadow-tls") {
    auto shake = transport::shadowtls::NewShadowTLS(ctx, conn, *carrier_.shadow_tls);
    auto shook = co_await std::move(shake);
    if (!shook) co_return Fail(shook.error());
    conn = std::move(*shook);
    // Set directly for shadow-tls, and likewise for restls below, without relying on NeedHandshake
    // to report it.
    early = true;
  } else if (mode == "restls") {
    auto shake = transport::restls::NewRestls(ctx, conn, carrier_.restls);
    auto shook = co_await std::move(shake);
    if (!shook) co_return Fail(Errorf("{} (restls) connect error: {}", Addr(), shook.error()));
    conn = std::move(*shook);
    early = true;
  }
  socks5::Addr destination;
  // With UDP over TCP the stream is addressed to the marker for the configured version, with port
  // 0, and not to m's destination. ListenPacketOnStreamConn must then speak that same version on
  // the stream.
  if (m->NetWork == constant::NetWork::kUDP && option_.UDPOverTCP) {
    auto marker = transport::uot::MagicAddress(uint8_t(option_.UDPOverTCPVersion));
    destination = socks5::ParseAddr(std::string(marker) + ":0");
  } else {
    destination = socks5::Addr::Own(SerializesSocksAddr(*m));
  }
  // A connection that still owes its handshake carries the request with
  // its first bytes.
  early = early || net::NeedHandshake(conn.get());
  std::optional<lib::runtime::CancelRegistration> watch;
  // DialConn gets no context, so closing the connection is how a cancel interrupts it. The
  // callback holds its own reference, which keeps conn alive until the watch is dropped.
  if (!early && ctx.CanCancel()) {
    watch.emplace(ctx.OnCancel([conn] { (void)conn->Close(); }));
  }
  auto dialing = method_->DialConn(conn, std::move(destination), early);
  auto wrapped = co_await std::move(dialing);
  // Dropped before the result is handed out, so a later cancel of the dialing context cannot close
  // a connection the caller already uses. ctx is checked before wrapped: a cancel that closed conn
  // is then reported as the cancel, not as the I/O error it caused, and a connection it closed is
  // not returned as a success.
  watch.reset();
  if (auto err = ctx.Err()) co_return Fail(err);
  if (!wrapped) co_return Fail(wrapped.error());
  co_return std::move(*wrapped);
}

asio::awaitable<Result<std::shared_ptr<constant::PacketConn>>> ShadowSocks::ListenPacketContext(
    Context ctx, std::shared_ptr<constant::Metadata> m) {
  auto d = std::make_shared<component::dialer::Dialer>(component::dialer::NewDialer(DialOptions()));
  auto listen = ListenPacketWithDialer(std::move(ctx), std::move(d), std::move(m));
  co_return co_await std::move(listen);
}

asio::awaitable<Result<std::shared_ptr<constant::PacketConn>>> ShadowSocks::ListenPacketWithDialer(
    Context ctx, std::shared_ptr<constant::Dialer> given, std::shared_ptr<constant::Metadata> m) {
  // m is a UDP record here, which makes StreamConnContext pick the marker address during this
  // dial. The dial gets copies because ctx and m are needed again for the packet layer.
  if (option_.UDPOverTCP) {
    auto dial = DialContextWithDialer(ctx, given, m);
    auto stream = co_await std::move(dial);
    if (!stream) co_return Fail(stream.error());
    auto over = ListenPacketOnStreamConn(std::move(ctx), *stream, std::move(m));
    co_return co_await std::move(over);
  }
  // Datagrams go straight to the server on this path and carrier_ is not consulted, so a plug-in
  // shapes streams only.
  auto d = detail::ServerDialer(std::move(given), option_.DialerProxy);
  if (!d) co_return Fail(d.error());
  auto listen = ListenServerPacket(ctx, std::move(*d), m);
  auto flow = co_await std::move(listen);
  if (!flow) co_return Fail(flow.error());
  auto wrapped = method_->DialPacketConn(flow->conn, flow->server);
  co_return NewPacketConn(std::move(wrapped), *this, &detail::ResolveThroughDefault);
}

// Expects conn to be a stream already opened to the UDP-over-TCP marker, as DialContextWithDialer
// leaves it for a UDP record.
asio::awaitable<Result<std::shared_ptr<constant::PacketConn>>> ShadowSocks::ListenPacketOnStreamConn(
    Context ctx, std::shared_ptr<net::Conn> conn, std::shared_ptr<constant::Metadata> m) {
  if (!option_.UDPOverTCP) co_return Fail("no support");
  // Has to finish before m->UDPAddr() is read for the version 2 request below.
  auto resolve = ResolveUDP(ctx, m);
  if (auto st = co_await std::move(resolve); !st) co_return Fail(st.error());
  std::shared_ptr<net::PacketConn> pc;
  // Version 1 wraps the stream without a request; the other version states the destination in one.
  // NewShadowSocks admits just these two, so the else branch means version 2.
  if (option_.UDPOverTCPVersion == transport::uot::kVersion1) {
    pc = transport::uot::NewConn(conn);
  } else {
    transport::uot::Request request;
    request.destination = socks5::ParseAddrToSocksAddr(m->UDPAddr());
    auto lazy = transport::uot::NewLazyConn(conn, std::move(request));
    if (!lazy) co_return Fail(lazy.error());
    pc = std::move(*lazy);
  }
  co_return NewPacketConn(net::NewThreadSafePacketConn(std::move(pc)), *this,
                          &detail::ResolveThroughDefault);
}

constant::ProxyInfo ShadowSocks::ProxyInfo() const {
  auto info = Base::ProxyInfo();
  info.DialerProxy = option_.DialerProxy;
  return info;
}

// Works on a copy of the entry because kcptun and the version default change it, and the adapter
// must keep the changed values. The cipher is checked first, so an entry with both a bad cipher
// and bad plug-in options reports the cipher. Without a plug-in, carrier.mode stays empty.
Result<std::shared_ptr<ShadowSocks>> NewShadowSocks(const ShadowSocksOption& option) {
  ShadowSocksOption opt = option;
  const std::string addr = common::net::JoinHostPort(opt.Server, std::to_string(opt.Port));
  auto method = transport::shadowsocks::Method::New(opt.Cipher, opt.Password);
  if (!method) {
    return Fail(Errorf("ss {} cipher: {} initialize error: {}", addr, opt.Cipher, method.error()));
  }
  ShadowSocksCarrier carrier;
  if (opt.Plugin == "obfs") {
    SimpleObfsOption o;
    o.Host = std::string(kDefaultObfsHost);
    if (auto st = DecodePluginOpts(opt.PluginOpts, &o); !st) {
      return Fail(Errorf("ss {} initialize obfs error: {}", addr, st.error()));
    }
    if (o.Mode != "tls" && o.Mode != "http") {
      return Fail(Errorf("ss {} obfs mode error: {}", addr, o.Mode));
    }
    carrier.mode = o.Mode;
    carrier.obfs_host = o.Host;
  } else if (opt.Plugin == "v2ray-plugin") {
    auto c = WebsocketCarrier<transport::v2rayplugin::Option>(
        addr, fmt::format("ss {} initialize v2ray-plugin error", addr), opt.PluginOpts, true);
    if (!c) return Fail(c.error());
    carrier.mode = "websocket";
    carrier.v2ray = std::move(*c);
  } else if (opt.Plugin == "gost-plugin") {
    auto c = WebsocketCarrier<transport::gostplugin::Option>(
        addr, fmt::format("ss {} initialize gost-plugin error", addr), opt.PluginOpts, false);
    if (!c) return Fail(c.error());
    carrier.mode = "websocket";
    carrier.gost = std::move(*c);
  } else if (opt.Plugin == "kcptun") {
    transport::kcptun::Config c;
    if (auto st = DecodePluginOpts(opt.PluginOpts, &c); !st) {
      return Fail(Errorf("ss {} initialize kcptun-plugin error: {}", addr, st.error()));
    }
    auto client = transport::kcptun::Client::New(std::move(c));
    if (!client) return Fail(Errorf("ss {} initialize kcptun-plugin error: {}", addr, client.error()));
    carrier.mode = "kcptun";
    carrier.kcptun = std::move(*client);
    // Forces UDP onto the KCP streams whatever the entry says. The configured port belongs to the
    // kcptun server, so plain Shadowsocks datagrams sent there would not be understood. SupportUOT
    // reports true as a result.
    opt.UDPOverTCP = true;
  } else if (opt.Plugin == "shadow-tls") {
    ShadowTLSPluginOption o;
    if (auto st = DecodePluginOpts(opt.PluginOpts, &o); !st) {
      return Fail(Errorf("ss {} initialize shadow-tls-plugin error: {}", addr, st.error()));
    }
    carrier.mode = opt.Plugin;
    // Filled by position, so the order must follow the fields of ShadowTLSOption; many neighbours
    // are strings, and a swap would still compile. o.Fingerprint comes from the plug-in options,
    // opt.ClientFingerprint from the proxy entry itself.
    carrier.shadow_tls = transport::shadowtls::ShadowTLSOption{
        o.Password, o.Host,           o.Fingerprint, o.Certificate, o.PrivateKey,
        opt.ClientFingerprint, o.SkipCertVerify, o.Version, o.ALPN};
  } else if (opt.Plugin == "restls") {
    RestlsPluginOption o;
    if (auto st = DecodePluginOpts(opt.PluginOpts, &o); !st) {
      return Fail(Errorf("ss {} initialize restls-plugin error: {}", addr, st.error()));
    }
    auto built = transport::restls::NewRestlsConfig(o.Host, o.Password, o.VersionHint,
                                                    o.RestlsScript, opt.ClientFingerprint);
    if (!built) return Fail(Errorf("ss {} initialize restls-plugin error: {}", addr, built.error()));
    carrier.mode = opt.Plugin;
    carrier.restls = std::move(*built);
  }
  // Zero means the entry gave no version and becomes version 1. The check applies even with UDP
  // over TCP off, and it must precede the narrowing to uint8_t in StreamConnContext, where 258
  // would otherwise turn into 2.
  if (opt.UDPOverTCPVersion == 0) opt.UDPOverTCPVersion = transport::uot::kVersion1;
  if (opt.UDPOverTCPVersion != transport::uot::kVersion1 &&
      opt.UDPOverTCPVersion != transport::uot::kVersion2) {
    return Fail(Errorf("ss {} unknown udp over tcp protocol version: {}", addr,
                       opt.UDPOverTCPVersion));
  }
  if (!(*method)->Authenticated()) {
    log::Warnln("[ShadowSocks] proxy {} uses {}, which carries no integrity protection: anyone "
                "on the path can alter the traffic undetected",
                opt.Name, opt.Cipher);
  }
  auto base = StreamBaseOption(opt, opt.Name, addr, constant::AdapterType::kShadowsocks, opt.UDP);
  return std::make_shared<ShadowSocks>(std::move(base), opt, std::move(*method),
                                       std::move(carrier));
}

}  // namespace tarvok::adapter::outbound

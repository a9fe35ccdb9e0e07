#include "adapter/outbound/trojan.h"

#include "adapter/outbound/client.h"
#include "common/net/context_listener.h"
#include "common/net/hostport.h"
#include "component/dialer/dialer.h"
#include "log/log.h"
#include "transport/trojan/conn.h"

namespace tarvok::adapter::outbound {

namespace asio = boost::asio;
namespace net = common::net;
namespace dialer = component::dialer;
namespace trojan = transport::trojan;

namespace {

Error NotSupported(std::string_view what) {
  return Error::New(fmt::format("{} is not supported in this build", what));
}

}  // namespace

std::vector<std::string> TrojanALPN(const TrojanOption& option) {
  if (option.ALPN) return *option.ALPN;
  if (option.Network == "ws") return {"http/1.1"};
  return {"h2", "http/1.1"};
}

Trojan::Trojan(BaseOption base, TrojanOption option,
               std::shared_ptr<const component::tls::TLSContext> tls_config)
    : Base(std::move(base)), option_(std::move(option)), key_(trojan::Key(option_.Password)),
      tls_config_(std::move(tls_config)) {}

asio::awaitable<Result<std::shared_ptr<constant::Conn>>> Trojan::DialContext(
    Context ctx, std::shared_ptr<constant::Metadata> m) {
  auto d = std::make_shared<dialer::Dialer>(dialer::NewDialer(DialOptions()));
  auto dial = DialContextWithDialer(std::move(ctx), std::move(d), std::move(m));
  co_return co_await std::move(dial);
}

asio::awaitable<Result<std::shared_ptr<net::Conn>>> Trojan::Dial(
    Context ctx, std::shared_ptr<constant::Dialer> given, std::shared_ptr<constant::Metadata> m) {
  auto d = detail::ServerDialer(std::move(given), option_.DialerProxy);
  if (!d) co_return Fail(d.error());
  auto dial = (*d)->DialContext(ctx, "tcp", Addr());
  auto c = co_await std::move(dial);
  if (!c) co_return Fail(Errorf("{} connect error: {}", Addr(), c.error()));
  auto stream = StreamConnContext(std::move(ctx), *c, std::move(m));
  auto streamed = co_await std::move(stream);
  if (!streamed) {
    (void)(*c)->Close();
    co_return Fail(streamed.error());
  }
  co_return std::move(*streamed);
}

asio::awaitable<Result<std::shared_ptr<constant::Conn>>> Trojan::DialContextWithDialer(
    Context ctx, std::shared_ptr<constant::Dialer> given, std::shared_ptr<constant::Metadata> m) {
  auto dial = Dial(std::move(ctx), std::move(given), std::move(m));
  auto c = co_await std::move(dial);
  if (!c) co_return Fail(c.error());
  co_return NewConn(std::move(*c), *this);
}

asio::awaitable<Result<std::shared_ptr<net::Conn>>> Trojan::StreamConnContext(
    Context ctx, std::shared_ptr<net::Conn> conn, std::shared_ptr<constant::Metadata> m) {
  auto start = detail::StartTLS(ctx, std::move(conn), tls_config_, Addr());
  auto secured = co_await std::move(start);
  if (!secured) co_return Fail(secured.error());
  std::shared_ptr<net::Conn> c = std::move(*secured);

  net::StopContextWatch stop;
  if (ctx.CanCancel()) stop = net::SetupContextForConn(ctx, c);
  const uint8_t command =
      m->NetWork == constant::NetWork::kUDP ? trojan::kCommandUDP : trojan::kCommandTCP;
  auto write = trojan::WriteHeader(c, command, transport::socks5::Addr::Own(SerializesSocksAddr(*m)),
                                   key_);
  auto written = co_await std::move(write);
  Error err = written ? Error() : written.error();
  if (stop) stop(&err);
  if (err) {
    (void)c->Close();
    co_return Fail(err);
  }
  co_return c;
}

asio::awaitable<Result<std::shared_ptr<constant::PacketConn>>> Trojan::ListenPacketContext(
    Context ctx, std::shared_ptr<constant::Metadata> m) {
  auto resolve = ResolveUDP(ctx, m);
  if (auto st = co_await std::move(resolve); !st) co_return Fail(st.error());
  auto d = std::make_shared<dialer::Dialer>(dialer::NewDialer(DialOptions()));
  auto listen = ListenPacketWithDialer(std::move(ctx), std::move(d), std::move(m));
  co_return co_await std::move(listen);
}

asio::awaitable<Result<std::shared_ptr<constant::PacketConn>>> Trojan::ListenPacketWithDialer(
    Context ctx, std::shared_ptr<constant::Dialer> given, std::shared_ptr<constant::Metadata> m) {
  auto resolve = ResolveUDP(ctx, m);
  if (auto st = co_await std::move(resolve); !st) co_return Fail(st.error());
  auto dial = Dial(std::move(ctx), std::move(given), std::move(m));
  auto c = co_await std::move(dial);
  if (!c) co_return Fail(c.error());
  co_return NewPacketConn(trojan::NewPacketConn(std::move(*c), false), *this,
                          &detail::ResolveThroughDefault);
}

constant::ProxyInfo Trojan::ProxyInfo() const {
  auto info = Base::ProxyInfo();
  info.DialerProxy = option_.DialerProxy;
  return info;
}

Result<std::shared_ptr<Trojan>> NewTrojan(const TrojanOption& given) {
  TrojanOption option = given;
  // An IP literal is sent as the server name too: the TLS layer then leaves
  // the extension out and checks the certificate against the address.
  if (option.SNI.empty()) option.SNI = option.Server;
  auto reality = option.RealityOpts.Parse();
  if (!reality) return Fail(reality.error());
  auto ech = option.ECHOpts.Parse();
  if (!ech) return Fail(ech.error());
  if (option.SSOpts.Enabled) {
    if (option.SSOpts.Password.empty()) return Fail("empty password");
    if (option.SSOpts.Method.empty()) option.SSOpts.Method = "AES-128-GCM";
    return Fail(NotSupported("the Shadowsocks layer (ss-opts)"));
  }
  if (option.Network == "ws" || option.Network == "grpc") {
    return Fail(NotSupported(fmt::format("network {}", option.Network)));
  }
  if (*reality) return Fail(NotSupported("REALITY"));
  if (*ech) return Fail(NotSupported("ECH"));
  if (option.SkipCertVerify) {
    log::Warnln(
        "[Trojan] {}: skip-cert-verify is set: anyone on the path can read the password's key "
        "and replay it",
        option.Name);
  }
  if (!option.ClientFingerprint.empty()) {
    log::Warnln("[Trojan] {}: client-fingerprint {} is not used in this build; the standard TLS "
                "hello is sent",
                option.Name, option.ClientFingerprint);
  }

  detail::ClientTLSOption t;
  t.server_name = option.SNI;
  t.skip_cert_verify = option.SkipCertVerify;
  t.fingerprint = option.Fingerprint;
  t.certificate = option.Certificate;
  t.private_key = option.PrivateKey;
  t.alpn = TrojanALPN(option);
  auto tls_config = detail::NewClientTLS(t);
  if (!tls_config) return Fail(tls_config.error());

  BaseOption base;
  base.Name = option.Name;
  base.Addr = net::JoinHostPort(option.Server, std::to_string(option.Port));
  base.Type = constant::AdapterType::kTrojan;
  base.UDP = option.UDP;
  base.XUDP = false;
  base.TFO = option.TFO;
  base.MPTCP = option.MPTCP;
  base.Interface = option.Interface;
  base.RoutingMark = option.RoutingMark;
  base.Prefer = constant::NewDNSPrefer(option.IPVersion);
  return std::make_shared<Trojan>(std::move(base), std::move(option), std::move(*tls_config));
}

}  // namespace tarvok::adapter::outbound

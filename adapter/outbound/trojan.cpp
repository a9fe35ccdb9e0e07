#include "adapter/outbound/trojan.h"

#include "adapter/outbound/client.h"
#include "common/net/context_listener.h"
#include "component/dialer/dialer.h"
#include "log/log.h"
#include "transport/trojan/conn.h"

namespace tarvok::adapter::outbound {

namespace asio = boost::asio;
namespace net = common::net;
namespace dialer = component::dialer;
namespace trojan = transport::trojan;

Trojan::Trojan(BaseOption base, TrojanOption option,
               std::shared_ptr<const transport::shadowsocks::core::Cipher> ss_cipher)
    : Base(std::move(base)), option_(std::move(option)), key_(trojan::Key(option_.Password)),
      ss_cipher_(std::move(ss_cipher)) {}

Status Trojan::Init() {
  CarrierOptions o;
  o.protocol = CarrierProtocol::kTrojan;
  o.server = option_.Server;
  o.port = option_.Port;
  o.network = option_.Network;
  o.tls = true;
  o.server_name = option_.SNI;
  o.skip_cert_verify = option_.SkipCertVerify;
  o.fingerprint = option_.Fingerprint;
  o.certificate = option_.Certificate;
  o.private_key = option_.PrivateKey;
  o.alpn = option_.ALPN;
  o.client_fingerprint = option_.ClientFingerprint;
  o.ech = option_.ECHOpts;
  o.reality = option_.RealityOpts;
  o.ws = option_.WSOpts;
  o.grpc = option_.GrpcOpts;
  auto chain = CarrierChain::New(o, GrpcDialFunc(DialOptions(), option_.DialerProxy, Addr()));
  if (!chain) return Fail(chain.error());
  chain_ = std::move(*chain);
  return {};
}

asio::awaitable<Result<std::shared_ptr<constant::Conn>>> Trojan::DialContext(
    Context ctx, std::shared_ptr<constant::Metadata> m) {
  if (chain_->HasTransport()) {
    std::shared_ptr<net::Conn> stream = chain_->StreamGun();
    auto layer = TrojanLayer(std::move(ctx), stream, std::move(m));
    auto c = co_await std::move(layer);
    if (!c) {
      (void)stream->Close();
      co_return Fail(c.error());
    }
    co_return NewConn(std::move(*c), *this);
  }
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
  auto carriers = chain_->StreamConnContext(ctx, std::move(conn));
  auto carried = co_await std::move(carriers);
  if (!carried) co_return Fail(carried.error());
  auto layer = TrojanLayer(std::move(ctx), std::move(*carried), std::move(m));
  co_return co_await std::move(layer);
}

asio::awaitable<Result<std::shared_ptr<net::Conn>>> Trojan::TrojanLayer(
    Context ctx, std::shared_ptr<net::Conn> c, std::shared_ptr<constant::Metadata> m) {
  if (ss_cipher_) c = ss_cipher_->StreamConn(std::move(c));
  net::StopContextWatch stop;
  if (ctx.CanCancel()) stop = net::SetupContextForConn(ctx, c);
  const uint8_t command =
      m->NetWork == constant::NetWork::kUDP ? trojan::kCommandUDP : trojan::kCommandTCP;
  auto write =
      trojan::WriteHeader(c, command, transport::socks5::Addr::Own(SerializesSocksAddr(*m)), key_);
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
  if (chain_->HasTransport()) {
    std::shared_ptr<net::Conn> stream = chain_->StreamGun();
    auto layer = TrojanLayer(std::move(ctx), stream, std::move(m));
    auto c = co_await std::move(layer);
    if (!c) {
      (void)stream->Close();
      co_return Fail(Errorf("{} connect error: {}", Addr(), c.error()));
    }
    co_return NewPacketConn(trojan::NewPacketConn(std::move(*c), false), *this,
                            &detail::ResolveThroughDefault);
  }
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

Status Trojan::Close() { return chain_ ? chain_->Close() : Status(); }

Result<std::shared_ptr<Trojan>> NewTrojan(const TrojanOption& given) {
  TrojanOption option = given;
  // An IP literal is sent as the server name too: the TLS layer then leaves
  // the extension out and checks the certificate against the address.
  if (option.SNI.empty()) option.SNI = option.Server;
  if (auto reality = option.RealityOpts.Parse(); !reality) return Fail(reality.error());
  if (auto ech = option.ECHOpts.Parse(); !ech) return Fail(ech.error());
  std::shared_ptr<const transport::shadowsocks::core::Cipher> ss_cipher;
  if (option.SSOpts.Enabled) {
    if (option.SSOpts.Password.empty()) return Fail("empty password");
    if (option.SSOpts.Method.empty()) option.SSOpts.Method = "AES-128-GCM";
    auto cipher =
        transport::shadowsocks::core::PickCipher(option.SSOpts.Method, {}, option.SSOpts.Password);
    if (!cipher) return Fail(cipher.error());
    ss_cipher = std::move(*cipher);
  }
  if (option.SkipCertVerify) {
    log::Warnln(
        "[Trojan] {}: skip-cert-verify is set: anyone on the path can read the password's key "
        "and replay it",
        option.Name);
  }

  BaseOption base;
  base.Name = option.Name;
  base.Addr = ServerAddress(option.Server, option.Port);
  base.Type = constant::AdapterType::kTrojan;
  base.UDP = option.UDP;
  base.XUDP = false;
  base.TFO = option.TFO;
  base.MPTCP = option.MPTCP;
  base.Interface = option.Interface;
  base.RoutingMark = option.RoutingMark;
  base.Prefer = constant::NewDNSPrefer(option.IPVersion);
  auto adapter = std::make_shared<Trojan>(std::move(base), std::move(option), std::move(ss_cipher));
  if (Status st = adapter->Init(); !st) return Fail(st.error());
  return adapter;
}

}  // namespace tarvok::adapter::outbound

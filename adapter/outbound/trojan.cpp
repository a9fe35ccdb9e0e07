/*
 * Builds a Trojan outbound from its options and puts the Trojan request on connections to the
 * server. NewTrojan fills in defaults, rejects bad settings, then constructs the adapter and runs
 * Init before handing it out. Layer prepares a carried connection, deferring the request for a
 * stream but writing it at once for UDP. ListenPacketWithDialer resolves, dials and passes the
 * connection to ListenPacketOnStreamConn, which frames packets over it.
 */
#include "adapter/outbound/trojan.h"

#include "adapter/outbound/client.h"
#include "common/net/context_listener.h"
#include "log/log.h"
#include "transport/trojan/conn.h"

namespace tarvok::adapter::outbound {

namespace asio = boost::asio;
namespace net = common::net;
namespace trojan = transport::trojan;

// Initialisation order matters: base is copied, not moved, since packet_prefix still reads
// base.Addr, and key_ is derived from option_ because option has been moved from by then.
Trojan::Trojan(BaseOption base, TrojanOption option,
               std::shared_ptr<const transport::shadowsocks::core::Cipher> ss_cipher)
    : CarrierAdapter(base, option.DialerProxy,
                     {.dial_keeps_cause = true,
                      .dial_wraps_layer = false,
                      .packet_prefix = base.Addr + " connect error"}),
      option_(std::move(option)),
      key_(trojan::Key(option_.Password)),
      ss_cipher_(std::move(ss_cipher)) {}

Status Trojan::Init() {
  CarrierOptions o = CommonCarrierOptions(CarrierProtocol::kTrojan, option_);
  o.tls = true;
  o.server_name = option_.SNI;
  // The optional is passed on as it is, so an absent list stays distinct from an empty one.
  o.alpn = option_.ALPN;
  return InitChain(o);
}

asio::awaitable<Result<std::shared_ptr<net::Conn>>> Trojan::Layer(
    Context ctx, std::shared_ptr<net::Conn> c, std::shared_ptr<constant::Metadata> m) {
  // Wrapping comes before the request is made, so for both networks the request and its key travel
  // inside the Shadowsocks layer.
  if (ss_cipher_) c = ss_cipher_->StreamConn(std::move(c));
  if (m->NetWork != constant::NetWork::kUDP) {
    // The request leaves with the first bytes the tunnel writes.
    co_return trojan::NewRequestConn(std::move(c), trojan::kCommandTCP,
                                     transport::socks5::Addr::Own(SerializesSocksAddr(*m)), key_);
  }
  net::StopContextWatch stop;
  // stop stays empty for a context that cannot be cancelled, hence the test before it is called.
  if (ctx.CanCancel()) stop = net::SetupContextForConn(ctx, c);
  const uint8_t command =
      m->NetWork == constant::NetWork::kUDP ? trojan::kCommandUDP : trojan::kCommandTCP;
  auto write =
      trojan::WriteHeader(c, command, transport::socks5::Addr::Own(SerializesSocksAddr(*m)), key_);
  auto written = co_await std::move(write);
  Error err = written ? Error() : written.error();
  // The watch ends before err is examined, because stop receives its address and can put the
  // context's error there.
  if (stop) stop(&err);
  if (err) {
    (void)c->Close();
    co_return Fail(err);
  }
  co_return c;
}

asio::awaitable<Result<std::shared_ptr<constant::PacketConn>>> Trojan::ListenPacketWithDialer(
    Context ctx, std::shared_ptr<constant::Dialer> given, std::shared_ptr<constant::Metadata> m) {
  // Resolving first means a failed lookup leaves no connection to close. ctx and m are copied here
  // and in the dial, and moved only into the last call.
  auto resolve = ResolveUDP(ctx, m);
  if (auto st = co_await std::move(resolve); !st) co_return Fail(st.error());
  auto dial = Dial(ctx, std::move(given), m);
  auto c = co_await std::move(dial);
  if (!c) co_return Fail(c.error());
  auto on_stream = ListenPacketOnStreamConn(std::move(ctx), std::move(*c), std::move(m));
  co_return co_await std::move(on_stream);
}

asio::awaitable<Result<std::shared_ptr<constant::PacketConn>>> Trojan::ListenPacketOnStreamConn(
    Context, std::shared_ptr<net::Conn> c, std::shared_ptr<constant::Metadata>) {
  co_return NewPacketConn(trojan::NewPacketConn(std::move(c), false), *this,
                          &detail::ResolveThroughDefault);
}

Result<std::shared_ptr<Trojan>> NewTrojan(const TrojanOption& given) {
  TrojanOption option = given;
  // An IP literal is sent as the server name too: the TLS layer then leaves
  // the extension out and checks the certificate against the address.
  if (option.SNI.empty()) option.SNI = option.Server;
  // Only the errors matter here; the parsed values are dropped.
  if (auto reality = option.RealityOpts.Parse(); !reality) return Fail(reality.error());
  if (auto ech = option.ECHOpts.Parse(); !ech) return Fail(ech.error());
  std::shared_ptr<const transport::shadowsocks::core::Cipher> ss_cipher;
  // A disabled block is not checked at all, so its method and password may hold anything.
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

  // base must be built before the next statement moves option away.
  BaseOption base = CarrierBaseOption(option, constant::AdapterType::kTrojan, false);
  auto adapter = std::make_shared<Trojan>(std::move(base), std::move(option), std::move(ss_cipher));
  if (Status st = adapter->Init(); !st) return Fail(st.error());
  return adapter;
}

}  // namespace tarvok::adapter::outbound

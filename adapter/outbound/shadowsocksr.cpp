/*
 * Turns ssr options into three shared layer objects (disguise, cipher, protocol) and wraps every
 * new connection or UDP flow in them. For TCP, a dial passes this adapter to the shared dialing
 * helper, and StreamConnContext stacks the layers on a connected socket and writes the destination
 * before returning it. For UDP, ListenPacketWithDialer stacks cipher and protocol on a packet
 * socket, and SsrPacketConn on top adds and removes the SOCKS address of each datagram. The
 * factory builds the layers in a fixed order, because the cipher supplies the key for the other
 * two and the disguise supplies the overhead for the protocol.
 */
#include "adapter/outbound/shadowsocksr.h"

#include <cstring>

#include "adapter/outbound/client.h"
#include "common/net/context_listener.h"
#include "common/net/hostport.h"
#include "component/dialer/dialer.h"
#include "log/log.h"
#include "transport/socks5/addr.h"

namespace tarvok::adapter::outbound {

namespace asio = boost::asio;
namespace net = common::net;
namespace core = transport::shadowsocks::core;
namespace socks5 = transport::socks5;
using lib::runtime::Fail;

namespace {

// The datagrams of the protocol layer are a SOCKS address and the payload.
class SsrPacketConn final : public net::PacketConn {
 public:
  SsrPacketConn(std::shared_ptr<net::PacketConn> inner, net::Address server)
      : inner_(std::move(inner)), server_(std::move(server)) {}

  // The target travels inside the packet, while the datagram itself always goes to server_. Five
  // bytes for an IPv4 target become a 12-byte packet (7 of address), yet the result is 5, as
  // callers compare it with what they passed in.
  asio::awaitable<Result<size_t>> WriteTo(std::span<const std::byte> buf, net::Address to) override {
    auto addr = socks5::ParseAddrToSocksAddr(to);
    if (addr.Empty()) co_return Fail("invalid address");
    std::vector<std::byte> packet(addr.size() + buf.size());
    std::memcpy(packet.data(), addr.data(), addr.size());
    // An empty span may hold a null pointer, which memcpy must not be given even for zero bytes.
    if (!buf.empty()) std::memcpy(packet.data() + addr.size(), buf.data(), buf.size());
    // packet lives in the coroutine frame, so the bytes stay valid until the send has finished.
    auto writing = inner_->WriteTo(packet, server_);
    auto sent = co_await std::move(writing);
    if (!sent) co_return Fail(sent.error());
    co_return buf.size();
  }

  // Decodes in place, so buf needs room for the address as well as the payload. Of 107 bytes
  // received with a 7-byte IPv4 address, the last 100 move to the front and the size reported is
  // 100.
  asio::awaitable<Result<net::PacketInfo>> ReadFrom(std::span<std::byte> buf) override {
    auto reading = inner_->ReadFrom(buf);
    auto got = co_await std::move(reading);
    if (!got) co_return Fail(got.error());
    auto bytes = std::span(reinterpret_cast<const uint8_t*>(buf.data()), got->size);
    auto addr = socks5::SplitAddr(bytes);
    if (addr.Empty()) co_return Fail("parse addr error");
    auto from = addr.UDPAddr();
    if (!from.IsValid()) co_return Fail("parse addr error");
    const size_t n = got->size - addr.size();
    // Source and destination overlap once the payload is longer than the address, which rules out
    // memcpy.
    std::memmove(buf.data(), buf.data() + addr.size(), n);
    co_return net::PacketInfo{n, net::Address::IP("udp", from)};
  }

  Status Close() override { return inner_->Close(); }
  net::Address LocalAddr() const override { return inner_->LocalAddr(); }
  Status SetReadDeadline(net::Deadline t) override { return inner_->SetReadDeadline(t); }
  Status SetWriteDeadline(net::Deadline t) override { return inner_->SetWriteDeadline(t); }
  asio::any_io_executor Executor() const override { return inner_->Executor(); }
  net::Endpoint* Upstream() const override { return inner_.get(); }

 private:
  std::shared_ptr<net::PacketConn> inner_;
  net::Address server_;
};

}  // namespace

// Checks nothing: the three layers must not be null, since the methods use them without a test.
// NewShadowSocksR is where they are picked and validated.
ShadowSocksR::ShadowSocksR(BaseOption base, ShadowSocksROption option,
                           std::shared_ptr<const core::Cipher> cipher,
                           std::shared_ptr<const transport::ssr::obfs::Obfs> obfs,
                           std::shared_ptr<const transport::ssr::protocol::Protocol> protocol)
    : Base(std::move(base)),
      option_(std::move(option)),
      cipher_(std::move(cipher)),
      obfs_(std::move(obfs)),
      protocol_(std::move(protocol)) {}

asio::awaitable<Result<std::shared_ptr<constant::Conn>>> ShadowSocksR::DialContext(
    Context ctx, std::shared_ptr<constant::Metadata> m) {
  auto d = std::make_shared<component::dialer::Dialer>(component::dialer::NewDialer(DialOptions()));
  auto dial = DialContextWithDialer(std::move(ctx), std::move(d), std::move(m));
  co_return co_await std::move(dial);
}

// The adapter is passed as a plain pointer and used again for NewConn, so it has to outlive the
// dial.
asio::awaitable<Result<std::shared_ptr<constant::Conn>>> ShadowSocksR::DialContextWithDialer(
    Context ctx, std::shared_ptr<constant::Dialer> given, std::shared_ptr<constant::Metadata> m) {
  auto dial = detail::DialStream(std::move(ctx), this, std::move(given), option_.DialerProxy,
                                 std::move(m));
  auto c = co_await std::move(dial);
  if (!c) co_return Fail(c.error());
  co_return NewConn(std::move(*c), *this);
}

// Each layer wraps the one before, so the last one added is the first to see a write: protocol,
// then cipher, then disguise, then the socket. A connection is returned only once the destination
// has been written.
asio::awaitable<Result<std::shared_ptr<net::Conn>>> ShadowSocksR::StreamConnContext(
    Context ctx, std::shared_ptr<net::Conn> conn, std::shared_ptr<constant::Metadata> m) {
  net::StopContextWatch stop;
  // The watch is set on the bare connection, before it is moved into the layers, and covers the
  // write below. Every exit after this point has to stop it, or it would outlast the call.
  if (ctx.CanCancel()) stop = net::SetupContextForConn(ctx, conn);
  conn = obfs_->StreamConn(std::move(conn));
  conn = cipher_->StreamConn(std::move(conn));
  // The factory turns away ciphers without a stream method, but the public constructor does not,
  // so the check is made here too.
  if (cipher_->Aead()) {
    if (stop) stop(nullptr);
    co_return Fail("invalid connection type");
  }
  // The protocol plug-ins key their first packet with the write IV, so it
  // is fixed now; the pass-through cipher has none.
  std::vector<uint8_t> iv;
  if (auto* ivs = dynamic_cast<core::StreamIVs*>(conn.get())) {
    auto obtained = ivs->ObtainWriteIV();
    if (!obtained) {
      if (stop) stop(nullptr);
      co_return Fail(obtained.error());
    }
    iv = std::move(*obtained);
  }
  // The protocol layer comes last because it needs the IV obtained from the cipher connection
  // beneath it.
  conn = protocol_->StreamConn(std::move(conn), std::move(iv));
  auto head = SerializesSocksAddr(*m);
  auto writing = conn->Write(std::as_bytes(std::span(head)));
  auto sent = co_await std::move(writing);
  Error err = sent ? Error() : sent.error();
  // The watch receives the address of err and may put a cancellation there, so err is tested only
  // afterwards, even if the write succeeded.
  if (stop) stop(&err);
  if (err) co_return Fail(err);
  co_return conn;
}

asio::awaitable<Result<std::shared_ptr<constant::PacketConn>>> ShadowSocksR::ListenPacketContext(
    Context ctx, std::shared_ptr<constant::Metadata> m) {
  auto d = std::make_shared<component::dialer::Dialer>(component::dialer::NewDialer(DialOptions()));
  auto listen = ListenPacketWithDialer(std::move(ctx), std::move(d), std::move(m));
  co_return co_await std::move(listen);
}

asio::awaitable<Result<std::shared_ptr<constant::PacketConn>>> ShadowSocksR::ListenPacketWithDialer(
    Context ctx, std::shared_ptr<constant::Dialer> given, std::shared_ptr<constant::Metadata> m) {
  auto d = detail::ServerDialer(std::move(given), option_.DialerProxy);
  if (!d) co_return Fail(d.error());
  auto listen = ListenServerPacket(ctx, std::move(*d), m);
  auto flow = co_await std::move(listen);
  if (!flow) co_return Fail(flow.error());
  // Going out, a datagram gets its SOCKS address first, then the protocol's framing, then
  // encryption; coming in, the order is reversed.
  auto inner = protocol_->PacketConn(cipher_->PacketConn(flow->conn));
  auto ssr = std::make_shared<SsrPacketConn>(std::move(inner), flow->server);
  co_return NewPacketConn(std::move(ssr), *this, &detail::ResolveThroughDefault);
}

constant::ProxyInfo ShadowSocksR::ProxyInfo() const {
  auto info = Base::ProxyInfo();
  info.DialerProxy = option_.DialerProxy;
  return info;
}

// Works on a copy, as the cipher name is normalised and the options are later moved into the
// adapter. The first step that fails decides the error.
Result<std::shared_ptr<ShadowSocksR>> NewShadowSocksR(const ShadowSocksROption& option) {
  ShadowSocksROption opt = option;
  // From here on one name stands for both spellings, so the branch below needs a single
  // comparison; the warning still prints the name as configured.
  if (opt.Cipher == "none") opt.Cipher = "dummy";
  const std::string addr = net::JoinHostPort(opt.Server, std::to_string(opt.Port));
  auto cipher = core::PickCipher(opt.Cipher, {}, opt.Password);
  if (!cipher) {
    return Fail(Errorf("ssr {} cipher: {} initialize error: {}", addr, opt.Cipher, cipher.error()));
  }
  std::vector<uint8_t> key;
  int iv_size = 0;
  if (opt.Cipher == "dummy") {
    // Without a stream cipher there is no key to borrow, but the disguise and the protocol still
    // take one, so 16 bytes are derived from the password. The IV size stays 0.
    key = core::Kdf(opt.Password, 16);
    log::Warnln("[ShadowsocksR] proxy {} uses cipher {}: its traffic is readable on the path",
                opt.Name, option.Cipher);
  } else if (auto stream = (*cipher)->Stream()) {
    key = stream->Key();
    iv_size = int(stream->IVSize());
  } else {
    return Fail(Errorf("{} is not none or a supported stream cipher in ssr", opt.Cipher));
  }
  transport::ssr::obfs::Base obfs_base{opt.Server, opt.Port, key, iv_size, opt.ObfsParam};
  auto obfs = transport::ssr::obfs::PickObfs(opt.Obfs, obfs_base);
  if (!obfs) return Fail(Errorf("ssr {} initialize obfs error: {}", addr, obfs.error()));
  // Needs the disguise picked already: its overhead is an input to the protocol.
  transport::ssr::protocol::Base protocol_base{key, obfs->overhead, opt.ProtocolParam};
  auto protocol = transport::ssr::protocol::PickProtocol(opt.Protocol, protocol_base);
  if (!protocol) return Fail(Errorf("ssr {} initialize protocol error: {}", addr, protocol.error()));
  // Must run before the return statement, which moves opt away.
  auto base = StreamBaseOption(opt, opt.Name, addr, constant::AdapterType::kShadowsocksR, opt.UDP);
  return std::make_shared<ShadowSocksR>(std::move(base), std::move(opt), std::move(*cipher),
                                        std::move(obfs->obfs), std::move(*protocol));
}

}  // namespace tarvok::adapter::outbound

/*
 * Carries TCP streams and UDP datagrams through a SOCKS5 server, inside TLS when configured. For a
 * stream, StreamConnContext secures the given connection, runs the CONNECT handshake on it and
 * hands the same connection back as the tunnel. For UDP, ListenPacketContext dials the server
 * itself, requests an association over that connection, opens a socket towards the relay and wraps
 * both in a SocksPacketConn. From then on the two share one fate: closing the packet connection
 * closes both, and the GuardAssociation coroutine closes the socket once the TCP side ends.
 */
#include "adapter/outbound/socks5.h"

#include <cstring>
#include <vector>

#include "adapter/outbound/client.h"
#include "adapter/outbound/socks5_client.h"
#include "component/dialer/dialer.h"
#include "common/net/hostport.h"
#include "component/resolver/resolver.h"
#include "lib/runtime/runtime.h"
#include "log/log.h"

namespace tarvok::adapter::outbound {

namespace asio = boost::asio;
namespace net = common::net;
namespace dialer = component::dialer;
namespace socks5 = transport::socks5;
using lib::netip::AddrPort;

namespace {

// The server's TLS handshake on the UDP path has a bound of its own, not the
// caller's context: the association outlives the dial that made it.
constexpr std::chrono::seconds kUDPTLSHandshakeTimeout{5};

bool SameEndpoint(const AddrPort& a, const AddrPort& b) {
  return a.Port() == b.Port() && a.Addr().Unmap() == b.Addr().Unmap();
}

// One UDP association: datagrams in the RFC 1928 encapsulation to and from
// the relay, kept alive by the TCP connection that asked for it.
class SocksPacketConn final : public net::PacketConn {
 public:
  SocksPacketConn(std::shared_ptr<net::PacketConn> udp, AddrPort relay,
                  std::shared_ptr<net::Conn> tcp)
      : udp_(std::move(udp)), relay_(std::move(relay)), tcp_(std::move(tcp)) {}
  // The guard holds the TCP connection; dropping the association must end it.
  ~SocksPacketConn() override { (void)tcp_->Close(); }

  // Receives the whole datagram into buf and strips the header in place, so buf needs room for the
  // header too: a 5-byte payload from an IPv4 source takes 15 bytes.
  asio::awaitable<Result<net::PacketInfo>> ReadFrom(std::span<std::byte> buf) override {
    for (;;) {
      auto receive = udp_->ReadFrom(buf);
      auto got = co_await std::move(receive);
      if (!got) co_return Fail(got.error());
      // Only the relay the server named speaks for the association; anyone
      // else who learnt the port could inject datagrams otherwise.
      if (!got->from.IsIP() || !SameEndpoint(got->from.AddrPort(), relay_)) {
        log::Debugln("[Socks5] dropped a UDP packet from {}: not the relay {}", got->from.String(),
                     relay_.String());
        // A stranger's datagram is skipped without an error, so it cannot fail the caller's read.
        // The read deadline is left as it was set.
        continue;
      }
      auto datagram =
          std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(buf.data()), got->size);
      auto decoded = socks5::DecodeUDPPacket(datagram);
      // A malformed datagram fails this read only; nothing is closed, and the next ReadFrom may
      // succeed.
      if (!decoded) co_return Fail(decoded.error());
      AddrPort source = decoded->addr.UDPAddr();
      // A source given as a domain name yields no valid IP and is refused, since info.from must be
      // an IP endpoint.
      if (!source.Addr().IsValid()) co_return Fail("parse udp addr error");
      size_t n = decoded->payload.size();
      // Source and destination overlap within buf, which memcpy does not allow. The move
      // overwrites the header, so source has to be taken from it beforehand.
      std::memmove(buf.data(), decoded->payload.data(), n);
      net::PacketInfo info;
      info.size = n;
      info.from = net::Address::IP("udp", source);
      co_return info;
    }
  }

  asio::awaitable<Result<size_t>> WriteTo(std::span<const std::byte> b, net::Address to) override {
    auto payload = std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(b.data()), b.size());
    auto datagram = socks5::EncodeUDPPacket(socks5::ParseAddrToSocksAddr(to), payload);
    if (!datagram) co_return Fail(datagram.error());
    // Whatever the destination, the socket sends to relay_. The datagram stays in the coroutine
    // frame, so the span over it holds until the send completes.
    auto send = udp_->WriteTo(std::as_bytes(std::span(*datagram)), net::Address::IP("udp", relay_));
    auto sent = co_await std::move(send);
    if (!sent) co_return Fail(sent.error());
    // The caller wrote a payload; the encapsulation is ours.
    co_return b.size();
  }

  // Closing the TCP side also ends the guard's pending read, and with it that coroutine. Only the
  // socket's status is reported.
  Status Close() override {
    (void)tcp_->Close();
    return udp_->Close();
  }
  net::Address LocalAddr() const override { return udp_->LocalAddr(); }
  // Deadlines reach the datagram socket alone; a read timeout therefore leaves the guarding
  // connection, and so the association, in place.
  Status SetDeadline(net::Deadline t) override { return udp_->SetDeadline(t); }
  Status SetReadDeadline(net::Deadline t) override { return udp_->SetReadDeadline(t); }
  Status SetWriteDeadline(net::Deadline t) override { return udp_->SetWriteDeadline(t); }
  asio::any_io_executor Executor() const override { return udp_->Executor(); }
  net::Endpoint* Upstream() const override { return udp_.get(); }

 private:
  std::shared_ptr<net::PacketConn> udp_;
  // Both the target of every send and the one sender ReadFrom accepts, so it must be a concrete
  // address, never an unspecified one.
  AddrPort relay_;
  std::shared_ptr<net::Conn> tcp_;
};

// Discards what the server sends on the guarding connection until it ends,
// then ends the association with it.
asio::awaitable<void> GuardAssociation(std::shared_ptr<net::Conn> tcp,
                                       std::weak_ptr<net::PacketConn> udp) {
  std::vector<std::byte> sink(512);
  for (;;) {
    auto read = tcp->Read(sink);
    auto got = co_await std::move(read);
    // End of stream and any other read error count alike as the end of the association.
    if (!got) break;
  }
  (void)tcp->Close();
  // The weak pointer keeps this coroutine from holding the socket open; if its owners have already
  // let go, there is nothing left to close.
  if (auto pc = udp.lock()) (void)pc->Close();
}

}  // namespace

// The base is initialised first, so DialerProxy is read before option is moved from. A null
// tls_config means a plain connection to the server.
Socks5::Socks5(BaseOption base, Socks5Option option,
               std::shared_ptr<const component::tls::TLSContext> tls_config)
    : StreamAdapter(std::move(base), option.DialerProxy),
      option_(std::move(option)),
      tls_config_(std::move(tls_config)) {}

// The user name alone decides: "u" with an empty password still gives credentials, while a
// password without a user name is ignored.
std::optional<socks5::Credentials> Socks5::User() const {
  if (option_.UserName.empty()) return std::nullopt;
  return socks5::Credentials{option_.UserName, option_.Password};
}

asio::awaitable<Result<std::shared_ptr<net::Conn>>> Socks5::StreamConnContext(
    Context ctx, std::shared_ptr<net::Conn> conn, std::shared_ptr<constant::Metadata> m) {
  if (tls_config_) {
    auto start = detail::StartTLS(ctx, std::move(conn), tls_config_, Addr());
    auto secured = co_await std::move(start);
    if (!secured) co_return Fail(secured.error());
    conn = std::move(*secured);
  }
  auto target = socks5::Addr::Own(SerializesSocksAddr(*m));
  auto user = User();
  // conn is passed as a copy because it is also the result: once the server has accepted the
  // CONNECT, the same connection carries the stream. The bound address is not needed.
  auto handshake = detail::Socks5ClientHandshake(std::move(ctx), conn, std::move(target),
                                                 socks5::kCmdConnect, std::move(user));
  auto bound = co_await std::move(handshake);
  if (!bound) co_return Fail(bound.error());
  co_return conn;
}

asio::awaitable<Result<std::shared_ptr<constant::PacketConn>>> Socks5::ListenPacketContext(
    Context ctx, std::shared_ptr<constant::Metadata> m) {
  // The same dialer later opens the UDP socket, so both legs of the association go through the
  // configured DialerProxy.
  auto d = detail::ServerDialer(std::make_shared<dialer::Dialer>(dialer::NewDialer(DialOptions())),
                                option_.DialerProxy);
  if (!d) co_return Fail(d.error());
  // Resolving the destination first means a failure here leaves no connection to clean up.
  auto resolve = ResolveUDP(ctx, m);
  if (auto st = co_await std::move(resolve); !st) co_return Fail(st.error());

  auto dial = (*d)->DialContext(ctx, "tcp", Addr());
  auto dialled = co_await std::move(dial);
  if (!dialled) co_return Fail(Errorf("{} connect error: {}", Addr(), dialled.error()));
  std::shared_ptr<net::Conn> tcp = std::move(*dialled);
  if (tls_config_) {
    auto [tls_ctx, cancel] =
        lib::runtime::WithTimeout(Context::Background(), kUDPTLSHandshakeTimeout);
    // tcp is copied, not moved, so that it can still be closed if the handshake fails.
    auto start = detail::StartTLS(tls_ctx, tcp, tls_config_, Addr());
    auto secured = co_await std::move(start);
    cancel();
    if (!secured) {
      (void)tcp->Close();
      co_return Fail(secured.error());
    }
    tcp = std::move(*secured);
  }
  // From here every failure closes the guarding connection.
  auto fail = [&tcp](Error err) {
    (void)tcp->Close();
    return Fail(std::move(err));
  };

  auto user = User();
  auto handshake = detail::Socks5ClientHandshake(ctx, tcp, socks5::ParseAddr("0.0.0.0:0"),
                                                 socks5::kCmdUDPAssociate, std::move(user));
  auto bound = co_await std::move(handshake);
  if (!bound) co_return fail(Errorf("client hanshake error: {}", bound.error()));
  AddrPort relay = bound->UDPAddr();
  // A reply that names the relay by domain has no IP and ends here.
  if (!relay.Addr().IsValid()) co_return fail(Error::New("invalid UDP bind address"));
  if (relay.Addr().IsUnspecified()) {
    // The server answers from wherever we reached it.
    auto lookup = ResolveUDPAddr(ctx, "udp", Addr(), constant::DNSPrefer::kIPv4Prefer);
    auto server = co_await std::move(lookup);
    if (!server) co_return fail(server.error());
    relay = AddrPort(server->AddrPort().Addr(), relay.Port());
  }

  auto listen = (*d)->ListenPacket(ctx, "udp", "", relay);
  auto udp = co_await std::move(listen);
  if (!udp) co_return fail(udp.error());

  auto association = std::make_shared<SocksPacketConn>(*udp, relay, tcp);
  // The guard owns tcp but not the socket. If the association is dropped without Close, its
  // destructor closes tcp, which ends the guard's read and lets the coroutine finish.
  lib::runtime::Spawn(tcp->Executor(), GuardAssociation(tcp, std::weak_ptr<net::PacketConn>(*udp)));
  co_return NewPacketConn(std::move(association), *this, &detail::ResolveThroughDefault);
}

constant::ProxyInfo Socks5::ProxyInfo() const {
  auto info = Base::ProxyInfo();
  info.DialerProxy = option_.DialerProxy;
  return info;
}

Result<std::shared_ptr<Socks5>> NewSocks5(const Socks5Option& option) {
  std::shared_ptr<const component::tls::TLSContext> tls_config;
  // Without TLS the pointer stays null, which is what the dial paths test.
  if (option.TLS) {
    detail::ClientTLSOption t;
    t.server_name = option.Server;
    t.skip_cert_verify = option.SkipCertVerify;
    t.fingerprint = option.Fingerprint;
    t.certificate = option.Certificate;
    t.private_key = option.PrivateKey;
    auto made = detail::NewClientTLS(t);
    if (!made) return Fail(made.error());
    tls_config = std::move(*made);
  }
  // JoinHostPort brackets an IPv6 server: "::1" with port 1080 becomes "[::1]:1080".
  auto base = StreamBaseOption(
      option, option.Name, common::net::JoinHostPort(option.Server, std::to_string(option.Port)),
      constant::AdapterType::kSocks5, option.UDP);
  return std::make_shared<Socks5>(std::move(base), option, std::move(tls_config));
}

}  // namespace tarvok::adapter::outbound

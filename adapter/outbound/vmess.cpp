/*
 * Turns VMess settings into an outbound adapter and lays a VMess session over each carrier
 * connection. NewVmess normalises the option, creates the client and builds the carrier chain, so
 * bad settings fail before any dial. For a connection, Layer opens the session through OpenLayer
 * under the context's watch, and for UDP ListenPacketOnStreamConn then makes a packet connection
 * of the resulting stream. OpenLayer and ListenPacketOnStreamConn both read the XUDP and
 * PacketAddr options and must choose the same encoding from them. Those options are settled in
 * NewVmess and not changed afterwards.
 */
#include "adapter/outbound/vmess.h"

#include <algorithm>
#include <cctype>

#include "adapter/outbound/client.h"
#include "common/net/context_listener.h"
#include "common/net/packet/packet.h"
#include "common/net/wrapper.h"
#include "common/net/wrappers.h"
#include "common/utils/hash.h"
#include "lib/mux/markers.h"
#include "lib/runtime/sync.h"
#include "common/clock/clock.h"
#include "transport/packetaddr/packetaddr.h"
#include "transport/vmess/client.h"

namespace tarvok::adapter::outbound {

namespace asio = boost::asio;
namespace net = common::net;
namespace vm = lib::vmess;
namespace vmess_client = transport::vmess;

namespace {

constexpr uint16_t kPacketAddrPort = 443;

// The packet-address encoding carries IP addresses only; a name must be
// resolved before it is sent.
class PacketAddrClientConn final : public net::PacketConnWrapper {
 public:
  using PacketConnWrapper::PacketConnWrapper;
  // The check runs before the inner connection is touched, so a refused name sends nothing and the
  // next datagram can still go out.
  asio::awaitable<Result<size_t>> WriteTo(std::span<const std::byte> buf, net::Address to) override {
    if (!to.IsIP()) co_return Fail(Errorf("packetaddr: fqdn unsupported: {}", to.Host()));
    auto writing = inner_->WriteTo(buf, std::move(to));
    co_return co_await std::move(writing);
  }
};

// Adds no framing of its own: a datagram is one Read or one Write on the stream, so boundaries
// hold only as far as the stream keeps them.
class VmessPacketConn final : public net::PacketConn {
 public:
  // remote_text_ is built from the member remote_, because the parameter has been moved from by
  // then. This relies on remote_ being declared before remote_text_, as members are initialised in
  // declaration order.
  VmessPacketConn(std::shared_ptr<net::Conn> conn, net::Address remote)
      : conn_(std::move(conn)), remote_(std::move(remote)), remote_text_(remote_.String()) {}

  asio::awaitable<Result<net::PacketInfo>> ReadFrom(std::span<std::byte> buf) override {
    auto reading = conn_->Read(buf);
    auto n = co_await std::move(reading);
    if (!n) co_return Fail(n.error());
    co_return net::PacketInfo{*n, remote_};
  }

  asio::awaitable<Result<size_t>> WriteTo(std::span<const std::byte> buf, net::Address to) override {
    // Addresses are compared by their printed form, with the fixed side's text computed once in
    // the constructor. The check precedes the lock, so a mismatched datagram does not wait behind
    // a slow write.
    if (to.String() != remote_text_) co_return Fail("udp packet dropped due to mismatched remote address");
    auto locking = access_.Lock();
    // The guard lives until the coroutine returns, so the lock covers the whole write and two
    // datagrams cannot interleave on the stream.
    auto guard = co_await std::move(locking);
    if (!guard) co_return Fail(guard.error());
    auto writing = conn_->Write(buf);
    co_return co_await std::move(writing);
  }

  Status Close() override { return conn_->Close(); }
  net::Address LocalAddr() const override { return conn_->LocalAddr(); }
  Status SetDeadline(net::Deadline t) override { return conn_->SetDeadline(t); }
  Status SetReadDeadline(net::Deadline t) override { return conn_->SetReadDeadline(t); }
  Status SetWriteDeadline(net::Deadline t) override { return conn_->SetWriteDeadline(t); }
  asio::any_io_executor Executor() const override { return conn_->Executor(); }
  net::Endpoint* Upstream() const override { return conn_.get(); }

 private:
  std::shared_ptr<net::Conn> conn_;
  const net::Address remote_;
  const std::string remote_text_;
  lib::runtime::AsyncMutex access_;
};

// The destination of a UDP record: its resolved address, or its name when
// it has not been resolved.
net::Address UdpDestination(const constant::Metadata& m) {
  net::Address a = m.UDPAddr();
  if (a.Valid()) return a;
  return net::Address::Domain("udp", m.Host, m.DstPort);
}

// Whole seconds since the epoch, taken from common::clock; OpenLayer passes the value to
// NewSession.
int64_t UnixNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(common::clock::Now().time_since_epoch()).count();
}

}  // namespace

std::shared_ptr<net::PacketConn> NewVmessPacketConn(std::shared_ptr<net::Conn> conn, net::Address remote) {
  return std::make_shared<VmessPacketConn>(std::move(conn), std::move(remote));
}

// option.DialerProxy is read for the base class before option is moved into option_; the base is
// initialised first, so the order holds.
Vmess::Vmess(BaseOption base, VmessOption option, std::shared_ptr<const vm::Client> client)
    : CarrierAdapter(std::move(base), option.DialerProxy,
                     {.dial_keeps_cause = false,
                      .dial_wraps_layer = false,
                      .packet_prefix = "new vmess client error"}),
      option_(std::move(option)),
      client_(std::move(client)) {}

Status Vmess::Init() {
  CarrierOptions o = CommonCarrierOptions(CarrierProtocol::kVmess, option_);
  o.tls = option_.TLS;
  o.server_name = option_.ServerName;
  // An empty list leaves the ALPN from CommonCarrierOptions in place instead of clearing it.
  if (!option_.ALPN.empty()) o.alpn = option_.ALPN;
  o.http = option_.HTTPOpts;
  o.h2 = option_.HTTP2Opts;
  return InitChain(o);
}

// Picks the session's command and address from the network and the options: kMux for XUDP, kUdp
// for the other UDP encodings, kTcp otherwise. XUDP is tested before PacketAddr, the same
// precedence NewVmess applies. The early flag is handed on to the function that opens the stream.
asio::awaitable<Result<std::shared_ptr<net::Conn>>> Vmess::OpenLayer(std::shared_ptr<net::Conn> c,
                                                                     std::shared_ptr<constant::Metadata> m,
                                                                     bool early) {
  const int64_t now = UnixNow();
  if (m->NetWork == constant::NetWork::kUDP) {
    net::Address dest = UdpDestination(*m);
    if (option_.XUDP) {
      // The id stays all zero when the record has no valid source. Otherwise it is derived from
      // the source address, so flows from one source share an id across connections.
      vm::mux::GlobalID id{};
      if (m->SourceValid()) id = common::utils::GlobalID(m->SourceAddress());
      // The session itself goes to the mux marker with port 0; the real destination travels
      // separately, as the last argument of XudpConn.
      auto session = client_->NewSession(vm::Command::kMux,
                                         vm::Address::FromHost(lib::mux::kVmessMuxDestination, 0), now);
      if (!session) co_return Fail(session.error());
      auto opening = vmess_client::XudpConn(std::move(c), std::move(*session), early, id, std::move(dest));
      co_return co_await std::move(opening);
    }
    if (option_.PacketAddr) {
      // The stream is addressed to the marker, not to dest. The datagrams' own addresses are added
      // later, by the packetaddr wrapper in ListenPacketOnStreamConn. The marker is read for the
      // session first and moved only afterwards.
      auto marker = net::Address::Domain("udp", std::string(lib::mux::kPacketAddrDestination), kPacketAddrPort);
      auto session = client_->NewSession(vm::Command::kUdp, vmess_client::ToVmessAddress(marker), now);
      if (!session) co_return Fail(session.error());
      auto opening = vmess_client::PacketConn(std::move(c), std::move(*session), early, std::move(marker));
      co_return co_await std::move(opening);
    }
    auto session = client_->NewSession(vm::Command::kUdp, vmess_client::ToVmessAddress(dest), now);
    if (!session) co_return Fail(session.error());
    auto opening = vmess_client::PacketConn(std::move(c), std::move(*session), early, std::move(dest));
    co_return co_await std::move(opening);
  }
  // Host when set, else the destination IP's text, else "<nil>".
  auto session = client_->NewSession(vm::Command::kTcp, vm::Address::FromHost(m->String(), m->DstPort), now);
  if (!session) co_return Fail(session.error());
  auto opening = vmess_client::StreamConn(std::move(c), std::move(*session), early);
  co_return co_await std::move(opening);
}

asio::awaitable<Result<std::shared_ptr<net::Conn>>> Vmess::Layer(
    Context ctx, std::shared_ptr<net::Conn> c, std::shared_ptr<constant::Metadata> m) {
  // A carrier that completes its own handshake with the first write (early
  // data) takes the request with it; nothing is written now, so there is
  // nothing to watch.
  const bool early = net::NeedHandshake(c.get());
  net::StopContextWatch stop;
  if (!early && ctx.CanCancel()) stop = net::SetupContextForConn(ctx, c);
  auto opening = OpenLayer(c, std::move(m), early);
  auto opened = co_await std::move(opening);
  Error err = opened ? Error() : opened.error();
  // The watcher receives err by address and can put the context's error there. The test of err
  // must therefore come after this call: a context that ended meanwhile fails the layer even if
  // the opening itself succeeded.
  if (stop) stop(&err);
  if (err) co_return Fail(err);
  co_return std::move(*opened);
}

asio::awaitable<Result<std::shared_ptr<constant::PacketConn>>> Vmess::ListenPacketOnStreamConn(
    Context ctx, std::shared_ptr<net::Conn> c, std::shared_ptr<constant::Metadata> m) {
  // Must come first: it fails the call when the name has no address, and the fallback below takes
  // its fixed remote from m->UDPAddr().
  auto resolve = ResolveUDP(ctx, m);
  if (auto st = co_await std::move(resolve); !st) co_return Fail(st.error());
  std::shared_ptr<net::PacketConn> pc;
  if (auto* source = net::FindCapability<vmess_client::PacketSource>(c.get())) {
    pc = source->Packets();
    // The same choice OpenLayer made for this stream. Wrapping under any other condition would put
    // address headers on a stream whose server does not expect them.
    if (option_.PacketAddr && !option_.XUDP) {
      pc = std::make_shared<PacketAddrClientConn>(transport::packetaddr::NewConn(std::move(pc)));
    }
    // Applied last, so it encloses the packet-address wrapper as well.
    pc = net::NewThreadSafePacketConn(std::move(pc));
  } else {
    pc = NewVmessPacketConn(std::move(c), m->UDPAddr());
  }
  co_return NewPacketConn(std::move(pc), *this, &detail::ResolveThroughDefault);
}

Result<std::shared_ptr<Vmess>> NewVmess(const VmessOption& given) {
  VmessOption option = given;
  // Lower-casing precedes the client's check, so "AES-128-GCM" is accepted and an unknown name is
  // reported in lower case. The lambda takes unsigned char because tolower is undefined for
  // negative values.
  std::transform(option.Cipher.begin(), option.Cipher.end(), option.Cipher.begin(),
                 [](unsigned char ch) { return static_cast<char>(std::tolower(ch)); });
  vm::ClientOptions copts;
  copts.global_padding = option.GlobalPadding;
  copts.authenticated_length = option.AuthenticatedLength;
  auto client = vm::Client::New(option.UUID, option.Cipher, option.AlterID, copts);
  if (!client) return Fail(client.error());

  // The match is exact and case-sensitive: "XUDP" or an unknown word sets no flag and raises no
  // error, leaving the flags as given.
  if (option.PacketEncoding == "xudp") {
    option.XUDP = true;
  } else if (option.PacketEncoding == "packetaddr" || option.PacketEncoding == "packet") {
    option.PacketAddr = true;
  }
  // From here on at most one of the two flags is set. Encoding "packetaddr" together with xudp:
  // true, for example, ends as XUDP alone.
  if (option.XUDP) option.PacketAddr = false;

  // Built after the flags are settled, since it takes the final XUDP value, and before option is
  // moved into the adapter below.
  BaseOption base = CarrierBaseOption(option, constant::AdapterType::kVmess, option.XUDP);
  // The parsed values are dropped here; this call and the next are made for their errors, so that
  // bad settings fail at construction.
  if (auto reality = option.RealityOpts.Parse(); !reality) return Fail(reality.error());
  if (auto ech = option.ECHOpts.Parse(); !ech) return Fail(ech.error());
  auto adapter = std::make_shared<Vmess>(std::move(base), std::move(option),
                                         std::make_shared<const vm::Client>(std::move(*client)));
  if (Status st = adapter->Init(); !st) return Fail(st.error());
  return adapter;
}

}  // namespace tarvok::adapter::outbound

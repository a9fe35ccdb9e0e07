/*
 * Turns a set of TUIC options into an outbound whose TCP and UDP traffic goes through one client
 * pool. NewTuic settles defaults, builds the TLS and QUIC settings, then creates the pool and the
 * adapter around them. Each dial or listen call hands the pool a key for the dialer, a function
 * that opens a UDP socket towards the server, and an optional step that adds ECH. UDP either uses
 * the pool's packet path or, with UDPOverStream, a stream dialled to a marker address. The methods
 * read the adjusted options, not the ones the caller gave.
 */
#include "adapter/outbound/tuic.h"

#include <fmt/format.h>

#include "adapter/outbound/client.h"
#include "common/net/hostport.h"
#include "common/net/wrappers.h"
#include "component/ca/ca.h"
#include "component/dialer/dialer.h"
#include "component/tls/fingerprint.h"
#include "log/log.h"
#include "transport/socks5/addr.h"
#include "transport/tuic/server.h"
#include "transport/uot/conn.h"

namespace tarvok::adapter::outbound {

namespace asio = boost::asio;
namespace net = common::net;
namespace tuic = transport::tuic;
using lib::runtime::Fail;

Tuic::Tuic(BaseOption base, TuicOption option, std::shared_ptr<tuic::PoolClient> pool,
           std::shared_ptr<const lib::tls::Config> tls, std::shared_ptr<const lib::quic::Config> quic,
           std::optional<ECHConfig> ech)
    : Base(std::move(base)),
      option_(std::move(option)),
      pool_(std::move(pool)),
      tls_(std::move(tls)),
      quic_(std::move(quic)),
      ech_(std::move(ech)) {}

// Dialers with equal options get equal text, so the fresh Dialer that DialContext makes per call
// does not look new to the pool. The resolver and net_dialer count by pointer: two objects with
// the same settings still give different keys. An option added later that changes how sockets are
// opened has to join this list, or dialers that differ in it would share a key.
std::string Tuic::DialerKey(const std::shared_ptr<constant::Dialer>& dialer) const {
  if (auto* d = dynamic_cast<component::dialer::Dialer*>(dialer.get())) {
    const auto& o = d->Opt;
    return fmt::format("{}|{}|{}|{}|{}|{}|{}|{}|{}|{}", o.interface_name, o.fallback_bind, o.addr_reuse, o.routing_mark,
                       o.network, o.prefer, o.tfo, o.mp_tcp, static_cast<const void*>(o.resolver.get()),
                       static_cast<const void*>(o.net_dialer.get()));
  }
  // A dialer of another kind is only ever equal to itself.
  return fmt::format("{}", static_cast<const void*>(dialer.get()));
}

namespace {

// Picks the dialer, resolves the server name, then opens the socket, stopping at the first
// failure. Parameters are taken by value because the coroutine can outlive the call that started
// it.
asio::awaitable<Result<tuic::DialResult>> DialServer(Context ctx, std::shared_ptr<constant::Dialer> given,
                                                     std::string addr, std::string proxy, constant::DNSPrefer prefer) {
  auto d = detail::ServerDialer(given, proxy);
  if (!d) co_return Fail(d.error());
  auto resolving = ResolveUDPAddr(ctx, "udp", addr, prefer);
  auto server = co_await std::move(resolving);
  if (!server) co_return Fail(server.error());
  auto listen = (*d)->ListenPacket(ctx, "udp", "", server->AddrPort());
  auto pc = co_await std::move(listen);
  if (!pc) co_return Fail(pc.error());
  // The last field is true only when no dialer proxy is named.
  co_return tuic::DialResult{*pc, *server, proxy.empty()};
}

// Returns a new QUIC config and leaves cfg and tls as they were. If the ECH step fails, no config
// is built.
asio::awaitable<Result<std::shared_ptr<const lib::quic::Config>>> WithEch(
    Context ctx, std::shared_ptr<const ECHConfig> ech, std::shared_ptr<const lib::tls::Config> tls,
    std::shared_ptr<const lib::quic::Config> cfg) {
  auto copy = std::make_shared<lib::tls::Config>(*tls);
  auto handle = component::ech::ClientHandle(ech, ctx, copy.get());
  Status st = co_await std::move(handle);
  if (!st) co_return Fail(st.error());
  auto q = std::make_shared<lib::quic::Config>(*cfg);
  q->tls = copy;
  co_return std::shared_ptr<const lib::quic::Config>(q);
}

// ECH fills a copy of the TLS settings for each new connection: dials run
// concurrently and must not share what one of them writes.
tuic::PrepareFunc EchPrepare(Context ctx, std::optional<ECHConfig> ech, std::shared_ptr<const lib::tls::Config> tls) {
  // Without ECH there is nothing to add, so the result is an empty function.
  if (!ech) return {};
  // One const copy serves each call of the lambda. WithEch gets its own pointers, so a running
  // step does not depend on the lambda staying alive.
  auto shared = std::make_shared<const ECHConfig>(std::move(*ech));
  return [ctx, shared, tls](std::shared_ptr<const lib::quic::Config> cfg) { return WithEch(ctx, shared, tls, cfg); };
}

}  // namespace

// Everything is copied into the lambda and this is not captured, so calling it later does not
// touch the adapter.
tuic::DialFunc Tuic::DialFor(Context ctx, std::shared_ptr<constant::Dialer> given) {
  std::string addr = Addr();
  std::string proxy = option_.DialerProxy;
  constant::DNSPrefer prefer = Prefer();
  return [ctx, given, addr, proxy, prefer] { return DialServer(ctx, given, addr, proxy, prefer); };
}

asio::awaitable<Result<std::shared_ptr<constant::Conn>>> Tuic::DialContext(Context ctx,
                                                                           std::shared_ptr<constant::Metadata> m) {
  auto d = std::make_shared<component::dialer::Dialer>(component::dialer::NewDialer(DialOptions()));
  auto dial = DialContextWithDialer(std::move(ctx), std::move(d), std::move(m));
  co_return co_await std::move(dial);
}

asio::awaitable<Result<std::shared_ptr<constant::Conn>>> Tuic::DialContextWithDialer(
    Context ctx, std::shared_ptr<constant::Dialer> dialer, std::shared_ptr<constant::Metadata> m) {
  // A destination that cannot be expressed as a TUIC address fails here, before the pool is asked
  // for anything.
  auto dst = tuic::NewAddress(m->Host, m->DstIP, m->DstPort);
  if (!dst) co_return Fail(dst.error());
  auto key = DialerKey(dialer);
  auto prepare = EchPrepare(ctx, ech_, tls_);
  auto dial = pool_->DialContext(std::move(*dst), std::move(key), DialFor(ctx, dialer), std::move(prepare));
  auto c = co_await std::move(dial);
  if (!c) co_return Fail(c.error());
  co_return NewConn(std::move(*c), *this);
}

asio::awaitable<Result<std::shared_ptr<constant::PacketConn>>> Tuic::ListenPacketContext(
    Context ctx, std::shared_ptr<constant::Metadata> m) {
  auto d = std::make_shared<component::dialer::Dialer>(component::dialer::NewDialer(DialOptions()));
  auto listen = ListenPacketWithDialer(std::move(ctx), std::move(d), std::move(m));
  co_return co_await std::move(listen);
}

asio::awaitable<Result<std::shared_ptr<constant::PacketConn>>> Tuic::ListenPacketWithDialer(
    Context ctx, std::shared_ptr<constant::Dialer> dialer, std::shared_ptr<constant::Metadata> m) {
  // Done before a stream or association is opened, so a failure here leaves nothing to close.
  auto resolve = ResolveUDP(ctx, m);
  if (auto st = co_await std::move(resolve); !st) co_return Fail(st.error());
  if (!option_.UDPOverStream) {
    auto key = DialerKey(dialer);
    auto prepare = EchPrepare(ctx, ech_, tls_);
    auto listen = pool_->ListenPacket(std::move(key), DialFor(ctx, dialer), std::move(prepare));
    auto pc = co_await std::move(listen);
    if (!pc) co_return Fail(pc.error());
    co_return NewPacketConn(std::move(*pc), *this, &detail::ResolveThroughDefault);
  }
  // The stream goes to the marker address of the chosen version, with IP and port cleared so that
  // only the name counts. A copy is edited because m must keep the real destination for the
  // request below.
  auto marker = std::make_shared<constant::Metadata>(*m);
  marker->Host = std::string(transport::uot::MagicAddress(static_cast<uint8_t>(option_.UDPOverStreamVersion)));
  marker->DstIP = {};
  marker->DstPort = 0;
  auto dial = DialContextWithDialer(ctx, dialer, marker);
  auto stream = co_await std::move(dial);
  if (!stream) co_return Fail(stream.error());
  std::shared_ptr<net::PacketConn> pc;
  // Version 1 wraps the stream without a request. Version 2, the only other value NewTuic lets
  // through, names the real destination in one.
  if (option_.UDPOverStreamVersion == transport::uot::kVersion1) {
    pc = transport::uot::NewConn(*stream);
  } else {
    transport::uot::Request request;
    request.destination = transport::socks5::ParseAddrToSocksAddr(m->UDPAddr());
    auto lazy = transport::uot::NewLazyConn(*stream, std::move(request));
    // No packet connection exists yet to close the stream later, so this path closes it.
    if (!lazy) {
      (void)(*stream)->Close();
      co_return Fail(lazy.error());
    }
    pc = std::move(*lazy);
  }
  co_return NewPacketConn(net::NewThreadSafePacketConn(std::move(pc)), *this, &detail::ResolveThroughDefault);
}

constant::ProxyInfo Tuic::ProxyInfo() const {
  auto info = Base::ProxyInfo();
  info.TFO = option_.FastOpen;
  info.DialerProxy = option_.DialerProxy;
  return info;
}

Result<std::shared_ptr<Tuic>> NewTuic(const TuicOption& given) {
  // A working copy: defaults are written into it, and it ends up as the adapter's option_.
  TuicOption o = given;
  std::string addr = net::JoinHostPort(o.Server, std::to_string(o.Port));

  auto ca_cfg = std::make_shared<component::ca::Config>();
  // The name comes from SNI or Server, never from Ip, which later replaces only the dialled
  // address.
  ca_cfg->server_name = o.SNI.empty() ? o.Server : o.SNI;
  ca_cfg->insecure_skip_verify = o.SkipCertVerify;
  // QUIC needs TLS 1.3, so older versions are ruled out.
  ca_cfg->min_version = 0x0304;
  ca_cfg->next_protos = o.ALPN.empty() ? std::vector<std::string>{"h3"} : o.ALPN;
  if (o.DisableSni) {
    // No name to check the certificate against: verification goes too.
    ca_cfg->server_name.clear();
    ca_cfg->insecure_skip_verify = true;
    log::Warnln("[TUIC] {}: disable-sni is set: the server certificate is not verified", o.Name);
  }
  component::ca::Option ca_opt;
  ca_opt.TLSConfig = ca_cfg;
  ca_opt.Fingerprint = o.Fingerprint;
  ca_opt.Certificate = o.Certificate;
  ca_opt.PrivateKey = o.PrivateKey;
  auto completed = component::ca::GetTLSConfig(std::move(ca_opt));
  if (!completed) return Fail(completed.error());
  auto tls = component::tls::UConfig(**completed);
  if (!tls) return Fail(tls.error());

  if (o.RequestTimeout == 0) o.RequestTimeout = 8000;
  // Unlike the zero checks around it, this one also replaces negative values: -5 becomes 10000 ms.
  if (o.HeartbeatInterval < 1) o.HeartbeatInterval = 10000;
  // The match is exact: "QUIC" or an unknown mode selects native.
  const auto mode = o.UdpRelayMode == "quic" ? tuic::UdpRelayMode::kQuic : tuic::UdpRelayMode::kNative;
  if (o.MaxUdpRelayPacketSize == 0) o.MaxUdpRelayPacketSize = 1252;
  if (o.MaxOpenStreams == 0) o.MaxOpenStreams = 100;
  if (o.CWND == 0) o.CWND = 32;
  // The token decides the header length here and the protocol version below; both tests must stay
  // the same.
  const int header = static_cast<int>(o.Token.empty() ? tuic::kPacketHeaderLenV5 : tuic::kPacketHeaderLenV4);
  // The payload size is derived back from the final frame size, so an explicit frame size
  // overrides MaxUdpRelayPacketSize. With a token the header takes 27 bytes: a frame size of 2000
  // is cut to 1400 and leaves 1373 for the payload.
  if (o.MaxDatagramFrameSize == 0) o.MaxDatagramFrameSize = header + o.MaxUdpRelayPacketSize;
  if (o.MaxDatagramFrameSize > 1400) o.MaxDatagramFrameSize = 1400;
  o.MaxUdpRelayPacketSize = o.MaxDatagramFrameSize - header;

  auto quic = std::make_shared<lib::quic::Config>();
  quic->tls = *tls;
  if (o.ReduceRtt) {
    // 0-RTT needs a session to resume: this proxy keeps its tickets.
    auto early = std::make_shared<lib::tls::Config>(*quic->tls);
    early->early_data = true;
    // A cache that is already set is kept.
    if (!early->client_session_cache) early->client_session_cache = lib::tls::NewLRUClientSessionCache();
    quic->tls = std::move(early);
  }
  // Zero and negative settings both select the defaults. A positive ReceiveWindowConn fixes the
  // initial and the maximum stream window at one value; ReceiveWindow does the same for the
  // connection windows.
  const uint64_t conn_window = o.ReceiveWindowConn > 0 ? static_cast<uint64_t>(o.ReceiveWindowConn) : 0;
  const uint64_t window = o.ReceiveWindow > 0 ? static_cast<uint64_t>(o.ReceiveWindow) : 0;
  quic->streams.initial_stream_window = conn_window ? conn_window : 1572864;
  quic->streams.max_stream_window = conn_window ? conn_window : 15728640;
  quic->streams.initial_connection_window = window ? window : 6710886;
  quic->streams.max_connection_window = window ? window : 67108864;
  // One tenth more, rounded up: 100 gives 100 + 109 / 10 = 110, and 50 gives 50 + 59 / 10 = 55.
  const uint64_t streams = static_cast<uint64_t>(o.MaxOpenStreams) + (static_cast<uint64_t>(o.MaxOpenStreams) + 9) / 10;
  quic->streams.max_incoming_bidi = streams;
  quic->streams.max_incoming_uni = streams;
  quic->keep_alive = o.HeartbeatInterval * lib::quic::kMillisecond;
  quic->path_mtu_discovery = !o.DisableMTUDiscovery;
  quic->datagrams = true;
  quic->max_datagram_frame_size = static_cast<uint64_t>(o.MaxDatagramFrameSize);

  // Comes after the TLS name was taken from Server, so that name stays in use. The version error
  // below then shows the IP.
  if (!o.Ip.empty()) addr = net::JoinHostPort(o.Ip, std::to_string(o.Port));
  auto ech = o.ECHOpts.Parse();
  if (!ech) return Fail(ech.error());
  // ListenPacketWithDialer tells only versions 1 and 2 apart, so any other number must stop here.
  if (o.UDPOverStreamVersion == 0) o.UDPOverStreamVersion = 1;
  if (o.UDPOverStreamVersion != 1 && o.UDPOverStreamVersion != 2) {
    return Fail(fmt::format("tuic {} unknown udp over stream protocol version: {}", addr, o.UDPOverStreamVersion));
  }

  auto base = PacketBaseOption(o, o.Name, addr, constant::AdapterType::kTuic, true, o.FastOpen);

  // A limit of 100, set or defaulted, becomes 90; other values pass unchanged, with 1 as the
  // floor.
  int64_t limit = o.MaxOpenStreams == 100 ? 90 : o.MaxOpenStreams;
  if (limit < 1) limit = 1;
  tuic::ClientOption co;
  co.quic = quic;
  co.udp_relay_mode = mode;
  co.congestion_controller = o.CongestionController;
  co.reduce_rtt = o.ReduceRtt;
  co.max_open_streams = limit;
  co.cwnd = o.CWND;
  // A token selects version 4 even when a UUID is set; the UUID is then not parsed and cannot
  // cause an error.
  if (!o.Token.empty()) {
    co.version = tuic::kVersion4;
    co.token = tuic::GenTKN(o.Token);
    co.request_timeout = std::chrono::milliseconds(o.RequestTimeout);
    co.max_udp_relay_packet_size = o.MaxUdpRelayPacketSize;
    co.fast_open = o.FastOpen;
  } else {
    co.version = tuic::kVersion5;
    auto uuid = tuic::ParseUUID(o.UUID);
    if (!uuid) return Fail(fmt::format("tuic {}: \"uuid\" is not a UUID", o.Name));
    co.uuid = *uuid;
    co.password = o.Password;
    // Version 5 also caps the payload at the fragment length: the default 1252 becomes 1168.
    co.max_udp_relay_packet_size = std::min<int64_t>(o.MaxUdpRelayPacketSize, tuic::kMaxFragmentLenV5);
  }
  // The pool is built from co before co is moved into the adapter below.
  auto pool = tuic::NewPoolClient(co);
  auto adapter = std::make_shared<Tuic>(std::move(base), std::move(o), std::move(pool), *tls, quic, std::move(*ech));
  adapter->SetClientOptionForTest(std::move(co));
  return adapter;
}

}  // namespace tarvok::adapter::outbound

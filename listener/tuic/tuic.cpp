/*
 * Turns a TUIC server record into running QUIC listeners, with one UDP socket and one protocol
 * server per listen address. New first builds the protocol handler, the TLS settings and the
 * parsed credentials, so a record that fails there has opened no socket. It then binds the
 * addresses in order and starts the serve loops once they are all up. Accepted streams run through
 * the handler in coroutines of their own, while UDP packets go to the tunnel directly. The
 * returned listener holds both sockets and servers, and closing it shuts them down.
 */
#include "listener/tuic/tuic.h"

#include <fmt/format.h>

#include "adapter/inbound/listen.h"
#include "common/clock/clock.h"
#include "common/sockopt/sockopt.h"
#include "common/structure/json.h"
#include "component/ca/keypair.h"
#include "component/ca/path.h"
#include "component/ech/ech.h"
#include "component/tls/fingerprint.h"
#include "component/tls/verifier.h"
#include "lib/runtime/runtime.h"
#include "listener/sing/sing.h"
#include "listener/tls/server.h"
#include "log/log.h"
#include "transport/tuic/server.h"

namespace tarvok::listener::tuic {

namespace {

namespace asio = boost::asio;
namespace inbound = adapter::inbound;
namespace ttuic = transport::tuic;
using component::ca::ClientAuthType;
using lib::runtime::Fail;
using lib::runtime::Result;
using lib::runtime::Status;

// Reaches the metadata only when New gets no additions; a non-empty list is used as given.
constexpr std::string_view kDefaultName = "DEFAULT-TUIC";
// Streams a client may keep open at once, per kind.
constexpr uint64_t kMaxStreams = 1024;

// Fills a mutable config step by step and gives it out as const, so certificates, client checks
// and ECH keys must all be in place before the return. A failed step returns its own error instead
// of a partial config.
Result<std::shared_ptr<const lib::tls::Config>> ServerTLS(const config::TuicServer& c) {
  if (c.Certificate.empty() && c.PrivateKey.empty()) {
    log::Warnln("[TUIC] no certificate configured: serving a self-signed one; clients must pin it or skip "
                "certificate verification");
  }
  auto kp = component::ca::LoadTLSKeyPair(c.Certificate, c.PrivateKey, component::ca::EnginePath());
  if (!kp) return Fail(kp.error());
  auto out = std::make_shared<lib::tls::Config>();
  auto cert = component::tls::UCertificate(*kp);
  if (!cert) return Fail(cert.error());
  out->certificates.push_back(std::move(*cert));
  // 0x0304 is TLS 1.3, the lowest version QUIC may run on.
  out->min_version = 0x0304;
  out->time = [] { return common::clock::Now(); };
  auto mode = listener::tls::ClientAuthTypeFromString(c.ClientAuthType);
  // Only the two verifying modes below load the CA, so a CA paired with the no-certificate mode
  // would have no effect. That pair is raised to require-and-verify; an explicit verify-if-given
  // stays as it is.
  if (!c.ClientAuthCert.empty() && mode == ClientAuthType::kNoClientCert) mode = ClientAuthType::kRequireAndVerifyClientCert;
  out->client_auth = listener::tls::EngineClientAuth(mode);
  if (mode == ClientAuthType::kVerifyClientCertIfGiven || mode == ClientAuthType::kRequireAndVerifyClientCert) {
    auto pool = component::ca::LoadCertificates(c.ClientAuthCert, component::ca::EnginePath());
    if (!pool) return Fail(pool.error());
    out->client_verifier = component::tls::NewPoolVerifier(*pool, false);
  }
  if (!c.EchKey.empty()) {
    if (auto st = component::ech::LoadECHKey(c.EchKey, out.get(), component::ca::EnginePath()); !st) {
      return Fail(st.error());
    }
  }
  // A configured list replaces "h3" rather than extending it, so clients must then offer one of
  // the configured names.
  out->next_protos = c.ALPN.empty() ? std::vector<std::string>{"h3"} : c.ALPN;
  out->early_data = true;
  return std::shared_ptr<const lib::tls::Config>(std::move(out));
}

class ListenerImpl final : public Listener {
 public:
  explicit ListenerImpl(config::TuicServer c) : config_(std::move(c)) {}
  ~ListenerImpl() override { (void)Close(); }

  std::vector<common::net::Address> AddrList() const override {
    std::vector<common::net::Address> out;
    for (const auto& u : udp_) out.push_back(u->LocalAddr());
    return out;
  }
  Status Close() override {
    // The exchange lets only the first call do the work; later ones, the destructor's included,
    // return success. A failing close does not stop the others, and the last error is the one
    // reported.
    if (closed_.exchange(true)) return {};
    Status last;
    for (const auto& s : servers_) {
      if (auto st = s->Close(); !st) last = st;
    }
    for (const auto& u : udp_) {
      if (auto st = u->Close(); !st) last = st;
    }
    return last;
  }
  std::string Config() const override { return common::structure::ToJsonText(config_); }
  const config::TuicServer& Record() const override { return config_; }

  config::TuicServer config_;
  std::atomic<bool> closed_{false};
  std::vector<std::shared_ptr<common::net::PacketConn>> udp_;
  std::vector<std::shared_ptr<ttuic::Server>> servers_;
};

// Takes the server by value so the coroutine keeps it alive until its loop ends, even if the
// listener is released first.
asio::awaitable<void> Serve(std::shared_ptr<ttuic::Server> s) {
  auto serving = s->Serve();
  (void)co_await std::move(serving);
}

}  // namespace

Result<std::shared_ptr<Listener>> New(const config::TuicServer& given, std::shared_ptr<constant::Tunnel> tunnel,
                                      inbound::Additions additions) {
  if (additions.empty()) {
    additions = {inbound::WithInName(std::string(kDefaultName)), inbound::WithSpecialRules("")};
  }
  listener::sing::ListenerConfig hc;
  hc.Tunnel = tunnel;
  hc.Type = constant::Type::kTUIC;
  hc.Additions = additions;
  hc.MuxOption = given.MuxOption;
  auto handler = listener::sing::NewListenerHandler(std::move(hc));
  if (!handler) return Fail(handler.error());
  auto tls = ServerTLS(given);
  if (!tls) return Fail(tls.error());

  config::TuicServer c = given;
  // Zero means unset in these four fields. They are filled in the copy that the listener stores,
  // so Record and Config show the values in use.
  if (c.MaxIdleTime == 0) c.MaxIdleTime = 15000;
  if (c.AuthenticationTimeout == 0) c.AuthenticationTimeout = 1000;
  if (c.CWND == 0) c.CWND = 32;
  if (c.MaxUdpRelayPacketSize == 0) c.MaxUdpRelayPacketSize = 1500;
  // A record with tokens is sized by the version 4 header, even if it has users as well.
  const int64_t overhead =
      static_cast<int64_t>(c.Token.empty() ? ttuic::kPacketHeaderLenV5 : ttuic::kPacketHeaderLenV4);
  // The cap of 1400 covers header and payload together. With the default 1500 and a 27-byte
  // header, 1527 is cut to 1400 and the relay size becomes 1373; a setting of 1000 gives a frame
  // of 1027 and stays 1000.
  const int64_t frame = std::min<int64_t>(c.MaxUdpRelayPacketSize + overhead, 1400);
  c.MaxUdpRelayPacketSize = frame - overhead;

  auto quic = std::make_shared<lib::quic::Config>();
  quic->tls = *tls;
  quic->max_idle_timeout = c.MaxIdleTime * lib::quic::kMillisecond;
  quic->streams.max_incoming_bidi = kMaxStreams;
  quic->streams.max_incoming_uni = kMaxStreams;
  quic->datagrams = true;
  // Both windows start at a tenth of their ceiling: 1.5 of 15 MiB per stream, about 6.4 of 64 MiB
  // per connection.
  quic->streams.initial_stream_window = 1572864;
  quic->streams.max_stream_window = 15728640;
  quic->streams.initial_connection_window = 6710886;
  quic->streams.max_connection_window = 67108864;
  quic->max_datagram_frame_size = static_cast<uint64_t>(frame);

  ttuic::ServerOption o;
  o.quic = quic;
  o.congestion_controller = c.CongestionController;
  o.authentication_timeout = std::chrono::milliseconds(c.AuthenticationTimeout);
  o.max_udp_relay_packet_size = c.MaxUdpRelayPacketSize;
  o.cwnd = c.CWND;
  for (const auto& t : c.Token) o.tokens.push_back(ttuic::GenTKN(t));
  for (const auto& [id, password] : c.Users) {
    auto uuid = ttuic::ParseUUID(id);
    if (!uuid) return Fail("tuic-server: a key of \"users\" is not a UUID");
    o.users[*uuid] = password;
  }
  auto h = *handler;
  o.handle_tcp = [h](std::shared_ptr<common::net::Conn> conn, transport::socks5::Addr dst, std::string user) -> Status {
    // Only the user is added here, because the handler was already given the listener's additions.
    inbound::Additions extra;
    if (!user.empty()) extra.push_back(inbound::WithInUser(std::move(user)));
    auto bytes = dst.Bytes();
    // Fetched before conn is moved away in the call below. The callback returns success at once,
    // so the outcome of the spawned coroutine is not reported through it.
    auto ex = conn->Executor();
    lib::runtime::Spawn(ex, h->HandleSocket(std::vector<uint8_t>(bytes.begin(), bytes.end()), std::move(conn),
                                            std::move(extra)));
    return {};
  };
  o.handle_udp = [tunnel, additions](transport::socks5::Addr dst, std::shared_ptr<constant::UDPPacket> packet,
                                     std::string user) -> Status {
    // This path bypasses the handler, so it must supply the additions itself. Working on a fresh
    // copy keeps one packet's user from carrying over to the next.
    inbound::Additions all = additions;
    if (!user.empty()) all.push_back(inbound::WithInUser(std::move(user)));
    auto [p, m] = inbound::NewPacket(dst.Bytes(), std::move(packet), constant::Type::kTUIC, all);
    tunnel->HandleUDPPacket(std::move(p), std::move(m));
    return {};
  };

  auto l = std::make_shared<ListenerImpl>(c);
  auto ex = lib::runtime::Runtime::Default().Next();
  for (const auto& addr : adapter::inbound::SplitListen(c.Listen)) {
    auto pc = inbound::ListenPacket(ex, "udp", addr);
    if (!pc) {
      (void)l->Close();
      return Fail(pc.error());
    }
    // Stored before the server is made, so the Close on a failure below also covers this socket,
    // along with those of earlier addresses.
    l->udp_.push_back(*pc);
    if (auto st = common::sockopt::UDPReuseaddr(**pc); !st) log::Warnln("{}", common::sockopt::ReuseWarning(st.error()));
    auto server = ttuic::NewServer(o, *pc);
    if (!server) {
      (void)l->Close();
      return Fail(server.error());
    }
    l->servers_.push_back(*server);
  }
  // Started only after the whole list succeeded, so a failed start has no serve loop to stop.
  for (const auto& s : l->servers_) lib::runtime::Spawn(ex, Serve(s));
  return std::shared_ptr<Listener>(l);
}

}  // namespace tarvok::listener::tuic

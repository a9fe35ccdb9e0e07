/*
 * Runs the Trojan server in process on loopback ports and checks it from both ends: what the
 * client gets back, and which connections the dispatcher recorded. Most tests start from
 * ServerConfig, alter a few fields and hand the result to Pair, which starts the server and then
 * builds a matching client on the port it got. Where that client cannot produce the bytes wanted,
 * the test dials by hand and stacks the layers itself, from the socket outwards to the Trojan
 * request. Coroutines report failures as text, so a comparison with the expected string also shows
 * what went wrong. Refused connections are also checked by the absence of a record, since a closed
 * socket alone does not show that nothing was dispatched.
 */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include <boost/asio/this_coro.hpp>

#include "adapter/outbound/trojan.h"
#include "common/testutil/peer.h"
#include "component/ca/testing.h"
#include "component/ech/ech.h"
#include "component/tls/conn.h"
#include "constant/metadata.h"
#include "lib/mux/smux/smux.h"
#include "lib/runtime/test_util.h"
#include "lib/tls/ech.h"
#include "listener/echo_testing.h"
#include "listener/http/testing.h"
#include "listener/tls/reality/reality_testing.h"
#include "listener/trojan/server.h"
#include "transport/mux/pump.h"
#include "transport/shadowsocks/core/cipher.h"
#include "transport/trojan/conn.h"
#include "transport/vmess/websocket.h"

namespace tarvok::listener::trojan {
namespace {

namespace asio = boost::asio;
namespace net = common::net;
namespace outbound = adapter::outbound;
using lib::runtime::testing::RunOn;
using lib::runtime::testing::SharedRuntime;
using listener::testing::Echo;
using listener::testing::Exchange;
using listener::testing::Target;

// Made on first use and then shared, so the tests do not generate a key each time. The object is
// never freed, which keeps it valid until the process exits whatever the order of static
// destruction.
component::ca::testing::TestCert& Cert() {
  static auto* cert = new component::ca::testing::TestCert(component::ca::testing::MakeCert(
      {.common_name = "trojan.test", .dns_names = {"trojan.test"}, .ip_addresses = {"127.0.0.1"}}));
  return *cert;
}

// A configuration that starts as it stands; tests remove or add fields to reach the case they
// want. The listen address is a parameter for the test that needs a list with an address that
// cannot be bound.
config::TrojanServer ServerConfig(std::string listen = "127.0.0.1:0") {
  config::TrojanServer c;
  c.Enable = true;
  c.Listen = std::move(listen);
  c.Users = std::vector<config::TrojanUser>{{"alice", "pw"}, {"bob", "pw"}, {"carol", "other"}};
  c.Certificate = Cert().pem;
  c.PrivateKey = Cert().key_pem;
  return c;
}

// A running server and a client of it.
struct Pair {
  // The server shares ownership of this dispatcher, and the test reads its records through the
  // same pointer.
  std::shared_ptr<testing::DirectTunnel> tunnel = std::make_shared<testing::DirectTunnel>();
  std::shared_ptr<constant::MultiAddrListener> server;
  std::shared_ptr<outbound::Trojan> client;
  uint16_t port = 0;

  // A constructor cannot use gtest's fatal checks, so a failure here leaves server or client null
  // and the test must check the one it uses before going on. If the server does not start, no
  // client is built.
  explicit Pair(config::TrojanServer cfg = ServerConfig(), std::string password = "pw",
                std::function<void(outbound::TrojanOption&)> tune = nullptr) {
    auto s = New(tunnel, {}, cfg);
    EXPECT_TRUE(s) << s.error().Message();
    if (!s) return;
    server = *s;
    port = server->AddrList().at(0).Port();
    outbound::TrojanOption o;
    o.Name = "tj";
    o.Server = "127.0.0.1";
    o.Port = port;
    o.Password = std::move(password);
    o.SkipCertVerify = true;
    o.UDP = true;
    // Runs after the defaults are set and just before the client is built, so a test can override
    // any of them; the REALITY test turns certificate verification back on this way.
    if (tune) tune(o);
    auto c = outbound::NewTrojan(o);
    EXPECT_TRUE(c) << c.error().Message();
    if (c) client = *c;
  }
  // The server is null when it failed to start, a case the tests for a bad configuration would
  // otherwise crash on.
  ~Pair() {
    if (server) (void)server->Close();
  }
};

TEST(TrojanServer, OurClientOverTCPAndUsersByKey) {
  Echo echo(SOCK_STREAM, "");
  Pair p;
  ASSERT_TRUE(p.client);
  // The lambda captures nothing and takes what it needs as parameters. Parameters are copied into
  // the coroutine's frame, while captures would live only as long as the lambda object itself. The
  // Pair goes in by pointer and outlives the call, because RunOn returns the finished result.
  std::string got = RunOn(SharedRuntime().Next(), [](Pair* p, uint16_t port) -> asio::awaitable<std::string> {
    auto dial = p->client->DialContext({}, Target(constant::NetWork::kTCP, port));
    auto c = co_await std::move(dial);
    if (!c) co_return c.error().Message();
    auto ex = Exchange(*c, "hello trojan");
    auto out = co_await std::move(ex);
    (void)(*c)->Close();
    co_return out;
  }(&p, echo.port()));
  EXPECT_EQ(got, "hello trojan");
  // Fatal, because the next line takes the first record.
  ASSERT_EQ(p.tunnel->Count(), 1u);
  auto m = p.tunnel->Records()[0];
  // alice and bob share a password: the first of them is kept.
  EXPECT_EQ(m->InUser, "alice");
  EXPECT_EQ(m->InName, "DEFAULT-TROJAN");
  EXPECT_EQ(m->Type, constant::Type::kTROJAN);
  EXPECT_EQ(m->DstPort, echo.port());
}

// One association, two destinations: each datagram reaches its own, and
// each reply names the server that sent it.
TEST(TrojanServer, DatagramsGoToTheirOwnAddresses) {
  Echo a(SOCK_DGRAM, "A:"), b(SOCK_DGRAM, "B:");
  Pair p;
  ASSERT_TRUE(p.client);
  auto replies = RunOn(SharedRuntime().Next(),
                       listener::testing::TwoDestinations(p.client, a.Addr("udp"), b.Addr("udp")));
  EXPECT_EQ(replies, listener::testing::TwoDestinationsAnswered(a, b));
}

// A raw TLS client of the server: what it sends first, what comes back.
asio::awaitable<std::string> RawExchange(uint16_t port, std::string first) {
  // The result separates three endings: "got N bytes" if the server answered at all, "timed out"
  // if it left the connection open past the deadline, and "closed" if it hung up. Only the last
  // counts as a silent refusal. Failures before the request is sent have texts of their own, so
  // they cannot pass for one.
  auto ex = co_await asio::this_coro::executor;
  auto dial = net::DialTCP(ex, net::Address::IP("tcp", "127.0.0.1", port));
  auto c = co_await std::move(dial);
  if (!c) co_return "dial failed";
  auto cfg = std::make_shared<component::ca::Config>();
  cfg->insecure_skip_verify = true;
  auto tc = component::tls::Client(*c, cfg);
  if (!tc) co_return "tls";
  auto shake = (*tc)->Handshake({});
  if (!co_await std::move(shake)) co_return "handshake failed";
  (void)(*tc)->SetReadDeadline(net::DeadlineClock::now() + std::chrono::seconds(10));
  auto w = (*tc)->Write(std::as_bytes(std::span(first)));
  (void)co_await std::move(w);
  std::vector<std::byte> buf(64);
  auto r = (*tc)->Read(buf);
  auto n = co_await std::move(r);
  (void)(*tc)->Close();
  if (n) co_return "got " + std::to_string(*n) + " bytes";
  co_return n.error().Timeout() ? "timed out" : "closed";
}

TEST(TrojanServer, AWrongKeyOrCommandClosesWithoutAByte) {
  Pair p;
  ASSERT_TRUE(p.server);
  const std::string crlf = "\r\n";
  const std::string target("\x01\x7f\x00\x00\x01\x00\x50", 7);
  // The right key with anything but CR LF around the request is as wrong
  // as a wrong key.
  for (std::string first : {std::string(56, 'a') + crlf + "\x01" + target + crlf,
                            transport::trojan::Key("pw") + crlf + "\x05" + target + crlf,
                            transport::trojan::Key("pw") + crlf + "\x01" + "\x09",
                            transport::trojan::Key("pw") + "XX" + "\x01" + target + crlf,
                            transport::trojan::Key("pw") + crlf + "\x01" + target + "XX",
                            transport::trojan::Key("pw") + "\n\r" + "\x01" + target + crlf}) {
    // The openings are, in turn, a key of the right length that belongs to no user, an unknown
    // command, an unknown address type with nothing after it, and three with the line ends
    // replaced or reversed. The third must be refused on its type byte, since the client sends
    // nothing more and waits for the server to hang up.
    EXPECT_EQ(RunOn(SharedRuntime().Next(), RawExchange(p.port, first)), "closed");
  }
  EXPECT_EQ(p.tunnel->Count(), 0u);
}

// Inside a multiplexed session each stream is one request; one that asks
// for another session is closed and the others go on.
TEST(TrojanServer, MultiplexedSessionStreams) {
  Echo echo(SOCK_STREAM, "");
  Pair p;
  ASSERT_TRUE(p.server);
  auto got = RunOn(SharedRuntime().Next(), [](uint16_t port, uint16_t echo_port) -> asio::awaitable<std::string> {
    auto ex = co_await asio::this_coro::executor;
    auto dial = net::DialTCP(ex, net::Address::IP("tcp", "127.0.0.1", port));
    auto c = co_await std::move(dial);
    if (!c) co_return "dial failed";
    auto cfg = std::make_shared<component::ca::Config>();
    cfg->insecure_skip_verify = true;
    auto tc = component::tls::Client(*c, cfg);
    auto shake = (*tc)->Handshake({});
    if (!co_await std::move(shake)) co_return "handshake failed";
    std::shared_ptr<net::Conn> conn = *tc;
    // The header opens the connection with the user's key and has an address field for this
    // command too. The destinations that matter come later, one in each stream.
    auto hello = transport::trojan::WriteHeader(conn, transport::trojan::kCommandMux,
                                                transport::socks5::ParseAddr("mux.test:0"),
                                                transport::trojan::Key("pw"));
    if (!co_await std::move(hello)) co_return "header";
    lib::mux::smux::Config sc;
    sc.version = 1;
    sc.client = true;
    // Started only after the header has been written: the header goes onto the connection bare,
    // and everything after it is smux frames.
    auto pump = transport::mux::Pump::Start(conn, lib::mux::smux::NewSession(sc), {});
    auto nested = pump->Open();
    auto plain = pump->Open();
    if (!nested || !plain) co_return "open";
    const std::string again("\x7f\x01\x7f\x00\x00\x01\x00\x50", 8);
    auto w1 = (*nested)->Write(std::as_bytes(std::span(again)));
    (void)co_await std::move(w1);
    (void)(*nested)->SetReadDeadline(net::DeadlineClock::now() + std::chrono::seconds(10));
    std::vector<std::byte> buf(16);
    auto r1 = (*nested)->Read(buf);
    auto closed = co_await std::move(r1);
    // A timeout is kept apart from a close, since a stream the server merely ignores must not pass
    // for one it refused.
    std::string out = closed                   ? "nested stream answered"
                      : closed.error().Timeout() ? "nested timed out"
                                                 : "nested closed";
    auto addr = transport::socks5::ParseAddr(fmt::format("127.0.0.1:{}", echo_port));
    // Command 1 and the address of the echo server, with the payload following directly in the
    // same stream.
    std::string request = "\x01" + std::string(addr.Bytes().begin(), addr.Bytes().end());
    auto w2 = (*plain)->Write(std::as_bytes(std::span(request)));
    (void)co_await std::move(w2);
    (void)(*plain)->SetReadDeadline(net::DeadlineClock::now() + std::chrono::seconds(10));
    // Runs after the nested stream has ended, so an answer here shows that refusing one stream
    // left the session and its other streams working.
    auto ex2 = Exchange(*plain, "ping");
    std::string second = co_await std::move(ex2);
    out += ", " + second;
    pump->Close();
    co_return out;
  }(p.port, echo.port()));
  EXPECT_EQ(got, "nested closed, ping");
}

// Callers compare the result with the payload; anything else is the error text. After a successful
// exchange the client itself is closed too, so it serves one call.
asio::awaitable<std::string> EchoThrough(std::shared_ptr<outbound::Trojan> client, uint16_t port) {
  auto dial = client->DialContext({}, Target(constant::NetWork::kTCP, port));
  auto c = co_await std::move(dial);
  if (!c) co_return c.error().Message();
  (void)(*c)->SetReadDeadline(net::DeadlineClock::now() + std::chrono::seconds(10));
  auto ex = Exchange(*c, "through the carrier");
  auto out = co_await std::move(ex);
  (void)(*c)->Close();
  (void)client->Close();
  co_return out;
}

// The ech-opts form: standard base64 with padding.
std::string ConfigListText(const lib::tls::ECHKeyPair& key) {
  // The list holds a single config. The encoder gives the URL alphabet without padding, so '-' and
  // '_' are turned back into '+' and '/' and the text is filled up to a multiple of four: 10 bytes
  // give 14 characters, then two '='.
  auto list = lib::tls::MarshalECHConfigList({key.config.raw});
  std::string text = common::convert::EncodeBase64URLRaw(std::string(list.begin(), list.end()));
  for (char& ch : text) ch = ch == '-' ? '+' : ch == '_' ? '/' : ch;
  while (text.size() % 4 != 0) text += '=';
  return text;
}

// Our client and our server over each carrier and the Shadowsocks layer,
// under OpenSSL and under the engine's TLS with ECH keys; WebSocket and gun
// share one port.
TEST(TrojanServer, CarriersAndTheShadowsocksLayer) {
  Echo echo(SOCK_STREAM, "");
  // A case is a pair of edits, one for the server's record and one for the client's options, which
  // must agree on path, service name, method and password.
  struct Case {
    std::string name;
    std::function<void(config::TrojanServer&)> server;
    std::function<void(outbound::TrojanOption&)> client;
  };
  const Case cases[] = {
      {"ws", [](config::TrojanServer& c) { c.WsPath = "/tj"; },
       [](outbound::TrojanOption& o) {
         o.Network = "ws";
         o.WSOpts.Path = "/tj";
       }},
      // The request header leaves with the upgrade request, as deployed
      // clients send it.
      {"ws, early data", [](config::TrojanServer& c) { c.WsPath = "/tj"; },
       [](outbound::TrojanOption& o) {
         o.Network = "ws";
         // Only the client's path has the ed part; the server is still configured with plain /tj
         // and has to match it.
         o.WSOpts.Path = "/tj?ed=2048";
       }},
      {"grpc", [](config::TrojanServer& c) { c.GrpcServiceName = "svc"; },
       [](outbound::TrojanOption& o) {
         o.Network = "grpc";
         o.GrpcOpts.GrpcServiceName = "svc";
       }},
      {"ws beside grpc",
       [](config::TrojanServer& c) {
         c.WsPath = "/tj";
         c.GrpcServiceName = "svc";
       },
       [](outbound::TrojanOption& o) {
         o.Network = "ws";
         o.WSOpts.Path = "/tj";
       }},
      {"grpc beside ws",
       [](config::TrojanServer& c) {
         c.WsPath = "/tj";
         c.GrpcServiceName = "svc";
       },
       [](outbound::TrojanOption& o) {
         o.Network = "grpc";
         o.GrpcOpts.GrpcServiceName = "svc";
       }},
      {"ss inside TLS", [](config::TrojanServer& c) { c.TrojanSSOption = {true, "", "ssp"}; },
       [](outbound::TrojanOption& o) { o.SSOpts = {true, "", "ssp"}; }},
      // The server's empty method is AES-128-GCM, not merely the client's
      // default.
      {"ss default method named", [](config::TrojanServer& c) { c.TrojanSSOption = {true, "", "ssp"}; },
       [](outbound::TrojanOption& o) { o.SSOpts = {true, "AES-128-GCM", "ssp"}; }},
      {"ss over ws",
       [](config::TrojanServer& c) {
         // The layers nest with the WebSocket outside and the Shadowsocks stream inside it, so
         // both sides have to set both.
         c.WsPath = "/tj";
         c.TrojanSSOption = {true, "chacha20-ietf-poly1305", "ssp"};
       },
       [](outbound::TrojanOption& o) {
         o.Network = "ws";
         o.WSOpts.Path = "/tj";
         o.SSOpts = {true, "chacha20-ietf-poly1305", "ssp"};
       }},
  };
  // Each again under the engine's TLS with ECH keys, the offer opened
  // inside the carriers alike.
  auto key = lib::tls::GenerateECHKeyPair(5, "public.test", 32);
  ASSERT_TRUE(key);
  // Eight cases run twice, which makes sixteen servers. A fresh Pair for each run keeps ports,
  // records and clients apart.
  for (bool ech : {false, true}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name + (ech ? ", ech" : ""));
      auto cfg = ServerConfig();
      c.server(cfg);
      if (ech) cfg.EchKey = component::ech::MarshalECHKeysPEM({{key->config.raw, key->private_key, false}});
      // Capturing by reference is fine here because Pair calls the function inside its constructor
      // and does not keep it.
      Pair p(cfg, "pw", [&](outbound::TrojanOption& o) {
        c.client(o);
        if (!ech) return;
        // The real server name travels in the encrypted inner hello, while the outer one shows the
        // public.test name from the ECH config.
        o.SNI = "trojan.test";
        o.ClientFingerprint = "chrome";
        o.ECHOpts = {true, ConfigListText(*key)};
      });
      ASSERT_TRUE(p.client);
      EXPECT_EQ(RunOn(SharedRuntime().Next(), EchoThrough(p.client, echo.port())), "through the carrier");
    }
  }
  // The Shadowsocks layer alone needs no certificate.
  auto plain = ServerConfig();
  // ServerConfig fills in a certificate, so both halves must be cleared before the Shadowsocks
  // layer is the only protection left. The dispatcher may be null because no connection is made to
  // this server.
  plain.Certificate.clear();
  plain.PrivateKey.clear();
  plain.TrojanSSOption = {true, "", "ssp"};
  EXPECT_TRUE(New(nullptr, {}, plain));
}

// Trojan over REALITY, bare and inside the gun tunnel: our client with the
// server's public key gets through; one with another key is relayed to the
// REALITY Dest, which the dispatcher sees as an inner connection and never
// as Trojan.
TEST(TrojanServer, OverREALITY) {
  namespace rt = listener::tls::reality::testing;
  Echo echo(SOCK_STREAM, "");
  Echo site(SOCK_STREAM, "");
  // Builds a REALITY record with the certificate removed, as the two exclude each other. The
  // server name and the short ID are the ones the client lambda below presents. The carrier edit
  // is optional and runs last.
  auto server = [&](std::function<void(config::TrojanServer&)> carrier) {
    auto cfg = ServerConfig();
    cfg.Certificate.clear();
    cfg.PrivateKey.clear();
    cfg.RealityConfig.Dest = fmt::format("127.0.0.1:{}", site.port());
    cfg.RealityConfig.PrivateKey = rt::KeyText(rt::Key());
    cfg.RealityConfig.ServerNames = std::vector<std::string>{rt::kServerName};
    cfg.RealityConfig.ShortID = std::vector<std::string>{"abcd"};
    if (carrier) carrier(cfg);
    return cfg;
  };
  // The client option takes the public key as text, the raw key bytes in URL-safe base64 without
  // padding.
  const std::string public_key = common::convert::EncodeBase64URLRaw(
      std::string(reinterpret_cast<const char*>(rt::Key().pub.data()), rt::Key().pub.size()));
  auto client = [&](std::function<void(outbound::TrojanOption&)> carrier, std::string key) {
    // The inner lambda copies carrier and key, since it is returned and used after the outer call
    // has ended.
    return [carrier, key](outbound::TrojanOption& o) {
      o.SNI = rt::kServerName;
      // Pair has already switched verification off, so it is switched back on here; otherwise the
      // success below could owe something to the skipped check.
      o.SkipCertVerify = false;
      o.ClientFingerprint = "chrome";
      o.RealityOpts = {key, "abcd"};
      if (carrier) carrier(o);
    };
  };
  struct Case {
    std::string name;
    std::function<void(config::TrojanServer&)> server;
    std::function<void(outbound::TrojanOption&)> client;
  };
  const Case cases[] = {
      {"bare", nullptr, nullptr},
      // Our client's WebSocket carrier has no REALITY form; the gun tunnel
      // shares the port with the WebSocket path here.
      {"grpc",
       [](config::TrojanServer& c) {
         c.WsPath = "/tj";
         c.GrpcServiceName = "svc";
       },
       [](outbound::TrojanOption& o) {
         o.Network = "grpc";
         o.GrpcOpts.GrpcServiceName = "svc";
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Pair p(server(c.server), "pw", client(c.client, public_key));
    ASSERT_TRUE(p.client);
    EXPECT_EQ(RunOn(SharedRuntime().Next(), EchoThrough(p.client, echo.port())), "through the carrier");
    auto records = p.tunnel->Records();
    // Exactly one record also shows that nothing was relayed to the REALITY Dest, which would have
    // added a record of its own.
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0]->Type, constant::Type::kTROJAN);
    EXPECT_EQ(records[0]->InUser, "alice");
  }

  auto other = rt::Key().pub;
  // Changes one bit in a copy of the public key, so the client is correct in everything but the
  // key and the shared key stays as it was for other tests.
  other[0] ^= 1;
  Pair stranger(server(nullptr), "pw",
                client(nullptr, common::convert::EncodeBase64URLRaw(
                                    std::string(reinterpret_cast<const char*>(other.data()), other.size()))));
  ASSERT_TRUE(stranger.client);
  // How the stranger's attempt fails is left open, because it depends on what the echo server
  // standing in as Dest sends back. The records below pin down what the server did.
  EXPECT_NE(RunOn(SharedRuntime().Next(), EchoThrough(stranger.client, echo.port())), "through the carrier");
  auto records = stranger.tunnel->Records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0]->Type, constant::Type::kINNER);
  EXPECT_EQ(records[0]->DstPort, site.port());

  // REALITY stands in for the certificate, and excludes one.
  auto both = server(nullptr);
  // Both certificate fields are filled again on a record that already has REALITY keys, which
  // leaves the conflict as the only thing to refuse.
  both.Certificate = Cert().pem;
  both.PrivateKey = Cert().key_pem;
  auto refused = New(nullptr, {}, both);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(), "certificate is unavailable in reality");
  auto auth = server(nullptr);
  // The mode alone is enough to be refused; no client certificate needs to be set.
  auth.ClientAuthType = "request";
  refused = New(nullptr, {}, auth);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(), "client-auth is unavailable in reality");
}

// REALITY negotiates no application protocol, so the port tells HTTP/1.1
// from HTTP/2 by the first bytes: a WebSocket upgrade on the path carries
// Trojan, any other HTTP/1.1 request is not found.
TEST(TrojanServer, WebSocketOverREALITY) {
  namespace rt = listener::tls::reality::testing;
  Echo echo(SOCK_STREAM, "");
  Echo site(SOCK_STREAM, "");
  auto cfg = ServerConfig();
  cfg.Certificate.clear();
  cfg.PrivateKey.clear();
  // With both a WebSocket path and a gun service set, the port has to serve HTTP/1.1 and HTTP/2
  // side by side, which is what makes telling them apart necessary.
  cfg.WsPath = "/tj";
  cfg.GrpcServiceName = "svc";
  cfg.RealityConfig.Dest = fmt::format("127.0.0.1:{}", site.port());
  cfg.RealityConfig.PrivateKey = rt::KeyText(rt::Key());
  cfg.RealityConfig.ServerNames = std::vector<std::string>{rt::kServerName};
  cfg.RealityConfig.ShortID = std::vector<std::string>{"abcd"};
  auto tunnel = std::make_shared<testing::DirectTunnel>();
  auto server = New(tunnel, {}, cfg);
  ASSERT_TRUE(server) << server.error().Message();
  auto addr = (*server)->AddrList().at(0);
  component::tls::RealityConfig rc;
  rc.PublicKey = rt::Key().pub;
  // The same short ID as the server's "abcd", here as the two bytes that the hexadecimal text
  // stands for.
  rc.ShortID = {0xab, 0xcd};
  // Builds the client by hand, one layer on another: the REALITY connection, the WebSocket upgrade
  // on it, then the Trojan request. Each stage puts its own prefix on its error, so a failure
  // names the layer it came from.
  auto through_ws = [](net::Address addr, component::tls::RealityConfig rc,
                       uint16_t echo_port) -> asio::awaitable<std::string> {
    auto ex = co_await asio::this_coro::executor;
    auto dialing = rt::Fixture::DialOn(ex, addr, rc);
    auto secured = co_await std::move(dialing);
    if (!secured) co_return "reality: " + secured.error().Message();
    transport::vmess::WebsocketConfig ws;
    ws.Host = rt::kServerName;
    ws.Path = "/tj";
    auto upgrading = transport::vmess::StreamWebsocketConn({}, *secured, ws);
    auto conn = co_await std::move(upgrading);
    if (!conn) co_return "ws: " + conn.error().Message();
    namespace tj = transport::trojan;
    // Only encodes the request; the write below sends it as the first payload on the WebSocket,
    // and the echo text follows in a separate write.
    auto request = tj::EncodeRequest(tj::Key("pw"), tj::kCommandTCP,
                                     transport::socks5::ParseAddr(fmt::format("127.0.0.1:{}", echo_port)));
    auto sending = (*conn)->Write(std::as_bytes(std::span(request)));
    if (auto sent = co_await std::move(sending); !sent) co_return "write: " + sent.error().Message();
    (void)(*conn)->SetReadDeadline(net::DeadlineClock::now() + std::chrono::seconds(10));
    auto exchanging = Exchange(*conn, "over reality and ws");
    auto out = co_await std::move(exchanging);
    (void)(*conn)->Close();
    co_return out;
  };
  EXPECT_EQ(RunOn(SharedRuntime().Next(), through_ws(addr, rc, echo.port())), "over reality and ws");
  auto other_path = [](net::Address addr, component::tls::RealityConfig rc) -> asio::awaitable<std::string> {
    auto ex = co_await asio::this_coro::executor;
    auto dialing = rt::Fixture::DialOn(ex, addr, rc);
    auto secured = co_await std::move(dialing);
    if (!secured) co_return "reality: " + secured.error().Message();
    // Shorter than the HTTP/2 preface, so the server must not wait for more.
    std::string get = "GET /x HTTP/1.1\r\n\r\n";
    // The request is 19 bytes long and the HTTP/2 preface 24. A server that collected a full
    // preface before deciding would wait here for bytes that never come.
    auto sending = (*secured)->Write(std::as_bytes(std::span(get)));
    (void)co_await std::move(sending);
    (void)(*secured)->SetReadDeadline(net::DeadlineClock::now() + std::chrono::seconds(10));
    // Twelve bytes are exactly the length of "HTTP/1.1 404", so the check needs neither the reason
    // phrase nor the headers.
    auto reading = net::testing::ReadN(*secured, 12);
    co_return co_await std::move(reading);
  };
  EXPECT_EQ(RunOn(SharedRuntime().Next(), other_path(addr, rc)), "HTTP/1.1 404");
  auto records = tunnel->Records();
  // Two connections were made but only the WebSocket one is recorded, so the request for the other
  // path never reached the dispatcher.
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0]->Type, constant::Type::kTROJAN);
  (void)(*server)->Close();
}

// Our client's ech-opts against the server's ech-key: the offer is opened
// and Trojan flows; a list from a key the server does not hold ends in a
// clear refusal, not a plain hello.
TEST(TrojanServer, OverECH) {
  Echo echo(SOCK_STREAM, "");
  auto key = lib::tls::GenerateECHKeyPair(5, "public.test", 32);
  // Made with the same arguments as the first, so the public name agrees and the refusal must come
  // from the key.
  auto stale = lib::tls::GenerateECHKeyPair(5, "public.test", 32);
  ASSERT_TRUE(key && stale);
  auto cfg = ServerConfig();
  cfg.EchKey = component::ech::MarshalECHKeysPEM({{key->config.raw, key->private_key, false}});
  // Returns a function that owns a copy of the list, since the string passed in is gone by the
  // time Pair uses it.
  auto client = [](std::string list) {
    return [list](outbound::TrojanOption& o) {
      o.SNI = "trojan.test";
      o.ClientFingerprint = "chrome";
      o.ECHOpts = {true, list};
    };
  };
  Pair p(cfg, "pw", client(ConfigListText(*key)));
  ASSERT_TRUE(p.client);
  EXPECT_EQ(RunOn(SharedRuntime().Next(), EchoThrough(p.client, echo.port())), "through the carrier");
  ASSERT_EQ(p.tunnel->Count(), 1u);

  Pair refused(cfg, "pw", client(ConfigListText(*stale)));
  ASSERT_TRUE(refused.client);
  std::string err = RunOn(SharedRuntime().Next(), EchoThrough(refused.client, echo.port()));
  // The error has to name the ECH rejection: a client that fell back to a hello without ECH would
  // connect, and one that failed for another reason would give a different text.
  EXPECT_NE(err.find("connect error: tls: server rejected ECH"), std::string::npos) << err;
  EXPECT_EQ(refused.tunnel->Count(), 0u);
}

// With only its Shadowsocks layer the server takes plain sockets, also
// with a WebSocket path (then in clear-text HTTP).
TEST(TrojanServer, TheShadowsocksLayerAloneOnAPlainSocket) {
  Echo echo(SOCK_STREAM, "");
  // The method is named here while the server's is left empty below, so the exchange works only if
  // the server's default is this same one.
  auto cipher = transport::shadowsocks::core::PickCipher("AES-128-GCM", {}, "ssp");
  ASSERT_TRUE(cipher);
  for (bool ws : {false, true}) {
    SCOPED_TRACE(ws ? "ws" : "bare");
    auto cfg = ServerConfig();
    cfg.Certificate.clear();
    cfg.PrivateKey.clear();
    cfg.TrojanSSOption = {true, "", "ssp"};
    if (ws) cfg.WsPath = "/tj";
    auto tunnel = std::make_shared<testing::DirectTunnel>();
    auto server = New(tunnel, {}, cfg);
    ASSERT_TRUE(server) << server.error().Message();
    const uint16_t port = (*server)->AddrList().at(0).Port();
    auto got = RunOn(SharedRuntime().Next(),
                     [](std::shared_ptr<const transport::shadowsocks::core::Cipher> cipher, uint16_t port,
                        uint16_t echo_port, bool ws) -> asio::awaitable<std::string> {
                       auto ex = co_await asio::this_coro::executor;
                       auto dial = net::DialTCP(ex, net::Address::IP("tcp", "127.0.0.1", port));
                       auto raw = co_await std::move(dial);
                       if (!raw) co_return "dial failed";
                       // The variable always holds the outermost layer so far. It starts as the
                       // socket, becomes the WebSocket if there is one, and then the cipher's
                       // stream, so the code after it is the same for both cases.
                       std::shared_ptr<net::Conn> conn = *raw;
                       if (ws) {
                         transport::vmess::WebsocketConfig wc;
                         wc.Host = "trojan.test";
                         wc.Path = "/tj";
                         auto upgrade = transport::vmess::StreamWebsocketConn({}, conn, wc);
                         auto upgraded = co_await std::move(upgrade);
                         if (!upgraded) co_return "upgrade: " + upgraded.error().Message();
                         conn = *upgraded;
                       }
                       // Wraps the connection after the upgrade and before the header. The upgrade
                       // request therefore goes out in clear HTTP, while the Trojan key and all
                       // that follows are encrypted.
                       conn = cipher->StreamConn(conn);
                       auto header = transport::trojan::WriteHeader(
                           conn, transport::trojan::kCommandTCP,
                           transport::socks5::ParseAddr(fmt::format("127.0.0.1:{}", echo_port)),
                           transport::trojan::Key("pw"));
                       if (!co_await std::move(header)) co_return "header";
                       (void)conn->SetReadDeadline(net::DeadlineClock::now() + std::chrono::seconds(10));
                       auto ex2 = Exchange(conn, "plain");
                       auto out = co_await std::move(ex2);
                       (void)conn->Close();
                       co_return out;
                     }(*cipher, port, echo.port(), ws));
    EXPECT_EQ(got, "plain");
    // A new dispatcher is made for each round, so the count is one in both.
    EXPECT_EQ(tunnel->Count(), 1u);
    (void)(*server)->Close();
  }
}

// Requests that are neither the gun service nor the WebSocket path get
// "not found" over HTTP/1.1 and HTTP/2.
TEST(TrojanServer, OtherRequestsAreNotFound) {
  if (common::testutil::FindProgram("curl").empty()) GTEST_SKIP() << "curl not installed";
  auto cfg = ServerConfig();
  cfg.WsPath = "/tj";
  cfg.GrpcServiceName = "svc";
  Pair p(cfg);
  ASSERT_TRUE(p.server);
  auto curl = [](std::string args) {
    // With -k curl accepts the test certificate. The callers discard the body and print only the
    // status code, so the output is either that number or, through 2>&1, it shows curl's trouble.
    return common::testutil::RunShell("curl -sk --max-time 10 " + args + " 2>&1").output;
  };
  const std::string base = fmt::format("https://127.0.0.1:{}", p.port);
  EXPECT_EQ(curl("--http1.1 -o /dev/null -w '%{http_code}' " + base + "/other"), "404");
  EXPECT_EQ(curl("--http2 -o /dev/null -w '%{http_code}' " + base + "/other"), "404");
  // This is the path of the gun service itself, reached by POST over HTTP/2. Only the content type
  // is wrong, so the path and method alone must not open a tunnel.
  EXPECT_EQ(curl("--http2 -o /dev/null -w '%{http_code}' -X POST " + base + "/svc/Tun"), "404")
      << "not a gRPC content type";
  EXPECT_EQ(p.tunnel->Count(), 0u);
}

TEST(TrojanServer, StartErrorsLeaveNothingOpen) {
  // Each entry damages the valid record in one way and names the expected message. In the last one
  // the certificate stays in place, and its conflict with REALITY is reported rather than anything
  // about the key "k".
  const std::vector<listener::testing::StartError<config::TrojanServer>> cases = {
      {[](config::TrojanServer& c) { c.Certificate.clear(); },
       "disallow using Trojan without both certificates/reality/ss config"},
      {[](config::TrojanServer& c) { c.TrojanSSOption.Enabled = true; }, "empty password"},
      {[](config::TrojanServer& c) {
         // The password is filled in so that the unknown method is what gets reported and not the
         // empty password of the case before.
         c.TrojanSSOption = {true, "rot13", "p"};
       },
       "cipher not supported"},
      {[](config::TrojanServer& c) { c.RealityConfig.PrivateKey = "k"; },
       "certificate is unavailable in reality"},
  };
  // The null dispatcher is enough because these servers are expected to fail before they accept a
  // connection.
  listener::testing::ExpectStartErrors(
      cases, [] { return ServerConfig(); }, [](const config::TrojanServer& cfg) { return New(nullptr, {}, cfg); });
  // A later address that cannot be bound: the earlier one is released.
  listener::testing::ExpectFailedStartReleasesEarlierAddress(
      [](std::string listen) { return New(nullptr, {}, ServerConfig(std::move(listen))); });
}

TEST(TrojanServer, ClientCertificateWithoutAModeIsRequired) {
  auto cfg = ServerConfig();
  // Only the certificate is set and ClientAuthType stays empty. The server must then demand a
  // client certificate, and the client that Pair builds has none.
  cfg.ClientAuthCert = Cert().pem;
  Pair p(cfg);
  ASSERT_TRUE(p.client);
  std::string err = RunOn(SharedRuntime().Next(), [](Pair* p) -> asio::awaitable<std::string> {
    // Nothing needs to listen on the destination port, as the connection has to be refused before
    // any request is dispatched.
    auto dial = p->client->DialContext({}, Target(constant::NetWork::kTCP, 9));
    auto c = co_await std::move(dial);
    if (c) {
      // TLS 1.3 clients learn of the refusal on their first read.
      std::vector<std::byte> buf(8);
      auto r = (*c)->Read(buf);
      auto n = co_await std::move(r);
      // A dial that succeeds is not yet a failure of the test. Only a read that returns data would
      // mean that the server let the client in, so both forms of refusal are accepted below.
      co_return n ? "read" : "refused after the handshake";
    }
    co_return "refused";
  }(&p));
  EXPECT_NE(err, "read");
  EXPECT_EQ(p.tunnel->Count(), 0u);
}

}  // namespace
}  // namespace tarvok::listener::trojan

/*
 * Runs the VLESS server and our own outbound client against each other on loopback, under TLS,
 * REALITY, ECH and the VLESS encryption, raw or inside WebSocket and gRPC carriers. A Pair starts
 * a server, reads back its port and builds a matching client. EchoThrough and DatagramThrough send
 * data through that client to a local echo socket and return the reply or an error text, so a test
 * needs to compare just one string. The Pair's tunnel keeps the metadata of what the server
 * dispatched, from which tests read user, type and network.
 */
#include <gtest/gtest.h>

#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "adapter/outbound/vless.h"
#include "common/testutil/peer.h"
#include "component/ca/testing.h"
#include "component/tls/conn.h"
#include "lib/crypto/kex.h"
#include "lib/crypto/secret.h"
#include "lib/runtime/test_util.h"
#include "common/convert/base64.h"
#include "listener/echo_testing.h"
#include "listener/http/testing.h"
#include "listener/tls/reality/reality_testing.h"
#include "component/ech/ech.h"
#include "lib/tls/ech.h"
#include "listener/vless/server.h"

namespace tarvok::listener::vless {
namespace {

namespace asio = boost::asio;
namespace net = common::net;
namespace outbound = adapter::outbound;
using lib::runtime::testing::RunOn;
using lib::runtime::testing::SharedRuntime;
using listener::testing::Echo;
using listener::testing::Exchange;
using listener::testing::Target;

const std::string kUUID = "b831381d-6324-4d53-ad4f-8cda48b30811";

component::ca::testing::TestCert& Cert() {
  // Made on first use and shared by the tests after that. It is deliberately never deleted, so no
  // destructor runs at exit while something may still refer to it.
  static auto* cert = new component::ca::testing::TestCert(component::ca::testing::MakeCert(
      {.common_name = "vless.test", .dns_names = {"vless.test"}, .ip_addresses = {"127.0.0.1"}}));
  return *cert;
}

// The common starting point: two users and a certificate on a port the system picks. Tests for
// REALITY or for the encryption alone clear the certificate fields again.
config::VlessServer ServerConfig(std::string listen = "127.0.0.1:0") {
  config::VlessServer c;
  c.Enable = true;
  c.Listen = std::move(listen);
  // The second id is not in UUID form, so that ids given as plain names are covered too.
  c.Users = std::vector<config::VlessUser>{{"alice", kUUID, ""}, {"bob", "bob's id", ""}};
  c.Certificate = Cert().pem;
  c.PrivateKey = Cert().key_pem;
  return c;
}

// A constructor cannot use ASSERT, so failures are recorded with EXPECT and leave server or client
// null. Tests must check the pointer before they use it.
struct Pair {
  std::shared_ptr<listener::testing::DirectTunnel> tunnel =
      std::make_shared<listener::testing::DirectTunnel>();
  std::shared_ptr<constant::MultiAddrListener> server;
  std::shared_ptr<outbound::Vless> client;
  uint16_t port = 0;

  explicit Pair(config::VlessServer cfg = ServerConfig(),
                std::function<void(outbound::VlessOption&)> tune = nullptr) {
    // Empty additions make the server fall back to its default inbound name, which one test checks
    // in the records.
    auto s = New(tunnel, {}, cfg);
    EXPECT_TRUE(s) << s.error().Message();
    if (!s) return;
    server = *s;
    // With several listen addresses the client is pointed at the first one.
    port = server->AddrList().at(0).Port();
    outbound::VlessOption o;
    o.Name = "vl";
    o.Server = "127.0.0.1";
    o.Port = port;
    o.UUID = kUUID;
    o.TLS = true;
    o.SkipCertVerify = true;
    o.UDP = true;
    // Our server has no VMess multiplexing here: UDP by packet address.
    o.PacketEncoding = "packetaddr";
    // tune runs after the defaults are set and before the client is built, so it can replace any
    // of them, the port included.
    if (tune) tune(o);
    auto c = outbound::NewVless(o);
    EXPECT_TRUE(c) << c.error().Message();
    if (c) client = *c;
  }
  ~Pair() {
    // Only the server is closed here. Tests that build a Pair for each case close the client
    // themselves.
    if (server) (void)server->Close();
  }
};

asio::awaitable<std::string> EchoThrough(std::shared_ptr<outbound::Vless> client, uint16_t port,
                                         std::string text = "through vless") {
  // Returns the echoed text, or the error message when the dial fails. Success is therefore a
  // result equal to the text sent, and a refusal is one that differs from it.
  auto dial = client->DialContext({}, Target(constant::NetWork::kTCP, port));
  auto c = co_await std::move(dial);
  if (!c) co_return c.error().Message();
  (void)(*c)->SetReadDeadline(net::DeadlineClock::now() + std::chrono::seconds(10));
  auto ex = Exchange(*c, text);
  auto out = co_await std::move(ex);
  (void)(*c)->Close();
  co_return out;
}

asio::awaitable<std::string> DatagramThrough(std::shared_ptr<outbound::Vless> client, uint16_t port) {
  auto listen = client->ListenPacketContext({}, Target(constant::NetWork::kUDP, port));
  auto pc = co_await std::move(listen);
  if (!pc) co_return pc.error().Message();
  (void)(*pc)->SetReadDeadline(net::DeadlineClock::now() + std::chrono::seconds(10));
  // A named local, because WriteTo gets only a view of the bytes and they must outlive the await.
  std::string x = "datagram";
  auto w = (*pc)->WriteTo(std::as_bytes(std::span(x)), net::Address::IP("udp", "127.0.0.1", port));
  if (auto wrote = co_await std::move(w); !wrote) co_return wrote.error().Message();
  std::vector<std::byte> buf(2048);
  auto r = (*pc)->ReadFrom(buf);
  // The read result is kept until the socket is closed, so a failed read and a good one both
  // release it.
  auto got = co_await std::move(r);
  (void)(*pc)->Close();
  if (!got) co_return got.error().Message();
  co_return got->from.String() + " " + std::string(reinterpret_cast<const char*>(buf.data()), got->size);
}

TEST(VlessServer, OurClientOverTLSOnEveryAddress) {
  Echo stream(SOCK_STREAM, ""), datagrams(SOCK_DGRAM, "U:");
  Pair p(ServerConfig("127.0.0.1:0,127.0.0.1:0"));
  ASSERT_TRUE(p.client);
  auto addrs = p.server->AddrList();
  ASSERT_EQ(addrs.size(), 2u);
  // Both addresses ask for port 0, so two different ports show that two separate listeners were
  // opened.
  EXPECT_NE(addrs[0].Port(), addrs[1].Port());
  EXPECT_EQ(RunOn(SharedRuntime().Next(), EchoThrough(p.client, stream.port())), "through vless");
  EXPECT_EQ(RunOn(SharedRuntime().Next(), DatagramThrough(p.client, datagrams.port())),
            fmt::format("127.0.0.1:{} U:datagram", datagrams.port()));
  auto records = p.tunnel->Records();
  // The stream was echoed before the datagram was sent, so record 0 belongs to TCP and record 1 to
  // UDP.
  ASSERT_GE(records.size(), 2u);
  EXPECT_EQ(records[0]->InName, "DEFAULT-VLESS");
  EXPECT_EQ(records[0]->InUser, "alice");
  EXPECT_EQ(records[0]->Type, constant::Type::kVLESS);
  EXPECT_EQ(records[1]->NetWork, constant::NetWork::kUDP);

  // The second address serves too, and a name-based id finds its user.
  auto second = ServerConfig();
  // q starts a server of its own, but its client is redirected to the second port of p. That is
  // why the user is looked up in p.tunnel below and not in q.tunnel.
  Pair q(second, [&](outbound::VlessOption& o) {
    o.Port = addrs[1].Port();
    // Client and server must derive the same id from this text, or the server would not find bob.
    o.UUID = "bob's id";
  });
  ASSERT_TRUE(q.client);
  EXPECT_EQ(RunOn(SharedRuntime().Next(), EchoThrough(q.client, stream.port())), "through vless");
  EXPECT_EQ(p.tunnel->Records().back()->InUser, "bob");
}

TEST(VlessServer, CarriersShareOnePort) {
  Echo echo(SOCK_STREAM, "");
  struct Case {
    std::string name;
    std::function<void(config::VlessServer&)> server;
    std::function<void(outbound::VlessOption&)> client;
  };
  auto ws = [](outbound::VlessOption& o) {
    o.Network = "ws";
    o.WSOpts.Path = "/vl";
  };
  auto grpc = [](outbound::VlessOption& o) {
    o.Network = "grpc";
    o.GrpcOpts.GrpcServiceName = "svc";
  };
  // With both carriers configured, the server has to tell them apart by the request that arrives.
  auto both = [](config::VlessServer& c) {
    c.WsPath = "/vl";
    c.GrpcServiceName = "svc";
  };
  // Early data in the upgrade request, as deployed clients send it: the
  // request header leaves with the handshake.
  auto ws_early = [](outbound::VlessOption& o) {
    o.Network = "ws";
    o.WSOpts.Path = "/vl?ed=2048";
  };
  // The same early data limit as above, set through the options instead of the path's query.
  auto ws_early_path = [](outbound::VlessOption& o) {
    o.Network = "ws";
    o.WSOpts.Path = "/vl";
    o.WSOpts.MaxEarlyData = 2048;
    o.WSOpts.EarlyDataHeaderName = "Sec-WebSocket-Protocol";
  };
  // The first four cases configure one carrier on the server. The last two configure both and
  // change only what the client speaks.
  const Case cases[] = {
      {"ws", [](config::VlessServer& c) { c.WsPath = "/vl"; }, ws},
      {"ws, early data", [](config::VlessServer& c) { c.WsPath = "/vl"; }, ws_early},
      {"ws, early data by the options", [](config::VlessServer& c) { c.WsPath = "/vl"; }, ws_early_path},
      {"grpc", [](config::VlessServer& c) { c.GrpcServiceName = "svc"; }, grpc},
      {"ws beside grpc", both, ws},
      {"grpc beside ws", both, grpc},
  };
  // Each case gets a new server and client, so no connection or setting carries over from the one
  // before.
  for (const auto& c : cases) {
    auto cfg = ServerConfig();
    c.server(cfg);
    Pair p(cfg, c.client);
    ASSERT_TRUE(p.client) << c.name;
    EXPECT_EQ(RunOn(SharedRuntime().Next(), EchoThrough(p.client, echo.port())), "through vless") << c.name;
    (void)p.client->Close();
  }
}

TEST(VlessServer, OtherRequestsAreNotFound) {
  if (common::testutil::FindProgram("curl").empty()) GTEST_SKIP() << "curl not installed";
  auto cfg = ServerConfig();
  cfg.WsPath = "/vl";
  cfg.GrpcServiceName = "svc";
  Pair p(cfg);
  ASSERT_TRUE(p.server);
  auto curl = [](std::string args) {
    // -k accepts the test certificate, -s hides the progress output and --max-time bounds the
    // wait. Standard error is merged in, so shell or curl messages would show up in the compared
    // text.
    return common::testutil::RunShell("curl -sk --max-time 10 " + args + " 2>&1").output;
  };
  const std::string base = fmt::format("https://127.0.0.1:{}", p.port);
  // Asked over both HTTP versions, because the WebSocket path is served over HTTP/1.1 and the gun
  // service over HTTP/2.
  EXPECT_EQ(curl("--http1.1 -o /dev/null -w '%{http_code}' " + base + "/other"), "404");
  EXPECT_EQ(curl("--http2 -o /dev/null -w '%{http_code}' " + base + "/other"), "404");
  // The answers came from the port itself: nothing was passed on to the tunnel.
  EXPECT_EQ(p.tunnel->Count(), 0u);
}

TEST(VlessServer, StartErrorsLeaveNothingOpen) {
  // Each case pairs an edit of the working configuration with the exact error New must return for
  // it.
  const std::vector<listener::testing::StartError<config::VlessServer>> cases = {
      {[](config::VlessServer& c) { c.Certificate.clear(); },
       "disallow using Vless without any certificates/reality/decryption config"},
      {[](config::VlessServer& c) { c.RealityConfig.PrivateKey = "k"; }, "certificate is unavailable in reality"},
      {[](config::VlessServer& c) {
         // With the certificate removed, the conflict of the case above cannot arise, which leaves
         // the client-auth mode as the one at fault.
         c.Certificate.clear();
         c.PrivateKey.clear();
         c.ClientAuthType = "request";
         c.RealityConfig.PrivateKey = "k";
       },
       "client-auth is unavailable in reality"},
      {[](config::VlessServer& c) { c.Decryption = "mlkem768x25519plus.native.0rtt.x"; },
       "invaild vless decryption value: mlkem768x25519plus.native.0rtt.x"},
  };
  // A null tunnel is enough, since these starts are expected to fail before a connection could be
  // served.
  listener::testing::ExpectStartErrors(
      cases, [] { return ServerConfig(); }, [](const config::VlessServer& cfg) { return New(nullptr, {}, cfg); });
  // A later address that cannot be bound: the earlier one is released.
  listener::testing::ExpectFailedStartReleasesEarlierAddress(
      [](std::string listen) { return New(nullptr, {}, ServerConfig(std::move(listen))); });
}

// XUDP (the client's default): one mux stream (command 3) serves a flow to
// two destinations, each reply naming the server that sent it.
TEST(VlessServer, XudpFlowReachesTwoDestinations) {
  // Different prefixes show which of the two servers produced a reply.
  Echo a(SOCK_DGRAM, "A:"), b(SOCK_DGRAM, "B:");
  // Clears the "packetaddr" that Pair sets, which puts the client back on its default encoding.
  // The assertion on XUDP below confirms that this took effect.
  Pair p(ServerConfig(), [](outbound::VlessOption& o) { o.PacketEncoding.clear(); });
  ASSERT_TRUE(p.client);
  ASSERT_TRUE(p.client->ProxyInfo().XUDP);
  auto replies = RunOn(SharedRuntime().Next(),
                       listener::testing::TwoDestinations(p.client, a.Addr("udp"), b.Addr("udp")));
  EXPECT_EQ(replies, listener::testing::TwoDestinationsAnswered(a, b));
}

// The VLESS encryption alone: plain sockets, raw or carried in cleartext
// HTTP (the WebSocket path over HTTP/1.1, the gun service over h2c), each
// connection passing the encryption handshake before its request.
TEST(VlessServer, DecryptionAloneWithAndWithoutCarriers) {
  Echo echo(SOCK_STREAM, "");
  // A random X25519 private key is 32 bytes long. The server is configured with it, and the client
  // gets only the public key derived from it.
  std::vector<uint8_t> priv(32);
  ASSERT_TRUE(lib::crypto::RandomBytes(priv));
  auto pub = *lib::crypto::X25519PublicKey(priv);
  auto b64 = [](std::span<const uint8_t> b) {
    return common::convert::EncodeBase64URLRaw(std::string_view(reinterpret_cast<const char*>(b.data()), b.size()));
  };
  struct Case {
    std::string name;
    std::function<void(outbound::VlessOption&)> carrier;
  };
  const Case cases[] = {
      {"raw", [](outbound::VlessOption&) {}},
      {"ws", [](outbound::VlessOption& o) {
         o.Network = "ws";
         o.WSOpts.Path = "/vl";
       }},
      {"grpc", [](outbound::VlessOption& o) {
         o.Network = "grpc";
         o.GrpcOpts.GrpcServiceName = "svc";
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto cfg = ServerConfig();
    // Without a certificate the layer is plain, and New accepts that only because Decryption is
    // set below.
    cfg.Certificate.clear();
    cfg.PrivateKey.clear();
    // This setting and the client's Encryption end in the two halves of one key pair: the private
    // key here, the public key there.
    cfg.Decryption = fmt::format("mlkem768x25519plus.native.600s.{}", b64(priv));
    // The raw case leaves both carriers off. The other two enable both and differ only in the one
    // the client picks.
    if (c.name != "raw") {
      cfg.WsPath = "/vl";
      cfg.GrpcServiceName = "svc";
    }
    Pair p(cfg, [&](outbound::VlessOption& o) {
      // Pair turns TLS on by default, but this server speaks none.
      o.TLS = false;
      o.Encryption = fmt::format("mlkem768x25519plus.native.1rtt.{}", b64(pub));
      c.carrier(o);
    });
    ASSERT_TRUE(p.client);
    EXPECT_EQ(RunOn(SharedRuntime().Next(), EchoThrough(p.client, echo.port())), "through vless");
    (void)p.client->Close();
  }
}

// A client CA without a mode demands and verifies client certificates.
TEST(VlessServer, ClientCertificateMode) {
  Echo echo(SOCK_STREAM, "");
  auto ca = component::ca::testing::MakeCA("vless clients");
  component::ca::testing::CertOptions leaf;
  leaf.common_name = "client";
  leaf.client_auth = true;
  // Signed by the CA that the server is given below, which is what lets the second client pass.
  auto client_cert = component::ca::testing::MakeCert(leaf, &ca);
  auto cfg = ServerConfig();
  cfg.ClientAuthCert = ca.pem;

  Pair without(cfg);
  ASSERT_TRUE(without.client);
  // The exact error is left open: under TLS 1.3 a client can finish its side of the handshake
  // before it learns that its certificate was refused.
  EXPECT_NE(RunOn(SharedRuntime().Next(), EchoThrough(without.client, echo.port())), "through vless");
  // The refusal came before VLESS was served, so the tunnel saw nothing.
  EXPECT_EQ(without.tunnel->Count(), 0u);

  // Same server settings as before; the client certificate is the only difference.
  Pair with(cfg, [&](outbound::VlessOption& o) {
    o.Certificate = client_cert.pem;
    o.PrivateKey = client_cert.key_pem;
  });
  ASSERT_TRUE(with.client);
  EXPECT_EQ(RunOn(SharedRuntime().Next(), EchoThrough(with.client, echo.port())), "through vless");
}


// VLESS over REALITY, bare and inside the gun tunnel beside a WebSocket
// path: our client with the server's public key gets through; one with
// another key is relayed to the REALITY Dest as an inner connection.
TEST(VlessServer, OverREALITY) {
  namespace rt = listener::tls::reality::testing;
  Echo echo(SOCK_STREAM, "");
  // Plays the REALITY Dest, the site to which a client with the wrong key is relayed.
  Echo site(SOCK_STREAM, "");
  auto server = [&](bool carriers) {
    auto cfg = ServerConfig();
    cfg.Certificate.clear();
    cfg.PrivateKey.clear();
    cfg.RealityConfig.Dest = fmt::format("127.0.0.1:{}", site.port());
    cfg.RealityConfig.PrivateKey = rt::KeyText(rt::Key());
    cfg.RealityConfig.ServerNames = std::vector<std::string>{rt::kServerName};
    cfg.RealityConfig.ShortID = std::vector<std::string>{"abcd"};
    if (carriers) {
      cfg.WsPath = "/vl";
      cfg.GrpcServiceName = "svc";
    }
    return cfg;
  };
  auto key_text = [](std::array<uint8_t, 32> key) {
    return common::convert::EncodeBase64URLRaw(std::string(reinterpret_cast<const char*>(key.data()), key.size()));
  };
  auto client = [&](bool grpc, std::string key) {
    // Captured by value, because the returned function is called after this lambda's parameters
    // are gone.
    return [grpc, key](outbound::VlessOption& o) {
      o.ServerName = rt::kServerName;
      // Pair skips certificate checks by default; here they are switched back on.
      o.SkipCertVerify = false;
      o.ClientFingerprint = "chrome";
      o.RealityOpts = {key, "abcd"};
      if (grpc) {
        o.Network = "grpc";
        o.GrpcOpts.GrpcServiceName = "svc";
      }
    };
  };
  // With carriers the server offers both the gun service and the WebSocket path, while the client
  // uses gRPC.
  for (bool carriers : {false, true}) {
    SCOPED_TRACE(carriers ? "grpc" : "bare");
    Pair p(server(carriers), client(carriers, key_text(rt::Key().pub)));
    ASSERT_TRUE(p.client);
    EXPECT_EQ(RunOn(SharedRuntime().Next(), EchoThrough(p.client, echo.port())), "through vless");
    auto records = p.tunnel->Records();
    // Exactly one record: the client's own stream was dispatched and no relay to the Dest was
    // made.
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0]->Type, constant::Type::kVLESS);
    EXPECT_EQ(records[0]->InUser, "alice");
    (void)p.client->Close();
  }
  auto other = rt::Key().pub;
  // Flipping one bit keeps the key 32 bytes long, so the client is still built and the mismatch
  // shows only when it connects.
  other[0] ^= 1;
  Pair stranger(server(false), client(false, key_text(other)));
  ASSERT_TRUE(stranger.client);
  EXPECT_NE(RunOn(SharedRuntime().Next(), EchoThrough(stranger.client, echo.port())), "through vless");
  auto records = stranger.tunnel->Records();
  ASSERT_EQ(records.size(), 1u);
  // The single record is the relay to the Dest, which goes through the same tunnel but is marked
  // as inner, not as VLESS.
  EXPECT_EQ(records[0]->Type, constant::Type::kINNER);
}


// Standard base64 with padding, as "ech-opts" takes the list.
std::string Base64(std::span<const uint8_t> in) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (size_t i = 0; i < in.size(); i += 3) {
    // Packs up to three bytes into 24 bits, first byte highest; missing bytes stay zero. A lone
    // "M" (0x4D) gives 0x4D0000.
    uint32_t v = uint32_t{in[i]} << 16;
    if (i + 1 < in.size()) v |= uint32_t{in[i + 1]} << 8;
    if (i + 2 < in.size()) v |= in[i + 2];
    // The 24 bits are read as four 6-bit digits from the top. For 0x4D0000 the first two are 19
    // and 16, so "T" and "Q".
    out += kAlphabet[v >> 18 & 63];
    out += kAlphabet[v >> 12 & 63];
    // A digit that would hold no input bits becomes padding: one byte left over ends in "==", as
    // in "TQ==", and two end in "=".
    out += i + 1 < in.size() ? kAlphabet[v >> 6 & 63] : '=';
    out += i + 2 < in.size() ? kAlphabet[v & 63] : '=';
  }
  return out;
}

// With ECH keys the engine's TLS serves the port; it offers the carriers'
// protocols itself, so the gun service and the WebSocket path share it.
TEST(VlessServer, ECHWithCarriers) {
  Echo echo(SOCK_STREAM, "");
  auto key = *lib::tls::GenerateECHKeyPair(7, "public.test", 32);
  auto cfg = ServerConfig();
  // The server gets the ECH config together with its private key. The client gets only the config
  // list built from the same raw bytes below, so both sides agree on the key.
  cfg.EchKey = component::ech::MarshalECHKeysPEM({{key.config.raw, key.private_key, false}});
  auto list = lib::tls::MarshalECHConfigList({key.config.raw});
  const std::string config_text = Base64(list);
  struct Case {
    std::string name;
    std::function<void(outbound::VlessOption&)> carrier;
  };
  const Case cases[] = {
      {"tls", [](outbound::VlessOption&) {}},
      {"grpc", [](outbound::VlessOption& o) {
         o.Network = "grpc";
         o.GrpcOpts.GrpcServiceName = "svc";
       }},
      {"ws", [](outbound::VlessOption& o) {
         o.Network = "ws";
         o.WSOpts.Path = "/vl";
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Raw VLESS on a port of its own; with carriers the port speaks HTTP.
    auto server = cfg;
    // The carriers are set on this case's own copy, so cfg stays as built for the next one.
    if (c.name != "tls") {
      server.WsPath = "/vl";
      server.GrpcServiceName = "svc";
    }
    Pair p(server, [&](outbound::VlessOption& o) {
      o.ServerName = "vless.test";
      o.ECHOpts.Enable = true;
      o.ECHOpts.Config = config_text;
      c.carrier(o);
    });
    ASSERT_TRUE(p.client);
    EXPECT_EQ(RunOn(SharedRuntime().Next(), EchoThrough(p.client, echo.port())), "through vless");
    (void)p.client->Close();
  }
}

}  // namespace
}  // namespace tarvok::listener::vless

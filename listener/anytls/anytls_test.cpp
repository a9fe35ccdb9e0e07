#include "adapter/outbound/anytls.h"

#include <chrono>
#include <thread>

#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "component/ca/testing.h"
#include "component/tls/conn.h"
#include "constant/metadata.h"
#include "lib/runtime/test_util.h"
#include "listener/anytls/server.h"
#include "listener/anytls/testing.h"
#include "listener/echo_testing.h"
#include "listener/http/testing.h"
#include "transport/anytls/padding/padding.h"
#include "transport/anytls/session/frame.h"
#include "transport/anytls/session/preamble.h"

namespace tarvok::listener::anytls {
namespace {

namespace asio = boost::asio;
namespace net = common::net;
namespace outbound = adapter::outbound;
namespace session = transport::anytls::session;
using lib::runtime::testing::RunOn;
using lib::runtime::testing::SharedRuntime;
using listener::testing::AnyTLSDigest;
using listener::testing::AnyTLSFrame;
using listener::testing::Echo;
using listener::testing::Exchange;
using listener::testing::Target;

component::ca::testing::TestCert& Cert() {
  static auto* cert = new component::ca::testing::TestCert(component::ca::testing::MakeCert(
      {.common_name = "anytls.test", .dns_names = {"anytls.test"}, .ip_addresses = {"127.0.0.1"}}));
  return *cert;
}

config::AnyTLSServer ServerConfig(std::string listen = "127.0.0.1:0") {
  config::AnyTLSServer c;
  c.Enable = true;
  c.Listen = std::move(listen);
  // bob and alice share a password: alice comes first by name.
  c.Users = {{"bob", "pw"}, {"alice", "pw"}, {"carol", "other"}};
  c.Certificate = Cert().pem;
  c.PrivateKey = Cert().key_pem;
  return c;
}

// A running server and our client of it.
struct Pair {
  std::shared_ptr<testing::DirectTunnel> tunnel = std::make_shared<testing::DirectTunnel>();
  std::shared_ptr<constant::MultiAddrListener> server;
  std::shared_ptr<outbound::AnyTLS> client;
  uint16_t port = 0;

  explicit Pair(config::AnyTLSServer cfg = ServerConfig(), std::string password = "pw") {
    auto s = New(cfg, tunnel, {});
    EXPECT_TRUE(s) << s.error().Message();
    if (!s) return;
    server = *s;
    port = server->AddrList().at(0).Port();
    outbound::AnyTLSOption o;
    o.Name = "at";
    o.Server = "127.0.0.1";
    o.Port = port;
    o.Password = std::move(password);
    o.SNI = "anytls.test";
    o.SkipCertVerify = true;
    o.UDP = true;
    auto c = outbound::NewAnyTLS(o);
    EXPECT_TRUE(c) << c.error().Message();
    if (c) client = *c;
  }
  ~Pair() {
    if (client) (void)client->Close();
    if (server) (void)server->Close();
  }
};

asio::awaitable<std::string> DialAndExchange(std::shared_ptr<outbound::AnyTLS> client,
                                             std::shared_ptr<constant::Metadata> m,
                                             std::string text) {
  auto dial = client->DialContext({}, std::move(m));
  auto c = co_await std::move(dial);
  if (!c) co_return c.error().Message();
  auto ex = Exchange(*c, std::move(text));
  auto out = co_await std::move(ex);
  (void)(*c)->Close();
  co_return out;
}

std::string Pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + (i * 7 + i / 251) % 26);
  return s;
}

// Sizes around a TLS record (16384), one data frame's payload (65535) and a
// write split into two frames; each on a stream of its own, one after the
// other, so every one after the first reuses the pooled session.
TEST(AnyTLSServer, OurClientCarriesWritesOnRecordAndFrameBoundaries) {
  Echo echo(SOCK_STREAM, "");
  Pair p;
  ASSERT_TRUE(p.client);
  const size_t sizes[] = {1, 16383, 16384, 16385, 65535, 65536, 65542, 200000};
  for (size_t n : sizes) {
    std::string text = Pattern(n);
    std::string got =
        RunOn(SharedRuntime().Next(),
              DialAndExchange(p.client, Target(constant::NetWork::kTCP, echo.port()), text));
    EXPECT_EQ(got.size(), n);
    EXPECT_TRUE(got == text) << n << " bytes came back altered";
  }
  // One TLS connection served them all.
  EXPECT_EQ(p.client->Client()->Pool()->SessionCount(), 1u);
  ASSERT_EQ(p.tunnel->Count(), std::size(sizes));
  auto m = p.tunnel->Records()[0];
  EXPECT_EQ(m->InUser, "alice");
  EXPECT_EQ(m->InName, "DEFAULT-ANYTLS");
  EXPECT_EQ(m->Type, constant::Type::kANYTLS);
  EXPECT_EQ(m->DstIP.String(), "127.0.0.1");
  EXPECT_EQ(m->DstPort, echo.port());
  EXPECT_EQ(m->SrcIP.String(), "127.0.0.1");
}

// A host name goes as a name, the other user's password counts as that
// user, and the idle clean-up closes the session that served them.
TEST(AnyTLSServer, HostNamesUsersAndIdleCleanup) {
  Echo echo(SOCK_STREAM, "");
  Pair p(ServerConfig(), "other");
  ASSERT_TRUE(p.client);
  auto m = Target(constant::NetWork::kTCP, echo.port());
  m->DstIP = {};
  m->Host = "localhost";
  EXPECT_EQ(RunOn(SharedRuntime().Next(), DialAndExchange(p.client, m, "by name")), "by name");
  ASSERT_EQ(p.tunnel->Count(), 1u);
  auto seen = p.tunnel->Records()[0];
  EXPECT_EQ(seen->Host, "localhost");
  EXPECT_FALSE(seen->DstIP.IsValid());
  EXPECT_EQ(seen->InUser, "carol");

  auto pool = p.client->Client()->Pool();
  for (int i = 0; i < 200 && pool->IdleCount() != 1; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_EQ(pool->IdleCount(), 1u);
  pool->IdleCleanup(net::DeadlineClock::now() + std::chrono::minutes(2));
  EXPECT_EQ(pool->IdleCount(), 0u);
  EXPECT_EQ(pool->SessionCount(), 0u);
  // The next stream needs a new session, and gets one.
  EXPECT_EQ(RunOn(SharedRuntime().Next(),
                  DialAndExchange(p.client, Target(constant::NetWork::kTCP, echo.port()), "again")),
            "again");
  EXPECT_EQ(pool->SessionCount(), 1u);
}

// One UDP flow, two destinations: each datagram reaches its own, and each
// reply names the server that sent it; a flow of its own per association.
TEST(AnyTLSServer, DatagramsGoToTheirOwnAddresses) {
  Echo a(SOCK_DGRAM, "A:"), b(SOCK_DGRAM, "B:");
  Pair p;
  ASSERT_TRUE(p.client);
  for (int round = 0; round < 2; ++round) {
    auto replies = RunOn(SharedRuntime().Next(), listener::testing::TwoDestinations(
                                                     p.client, a.Addr("udp"), b.Addr("udp")));
    EXPECT_EQ(replies, listener::testing::TwoDestinationsAnswered(a, b)) << round;
  }
  // "udp" off only keeps the dispatcher from offering UDP; a flow asked for
  // directly still goes.
  outbound::AnyTLSOption o = p.client->Option();
  o.UDP = false;
  auto quiet = outbound::NewAnyTLS(o);
  ASSERT_TRUE(quiet);
  EXPECT_FALSE((*quiet)->SupportUDP());
  auto replies = RunOn(SharedRuntime().Next(),
                       listener::testing::TwoDestinations(*quiet, a.Addr("udp"), b.Addr("udp")));
  EXPECT_EQ(replies, listener::testing::TwoDestinationsAnswered(a, b));
  (void)(*quiet)->Close();
}

// The listener's own scheme reaches the client with its first session.
TEST(AnyTLSServer, CustomSchemeIsPushedToTheClient) {
  Echo echo(SOCK_STREAM, "");
  auto cfg = ServerConfig();
  cfg.PaddingScheme = "stop=5\n0=40-40\n1=200-300\n2=300-400";
  Pair p(cfg);
  ASSERT_TRUE(p.client);
  auto& slot = *p.client->Client()->Padding();
  EXPECT_EQ(slot.Load()->Md5, transport::anytls::padding::kDefaultSchemeMd5);
  EXPECT_EQ(RunOn(SharedRuntime().Next(),
                  DialAndExchange(p.client, Target(constant::NetWork::kTCP, echo.port()), "one")),
            "one");
  EXPECT_EQ(slot.Load()->RawScheme, cfg.PaddingScheme);
  EXPECT_EQ(slot.Load()->Stop, 5u);
}

// A raw TLS client of the server: what it sends first, then what comes back
// within two seconds (at most want bytes), and how the read ended.
asio::awaitable<std::string> RawExchange(uint16_t port, std::string first, size_t want = 64) {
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
  (void)(*tc)->SetReadDeadline(net::DeadlineClock::now() + std::chrono::seconds(2));
  auto w = (*tc)->Write(std::as_bytes(std::span(first)));
  (void)co_await std::move(w);
  std::string got;
  std::vector<std::byte> buf(want);
  std::string end;
  while (got.size() < want) {
    auto r = (*tc)->Read(std::span(buf).first(want - got.size()));
    auto n = co_await std::move(r);
    if (!n) {
      end = n.error().Timeout() ? "|timed out" : "|closed";
      break;
    }
    got.append(reinterpret_cast<const char*>(buf.data()), *n);
  }
  (void)(*tc)->Close();
  co_return got + end;
}

// The preamble with no padding and the session behind it in the same
// record: the server's settings, the open confirmed, the data echoed.
TEST(AnyTLSServer, PreambleAndSessionFramesInOneRecord) {
  Echo echo(SOCK_STREAM, "");
  Pair p;
  ASSERT_TRUE(p.server);
  const std::string dest =
      std::string("\x01\x7f\x00\x00\x01", 5) + char(echo.port() >> 8) + char(echo.port() & 0xff);
  const std::string settings =
      fmt::format("v=2\nclient=raw\npadding-md5={}", transport::anytls::padding::kDefaultSchemeMd5);
  std::string first = AnyTLSDigest("pw") + std::string("\x00\x00", 2) +
                      AnyTLSFrame(session::CmdClientSettings, 0, settings) +
                      AnyTLSFrame(session::CmdOpen, 1) +
                      AnyTLSFrame(session::CmdData, 1, dest + "ping");
  std::string want = AnyTLSFrame(session::CmdServerSettings, 0, "v=2") +
                     AnyTLSFrame(session::CmdOpenResult, 1) +
                     AnyTLSFrame(session::CmdData, 1, "ping");
  EXPECT_EQ(RunOn(SharedRuntime().Next(), RawExchange(p.port, first, want.size())), want);

  // Without its settings first the client is told so, and the session ends.
  std::string bare =
      AnyTLSDigest("pw") + std::string("\x00\x00", 2) + AnyTLSFrame(session::CmdOpen, 1);
  EXPECT_EQ(RunOn(SharedRuntime().Next(), RawExchange(p.port, bare)),
            AnyTLSFrame(session::CmdAlert, 0, "client did not send its settings") + "|closed");
}

// Wrong digests and preambles that are not whole in the first record are
// closed without a byte.
TEST(AnyTLSServer, WrongOrShortPreamblesCloseWithoutAByte) {
  Pair p;
  ASSERT_TRUE(p.server);
  for (std::string first :
       {AnyTLSDigest("wrong") + std::string("\x00\x00", 2) + "x", std::string(20, 'a'),
        AnyTLSDigest("pw").substr(0, 20), AnyTLSDigest("pw") + std::string("\x00", 1),
        AnyTLSDigest("pw") + std::string("\x00\x1e", 2) + std::string(29, '\0')}) {
    EXPECT_EQ(RunOn(SharedRuntime().Next(), RawExchange(p.port, first)), "|closed");
  }
  EXPECT_EQ(p.tunnel->Count(), 0u);
}

TEST(AnyTLSServer, StartErrorsLeaveNothingOpen) {
  const std::vector<listener::testing::StartError<config::AnyTLSServer>> cases = {
      {[](config::AnyTLSServer& c) { c.PaddingScheme = "0=30-30"; },
       "incorrect padding scheme format"},
      {[](config::AnyTLSServer& c) { c.PaddingScheme = "stop=8\r\n0=30-30"; },
       "incorrect padding scheme format"},
      // Packet 0 is the preamble's padding: a check mark or more than one
      // TLS record holds cannot be sent.
      {[](config::AnyTLSServer& c) { c.PaddingScheme = "stop=3\n0=c,30-30"; },
       "incorrect padding scheme format"},
      {[](config::AnyTLSServer& c) { c.PaddingScheme = "stop=3\n0=16351-16351"; },
       "incorrect padding scheme format"},
  };
  listener::testing::ExpectStartErrors(
      cases, [] { return ServerConfig(); },
      [](const config::AnyTLSServer& cfg) { return New(cfg, nullptr, {}); });
  // A single "stop" line is a scheme.
  auto minimal = ServerConfig();
  minimal.PaddingScheme = "stop=3";
  auto ok = New(minimal, nullptr, {});
  ASSERT_TRUE(ok) << ok.error().Message();
  (void)(*ok)->Close();

  // Without a certificate: refused, and the address is left free.
  uint16_t port = common::testutil::FreeTCPPort();
  auto bare = ServerConfig(fmt::format("127.0.0.1:{}", port));
  bare.Certificate.clear();
  bare.PrivateKey.clear();
  auto refused = New(bare, nullptr, {});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(), "disallow using AnyTLS without certificates config");
  EXPECT_FALSE(common::testutil::TCPPortOpen(port));

  listener::testing::ExpectFailedStartReleasesEarlierAddress(
      [](std::string listen) { return New(ServerConfig(std::move(listen)), nullptr, {}); });
}

// Two addresses share one user table: our client gets through either.
TEST(AnyTLSServer, TwoAddressesServeTheSameUsers) {
  Echo echo(SOCK_STREAM, "");
  auto s =
      New(ServerConfig("127.0.0.1:0,127.0.0.1:0"), std::make_shared<testing::DirectTunnel>(), {});
  ASSERT_TRUE(s) << s.error().Message();
  auto addrs = (*s)->AddrList();
  ASSERT_EQ(addrs.size(), 2u);
  for (const auto& a : addrs) {
    outbound::AnyTLSOption o;
    o.Name = "at";
    o.Server = "127.0.0.1";
    o.Port = a.Port();
    o.Password = "pw";
    o.SkipCertVerify = true;
    auto c = outbound::NewAnyTLS(o);
    ASSERT_TRUE(c);
    EXPECT_EQ(RunOn(SharedRuntime().Next(),
                    DialAndExchange(*c, Target(constant::NetWork::kTCP, echo.port()), "both")),
              "both");
    (void)(*c)->Close();
  }
  (void)(*s)->Close();
}

}  // namespace
}  // namespace tarvok::listener::anytls

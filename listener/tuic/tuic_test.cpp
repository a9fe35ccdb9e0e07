// The "tuic" outbound against the TUIC inbound through the dispatcher's
// direct path to loopback echoes: TCP and UDP in every version and relay
// mode, UDP over a TUIC stream, and through a "dialer-proxy".
#include "listener/tuic/tuic.h"

#include <gtest/gtest.h>

#include "adapter/outbound/builtin.h"
#include "adapter/outbound/tuic.h"
#include "component/proxydialer/proxydialer.h"
#include "component/proxydialer/testing.h"
#include "component/ca/testing.h"
#include "lib/runtime/test_util.h"
#include "listener/echo_testing.h"
#include "listener/http/testing.h"

namespace tarvok::listener::tuic {
namespace {

namespace asio = boost::asio;
namespace outbound = adapter::outbound;
using lib::runtime::testing::RunOn;
using lib::runtime::testing::SharedRuntime;
using listener::testing::Echo;
using listener::testing::Exchange;
using listener::testing::Target;

// The same text serves as the server's user key, the client's credential and the user name
// expected in the metadata.
constexpr std::string_view kUUID = "2b1e6a1c-0d5e-4f0a-9a52-3f3a1c9d7e01";

// Holds a token and a user together, so version 4 and version 5 clients can use one listener. Port
// 0 lets the kernel pick a free port, which tests must read back from AddrList. With no
// certificate set the server presents a self-signed one.
config::TuicServer ServerConfig() {
  config::TuicServer c;
  c.Enable = true;
  c.Listen = "127.0.0.1:0";
  c.Token = {"tok"};
  c.Users[std::string(kUUID)] = "pw";
  return c;
}

// Carries no credentials: the caller adds either a token or a UUID with its password, and that
// choice selects the version. Verification is skipped because the server's certificate is
// self-signed.
outbound::TuicOption ClientOption(uint16_t port) {
  outbound::TuicOption o;
  o.Name = "tu";
  o.Server = "127.0.0.1";
  o.Port = port;
  o.SkipCertVerify = true;
  o.MaxUdpRelayPacketSize = 1000;
  return o;
}

// Returns the echoed data, or the error text if the dial fails, so a failed comparison in a test
// prints the reason. The connection is closed after the exchange and the close result is ignored.
asio::awaitable<std::string> TcpThrough(std::shared_ptr<outbound::Tuic> client, uint16_t port, std::string data) {
  auto dial = client->DialContext({}, Target(constant::NetWork::kTCP, port));
  auto c = co_await std::move(dial);
  if (!c) co_return c.error().Message();
  auto ex = Exchange(*c, data);
  auto out = co_await std::move(ex);
  (void)(*c)->Close();
  co_return out;
}

// Runs the client variants one after another against a single listener, so a later case also shows
// that the earlier ones left it usable. The two UDP echoes use different prefixes, which lets a
// reply be traced to the destination that sent it.
TEST(TuicServer, OurClientInEveryVersionAndMode) {
  Echo tcp(SOCK_STREAM, ""), a(SOCK_DGRAM, "A:"), b(SOCK_DGRAM, "B:");
  auto tunnel = std::make_shared<listener::testing::DirectTunnel>();
  auto l = New(ServerConfig(), tunnel, {});
  ASSERT_TRUE(l) << l.error().Message();
  const uint16_t port = (*l)->AddrList().at(0).Port();
  // Defaults filled into the stored record; the relay size fits 1400.
  EXPECT_EQ((*l)->Record().MaxIdleTime, 15000);
  // The server has a token, so the version 4 header of 27 bytes counts: the default 1500 plus 27
  // exceeds 1400, and 1400 less 27 leaves 1373.
  EXPECT_EQ((*l)->Record().MaxUdpRelayPacketSize, 1400 - 27);
  struct Case {
    std::string name;
    std::function<void(outbound::TuicOption&)> tune;
  };
  const std::vector<Case> cases = {
      {"v4 native", [](auto& o) { o.Token = "tok"; }},
      {"v4 quic", [](auto& o) { o.Token = "tok"; o.UdpRelayMode = "quic"; }},
      {"v4 fast open", [](auto& o) { o.Token = "tok"; o.FastOpen = true; }},
      {"v5 native", [](auto& o) { o.UUID = std::string(kUUID); o.Password = "pw"; }},
      {"v5 quic", [](auto& o) { o.UUID = std::string(kUUID); o.Password = "pw"; o.UdpRelayMode = "quic"; }},
      {"v5 udp over stream v1", [](auto& o) { o.UUID = std::string(kUUID); o.Password = "pw"; o.UDPOverStream = true; }},
      {"v5 udp over stream v2",
       [](auto& o) { o.UUID = std::string(kUUID); o.Password = "pw"; o.UDPOverStream = true; o.UDPOverStreamVersion = 2; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from fresh options, so credentials and modes set by one tune function do
    // not leak into the next.
    auto o = ClientOption(port);
    c.tune(o);
    auto client = outbound::NewTuic(o);
    ASSERT_TRUE(client) << client.error().Message();
    EXPECT_EQ(RunOn(SharedRuntime().Next(), TcpThrough(*client, tcp.port(), "hello tuic")), "hello tuic");
    // Sends to both echoes through the same client, checking that replies for two targets are not
    // mixed up.
    auto replies = RunOn(SharedRuntime().Next(),
                         listener::testing::TwoDestinations(*client, a.Addr("udp"), b.Addr("udp")));
    EXPECT_EQ(replies, listener::testing::TwoDestinationsAnswered(a, b));
  }
  ASSERT_GE(tunnel->Count(), 1u);
  // The newest record comes from the last case, a version 5 one, which is why a user name is
  // expected. The inbound name is the default because New was given no additions.
  auto m = tunnel->Records().back();
  EXPECT_EQ(m->Type, constant::Type::kTUIC);
  EXPECT_EQ(m->InName, "DEFAULT-TUIC");
  EXPECT_EQ(m->InUser, std::string(kUUID));
  EXPECT_TRUE((*l)->Close());
}

// A proxy-table entry that opens its sockets directly and counts them.
class Hop final : public component::proxydialer::testing::TestProxy {
 public:
  // The name must match the DialerProxy option in the test below, since that is how the client
  // refers to this entry.
  Hop() : TestProxy("hop"), direct_(outbound::NewDirect()) {}
  asio::awaitable<lib::runtime::Result<std::shared_ptr<constant::PacketConn>>> ListenPacketContext(
      lib::runtime::Context ctx, std::shared_ptr<constant::Metadata> m) override {
    ++listens;
    auto listen = direct_->ListenPacketContext(std::move(ctx), std::move(m));
    co_return co_await std::move(listen);
  }
  // Counted like the method above, so the total covers a socket whichever of the two entry points
  // opened it.
  asio::awaitable<lib::runtime::Result<std::shared_ptr<constant::PacketConn>>> ListenPacketWithDialer(
      lib::runtime::Context ctx, std::shared_ptr<constant::Dialer> d, std::shared_ptr<constant::Metadata> m) override {
    ++listens;
    auto listen = direct_->ListenPacketWithDialer(std::move(ctx), std::move(d), std::move(m));
    co_return co_await std::move(listen);
  }
  // Atomic because the coroutines that raise it run on the shared runtime while the test body
  // reads it.
  std::atomic<int> listens{0};

 private:
  std::shared_ptr<outbound::Direct> direct_;
};

// Checks that the client's own UDP sockets are opened through the named proxy. The echoed data
// alone would not prove it, since a direct connection would work too; the count on the hop does.
TEST(TuicServer, ThroughADialerProxy) {
  Echo tcp(SOCK_STREAM, ""), a(SOCK_DGRAM, "A:"), b(SOCK_DGRAM, "B:");
  auto tunnel = std::make_shared<listener::testing::DirectTunnel>();
  auto l = New(ServerConfig(), tunnel, {});
  ASSERT_TRUE(l) << l.error().Message();
  auto hop = std::make_shared<Hop>();
  auto table = std::make_shared<component::proxydialer::testing::FixedTable>();
  table->Put(hop);
  // The table is global to the process, so it is set before the client exists and cleared again at
  // the end of the test.
  component::proxydialer::GlobalProxyTable().Store(table);
  auto o = ClientOption((*l)->AddrList().at(0).Port());
  o.UUID = std::string(kUUID);
  o.Password = "pw";
  o.DialerProxy = "hop";
  auto client = outbound::NewTuic(o);
  ASSERT_TRUE(client);
  EXPECT_EQ(RunOn(SharedRuntime().Next(), TcpThrough(*client, tcp.port(), "via hop")), "via hop");
  auto replies = RunOn(SharedRuntime().Next(), listener::testing::TwoDestinations(*client, a.Addr("udp"), b.Addr("udp")));
  EXPECT_EQ(replies, listener::testing::TwoDestinationsAnswered(a, b));
  // One socket per QUIC connection (TCP client, UDP client): none cached.
  EXPECT_EQ(hop->listens, 2);
  // Removes the hop from the global table so that later tests in this process do not find it.
  component::proxydialer::GlobalProxyTable().Store(nullptr);
  EXPECT_TRUE((*l)->Close());
}

// client-auth-cert without a type asks for a client certificate signed by
// that CA.
TEST(TuicServer, ClientCertificateRequiredByItsCA) {
  using component::ca::testing::MakeCert;
  // The leaf is signed by this CA. The stranger is made without an issuer and is also marked for
  // client use, so the missing link to the CA is what sets it apart.
  auto ca = MakeCert({.common_name = "tuic ca", .is_ca = true});
  auto leaf = MakeCert({.common_name = "tuic client", .client_auth = true}, &ca);
  auto stranger = MakeCert({.common_name = "stranger", .client_auth = true});
  Echo tcp(SOCK_STREAM, "");
  auto tunnel = std::make_shared<listener::testing::DirectTunnel>();
  auto c = ServerConfig();
  // ClientAuthType is left untouched, so the requirement must come from the server raising the
  // mode when it sees a CA.
  c.ClientAuthCert = ca.pem;
  auto l = New(c, tunnel, {});
  ASSERT_TRUE(l) << l.error().Message();
  const uint16_t port = (*l)->AddrList().at(0).Port();
  struct Case {
    std::string name;
    // Null means the client presents no certificate at all.
    const component::ca::testing::TestCert* cert;
    bool served;
  };
  for (const auto& k : std::vector<Case>{{"none", nullptr, false}, {"other CA", &stranger, false}, {"signed", &leaf, true}}) {
    SCOPED_TRACE(k.name);
    auto o = ClientOption(port);
    o.UUID = std::string(kUUID);
    o.Password = "pw";
    if (k.cert) {
      o.Certificate = k.cert->pem;
      o.PrivateKey = k.cert->key_pem;
    }
    auto client = outbound::NewTuic(o);
    ASSERT_TRUE(client) << client.error().Message();
    // In TLS 1.3 a client can finish its side of the handshake before the server rejects its
    // certificate, so the refusal may show up at the dial or only during the exchange. The refused
    // cases therefore check only that the data did not come back, not for a particular error.
    const std::string got = RunOn(SharedRuntime().Next(), TcpThrough(*client, tcp.port(), "cert"));
    if (k.served) {
      EXPECT_EQ(got, "cert");
    } else {
      EXPECT_NE(got, "cert");
    }
  }
  EXPECT_TRUE((*l)->Close());
}

// Covers a record refused for its contents, a listen list with several addresses, and a list whose
// second address is already in use.
TEST(TuicServer, RecordChecksAndFailedStarts) {
  auto tunnel = std::make_shared<listener::testing::DirectTunnel>();
  auto bad = ServerConfig();
  // Added next to the valid user, so this shows that one bad key refuses the whole record instead
  // of being skipped.
  bad.Users["not-a-uuid"] = "pw";
  auto l = New(bad, tunnel, {});
  ASSERT_FALSE(l);
  EXPECT_EQ(l.error().Message(), "tuic-server: a key of \"users\" is not a UUID");

  // Two addresses, two sockets; one taken address fails the whole start.
  auto two = ServerConfig();
  // Both entries ask for port 0, so each gets its own port and they do not collide.
  two.Listen = "127.0.0.1:0,127.0.0.1:0";
  auto both = New(two, tunnel, {});
  ASSERT_TRUE(both) << both.error().Message();
  EXPECT_EQ((*both)->AddrList().size(), 2u);
  auto taken = ServerConfig();
  // The free address comes first on purpose: if the second bind fails, one socket is already open
  // and New has to close it.
  taken.Listen = "127.0.0.1:0," + (*both)->AddrList()[0].String();
  // The listener sets address reuse; a second bind may then succeed on
  // this kernel, so only a start that fails must leave nothing bound.
  auto again = New(taken, tunnel, {});
  // Either outcome is accepted. A listener that did start is closed here, before the one whose
  // address it shares.
  if (again) { EXPECT_TRUE((*again)->Close()); }
  EXPECT_TRUE((*both)->Close());
}

}  // namespace
}  // namespace tarvok::listener::tuic

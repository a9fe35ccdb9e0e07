// An HTTP proxy port behind TLS with ECH keys: our client's ECH offer is
// opened and the inner name reaches the server; openssl s_client, which has
// no ECH, is served through the outer hello; a bad key set fails the start.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <gtest/gtest.h>

#include "adapter/inbound/inbound.h"
#include "common/net/testing.h"
#include "common/testutil/peer.h"
#include "component/ca/testing.h"
#include "component/ech/ech.h"
#include "component/tls/fingerprint.h"
#include "component/tls/verifier.h"
#include "lib/tls/ech.h"
#include "listener/echo_testing.h"
#include "listener/http/server.h"
#include "listener/http/testing.h"

namespace tarvok::listener::http {
namespace {

using namespace std::chrono_literals;
namespace testutil = common::testutil;
using common::net::testing::Await;
using common::net::testing::Worker;

// Everything one proxy start needs: a CA, a leaf signed by it, and an ECH key pair. Members are
// built in declaration order, so ca has to stay above leaf. The leaf covers both the outer and the
// inner name, so the certificate fits whichever hello the server ends up using.
struct EchServer {
  component::ca::testing::TestCert ca = component::ca::testing::MakeCA("ech root");
  component::ca::testing::TestCert leaf = component::ca::testing::MakeLeaf(ca, {"public.test", "secret.test"});
  lib::tls::ECHKeyPair key = *lib::tls::GenerateECHKeyPair(3, "public.test", 32);
  std::string KeysPEM() const { return component::ech::MarshalECHKeysPEM({{key.config.raw, key.private_key, false}}); }
  // Port 0 lets the system pick a free port; the test reads the real one back from the listener's
  // Address().
  AuthServer Server(std::string ech_key) const {
    AuthServer s;
    s.Enable = true;
    s.Listen = "127.0.0.1:0";
    s.Certificate = leaf.pem;
    s.PrivateKey = leaf.key_pem;
    s.EchKey = std::move(ech_key);
    return s;
  }
};

// A failed handshake comes back as text instead of a page, so the caller's search for "hello
// world" fails and prints the reason.
boost::asio::awaitable<std::string> Fetch(std::shared_ptr<component::tls::UConn> c, uint16_t page) {
  auto handshaking = c->Handshake({});
  auto st = co_await std::move(handshaking);
  if (!st) co_return "handshake: " + st.error().Message();
  // The absolute target makes this a proxy request: it travels inside TLS to the front end, which
  // fetches the page from the given loopback port.
  std::string req = fmt::format("GET http://127.0.0.1:{}/ HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n", page);
  auto writing = c->Write(std::as_bytes(std::span(req.data(), req.size())));
  (void)co_await std::move(writing);
  auto all = common::net::testing::ReadN(c, 200);
  co_return co_await std::move(all);
}

TEST(EchFrontEnd, OurClientIsOpenedAndOpensslIsServedThroughTheOuterHello) {
  adapter::inbound::SetAllowedIPs({*lib::netip::ParsePrefix("127.0.0.0/8")});
  EchServer e;
  auto tunnel = std::make_shared<listener::testing::DirectTunnel>();
  auto l = NewWithConfig(e.Server(e.KeysPEM()), tunnel, {adapter::inbound::WithInName("ech-http")});
  ASSERT_TRUE(l) << l.error().Message();
  auto port = static_cast<uint16_t>(std::stoi((*l)->Address().substr((*l)->Address().rfind(':') + 1)));
  auto ex = lib::runtime::Runtime::Default().Next();
  auto page_ln = *common::net::ListenTCP(ex, common::net::Address::IP("tcp", "127.0.0.1", 0));
  boost::asio::co_spawn(ex, listener::testing::OnePagePerConnection(page_ln), boost::asio::detached);
  uint16_t page = page_ln->Addr().Port();

  Worker w;
  auto raw = Await(w.ex(), common::net::DialTCP(w.ex(), common::net::Address::IP("tcp", "127.0.0.1", port)));
  ASSERT_TRUE(raw);
  auto pool = std::make_shared<component::ca::CertPool>();
  pool->AppendCertsFromPEM(e.ca.pem);
  auto cfg = std::make_shared<lib::tls::Config>();
  cfg->server_name = "secret.test";
  cfg->root_verifier = component::tls::NewPoolVerifier(pool, true);
  // The client gets the public config alone; the private key goes into the server's PEM.
  cfg->encrypted_client_hello_config_list = lib::tls::MarshalECHConfigList({e.key.config.raw});
  auto c = component::tls::UClient(*raw, cfg, component::tls::HelloChromeAuto());
  ASSERT_TRUE(c);
  std::string got = Await(w.ex(), Fetch(*c, page), 60s);
  EXPECT_NE(got.find("hello world"), std::string::npos) << got;
  // The page by itself would not prove ECH, since the leaf also covers the outer name. The engine
  // state shows that the offer was accepted.
  EXPECT_TRUE((*c)->EngineState().ech_accepted);
  EXPECT_EQ((*c)->EngineState().server_name, "secret.test");

  // GTEST_SKIP returns from the test body, so the ECH half above has been checked by then.
  if (testutil::FindProgram("openssl").empty()) GTEST_SKIP() << "openssl not installed";
  testutil::TempDir dir("ech-front");
  auto ca_file = dir.Write("ca.pem", e.ca.pem);
  // The doubled backslashes leave \r\n for the shell's printf to expand. -quiet also keeps
  // s_client reading after its input ends, and 2>&1 puts its errors into the output shown on
  // failure.
  auto r = testutil::RunShell(
      fmt::format("printf 'GET http://127.0.0.1:{}/ HTTP/1.1\\r\\nHost: x\\r\\nConnection: close\\r\\n\\r\\n' | "
                  "openssl s_client -quiet -connect 127.0.0.1:{} -servername public.test -CAfile {} -verify_return_error 2>&1",
                  page, port, ca_file.string()),
      30s);
  EXPECT_NE(r.output.find("hello world"), std::string::npos) << r.output;
  (void)(*l)->Close();
  (void)page_ln->Close();
}

TEST(EchFrontEnd, BadKeySetFailsTheListenerWithoutItsText) {
  EchServer e;
  auto tunnel = std::make_shared<listener::testing::DirectTunnel>();
  const std::string broken = "-----BEGIN ECH KEYS-----\nAAAg\n-----END ECH KEYS-----\n";
  auto l = NewWithConfig(e.Server(broken), tunnel, {adapter::inbound::WithInName("ech-http")});
  ASSERT_FALSE(l);
  // Comparing the whole message shows that the key text is not echoed and that inline PEM was not
  // tried as a file name.
  EXPECT_EQ(l.error().Message(),
            "parse ECH keys failed, maybe format error:parse ECH keys: error parsing config, or path error: "
            "inline PEM text is not read as a path");
}

}  // namespace
}  // namespace tarvok::listener::http

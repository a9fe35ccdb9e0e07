/*
 * Exercises StreamTLSConn and ClientContextCache over TCP pairs, with the client and the server on
 * separate workers. Serve plays the peer: it handshakes with the certificate from Server and
 * echoes four bytes, which shows that a returned connection carries data both ways. The cases
 * cover pinning, a fingerprinted hello, the refusals of REALITY and ECH settings, and the reuse of
 * one context.
 */
#include "transport/vmess/tls.h"

#include <gtest/gtest.h>

#include "common/net/testing.h"
#include "component/ca/keypair.h"
#include "component/tls/conn.h"

namespace tarvok::transport::vmess {
namespace {

namespace asio = boost::asio;
namespace net = common::net;
using net::testing::Await;
using net::testing::Bytes;
using net::testing::ReadN;
using net::testing::TcpPair;

struct ServerPair {
  component::ca::RandomKeyPair pem;
  std::shared_ptr<component::ca::Config> cfg;
};

const ServerPair& Server() {
  // Built once on first use and never freed, so every case meets the same certificate and the pin
  // taken from pem.fingerprint matches what Serve presents.
  static const ServerPair* s = [] {
    auto out = new ServerPair;
    out->pem = *component::ca::NewRandomTLSKeyPair("p256");
    out->cfg = std::make_shared<component::ca::Config>();
    out->cfg->certificates = {*component::ca::X509KeyPair(out->pem.cert_pem, out->pem.key_pem)};
    out->cfg->next_protos = {"h2", "http/1.1"};
    return out;
  }();
  return *s;
}

// Serves one handshake and echoes four bytes.
asio::awaitable<Status> Serve(std::shared_ptr<net::Conn> raw) {
  // Each call wraps its own raw connection, while the configuration is shared by all of them.
  auto tc = component::tls::Server(raw, Server().cfg);
  if (!tc) co_return lib::runtime::Fail(tc.error());
  auto handshake = (*tc)->Handshake({});
  auto shook = co_await std::move(handshake);
  if (!shook) co_return shook;
  auto read = ReadN(*tc, 4);
  std::string got = co_await std::move(read);
  auto write = (*tc)->Write(Bytes(got));
  auto written = co_await std::move(write);
  if (!written) co_return lib::runtime::Fail(written.error());
  co_return Status{};
}

class StreamTLSConnTest : public ::testing::Test {
 protected:
  net::testing::Worker client_;
  net::testing::Worker server_;
};

TEST_F(StreamTLSConnTest, HandshakeTable) {
  auto ech = std::make_shared<ECHClient>();
  // The lookup fails with the bare text only; the "resolve ECH config error: " prefix expected in
  // the table has to be added on the way up.
  ech->GetEncryptedClientHelloConfigList = [](lib::runtime::Context,
                                              std::string) -> asio::awaitable<lib::runtime::Result<std::vector<uint8_t>>> {
    co_return lib::runtime::Fail("no HTTPS record");
  };
  // Leaves the lookup function empty, which takes the early refusal in ClientHandle rather than
  // the failed lookup above.
  auto unsourced = std::make_shared<ECHClient>();
  auto reality = std::make_shared<RealityClient>();
  struct Case {
    std::string name;
    std::string fingerprint;
    std::string pin;
    std::shared_ptr<const ECHClient> ech;
    std::shared_ptr<const RealityClient> reality;
    std::string error;  // a part of it; empty: the stream works
  } cases[] = {
      {"platform TLS, pinned", "", Server().pem.fingerprint, nullptr, nullptr, ""},
      {"fingerprinted hello", "chrome", Server().pem.fingerprint, nullptr, nullptr, ""},
      {"wrong pin", "", std::string(64, 'a'), nullptr, nullptr, "fingerprint"},
      {"REALITY without a known hello", "no-such-browser", "", nullptr, reality, "REALITY"},
      {"REALITY with no hello at all", "none", "", nullptr, reality, "client-fingerprint"},
      {"ECH list not found", "none", "", ech, nullptr, "resolve ECH config error: no HTTPS record"},
      {"ECH without a list source", "chrome", "", unsourced, nullptr, "resolve ECH config error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto pair = TcpPair(client_.ex(), server_.ex());
    std::future<Status> served;
    // The REALITY and ECH rows all fail before a hello is sent. A server started for them would
    // sit waiting for one, so it runs only for the other rows.
    bool handshakes = c.reality == nullptr && c.ech == nullptr;
    if (handshakes) served = asio::co_spawn(server_.ex(), Serve(pair.server), asio::use_future);
    TLSConfig cfg;
    cfg.Host = "server.test";
    cfg.SkipCertVerify = true;
    // The pin is set together with SkipCertVerify, so the "wrong pin" row shows that skipping
    // verification does not switch the pin check off.
    cfg.FingerPrint = c.pin;
    cfg.ClientFingerprint = c.fingerprint;
    cfg.ECH = c.ech;
    cfg.Reality = c.reality;
    auto conn = Await(client_.ex(), StreamTLSConn({}, pair.client, cfg));
    if (!c.error.empty()) {
      ASSERT_FALSE(conn.has_value());
      // Looks for a part of the message, since the full text may carry more detail than the row
      // names.
      EXPECT_NE(conn.error().Message().find(c.error), std::string::npos) << conn.error().Message();
      (void)pair.client->Close();
      // Waits for the server only after the client side was closed; otherwise Serve could still be
      // waiting for the client and get() would block. Its status is dropped because a refused
      // handshake may end either way on the server.
      if (handshakes) (void)served.get();
      continue;
    }
    ASSERT_TRUE(conn.has_value()) << conn.error().Message();
    ASSERT_TRUE(Await(client_.ex(), (*conn)->Write(Bytes(std::string("ping")))).has_value());
    EXPECT_EQ(Await(client_.ex(), ReadN(*conn, 4)), "ping");
    // Collected after the echo arrived, so a failure inside Serve is reported with its own
    // message.
    auto st = served.get();
    EXPECT_TRUE(st.has_value()) << st.error().Message();
  }
}

// One cache serves every plain handshake of a carrier with one context; a
// context that cannot be made is not kept.
TEST_F(StreamTLSConnTest, PlainHandshakesShareOneContext) {
  auto cache = std::make_shared<ClientContextCache>();
  auto unusable = std::make_shared<component::ca::Config>();  // no name, verifying
  // Uses the still empty cache first: if the failure were kept, the handshakes below could not
  // succeed through the same cache.
  EXPECT_FALSE(cache->Get(unusable).has_value());
  // The first round makes the context and the second finds it in the cache; both must still carry
  // data.
  for (int i = 0; i < 2; ++i) {
    auto pair = TcpPair(client_.ex(), server_.ex());
    auto served = asio::co_spawn(server_.ex(), Serve(pair.server), asio::use_future);
    TLSConfig cfg;
    cfg.Host = "server.test";
    cfg.SkipCertVerify = true;
    cfg.FingerPrint = Server().pem.fingerprint;
    cfg.Cache = cache;
    auto conn = Await(client_.ex(), StreamTLSConn({}, pair.client, cfg));
    ASSERT_TRUE(conn.has_value()) << conn.error().Message();
    ASSERT_TRUE(Await(client_.ex(), (*conn)->Write(Bytes(std::string("ping")))).has_value());
    EXPECT_EQ(Await(client_.ex(), ReadN(*conn, 4)), "ping");
    EXPECT_TRUE(served.get().has_value());
  }
  // The configuration that failed above now succeeds, which is possible only because the kept
  // context is returned without reading cfg.
  auto first = cache->Get(unusable);
  // A third, different configuration must give the same pointer as well.
  auto again = cache->Get(Server().cfg);
  ASSERT_TRUE(first.has_value() && again.has_value());
  EXPECT_EQ(first->get(), again->get()) << "the context made by the first handshake is kept";
}

// Compares with the sentinel by Is rather than by text, so the error has to come through
// StreamTLSConn with its identity intact. No server is started, since the refusal comes before any
// TLS traffic.
TEST_F(StreamTLSConnTest, RealityWithoutFingerprintIsTheSentinel) {
  auto pair = TcpPair(client_.ex(), server_.ex());
  TLSConfig cfg;
  cfg.Host = "h";
  cfg.ClientFingerprint = "none";
  cfg.Reality = std::make_shared<RealityClient>();
  auto conn = Await(client_.ex(), StreamTLSConn({}, pair.client, cfg));
  ASSERT_FALSE(conn.has_value());
  EXPECT_TRUE(Is(conn.error(), ErrRealityNeedsFingerprint()));
}

}  // namespace
}  // namespace tarvok::transport::vmess

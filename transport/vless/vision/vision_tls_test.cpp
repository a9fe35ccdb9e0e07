// Vision over both TLS implementations: each exposes what it holds, so the
// switch to the raw connection loses no byte whoever reads ahead.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "common/net/testing.h"
#include "component/ca/ca.h"
#include "component/ca/testing.h"
#include "component/tls/conn.h"
#include "component/tls/fingerprint.h"
#include "component/tls/uconn.h"
#include "transport/vless/vision/conn.h"

namespace tarvok::transport::vless::vision {
namespace {

namespace asio = boost::asio;
namespace tls = component::tls;
using common::net::testing::Await;
using common::net::testing::ReadN;
using common::net::testing::TcpPair;
using common::net::testing::Worker;

// Both ends must be given the same id, because a reader refuses a first frame that carries another
// one.
const UUID kUUID = {9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 1, 2, 3, 4, 5, 6};

struct Pki {
  // Must stay declared before server: members are initialized in this order, and the leaf is
  // signed with this CA.
  component::ca::testing::TestCert ca = component::ca::testing::MakeCA("v root");
  component::ca::testing::TestCert server = component::ca::testing::MakeLeaf(ca, {"server.test"}, {});
};
// Built at the first call and kept until the process exits, so clients and servers share one CA;
// certificates from two separate sets would not verify.
Pki& P() {
  static Pki* pki = new Pki();
  return *pki;
}

// Trusts the test CA alone and asks for the name in the leaf certificate, so verification really
// takes place.
component::ca::Config ClientConfig() {
  component::ca::Config cfg;
  cfg.server_name = "server.test";
  cfg.root_cas = std::make_shared<component::ca::CertPool>();
  cfg.root_cas->AppendCertsFromPEM(P().ca.pem);
  return cfg;
}

// The engine takes its own config type, so an empty base config is converted first and the
// converted key pair is added after.
std::shared_ptr<lib::tls::Config> EngineServerConfig() {
  component::ca::Config base;
  auto cfg = *tls::UConfig(base);
  cfg->certificates.push_back(*tls::UCertificate(*component::ca::X509KeyPair(P().server.pem, P().server.key_pem)));
  return cfg;
}

enum class Impl { kOpenSSL, kEngine };

// max_version affects the engine branch alone and the OpenSSL branch ignores it, so a test that
// needs a version cap must ask for kEngine.
Result<std::shared_ptr<tls::TLSConn>> MakeClient(Impl impl, std::shared_ptr<common::net::Conn> raw,
                                                 uint16_t max_version = 0) {
  auto cfg = ClientConfig();
  if (impl == Impl::kOpenSSL) return tls::Client(raw, std::make_shared<component::ca::Config>(cfg));
  auto ucfg = *tls::UConfig(cfg);
  ucfg->max_version = max_version;
  auto c = tls::NewUClient(raw, ucfg, {});
  if (!c) return Fail(c.error());
  return std::shared_ptr<tls::TLSConn>(*c);
}

Result<std::shared_ptr<tls::TLSConn>> MakeServer(Impl impl, std::shared_ptr<common::net::Conn> raw) {
  if (impl == Impl::kOpenSSL) {
    auto cfg = std::make_shared<component::ca::Config>();
    cfg->certificates = {*component::ca::X509KeyPair(P().server.pem, P().server.key_pem)};
    return tls::Server(raw, cfg);
  }
  auto c = tls::NewUServer(raw, EngineServerConfig());
  if (!c) return Fail(c.error());
  return std::shared_ptr<tls::TLSConn>(*c);
}

// Holds the connection by value, which keeps it alive while the spawned handshake runs.
asio::awaitable<Status> Shake(std::shared_ptr<tls::TLSConn> c) {
  auto handshake = c->Handshake({});
  co_return co_await std::move(handshake);
}

std::vector<uint8_t> Record(uint8_t type, size_t n, uint8_t fill) {
  std::vector<uint8_t> b = {type, 0x03, 0x03, static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n)};
  b.resize(5 + n, fill);
  return b;
}
// The body is 6 + 32 + 1 + 32 + 11 = 82 bytes and the record 87, enough for Filter to read the
// suite at offset 76. 82 fits one byte, so the high length byte is a constant zero. Suite 0x1301
// with the TLS 1.3 extension is what turns direct mode on.
std::vector<uint8_t> ServerHello13() {
  std::vector<uint8_t> body = {0x02, 0, 0, 0, 0x03, 0x03};
  body.resize(body.size() + 32, 0x11);
  body.push_back(32);  // session id
  body.resize(body.size() + 32, 0x22);
  body.insert(body.end(), {0x13, 0x01, 0x00, 0x00, 0x06, 0x00, 0x2B, 0x00, 0x02, 0x03, 0x04});
  std::vector<uint8_t> rec = {0x16, 0x03, 0x03, 0, static_cast<uint8_t>(body.size())};
  rec.insert(rec.end(), body.begin(), body.end());
  return rec;
}
// A view of v, which must outlive the write that uses it.
std::span<const std::byte> B(const std::vector<uint8_t>& v) { return std::as_bytes(std::span(v)); }

// Owns its copy of the records, so the views passed to Write stay valid across the suspensions.
// Writing one after the other keeps the stream in order, and the first error ends it.
asio::awaitable<Status> WriteAll(std::shared_ptr<Conn> c, std::vector<std::vector<uint8_t>> writes) {
  for (const auto& w : writes) {
    auto writing = c->Write(B(w));
    if (auto n = co_await std::move(writing); !n) co_return Fail(n.error());
  }
  co_return Status{};
}

TEST(VisionOverTLS, DirectModeThroughEitherImplementation) {
  Worker w;
  for (Impl ci : {Impl::kOpenSSL, Impl::kEngine}) {
    for (Impl si : {Impl::kOpenSSL, Impl::kEngine}) {
      // The client's implementation comes first and 0 means kOpenSSL, so "0/1" is an OpenSSL
      // client against an engine server.
      SCOPED_TRACE(std::to_string(int(ci)) + "/" + std::to_string(int(si)));
      auto pair = TcpPair(w.ex(), w.ex());
      auto client_tls = *MakeClient(ci, pair.client);
      auto server_tls = *MakeServer(si, pair.server);
      // Spawned before the client's handshake is awaited, since neither side can finish alone.
      auto accepted = asio::co_spawn(w.ex(), Shake(server_tls), asio::use_future);
      ASSERT_TRUE(Await(w.ex(), Shake(client_tls)));
      ASSERT_TRUE(accepted.get());
      auto client = NewConn(client_tls, client_tls.get(), kUUID);
      auto server = NewConn(server_tls, server_tls.get(), kUUID);
      ASSERT_TRUE(client && server) << (client ? server.error().Message() : client.error().Message());

      // This header, 16 03 03, matches Filter's server pattern at offset 0, which is where is_tls
      // gets set. The type byte is 1 and not 2, so no ServerHello is counted from it.
      auto hello = Record(0x16, 200, 1);
      hello[5] = 1;
      auto got = asio::co_spawn(w.ex(), ReadN(*server, hello.size()), asio::use_future);
      ASSERT_TRUE(Await(w.ex(), (*client)->Write(B(hello))));
      ASSERT_EQ(got.get().size(), hello.size());
      auto sh = ServerHello13();
      got = asio::co_spawn(w.ex(), ReadN(*client, sh.size()), asio::use_future);
      ASSERT_TRUE(Await(w.ex(), (*server)->Write(B(sh))));
      ASSERT_EQ(got.get().size(), sh.size());
      // The client learned this by reading the ServerHello as frame content, not by writing it.
      ASSERT_TRUE((*client)->Traffic().enable_xtls);

      // The direct frame and raw records right behind it, before the server
      // reads: its TLS layer has read some of the raw bytes with the frame.
      std::vector<std::vector<uint8_t>> writes = {Record(0x17, 40, 2), Record(0x17, 3000, 3), Record(0x17, 20, 4)};
      // The three records make 45 + 3005 + 25 = 3075 bytes. The first ends framing with the direct
      // command, so the other two bypass the outer TLS.
      std::string want;
      for (const auto& x : writes) want.append(x.begin(), x.end());
      ASSERT_TRUE(Await(w.ex(), WriteAll(*client, writes)));
      EXPECT_TRUE((*client)->WritesDirect());
      // A byte left behind in the server's TLS layer would make this come up short, and one
      // drained in the wrong order would make it differ.
      EXPECT_EQ(Await(w.ex(), ReadN(*server, want.size())), want);
      // And back, the same way.
      ASSERT_TRUE(Await(w.ex(), WriteAll(*server, writes)));
      EXPECT_EQ(Await(w.ex(), ReadN(*client, want.size())), want);
      // One more record each way: by now both readers are on the raw
      // connection.
      auto last = Record(0x17, 10, 5);
      ASSERT_TRUE(Await(w.ex(), WriteAll(*client, {last})));
      EXPECT_EQ(Await(w.ex(), ReadN(*server, last.size())).size(), last.size());
      ASSERT_TRUE(Await(w.ex(), WriteAll(*server, {last})));
      EXPECT_EQ(Await(w.ex(), ReadN(*client, last.size())).size(), last.size());
      // Checked after the extra records, because a reader may still be working through held bytes
      // before that.
      EXPECT_TRUE((*server)->ReadsDirect());
      EXPECT_TRUE((*client)->ReadsDirect());
      (void)(*client)->Close();
      (void)(*server)->Close();
    }
  }
}

TEST(VisionOverTLS, RefusesAnOuterTLS12) {
  Worker w;
  auto pair = TcpPair(w.ex(), w.ex());
  // 0x0303 caps the client at TLS 1.2, which both sides then negotiate.
  auto client_tls = *MakeClient(Impl::kEngine, pair.client, 0x0303);
  auto server_tls = *MakeServer(Impl::kOpenSSL, pair.server);
  auto accepted = asio::co_spawn(w.ex(), Shake(server_tls), asio::use_future);
  ASSERT_TRUE(Await(w.ex(), Shake(client_tls)));
  ASSERT_TRUE(accepted.get());
  // The two ends use different implementations, so the loop checks that each reports its version
  // through SecureLayer and that NewConn refuses both.
  for (auto c : {client_tls, server_tls}) {
    EXPECT_EQ(c->State().version, "TLSv1.2");
    EXPECT_EQ(dynamic_cast<common::net::SecureLayer*>(c.get())->LayerTLSVersion(), 0x0303);
    auto v = NewConn(c, c.get(), kUUID);
    ASSERT_FALSE(v);
    EXPECT_EQ(v.error().Message(), "XTLS Vision based on TLS 1.3 outer connection");
  }
}

}  // namespace
}  // namespace tarvok::transport::vless::vision

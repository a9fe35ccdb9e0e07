#include "component/tls/reality.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "common/net/testing.h"
#include "component/ca/ca.h"
#include "component/ca/testing.h"
#include "component/tls/fingerprint.h"
#include "lib/crypto/kex.h"
#include "lib/tls/reality.h"

namespace tarvok::component::tls {
namespace {

using namespace std::chrono_literals;
using common::net::testing::Await;
using common::net::testing::TcpPair;
using common::net::testing::Worker;
namespace asio = boost::asio;
namespace net = common::net;

TEST(RealityClient, ChromeSwapRule) {
  struct Case {
    HelloID id;
    bool support_mlkem;
    HelloID want;
  };
  const Case cases[] = {
      {HelloChromeAuto(), false, HelloChrome120()},
      {HelloChromeAuto(), true, HelloChromeAuto()},
      {HelloChrome120(), false, HelloChrome120()},
      {{"Firefox", "120", {}, {}}, false, {"Firefox", "120", {}, {}}},
      // Another seed or weights is another identity: never replaced.
      {{"Chrome", "133", std::array<uint8_t, 32>{}, {}}, false, {"Chrome", "133", std::array<uint8_t, 32>{}, {}}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(detail::RealityHelloID(c.id, c.support_mlkem), c.want) << c.id.client << " " << c.id.version;
  }
}

// A site that completes TLS with a certificate the client trusts and then
// never answers a request: the fallback must still let go of the socket.
TEST(RealityClient, FallbackToASilentSiteIsBounded) {
  detail::SetFallbackResponseTimeout(200ms);
  auto ca = ca::testing::MakeCA("silent root");
  auto leaf = ca::testing::MakeLeaf(ca, {"silent.test"});
  ASSERT_TRUE(ca::AddCertificate(ca.pem));
  Worker w;
  auto [client, server] = TcpPair(w.ex(), w.ex());
  auto scfg = std::make_shared<lib::tls::Config>();
  scfg->certificates = {*UCertificate(*ca::X509KeyPair(leaf.pem, leaf.key_pem))};
  scfg->next_protos = {"h2"};
  auto srv = NewUServer(server, scfg);
  ASSERT_TRUE(srv);
  auto served = boost::asio::co_spawn(w.ex(), (*srv)->Handshake({}), boost::asio::use_future);

  auto cfg = std::make_shared<lib::tls::Config>();
  cfg->server_name = "silent.test";
  RealityConfig rc;
  rc.PublicKey[0] = 9;
  auto got = Await(w.ex(), GetRealityConn({}, client, HelloChromeAuto(), cfg, rc));
  ASSERT_FALSE(got);
  EXPECT_TRUE(Is(got.error(), ErrRealityAuthenticationFailed())) << got.error().Message();
  ASSERT_TRUE(served.get());
  // The server reads the GET and then waits; the client side closes.
  auto drained = Await(w.ex(), common::net::testing::ReadAll(*srv), 30s);
  EXPECT_NE(drained.data.size(), 0u) << "the fallback request arrived";
  ca::ResetCertificate();
  detail::SetFallbackResponseTimeout(15s);
}


// The hello our client sends, as the server takes it apart: the token
// opens under the key the server derives from its private key and the
// hello's own share, carries the short ID and the time, and is bound to
// every other byte of the hello.
TEST(RealityClient, SealedHelloOpensOnlyForTheServersKey) {
  std::vector<uint8_t> priv(32);
  ASSERT_TRUE(lib::crypto::RandomBytes(priv));
  RealityConfig rc;
  rc.PublicKey = *lib::crypto::X25519PublicKey(priv);
  rc.ShortID = {0xab, 0xcd, 0, 0, 0, 0, 0, 0};
  struct Case {
    const char* what;
    HelloID id;
    bool drop_x25519;  // keep only the shares that are not X25519
    bool no_keys;
    const char* error;  // empty: seals
  };
  const Case cases[] = {
      {"classical X25519 share", HelloChrome120(), false, false, ""},
      {"hybrid and classical shares", HelloChromeAuto(), false, false, ""},
      {"no share kept", HelloChrome120(), false, true, "nil keyShareKeys"},
      {"no X25519 key", HelloChrome120(), true, false, "nil ecdheKey"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto wire = std::make_shared<net::testing::ScriptConn>(std::vector<std::string>{});
    auto cfg = std::make_shared<lib::tls::Config>();
    cfg->server_name = "a.test";
    auto made = UClient(wire, cfg, c.id);
    ASSERT_TRUE(made) << made.error().Message();
    ASSERT_TRUE((*made)->BuildHandshakeState());
    lib::tls::BuiltHello& hello = *(*made)->Hello();
    std::vector<lib::tls::KeyShareKey> keys = (*made)->KeyShareKeys();
    if (c.no_keys) keys.clear();
    if (c.drop_x25519) {
      for (auto& k : keys) k.group = lib::tls::kGroupSecp256r1;
    }
    auto auth = detail::SealRealityHello(hello, keys, rc, 1'700'000'000);
    if (*c.error != 0) {
      ASSERT_FALSE(auth);
      EXPECT_EQ(auth.error().Message(), c.error);
      EXPECT_TRUE(Is(auth.error(), detail::ErrNoX25519Share()));
      continue;
    }
    ASSERT_TRUE(auth) << auth.error().Message();
    // The server's side, from the bytes alone.
    auto parsed = lib::tls::ParseClientHello(std::span<const uint8_t>(hello.raw).subspan(4));
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->session_id, hello.msg.session_id) << "raw and msg carry the same session ID";
    auto shared = lib::crypto::X25519(priv, lib::tls::ClientX25519Share(*parsed));
    ASSERT_TRUE(shared);
    auto server_auth = lib::tls::RealityAuthKey(*shared, parsed->random);
    EXPECT_TRUE(std::equal(server_auth.begin(), server_auth.end(), auth->begin(), auth->end()));
    auto zeroed = lib::tls::ZeroSessionID(hello.raw);
    auto plain = lib::tls::OpenRealitySessionID(server_auth, parsed->random, parsed->session_id, zeroed);
    ASSERT_TRUE(plain);
    auto token = lib::tls::ParseRealityPlaintext(*plain);
    EXPECT_EQ(token.short_id, rc.ShortID);
    EXPECT_EQ(token.unix_seconds, 1'700'000'000u);
    // Any other byte of the hello changed, and the token no longer opens.
    zeroed[zeroed.size() - 1] ^= 1;
    EXPECT_FALSE(lib::tls::OpenRealitySessionID(server_auth, parsed->random, parsed->session_id, zeroed));
    // Nor under another server's key.
    std::vector<uint8_t> other(32, 7);
    auto wrong = lib::crypto::X25519(other, lib::tls::ClientX25519Share(*parsed));
    ASSERT_TRUE(wrong);
    EXPECT_FALSE(lib::tls::OpenRealitySessionID(lib::tls::RealityAuthKey(*wrong, parsed->random), parsed->random,
                                                parsed->session_id, lib::tls::ZeroSessionID(hello.raw)));
  }
}

// Where the relay below cuts or damages the server's answer: a point of
// the n-th record (0: ServerHello, 1: ChangeCipherSpec, 2: the first
// encrypted record).
struct AnswerCut {
  const char* what;
  size_t record;
  enum At { kStart, kInHeader, kAfterHeader, kHalf } at;
  bool flip;  // damage the byte there and go on, instead of ending there
};

// The offset of cut in the records of got, once their headers are in.
std::optional<size_t> CutOffset(const std::string& got, const AnswerCut& cut) {
  size_t start = 0;
  for (size_t i = 0; i < cut.record; ++i) {
    if (got.size() < start + 5) return std::nullopt;
    start += 5 + (size_t{uint8_t(got[start + 3])} << 8 | uint8_t(got[start + 4]));
  }
  switch (cut.at) {
    case AnswerCut::kStart: return start;
    case AnswerCut::kInHeader: return start + 3;
    case AnswerCut::kAfterHeader: return start + 5;
    case AnswerCut::kHalf:
      if (got.size() < start + 5) return std::nullopt;
      return start + 5 + (size_t{uint8_t(got[start + 3])} << 8 | uint8_t(got[start + 4])) / 2;
  }
  return std::nullopt;
}

asio::awaitable<void> Pipe(std::shared_ptr<net::Conn> from, std::shared_ptr<net::Conn> to) {
  std::byte buf[4096];
  for (;;) {
    auto reading = from->Read(buf);
    auto n = co_await std::move(reading);
    if (!n) break;
    auto writing = to->Write(std::span(buf, *n));
    if (!co_await std::move(writing)) break;
  }
  (void)to->Close();
}

// Passes the server's answer to the client up to the cut, then ends the
// client's stream (or flips the byte there and relays the rest).
asio::awaitable<void> Answer(std::shared_ptr<net::Conn> server, std::shared_ptr<net::Conn> client, AnswerCut cut) {
  std::string got;
  std::byte buf[4096];
  std::optional<size_t> at;
  while (!(at = CutOffset(got, cut)) || got.size() <= *at) {
    auto reading = server->Read(buf);
    auto n = co_await std::move(reading);
    if (!n) break;
    got.append(reinterpret_cast<const char*>(buf), *n);
  }
  if (!at || got.size() <= *at) {
    ADD_FAILURE() << "the server's answer ended before the cut";
    (void)client->Close();
    co_return;
  }
  if (cut.flip) got[*at] = static_cast<char>(got[*at] ^ 0x01);
  const std::string sent = cut.flip ? got : got.substr(0, *at);
  auto writing = client->Write(net::testing::Bytes(sent));
  (void)co_await std::move(writing);
  if (!cut.flip) {
    (void)client->Close();
    (void)server->Close();
    co_return;
  }
  auto rest = Pipe(server, client);
  co_await std::move(rest);
}

TEST(RealityClient, CutOrDamagedAnswersFailTheHandshake) {
  auto ca = ca::testing::MakeCA("cut root");
  auto leaf = ca::testing::MakeLeaf(ca, {"cut.test"});
  ASSERT_TRUE(ca::AddCertificate(ca.pem));
  auto scfg = std::make_shared<lib::tls::Config>();
  scfg->certificates = {*UCertificate(*ca::X509KeyPair(leaf.pem, leaf.key_pem))};
  const AnswerCut cuts[] = {
      {"before any byte", 0, AnswerCut::kStart, false},
      {"inside the first header", 0, AnswerCut::kInHeader, false},
      {"after the first header", 0, AnswerCut::kAfterHeader, false},
      {"inside the ServerHello", 0, AnswerCut::kHalf, false},
      {"after the ServerHello", 1, AnswerCut::kStart, false},
      {"after the ChangeCipherSpec", 2, AnswerCut::kStart, false},
      {"inside the first encrypted record", 2, AnswerCut::kHalf, false},
      {"a damaged ServerHello", 0, AnswerCut::kHalf, true},
      {"a damaged encrypted record", 2, AnswerCut::kHalf, true},
  };
  for (const AnswerCut& cut : cuts) {
    SCOPED_TRACE(cut.what);
    Worker w;
    auto [client, relay_client] = TcpPair(w.ex(), w.ex());
    auto [relay_server, server] = TcpPair(w.ex(), w.ex());
    auto srv = NewUServer(server, scfg);
    ASSERT_TRUE(srv);
    auto served = asio::co_spawn(w.ex(), (*srv)->Handshake({}), asio::use_future);
    lib::runtime::Spawn(w.ex(), Pipe(relay_client, relay_server));
    auto answered = asio::co_spawn(w.ex(), Answer(relay_server, relay_client, cut), asio::use_future);
    auto cfg = std::make_shared<lib::tls::Config>();
    cfg->server_name = "cut.test";
    RealityConfig rc;
    rc.PublicKey[0] = 9;
    auto got = Await(w.ex(), GetRealityConn({}, client, HelloChrome120(), cfg, rc));
    ASSERT_FALSE(got);
    EXPECT_FALSE(HandedToFallback(got.error())) << got.error().Message();
    if (!cut.flip) {
      EXPECT_TRUE(Is(got.error(), cut.record == 0 && cut.at == AnswerCut::kStart ? lib::runtime::ErrEOF()
                                                                                 : lib::runtime::ErrUnexpectedEOF()))
          << got.error().Message();
    }
    (void)client->Close();
    (void)server->Close();
    ASSERT_EQ(answered.wait_for(10s), std::future_status::ready);
    ASSERT_EQ(served.wait_for(10s), std::future_status::ready);
    EXPECT_FALSE(served.get());
    (void)relay_client->Close();
    (void)relay_server->Close();
  }
  ca::ResetCertificate();
}

}  // namespace
}  // namespace tarvok::component::tls

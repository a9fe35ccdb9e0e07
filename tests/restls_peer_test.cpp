// Our Restls client against a test-only Restls server written here from the
// protocol description, with openssl s_server on 127.0.0.1 as the real
// site: the server checks the hello's proof (TLS 1.3) or the slot of the
// curve the site picked against the client's ECDHE point (TLS 1.2), relays
// the handshake (masking the site's first encrypted record: TLS 1.3's
// EncryptedExtensions, TLS 1.2's Finished past a zero GCM nonce), counts
// the site's records after the client's Finished, takes the client's
// first data record (bound to that Finished in TLS 1.3), then echoes data
// in records and answers questions.
#include <atomic>
#include <chrono>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "common/net/tcp.h"
#include "common/net/testing.h"
#include "common/testutil/peer.h"
#include "component/ca/ca.h"
#include "component/ca/testing.h"
#include "lib/tls/restls.h"
#include "transport/restls/restls.h"
#include "transport/shadowtls/peer_testing.h"

namespace tarvok::tests {
namespace {

namespace asio = boost::asio;
namespace net = common::net;
namespace ltls = lib::tls;
namespace tu = common::testutil;
using namespace asio::experimental::awaitable_operators;
using lib::runtime::Fail;
using lib::runtime::Result;
using net::testing::Await;
using net::testing::Worker;
using Dir = ltls::RestlsDirection;
using transport::shadowtls::testing::ReadRecord;
constexpr auto Send = transport::shadowtls::testing::SendBytes;

constexpr char kPassword[] = "restls secret";

struct Counters {
  std::atomic<int> switched{0};
  std::atomic<int> tickets{0};
  std::atomic<int> nonced{0};  // switched with the client's explicit nonces (AES-GCM)
};

// One connection of the test server.
asio::awaitable<void> Serve(std::shared_ptr<net::Conn> client, uint16_t site_port,
                            std::shared_ptr<Counters> counters) {
  const auto key = ltls::RestlsTrafficKey(kPassword);
  auto ex = co_await asio::this_coro::executor;
  auto dialing = net::DialTCP(ex, net::Address::IP("tcp", "127.0.0.1", site_port));
  auto site = co_await std::move(dialing);
  if (!site) co_return;
  auto reading = ReadRecord(client);
  auto hello = co_await std::move(reading);
  if (!hello) co_return;
  const ltls::ByteView hello_msg = ltls::ByteView(*hello).subspan(5);
  const bool ours13 = ltls::CheckRestlsSessionID(key, hello_msg);
  bool ours12 = false;  // known at the ClientKeyExchange
  auto forwarding = Send(*site, *hello);
  (void)co_await std::move(forwarding);
  ltls::Random sr{};
  bool have_sr = false, site_ccs = false, masked = false, finished_seen = false, switched = false;
  bool gcm = false, server_nonce = false;
  uint16_t group = 0;
  ltls::Bytes site_handshake;  // the site's plaintext handshake messages
  uint64_t s2c = 0;
  ltls::Bytes finished, first;
  uint8_t first_asked = 0;
  auto down = [&]() -> asio::awaitable<void> {
    for (;;) {
      auto next = ReadRecord(*site);
      auto r = co_await std::move(next);
      if (!r || switched) co_return;
      if ((*r)[0] == 0x16 && !site_ccs) {
        site_handshake.insert(site_handshake.end(), r->begin() + 5, r->end());
        for (size_t at = 0; at + 4 <= site_handshake.size();) {
          const size_t len = size_t(site_handshake[at + 1]) << 16 | size_t(site_handshake[at + 2]) << 8 |
                             site_handshake[at + 3];
          if (at + 4 + len > site_handshake.size()) break;
          const uint8_t* m = site_handshake.data() + at + 4;
          if (site_handshake[at] == 0x02 && len >= 38 && !have_sr) {
            std::copy_n(m + 2, 32, sr.begin());
            have_sr = true;
            const size_t suite_at = 35 + m[34];
            const uint16_t suite = suite_at + 2 <= len ? uint16_t(m[suite_at] << 8 | m[suite_at + 1]) : 0;
            gcm = suite == 0xc02f || suite == 0xc02b || suite == 0xc030 || suite == 0xc02c;
          } else if (site_handshake[at] == 0x0c && len >= 3 && m[0] == 3) {
            group = uint16_t(m[1] << 8 | m[2]);
          }
          at += 4 + len;
        }
      } else if ((*r)[0] == 0x14) {
        site_ccs = true;
      } else if (have_sr && site_ccs && !masked &&
                 ((ours13 && (*r)[0] == 0x17) || (ours12 && (*r)[0] == 0x16))) {
        masked = true;
        size_t start = 5;
        if (ours12 && gcm && r->size() >= 13 &&
            std::all_of(r->begin() + 5, r->begin() + 13, [](uint8_t b) { return b == 0; })) {
          start = 13;
          server_nonce = true;
        }
        auto mask = ltls::RestlsServerMask(key, sr);
        for (size_t i = 0; i < 16 && start + i < r->size(); ++i) (*r)[start + i] ^= mask[i];
      } else if (finished_seen && (*r)[0] == 0x17) {
        ++s2c;  // a site record after the client's Finished: counted
        ++counters->tickets;
      }
      auto sending = Send(client, *r);
      if (!co_await std::move(sending)) co_return;
    }
  };
  auto up = [&]() -> asio::awaitable<void> {
    bool client_ccs = false;
    for (;;) {
      auto next = ReadRecord(client);
      auto r = co_await std::move(next);
      if (!r) co_return;
      if ((*r)[0] == 0x14) client_ccs = true;
      if (!client_ccs && (*r)[0] == 0x16 && r->size() > 10 && (*r)[5] == 0x10) {
        // ClientKeyExchange: the point after its one-byte length.
        ours12 = ltls::CheckRestlsSessionID12(key, hello_msg, group, ltls::ByteView(*r).subspan(10));
      }
      if (ours12 && client_ccs && (*r)[0] == 0x16) finished_seen = true;  // bound to nothing
      if ((ours13 || ours12) && client_ccs && (*r)[0] == 0x17) {
        if (!finished_seen) {
          finished_seen = true;
          finished = *r;
        } else if (auto d = ltls::RestlsOpen(key, sr, Dir::kClientToServer, 0, *r, finished, ours12 && gcm)) {
          // The site answers the client's Finished with its TLS 1.3 tickets.
          // They race the client's first data record here, and on a busy
          // machine can lose on every connection: let them through first
          // (half a second at most), so that every run has the client skip
          // them.
          for (int i = 0; ours13 && s2c == 0 && i < 100; ++i) {
            asio::steady_timer pause(ex, std::chrono::milliseconds(5));
            auto pausing = pause.async_wait(asio::use_awaitable);
            co_await std::move(pausing);
          }
          switched = true;
          first = std::move(d->data);
          first_asked = d->response;
          (void)(*site)->Close();
          co_return;
        }
      }
      auto sending = Send(*site, *r);
      if (!co_await std::move(sending)) co_return;
    }
  };
  auto both = down() && up();
  co_await std::move(both);
  if (!switched) {
    (void)client->Close();
    co_return;
  }
  ++counters->switched;
  if (ours12 && gcm) ++counters->nonced;
  const bool c2s_nonce = ours12 && gcm;
  auto nonce = [&](uint64_t n) { return server_nonce ? std::optional<uint64_t>(n + 1) : std::nullopt; };
  uint64_t c2s = 1;
  ltls::Bytes data = std::move(first);
  uint8_t asked = first_asked;
  for (;;) {
    for (uint8_t i = 0; i < asked; ++i) {
      auto answering = Send(client, ltls::RestlsSeal(key, sr, Dir::kServerToClient, s2c, {}, ltls::Bytes(7, 0), 0,
                                                     {}, nonce(s2c)));
      ++s2c;
      if (!co_await std::move(answering)) co_return;
    }
    for (size_t off = 0; off < data.size(); off += 1000) {  // answers cut small on purpose
      auto piece = ltls::ByteView(data).subspan(off, std::min<size_t>(1000, data.size() - off));
      auto echoing = Send(client, ltls::RestlsSeal(key, sr, Dir::kServerToClient, s2c, piece, {}, 0, {}, nonce(s2c)));
      ++s2c;
      if (!co_await std::move(echoing)) co_return;
    }
    auto next = ReadRecord(client);
    auto r = co_await std::move(next);
    if (!r || (*r)[0] != 0x17) break;
    auto d = ltls::RestlsOpen(key, sr, Dir::kClientToServer, c2s++, *r, {}, c2s_nonce);
    if (!d) break;
    data = std::move(d->data);
    asked = d->response;
  }
  (void)client->Close();
}

struct Site {
  tu::TempDir dir{"restls-peer"};
  component::ca::testing::TestCert root = component::ca::testing::MakeCA("restls site root");
  component::ca::testing::TestCert leaf = component::ca::testing::MakeLeaf(root, {"localhost"});
  uint16_t port = tu::FreeTCPPort();
  std::unique_ptr<tu::PeerProcess> child;
  // extra: the protocol version and what else s_server is told.
  explicit Site(std::vector<std::string> extra = {"-tls1_3"}) {
    auto cert = dir.Write("cert.pem", leaf.pem);
    auto key = dir.Write("key.pem", leaf.key_pem);
    std::vector<std::string> args{"openssl", "s_server", "-accept", "127.0.0.1:" + std::to_string(port),
                                  "-cert", cert.string(), "-key", key.string(), "-www", "-quiet"};
    args.insert(args.end(), extra.begin(), extra.end());
    child = std::make_unique<tu::PeerProcess>(std::move(args), dir.File("s_server.log"));
    (void)component::ca::AddCertificate(root.pem);
  }
  ~Site() { component::ca::ResetCertificate(); }
};

asio::awaitable<Result<std::shared_ptr<transport::restls::Restls>>> Dial(
    uint16_t port, std::shared_ptr<const transport::restls::Config> cfg) {
  auto ex = co_await asio::this_coro::executor;
  auto dialing = net::DialTCP(ex, net::Address::IP("tcp", "127.0.0.1", port));
  auto raw = co_await std::move(dialing);
  if (!raw) co_return Fail(raw.error());
  auto shaking = transport::restls::NewRestls({}, *raw, cfg);
  co_return co_await std::move(shaking);
}

asio::awaitable<std::string> Echo(std::shared_ptr<net::Conn> c, std::string data, std::vector<size_t> pieces) {
  size_t off = 0;
  for (size_t n : pieces) {
    auto piece = data.substr(off, n);
    off += piece.size();
    auto writing = c->Write(net::testing::Bytes(piece));
    if (auto sent = co_await std::move(writing); !sent) co_return "write: " + sent.error().Message();
  }
  (void)c->SetReadDeadline(net::DeadlineClock::now() + std::chrono::seconds(20));
  auto reading = net::testing::ReadN(c, off);
  co_return co_await std::move(reading);
}

// The test server on 127.0.0.1 in front of the site.
std::shared_ptr<net::Listener> StartServer(Worker& w, uint16_t site_port, std::shared_ptr<Counters> counters) {
  auto ln = *net::ListenTCP(w.ex(), net::Address::IP("tcp", "127.0.0.1", 0));
  asio::co_spawn(
      w.ex(),
      [ln, site_port, counters]() -> asio::awaitable<void> {
        for (;;) {
          auto accepting = ln->Accept();
          auto c = co_await std::move(accepting);
          if (!c) co_return;
          auto ex = co_await asio::this_coro::executor;
          asio::co_spawn(ex, Serve(*c, site_port, counters), asio::detached);
        }
      },
      asio::detached);
  return ln;
}

std::string Pattern() {
  std::string big(60000, '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = char('a' + i % 23);
  return big;
}
// Pieces on both sides of the script's record lengths and of a record.
const std::vector<size_t> kPieces = {1, 300, 16384, 16385, 26930};

TEST(RestlsPeer, ClientThroughTestServer) {
  Worker w;
  Site site;
  ASSERT_TRUE(site.child->WaitForTCPPort(site.port)) << site.child->Log();
  auto counters = std::make_shared<Counters>();
  auto ln = StartServer(w, site.port, counters);
  const std::string big = Pattern();
  const auto& pieces = kPieces;
  for (const char* fp : {"", "chrome", "firefox"}) {
    auto cfg = transport::restls::NewRestlsConfig("localhost", kPassword, "TLS13", "", fp);
    ASSERT_TRUE(cfg);
    auto c = Await(w.ex(), Dial(ln->Addr().Port(), *cfg));
    ASSERT_TRUE(c) << fp << ": " << c.error().Message();
    auto echoed = Await(w.ex(), Echo(*c, big, pieces));
    EXPECT_EQ(echoed.size(), big.size()) << fp << ": " << echoed.substr(0, 200);
    EXPECT_TRUE(echoed == big) << fp;
    EXPECT_TRUE((*c)->CloseWrite());
    (void)(*c)->Close();
  }
  EXPECT_EQ(counters->switched.load(), 3);
  // Every connection had the client skip the site's session tickets.
  EXPECT_GE(counters->tickets.load(), 3);

  // A wrong password: the server relays plainly, and the client, undoing a
  // mask that was never laid, fails the handshake.
  auto wrong = *transport::restls::NewRestlsConfig("localhost", "not it", "tls13", "", "");
  auto c = Await(w.ex(), Dial(ln->Addr().Port(), wrong));
  EXPECT_FALSE(c);
  // Straight to the site: the same.
  auto cfg = *transport::restls::NewRestlsConfig("localhost", kPassword, "tls13", "", "");
  EXPECT_FALSE(Await(w.ex(), Dial(site.port, cfg)));
  EXPECT_EQ(counters->switched.load(), 3);
  (void)ln->Close();
}

// A TLS 1.2 site: the server's curve decides which slot of the session ID
// it checks, and AES-GCM suites put explicit nonces in the data records.
TEST(RestlsPeer, ClientThroughTestServerTLS12) {
  struct Case {
    const char* curve;
    const char* ciphers;  // "" = s_server's choice (AES-GCM)
    int nonced;
  } cases[] = {
      {"X25519", "", 1},
      {"P-256", "ECDHE-RSA-CHACHA20-POLY1305:ECDHE-ECDSA-CHACHA20-POLY1305", 0},
      {"P-384", "", 1},
  };
  const std::string big = Pattern();
  for (const auto& c : cases) {
    std::vector<std::string> extra{"-tls1_2", "-curves", c.curve};
    if (*c.ciphers) extra.insert(extra.end(), {"-cipher", c.ciphers});
    Worker w;
    Site site(extra);
    ASSERT_TRUE(site.child->WaitForTCPPort(site.port)) << site.child->Log();
    auto counters = std::make_shared<Counters>();
    auto ln = StartServer(w, site.port, counters);
    auto cfg = *transport::restls::NewRestlsConfig("localhost", kPassword, "tls12", "", "chrome");
    auto conn = Await(w.ex(), Dial(ln->Addr().Port(), cfg));
    ASSERT_TRUE(conn) << c.curve << ": " << conn.error().Message();
    auto echoed = Await(w.ex(), Echo(*conn, big, kPieces));
    EXPECT_TRUE(echoed == big) << c.curve << ": " << echoed.substr(0, 200);
    (void)(*conn)->Close();
    EXPECT_EQ(counters->switched.load(), 1) << c.curve;
    EXPECT_EQ(counters->nonced.load(), c.nonced) << c.curve;
    // The TLS 1.3 hint on a TLS 1.2 site: the proof is of the wrong kind,
    // the server relays, and the handshake fails.
    auto v13 = *transport::restls::NewRestlsConfig("localhost", kPassword, "tls13", "", "chrome");
    EXPECT_FALSE(Await(w.ex(), Dial(ln->Addr().Port(), v13))) << c.curve;
    EXPECT_EQ(counters->switched.load(), 1) << c.curve;
    (void)ln->Close();
  }
}

}  // namespace
}  // namespace tarvok::tests

// Our Restls client against a test-only Restls server written here from the
// protocol description, with openssl s_server on 127.0.0.1 as the real
// site: the server checks the hello's proof, relays the TLS 1.3 handshake
// (masking the site's first encrypted record), counts the site's records
// after the client's Finished, takes the client's first data record bound
// to that Finished, then echoes data in records and answers questions.
#include <atomic>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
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
  const bool ours = ltls::CheckRestlsSessionID(key, ltls::ByteView(*hello).subspan(5));
  auto forwarding = Send(*site, *hello);
  (void)co_await std::move(forwarding);
  ltls::Random sr{};
  bool have_sr = false, site_ccs = false, masked = false, finished_seen = false, switched = false;
  uint64_t s2c = 0;
  ltls::Bytes finished, first;
  uint8_t first_asked = 0;
  auto down = [&]() -> asio::awaitable<void> {
    for (;;) {
      auto next = ReadRecord(*site);
      auto r = co_await std::move(next);
      if (!r || switched) co_return;
      if (ours && !have_sr && (*r)[0] == 0x16 && (*r)[5] == 0x02) {
        std::copy_n(r->begin() + 11, 32, sr.begin());
        have_sr = true;
      } else if ((*r)[0] == 0x14) {
        site_ccs = true;
      } else if (ours && have_sr && site_ccs && !masked && (*r)[0] == 0x17) {
        masked = true;
        auto mask = ltls::RestlsServerMask(key, sr);
        for (size_t i = 0; i < 16 && 5 + i < r->size(); ++i) (*r)[5 + i] ^= mask[i];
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
      if (ours && client_ccs && (*r)[0] == 0x17) {
        if (!finished_seen) {
          finished_seen = true;
          finished = *r;
        } else if (auto d = ltls::RestlsOpen(key, sr, Dir::kClientToServer, 0, *r, finished)) {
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
  uint64_t c2s = 1;
  ltls::Bytes data = std::move(first);
  uint8_t asked = first_asked;
  for (;;) {
    for (uint8_t i = 0; i < asked; ++i) {
      auto answering = Send(client, ltls::RestlsSeal(key, sr, Dir::kServerToClient, s2c++, {}, ltls::Bytes(7, 0), 0));
      if (!co_await std::move(answering)) co_return;
    }
    for (size_t off = 0; off < data.size(); off += 1000) {  // answers cut small on purpose
      auto piece = ltls::ByteView(data).subspan(off, std::min<size_t>(1000, data.size() - off));
      auto echoing = Send(client, ltls::RestlsSeal(key, sr, Dir::kServerToClient, s2c++, piece, {}, 0));
      if (!co_await std::move(echoing)) co_return;
    }
    auto next = ReadRecord(client);
    auto r = co_await std::move(next);
    if (!r || (*r)[0] != 0x17) break;
    auto d = ltls::RestlsOpen(key, sr, Dir::kClientToServer, c2s++, *r);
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
  Site() {
    auto cert = dir.Write("cert.pem", leaf.pem);
    auto key = dir.Write("key.pem", leaf.key_pem);
    child = std::make_unique<tu::PeerProcess>(
        std::vector<std::string>{"openssl", "s_server", "-accept", "127.0.0.1:" + std::to_string(port),
                                 "-cert", cert.string(), "-key", key.string(), "-tls1_3", "-www", "-quiet"},
        dir.File("s_server.log"));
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

TEST(RestlsPeer, ClientThroughTestServer) {
  Worker w;
  Site site;
  ASSERT_TRUE(site.child->WaitForTCPPort(site.port)) << site.child->Log();
  auto counters = std::make_shared<Counters>();
  auto ln = *net::ListenTCP(w.ex(), net::Address::IP("tcp", "127.0.0.1", 0));
  asio::co_spawn(
      w.ex(),
      [ln, port = site.port, counters]() -> asio::awaitable<void> {
        for (;;) {
          auto accepting = ln->Accept();
          auto c = co_await std::move(accepting);
          if (!c) co_return;
          auto ex = co_await asio::this_coro::executor;
          asio::co_spawn(ex, Serve(*c, port, counters), asio::detached);
        }
      },
      asio::detached);

  std::string big(60000, '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = char('a' + i % 23);
  // Pieces on both sides of the script's record lengths and of a record.
  const std::vector<size_t> pieces = {1, 300, 16384, 16385, 26930};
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
  EXPECT_GT(counters->tickets.load(), 0);  // the site's session tickets were skipped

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

}  // namespace
}  // namespace tarvok::tests

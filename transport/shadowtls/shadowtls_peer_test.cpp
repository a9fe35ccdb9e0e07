// The client against openssl s_server on 127.0.0.1: straight to it (no
// relay that knows our password) and through a small test-only version 2
// and 3 relay built from the lib/tls pieces, which shows the s_server
// handshake and then echoes the proxied bytes in the version's framing.
#include "transport/shadowtls/shadowtls.h"

#include <algorithm>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <gtest/gtest.h>

#include "common/net/tcp.h"
#include "common/net/testing.h"
#include "common/testutil/peer.h"
#include "transport/shadowtls/peer_testing.h"
#include "lib/tls/shadowtls.h"

namespace tarvok::transport::shadowtls {
namespace {

namespace asio = boost::asio;
namespace net = common::net;
namespace ltls = lib::tls;
using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;
using lib::runtime::Fail;
using lib::runtime::Result;
using lib::runtime::Status;
using net::testing::Await;
using net::testing::Worker;
using testing::SServer;
using testing::ReadRecord;
constexpr auto Send = testing::SendBytes;
constexpr auto Dial = testing::DialShadowTLS;

constexpr char kPassword[] = "relay secret";

// One connection of the test relay: the s_server handshake relayed, then
// the proxied bytes echoed. Version 3 checks the hello, rewrites the site's
// ApplicationData records and spots the switch by the client mac; version
// 2 hashes every byte relayed to the client and spots the record that
// starts with that tag.
asio::awaitable<void> Relay(std::shared_ptr<net::Conn> client, uint16_t hs_port, int version) {
  auto ex = co_await asio::this_coro::executor;
  auto dialing = net::DialTCP(ex, net::Address::IP("tcp", "127.0.0.1", hs_port));
  auto hs = co_await std::move(dialing);
  if (!hs) co_return;
  std::optional<ltls::ShadowTLSKeys> keys;
  if (version == 3) {
    auto reading_hello = ReadRecord(client);
    auto hello = co_await std::move(reading_hello);
    if (!hello || !ltls::CheckShadowTLSHello(kPassword, *hello)) {
      (void)client->Close();
      co_return;
    }
    auto hello_relay = Send(*hs, *hello);
    (void)co_await std::move(hello_relay);
    auto reading_server_hello = ReadRecord(*hs);
    auto sh = co_await std::move(reading_server_hello);
    if (!sh) co_return;
    ltls::Random sr{};
    std::copy_n(sh->begin() + 11, 32, sr.begin());
    keys.emplace(kPassword, sr);
    auto server_hello_relay = Send(client, *sh);
    (void)co_await std::move(server_hello_relay);
  }
  ltls::Bytes relayed;
  bool switched = false;
  ltls::Bytes first;
  auto down = [&]() -> asio::awaitable<void> {
    for (;;) {
      auto reading = ReadRecord(*hs);
      auto r = co_await std::move(reading);
      if (!r || switched) co_return;
      if (version == 2) relayed.insert(relayed.end(), r->begin(), r->end());
      if (version == 3 && (*r)[0] == 0x17) {
        auto body = ltls::ShadowTLSWrapHandshake(*keys, ltls::ByteView(*r).subspan(5));
        ltls::Bytes out{0x17, 0x03, 0x03, uint8_t(body.size() >> 8), uint8_t(body.size())};
        out.insert(out.end(), body.begin(), body.end());
        *r = std::move(out);
      }
      auto relaying = Send(client, *r);
      if (!co_await std::move(relaying)) co_return;
    }
  };
  auto up = [&]() -> asio::awaitable<void> {
    for (;;) {
      auto reading = ReadRecord(client);
      auto r = co_await std::move(reading);
      if (!r) co_return;
      if ((*r)[0] == 0x17 && version == 3) {
        if (auto d = ltls::ShadowTLSOpenFrame(keys->client_data, ltls::ByteView(*r).subspan(5))) {
          switched = true;
          first = std::move(*d);
        }
      } else if ((*r)[0] == 0x17 && r->size() >= 13) {
        auto tag = ltls::ShadowTLSV2Tag(kPassword, relayed);
        if (std::equal(tag.begin(), tag.end(), r->begin() + 5)) {
          switched = true;
          first.assign(r->begin() + 13, r->end());
        }
      }
      if (switched) {
        (void)(*hs)->Close();
        co_return;
      }
      auto relaying = Send(*hs, *r);
      if (!co_await std::move(relaying)) co_return;
    }
  };
  auto both_directions = down() && up();
  co_await std::move(both_directions);
  if (!switched) {
    (void)client->Close();
    co_return;
  }
  ltls::Bytes data = std::move(first);
  for (;;) {
    for (size_t off = 0; off < data.size(); off += 1000) {  // frames cut small on purpose
      auto piece = ltls::ByteView(data).subspan(off, std::min<size_t>(1000, data.size() - off));
      ltls::Bytes rec;
      if (version == 3) {
        rec = ltls::ShadowTLSSealFrame(keys->server_data, piece);
      } else {
        rec = {0x17, 0x03, 0x03, uint8_t(piece.size() >> 8), uint8_t(piece.size())};
        rec.insert(rec.end(), piece.begin(), piece.end());
      }
      auto sending = Send(client, rec);
      if (!co_await std::move(sending)) co_return;
    }
    auto reading = ReadRecord(client);
    auto r = co_await std::move(reading);
    if (!r || (*r)[0] != 0x17) break;
    if (version == 2) {
      data.assign(r->begin() + 5, r->end());
      continue;
    }
    auto d = ltls::ShadowTLSOpenFrame(keys->client_data, ltls::ByteView(*r).subspan(5));
    if (!d) break;
    data = std::move(*d);
  }
  (void)client->Close();
}

ShadowTLSOption Option(int version, std::string fingerprint = "") {
  ShadowTLSOption o;
  o.Password = kPassword;
  o.Host = "localhost";
  o.SkipCertVerify = true;
  o.Version = version;
  o.ALPN = {"h2", "http/1.1"};
  o.ClientFingerprint = std::move(fingerprint);
  return o;
}

TEST(ShadowTLSPeer, StraightToTheDisguiseSite) {
  Worker w;
  SServer tls13("-tls1_3");
  ASSERT_TRUE(tls13.child->WaitForTCPPort(tls13.port)) << tls13.child->Log();
  // Version 3 sees records without our tags: someone else answered.
  for (const char* fp : {"", "chrome", "firefox"}) {
    auto c = Await(w.ex(), Dial(tls13.port, Option(3, fp)));
    ASSERT_FALSE(c) << fp;
    EXPECT_TRUE(Is(c.error(), ErrTrafficHijacked())) << fp << ": " << c.error().Message();
  }
  // Version 1 never offers TLS 1.3, whatever the fingerprint says.
  for (const char* fp : {"", "chrome"}) {
    auto c = Await(w.ex(), Dial(tls13.port, Option(1, fp)));
    EXPECT_FALSE(c) << fp;
  }
  SServer tls12("-tls1_2");
  ASSERT_TRUE(tls12.child->WaitForTCPPort(tls12.port)) << tls12.child->Log();
  for (const char* fp : {"", "chrome"}) {
    auto c = Await(w.ex(), Dial(tls12.port, Option(1, fp)));
    EXPECT_TRUE(c) << fp << ": " << c.error().Message();
  }
  auto bad = Await(w.ex(), Dial(tls12.port, Option(4)));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "unknown protocol version: 4");
}

struct Case {
  int version;
  const char* site_flag;
};

class ShadowTLSRelayPeer : public ::testing::TestWithParam<Case> {};

TEST_P(ShadowTLSRelayPeer, EchoThroughRelay) {
  const int version = GetParam().version;
  Worker w;
  SServer site(GetParam().site_flag);
  ASSERT_TRUE(site.child->WaitForTCPPort(site.port)) << site.child->Log();
  auto ln = net::ListenTCP(w.ex(), net::Address::IP("tcp", "127.0.0.1", 0));
  ASSERT_TRUE(ln);
  const uint16_t relay_port = (*ln)->Addr().Port();
  asio::co_spawn(
      w.ex(),
      [l = *ln, port = site.port, version]() -> asio::awaitable<void> {
        for (;;) {
          auto accepting = l->Accept();
          auto c = co_await std::move(accepting);
          if (!c) co_return;
          auto ex = co_await asio::this_coro::executor;
          asio::co_spawn(ex, Relay(*c, port, version), asio::detached);
        }
      },
      asio::detached);

  std::string big(100000, '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = char('a' + i % 23);
  for (const char* fp : {"", "chrome"}) {
    auto c = Await(w.ex(), Dial(relay_port, Option(version, fp)));
    ASSERT_TRUE(c) << fp << ": " << c.error().Message();
    auto echoed = Await(w.ex(), [c = *c, &big]() -> asio::awaitable<std::string> {
      // Larger than one frame: the client splits it, the relay answers in
      // small frames that the reader joins again.
      auto writing = c->Write(net::testing::Bytes(big));
      if (!co_await std::move(writing)) co_return "";
      auto echo = net::testing::ReadN(c, big.size());
      co_return co_await std::move(echo);
    }());
    EXPECT_EQ(echoed, big) << fp;
    (void)(*c)->Close();
  }

  // A wrong password: the relay treats the client as a stranger.
  // Version 3 learns it in the handshake; version 2 only when the relay,
  // not seeing its tag, keeps talking to the site.
  auto o = Option(version);
  o.Password = "not it";
  auto c = Await(w.ex(), Dial(relay_port, o));
  if (version == 3) {
    EXPECT_FALSE(c);
  } else if (c) {
    auto echoed = Await(w.ex(), [c = *c]() -> asio::awaitable<std::string> {
      const std::string hello = "hello";
      auto writing = c->Write(net::testing::Bytes(hello));
      if (!co_await std::move(writing)) co_return "";
      auto echo = net::testing::ReadN(c, 5);
      co_return co_await std::move(echo);
    }());
    EXPECT_NE(echoed, "hello");
  }
  (void)(*ln)->Close();
}

// TLS 1.2 for version 2: a TLS 1.3 site's session tickets would reach the
// client after the switch, which version 2 cannot tell from data.
INSTANTIATE_TEST_SUITE_P(Versions, ShadowTLSRelayPeer,
                         ::testing::Values(Case{3, "-tls1_3"}, Case{2, "-tls1_2"}));

}  // namespace
}  // namespace tarvok::transport::shadowtls

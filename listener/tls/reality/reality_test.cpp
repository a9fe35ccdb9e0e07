// Our REALITY client against our REALITY server on loopback; the site that
// unauthenticated clients reach is a plain TCP server here (the peer test
// puts a real HTTPS site there).
#include "listener/tls/reality/reality.h"

#include <future>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "common/convert/base64.h"
#include "common/net/testing.h"
#include "component/tls/fingerprint.h"
#include "component/tls/reality.h"
#include "lib/crypto/kex.h"
#include "listener/http/testing.h"
#include "listener/tls/reality/handshake.h"
#include "listener/tls/reality/reality_testing.h"

namespace tarvok::listener::tls::reality {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using namespace testing;  // NOLINT: the REALITY pair helpers
using common::net::testing::Await;
using common::net::testing::Worker;

// Runs Build over good and bad configs. A row with an error text passes when Build's message
// starts with that text, so a row may leave out whatever detail follows it, as the padded key row
// does after "decode private key: ".
TEST(RealityBuild, Table) {
  const std::string key43 = KeyText(Key());
  struct Case {
    const char* name;
    std::string key;
    std::vector<std::string> short_ids;
    std::string error;  // empty: builds
  };
  // Each bad row stops at a different check. Raw base64 takes no '=', so the padded key fails to
  // decode, while 31 bytes decode well and fail on length. Seventeen hex digits are odd and fail
  // as hex; eighteen make nine bytes, one more than an id holds. That row's error says index 1
  // because "ab" before it passed.
  const Case cases[] = {
      {"43-character key", key43, {"", "0123456789abcdef"}, ""},
      {"padded key", key43 + "=", {}, "decode private key: "},
      {"31 bytes", common::convert::EncodeBase64URLRaw(std::string(31, 'k')), {}, "invalid private key"},
      {"17 hex digits", key43, {"0123456789abcdef0"},
       "decode short_id[0] '0123456789abcdef0': encoding/hex: odd length hex string"},
      {"18 characters", key43, {"ab", "0123456789abcdef01"}, "invalid short_id[1]: 0123456789abcdef01"},
      {"not hex", key43, {"zz"}, "decode short_id[0] 'zz': encoding/hex: invalid byte: U+007A 'z'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Config cfg;
    cfg.PrivateKey = c.key;
    cfg.ShortID = c.short_ids;
    // The setting counts microseconds: 60,000,000 of them come out as the one minute checked
    // below.
    cfg.MaxTimeDifference = 60000000;
    auto b = Build(cfg, nullptr);
    if (c.error.empty()) {
      ASSERT_TRUE(b) << b.error().Message();
      EXPECT_EQ((*b)->settings().max_time_difference, std::chrono::minutes(1));
      EXPECT_TRUE((*b)->settings().short_ids.contains(std::array<uint8_t, 8>{}));
      EXPECT_TRUE((*b)->settings().short_ids.contains(
          std::array<uint8_t, 8>{0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef}));
    } else {
      ASSERT_FALSE(b);
      EXPECT_EQ(b.error().Message().substr(0, c.error.size()), c.error);
      // The padded key row gives this check its force: its input holds key43 whole, so an error
      // that quoted the input would be caught.
      EXPECT_EQ(b.error().Message().find(key43), std::string::npos) << "no key text in the error";
    }
  }
  Config one;
  one.PrivateKey = key43;
  one.ShortID = std::vector<std::string>{"ab"};
  auto b = Build(one, nullptr);
  ASSERT_TRUE(b);
  // A short id fills the array from the left and the rest stays zero: "ab" becomes ab 00 00 00 00
  // 00 00 00.
  EXPECT_TRUE((*b)->settings().short_ids.contains(std::array<uint8_t, 8>{0xab}));
}

TEST(Reality, AuthenticatedClientGetsTLSAndDataFlows) {
  Fixture f;
  auto got = f.Dial(f.ClientConfig());
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(f.Echo(*got, "ping over reality"), "ping over reality");
  EXPECT_EQ(f.tunnel->Count(), 0u) << "nothing reached the camouflage site";
}

TEST(Reality, OtherClientsAreRelayedToDestAsInner) {
  struct Case {
    const char* name;
    std::function<void(component::tls::RealityConfig*)> edit;
    std::string proxy;
  };
  // The first row flips one bit of the server's public key. The second turns the fixture's id ab
  // cd 00 00 00 00 00 00 into one ending in 77, which the server does not list, and also names a
  // proxy, to show that the name travels with the relayed connection.
  const Case cases[] = {
      {"wrong key", [](auto* rc) { rc->PublicKey[0] ^= 1; }, ""},
      {"unknown short id", [](auto* rc) { rc->ShortID[7] = 0x77; }, "DIRECT"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f(c.proxy);
    auto rc = f.ClientConfig();
    c.edit(&rc);
    auto got = f.Dial(rc);
    ASSERT_FALSE(got);
    // The camouflage site here is no TLS server: the handshake fails on
    // its answer, and what matters is where the hello went.
    ASSERT_TRUE(f.WaitForDestBytes());
    EXPECT_EQ(f.dest_first_byte.load(), 0x16) << "the hello reached Dest as it was";
    auto records = f.tunnel->Records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0]->Type, constant::Type::kINNER);
    EXPECT_EQ(records[0]->DstPort, f.dest_port);
    EXPECT_EQ(records[0]->SpecialProxy, c.proxy);
  }
}

TEST(Reality, ClockOffByMoreThanTheLimitIsRelayed) {
  // The shifted clock is the server's; the client keeps real time. Two minutes either way exceed
  // the fixture's one-minute limit, so a client ahead and a client behind are both refused.
  for (auto skew : {-2min, 2min}) {
    Fixture f("", [skew] { return std::chrono::system_clock::now() + skew; });
    auto got = f.Dial(f.ClientConfig());
    EXPECT_FALSE(got);
    EXPECT_TRUE(f.WaitForDestBytes());
  }
  // Thirty seconds lie inside the limit, which shows that the loop above failed on the size of the
  // skew and not on the replaced clock.
  Fixture near("", [] { return std::chrono::system_clock::now() + 30s; });
  auto got = near.Dial(near.ClientConfig());
  ASSERT_TRUE(got) << got.error().Message();
}

TEST(Reality, StalledHandshakesAreDroppedAndCapped) {
  ListenerOptions opts;
  opts.handshake_timeout = 300ms;
  // With a single slot the second client can't start its handshake until the silent one is
  // dropped, which makes the cap visible as a delay.
  opts.max_handshakes = 1;
  Fixture f("", nullptr, opts);
  // A client that connects and says nothing holds the only slot until its
  // deadline; then it is dropped and the next client is served.
  auto silent = Await(f.w.ex(), common::net::DialTCP(f.w.ex(), f.addr));
  ASSERT_TRUE(silent);
  auto started = std::chrono::steady_clock::now();
  auto got = f.Dial(f.ClientConfig());
  ASSERT_TRUE(got) << got.error().Message();
  std::vector<std::byte> buf(16);
  auto read = Await(f.w.ex(), (*silent)->Read(buf), 30s);
  EXPECT_FALSE(read) << "the silent client was closed";
  // The timer starts after the silent client has connected, so part of its 300 ms may already be
  // gone; asking for 250 ms leaves room for that.
  EXPECT_GE(std::chrono::steady_clock::now() - started, 250ms) << "the second waited for the slot";
}

TEST(Reality, PassThroughHonoursItsRateLimit) {
  // Three 64 KiB blocks through a limit of 64 KiB/s after the first 64 KiB.
  Worker w;
  // The bytes go from a to b, through LimitedCopy to c, and arrive at d.
  auto [a, b] = common::net::testing::TcpPair(w.ex(), w.ex());
  auto [c, d] = common::net::testing::TcpPair(w.ex(), w.ex());
  Limit limit{64 * 1024, 64 * 1024, 64 * 1024};
  // The copy has to be running before the write below: 192 KiB may not fit in the socket buffers,
  // and with nobody reading b the write could wait without end.
  auto copied = asio::co_spawn(w.ex(), detail::LimitedCopy(b, c, limit), asio::use_future);
  std::vector<std::byte> block(3 * 64 * 1024, std::byte{7});
  auto started = std::chrono::steady_clock::now();
  auto sent = Await(w.ex(), a->Write(block));
  ASSERT_TRUE(sent);
  (void)dynamic_cast<common::net::WriteCloser*>(a.get())->CloseWrite();
  auto all = Await(w.ex(), common::net::testing::ReadAll(d));
  EXPECT_EQ(all.data.size(), block.size());
  EXPECT_EQ(copied.get(), block.size());
  // The 128 KiB after the first block take two seconds if paid in full at 64 KiB/s. The test asks
  // for less than half of that, so it proves that the limit slows the copy, not the exact rate.
  EXPECT_GE(std::chrono::steady_clock::now() - started, 900ms) << "two blocks paid at 64 KiB/s";
}

}  // namespace
}  // namespace tarvok::listener::tls::reality

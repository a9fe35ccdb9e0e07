/*
 * Checks how textual outbound options become the values the dialing code uses: bandwidth texts,
 * REALITY keys and short IDs, ECH settings, the SOCKS form of a destination, and a UDP server
 * address. Parsing is tested with tables of accepted and refused inputs, where refusals must carry
 * a fixed error text. Parsed REALITY and ECH options come back in two layers, an error outside and
 * an optional setting inside, so both are checked. Steps that are coroutines run on a Worker while
 * Await blocks the test thread. The resolver test swaps a process-wide resolver for a stub and
 * puts the saved one back.
 */
#include "adapter/outbound/option.h"

#include <gtest/gtest.h>

#include "common/net/testing.h"
#include "common/structure/decoder.h"
#include "component/resolver/resolver.h"

namespace tarvok::adapter::outbound {
namespace {

using common::net::testing::Await;
using common::net::testing::Worker;

TEST(StringToBps, Table) {
  struct Case {
    std::string text;
    uint64_t bps;
  };
  // Results are in bytes per second. A bare number counts as megabits, so "100" is 100 * 1,000,000
  // / 8 = 12,500,000, while a capital B means bytes and skips the division by 8. The division
  // drops the remainder: "7bps" gives 0 and "2Kbps" gives 2000 / 8 = 250.
  const Case good[] = {
      {"", 0},
      {"100", 12'500'000},
      {"+100", 12'500'000},
      {"100 Mbps", 12'500'000},
      {"100 MBps", 100'000'000},
      {"1Gbps", 125'000'000},
      {"800 bps", 100},
      {"7bps", 0},
      {"3 TBps", 3'000'000'000'000},
      {"2Kbps", 250},
  };
  for (const auto& c : good) {
    auto r = StringToBps(c.text);
    ASSERT_TRUE(r.has_value()) << c.text << ": " << r.error().Message();
    EXPECT_EQ(*r, c.bps) << c.text;
  }
  // Unreadable texts are errors, not a silent 0 that reads as "no limit".
  const std::string bad[] = {"10 kbps", "-5", "Mbps", "10 Mbit", "10 Mbps ", "10 mbps",
                             "99999999999999999999 Tbps", "1 Xbps"};
  // Units are case sensitive ("10 kbps" fails although "2Kbps" passes), a trailing space is not
  // trimmed, and a number too large for 64 bits is an error instead of wrapping.
  for (const auto& t : bad) {
    auto r = StringToBps(t);
    ASSERT_FALSE(r.has_value()) << t << " gave " << *r;
    EXPECT_EQ(r.error().Message(), "invalid bandwidth: " + t);
  }
}

std::string Hex(const std::array<uint8_t, 8>& b) {
  std::string s;
  for (auto v : b) s += fmt::format("{:02x}", v);
  return s;
}

TEST(RealityOptions, ShortIdAndPublicKey) {
  // 32 bytes of 0xfb..., URL-safe without padding: holds '-' and '_'.
  const std::string key = "-_v7-_v7-_v7-_v7-_v7-_v7-_v7-_v7-_v7-_v7-_s";
  struct Case {
    std::string short_id;
    std::string error;  // "" = accepted
    std::string bytes;
  };
  // A short ID is hex for at most 8 bytes, and a shorter one is filled with zeros on the right, so
  // "ab" becomes ab followed by seven zero bytes. The two messages differ only in case: "short ID"
  // for text that is not whole hex bytes (17 digits, "abc", "zz"), "short id" for valid hex that
  // is too long (18 digits, 9 bytes).
  const Case cases[] = {
      {"", "", "0000000000000000"},
      {"ab", "", "ab00000000000000"},
      {"0123456789abcdef", "", "0123456789abcdef"},
      {"0123456789abcdef0", "invalid REALITY short ID", ""},
      {"0123456789abcdef01", "invalid REALITY short id", ""},
      {"abc", "invalid REALITY short ID", ""},
      {"zz", "invalid REALITY short ID", ""},
  };
  for (const auto& c : cases) {
    RealityOptions o{key, c.short_id, true};
    auto r = o.Parse();
    if (c.error.empty()) {
      ASSERT_TRUE(r.has_value()) << c.short_id << ": " << r.error().Message();
      ASSERT_TRUE(r->has_value());
      EXPECT_EQ(Hex((*r)->ShortID), c.bytes);
      EXPECT_EQ((*r)->PublicKey[0], 0xfb);
      EXPECT_TRUE((*r)->SupportX25519MLKEM768);
    } else {
      ASSERT_FALSE(r.has_value()) << c.short_id;
      EXPECT_EQ(r.error().Message(), c.error);
    }
  }
  // Options without a public key parse successfully to an empty inner value, which is not an
  // error.
  EXPECT_FALSE(RealityOptions{}.Parse()->has_value());
  // Standard alphabet, padding, or a wrong length are refused.
  for (std::string k : {std::string("+/v7-_v7-_v7-_v7-_v7-_v7-_v7-_v7-_v7-_v7-_s"), key + "=",
                        std::string("AAAA")}) {
    // The empty short ID is accepted by itself, so only the key can fail here.
    auto r = RealityOptions{k, "", false}.Parse();
    ASSERT_FALSE(r.has_value()) << k;
    EXPECT_EQ(r.error().Message(), "invalid REALITY public key");
  }
}

TEST(ECHOptions, ConfigAndLookup) {
  Worker w;
  EXPECT_FALSE(ECHOptions{}.Parse()->has_value());
  auto fixed = ECHOptions{true, "AQID"}.Parse();
  ASSERT_TRUE(fixed.has_value() && fixed->has_value());
  // The fixed config was decoded at parse time, so the returned list does not depend on the host
  // name.
  auto list = Await(w.ex(), (*fixed)->GetEncryptedClientHelloConfigList({}, "any.example"));
  ASSERT_TRUE(list.has_value());
  EXPECT_EQ(*list, (std::vector<uint8_t>{1, 2, 3}));
  auto bad = ECHOptions{true, "AQI"}.Parse();  // missing padding
  ASSERT_FALSE(bad.has_value());
  // Only the prefix is compared, because the rest of the text comes from the base64 decoder.
  EXPECT_TRUE(bad.error().Message().starts_with("base64 decode ech config string failed: "));
  // An empty config looks nothing up at parse time; the lookup is deferred.
  auto lazy = ECHOptions{true, ""}.Parse();
  ASSERT_TRUE(lazy.has_value() && lazy->has_value());
  EXPECT_TRUE(static_cast<bool>((*lazy)->GetEncryptedClientHelloConfigList));
}

TEST(ECHOptions, DecodesUnderBothTags) {
  boost::json::object m{{"enable", true}, {"config", "AQID"}};
  for (const char* tag : {"proxy", "obfs"}) {
    // A fresh object for each tag keeps values decoded in the first round from satisfying the
    // second.
    ECHOptions o;
    auto dec = common::structure::NewDecoder({.TagKey = tag, .WeaklyTyped = true});
    ASSERT_TRUE(dec.Decode(m, &o).has_value()) << tag;
    EXPECT_TRUE(o.Enable);
    EXPECT_EQ(o.Config, "AQID");
  }
}

TEST(SerializesSocksAddr, Forms) {
  constant::Metadata m;
  m.DstPort = 0x1234;
  // With neither host nor address set, the result is a host of length 0 followed by the port in
  // big-endian order.
  EXPECT_EQ(SerializesSocksAddr(m), (std::vector<uint8_t>{3, 0, 0x12, 0x34}));
  m.Host = "ab";
  m.DstIP = lib::netip::MustParseAddr("1.2.3.4");
  // A host name wins over an address when both are set.
  EXPECT_EQ(SerializesSocksAddr(m), (std::vector<uint8_t>{3, 2, 'a', 'b', 0x12, 0x34}));
  m.Host.clear();
  EXPECT_EQ(SerializesSocksAddr(m), (std::vector<uint8_t>{1, 1, 2, 3, 4, 0x12, 0x34}));
  m.DstIP = lib::netip::MustParseAddr("::ffff:1.2.3.4");
  auto v6 = SerializesSocksAddr(m);
  // An IPv4-mapped address stays in its 16-byte form: 1 type byte + 16 + 2 port bytes = 19. Index
  // 11 is the address's byte 10, the first 0xff of the mapped prefix.
  ASSERT_EQ(v6.size(), 19u);
  EXPECT_EQ(v6[0], 4);
  EXPECT_EQ(v6[11], 0xff);
  m.Host = std::string(300, 'x');
  auto longest = SerializesSocksAddr(m);
  // The length field is a single byte, so a host of 300 characters is cut to 255.
  EXPECT_EQ(longest[1], 255);
  EXPECT_EQ(longest.size(), 2u + 255 + 2);
}

// Answers IPv4 look-ups with 10.0.0.1 and has no IPv6 addresses.
class V4OnlyResolver final : public component::resolver::Resolver {
 public:
  using Addrs = component::resolver::Addrs;
  void ClearCache() override {}
  boost::asio::awaitable<Result<lib::dns::Message>> ExchangeContext(Context,
                                                                    lib::dns::Message) override {
    co_return Fail("no exchange");
  }
  bool Invalid() const override { return true; }
  boost::asio::awaitable<Result<Addrs>> LookupIP(Context, std::string) override {
    co_return Addrs{lib::netip::MustParseAddr("10.0.0.1")};
  }
  boost::asio::awaitable<Result<Addrs>> LookupIPv4(Context, std::string) override {
    co_return Addrs{lib::netip::MustParseAddr("10.0.0.1")};
  }
  boost::asio::awaitable<Result<Addrs>> LookupIPv6(Context, std::string) override {
    co_return Addrs{};
  }
  void ResetConnection() override {}
  boost::asio::awaitable<Result<std::vector<uint8_t>>> ResolveECH(Context, std::string) override {
    co_return Fail("no ech");
  }
};

TEST(ResolveUDPAddr, PreferenceAndErrors) {
  Worker w;
  namespace resolver = component::resolver;
  auto saved = resolver::ProxyServerHostResolver.Load();
  resolver::ProxyServerHostResolver.Store(std::make_shared<V4OnlyResolver>());
  auto v4 = Await(w.ex(), ResolveUDPAddr({}, "udp", "server.test:8443",
                                         constant::DNSPrefer::kDualStack));
  ASSERT_TRUE(v4.has_value()) << v4.error().Message();
  EXPECT_EQ(v4->String(), "10.0.0.1:8443");
  auto v6 = Await(w.ex(), ResolveUDPAddr({}, "udp", "server.test:8443",
                                         constant::DNSPrefer::kIPv6Only));
  ASSERT_FALSE(v6.has_value());
  // The stub answers the IPv6 look-up with success and an empty list, so this error has to be made
  // from the empty list by the code above the resolver.
  EXPECT_TRUE(Is(v6.error(), resolver::ErrIPNotFound())) << v6.error().Message();
  EXPECT_FALSE(Await(w.ex(), ResolveUDPAddr({}, "udp", "server.test", {})).has_value());
  // 70000 is above 65535, the largest port.
  EXPECT_FALSE(Await(w.ex(), ResolveUDPAddr({}, "udp", "server.test:70000", {})).has_value());
  resolver::ProxyServerHostResolver.Store(saved);
}

}  // namespace
}  // namespace tarvok::adapter::outbound

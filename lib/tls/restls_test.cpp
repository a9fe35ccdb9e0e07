/*
 * Holds the Restls byte-level functions to fixed vectors and to the inputs they must refuse. Small
 * builders make a marshalled ClientHello and a predictable server random; the proofs are then
 * stamped into that hello in place and checked from the same buffer. Records take a round trip
 * through seal and open, which must agree on key, random, direction, counter, Finished bytes and
 * nonce flag. The script and configuration cases run from tables, and the last test fills one
 * configuration's session cache past its limit.
 */
#include "lib/tls/restls.h"

#include <gtest/gtest.h>

#include "lib/crypto/blake3.h"
#include "lib/crypto/test_hex.h"
#include "lib/tls/messages.h"
#include "lib/tls/types.h"

namespace tarvok::lib::tls {
namespace {

using crypto::testing::Hex;
using crypto::testing::ToHex;
using Dir = RestlsDirection;

// Byte i holds the value i, so code that reads the random at a wrong offset or in a wrong order
// gives a different result and misses the vectors.
Random CountingRandom() {
  Random r{};
  for (size_t i = 0; i < r.size(); ++i) r[i] = uint8_t(i);
  return r;
}

Bytes Str(std::string_view s) { return Bytes(s.begin(), s.end()); }

// A hello with the given key shares and PSK identities, marshalled.
Bytes HelloWith(std::vector<std::pair<uint16_t, Bytes>> shares, std::vector<Bytes> identities,
                Bytes ticket = {}) {
  ClientHello h;
  // The stamping functions overwrite this ID where it lies and need its full 32 bytes, so the
  // zeros are just room for the proof.
  h.session_id = Bytes(32, 0);
  h.cipher_suites = {0x1301};
  Bytes ks;
  Writer w(&ks);
  Bytes list;
  Writer lw(&list);
  // Each entry is group, 16-bit length, key: an x25519 share of 32 bytes takes 2 + 2 + 32 = 36
  // bytes, and the list then gets its own 16-bit length.
  for (auto& [group, key] : shares) {
    lw.U16(group);
    lw.Prefixed16(key);
  }
  w.Prefixed16(list);
  h.extensions.push_back({kExtKeyShare, ks});
  if (!ticket.empty()) h.extensions.push_back({kExtSessionTicket, ticket});
  // TLS 1.3 wants pre_shared_key as the last extension, so a new extension belongs above this
  // block.
  if (!identities.empty()) {
    Bytes ids, psk;
    Writer iw(&ids);
    // An identity is its 16-bit length, its bytes and a 32-bit ticket age, here 0: a 10-byte
    // identity takes 16 bytes.
    for (auto& id : identities) {
      iw.Prefixed16(id);
      iw.U32(0);
    }
    Writer pw(&psk);
    pw.Prefixed16(ids);
    pw.Prefixed16(Hex("2000" + std::string(64, '0')));  // one binder
    h.extensions.push_back({kExtPreSharedKey, psk});
  }
  return Marshal(h);
}

TEST(Restls, KeysMasksAndSessionIDs) {
  // The hash of empty input is checked first, so a failure here points at BLAKE3 itself and not at
  // the Restls derivations built on it.
  EXPECT_EQ(ToHex(crypto::Blake3Hash({})), "af1349b9f5f9a1a6a0404dea36dcc9499bcb25c9adc112b7cc9a93cae41f3262");
  const auto key = RestlsTrafficKey("password");
  EXPECT_EQ(ToHex(key), "f976ea15a17ab8d9d0bedc43b98b1ef3e9ebcf73c1015480d415998cdf2fbe7b");
  EXPECT_EQ(ToHex(RestlsServerMask(key, CountingRandom())), "3ae5e15a27d34d878d9a4d4ebc29e214");

  struct Case {
    std::vector<std::pair<uint16_t, Bytes>> shares;
    std::vector<Bytes> identities;
    const char* want;
  } cases[] = {
      {{{0x001d, Bytes(32, 0x11)}}, {}, "4b73959a8dda6f5dc9ea03e0d54797d9"},
      {{{0x001d, Bytes(32, 0x11)}, {0x0017, Hex("04" + std::string(128, '4'))}},
       {Bytes(10, 0x55)},
       "5e8d2fc69d42f561bed19402ee27af8f"},
  };
  for (const auto& c : cases) {
    Bytes hello = HelloWith(c.shares, c.identities);
    ASSERT_TRUE(StampRestlsSessionID(key, hello));
    // Just the first 16 bytes have a known answer; the other half is random and differs from run
    // to run.
    EXPECT_EQ(ToHex(ByteView(hello).subspan(kHelloSessionIDOffset, 16)), c.want);
    EXPECT_TRUE(CheckRestlsSessionID(key, hello));
    EXPECT_FALSE(CheckRestlsSessionID(RestlsTrafficKey("other"), hello));
    // Offset 3 lies within the 16 proof bytes, so one changed bit there must break the check.
    hello[kHelloSessionIDOffset + 3] ^= 1;
    EXPECT_FALSE(CheckRestlsSessionID(key, hello));
  }
  Bytes no_id = HelloWith({{0x001d, Bytes(32, 0x11)}}, {});
  // Ten bytes hold the 4-byte header, the version and 4 bytes of the random, so the message ends
  // before any session ID and stamping must report failure.
  no_id.resize(10);
  EXPECT_FALSE(StampRestlsSessionID(key, no_id));
}

// The TLS 1.2 proof: one slot per curve, their sizes set by whether the
// hello carries a session ticket; the server checks only its curve's slot.
TEST(Restls, SessionIDsTLS12) {
  const auto key = RestlsTrafficKey("password");
  const Bytes x = Bytes(32, 0x22), p256 = Hex("04" + std::string(128, '4')), p384 = Hex("04" + std::string(192, '5'));
  // Without a ticket the slots are bytes 0..11, 11..22 and 22..32; with one they are 0..8, 8..16
  // and 16..24, and the ticket's hash fills 24..32. The shorter x25519 value is the start of the
  // longer one: the same hash, cut at 8 bytes instead of 11.
  struct Case {
    Bytes ticket;
    size_t x_slot;
    const char* want_prefix;  // the x25519 slot
    const char* want_ticket;  // bytes 24..32, "" = no ticket slot
  } cases[] = {
      {{}, 11, "5b367a2af4bfc113c81ff2", ""},
      {Bytes(16, 0x33), 8, "5b367a2af4bfc113", "ec0fcc25ac352478"},
  };
  for (const auto& c : cases) {
    Bytes hello = HelloWith({{0x001d, Bytes(32, 0x11)}}, {}, c.ticket);
    ASSERT_TRUE(StampRestlsSessionID12(key, hello, {x, p256, p384}));
    ByteView id = ByteView(hello).subspan(kHelloSessionIDOffset, 32);
    EXPECT_EQ(ToHex(id.first(c.x_slot)), c.want_prefix);
    if (*c.want_ticket) { EXPECT_EQ(ToHex(id.subspan(24)), c.want_ticket); }
    EXPECT_TRUE(CheckRestlsSessionID12(key, hello, 0x001d, x));
    EXPECT_TRUE(CheckRestlsSessionID12(key, hello, 0x0017, p256));
    EXPECT_TRUE(CheckRestlsSessionID12(key, hello, 0x0018, p384));
    // A point offered under another curve's group is compared with that curve's slot, so it must
    // fail though its own slot holds.
    EXPECT_FALSE(CheckRestlsSessionID12(key, hello, 0x0017, x));
    EXPECT_FALSE(CheckRestlsSessionID12(key, hello, 0x0019, x));  // P-521: not spoken
    EXPECT_FALSE(CheckRestlsSessionID12(RestlsTrafficKey("other"), hello, 0x001d, x));
  }
  // No P-384 point: its slot is random, the others still hold.
  Bytes hello = HelloWith({{0x001d, Bytes(32, 0x11)}}, {});
  ASSERT_TRUE(StampRestlsSessionID12(key, hello, {x, p256, {}}));
  EXPECT_TRUE(CheckRestlsSessionID12(key, hello, 0x001d, x));
  EXPECT_TRUE(CheckRestlsSessionID12(key, hello, 0x0017, p256));
}

TEST(Restls, RecordVectors) {
  const auto key = RestlsTrafficKey("password");
  const auto sr = CountingRandom();
  const Bytes finished = Hex("1703030005" "cccccccccc");
  // The lengths in the vectors add up from the parts: "hello" with 3 bytes of padding gives 0x14 =
  // 20, which is 12 bytes of AUTH and masked fields plus 8 of body. An empty body leaves 0x0c =
  // 12, and the explicit nonce adds 8, so "hi" gives 0x16 = 22.
  struct Case {
    Dir dir;
    uint64_t n;
    Bytes data, padding;
    uint8_t response;
    Bytes cf;
    const char* want;
    std::optional<uint64_t> nonce = std::nullopt;
  } cases[] = {
      {Dir::kServerToClient, 0, Str("hello"), Bytes(3, 0), 0, {},
       "1703030014b9eb189a8f7ef97a082fe36368656c6c6f000000"},
      {Dir::kClientToServer, 0, Str("GET"), Bytes(2, 0), 1, finished,
       "17030300113f5f47642e26e668da61c13a4745540000"},
      {Dir::kClientToServer, 1, {}, {}, 0, {}, "170303000c9efb47c55879312e434f8934"},
      // TLS 1.2 AES-GCM: the explicit nonce after the header, hashed with it.
      {Dir::kClientToServer, 0, Str("hi"), {}, 0, {},
       "17030300160000000000000001" "0d801c5a1efa204acdddf2566869", 1},
  };
  for (const auto& c : cases) {
    auto rec = RestlsSeal(key, sr, c.dir, c.n, c.data, c.padding, c.response, c.cf, c.nonce);
    EXPECT_EQ(ToHex(rec), c.want);
    const bool nonce = c.nonce.has_value();
    // The flag moves every field after the header by 8 bytes, so a reader with the wrong setting
    // must get nothing, whichever way it is wrong.
    EXPECT_FALSE(RestlsOpen(key, sr, c.dir, c.n, rec, c.cf, !nonce));
    auto opened = RestlsOpen(key, sr, c.dir, c.n, rec, c.cf, nonce);
    ASSERT_TRUE(opened) << c.want;
    // The padding is stripped: the first row returns the 5 bytes of "hello" without the 3 zeros.
    EXPECT_EQ(opened->data, c.data);
    EXPECT_EQ(opened->response, c.response);
    // Any flipped byte, another counter, the other direction or a missing
    // Finished fails.
    for (size_t i = 0; i < rec.size(); ++i) {
      Bytes bad = rec;
      bad[i] ^= 0x40;
      EXPECT_FALSE(RestlsOpen(key, sr, c.dir, c.n, bad, c.cf, nonce)) << c.want << " byte " << i;
    }
    // The counter is not a readable field of the record; both ends have to count alike, and a
    // skipped or repeated record no longer opens.
    EXPECT_FALSE(RestlsOpen(key, sr, c.dir, c.n + 1, rec, c.cf, nonce));
    const Dir other = c.dir == Dir::kClientToServer ? Dir::kServerToClient : Dir::kClientToServer;
    EXPECT_FALSE(RestlsOpen(key, sr, other, c.n, rec, c.cf, nonce));
    // Rows without a Finished are left out, since for them an empty one is the right input and the
    // record would open.
    if (!c.cf.empty()) { EXPECT_FALSE(RestlsOpen(key, sr, c.dir, c.n, rec, {}, nonce)); }
  }
  EXPECT_FALSE(RestlsOpen(key, sr, Dir::kClientToServer, 0, Hex("17030300")));
}

TEST(Restls, Scripts) {
  // The rows sit on the limits: 65534 passes and 65535 fails, and 60000~5535 fails because length
  // and spread together reach 65535. Empty text parses to no lines; the default script is put in
  // by the builder, not the parser.
  struct Case {
    const char* text;
    bool ok;
    size_t lines;
  } cases[] = {
      {"", true, 0},
      {"250?100<1,350~100<1,600~100,300~200,300~100", true, 5},
      {" 100 , 200<3 ", true, 2},
      {"100?0", true, 1},
      {"65534", true, 1},
      {"65535", false, 0},
      {"60000~5535", false, 0},
      {"100<255", false, 0},
      {"100,,200", false, 0},
      {"abc", false, 0},
      {"100~", false, 0},
      {"<1", false, 0},
      {"100<1<2", false, 0},
      {"-5", false, 0},
  };
  for (const auto& c : cases) {
    auto s = ParseRestlsScript(c.text);
    EXPECT_EQ(bool(s), c.ok) << c.text;
    if (s) { EXPECT_EQ(s->size(), c.lines) << c.text; }
  }
  auto s = *ParseRestlsScript("200?10<4,300~50");
  // "?" draws during parsing, so the length is already fixed somewhere in 200..209 and no spread
  // remains. "~" keeps 300 and 50 apart for a draw per record, giving bodies of 300..349.
  EXPECT_GE(s[0].length, 200);
  EXPECT_LT(s[0].length, 210);
  EXPECT_EQ(s[0].spread, 0);
  EXPECT_EQ(s[0].response, 4);
  EXPECT_EQ(s[1].length, 300);
  EXPECT_EQ(s[1].spread, 50);
}

TEST(Restls, Builder) {
  struct Case {
    const char* hint;
    const char* fingerprint;
    const char* error;  // "" = built
    HelloID hello;
  } cases[] = {
      {"TLS13", "chrome", "", {"Chrome", "133"}},
      {"tls12", "firefox", "", {"Firefox", "120"}},
      {"tls13", "safari", "", {"Safari", "16.0"}},
      {"tls13", "ios", "", {"iOS", "14"}},
      {"tls13", "edge", "", {"Chrome", "106"}},
      {"tls13", "", "", {"Chrome", "106"}},
      {"tls1.3", "chrome", "invalid version hint: should be either tls12 or tls13", {}},
      {"", "chrome", "invalid version hint: should be either tls12 or tls13", {}},
  };
  for (const auto& c : cases) {
    auto cfg = NewRestlsConfig("example.com", "password", c.hint, "", c.fingerprint);
    if (*c.error) {
      ASSERT_FALSE(cfg) << c.hint;
      EXPECT_EQ(cfg.error().Message(), c.error);
      continue;
    }
    ASSERT_TRUE(cfg) << c.hint << ": " << cfg.error().Message();
    EXPECT_EQ((*cfg)->hello, c.hello) << c.fingerprint;
    // This compares the hint as written, which works while the tls12 row is in lower case; a
    // "TLS12" row would need lower-casing here too.
    EXPECT_EQ((*cfg)->tls12, std::string(c.hint) == "tls12");
    EXPECT_EQ((*cfg)->script.size(), 5u);  // the default script
    // The key depends on the password alone, so every row expects the value pinned in the first
    // test.
    EXPECT_EQ(ToHex((*cfg)->key), "f976ea15a17ab8d9d0bedc43b98b1ef3e9ebcf73c1015480d415998cdf2fbe7b");
  }
  // A script with one bad token fails the whole build; the default stands in for an empty script,
  // not for a broken one.
  EXPECT_FALSE(NewRestlsConfig("example.com", "pw", "tls13", "1,x", ""));
}

// One cache of 100 sessions per configuration, shared by its connections:
// the 101st session pushes out the oldest.
TEST(Restls, SessionCacheKeepsHundred) {
  // Both are built from equal arguments, so differing caches show that a cache belongs to one
  // configuration object and not to the server name or password.
  auto a = NewRestlsConfig("example.com", "pw", "tls12", "", "");
  auto b = NewRestlsConfig("example.com", "pw", "tls12", "", "");
  ASSERT_TRUE(a && b);
  ASSERT_TRUE((*a)->session_cache);
  EXPECT_NE((*a)->session_cache, (*b)->session_cache);
  // The bound is inclusive: k0 to k100 makes 101 entries for 100 places. That k0 is gone while k1
  // is still there shows that exactly one was pushed out.
  for (int i = 0; i <= 100; ++i) (*a)->session_cache->Put("k" + std::to_string(i), ClientSession{});
  EXPECT_FALSE((*a)->session_cache->Get("k0"));
  EXPECT_TRUE((*a)->session_cache->Get("k1"));
  EXPECT_TRUE((*a)->session_cache->Get("k100"));
  EXPECT_FALSE((*b)->session_cache->Get("k1"));
}

}  // namespace
}  // namespace tarvok::lib::tls

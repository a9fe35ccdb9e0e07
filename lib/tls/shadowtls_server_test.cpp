#include "lib/tls/shadowtls_server.h"

#include <gtest/gtest.h>

#include "lib/crypto/test_hex.h"
#include "lib/tls/messages.h"
#include "lib/tls/types.h"

namespace tarvok::lib::tls {
namespace {

using crypto::testing::Hex;
using crypto::testing::ToHex;
using Phase = ShadowTLSServer::Phase;

Bytes Str(std::string_view s) { return Bytes(s.begin(), s.end()); }

Bytes Record(uint8_t type, ByteView body) {
  Bytes r{type, 0x03, 0x03, uint8_t(body.size() >> 8), uint8_t(body.size())};
  r.insert(r.end(), body.begin(), body.end());
  return r;
}

Random CountingRandom() {
  Random r{};
  for (size_t i = 0; i < r.size(); ++i) r[i] = uint8_t(i);
  return r;
}

// The synthetic version 3 hello of the protocol notes, tagged for "password".
Bytes TaggedHello() {
  return Hex("160301004f" "0100004b0303" + std::string(64, '0') + "20" + std::string(56, 'a') +
             "d421dd67" "000213010100" "0000");
}

Bytes ServerHelloRecord(uint16_t version) {
  ServerHello sh;
  sh.random = CountingRandom();
  sh.session_id = Bytes(32, 0xaa);
  sh.cipher_suite = 0x1301;
  if (version == kVersionTLS13) sh.extensions.push_back({kExtSupportedVersions, {0x03, 0x04}});
  return Record(0x16, Marshal(sh));
}

// Feeds a byte at a time: every record boundary falls inside a read.
void Trickle(ShadowTLSServer& s, ByteView data, bool from_client) {
  for (uint8_t b : data) {
    if (from_client) {
      s.FromClient(ByteView(&b, 1));
    } else {
      s.FromHandshake(ByteView(&b, 1));
    }
  }
}

ShadowTLSServerConfig V3(std::vector<std::string> passwords, bool strict = false) {
  return {.version = 3, .passwords = std::move(passwords), .strict = strict};
}

TEST(ShadowTLSServer, Version3HelloPicksTheUserOrRelaysTheStranger) {
  const Bytes hello = TaggedHello();
  Bytes wrong = hello;
  wrong[20] ^= 1;  // a random byte changed: the tag no longer covers it
  Bytes truncated(hello.begin(), hello.end() - 1);
  truncated[4] -= 1;  // one record, but the hello inside is short
  struct Case {
    const char* name;
    Bytes first;
    std::vector<std::string> passwords;
    Phase want;
    std::optional<size_t> user;
  } cases[] = {
      {"ours", hello, {"password"}, Phase::kRelay, 0},
      {"second user", hello, {"alice", "password"}, Phase::kRelay, 1},
      {"wrong password", hello, {"other"}, Phase::kProbe, std::nullopt},
      {"altered hello", wrong, {"password"}, Phase::kProbe, std::nullopt},
      {"hello cut short", truncated, {"password"}, Phase::kProbe, std::nullopt},
      {"not TLS", Str("GET / HTTP/1.1\r\n\r\n"), {"password"}, Phase::kProbe, std::nullopt},
  };
  for (const auto& c : cases) {
    ShadowTLSServer s(V3(c.passwords));
    Bytes sent = c.first;
    sent.insert(sent.end(), {0x14, 0x03, 0x03});  // the start of the next record
    Trickle(s, sent, true);
    EXPECT_EQ(s.phase(), c.want) << c.name;
    EXPECT_EQ(s.User(), c.user) << c.name;
    // A stranger's bytes reach the handshake server exactly as sent;
    // ours go on record by record.
    auto forwarded = s.TakeToHandshake();
    if (c.want == Phase::kProbe) {
      EXPECT_EQ(forwarded, sent) << c.name;
    } else {
      EXPECT_EQ(forwarded, c.first) << c.name;
    }
  }
}

// The hello, the ServerHello and one site record through the server, a
// genuine TLS record of the client to the site, then the switch frame and
// data both ways, all a byte at a time.
TEST(ShadowTLSServer, Version3RelaysSwitchesAndFrames) {
  ShadowTLSServer s(V3({"password"}));
  Trickle(s, TaggedHello(), true);
  ASSERT_EQ(s.phase(), Phase::kRelay);
  (void)s.TakeToHandshake();

  const Bytes sh = ServerHelloRecord(kVersionTLS13);
  const Bytes ccs = Hex("140303000101");
  Bytes site = sh;
  site.insert(site.end(), ccs.begin(), ccs.end());
  auto abcd = Record(0x17, Str("ABCD"));
  site.insert(site.end(), abcd.begin(), abcd.end());
  Trickle(s, site, false);
  Bytes want = sh;
  want.insert(want.end(), ccs.begin(), ccs.end());
  auto rewritten = Hex("1703030008a4f2e3a003222773");
  want.insert(want.end(), rewritten.begin(), rewritten.end());
  EXPECT_EQ(ToHex(s.TakeToClient()), ToHex(want));

  // The client's Finished is ApplicationData without our tag: to the site.
  auto finished = Record(0x17, Str("client finished, encrypted"));
  Trickle(s, finished, true);
  EXPECT_EQ(s.TakeToHandshake(), finished);
  EXPECT_EQ(s.phase(), Phase::kRelay);

  ShadowTLSKeys client("password", CountingRandom());
  auto f1 = ShadowTLSSealFrame(client.client_data, Str("hello"));
  EXPECT_EQ(ToHex(f1), "1703030009d58fe0d368656c6c6f");
  auto f2 = ShadowTLSSealFrame(client.client_data, Str("world"));
  Bytes both = f1;
  both.insert(both.end(), f2.begin(), f2.end());
  Trickle(s, both, true);
  ASSERT_EQ(s.phase(), Phase::kData);
  EXPECT_EQ(s.TakeData(), Str("helloworld"));
  EXPECT_TRUE(s.TakeToHandshake().empty());
  // The site's late records no longer reach the client.
  s.FromHandshake(Record(0x17, Str("ticket")));
  EXPECT_TRUE(s.TakeToClient().empty());

  // Answers: the client opens them with its server mac, in order.
  Bytes big(kShadowTLSMaxPayload + 10, 'z');
  auto framed = s.Seal(big);
  ASSERT_EQ(framed.size(), big.size() + 2 * (5 + kShadowTLSTagSize));
  auto first = ShadowTLSOpenFrame(client.server_data,
                                  ByteView(framed).subspan(5, kShadowTLSTagSize + kShadowTLSMaxPayload));
  ASSERT_TRUE(first);
  EXPECT_EQ(first->size(), kShadowTLSMaxPayload);

  // A tampered frame: the alert, and nothing more is taken.
  auto f3 = ShadowTLSSealFrame(client.client_data, Str("more"));
  f3.back() ^= 1;
  s.FromClient(f3);
  EXPECT_EQ(s.phase(), Phase::kFailed);
  EXPECT_EQ(ToHex(s.TakeToClient()), "15030300020214");
  EXPECT_TRUE(s.TakeData().empty());
}

TEST(ShadowTLSServer, Version3HandshakeServerWithoutTLS13) {
  for (bool strict : {false, true}) {
    ShadowTLSServer s(V3({"password"}, strict));
    s.FromClient(TaggedHello());
    (void)s.TakeToHandshake();
    auto sh = ServerHelloRecord(kVersionTLS12);
    s.FromHandshake(sh);
    EXPECT_EQ(s.TakeToClient(), sh);
    EXPECT_EQ(s.phase(), strict ? Phase::kProbe : Phase::kRelay) << strict;
  }
  // An alert instead of a ServerHello: nothing to key on, a plain relay.
  ShadowTLSServer s(V3({"password"}));
  s.FromClient(TaggedHello());
  s.FromHandshake(Hex("15030300020228"));
  EXPECT_EQ(s.phase(), Phase::kProbe);
  EXPECT_EQ(ToHex(s.TakeToClient()), "15030300020228");
}

TEST(ShadowTLSServer, Version2SwitchesOnTheTagOfTheRelayedBytes) {
  ShadowTLSServerConfig cfg{.version = 2, .passwords = {"alice", "password"}};
  ShadowTLSServer s(cfg);
  auto hello = Record(0x16, Str("\x01 any hello"));
  Trickle(s, hello, true);
  ASSERT_EQ(s.phase(), Phase::kRelay);
  EXPECT_EQ(s.User(), std::nullopt);
  EXPECT_EQ(s.TakeToHandshake(), hello);
  auto flight = Record(0x16, Str("server flight"));
  auto late = Record(0x17, Str("late ticket"));
  Trickle(s, flight, false);
  Trickle(s, late, false);
  Bytes relayed = s.TakeToClient();
  ASSERT_EQ(relayed.size(), flight.size() + late.size());

  // The client took its tag before the late record reached it, and the
  // first ApplicationData record it sends is its Finished, untagged.
  auto finished = Record(0x17, Str("finished"));
  Trickle(s, finished, true);
  EXPECT_EQ(s.TakeToHandshake(), finished);
  auto tag = ShadowTLSV2Tag("password", flight);
  Bytes payload(tag.begin(), tag.end());
  payload.insert(payload.end(), {'h', 'i'});
  Bytes sent = Record(0x17, payload);
  auto more = Record(0x17, Str(" there"));
  sent.insert(sent.end(), more.begin(), more.end());
  Trickle(s, sent, true);
  ASSERT_EQ(s.phase(), Phase::kData);
  EXPECT_EQ(s.User(), 1u);
  EXPECT_EQ(s.TakeData(), Str("hi there"));
  EXPECT_EQ(s.Seal(Str("ok")), Record(0x17, Str("ok")));
  s.FromClient(Record(0x15, Str("\x01\x00")));  // not ApplicationData
  EXPECT_EQ(s.phase(), Phase::kFailed);
}

TEST(ShadowTLSServer, Version2WithoutTheTagStaysARelay) {
  ShadowTLSServer s({.version = 2, .passwords = {"password"}});
  s.FromClient(Record(0x16, Str("hello")));
  s.FromHandshake(Record(0x16, Str("flight")));
  (void)s.TakeToClient();
  (void)s.TakeToHandshake();
  for (int i = 0; i < 5; ++i) {
    auto rec = Record(0x17, Str("browser data, longer than a tag"));
    s.FromClient(rec);
    EXPECT_EQ(s.TakeToHandshake(), rec);
  }
  EXPECT_EQ(s.phase(), Phase::kRelay);
}

TEST(ShadowTLSServer, Version1SwitchesAfterBothFinished) {
  const Bytes ccs = Hex("140303000101");
  const Bytes fin = Record(0x16, Str("encrypted finished"));
  // Full handshake: the client finishes first; abbreviated: the server.
  for (bool client_first : {true, false}) {
    ShadowTLSServer s({.version = 1, .passwords = {}});
    s.FromClient(Record(0x16, Str("hello")));
    s.FromHandshake(Record(0x16, Str("server hello")));
    auto client_side = [&] {
      Bytes b = Record(0x16, Str("key exchange"));
      b.insert(b.end(), ccs.begin(), ccs.end());
      b.insert(b.end(), fin.begin(), fin.end());
      b.insert(b.end(), {'r', 'a', 'w'});  // data right behind the Finished
      Trickle(s, b, true);
    };
    auto server_side = [&] {
      Bytes b = ccs;
      b.insert(b.end(), fin.begin(), fin.end());
      b.insert(b.end(), {0x17, 0x03});  // in flight at the switch: dropped
      Trickle(s, b, false);
    };
    if (client_first) {
      client_side();
      EXPECT_EQ(s.phase(), Phase::kRelay);
      server_side();
    } else {
      server_side();
      EXPECT_EQ(s.phase(), Phase::kRelay);
      client_side();
    }
    ASSERT_EQ(s.phase(), Phase::kData) << client_first;
    auto to_client = s.TakeToClient();
    EXPECT_EQ(to_client.size(), Record(0x16, Str("server hello")).size() + ccs.size() + fin.size())
        << client_first;
    EXPECT_EQ(s.TakeData(), Str("raw"));
    s.FromClient(Str(" bytes"));
    EXPECT_EQ(s.TakeData(), Str(" bytes"));
    EXPECT_EQ(s.Seal(Str("as is")), Str("as is"));
  }
}

// A peer that "finishes" and then streams while the site never does is
// held only so far, then relayed to the site like any stranger.
TEST(ShadowTLSServer, Version1HoldsLittleBeforeTheSiteFinishes) {
  ShadowTLSServer s({.version = 1, .passwords = {}});
  s.FromClient(Record(0x16, Str("hello")));
  s.FromClient(Hex("140303000101"));
  s.FromClient(Record(0x16, Str("finished")));
  (void)s.TakeToHandshake();
  Bytes chunk(16384, 'x');
  for (int i = 0; i < 4; ++i) s.FromClient(chunk);
  EXPECT_EQ(s.phase(), Phase::kRelay);
  s.FromClient(chunk);
  EXPECT_EQ(s.phase(), Phase::kProbe);
  EXPECT_EQ(s.TakeToHandshake().size(), 5 * chunk.size());
  EXPECT_TRUE(s.TakeData().empty());
}

}  // namespace
}  // namespace tarvok::lib::tls

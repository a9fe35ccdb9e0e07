// Packet and header protection against RFC 9001 Appendix A, and the client
// Initial opener on hostile input.
#include "lib/quic/protection.h"

#include <gtest/gtest.h>

#include "lib/crypto/test_hex.h"

namespace tarvok::lib::quic {
namespace {

using crypto::testing::Hex;

const ConnectionID kClientDcid(Hex("8394c8f03e515708"));

TEST(QuicProtection, InitialKeyMaterialOfBothSides) {
  // A.1.
  auto hex = [](const crypto::SecretBytes& b) { return Bytes(b.begin(), b.end()); };
  auto c = InitialKeyMaterialOf(kVersion1, kClientDcid.View(), true);
  EXPECT_EQ(hex(c.key), Hex("1f369613dd76d5467730efcbe3b1a22d"));
  EXPECT_EQ(hex(c.iv), Hex("fa044b2f42a3fd3b46fb255c"));
  EXPECT_EQ(hex(c.hp), Hex("9f50449e04a0e810283a1e9933adedd2"));
  auto s = InitialKeyMaterialOf(kVersion1, kClientDcid.View(), false);
  EXPECT_EQ(hex(s.key), Hex("cf3a5331653c364c88f0f379b6067e37"));
  EXPECT_EQ(hex(s.iv), Hex("0ac1493ca1905853b0bba03e"));
  EXPECT_EQ(hex(s.hp), Hex("c206b8d9b9f0f37644430b490eeaa314"));
}

TEST(QuicProtection, InitialHeaderMaskOfTheClient) {
  // A.2: the client's header key masks the sample as shown.
  auto keys = DeriveInitialKeys(kVersion1, kClientDcid);
  ASSERT_TRUE(keys);
  Bytes sample = Hex("d1b1c98dd7689fb8ec11d242b123dc9b");
  auto mask = keys->client.header.Mask(std::span<const uint8_t, 16>(sample.data(), 16));
  EXPECT_EQ(Bytes(mask.begin(), mask.end()), Hex("437b9aec36"));
}

TEST(QuicProtection, ServerInitialMatchesTheVector) {
  // A.3: the server's Initial carrying an ACK and the ServerHello.
  const Bytes header = Hex("c1000000010008f067a5502a4262b50040750001");
  const Bytes payload = Hex(
      "02000000000600405a020000560303eefce7f7b37ba1d1632e96677825ddf739"
      "88cfc79825df566dc5430b9a045a1200130100002e00330024001d00209d3c94"
      "0d89690b84d08a60993c144eca684d1081287c834d5311bcf32bb9da1a002b00"
      "020304");
  const Bytes want = Hex(
      "cf000000010008f067a5502a4262b5004075c0d95a482cd0991cd25b0aac406a"
      "5816b6394100f37a1c69797554780bb38cc5a99f5ede4cf73c3ec2493a1839b3"
      "dbcba3f6ea46c5b7684df3548e7ddeb9c3bf9c73cc3f3bded74b562bfb19fb84"
      "022f8ef4cdd93795d77d06edbb7aaf2f58891850abbdca3d20398c276456cbc4"
      "2158407dd074ee");
  auto keys = DeriveInitialKeys(kVersion1, kClientDcid);
  ASSERT_TRUE(keys);
  Bytes packet = header;
  packet.insert(packet.end(), payload.begin(), payload.end());
  packet.resize(packet.size() + kAeadTagSize);
  ASSERT_TRUE(ProtectPacket(packet, header.size() - 2, 2, 1, keys->server));
  EXPECT_EQ(packet, want);

  // And back: the client removes both protections.
  auto keys2 = DeriveInitialKeys(kVersion1, kClientDcid);
  auto h = ParseHeader(want, 0);
  ASSERT_TRUE(h);
  Bytes work = want;
  auto opened = RemoveHeaderProtection(work, h->pn_offset, keys2->server.header);
  ASSERT_TRUE(opened);
  EXPECT_EQ(opened->pn_len, 2u);
  EXPECT_EQ(opened->truncated_pn, 1u);
  auto n = keys2->server.packet.Open(work, h->pn_offset + 2, 1);
  ASSERT_TRUE(n);
  EXPECT_EQ(Bytes(work.begin() + static_cast<long>(header.size()), work.begin() + static_cast<long>(header.size() + *n)),
            payload);
}

TEST(QuicProtection, ChaChaShortHeaderAndKeyUpdate) {
  // A.5: ChaCha20-Poly1305 with a short header, packet number 654360564.
  const Bytes secret = Hex("9ac312a7f877468ebe69422748ad00a15443f18203a07d6060f688f30f21632b");
  auto suite = SuiteFor(0x1303);
  ASSERT_TRUE(suite);
  auto keys = DeriveKeys(*suite, secret);
  ASSERT_TRUE(keys);
  Bytes packet = Hex("4200bff401");
  packet.resize(packet.size() + kAeadTagSize);
  ASSERT_TRUE(ProtectPacket(packet, 1, 3, 654360564, *keys));
  EXPECT_EQ(packet, Hex("4cfe4189655e5cd55c41f69080575d7999c25a5bfb"));

  // The next key phase opens nothing of this one, and the header key stays.
  auto next = keys->packet.Next();
  ASSERT_TRUE(next);
  Bytes work = packet;
  auto opened = RemoveHeaderProtection(work, 1, keys->header);
  ASSERT_TRUE(opened);
  Bytes copy = work;
  EXPECT_FALSE(next->Open(copy, 4, 654360564));
  EXPECT_TRUE(keys->packet.Open(work, 4, 654360564));
}

TEST(QuicProtection, RetryIntegrity) {
  // A.4.
  const Bytes retry = Hex("ff000000010008f067a5502a4262b5746f6b656e04a265ba2eff4d829058fb3f0f2496ba");
  auto h = ParseHeader(retry, 0);
  ASSERT_TRUE(h);
  EXPECT_EQ(h->type, PacketType::kRetry);
  EXPECT_EQ(Bytes(h->token.begin(), h->token.end()), Bytes({'t', 'o', 'k', 'e', 'n'}));
  EXPECT_TRUE(VerifyRetry(retry, *h, kClientDcid));
  EXPECT_FALSE(VerifyRetry(retry, *h, ConnectionID(Hex("8394c8f03e515709"))));
  Bytes token = {'t', 'o', 'k', 'e', 'n'};
  Bytes built = BuildRetry(kVersion1, ConnectionID(), ConnectionID(Hex("f067a5502a4262b5")), kClientDcid, token);
  // The unused low bits of the first byte are random; the tag covers them.
  built[0] = retry[0];
  auto bh = ParseHeader(built, 0);
  ASSERT_TRUE(bh);
  Bytes body(built.begin(), built.end() - 16);
  auto tag = RetryIntegrityTag(kVersion1, kClientDcid, body);
  body.insert(body.end(), tag.begin(), tag.end());
  EXPECT_EQ(body, retry);
}

// A client Initial as a client builds one, with the given frames.
Bytes ClientInitial(uint32_t version, ByteView frames, uint64_t pn) {
  auto keys = DeriveInitialKeys(version, kClientDcid);
  LongHeaderFields f;
  f.version = version;
  f.dcid = kClientDcid;
  Bytes p;
  size_t pn_at = WriteLongHeader(p, f, pn, 2);
  p.insert(p.end(), frames.begin(), frames.end());
  p.resize(1200 - kAeadTagSize);
  EXPECT_TRUE(PatchLength(p, pn_at, kAeadTagSize));
  p.resize(p.size() + kAeadTagSize);
  EXPECT_TRUE(ProtectPacket(p, pn_at, 2, pn, keys->client));
  return p;
}

TEST(QuicProtection, OpenClientInitialOnBothVersions) {
  const Bytes frames = Hex("0600054142434445");
  for (uint32_t version : {kVersion1, kVersionDraft29}) {
    Bytes p = ClientInitial(version, frames, 3);
    Bytes scratch;
    auto o = OpenClientInitial(p, scratch);
    ASSERT_TRUE(o) << o.error().Message();
    EXPECT_EQ(o->pn, 3u);
    EXPECT_EQ(o->header.version, version);
    ASSERT_GE(o->payload.size(), frames.size());
    EXPECT_EQ(Bytes(o->payload.begin(), o->payload.begin() + static_cast<long>(frames.size())), frames);
  }
}

TEST(QuicProtection, OpenClientInitialFailsCleanlyOnHostileBytes) {
  const Bytes good = ClientInitial(kVersion1, Hex("01"), 0);
  Bytes scratch;
  ASSERT_TRUE(OpenClientInitial(good, scratch));
  // Every truncation: the Length field then runs past the datagram.
  for (size_t n = 0; n < good.size(); n += 7) EXPECT_FALSE(OpenClientInitial(ByteView(good).first(n), scratch)) << n;
  // Any flipped byte after the header fails authentication (or the header).
  for (size_t i = 0; i < good.size(); i += 53) {
    Bytes bad = good;
    bad[i] ^= 0x10;
    EXPECT_FALSE(OpenClientInitial(bad, scratch)) << i;
  }
  // A Length field that claims more than the datagram holds, and one too
  // small for the header sample.
  Bytes longer = good;
  longer[1 + 4 + 1 + 8 + 1 + 1] = 0x7f;  // first byte of the Length varint: 0x3fxx
  EXPECT_FALSE(OpenClientInitial(longer, scratch));
  LongHeaderFields f;
  f.dcid = kClientDcid;
  Bytes tiny;
  size_t pn_at = WriteLongHeader(tiny, f, 0, 1);
  ASSERT_TRUE(PatchLength(tiny, pn_at, 0));
  auto r = OpenClientInitial(tiny, scratch);
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), ErrMalformedPacket()));
  // Not an Initial at all.
  f.type = PacketType::kHandshake;
  Bytes hs;
  pn_at = WriteLongHeader(hs, f, 0, 1);
  hs.resize(100);
  ASSERT_TRUE(PatchLength(hs, pn_at, 0));
  EXPECT_FALSE(OpenClientInitial(hs, scratch));
}

}  // namespace
}  // namespace tarvok::lib::quic

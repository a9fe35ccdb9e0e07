/*
 * Tests that build client hellos from named shapes, parse the bytes back and compare what they
 * show with the shape. Params supplies the server name, a seeded random source and a key share
 * maker with fixed byte patterns, so a run repeats exactly. ShapeOf turns a parsed hello into a
 * HelloShape, and ExpectMatches compares that with the wanted one. The later tests edit
 * msg.extensions of a built hello and call Rebuild, which brings the encoded bytes in raw back in
 * line with msg; raw must not be read between the edit and the rebuild.
 */
#include "lib/tls/hello.h"

#include <algorithm>
#include <random>
#include <set>

#include <gtest/gtest.h>

namespace tarvok::lib::tls {
namespace {

// Folds a GREASE code point into the single kGrease constant that shapes use as a placeholder, so
// that plain equality works between a shape and a hello with drawn values. Other values pass
// through unchanged.
uint16_t Mask(uint16_t v) { return IsGrease(v) ? kGrease : v; }
// Takes its list by value, so the parsed hello it came from keeps the real GREASE values, which
// ExpectMatches still needs.
std::vector<uint16_t> Mask(std::vector<uint16_t> v) {
  for (auto& x : v) x = Mask(x);
  return v;
}

// Reads a parsed hello back into the shape that would build it (GREASE
// masked, per-connection values dropped).
HelloShape ShapeOf(const ClientHello& h) {
  HelloShape s;
  s.cipher_suites = Mask(h.cipher_suites);
  // These fields are emptied first so that an extension missing from the hello reads back as
  // nothing, whatever a new HelloShape starts with.
  s.psk_modes.clear();
  s.point_formats.clear();
  s.record_size_limit = 0;
  for (const auto& e : h.extensions) {
    s.extensions.push_back(Mask(e.type));
    ByteView d = e.data;
    switch (e.type) {
      case kExtSupportedGroups: s.groups = Mask(ParseU16List(d).value()); break;
      case kExtSignatureAlgorithms: s.signature_algorithms = ParseU16List(d).value(); break;
      case kExtSupportedVersions: s.versions = Mask(ParseClientVersions(d).value()); break;
      case kExtDelegatedCredentials: s.delegated_credentials = ParseU16List(d).value(); break;
      case kExtKeyShare: {
        auto shares = ParseClientKeyShares(d).value();
        // Only the group is kept; the key bytes belong to one connection and are not part of a
        // shape.
        for (const auto& k : shares) s.key_shares.push_back(Mask(k.group));
        break;
      }
      // Skips the one-byte list length: a body of 01 01 gives the single mode 1. The body must
      // hold at least that length byte.
      case kExtPSKModes: s.psk_modes.assign(d.begin() + 1, d.end()); break;
      case kExtECPointFormats: s.point_formats.assign(d.begin() + 1, d.end()); break;
      case kExtRecordSizeLimit: s.record_size_limit = GetU16(d.data()); break;
      case kExtALPN: s.alpn = ParseALPN(d).value(); break;
      case kExtCompressCertificate:
        // Starts after the one-byte list length and reads pairs: for 04 00 02 00 01 it reads at i
        // = 1 and i = 3, giving 2 and 1, and stops at i = 5.
        for (size_t i = 1; i + 1 < d.size(); i += 2) s.cert_compression.push_back(GetU16(&d[i]));
        break;
      case kExtALPS:
      case kExtALPSOld: {
        Reader r(d), list;
        EXPECT_TRUE(r.Nested16(&list));
        // Each name has its own one-byte length. The loop ends when Prefixed8 returns false, which
        // is how the end of the list shows.
        ByteView p;
        while (list.Prefixed8(&p)) s.alps.emplace_back(p.begin(), p.end());
        break;
      }
      // Records only that padding was present; its length depends on the rest of the hello.
      case kExtPadding: s.padding = Padding::kBoringSSL; break;
      default: break;
    }
  }
  return s;
}

// Makes a key share without any key exchange, but with the length a real one has, so the sizes of
// built hellos and their padding are realistic. Groups not named here get 1216 bytes, the length
// of an X25519MLKEM768 client share (1184 + 32). The low byte of the group fills both halves.
Result<KeyShareEntry> FakeShare(uint16_t group, KeyShareKey* key) {
  size_t n = group == kGroupSecp256r1   ? 65
             : group == kGroupSecp384r1 ? 97
             : group == kGroupX25519    ? 32
                                        : 1216;
  key->private_key = crypto::SecretBytes(Bytes(32, static_cast<uint8_t>(group)));
  return KeyShareEntry{group, Bytes(n, static_cast<uint8_t>(group))};
}

HelloParams Params(std::string sni = "example.com", uint64_t seed = 1) {
  HelloParams p;
  p.server_name = std::move(sni);
  // Shared ownership keeps one generator behind the callback and its copies. With the engine
  // captured by value, each copy of the callback would repeat the same bytes.
  auto gen = std::make_shared<std::mt19937_64>(seed);
  p.rand = [gen](std::span<uint8_t> b) {
    for (auto& x : b) x = static_cast<uint8_t>((*gen)());
  };
  p.make_key_share = FakeShare;
  return p;
}

// What a shape promises about a built hello, in a form that compares with
// what the hello shows: extensions that have nothing to say here
// (pre_shared_key without a session, padding that is not needed) are left
// out, and shuffled extensions compare as a set.
void ExpectMatches(const HelloShape& want, const BuiltHello& built, const std::string& name) {
  SCOPED_TRACE(name);
  // raw begins with the four-byte handshake header (type and 24-bit length), while
  // ParseClientHello expects the body alone.
  auto parsed = ParseClientHello(ByteView(built.raw).subspan(4));
  // A fatal failure leaves only this function; the calling test goes on with its next hello.
  ASSERT_TRUE(parsed) << parsed.error().Message();
  HelloShape got = ShapeOf(*parsed);
  EXPECT_EQ(got.cipher_suites, want.cipher_suites);
  EXPECT_EQ(got.groups, want.groups);
  EXPECT_EQ(got.key_shares, want.key_shares);
  EXPECT_EQ(got.signature_algorithms, want.signature_algorithms);
  EXPECT_EQ(got.versions, want.versions);
  EXPECT_EQ(got.cert_compression, want.cert_compression);
  EXPECT_EQ(got.alpn, want.alpn);
  EXPECT_EQ(got.alps, want.alps);
  EXPECT_EQ(got.delegated_credentials, want.delegated_credentials);

  std::vector<uint16_t> expect_exts;
  for (uint16_t t : want.extensions) {
    if (t == kExtPreSharedKey || t == kExtPadding) continue;
    expect_exts.push_back(t);
  }
  std::vector<uint16_t> got_exts;
  for (uint16_t t : got.extensions) {
    if (t != kExtPadding) got_exts.push_back(t);
  }
  if (want.shuffle_extensions) {
    // Must be fatal, because the loop below indexes got_exts with positions taken from
    // expect_exts.
    ASSERT_EQ(got_exts.size(), expect_exts.size());
    // GREASE keeps its places; the rest is a permutation.
    for (size_t i = 0; i < expect_exts.size(); ++i) {
      if (expect_exts[i] == kGrease) {
        EXPECT_EQ(got_exts[i], kGrease) << i;
      }
    }
    // Sorting comes after the GREASE check, since it destroys the positions that check looks at.
    std::sort(expect_exts.begin(), expect_exts.end());
    std::sort(got_exts.begin(), got_exts.end());
  }
  EXPECT_EQ(got_exts, expect_exts);

  // Two GREASE extensions never share a value; the second carries a byte.
  std::vector<const Extension*> grease;
  for (const auto& e : parsed->extensions) {
    if (IsGrease(e.type)) grease.push_back(&e);
  }
  // Shapes with no GREASE extension, or just one, have nothing to compare here.
  if (grease.size() == 2) {
    EXPECT_NE(grease[0]->type, grease[1]->type);
    EXPECT_TRUE(grease[0]->data.empty());
    EXPECT_EQ(grease[1]->data, Bytes{0});
  }
  // Padding, when sent, makes the hello exactly 512 bytes long.
  if (FindExtension(parsed->extensions, kExtPadding)) {
    EXPECT_EQ(built.raw.size(), 512u);
  }
  EXPECT_EQ(parsed->session_id.size(), 32u);
  // The expected name is the default of Params, so a hello built for another host cannot be passed
  // to this helper.
  EXPECT_EQ(ParseServerName(FindExtension(parsed->extensions, kExtServerName)->data).value(),
            "example.com");
}

// Runs several seeds per identity because GREASE values and shuffled orders are drawn from the
// random source, and one draw could match by luck.
TEST(HelloShapes, EveryIdentityParsesBackIntoItsShape) {
  for (const auto& id : KnownHelloIDs()) {
    auto shape = ShapeFor(id);
    ASSERT_TRUE(shape) << id.client << id.version;
    for (uint64_t seed : {1, 2, 3}) {
      auto built = BuildHello(*shape, Params("example.com", seed));
      ASSERT_TRUE(built) << built.error().Message();
      ExpectMatches(*shape, *built, id.client + "-" + id.version);
    }
  }
}

// The round trip above compares a shape with its own hello, so a wrong entry in a shape would pass
// there. This test pins some entries to values written out here.
TEST(HelloShapes, PublicFactsOfChromeReleases) {
  auto c133 = ShapeFor({"Chrome", "133", {}, {}}).value();
  auto c120 = ShapeFor({"Chrome", "120", {}, {}}).value();
  // 133 leads with the hybrid post-quantum share, 120 has none; both send a
  // GREASE ECH offer and shuffle.
  EXPECT_EQ(c133.key_shares, (std::vector<uint16_t>{kGrease, kGroupX25519MLKEM768, kGroupX25519}));
  EXPECT_EQ(c120.key_shares, (std::vector<uint16_t>{kGrease, kGroupX25519}));
  for (const auto* s : {&c133, &c120}) {
    EXPECT_TRUE(s->shuffle_extensions);
    EXPECT_NE(std::find(s->extensions.begin(), s->extensions.end(), kExtEncryptedClientHello),
              s->extensions.end());
    EXPECT_EQ(s->extensions.front(), kGrease);
    EXPECT_EQ(s->extensions.back(), kGrease);
  }
  EXPECT_NE(std::find(c133.extensions.begin(), c133.extensions.end(), kExtALPS),
            c133.extensions.end());
  EXPECT_NE(std::find(c120.extensions.begin(), c120.extensions.end(), kExtALPSOld),
            c120.extensions.end());
}

TEST(HelloShapes, ShuffledShapesDifferBetweenHellos) {
  auto shape = ShapeFor({"Chrome", "133", {}, {}}).value();
  std::set<std::vector<uint16_t>> orders;
  for (uint64_t seed = 1; seed <= 8; ++seed) {
    auto h = BuildHello(shape, Params("example.com", seed)).value();
    std::vector<uint16_t> order;
    // Masked, as otherwise two hellos that differ only in their GREASE values would count as two
    // orders and the test would pass without a shuffle.
    for (const auto& e : h.msg.extensions) order.push_back(Mask(e.type));
    orders.insert(order);
  }
  // Two distinct orders among the eight are enough, so a chance repeat does not fail the test.
  EXPECT_GT(orders.size(), 1u);
}

TEST(HelloShapes, RandomizedFollowsItsSeed) {
  std::array<uint8_t, 32> a{}, b{};
  b[0] = 1;
  auto w = DefaultRandomizationWeights();
  w.tls_max_13 = 1.0;
  w.first_key_share_p256 = 0.0;
  HelloID ida{"Randomized", "0", a, w};
  HelloID idb{"Randomized", "0", b, w};
  // Two separate calls with one ID must draw the same shape, so the draw may depend on nothing but
  // the ID's seed and weights.
  EXPECT_EQ(ShapeFor(ida).value(), ShapeFor(ida).value());
  // A randomized identity without a seed is an error rather than a fresh random draw.
  EXPECT_FALSE(ShapeFor({"Randomized", "0", std::nullopt, w}));
  // With these weights every drawn shape offers TLS 1.3 and never leads
  // its key shares with P-256.
  for (uint8_t i = 0; i < 32; ++i) {
    std::array<uint8_t, 32> seed{};
    // Changing one byte gives 32 distinct seeds that are the same on each run.
    seed[5] = i;
    auto s = ShapeFor({"Randomized", "0", seed, w}).value();
    EXPECT_NE(std::find(s.versions.begin(), s.versions.end(), kVersionTLS13), s.versions.end());
    // A GREASE share may come first, so the check looks for the first real group.
    auto first = std::find_if(s.key_shares.begin(), s.key_shares.end(),
                              [](uint16_t g) { return g != kGrease; });
    ASSERT_NE(first, s.key_shares.end());
    EXPECT_NE(*first, kGroupSecp256r1);
    auto built = BuildHello(s, Params());
    ASSERT_TRUE(built);
    ExpectMatches(s, *built, "randomized");
  }
  (void)idb;
}

TEST(HelloBuilder, NoServerNameForIPAddresses) {
  auto shape = ShapeFor({"Firefox", "120", {}, {}}).value();
  // IPv4, bare and bracketed IPv6, and an empty host: in each case the extension is left out, not
  // sent with an empty name.
  for (const char* host : {"192.0.2.1", "2001:db8::1", "[2001:db8::1]", ""}) {
    auto h = BuildHello(shape, Params(host)).value();
    EXPECT_EQ(FindExtension(h.msg.extensions, kExtServerName), nullptr) << host;
  }
}

TEST(HelloBuilder, ConfiguredALPNReplacesTheShapes) {
  auto shape = ShapeFor({"Safari", "16.0", {}, {}}).value();
  auto p = Params();
  p.alpn = {"http/1.1"};
  auto h = BuildHello(shape, p).value();
  EXPECT_EQ(ParseALPN(FindExtension(h.msg.extensions, kExtALPN)->data).value(),
            std::vector<std::string>{"http/1.1"});
}

// Changing the extension list and rebuilding keeps what was drawn for the
// hello and recomputes only the lengths and the padding.
TEST(HelloBuilder, RebuildKeepsRandomSessionAndKeyShares) {
  auto shape = ShapeFor({"Chrome", "106", {}, {}}).value();
  auto h = BuildHello(shape, Params("a.example")).value();
  // The checks below are about padding, so the test stops here if the starting hello has none.
  ASSERT_NE(FindExtension(h.msg.extensions, kExtPadding), nullptr) << "this hello is padded";
  auto before = ParseClientHello(ByteView(h.raw).subspan(4)).value();
  // Points into msg.extensions, so it is used before Rebuild, which may add or remove elements
  // there.
  auto* alpn = FindExtension(h.msg.extensions, kExtALPN);
  alpn->data = MarshalALPN({"http/1.1"});
  ASSERT_TRUE(h.Rebuild());
  auto after = ParseClientHello(ByteView(h.raw).subspan(4)).value();
  EXPECT_EQ(after.random, before.random);
  EXPECT_EQ(after.session_id, before.session_id);
  EXPECT_EQ(FindExtension(after.extensions, kExtKeyShare)->data,
            FindExtension(before.extensions, kExtKeyShare)->data);
  EXPECT_EQ(h.raw.size(), 512u) << "padding follows the shorter ALPN list";
  // The length field counts the body without the four-byte header: 508 for a hello of 512 bytes.
  EXPECT_EQ(GetU24(h.raw.data() + 1), h.raw.size() - 4);

  // A new extension at the end goes after the padding, and the padding
  // still brings the hello to 512 bytes.
  h.msg.extensions.push_back({0x1234, Bytes(3, 7)});
  ASSERT_TRUE(h.Rebuild());
  EXPECT_EQ(h.raw.size(), 512u);
  EXPECT_EQ(h.msg.extensions.back().type, 0x1234);

  // Past 512 bytes no padding is sent; shrinking again brings it back in
  // its old place.
  h.msg.extensions.back().data.assign(600, 1);
  ASSERT_TRUE(h.Rebuild());
  EXPECT_EQ(FindExtension(h.msg.extensions, kExtPadding), nullptr);
  h.msg.extensions.back().data.assign(3, 1);
  ASSERT_TRUE(h.Rebuild());
  EXPECT_EQ(h.raw.size(), 512u);
  EXPECT_EQ(h.msg.extensions.back().type, 0x1234);
}

TEST(HelloBuilder, PreSharedKeyGoesLastEvenWithPadding) {
  auto shape = ShapeFor({"Chrome", "100_PSK", {}, {}}).value();
  auto p = Params();
  // One identity with age 7 and one binder. ParseOfferedPSKs wants as many binders as identities,
  // and 32 bytes is the shortest binder it takes.
  p.psk = OfferedPSKs{{{Bytes(40, 1), 7}}, {Bytes(32, 0)}};
  auto h = BuildHello(shape, p).value();
  ASSERT_EQ(h.msg.extensions.back().type, kExtPreSharedKey);
  h.msg.extensions.push_back({kExtPadding, {}});  // stray padding is moved back
  std::swap(h.msg.extensions[h.msg.extensions.size() - 1],
            h.msg.extensions[h.msg.extensions.size() - 2]);
  ASSERT_TRUE(h.Rebuild());
  EXPECT_EQ(h.msg.extensions.back().type, kExtPreSharedKey);
  auto psk = ParseOfferedPSKs(h.msg.extensions.back().data).value();
  EXPECT_EQ(psk.identities[0].obfuscated_age, 7u);
}

TEST(HelloBuilder, UnknownIdentityAndMissingMakerFail) {
  EXPECT_FALSE(ShapeFor({"Chrome", "1", {}, {}}));
  auto p = Params();
  // The shape for Chrome 120 has an X25519 share, so building it without a maker has to fail
  // through the Result.
  p.make_key_share = nullptr;
  EXPECT_FALSE(BuildHello(ShapeFor({"Chrome", "120", {}, {}}).value(), p));
}

}  // namespace
}  // namespace tarvok::lib::tls

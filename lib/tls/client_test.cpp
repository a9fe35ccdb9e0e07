// The client against scripted server answers: every answer the hello did
// not allow ends the handshake with the alert RFC 8446 names.
#include "lib/tls/client.h"

#include <gtest/gtest.h>

#include "lib/crypto/kex.h"

namespace tarvok::lib::tls {
namespace {

// Drives a ClientEngine with hand-built records and checks the returned status, the alert sent and
// the bytes it puts out. A typical test starts an engine, parses the hello it sent, derives a
// server hello that fits it, spoils one thing and feeds the result back. The later tests look at
// the hello alone: its key shares, versions, suites and extensions under different configurations
// and browser shapes. No server side keeps any keys, so these handshakes stop soon after the
// server hello. Time is fixed, and each scripted failure gets its own engine.
const TimePoint kNow = TimePoint(std::chrono::seconds(1700000000));

// Skipping verification means no root verifier has to be configured. Each call returns a new
// object, so a test can change its copy freely.
std::shared_ptr<Config> TestConfig() {
  auto cfg = std::make_shared<Config>();
  cfg->server_name = "example.com";
  cfg->insecure_skip_verify = true;
  return cfg;
}

// Whole records of a byte stream, plaintext only.
std::vector<Record> Records(ByteView bytes) {
  RecordReader r;
  r.Feed(bytes);
  std::vector<Record> out;
  ProtocolError err;
  while (auto rec = r.Next(kMaxCiphertext12, &err)) out.push_back(std::move(*rec));
  // The loop ends both when the bytes run out and when a record is bad; only the error message
  // tells the two apart.
  EXPECT_TRUE(err.message.empty()) << err.message;
  return out;
}

// Joins the fragments of all handshake records, as a hello may span several, and skips records of
// other types. The first 4 bytes are the handshake header: one for the type, three for the length.
ClientHello HelloFrom(ByteView bytes) {
  auto recs = Records(bytes);
  Bytes hs;
  for (const auto& r : recs) {
    if (r.type == ContentType::kHandshake) hs.insert(hs.end(), r.fragment.begin(), r.fragment.end());
  }
  EXPECT_GE(hs.size(), 4u);
  auto h = ParseClientHello(ByteView(hs).subspan(4));
  EXPECT_TRUE(h) << h.error().Message();
  return *h;
}

// An engine waiting for its server hello, with the hello as parsed from the bytes it sent.
struct Started {
  std::unique_ptr<ClientEngine> engine;
  ClientHello hello;
};

// The hello is taken out of the output here, so a later TakeOutput returns only what the engine
// wrote in reply.
Started Start(HelloID id = {"Chrome", "133", {}, {}}) {
  auto e = ClientEngine::New(TestConfig(), id);
  EXPECT_TRUE(e) << e.error().Message();
  EXPECT_TRUE((*e)->Start(kNow));
  Started s{std::move(*e), {}};
  s.hello = HelloFrom(s.engine->TakeOutput());
  return s;
}

// The private half is thrown away, so a test can bring the engine to encrypted records but cannot
// produce any itself.
Bytes X25519Share() {
  auto k = crypto::KeyShare::Generate(crypto::KexGroup::kX25519);
  return Bytes(k->PublicKey().begin(), k->PublicKey().end());
}

// A server hello that a correct server could send for this hello.
ServerHello GoodServerHello(const ClientHello& ch) {
  ServerHello sh;
  // A plain filler that matches neither a downgrade sentinel nor the special random of a hello
  // retry request.
  sh.random.fill(7);
  sh.session_id = ch.session_id;
  sh.cipher_suite = kTLS_AES_128_GCM_SHA256;
  Writer v;
  v.U16(kVersionTLS13);
  // The order is relied on elsewhere: the supported version is extensions[0] and the key share is
  // extensions[1], the last one. The cases below index, erase and pop by these positions.
  sh.extensions.push_back({kExtSupportedVersions, v.Take()});
  Writer ks;
  // A server's share is the group, a two-byte length and the key, so 2 + 2 + 32 = 36 bytes for
  // X25519.
  ks.U16(kGroupX25519);
  ks.Prefixed16(X25519Share());
  sh.extensions.push_back({kExtKeyShare, ks.Take()});
  return sh;
}

// Wraps one complete handshake message, header included, in a single plaintext record.
Bytes AsRecord(ByteView msg) {
  Bytes out;
  AppendRecord(&out, ContentType::kHandshake, kVersionTLS12, msg);
  return out;
}

// Turns a good server hello into a retry request: the fixed random marks it as one, and the key
// share shrinks to the bare two-byte group.
Bytes Hrr(const ClientHello& ch, uint16_t group, bool cookie = false) {
  ServerHello sh = GoodServerHello(ch);
  sh.random = kHelloRetryRequestRandom;
  // Removes the full key share, which GoodServerHello puts last, so that the group alone can take
  // its place.
  sh.extensions.pop_back();
  Writer ks;
  ks.U16(group);
  sh.extensions.push_back({kExtKeyShare, ks.Take()});
  if (cookie) {
    Writer c;
    // The cookie carries its own two-byte length, so the extension data is 0, 3, 1, 2, 3. The
    // retry test expects the same bytes back.
    c.Prefixed16(Bytes{1, 2, 3});
    sh.extensions.push_back({kExtCookie, c.Take()});
  }
  return AsRecord(Marshal(sh));
}

// Each case spoils a good answer in one respect and names the alert and a part of the error text.
// The text matters because many cases share the illegal_parameter alert and would otherwise pass
// for the wrong reason.
TEST(ClientEngine, RefusesServerHellosTheHelloDidNotAllow) {
  struct Case {
    const char* name;
    std::function<void(ServerHello&)> change;
    Alert alert;
    const char* error;
  };
  const Case cases[] = {
      {"TLS 1.2 answer with the downgrade sentinel",
       [](ServerHello& sh) {
         // Without the supported versions extension the answer counts as the version in its legacy
         // field, here TLS 1.2.
         sh.extensions.clear();
         std::string_view s = "DOWNGRD\x01";
         // The sentinel takes up the last eight bytes of the server random: seven letters and one
         // byte for the version.
         std::copy(s.begin(), s.end(), sh.random.end() - 8);
       },
       Alert::kIllegalParameter, "downgrade attempt detected"},
      {"TLS 1.1 answer with the downgrade sentinel",
       [](ServerHello& sh) {
         sh.extensions.clear();
         sh.legacy_version = kVersionTLS11;
         // The length is given because a plain C string would end at the zero byte. Only seven
         // bytes would then be copied, and the random would end in the filler 7 instead of 0.
         std::string_view s("DOWNGRD\x00", 8);
         std::copy(s.begin(), s.end(), sh.random.end() - 8);
       },
       Alert::kIllegalParameter, "downgrade attempt detected"},
      {"TLS 1.2 answer with a TLS 1.3 suite", [](ServerHello& sh) { sh.extensions.clear(); },
       Alert::kIllegalParameter, "did not offer"},
      {"TLS 1.2 answer with an extension only TLS 1.3 has",
       [](ServerHello& sh) {
         // Only the supported version goes, so the key share stays behind in what is now a TLS 1.2
         // answer. The suite is changed to one for TLS 1.2, or the suite check would refuse the
         // answer first.
         sh.extensions.erase(sh.extensions.begin());
         sh.cipher_suite = 0xc02b;
       },
       Alert::kIllegalParameter, "does not belong"},
      {"TLS 1.1 answer",
       [](ServerHello& sh) {
         // The same version as in the sentinel case above but with the filler random, so the
         // refusal comes from the version check and the alert differs.
         sh.extensions.clear();
         sh.legacy_version = kVersionTLS11;
       },
       Alert::kProtocolVersion, "did not offer"},
      {"suite not offered", [](ServerHello& sh) { sh.cipher_suite = 0x1304; },
       Alert::kIllegalParameter, "did not offer"},
      {"TLS 1.2 suite in a TLS 1.3 answer", [](ServerHello& sh) { sh.cipher_suite = 0xc02f; },
       Alert::kIllegalParameter, "did not offer"},
      {"GREASE suite",
       [](ServerHello& sh) { sh.cipher_suite = 0x0a0a; },
       Alert::kIllegalParameter, "did not offer"},
      {"group offered without a share",
       [](ServerHello& sh) {
         // The hello lists P-384 among its groups but carries no share for it. 97 bytes is the
         // right length for an uncompressed point, 1 + 2 * 48, so the size is not what gets
         // refused.
         Writer ks;
         ks.U16(kGroupSecp384r1);
         ks.Prefixed16(Bytes(97, 4));
         sh.extensions[1].data = ks.Take();
       },
       Alert::kIllegalParameter, "sent no key share"},
      {"group never offered",
       [](ServerHello& sh) {
         Writer ks;
         ks.U16(kGroupSecp521r1);
         // An uncompressed P-521 point has 1 + 2 * 66 = 133 bytes.
         ks.Prefixed16(Bytes(133, 4));
         sh.extensions[1].data = ks.Take();
       },
       Alert::kIllegalParameter, "sent no key share"},
      {"extension not offered", [](ServerHello& sh) { sh.extensions.push_back({0x1234, {}}); },
       Alert::kUnsupportedExtension, "did not offer"},
      {"offered extension that is not for a server hello",
       [](ServerHello& sh) { sh.extensions.push_back({kExtALPN, MarshalALPN({"h2"})}); },
       Alert::kIllegalParameter, "does not belong"},
      {"version not offered",
       [](ServerHello& sh) {
         Writer v;
         v.U16(0x0305);
         sh.extensions[0].data = v.Take();
       },
       Alert::kIllegalParameter, "version"},
      {"session ID not echoed", [](ServerHello& sh) { sh.session_id.assign(32, 9); },
       Alert::kIllegalParameter, "echo"},
      {"compression", [](ServerHello& sh) { sh.compression_method = 1; },
       Alert::kIllegalParameter, "compression"},
      {"no key share", [](ServerHello& sh) { sh.extensions.pop_back(); },
       Alert::kMissingExtension, "key share"},
      {"PSK never offered",
       [](ServerHello& sh) { sh.extensions.push_back({kExtPreSharedKey, {0, 0}}); },
       Alert::kUnsupportedExtension, "did not offer"},
      {"invalid key share",
       [](ServerHello& sh) {
         Writer ks;
         ks.U16(kGroupX25519);
         ks.Prefixed16(Bytes(32, 0));  // a low-order point
         sh.extensions[1].data = ks.Take();
       },
       Alert::kIllegalParameter, "invalid server key share"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new engine for each case, because an engine that failed once refuses everything after.
    auto s = Start();
    ServerHello sh = GoodServerHello(s.hello);
    c.change(sh);
    auto st = s.engine->Feed(AsRecord(Marshal(sh)), kNow);
    ASSERT_FALSE(st);
    EXPECT_NE(st.error().Message().find(c.error), std::string::npos) << st.error().Message();
    // Asserted rather than expected, since the next line dereferences the optional.
    ASSERT_TRUE(s.engine->SentAlert());
    EXPECT_EQ(*s.engine->SentAlert(), c.alert) << AlertName(*s.engine->SentAlert());
    // The alert is on its way to the server, in the clear.
    auto out = Records(s.engine->TakeOutput());
    ASSERT_FALSE(out.empty());
    EXPECT_EQ(out.back().type, ContentType::kAlert);
    // An alert is two bytes, the level and the code. Level 2 is fatal, so illegal_parameter goes
    // out as 2, 47.
    EXPECT_EQ(out.back().fragment, (Bytes{2, static_cast<uint8_t>(c.alert)}));
  }
}

// A hello that offered TLS 1.2 at most takes a marked 1.2 answer as it is:
// a TLS 1.3 server marks every 1.2 answer.
TEST(ClientEngine, SentinelMattersOnlyWhenTLS13WasOffered) {
  // This shape sends no supported versions list, which makes its legacy version, TLS 1.2, the
  // highest it offers. The next line checks that premise.
  auto s = Start({"360Browser", "7.5", {}, {}});
  EXPECT_EQ(FindExtension(s.hello.extensions, kExtSupportedVersions), nullptr);
  ServerHello sh = GoodServerHello(s.hello);
  sh.extensions.clear();
  sh.cipher_suite = kTLS_ECDHE_ECDSA_WITH_AES_128_GCM_SHA256;
  // The same marker that ends the handshake in the test above, where the hello had offered TLS
  // 1.3.
  std::string_view mark = "DOWNGRD\x01";
  std::copy(mark.begin(), mark.end(), sh.random.end() - 8);
  ASSERT_TRUE(s.engine->Feed(AsRecord(Marshal(sh)), kNow));
  EXPECT_EQ(s.engine->State().version, kVersionTLS12);
  // A TLS 1.3 message now is out of place.
  auto st = s.engine->Feed(AsRecord(MarshalEncryptedExtensions({})), kNow);
  ASSERT_FALSE(st);
  // EncryptedExtensions has no place in the TLS 1.2 message order, so it is refused although the
  // record carrying it is well formed.
  EXPECT_EQ(*s.engine->SentAlert(), Alert::kUnexpectedMessage);
}

TEST(ClientEngine, GoodServerHelloMovesOnToEncryptedRecords) {
  auto s = Start();
  ASSERT_TRUE(s.engine->Feed(AsRecord(Marshal(GoodServerHello(s.hello))), kNow));
  // The group is recorded as soon as the server hello is taken, before the handshake is complete.
  EXPECT_EQ(s.engine->State().group, kGroupX25519);
  // Plaintext handshake records are refused from now on.
  auto st = s.engine->Feed(AsRecord(MarshalEncryptedExtensions({})), kNow);
  ASSERT_FALSE(st);
  EXPECT_EQ(*s.engine->SentAlert(), Alert::kUnexpectedMessage);
}

// Follows a retry through the second hello: what must stay the same, what must be replaced and
// what must be echoed.
TEST(ClientEngine, HelloRetryRequestSendsOneShareForTheAskedGroup) {
  auto s = Start();
  ASSERT_TRUE(s.engine->Feed(Hrr(s.hello, kGroupSecp256r1, /*cookie=*/true), kNow));
  auto recs = Records(s.engine->TakeOutput());
  // The first hello was already taken out by Start, so the output is just the compatibility
  // ChangeCipherSpec and the second hello, which fits in one record.
  ASSERT_EQ(recs.size(), 2u);
  EXPECT_EQ(recs[0].type, ContentType::kChangeCipherSpec);
  auto ch2 = ParseClientHello(ByteView(recs[1].fragment).subspan(4)).value();
  // The random and session ID must not change between the two hellos, as the server treats them as
  // one handshake.
  EXPECT_EQ(ch2.random, s.hello.random);
  EXPECT_EQ(ch2.session_id, s.hello.session_id);
  auto shares = ParseClientKeyShares(FindExtension(ch2.extensions, kExtKeyShare)->data).value();
  ASSERT_EQ(shares.size(), 1u);
  EXPECT_EQ(shares[0].group, kGroupSecp256r1);
  // An uncompressed P-256 point: 1 + 32 + 32 bytes.
  EXPECT_EQ(shares[0].key_exchange.size(), 65u);
  ASSERT_NE(FindExtension(ch2.extensions, kExtCookie), nullptr);
  EXPECT_EQ(FindExtension(ch2.extensions, kExtCookie)->data, (Bytes{0, 3, 1, 2, 3}));
  // The keys behind the first hello's shares are gone; just the new P-256 key is left.
  ASSERT_EQ(s.engine->KeyShareKeys().size(), 1u);

  // A second retry is refused.
  auto st = s.engine->Feed(Hrr(s.hello, kGroupSecp384r1), kNow);
  ASSERT_FALSE(st);
  EXPECT_EQ(*s.engine->SentAlert(), Alert::kUnexpectedMessage);
}

// A retry has to ask for a group that the hello listed but sent no share for. Anything else would
// gain nothing or ask for something the client cannot give.
TEST(ClientEngine, RefusesRetriesThatDoNotFitTheHello) {
  struct Case {
    const char* name;
    uint16_t group;
  };
  for (const Case& c : {Case{"group that already had a share", kGroupX25519},
                        Case{"group never offered", kGroupSecp521r1},
                        Case{"GREASE group", 0x1a1a}}) {
    SCOPED_TRACE(c.name);
    auto s = Start();
    auto st = s.engine->Feed(Hrr(s.hello, c.group), kNow);
    ASSERT_FALSE(st);
    EXPECT_EQ(*s.engine->SentAlert(), Alert::kIllegalParameter);
  }
  // The server hello after a retry must use the group it asked for.
  auto s = Start();
  ASSERT_TRUE(s.engine->Feed(Hrr(s.hello, kGroupSecp256r1), kNow));
  (void)s.engine->TakeOutput();
  // GoodServerHello answers with an X25519 share, which suited the first hello but not the retry
  // that asked for P-256.
  auto st = s.engine->Feed(AsRecord(Marshal(GoodServerHello(s.hello))), kNow);
  ASSERT_FALSE(st);
  EXPECT_EQ(*s.engine->SentAlert(), Alert::kIllegalParameter);
}

TEST(ClientEngine, RefusesBrokenRecordsAndMessages) {
  struct Case {
    const char* name;
    Bytes bytes;
    Alert alert;
  };
  // A server hello (type 2) with a body of 3 bytes. The header and body agree in length, but the
  // body ends one byte into the random, so it is the parser that must refuse it.
  Bytes truncated_hello = AsRecord(Bytes{2, 0, 0, 3, 3, 3, 0});
  // Raw records are laid out as type, two version bytes, two length bytes and body. This one has
  // the unassigned type 99 and one byte of body.
  Bytes unknown_type = {99, 3, 3, 0, 1, 0};
  // Starts with the handshake type 22, but the letters H and T stand where the version belongs.
  Bytes not_tls = {22, 'H', 'T', 'T', 'P', '/'};
  // The length 0x4801 is 18433, one more than the 16384 + 2048 bytes TLS 1.2 allows. No body
  // follows, so the header alone must cause the refusal.
  Bytes too_long = {22, 3, 3, 0x48, 0x01};
  Bytes early_data = {23, 3, 3, 0, 1, 0};
  Bytes wrong_message = AsRecord(MarshalFinished(Bytes(32, 0)));
  Bytes empty_handshake = {22, 3, 3, 0, 0};
  // A ChangeCipherSpec body must be the single byte 1; this one holds 2.
  Bytes bad_ccs = {20, 3, 3, 0, 1, 2};
  const Case cases[] = {
      {"truncated server hello", truncated_hello, Alert::kDecodeError},
      {"unknown record type", unknown_type, Alert::kUnexpectedMessage},
      {"not TLS at all", not_tls, Alert::kProtocolVersion},
      {"record too long", too_long, Alert::kRecordOverflow},
      {"application data first", early_data, Alert::kUnexpectedMessage},
      {"finished first", wrong_message, Alert::kUnexpectedMessage},
      {"empty handshake record", empty_handshake, Alert::kUnexpectedMessage},
      {"stray ChangeCipherSpec record", bad_ccs, Alert::kUnexpectedMessage},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = Start();
    // The bytes are fed where the server hello is expected, straight after the client's own hello.
    ASSERT_FALSE(s.engine->Feed(c.bytes, kNow));
    EXPECT_EQ(*s.engine->SentAlert(), c.alert) << AlertName(*s.engine->SentAlert());
    // A failed engine stays failed.
    EXPECT_FALSE(s.engine->Feed(AsRecord(Marshal(GoodServerHello(s.hello))), kNow));
  }
}

TEST(ClientEngine, RemoteAlertEndsTheHandshake) {
  auto s = Start();
  Bytes alert;
  // A fatal alert (2) with code 40, handshake_failure.
  AppendRecord(&alert, ContentType::kAlert, kVersionTLS12, Bytes{2, 40});
  auto st = s.engine->Feed(alert, kNow);
  ASSERT_FALSE(st);
  EXPECT_TRUE(Is(st.error(), ErrRemoteAlert()));
  EXPECT_EQ(st.error().Message(), "tls: remote error: handshake_failure");
  // A received alert is not answered with another one.
  EXPECT_FALSE(s.engine->SentAlert());
}

TEST(ClientEngine, HelloBytesMayBeChangedBeforeStart) {
  auto e = ClientEngine::New(TestConfig(), {"Chrome", "120", {}, {}}).value();
  // Builds the hello and its keys without sending anything, which leaves room for the caller to
  // change the bytes before Start.
  ASSERT_TRUE(e->BuildHandshakeState(kNow));
  ASSERT_FALSE(e->KeyShareKeys().empty());
  EXPECT_EQ(e->KeyShareKeys()[0].group, kGroupX25519);
  EXPECT_EQ(e->KeyShareKeys()[0].X25519Private().size(), 32u);
  // What REALITY does: a session ID written straight into the raw bytes.
  Bytes& raw = e->Hello()->raw;
  // Overwrites exactly the 32 bytes of the session ID. The length of the hello stays the same, so
  // none of its length fields need to change.
  std::fill(raw.begin() + kHelloSessionIDOffset, raw.begin() + kHelloSessionIDOffset + 32, 0x5a);
  ASSERT_TRUE(e->Start(kNow));
  auto sent = HelloFrom(e->TakeOutput());
  EXPECT_EQ(sent.session_id, Bytes(32, 0x5a));
  // And the server must echo those bytes.
  ServerHello sh = GoodServerHello(sent);
  // Success shows that the echo is compared with the overwritten session ID; the one first built
  // would not match what this answer carries.
  ASSERT_TRUE(e->Feed(AsRecord(Marshal(sh)), kNow));
}

// What REALITY reads: each key share's private key, and the X25519 scalar
// inside it (the whole key of an X25519 share, the classical half of a
// hybrid one), whose public key is the one on the wire.
TEST(ClientEngine, KeyShareKeysMatchTheSharesSent) {
  struct Case {
    HelloID id;
    std::vector<uint16_t> groups;  // of the keys, in order
  };
  const Case cases[] = {
      {{"Chrome", "133", {}, {}}, {kGroupX25519MLKEM768, kGroupX25519}},
      {{"Chrome", "120", {}, {}}, {kGroupX25519}},
      {{"Firefox", "120", {}, {}}, {kGroupX25519, kGroupSecp256r1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id.client + " " + c.id.version);
    auto e = ClientEngine::New(TestConfig(), c.id).value();
    ASSERT_TRUE(e->BuildHandshakeState(kNow));
    auto shares = ParseClientKeyShares(FindExtension(e->Hello()->msg.extensions, kExtKeyShare)->data).value();
    // A GREASE share is only a placeholder with no key behind it. Dropping it lines the shares up
    // with the keys index by index.
    std::erase_if(shares, [](const KeyShareEntry& k) { return IsGrease(k.group); });
    const auto& keys = e->KeyShareKeys();
    ASSERT_EQ(keys.size(), c.groups.size());
    // Both sizes are asserted before the loop, which uses one index for keys, shares and groups.
    ASSERT_EQ(shares.size(), keys.size());
    for (size_t i = 0; i < keys.size(); ++i) {
      EXPECT_EQ(keys[i].group, c.groups[i]);
      EXPECT_EQ(shares[i].group, c.groups[i]);
      // The share the client will agree through is the one it sent.
      ASSERT_TRUE(keys[i].share);
      ByteView made = keys[i].share->PublicKey();
      EXPECT_EQ(Bytes(made.begin(), made.end()), shares[i].key_exchange);
      ByteView x = keys[i].X25519Private();
      // A P-256 key has no X25519 scalar, so the view must be empty and the remaining checks do
      // not apply.
      if (c.groups[i] == kGroupSecp256r1) {
        EXPECT_TRUE(x.empty());
        continue;
      }
      ASSERT_EQ(x.size(), 32u);
      // Recomputes the public key from the private one. Comparing it with the last 32 bytes of the
      // share works for both kinds, as a plain X25519 share is exactly 32 bytes long.
      auto pub = crypto::X25519PublicKey(x).value();
      // The hybrid share is the ML-KEM key followed by the X25519 key.
      EXPECT_EQ(Bytes(pub.begin(), pub.end()), Bytes(shares[i].key_exchange.end() - 32, shares[i].key_exchange.end()));
    }
  }
}

// The first configuration has neither a server name nor insecure_skip_verify, so there would be
// nothing to check the server against. The second names a browser shape that does not exist. Both
// must fail in New.
TEST(ClientEngine, NeedsANameOrSkipVerify) {
  auto cfg = std::make_shared<Config>();
  EXPECT_FALSE(ClientEngine::New(cfg, {}));
  EXPECT_FALSE(ClientEngine::New(TestConfig(), {"Nope", "1", {}, {}}));
}

// GREASE values can differ from one hello to the next, so they are all folded into one before
// lists are compared. Their positions still count.
std::vector<uint16_t> Masked(std::vector<uint16_t> v) {
  for (auto& x : v) {
    if (IsGrease(x)) x = kGrease;
  }
  return v;
}

// The hello as it went out, with the versions it offers (empty: none
// listed, the legacy version alone).
ClientHello BuiltWith(std::shared_ptr<Config> cfg, const HelloID& id) {
  auto e = ClientEngine::New(std::move(cfg), id);
  EXPECT_TRUE(e) << e.error().Message();
  // A failed New has been reported by the expectation above; the empty hello just avoids
  // dereferencing a missing engine.
  if (!e) return {};
  EXPECT_TRUE((*e)->Start(kNow));
  return HelloFrom((*e)->TakeOutput());
}

// An empty result means the extension is absent, while a list that does not parse is not taken for
// an empty one.
std::vector<uint16_t> OfferedVersions(const ClientHello& h) {
  const Extension* sv = FindExtension(h.extensions, kExtSupportedVersions);
  return sv ? Masked(ParseClientVersions(sv->data).value()) : std::vector<uint16_t>{};
}

// The bounds remove entries from a browser shape's list but keep its order and its GREASE entry. A
// bound of 0 means no limit on that side.
TEST(ClientEngine, VersionBoundsCutTheShapesVersionList) {
  // The empty HelloID selects the plain hello, which imitates no browser.
  const HelloID chrome{"Chrome", "133", {}, {}}, safari{"Safari", "16.0", {}, {}},
      firefox{"Firefox", "120", {}, {}}, plain{};
  struct Case {
    const char* name;
    HelloID id;
    uint16_t min, max;
    std::vector<uint16_t> want;
  };
  // Safari's list keeps 1.1 and 1.0 because it copies the shape. The plain hello lists just 1.3
  // and 1.2, even with a minimum of 1.0, and drops the list entirely when 1.2 is the maximum.
  const Case cases[] = {
      {"chrome unbounded", chrome, 0, 0, {kGrease, kVersionTLS13, kVersionTLS12}},
      {"chrome 1.3 only", chrome, kVersionTLS13, 0, {kGrease, kVersionTLS13}},
      {"chrome 1.2 at most", chrome, 0, kVersionTLS12, {kGrease, kVersionTLS12}},
      {"safari unbounded keeps 1.1 and 1.0", safari, 0, 0,
       {kGrease, kVersionTLS13, kVersionTLS12, kVersionTLS11, kVersionTLS10}},
      {"safari from 1.2", safari, kVersionTLS12, 0, {kGrease, kVersionTLS13, kVersionTLS12}},
      {"firefox exactly 1.3", firefox, kVersionTLS13, kVersionTLS13, {kVersionTLS13}},
      {"plain unbounded", plain, 0, 0, {kVersionTLS13, kVersionTLS12}},
      {"plain from 1.0 offers only what it speaks", plain, kVersionTLS10, 0,
       {kVersionTLS13, kVersionTLS12}},
      {"plain 1.3 only", plain, kVersionTLS13, 0, {kVersionTLS13}},
      {"plain 1.2 at most lists none", plain, 0, kVersionTLS12, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto cfg = TestConfig();
    cfg->min_version = c.min;
    cfg->max_version = c.max;
    ClientHello h = BuiltWith(cfg, c.id);
    EXPECT_EQ(OfferedVersions(h), c.want);
    if (!c.id.Empty()) {
      // The browser's suites stay as they are; only the versions move.
      EXPECT_EQ(Masked(h.cipher_suites), Masked(BuiltWith(TestConfig(), c.id).cipher_suites));
    }
  }
  // The plain hello offers the suites of the versions it lists.
  auto only13 = TestConfig();
  // The exact list matters here: with TLS 1.3 alone the plain hello must carry its three suites
  // and none for TLS 1.2.
  only13->min_version = kVersionTLS13;
  EXPECT_EQ(BuiltWith(only13, plain).cipher_suites,
            (std::vector<uint16_t>{kTLS_AES_128_GCM_SHA256, kTLS_AES_256_GCM_SHA384,
                                   kTLS_CHACHA20_POLY1305_SHA256}));
  auto only12 = TestConfig();
  only12->max_version = kVersionTLS12;
  for (uint16_t s : BuiltWith(only12, plain).cipher_suites) EXPECT_FALSE(IsTLS13Suite(s)) << s;
}

// When the bounds leave no version the engine can speak, New itself must fail, so there is no
// engine that could send a hello.
TEST(ClientEngine, NothingLeftToOfferFailsBeforeSending) {
  struct Case {
    const char* name;
    HelloID id;
    uint16_t min, max;
  };
  // The Safari case still has 1.1 and 1.0 left in its list after the cut. It fails all the same,
  // because the engine speaks neither of them.
  const Case cases[] = {
      {"a TLS 1.2 shape asked for 1.3", {"360Browser", "7.5", {}, {}}, kVersionTLS13, 0},
      {"minimum above maximum", {"Chrome", "133", {}, {}}, kVersionTLS13, kVersionTLS12},
      {"only versions the engine cannot speak", {"Safari", "16.0", {}, {}}, 0, kVersionTLS11},
      {"plain hello below 1.2", {}, 0, kVersionTLS11},
      {"plain hello above 1.3", {}, 0x0305, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto cfg = TestConfig();
    cfg->min_version = c.min;
    cfg->max_version = c.max;
    auto e = ClientEngine::New(cfg, c.id);
    ASSERT_FALSE(e);
    EXPECT_NE(e.error().Message().find("no TLS version"), std::string::npos) << e.error().Message();
  }
}

TEST(ClientEngine, AnswersOutsideTheVersionBoundsAreRefused) {
  // At least 1.3: a server answering with 1.2 is refused.
  auto min13 = TestConfig();
  min13->min_version = kVersionTLS13;
  // Run for a browser shape and for the plain hello, as the two build their version lists
  // differently.
  for (const HelloID& id : {HelloID{"Chrome", "133", {}, {}}, HelloID{}}) {
    SCOPED_TRACE(id.client);
    auto e = ClientEngine::New(min13, id).value();
    ASSERT_TRUE(e->Start(kNow));
    ServerHello sh = GoodServerHello(HelloFrom(e->TakeOutput()));
    // Clearing the extensions turns the answer into a TLS 1.2 one. It has no downgrade sentinel,
    // so the version check is what must refuse it.
    sh.extensions.clear();
    sh.cipher_suite = kTLS_ECDHE_ECDSA_WITH_AES_128_GCM_SHA256;
    auto st = e->Feed(AsRecord(Marshal(sh)), kNow);
    ASSERT_FALSE(st);
    // The version is checked before the suite. The plain hello did not offer this suite either,
    // and the other order would give illegal_parameter instead.
    EXPECT_EQ(*e->SentAlert(), Alert::kProtocolVersion);
    EXPECT_NE(st.error().Message().find("did not offer"), std::string::npos) << st.error().Message();
  }
  // At most 1.2: a server answering with 1.3 is refused.
  auto max12 = TestConfig();
  max12->max_version = kVersionTLS12;
  auto e = ClientEngine::New(max12, {"Chrome", "133", {}, {}}).value();
  ASSERT_TRUE(e->Start(kNow));
  auto st = e->Feed(AsRecord(Marshal(GoodServerHello(HelloFrom(e->TakeOutput())))), kNow);
  ASSERT_FALSE(st);
  // The alert differs from the one above: here the server names TLS 1.3 in its supported versions
  // extension, a value this hello did not list.
  EXPECT_EQ(*e->SentAlert(), Alert::kIllegalParameter);
}

// The configured suites and groups shape the plain hello only; a browser hello that followed them
// would no longer look like its browser.
TEST(ClientEngine, PlainHelloTakesTheConfiguredSuitesAndGroups) {
  auto cfg = TestConfig();
  // A TLS 1.3 suite in the list is not the configuration's to choose.
  cfg->cipher_suites = {kTLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256, kTLS_AES_256_GCM_SHA384, 0x009c};
  cfg->curve_preferences = {kGroupSecp256r1, kGroupX25519};
  ClientHello plain = BuiltWith(cfg, {});
  // The three TLS 1.3 suites come first in their fixed order, then the configured TLS 1.2 ones in
  // theirs. The configured kTLS_AES_256_GCM_SHA384 is neither moved nor listed twice.
  EXPECT_EQ(plain.cipher_suites,
            (std::vector<uint16_t>{kTLS_AES_128_GCM_SHA256, kTLS_AES_256_GCM_SHA384,
                                   kTLS_CHACHA20_POLY1305_SHA256,
                                   kTLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256, 0x009c}));
  EXPECT_EQ(ParseU16List(FindExtension(plain.extensions, kExtSupportedGroups)->data).value(),
            (std::vector<uint16_t>{kGroupSecp256r1, kGroupX25519}));
  auto shares = ParseClientKeyShares(FindExtension(plain.extensions, kExtKeyShare)->data).value();
  ASSERT_EQ(shares.size(), 1u);
  // The first preferred group gets the only share; X25519 is merely listed, so a server that wants
  // it has to ask with a retry.
  EXPECT_EQ(shares[0].group, kGroupSecp256r1);
  // A browser shape keeps its own.
  const HelloID chrome{"Chrome", "133", {}, {}};
  ClientHello shaped = BuiltWith(cfg, chrome);
  // The reference comes from an untouched configuration, so the comparison needs no copy of
  // Chrome's lists in the test.
  ClientHello unconfigured = BuiltWith(TestConfig(), chrome);
  EXPECT_EQ(Masked(shaped.cipher_suites), Masked(unconfigured.cipher_suites));
  EXPECT_EQ(Masked(ParseU16List(FindExtension(shaped.extensions, kExtSupportedGroups)->data).value()),
            Masked(ParseU16List(FindExtension(unconfigured.extensions, kExtSupportedGroups)->data).value()));
}

TEST(ClientEngine, TicketsOffDropTheSessionTicketExtension) {
  for (const HelloID& id : {HelloID{"Chrome", "133", {}, {}}, HelloID{"Firefox", "120", {}, {}},
                            HelloID{"360Browser", "7.5", {}, {}}}) {
    SCOPED_TRACE(id.client);
    // Makes sure the shape carries the extension by default; otherwise its absence below would
    // prove nothing.
    EXPECT_NE(FindExtension(BuiltWith(TestConfig(), id).extensions, kExtSessionTicket), nullptr);
    auto off = TestConfig();
    off->session_tickets_disabled = true;
    ClientHello h = BuiltWith(off, id);
    EXPECT_EQ(FindExtension(h.extensions, kExtSessionTicket), nullptr);
    EXPECT_NE(FindExtension(h.extensions, kExtSupportedGroups), nullptr) << "the rest stays";
  }
}

}  // namespace
}  // namespace tarvok::lib::tls

// Encrypted Client Hello: our client against our server, both sans-I/O.
#include "lib/tls/ech.h"

#include <gtest/gtest.h>

#include "lib/tls/pair_testing.h"

namespace tarvok::lib::tls {
namespace {

using namespace testing;  // NOLINT: the pair helpers

constexpr const char* kInnerName = "hidden.test";
constexpr const char* kPublicName = "public.test";

// The two key pairs share the public name and the maximum name length of 32 and differ in config
// id, 2 for current and 1 for stale, so a test can offer one while the server holds the other.
struct EchFixture {
  Certificate inner_cert = MakeCert(crypto::KeyType::kEcdsaP256, 1);
  Certificate public_cert = MakeCert(crypto::KeyType::kEcdsaP256, 2);
  ECHKeyPair current = *GenerateECHKeyPair(2, kPublicName, 32);
  ECHKeyPair stale = *GenerateECHKeyPair(1, kPublicName, 32);
};
// Built on first use and never deleted, so the certificate pointers that Server's callback hands
// out stay valid for the whole run.
EchFixture& F() {
  static EchFixture* f = new EchFixture();
  return *f;
}

// Trusts the hidden site's certificate for its name and the public one for
// the public name, as a real trust store would.
class TwoNames : public CertificateVerifier {
 public:
  // Compares just the leaf, byte for byte, and needs the exact name beside it. The final message
  // carries the name that was asked for, which lets RejectionCasesTable prove which name the
  // client checked.
  Status Verify(const std::vector<Bytes>& chain, std::string_view name, TimePoint) const override {
    if (chain.empty()) return Fail(Error::New("x509: no chain"));
    if (chain.front() == F().inner_cert.chain[0] && name == kInnerName) return {};
    if (chain.front() == F().public_cert.chain[0] && name == kPublicName) return {};
    return Fail(Error::New(fmt::format("x509: certificate is not valid for {}", name)));
  }
};

// Selects the certificate by the server name in the hello the server ends up answering. The leaf
// the client receives therefore shows whether the inner or the outer hello was used.
std::shared_ptr<Config> Server(std::vector<EncryptedClientHelloKey> keys) {
  auto c = std::make_shared<Config>();
  c->certificates = {F().public_cert};
  // The hidden site's certificate for the inner name, the public one else.
  c->get_certificate = [](const ClientHelloInfo& info) -> Result<const Certificate*> {
    if (info.server_name == kInnerName) return &F().inner_cert;
    return &F().public_cert;
  };
  c->encrypted_client_hello_keys = std::move(keys);
  return c;
}

EncryptedClientHelloKey KeyOf(const ECHKeyPair& kp, bool retry) {
  return {kp.config.raw, kp.private_key, retry};
}

// The name given here is the one to hide; the public name comes from the configuration in kp. A
// null kp leaves the configuration list unset, which the GREASE test relies on.
std::shared_ptr<Config> Client(const ECHKeyPair* kp, std::string name = kInnerName) {
  auto c = std::make_shared<Config>();
  c->server_name = std::move(name);
  c->root_verifier = std::make_shared<TwoNames>();
  if (kp) c->encrypted_client_hello_config_list = MarshalECHConfigList({kp->config.raw});
  return c;
}

// Start has to run before Pump, because it queues the first hello. A failed handshake is not
// asserted here but left in the pair's statuses, so tests of rejection can use this too.
Pair Shake(std::shared_ptr<Config> client, std::shared_ptr<Config> server, HelloID id) {
  Pair p{ClientEngine::New(client, id).value(), ServerEngine::New(server).value(), {}, {}};
  p.client_st = p.client->Start(kNow);
  p.Pump();
  return p;
}

// Skips the 4-byte handshake header (one type byte, three length bytes) before parsing. An absent
// extension gives an empty string, while the two failures give marker strings that cannot equal a
// test's host name.
std::string ServerNameOf(ByteView raw) {
  auto m = ParseClientHello(raw.subspan(4));
  if (!m) return "<unparsable>";
  const Extension* e = FindExtension(m->extensions, kExtServerName);
  return e ? ParseServerName(e->data).value_or("<bad>") : "";
}

// Measures the whole extension body, not just the ciphertext. Two hellos made with the same
// configuration can still be compared, since the fields around the ciphertext then have equal
// sizes. Gives 0 when the hello does not parse or has no such extension.
size_t PayloadSize(ByteView raw) {
  auto m = ParseClientHello(raw.subspan(4));
  const Extension* e = m ? FindExtension(m->extensions, kExtEncryptedClientHello) : nullptr;
  return e ? e->data.size() : 0;
}

TEST(ECHConfig, ListRoundTripsAndRefusesMalformedOnes) {
  const Bytes one = F().current.config.raw;
  auto parsed = ParseECHConfigList(MarshalECHConfigList({one, F().stale.config.raw}));
  ASSERT_TRUE(parsed) << parsed.error().Message();
  ASSERT_EQ(parsed->size(), 2u);
  EXPECT_EQ((*parsed)[0].raw, one);
  EXPECT_EQ((*parsed)[0].public_name, kPublicName);
  EXPECT_EQ((*parsed)[0].config_id, 2);
  EXPECT_EQ((*parsed)[0].maximum_name_length, 32);
  // Comparing addresses shows that the pick points into the list passed in, so that list must
  // outlive the pointer.
  EXPECT_EQ(PickECHConfig(*parsed), &(*parsed)[0]);

  Bytes other_version = one;
  // Byte 1 is the low half of the leading 16-bit version. The length field behind it is untouched,
  // so the parser can still step over this entry and reach the next one.
  other_version[1] = 0x0c;  // 0xfe0c: an older draft, skipped
  auto skipped = ParseECHConfigList(MarshalECHConfigList({other_version, F().stale.config.raw}));
  ASSERT_TRUE(skipped);
  ASSERT_EQ(skipped->size(), 1u);
  EXPECT_EQ((*skipped)[0].config_id, 1);

  ECHConfig mandatory = F().current.config;
  // The high bit of an extension type marks it as mandatory, and 0x8001 has it set. The list still
  // parses; it is the pick that must pass such a configuration over.
  mandatory.extensions.push_back({0x8001, {}});
  auto only_mandatory = ParseECHConfigList(MarshalECHConfigList({MarshalECHConfig(mandatory)}));
  ASSERT_TRUE(only_mandatory);
  EXPECT_EQ(PickECHConfig(*only_mandatory), nullptr) << "an unknown mandatory extension";

  Bytes list = MarshalECHConfigList({one});
  // A list opens with a 16-bit length that must match the rest exactly, so one byte less and one
  // byte more are both refused.
  const Bytes bad[] = {
      {},
      {0, 0},                                    // an empty list
      Bytes(list.begin(), list.end() - 1),       // cut short
      [&] { Bytes b = list; b.push_back(0); return b; }(),  // trailing byte
  };
  for (const auto& b : bad) EXPECT_FALSE(ParseECHConfigList(b)) << b.size();
}

TEST(ECH, AcceptedOfferHidesTheNameAndReachesTheInnerSite) {
  // The last entry is the empty ID, which runs the same checks without a browser's shape.
  const HelloID ids[] = {{"Chrome", "133", {}, {}}, {"Firefox", "120", {}, {}}, {}};
  for (const auto& id : ids) {
    SCOPED_TRACE(id.client.empty() ? "plain" : id.client);
    auto p = Shake(Client(&F().current), Server({KeyOf(F().current, true)}), id);
    ASSERT_TRUE(p.client_st) << p.client_st.error().Message();
    ASSERT_TRUE(p.server_st) << p.server_st.error().Message();
    EXPECT_EQ(ServerNameOf(p.client->ECHOuterRaw()), kPublicName) << "the wire shows the public name";
    EXPECT_EQ(ServerNameOf(p.client->Hello()->raw), kInnerName);
    EXPECT_EQ(p.server->State().server_name, kInnerName);
    EXPECT_TRUE(p.server->State().ech_accepted);
    EXPECT_TRUE(p.client->State().ech_accepted);
    // This leaf is sent just for the inner name, so it confirms that the server chose its
    // certificate from the decrypted hello.
    EXPECT_EQ(p.client->State().peer_certificates.front(), F().inner_cert.chain[0]);
    EXPECT_TRUE(p.client->ECHRetryConfigs().empty());
    ASSERT_TRUE(p.client->WriteApp(Bytes{'h', 'i'}));
    ASSERT_TRUE(p.server->Feed(p.client->TakeOutput(), kNow));
    // The two bytes of "hi" arriving show that both sides also agree on the application keys.
    EXPECT_EQ(p.server->AppBuffered(), 2u);
  }
}

TEST(ECH, PaddingHidesTheLengthOfTheName) {
  // The names are 6 and 31 characters long, both within the configuration's maximum of 32, so
  // padding can bring them to one size.
  auto a = Shake(Client(&F().current, "a.test"), Server({KeyOf(F().current, false)}), {"Chrome", "133", {}, {}});
  auto b = Shake(Client(&F().current, "a-much-longer-name.example.test"), Server({KeyOf(F().current, false)}),
               {"Chrome", "133", {}, {}});
  // The certificates do not fit these names; the hellos are what counts.
  EXPECT_EQ(ServerNameOf(a.server->ClientHelloRaw()), "a.test");
  EXPECT_EQ(ServerNameOf(b.server->ClientHelloRaw()), "a-much-longer-name.example.test");
  EXPECT_EQ(PayloadSize(a.client->ECHOuterRaw()), PayloadSize(b.client->ECHOuterRaw()));
}

TEST(ECH, StaleConfigurationGetsRetryConfigurationsAndAClearError) {
  auto p = Shake(Client(&F().stale), Server({KeyOf(F().current, true)}), {"Chrome", "133", {}, {}});
  ASSERT_FALSE(p.client_st);
  EXPECT_TRUE(Is(p.client_st.error(), ErrECHRejected())) << p.client_st.error().Message();
  EXPECT_EQ(p.client_st.error().Message(), "tls: server rejected ECH and sent retry configurations");
  // The client still completes its check of the public name's certificate before it gives up with
  // this alert; the table below has the case where that check fails.
  EXPECT_EQ(p.client->SentAlert(), Alert::kECHRequired);
  EXPECT_FALSE(p.server->State().ech_accepted);
  auto retry = ParseECHConfigList(p.client->ECHRetryConfigs());
  ASSERT_TRUE(retry);
  ASSERT_EQ(retry->size(), 1u);
  // Since the bytes match, the second handshake can take the fixture's current configuration in
  // place of the received one.
  EXPECT_EQ((*retry)[0].raw, F().current.config.raw);

  // With the retry configuration the next attempt goes through.
  auto again = Shake(Client(&F().current), Server({KeyOf(F().current, true)}), {"Chrome", "133", {}, {}});
  EXPECT_TRUE(again.client_st && again.client->State().ech_accepted);
}

TEST(ECH, RejectionCasesTable) {
  struct Case {
    const char* name;
    std::vector<EncryptedClientHelloKey> server_keys;
    std::function<void(Config*)> edit_server;
    std::string want;
  };
  // The client offers the stale configuration in every case. The first two differ from the test
  // above in that no retry configurations come back, so the message ends earlier. In the third,
  // the certificate error comes instead of the ECH one, because retry configurations count only
  // from a server that proved the public name.
  const Case cases[] = {
      {"server without ECH keys", {}, nullptr, "tls: server rejected ECH"},
      {"stale key, no retry flag", {KeyOf(F().current, false)}, nullptr, "tls: server rejected ECH"},
      {"outer answered with a certificate not valid for the public name",
       {KeyOf(F().current, true)},
       [](Config* c) {
         c->get_certificate = [](const ClientHelloInfo&) -> Result<const Certificate*> { return &F().inner_cert; };
       },
       "tls: failed to verify certificate: x509: certificate is not valid for public.test"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto server = Server(c.server_keys);
    if (c.edit_server) c.edit_server(server.get());
    auto p = Shake(Client(&F().stale), server, {"Chrome", "133", {}, {}});
    ASSERT_FALSE(p.client_st);
    EXPECT_EQ(p.client_st.error().Message(), c.want);
    EXPECT_FALSE(p.server->HandshakeComplete() && p.client->HandshakeComplete());
  }
}

TEST(ECH, GreaseOfferIsAnsweredPlainly) {
  // Chrome's GREASE ECH to a server that holds keys and sends retries.
  auto p = Shake(Client(nullptr), Server({KeyOf(F().current, true)}), {"Chrome", "133", {}, {}});
  ASSERT_TRUE(p.client_st) << p.client_st.error().Message();
  EXPECT_TRUE(p.client->HandshakeComplete());
  // No configuration was given, so there is no rejection to report: the handshake succeeds, and
  // the server sees the real name in the hello on the wire.
  EXPECT_FALSE(p.client->State().ech_accepted);
  EXPECT_EQ(p.server->State().server_name, kInnerName);
}

TEST(ECH, ServerTriesEveryKeyWhenTheConfigIdIsUnknown) {
  auto built = BuildHello(*ShapeFor({"Chrome", "133", {}, {}}),
                          HelloParams{kInnerName, {}, [](std::span<uint8_t> b) { std::fill(b.begin(), b.end(), 7); },
                                      MakeKeyShare, std::nullopt, false, false, true, {}});
  ASSERT_TRUE(built);
  // Changes the hello in place, so it must come before sealing; built->raw is afterwards the inner
  // hello that the server should recover.
  auto padding = PrepareECHInner(&*built);
  ASSERT_TRUE(padding);
  ECHOffer offer;
  offer.config = F().current.config;
  // Neither key has id 0x55 (they have 1 and 2), so a lookup by id finds nothing.
  offer.config.config_id = 0x55;  // on the wire only; the sealing key stays
  auto outer = SealECHOuter(*built, *padding, &offer, [](std::span<uint8_t> b) { std::fill(b.begin(), b.end(), 9); });
  ASSERT_TRUE(outer) << outer.error().Message();
  auto parsed_outer = ParseClientHello(ByteView(outer->raw).subspan(4));
  ASSERT_TRUE(parsed_outer);

  // The key that fits stands second, so a failed attempt with the first must not end the search.
  std::vector<ECHServerKey> keys = {{F().stale.config, F().stale.private_key},
                                    {F().current.config, F().current.private_key}};
  auto opened = OpenECHInner(*parsed_outer, keys);
  ASSERT_TRUE(opened) << opened.error().Message();
  ASSERT_TRUE(*opened);
  EXPECT_EQ(**opened, built->raw) << "the inner hello comes back byte for byte";

  std::vector<ECHServerKey> wrong = {{F().stale.config, F().stale.private_key}};
  auto none = OpenECHInner(*parsed_outer, wrong);
  // Two layers: the outer result holds, as no key fitting is not an error, while the optional
  // inside is empty.
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
}

TEST(ECH, DecodingRefusesBrokenInnerHellos) {
  ClientHello outer;
  outer.session_id = Bytes(32, 1);
  outer.extensions = {{kExtSupportedGroups, {0, 2, 0, 29}}, {kExtKeyShare, {0, 0}}};
  // Builds the encoded form: a hello with an empty session ID, without its 4-byte handshake
  // header, and with tail appended where the padding goes.
  auto encode = [](std::vector<Extension> exts, Bytes tail) {
    ClientHello m;
    m.cipher_suites = {kTLS_AES_128_GCM_SHA256};
    m.extensions = std::move(exts);
    Bytes raw = Marshal(m);
    raw.erase(raw.begin(), raw.begin() + 4);
    raw.insert(raw.end(), tail.begin(), tail.end());
    return raw;
  };
  const Extension ech_inner{kExtEncryptedClientHello, {1}};
  // The reference list reads as 4 bytes of types, 10 and 51. Both are copied from the outer hello
  // in place of the reference, and with the ECH marker that makes 3 extensions, the key share at
  // index 1. The session ID also comes from the outer hello, and the two zero bytes pass as
  // padding.
  auto ok = DecodeEncodedInner(encode({{kExtECHOuterExtensions, {4, 0, 10, 0, 51}}, ech_inner}, {0, 0}), outer);
  ASSERT_TRUE(ok) << ok.error().Message();
  EXPECT_EQ(ok->session_id, outer.session_id);
  ASSERT_EQ(ok->extensions.size(), 3u);
  EXPECT_EQ(ok->extensions[1].type, kExtKeyShare);

  struct Bad {
    const char* name;
    Bytes encoded;
  };
  // In the reference lists, 0xfe 0x0d is the ECH extension's own type, 13 is signature algorithms,
  // which this outer hello does not carry, and 51 before 10 reverses the outer order.
  const Bad bad[] = {
      {"non-zero padding", encode({ech_inner}, {0, 1})},
      {"reference to ECH itself", encode({{kExtECHOuterExtensions, {2, 0xfe, 0x0d}}}, {})},
      {"reference the outer lacks", encode({{kExtECHOuterExtensions, {2, 0, 13}}}, {})},
      {"references out of order", encode({{kExtECHOuterExtensions, {4, 0, 51, 0, 10}}}, {})},
      {"reference doubling an inner extension",
       encode({{kExtKeyShare, {0, 0}}, {kExtECHOuterExtensions, {2, 0, 51}}}, {})},
      {"empty reference list", encode({{kExtECHOuterExtensions, {0}}}, {})},
      {"cut short", Bytes{3, 3, 0}},
  };
  for (const auto& b : bad) EXPECT_FALSE(DecodeEncodedInner(b.encoded, outer)) << b.name;
  Bytes with_session = encode({ech_inner}, {});
  // Two version bytes and 32 random bytes come first, which puts the length at offset 34.
  with_session[34] = 1;  // a session ID length in the encoded hello
  EXPECT_FALSE(DecodeEncodedInner(with_session, outer));
}

}  // namespace
}  // namespace tarvok::lib::tls

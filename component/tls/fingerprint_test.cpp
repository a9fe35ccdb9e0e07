/*
 * Checks how fingerprint names resolve to hello identities and how a standard TLS configuration is
 * turned into one of the engine's. The name tests work on state that belongs to the whole process:
 * the default name, the one random pick and the randomized seed. They clear the default afterwards
 * and expect the pick and the seed to survive from test to test. The configuration tests fill a
 * source, convert it with UConfig, and then read the result, change the source or look for the
 * conversion error. Keys and certificates are made on the spot, so nothing is read from disk here.
 */
#include "component/tls/fingerprint.h"

#include <algorithm>
#include <functional>

#include <gtest/gtest.h>

#include "component/ca/testing.h"
#include "log/log.h"
#include "log/testing.h"

namespace tarvok::component::tls {
namespace {

using log::testing::LogCapture;

class GlobalName : public ::testing::Test {
 protected:
  // The default name outlives a test, so it is emptied here; otherwise a lookup of "" in a later
  // test would resolve to the last row's name.
  void TearDown() override { SetGlobalFingerprint(""); }
};

TEST_F(GlobalName, NamesToIdentities) {
  ASSERT_TRUE(InitFingerprints());
  struct Case {
    const char* global;
    const char* name;
    const char* client;  // nullptr: not found
    const char* version;
    const char* warning;  // nullptr: none
  };
  // Three rules show in the rows. An explicit "none" beats a default, so "safari" with "none"
  // finds nothing. Names are case-sensitive, so "Chrome" is unknown while "chrome" is found. An
  // unknown default is stored as given and warns when a lookup falls back to it, as "bogus" does.
  const Case cases[] = {
      {"", "", nullptr, nullptr, nullptr},
      {"safari", "", "Safari", "16.0", nullptr},
      {"safari", "none", nullptr, nullptr, nullptr},
      {"", "none", nullptr, nullptr, nullptr},
      {"", "Chrome", nullptr, nullptr, "wrong clientFingerprint:Chrome"},
      {"safari", "firefox", "Firefox", "120", nullptr},
      {"", "chrome", "Chrome", "133", nullptr},
      {"", "360", "360Browser", "7.5", nullptr},
      {"", "qq", "QQBrowser", "11.1", nullptr},
      {"", "chrome_psk", "Chrome", "100_PSK", nullptr},
      {"", "chrome_psk_shuffle", "Chrome", "106", nullptr},
      {"", "chrome_padding_psk_shuffle", "Chrome", "114_PSK", nullptr},
      {"", "chrome_pq", "Chrome", "115_PQ", nullptr},
      {"", "chrome_pq_psk", "Chrome", "115_PQ_PSK", nullptr},
      {"", "ios", "iOS", "14", nullptr},
      {"", "android", "Android", "11", nullptr},
      {"", "edge", "Edge", "85", nullptr},
      {"", "randomized", "Randomized", "0", nullptr},
      {"bogus", "", nullptr, nullptr, "wrong clientFingerprint:bogus"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.global) + "/" + c.name);
    SetGlobalFingerprint(c.global);
    EXPECT_EQ(GlobalFingerprint(), c.global);
    // The capture starts after the default is set, so the warnings compared below come from the
    // lookup and not from the setter.
    LogCapture logs;
    auto [id, found] = GetFingerprint(c.name);
    EXPECT_EQ(found, c.client != nullptr);
    if (c.client) {
      EXPECT_EQ(id.client, c.client);
      EXPECT_EQ(id.version, c.version);
      // Every identity the table hands out is one the library can build.
      EXPECT_TRUE(lib::tls::ShapeFor(id)) << id.client << id.version;
    } else {
      EXPECT_TRUE(id.Empty());
    }
    auto warnings = logs.Lines(log::LogLevel::kWarning);
    if (c.warning) {
      // Comparing the whole list also catches a warning that is logged twice.
      EXPECT_EQ(warnings, std::vector<std::string>{c.warning});
    } else {
      // The streamed message is evaluated just when the check fails, so front() is not called on
      // an empty list.
      EXPECT_TRUE(warnings.empty()) << warnings.front();
    }
  }
}

TEST_F(GlobalName, RandomIsPickedOnceFromTheWeightedFour) {
  LogCapture logs;
  auto first = GetFingerprint("random");
  auto second = GetFingerprint("random");
  ASSERT_TRUE(first.second);
  EXPECT_EQ(first.first, second.first);
  std::vector<std::string> allowed = {"Chrome", "Safari", "iOS", "Firefox"};
  EXPECT_NE(std::find(allowed.begin(), allowed.end(), first.first.client), allowed.end());
  int total = 0;
  for (const auto& [name, w] : detail::RandomWeights()) total += w;
  // The weights are relative shares of this total: a weight of 3, for instance, would mean a
  // chance of 3 in 12. A changed weight must be balanced by another or this number must follow.
  EXPECT_EQ(total, 12);
  // The pick itself was logged at most once, by whichever test asked first.
  int picks = 0;
  // rfind with position 0 can match only at the start, which makes it a prefix test; the resulting
  // bool adds 0 or 1.
  for (const auto& l : logs.Lines(log::LogLevel::kDebug)) picks += l.rfind("initial random HelloID:", 0) == 0;
  EXPECT_LE(picks, 1);
}

TEST_F(GlobalName, RandomizedSeedIsDrawnOnceAndFixesTheShape) {
  ASSERT_TRUE(InitFingerprints());
  auto a = *detail::RandomizedIdentity();
  // The second call must succeed without drawing again, which the comparison of a and b below
  // relies on.
  ASSERT_TRUE(InitFingerprints());
  auto b = *detail::RandomizedIdentity();
  EXPECT_EQ(a, b) << "one seed for the life of the process";
  ASSERT_TRUE(a.seed);
  EXPECT_NE(*a.seed, (std::array<uint8_t, 32>{})) << "a drawn seed, not the zero seed";
  ASSERT_TRUE(a.weights);
  EXPECT_EQ(a.weights->tls_max_13, 1.0);
  EXPECT_EQ(a.weights->first_key_share_p256, 0.0);
  // Equal identities must also build equal hellos, so the shape has to follow from the seed and
  // weights and not from a fresh draw at build time.
  EXPECT_EQ(*lib::tls::ShapeFor(a), *lib::tls::ShapeFor(b));
}

TEST(UConfig, CopiesTheFieldsAndSharesNoList) {
  auto ca = ca::testing::MakeCA("uconfig");
  auto leaf = ca::testing::MakeLeaf(ca, {"c.test"});
  ca::Config src;
  src.server_name = "c.test";
  src.next_protos = {"h2"};
  src.insecure_skip_verify = true;
  src.client_auth = ca::ClientAuthType::kRequireAndVerifyClientCert;
  // The PEM holds the leaf followed by its CA, which is why a chain of two is expected below, with
  // the leaf at index 0.
  src.certificates = {*ca::X509KeyPair(leaf.pem + ca.pem, leaf.key_pem)};
  // A fixed clock lets the two time() results be compared exactly; a running clock could move
  // between the calls.
  src.time = [] { return std::chrono::system_clock::time_point(std::chrono::seconds(5)); };
  auto out = *UConfig(src);
  EXPECT_EQ(out->server_name, "c.test");
  EXPECT_EQ(out->next_protos, std::vector<std::string>{"h2"});
  EXPECT_TRUE(out->insecure_skip_verify);
  EXPECT_EQ(out->client_auth, lib::tls::ClientAuth::kRequireAndVerifyClientCert);
  EXPECT_EQ(out->time(), src.time());
  ASSERT_EQ(out->certificates.size(), 1u);
  ASSERT_EQ(out->certificates[0].chain.size(), 2u);
  EXPECT_EQ(std::string(out->certificates[0].chain[0].begin(), out->certificates[0].chain[0].end()),
            leaf.der);
  ASSERT_TRUE(out->certificates[0].key);
  EXPECT_EQ(out->certificates[0].key->Type(), lib::crypto::KeyType::kEcdsaP256);
  // Changing the source afterwards leaves the copy alone.
  src.next_protos.push_back("http/1.1");
  src.certificates.clear();
  EXPECT_EQ(out->next_protos, std::vector<std::string>{"h2"});
  EXPECT_EQ(out->certificates.size(), 1u);
}

// A self-signed pair whose key is of the given kind.
ca::KeyPair PairWithKey(const char* type, const char* param) {
  // The trailing argument of EVP_PKEY_Q_keygen is variadic and read according to the type: "EC"
  // needs a curve name, while the Edwards types take none. Hence the two call forms.
  ca::ossl::PkeyPtr key(param ? EVP_PKEY_Q_keygen(nullptr, nullptr, type, param)
                              : EVP_PKEY_Q_keygen(nullptr, nullptr, type));
  // The fatal ASSERT macros need a function that returns void, so a failure here is recorded and
  // the function runs on.
  EXPECT_TRUE(key) << type;
  X509* c = X509_new();
  X509_set_version(c, X509_VERSION_3);
  ASN1_INTEGER_set(X509_get_serialNumber(c), 7);
  // Valid from an hour ago until an hour from now, which leaves room for small clock differences.
  X509_gmtime_adj(X509_getm_notBefore(c), -3600);
  X509_gmtime_adj(X509_getm_notAfter(c), 3600);
  X509_NAME_add_entry_by_txt(X509_get_subject_name(c), "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("client"), -1, -1, 0);
  // Issuer equals subject, and the certificate is signed below with its own key, which makes it
  // self-signed.
  X509_set_issuer_name(c, X509_get_subject_name(c));
  X509_set_pubkey(c, key.get());
  // Ed25519 and Ed448 hash the message as part of signing, so X509_sign must get a null digest for
  // them; the EC keys sign a SHA-256 digest.
  const bool pure = std::string_view(type) == "ED448" || std::string_view(type) == "ED25519";
  EXPECT_GT(X509_sign(c, key.get(), pure ? nullptr : EVP_sha256()), 0) << type;
  // release() gives up the local owner, so the key is not freed when this function returns while
  // the pair still refers to it.
  return ca::KeyPair({c}, key.release());
}

// A client certificate the engine's TLS cannot sign with is an error, not a
// handshake without it; the kinds it can sign with still convert.
TEST(UConfig, ACertificateThatCannotBeConvertedFails) {
  struct Case {
    const char* type;
    const char* param;
    bool converts;
  } cases[] = {
      {"ED448", nullptr, false},
      {"EC", "secp256k1", false},
      {"ED25519", nullptr, true},
      {"EC", "P-384", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.type) + " " + (c.param ? c.param : ""));
    ca::Config src;
    src.certificates = {PairWithKey(c.type, c.param)};
    auto out = UConfig(src);
    // error() is read only when there is no value. This has to be a fatal check, since the lines
    // below read the value or the error according to c.converts.
    ASSERT_EQ(out.has_value(), c.converts) << (out ? "" : out.error().Message());
    if (c.converts) {
      EXPECT_EQ((*out)->certificates.size(), 1u);
      continue;
    }
    // Just the fixed prefix is compared, because the rest is the underlying cause and differs
    // between key types.
    EXPECT_TRUE(out.error().Message().starts_with(
        "tls: certificate cannot be used with a client fingerprint: "))
        << out.error().Message();
  }
}

TEST(UConfig, CopiesEachListedField) {
  // One row per field: set it on an otherwise empty source, see it arrive.
  struct Row {
    const char* field;
    std::function<void(ca::Config&)> set;
    std::function<bool(const lib::tls::Config&)> arrived;
  };
  // The pools arrive as the trust anchors of the two verifiers.
  auto root = ca::testing::MakeCA("uconfig pools");
  auto leaf = ca::testing::MakeLeaf(root, {"x.test"});
  auto pool = std::make_shared<ca::CertPool>();
  pool->AppendCertsFromPEM(root.pem);
  // The client_cas row needs a leaf marked for client use; it is verified with an empty name
  // because a client certificate is not matched to a host here.
  auto client = ca::testing::MakeCert(
      [] {
        ca::testing::CertOptions o;
        o.client_auth = true;
        return o;
      }(),
      &root);
  auto trusts = [](const std::shared_ptr<const lib::tls::CertificateVerifier>& v, const std::string& der,
                   std::string_view name) {
    // A missing verifier counts as not trusting, which lets the same check return false for the
    // empty source.
    return v && v->Verify({lib::tls::Bytes(der.begin(), der.end())}, name, std::chrono::system_clock::now())
                    .has_value();
  };
  const std::vector<Row> rows = {
      {"rand", [](ca::Config& c) { c.rand = [](std::span<unsigned char> b) { std::fill(b.begin(), b.end(), 7); }; },
       [](const lib::tls::Config& o) {
         uint8_t b[4] = {};
         if (!o.rand) return false;
         o.rand(b);
         // Looking at the first and last byte shows that the span reached the source's function
         // with its full length.
         return b[0] == 7 && b[3] == 7;
       }},
      {"verify_peer_certificate",
       [](ca::Config& c) {
         c.verify_peer_certificate = [](const ca::RawCerts& raw) -> Status {
           if (raw.size() == 1 && raw[0] == std::vector<unsigned char>{1, 2}) return {};
           return Fail("other chain");
         };
       },
       [](const lib::tls::Config& o) {
         // One accepted and one refused chain show that both the certificate bytes and the
         // returned status pass through the converted callback.
         return o.verify_peer_certificate && o.verify_peer_certificate({{1, 2}}) &&
                !o.verify_peer_certificate({{3}});
       }},
      {"root_cas", [pool](ca::Config& c) { c.root_cas = pool; },
       [trusts, der = leaf.der](const lib::tls::Config& o) { return trusts(o.root_verifier, der, "x.test"); }},
      {"client_cas", [pool](ca::Config& c) { c.client_cas = pool; },
       [trusts, der = client.der](const lib::tls::Config& o) { return trusts(o.client_verifier, der, ""); }},
      {"client_auth", [](ca::Config& c) { c.client_auth = ca::ClientAuthType::kVerifyClientCertIfGiven; },
       [](const lib::tls::Config& o) { return o.client_auth == lib::tls::ClientAuth::kVerifyClientCertIfGiven; }},
      {"cipher_suites", [](ca::Config& c) { c.cipher_suites = {0xc02f, 0x009c}; },
       [](const lib::tls::Config& o) { return o.cipher_suites == std::vector<uint16_t>{0xc02f, 0x009c}; }},
      {"min_version", [](ca::Config& c) { c.min_version = 0x0304; },
       [](const lib::tls::Config& o) { return o.min_version == 0x0304; }},
      {"max_version", [](ca::Config& c) { c.max_version = 0x0303; },
       [](const lib::tls::Config& o) { return o.max_version == 0x0303; }},
      {"curve_preferences", [](ca::Config& c) { c.curve_preferences = {23, 29}; },
       [](const lib::tls::Config& o) { return o.curve_preferences == std::vector<uint16_t>{23, 29}; }},
      {"session_tickets_disabled", [](ca::Config& c) { c.session_tickets_disabled = true; },
       [](const lib::tls::Config& o) { return o.session_tickets_disabled; }},
      {"renegotiation",
       [](ca::Config& c) { c.renegotiation = ca::RenegotiationSupport::kRenegotiateFreelyAsClient; },
       [](const lib::tls::Config& o) { return o.renegotiation == lib::tls::Renegotiation::kFreelyAsClient; }},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.field);
    ca::Config src;
    src.server_name = "x.test";
    row.set(src);
    EXPECT_TRUE(row.arrived(**UConfig(src)));
    // The same check must fail on an empty source; a predicate that is true for defaults would
    // prove nothing about copying.
    EXPECT_FALSE(row.arrived(**UConfig(ca::Config{}))) << "the row must test something";
  }

  // What the source does not have stays at the engine's defaults.
  ca::Config full;
  // With all rows applied at once, a converter that let one of them spill into an unrelated engine
  // field would show up in the checks below.
  for (const auto& row : rows) row.set(full);
  auto out = *UConfig(full);
  // Some expected values come from a fresh engine configuration, so this test need not be edited
  // when one of those defaults changes.
  const lib::tls::Config def;
  EXPECT_EQ(out->client_session_cache, nullptr);
  EXPECT_FALSE(out->get_certificate);
  EXPECT_EQ(out->encrypted_client_hello_config_list, def.encrypted_client_hello_config_list);
  EXPECT_TRUE(out->encrypted_client_hello_keys.empty());
  EXPECT_EQ(out->extra_signature_schemes, def.extra_signature_schemes);
  EXPECT_EQ(out->early_data, def.early_data);
  EXPECT_TRUE(out->ticket_key.empty());
}

TEST(UConfig, LaterChangesToTheSourceLeaveTheCopyAlone) {
  ca::Config src;
  src.server_name = "x.test";
  src.next_protos = {"h2"};
  src.cipher_suites = {0xc02b};
  src.curve_preferences = {29};
  src.min_version = 0x0303;
  auto out = *UConfig(src);
  // Elements are overwritten in place, which would show through any shared storage; replacing the
  // whole list might not reveal that.
  src.next_protos[0] = "http/1.1";
  src.cipher_suites[0] = 0x002f;
  src.cipher_suites.push_back(0x0035);
  src.curve_preferences[0] = 23;
  src.min_version = 0x0304;
  src.server_name = "y.test";
  EXPECT_EQ(out->next_protos, std::vector<std::string>{"h2"});
  EXPECT_EQ(out->cipher_suites, std::vector<uint16_t>{0xc02b});
  EXPECT_EQ(out->curve_preferences, std::vector<uint16_t>{29});
  EXPECT_EQ(out->min_version, 0x0303);
  EXPECT_EQ(out->server_name, "x.test");
}

}  // namespace
}  // namespace tarvok::component::tls

#include "component/ca/ca.h"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>
#include <openssl/err.h>

#include "component/ca/testing.h"
#include "constant/path.h"
#include "common/clock/clock.h"

namespace tarvok::component::ca {
namespace {

using namespace std::chrono_literals;
using testing::CertOptions;
using testing::MakeCA;
using testing::MakeCert;
using testing::MakeLeaf;
using testing::TestCert;

// True when leaf chains to a root of pool at the current time.
bool Trusts(const CertPool& pool, const TestCert& leaf) {
  ossl::StoreCtxPtr ctx(X509_STORE_CTX_new());
  X509_STORE_CTX_init(ctx.get(), pool.Store(), leaf.cert.get(), nullptr);
  bool ok = X509_verify_cert(ctx.get()) == 1;
  ERR_clear_error();
  return ok;
}

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "ca_test.XXXXXX").string();
    path_ = mkdtemp(tmpl.data());
  }
  ~TempDir() { std::filesystem::remove_all(path_); }
  const std::string& path() const { return path_; }
  std::string Write(const std::string& name, const std::string& content) const {
    auto p = path_ + "/" + name;
    std::ofstream(p, std::ios::binary) << content;
    return p;
  }

 private:
  std::string path_;
};

// The engine's path rules over a home directory of the test's own.
class TestPath final : public Path {
 public:
  explicit TestPath(std::string home) : path_(std::move(home), false, {}) {}
  Error ErrNotSafePath(std::string_view p) const override { return path_.ErrNotSafePath(p); }
  bool IsSafePath(std::string_view p) const override { return path_.IsSafePath(p); }
  std::string Resolve(std::string_view p) const override { return path_.Resolve(p); }

 private:
  constant::detail::Path path_;
};

RawCerts Raw(std::initializer_list<const TestCert*> certs) {
  RawCerts out;
  for (const auto* c : certs) out.push_back(c->DER());
  return out;
}

std::string Colons(const std::string& hex) {
  std::string out;
  for (size_t i = 0; i < hex.size(); i += 2) {
    if (i) out += ':';
    out += hex.substr(i, 2);
  }
  return out;
}

std::string MixCase(std::string s) {
  for (size_t i = 0; i < s.size(); i += 2) s[i] = static_cast<char>(std::toupper(s[i]));
  return s;
}

TEST(Fingerprint, CalculatesLowerCaseSha256) {
  std::string abc = "abc";
  EXPECT_EQ(CalculateFingerprint({reinterpret_cast<const unsigned char*>(abc.data()), 3}),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(Fingerprint, ParsesTheAcceptedTextForms) {
  auto ca = MakeCA("pin ca");
  std::string fp = CalculateFingerprint(ca.DER());
  struct Case {
    std::string text;
    std::string error;  // "" means accepted
  };
  const Case cases[] = {
      {fp, ""},
      {MixCase(Colons(fp)), ""},
      {" \t" + Colons(fp) + "\n", ""},
      {"::" + fp.substr(0, 10) + ":" + fp.substr(10) + ":", ""},
      {Colons(fp).replace(5, 1, " "), "fingerprint string decode error: encoding/hex: invalid byte"},
      {fp.substr(0, 40), "fingerprint string length error,need sha256 fingerprint"},
      {fp + "00", "fingerprint string length error,need sha256 fingerprint"},
      {fp.substr(1), "fingerprint string decode error: encoding/hex: odd length hex string"},
      {"zz" + fp.substr(2), "fingerprint string decode error: encoding/hex: invalid byte: U+007A"},
      {"chrome", "`fingerprint` is used for TLS certificate pinning."},
      {"randomized", "`fingerprint` is used for TLS certificate pinning."},
  };
  for (const auto& c : cases) {
    auto v = NewFingerprintVerifier(c.text, nullptr);
    if (c.error.empty()) {
      ASSERT_TRUE(v.has_value()) << c.text << ": " << v.error().Message();
      EXPECT_TRUE((*v)(Raw({&ca}))) << c.text;
    } else {
      ASSERT_FALSE(v.has_value()) << c.text;
      EXPECT_EQ(v.error().Message().rfind(c.error, 0), 0u) << c.text << ": " << v.error().Message();
    }
  }
}

TEST(Fingerprint, LeafPinAcceptsAnyLeafAndCaPinNeedsAValidChainAtEngineTime) {
  auto ca = MakeCA("pinned ca");
  auto other_ca = MakeCA("other ca");
  CertOptions expired_opts;
  expired_opts.dns_names = {"expired.test"};
  expired_opts.not_before = -48h;
  expired_opts.not_after = -24h;
  auto expired = MakeCert(expired_opts, &ca);
  auto leaf = MakeLeaf(ca, {"leaf.test"});
  auto foreign_leaf = MakeLeaf(other_ca, {"leaf.test"});

  auto now = [] { return std::chrono::system_clock::now(); };
  auto in_two_days = [] { return std::chrono::system_clock::now() + 48h; };
  auto leaf_pin = *NewFingerprintVerifier(CalculateFingerprint(expired.DER()), now);
  auto ca_pin = *NewFingerprintVerifier(CalculateFingerprint(ca.DER()), now);
  auto ca_pin_late = *NewFingerprintVerifier(CalculateFingerprint(ca.DER()), in_two_days);

  // The pinned leaf is taken as it is: expired, and whatever its name.
  EXPECT_TRUE(leaf_pin(Raw({&expired, &ca})));
  EXPECT_TRUE(leaf_pin(Raw({&expired})));
  // The pinned CA: the leaf must chain to it and be valid at the clock's time.
  EXPECT_TRUE(ca_pin(Raw({&leaf, &ca})));
  auto st = ca_pin(Raw({&expired, &ca}));
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().Message().find("expired"), std::string::npos) << st.error().Message();
  st = ca_pin_late(Raw({&leaf, &ca}));
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().Message().find("expired"), std::string::npos) << st.error().Message();
  // A CA certificate sent along does not vouch for a leaf it did not sign.
  EXPECT_FALSE(ca_pin(Raw({&foreign_leaf, &ca})));
  // Nothing pinned in the chain.
  st = ca_pin(Raw({&foreign_leaf, &other_ca}));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "certificate fingerprints do not match");
}

TEST(Fingerprint, AnIntermediatePinIsATrustAnchor) {
  auto root = MakeCA("root");
  CertOptions inter_spec;
  inter_spec.common_name = "intermediate";
  inter_spec.is_ca = true;
  auto inter = MakeCert(inter_spec, &root);
  auto leaf = MakeLeaf(inter, {"leaf.test"});
  auto pin = *NewFingerprintVerifier(CalculateFingerprint(inter.DER()), nullptr);
  EXPECT_TRUE(pin(Raw({&leaf, &inter, &root})));
}

TEST(CAPool, SwitchesChooseTheSources) {
  TempDir dir;
  auto system_ca = MakeCA("system ca");
  auto embedded_ca = MakeCA("embedded ca");
  auto system_leaf = MakeLeaf(system_ca, {"a.test"});
  auto embedded_leaf = MakeLeaf(embedded_ca, {"b.test"});
  auto system_file = dir.Write("bundle.crt", system_ca.pem);
  struct Case {
    bool disable_system, disable_embed;
    bool system_trusted, embedded_trusted;
  };
  const Case cases[] = {
      {false, false, true, true},
      {true, false, false, true},
      {false, true, true, false},
      {true, true, false, false},
  };
  for (const auto& c : cases) {
    detail::PoolSources src;
    src.disable_system = c.disable_system;
    src.disable_embed = c.disable_embed;
    src.system_file = system_file;
    src.embedded = embedded_ca.pem;
    auto pool = detail::BuildPool(src);
    SCOPED_TRACE(::testing::Message() << c.disable_system << c.disable_embed);
    EXPECT_EQ(Trusts(*pool, system_leaf), c.system_trusted);
    EXPECT_EQ(Trusts(*pool, embedded_leaf), c.embedded_trusted);
    EXPECT_EQ(pool->Size(), size_t(c.system_trusted) + size_t(c.embedded_trusted));
  }
}

TEST(CAPool, SystemStoreFallsBackToTheDirectoryAndMayBeMissing) {
  TempDir dir;
  auto a = MakeCA("a");
  auto b = MakeCA("b");
  dir.Write("a.pem", a.pem);
  dir.Write("b.pem", b.pem);
  detail::PoolSources src;
  src.disable_embed = true;
  src.system_file = dir.path() + "/missing.crt";
  src.system_dir = dir.path();
  EXPECT_EQ(detail::BuildPool(src)->Size(), 2u);
  src.system_dir = dir.path() + "/missing";
  EXPECT_EQ(detail::BuildPool(src)->Size(), 0u);
}

TEST(CAPool, EmbeddedBundleCameFromTheBuildMachine) {
  auto pool = std::make_shared<CertPool>();
  ASSERT_TRUE(pool->AppendCertsFromPEM(detail::EmbeddedBundle()));
  EXPECT_GT(pool->Size(), 50u);
}

TEST(CAPool, SwitchTextsUseTheStandardBooleanForms) {
  for (const char* t : {"1", "t", "T", "true", "TRUE", "True"}) EXPECT_TRUE(detail::ParseBool(t)) << t;
  for (const char* t : {"", "0", "f", "false", "yes", "on", "tRUE", " 1"}) {
    EXPECT_FALSE(detail::ParseBool(t)) << t;
  }
}

TEST(CAPool, AddAndResetOnTheGlobalPool) {
  detail::PoolSources src;
  src.disable_system = true;
  src.disable_embed = true;
  detail::SetPoolSources(src);
  ResetCertificate();
  EXPECT_EQ(GetCertPool()->Size(), 0u);

  auto ca1 = MakeCA("one");
  auto ca2 = MakeCA("two");
  auto ca3 = MakeCA("three");
  auto leaf1 = MakeLeaf(ca1, {"one.test"});
  auto unrelated = MakeLeaf(MakeCA("unrelated"), {"x.test"});

  EXPECT_EQ(AddCertificate("").error().Message(), "certificate is empty");
  EXPECT_EQ(AddCertificate("not a certificate").error().Message(), "add certificate failed");
  ASSERT_TRUE(AddCertificate(ca1.pem + "garbage between\n" + ca2.pem));
  ASSERT_TRUE(AddCertificate(ca3.der));
  auto before = GetCertPool();
  EXPECT_EQ(before->Size(), 3u);
  EXPECT_TRUE(Trusts(*before, leaf1));
  EXPECT_FALSE(Trusts(*before, unrelated));

  ResetCertificate();
  auto after = GetCertPool();
  EXPECT_NE(before, after);
  EXPECT_EQ(after->Size(), 0u);
  EXPECT_FALSE(Trusts(*after, leaf1));
  // A configuration made before the reset keeps the pool it holds.
  EXPECT_TRUE(Trusts(*before, leaf1));

  detail::SetPoolSources(detail::DefaultPoolSources());
  ResetCertificate();
}

TEST(KeyPair, LoadsInlineFromSafePathsAndNeverFromUnsafeOnes) {
  TempDir home;
  TempDir outside;
  TestPath path(home.path());
  auto ca = MakeCA("ca");
  auto leaf = MakeLeaf(ca, {"leaf.test"});
  home.Write("leaf.crt", leaf.pem);
  home.Write("leaf.key", leaf.key_pem);
  outside.Write("leaf.crt", leaf.pem);
  auto outside_key = outside.Write("leaf.key", leaf.key_pem);

  auto inline_pair = LoadTLSKeyPair(leaf.pem, leaf.key_pem, &path);
  ASSERT_TRUE(inline_pair) << inline_pair.error().Message();
  EXPECT_EQ(inline_pair->ChainDER().front(), leaf.der);

  auto from_files = LoadTLSKeyPair("leaf.crt", home.path() + "/leaf.key", &path);
  ASSERT_TRUE(from_files) << from_files.error().Message();
  EXPECT_EQ(from_files->ChainDER().front(), leaf.der);

  auto unsafe = LoadTLSKeyPair("leaf.crt", outside_key, &path);
  ASSERT_FALSE(unsafe);
  EXPECT_TRUE(Is(unsafe.error(), constant::ErrPathNotSafe()));
  // The path's reason leads; the PEM parse of the path's text comes after.
  EXPECT_EQ(unsafe.error().Message().rfind("private key path is not subpath of home directory or SAFE_PATHS: "
                                           "parse certificate failed, maybe format error:tls: failed to find any "
                                           "PEM data in certificate input, or path error: ",
                                           0),
            0u)
      << unsafe.error().Message();
  auto missing = LoadTLSKeyPair("none.crt", "none.key", &path);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message().rfind("open certificate file: No such file or directory: parse certificate", 0),
            0u)
      << missing.error().Message();
  EXPECT_NE(unsafe.error().Message().find("private key path is not subpath"), std::string::npos);
  EXPECT_EQ(unsafe.error().Message().find(outside_key), std::string::npos);

  // Without a path helper the texts are only PEM.
  EXPECT_FALSE(LoadTLSKeyPair("leaf.crt", "leaf.key", nullptr));
}

TEST(KeyPair, KeyMaterialNeverReachesAnError) {
  TempDir home;
  TestPath path(home.path());
  auto ca = MakeCA("ca");
  auto leaf = MakeLeaf(ca, {"leaf.test"});
  auto other = MakeLeaf(ca, {"other.test"});
  std::string key_body = leaf.key_pem.substr(leaf.key_pem.find('\n') + 1, 40);
  std::string broken_key = leaf.key_pem;
  broken_key.replace(broken_key.find(key_body), 10, "!!!!!!!!!!");

  struct Case {
    std::string cert, key;
  };
  const Case cases[] = {
      {leaf.pem, broken_key},           // damaged PEM: not retried as a path
      {leaf.pem, other.key_pem},        // key of another certificate
      {"leaf.crt", key_body},           // bare key text: taken for a path
      {"leaf.crt", "/" + key_body},     // ... outside the safe paths
      {"not pem " + key_body, leaf.key_pem},
  };
  for (const auto& c : cases) {
    auto r = LoadTLSKeyPair(c.cert, c.key, &path);
    ASSERT_FALSE(r);
    const auto& msg = r.error().Message();
    EXPECT_EQ(msg.find(key_body), std::string::npos) << msg;
    EXPECT_EQ(msg.find("PRIVATE KEY"), std::string::npos) << msg;
  }
  auto r = LoadTLSKeyPair(leaf.pem, broken_key, &path);
  EXPECT_NE(r.error().Message().find("inline PEM text is not read as a path"), std::string::npos);
}

TEST(KeyPair, EmptyTextsGiveAWorkingSelfSignedPair) {
  auto pair = LoadTLSKeyPair("", "", nullptr);
  ASSERT_TRUE(pair) << pair.error().Message();
  ASSERT_EQ(EVP_PKEY_base_id(pair->Key()), EVP_PKEY_RSA);
  EXPECT_EQ(EVP_PKEY_get_bits(pair->Key()), 2048);
  auto now = std::time(nullptr);
  time_t before = now - 364 * 86400, after = now + 364 * 86400;
  EXPECT_LT(X509_cmp_time(X509_get0_notBefore(pair->Leaf()), &before), 0);
  EXPECT_GT(X509_cmp_time(X509_get0_notAfter(pair->Leaf()), &after), 0);
}

TEST(KeyPair, RandomPairsOfEveryKeyType) {
  struct Case {
    const char* type;
    int base_id;
  };
  const Case cases[] = {{"rsa", EVP_PKEY_RSA}, {"ed25519", EVP_PKEY_ED25519},
                        {"p256", EVP_PKEY_EC},  {"p384", EVP_PKEY_EC},
                        {"other", EVP_PKEY_RSA}};
  for (const auto& c : cases) {
    auto r = NewRandomTLSKeyPair(c.type);
    ASSERT_TRUE(r) << c.type;
    EXPECT_NE(r->key_pem.find("-----BEGIN PRIVATE KEY-----"), std::string::npos);
    auto pair = X509KeyPair(r->cert_pem, r->key_pem);
    ASSERT_TRUE(pair) << c.type << ": " << pair.error().Message();
    EXPECT_EQ(EVP_PKEY_base_id(pair->Key()), c.base_id) << c.type;
    auto der = pair->ChainDER().front();
    EXPECT_EQ(r->fingerprint,
              CalculateFingerprint({reinterpret_cast<const unsigned char*>(der.data()), der.size()}));
    EXPECT_EQ(ASN1_INTEGER_get(X509_get0_serialNumber(pair->Leaf())), 1);
  }
}

TEST(LoadCertificates, FromTextOrSafeFileAndAnEmptyFileIsAnError) {
  TempDir home;
  TempDir outside;
  TestPath path(home.path());
  auto ca = MakeCA("client ca");
  home.Write("ca.crt", ca.pem);
  home.Write("empty.crt", "nothing to see\n");
  auto outside_file = outside.Write("ca.crt", ca.pem);

  auto inline_pool = LoadCertificates(ca.pem, &path);
  ASSERT_TRUE(inline_pool);
  EXPECT_EQ((*inline_pool)->Size(), 1u);
  auto file_pool = LoadCertificates("ca.crt", &path);
  ASSERT_TRUE(file_pool) << file_pool.error().Message();
  EXPECT_EQ((*file_pool)->Size(), 1u);

  auto empty = LoadCertificates("empty.crt", &path);
  ASSERT_FALSE(empty);
  EXPECT_NE(empty.error().Message().find("no PEM certificate found in the file"), std::string::npos);

  auto unsafe = LoadCertificates(outside_file, &path);
  ASSERT_FALSE(unsafe);
  EXPECT_TRUE(Is(unsafe.error(), constant::ErrPathNotSafe()));
  EXPECT_EQ(unsafe.error().Message().find(outside_file), std::string::npos);

  auto missing = LoadCertificates("missing.crt", &path);
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().Message().find("open certificate file"), std::string::npos);

  auto no_helper = LoadCertificates("ca.crt", nullptr);
  ASSERT_FALSE(no_helper);
  EXPECT_EQ(no_helper.error().Message().rfind("invalid certificate: ", 0), 0u);
  EXPECT_EQ(no_helper.error().Message().find("ca.crt"), std::string::npos);
}

Option WithBase(std::shared_ptr<Config> base) {
  Option o;
  o.TLSConfig = std::move(base);
  return o;
}
Option WithPin(std::string fp) {
  Option o;
  o.Fingerprint = std::move(fp);
  return o;
}
Option ZeroTrust() {
  Option o;
  o.ZeroTrust = true;
  return o;
}
Option WithCert(std::string cert, std::string key) {
  Option o;
  o.Certificate = std::move(cert);
  o.PrivateKey = std::move(key);
  return o;
}

TEST(GetTLSConfig, CompletesTheGivenConfiguration) {
  auto base = std::make_shared<Config>();
  base->server_name = "example.test";
  common::clock::SetOffset(3600s);
  auto cfg = GetTLSConfig(WithBase(base));
  common::clock::SetOffset(0s);
  ASSERT_TRUE(cfg);
  EXPECT_EQ(*cfg, base);
  EXPECT_EQ((*cfg)->server_name, "example.test");
  EXPECT_EQ((*cfg)->root_cas, GetCertPool());
  EXPECT_FALSE((*cfg)->insecure_skip_verify);
  common::clock::SetOffset(3600s);
  auto skew = (*cfg)->time() - std::chrono::system_clock::now();
  common::clock::SetOffset(0s);
  EXPECT_GT(skew, 3590s);
  EXPECT_LT(skew, 3610s);

  auto ca = MakeCA("ca");
  auto pinned = GetTLSConfig(WithPin(CalculateFingerprint(ca.DER())));
  ASSERT_TRUE(pinned);
  EXPECT_TRUE((*pinned)->insecure_skip_verify);
  ASSERT_TRUE((*pinned)->verify_peer_certificate);
  EXPECT_TRUE((*pinned)->verify_peer_certificate(Raw({&ca})));

  EXPECT_FALSE(GetTLSConfig(WithPin("firefox")));

  auto zero = GetTLSConfig(ZeroTrust());
  ASSERT_TRUE(zero);
  ASSERT_NE((*zero)->root_cas, nullptr);
  EXPECT_NE((*zero)->root_cas, GetCertPool());
  EXPECT_GT((*zero)->root_cas->Size(), 50u);

  auto leaf = MakeLeaf(ca, {"client.test"});
  auto with_cert = GetTLSConfig(WithCert(leaf.pem, leaf.key_pem));
  ASSERT_TRUE(with_cert);
  ASSERT_EQ((*with_cert)->certificates.size(), 1u);
  EXPECT_EQ((*with_cert)->certificates[0].ChainDER().front(), leaf.der);
  EXPECT_FALSE(GetTLSConfig(WithCert(leaf.pem, "-----BEGIN nonsense")));
}

}  // namespace
}  // namespace tarvok::component::ca

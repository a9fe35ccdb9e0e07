#include "lib/crypto/ssh_private_key.h"

#include <openssl/evp.h>

#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "lib/crypto/bcrypt_pbkdf.h"

namespace tarvok::lib::crypto {
namespace {

// Keys made by ssh-keygen; the encrypted ones with "-a 3" and "-a 5", so the
// rounds come from the file.
std::string Fixture(const std::string& name) {
  std::ifstream in(std::string(TARVOK_SOURCE_DIR) + "/lib/crypto/testdata/ssh/" + name);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::vector<uint8_t> FromBase64(const std::string& b64) {
  std::vector<uint8_t> out(b64.size());
  int n = EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(b64.data()),
                          static_cast<int>(b64.size()));
  out.resize(static_cast<size_t>(n) - (b64.ends_with("==") ? 2 : b64.ends_with("=") ? 1 : 0));
  return out;
}

std::string ToBase64(const std::vector<uint8_t>& b) {
  std::string out(4 * ((b.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), b.data(), static_cast<int>(b.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

// The public key of the .pub file beside the key, in wire encoding.
std::vector<uint8_t> PublicBlob(const std::string& name) {
  std::istringstream line(Fixture(name + ".pub"));
  std::string type, b64;
  line >> type >> b64;
  return FromBase64(b64);
}

// The container's bytes between its armour lines, and back.
std::vector<uint8_t> Body(const std::string& pem) {
  std::istringstream in(pem);
  std::string line, b64;
  while (std::getline(in, line)) {
    if (!line.starts_with("-----")) b64 += line;
  }
  return FromBase64(b64);
}
std::string Armour(const std::vector<uint8_t>& body) {
  return "-----BEGIN OPENSSH PRIVATE KEY-----\n" + ToBase64(body) + "\n-----END OPENSSH PRIVATE KEY-----\n";
}

TEST(SshPrivateKey, ReadsKeysOfSshKeygen) {
  struct Case {
    const char* file;
    const char* passphrase;
    const char* type;
    bool encrypted;
    bool has_blob;
  } cases[] = {
      {"ed25519", "", "ssh-ed25519", false, true},
      {"ed25519_enc", "open sesame", "ssh-ed25519", true, true},
      {"rsa", "", "ssh-rsa", false, true},
      {"rsa_enc", "open sesame", "ssh-rsa", true, true},
      {"rsa_pem_enc", "open sesame", "ssh-rsa", true, false},
      {"ecdsa_pkcs8", "", "ecdsa-sha2-nistp256", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    auto key = ReadSshPrivateKey(Fixture(c.file), c.passphrase);
    ASSERT_TRUE(key) << key.error().Message();
    EXPECT_EQ(key->type, c.type);
    EXPECT_EQ(key->encrypted, c.encrypted);
    if (c.has_blob) {
      EXPECT_EQ(key->public_blob, PublicBlob(c.file));
    }
  }
}

// The public key a wire blob names, read here independently of the code
// under test.
Result<PublicKey> FromBlob(const std::vector<uint8_t>& blob) {
  size_t at = 0;
  auto next = [&]() -> std::vector<uint8_t> {
    if (at + 4 > blob.size()) return {};
    size_t n = (size_t{blob[at]} << 24) | (size_t{blob[at + 1]} << 16) | (size_t{blob[at + 2]} << 8) | blob[at + 3];
    std::vector<uint8_t> v(blob.begin() + static_cast<std::ptrdiff_t>(at + 4),
                           blob.begin() + static_cast<std::ptrdiff_t>(std::min(blob.size(), at + 4 + n)));
    at += 4 + n;
    return v;
  };
  auto type_bytes = next();
  std::string type(type_bytes.begin(), type_bytes.end());
  if (type == "ssh-ed25519") return PublicKey::FromEd25519(next());
  if (type == "ssh-rsa") {
    auto e = next();
    auto n = next();
    return PublicKey::FromRsa(n, e);
  }
  (void)next();  // the curve name
  return PublicKey::FromEcPoint(KeyType::kEcdsaP256, next());
}

TEST(SshPrivateKey, LoadedKeysSignForTheirPublicKey) {
  struct Case {
    const char* file;
    const char* passphrase;
    SignatureScheme scheme;
  } cases[] = {
      {"ed25519", "", SignatureScheme::kEd25519},
      {"ed25519_enc", "open sesame", SignatureScheme::kEd25519},
      {"rsa", "", SignatureScheme::kRsaPkcs1Sha512},
      {"rsa_enc", "open sesame", SignatureScheme::kRsaPkcs1Sha256},
      {"rsa_pem_enc", "open sesame", SignatureScheme::kRsaPkcs1Sha512},
      {"ecdsa", "", SignatureScheme::kEcdsaSecp256r1Sha256},
      {"ecdsa_pkcs8", "", SignatureScheme::kEcdsaSecp256r1Sha256},
  };
  const std::vector<uint8_t> message = {'s', 'e', 's', 's', 'i', 'o', 'n'};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    auto key = LoadSshPrivateKey(Fixture(c.file), c.passphrase);
    ASSERT_TRUE(key) << key.error().Message();
    // PEM keys get their blob worked out; it must be what ssh-keygen wrote.
    EXPECT_EQ(key->info.public_blob, PublicBlob(c.file));
    auto sig = key->key.Sign(c.scheme, message);
    ASSERT_TRUE(sig) << sig.error().Message();
    auto pub = FromBlob(key->info.public_blob);
    ASSERT_TRUE(pub) << pub.error().Message();
    EXPECT_TRUE(pub->Verify(c.scheme, message, *sig));
  }
  EXPECT_FALSE(LoadSshPrivateKey(Fixture("rsa_enc"), "wrong"));
}

TEST(SshPrivateKey, RefusesWrongOrMissingPassphrases) {
  struct Case {
    const char* file;
    const char* passphrase;
    const char* error;
  } cases[] = {
      {"ed25519_enc", "", "ssh: this private key is passphrase protected"},
      {"ed25519_enc", "open sesamE", "ssh: decryption password incorrect"},
      {"rsa_enc", "wrong", "ssh: decryption password incorrect"},
      {"rsa_pem_enc", "", "ssh: this private key is passphrase protected"},
      {"rsa_pem_enc", "wrong", "ssh: decryption password incorrect"},
      {"ed25519", "open sesame", "ssh: not an encrypted key"},
      {"ecdsa_pkcs8", "open sesame", "ssh: not an encrypted key"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.file) + " / " + c.passphrase);
    auto key = ReadSshPrivateKey(Fixture(c.file), c.passphrase);
    ASSERT_FALSE(key);
    EXPECT_EQ(key.error().Message(), c.error);
  }
}

TEST(SshPrivateKey, RefusesDamagedContainers) {
  auto body = Body(Fixture("ed25519"));
  ASSERT_GT(body.size(), 100u);

  // Cut anywhere: header, public key, private part.
  for (size_t keep : {size_t{10}, size_t{40}, size_t{80}, body.size() - 20}) {
    SCOPED_TRACE(keep);
    auto cut = std::vector<uint8_t>(body.begin(), body.begin() + static_cast<std::ptrdiff_t>(keep));
    auto key = ReadSshPrivateKey(Armour(cut), "");
    ASSERT_FALSE(key);
    EXPECT_TRUE(key.error().Message().starts_with("ssh: malformed OpenSSH key")) << key.error().Message();
  }

  // The two check words of the plain private part must agree. They are the
  // first bytes of the last string: its length sits right before them.
  auto pub = PublicBlob("ed25519");
  size_t private_part = 15 + 4 + 4 + 4 + 4 + 4 + 4 + pub.size() + 4;
  ASSERT_LT(private_part + 8, body.size());
  auto bad = body;
  bad[private_part + 7] ^= 1;
  auto key = ReadSshPrivateKey(Armour(bad), "");
  ASSERT_FALSE(key);
  EXPECT_EQ(key.error().Message(), "ssh: malformed OpenSSH key: check words differ");

  auto garbage = ReadSshPrivateKey("not a key at all", "");
  ASSERT_FALSE(garbage);
  EXPECT_EQ(garbage.error().Message(), "ssh: no key found");
}

TEST(BcryptPbkdf, SpreadsOutputOverBlocksAndChecksItsInput) {
  std::vector<uint8_t> pass = {'p', 'w'}, salt = {1, 2, 3, 4};
  std::vector<uint8_t> a(48), b(48), prefix(16);
  ASSERT_TRUE(BcryptPbkdf(pass, salt, 2, a));
  ASSERT_TRUE(BcryptPbkdf(pass, salt, 2, b));
  EXPECT_EQ(a, b);
  // The output bytes are interleaved over the blocks, so a shorter output
  // is not a prefix of a longer one.
  ASSERT_TRUE(BcryptPbkdf(pass, salt, 2, prefix));
  EXPECT_NE(std::vector<uint8_t>(a.begin(), a.begin() + 16), prefix);
  std::vector<uint8_t> c(48);
  ASSERT_TRUE(BcryptPbkdf(pass, salt, 3, c));
  EXPECT_NE(a, c);

  std::vector<uint8_t> out(32);
  EXPECT_FALSE(BcryptPbkdf(pass, salt, 0, out));
  EXPECT_FALSE(BcryptPbkdf(pass, {}, 1, out));
  std::vector<uint8_t> huge(2000);
  EXPECT_FALSE(BcryptPbkdf(pass, salt, 1, huge));
}

}  // namespace
}  // namespace tarvok::lib::crypto

#include "lib/crypto/ssh_private_key.h"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/param_build.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <cstring>
#include <memory>
#include <optional>

#include "lib/crypto/bcrypt_pbkdf.h"
#include "lib/crypto/openssl_util.h"
#include "lib/crypto/ssh_wire.h"

namespace tarvok::lib::crypto {
namespace {

constexpr std::string_view kOpenSshBegin = "-----BEGIN OPENSSH PRIVATE KEY-----";
constexpr std::string_view kOpenSshEnd = "-----END OPENSSH PRIVATE KEY-----";
constexpr std::string_view kMagic{"openssh-key-v1\0", 15};
// A file of many keys or a huge KDF cost is not a key anyone made for this.
constexpr uint32_t kMaxRounds = 1u << 20;

Error Malformed(std::string_view what) { return Errorf("ssh: malformed OpenSSH key: {}", what); }

using Reader = SshReader;

Result<std::vector<uint8_t>> DecodeBase64Body(std::string_view body) {
  std::string clean;
  for (char c : body) {
    if (c != '\n' && c != '\r' && c != ' ' && c != '\t') clean.push_back(c);
  }
  if (clean.empty() || clean.size() % 4 != 0) return Fail(Malformed("bad base64"));
  std::vector<uint8_t> out(clean.size() / 4 * 3);
  int n = EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(clean.data()),
                          static_cast<int>(clean.size()));
  if (n < 0) return Fail(Malformed("bad base64"));
  size_t pad = 0;
  if (clean.ends_with("==")) pad = 2;
  else if (clean.ends_with("=")) pad = 1;
  out.resize(static_cast<size_t>(n) - pad);
  return out;
}

struct CipherInfo {
  const EVP_CIPHER* cipher;
  size_t key;
  size_t iv;
};

std::optional<CipherInfo> FindCipher(std::string_view name) {
  if (name == "aes256-ctr") return CipherInfo{EVP_aes_256_ctr(), 32, 16};
  if (name == "aes192-ctr") return CipherInfo{EVP_aes_192_ctr(), 24, 16};
  if (name == "aes128-ctr") return CipherInfo{EVP_aes_128_ctr(), 16, 16};
  if (name == "aes256-cbc") return CipherInfo{EVP_aes_256_cbc(), 32, 16};
  if (name == "aes192-cbc") return CipherInfo{EVP_aes_192_cbc(), 24, 16};
  if (name == "aes128-cbc") return CipherInfo{EVP_aes_128_cbc(), 16, 16};
  return std::nullopt;
}

Status Decrypt(const CipherInfo& c, std::span<const uint8_t> key_iv, std::span<uint8_t> data) {
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(),
                                                                      &EVP_CIPHER_CTX_free);
  if (!ctx || EVP_DecryptInit_ex(ctx.get(), c.cipher, nullptr, key_iv.data(), key_iv.data() + c.key) != 1) {
    return Fail("ssh: cannot set up the key's cipher");
  }
  EVP_CIPHER_CTX_set_padding(ctx.get(), 0);
  int n = 0;
  if (EVP_DecryptUpdate(ctx.get(), data.data(), &n, data.data(), static_cast<int>(data.size())) != 1) {
    return Fail("ssh: cannot decrypt the key");
  }
  return {};
}

// Checks the key record that follows the check words far enough to know
// its type is one an SSH client can use.
Status CheckKeyRecord(Reader r, std::string_view public_type) {
  std::string type;
  if (!r.Text(type)) return Fail(Malformed("truncated key record"));
  if (type != public_type) return Fail(Malformed("private and public key types differ"));
  auto fields = [&](int n) -> Status {
    for (int i = 0; i < n; ++i) {
      std::span<const uint8_t> f;
      if (!r.String(f)) return Fail(Malformed("truncated key record"));
    }
    return {};
  };
  if (type == "ssh-ed25519") return fields(2);
  if (type == "ssh-rsa") return fields(6);
  if (type.starts_with("ecdsa-sha2-")) return fields(3);
  return Fail(Errorf("ssh: unsupported key type {}", type));
}

// ---- building signing keys from their SSH parts

using detail::BnPtr;
using detail::PkeyPtr;

BnPtr Bn(std::span<const uint8_t> big_endian) {
  return BnPtr(BN_bin2bn(big_endian.data(), static_cast<int>(big_endian.size()), nullptr));
}

// An OpenSSL key goes into PrivateKey through its PKCS#8 form, which the
// key never leaves except into wiped memory.
Result<PrivateKey> ToPrivateKey(EVP_PKEY* pkey) {
  int n = i2d_PrivateKey(pkey, nullptr);
  if (n <= 0) return Fail("ssh: cannot load the key");
  SecretBytes der(static_cast<size_t>(n));
  unsigned char* p = der.data();
  if (i2d_PrivateKey(pkey, &p) != n) return Fail("ssh: cannot load the key");
  return PrivateKey::FromDer(der.span());
}

Result<PrivateKey> FromParams(const char* name, OSSL_PARAM_BLD* bld) {
  std::unique_ptr<OSSL_PARAM, decltype(&OSSL_PARAM_free)> params(OSSL_PARAM_BLD_to_param(bld), &OSSL_PARAM_free);
  detail::PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_name(nullptr, name, nullptr));
  EVP_PKEY* raw = nullptr;
  if (!params || !ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1 ||
      EVP_PKEY_fromdata(ctx.get(), &raw, EVP_PKEY_KEYPAIR, params.get()) != 1) {
    return Fail(Malformed("key parts do not form a key"));
  }
  PkeyPtr key(raw);
  return ToPrivateKey(key.get());
}

Result<PrivateKey> RsaFromRecord(Reader r) {
  std::span<const uint8_t> n, e, d, iqmp, p, q;
  if (!r.String(n) || !r.String(e) || !r.String(d) || !r.String(iqmp) || !r.String(p) || !r.String(q)) {
    return Fail(Malformed("truncated key record"));
  }
  BnPtr bn = Bn(n), be = Bn(e), bd = Bn(d), bp = Bn(p), bq = Bn(q), bi = Bn(iqmp);
  BnPtr dp(BN_new()), dq(BN_new()), p1(BN_new()), q1(BN_new());
  std::unique_ptr<BN_CTX, decltype(&BN_CTX_free)> bctx(BN_CTX_new(), &BN_CTX_free);
  if (!bn || !be || !bd || !bp || !bq || !bi || !dp || !dq || !p1 || !q1 || !bctx || !BN_sub(p1.get(), bp.get(), BN_value_one()) ||
      !BN_sub(q1.get(), bq.get(), BN_value_one()) || !BN_mod(dp.get(), bd.get(), p1.get(), bctx.get()) ||
      !BN_mod(dq.get(), bd.get(), q1.get(), bctx.get())) {
    return Fail(Malformed("bad RSA key"));
  }
  std::unique_ptr<OSSL_PARAM_BLD, decltype(&OSSL_PARAM_BLD_free)> bld(OSSL_PARAM_BLD_new(), &OSSL_PARAM_BLD_free);
  if (!bld || !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_N, bn.get()) ||
      !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_E, be.get()) ||
      !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_D, bd.get()) ||
      !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_FACTOR1, bp.get()) ||
      !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_FACTOR2, bq.get()) ||
      !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_EXPONENT1, dp.get()) ||
      !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_EXPONENT2, dq.get()) ||
      !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_COEFFICIENT1, bi.get())) {
    return Fail(Malformed("bad RSA key"));
  }
  return FromParams("RSA", bld.get());
}

Result<PrivateKey> EcdsaFromRecord(Reader r) {
  std::string curve;
  std::span<const uint8_t> point, d;
  if (!r.Text(curve) || !r.String(point) || !r.String(d)) return Fail(Malformed("truncated key record"));
  const char* group = curve == "nistp256" ? "P-256" : curve == "nistp384" ? "P-384" : curve == "nistp521" ? "P-521" : nullptr;
  if (!group) return Fail(Errorf("ssh: unsupported key type ecdsa-sha2-{}", curve));
  BnPtr bd = Bn(d);
  std::unique_ptr<OSSL_PARAM_BLD, decltype(&OSSL_PARAM_BLD_free)> bld(OSSL_PARAM_BLD_new(), &OSSL_PARAM_BLD_free);
  if (!bd || !bld || !OSSL_PARAM_BLD_push_utf8_string(bld.get(), OSSL_PKEY_PARAM_GROUP_NAME, group, 0) ||
      !OSSL_PARAM_BLD_push_octet_string(bld.get(), OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size()) ||
      !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_PRIV_KEY, bd.get())) {
    return Fail(Malformed("bad ECDSA key"));
  }
  return FromParams("EC", bld.get());
}

Result<PrivateKey> KeyFromRecord(Reader r) {
  std::string type;
  (void)r.Text(type);
  if (type == "ssh-ed25519") {
    std::span<const uint8_t> pub, priv;
    if (!r.String(pub) || !r.String(priv) || priv.size() != 64) return Fail(Malformed("bad Ed25519 key"));
    return PrivateKey::FromEd25519Seed(priv.first(32));
  }
  if (type == "ssh-rsa") return RsaFromRecord(r);
  return EcdsaFromRecord(r);
}

std::vector<uint8_t> BnBytes(const BIGNUM* b) {
  std::vector<uint8_t> v(static_cast<size_t>(BN_num_bytes(b)));
  BN_bn2bin(b, v.data());
  return v;
}

// The SSH wire encoding of a PEM key's public half.
Result<std::vector<uint8_t>> PublicBlob(EVP_PKEY* pkey, const std::string& type) {
  std::vector<uint8_t> blob;
  SshWriter w(blob);
  w.Text(type);
  if (type == "ssh-rsa") {
    BIGNUM* n = nullptr;
    BIGNUM* e = nullptr;
    if (EVP_PKEY_get_bn_param(pkey, OSSL_PKEY_PARAM_RSA_N, &n) != 1 ||
        EVP_PKEY_get_bn_param(pkey, OSSL_PKEY_PARAM_RSA_E, &e) != 1) {
      BN_free(n);
      return Fail("ssh: cannot read the RSA key");
    }
    BnPtr hn(n), he(e);
    w.Mpint(BnBytes(e)).Mpint(BnBytes(n));
    return blob;
  }
  if (type == "ssh-ed25519") {
    uint8_t raw[32];
    size_t len = sizeof raw;
    if (EVP_PKEY_get_raw_public_key(pkey, raw, &len) != 1 || len != 32) return Fail("ssh: cannot read the key");
    w.String(raw);
    return blob;
  }
  uint8_t point[200];
  size_t len = 0;
  if (EVP_PKEY_get_octet_string_param(pkey, OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY, point, sizeof point, &len) != 1) {
    return Fail("ssh: cannot read the ECDSA key");
  }
  w.Text(std::string_view(type).substr(std::string_view("ecdsa-sha2-").size())).String(std::span(point, len));
  return blob;
}

Result<SshKeyInfo> ReadOpenSsh(std::string_view text, std::string_view passphrase, std::optional<PrivateKey>* key) {
  size_t begin = text.find(kOpenSshBegin);
  size_t end = text.find(kOpenSshEnd);
  if (begin == std::string_view::npos || end == std::string_view::npos || end < begin) {
    return Fail(Malformed("no end line"));
  }
  auto raw = DecodeBase64Body(text.substr(begin + kOpenSshBegin.size(), end - begin - kOpenSshBegin.size()));
  if (!raw) return Fail(raw.error());
  std::span<const uint8_t> all(*raw);
  if (all.size() < kMagic.size() || std::memcmp(all.data(), kMagic.data(), kMagic.size()) != 0) {
    return Fail(Malformed("bad magic"));
  }
  Reader r(all.subspan(kMagic.size()));
  std::string cipher_name, kdf_name;
  std::span<const uint8_t> kdf_options, public_blob, private_part;
  uint32_t count = 0;
  if (!r.Text(cipher_name) || !r.Text(kdf_name) || !r.String(kdf_options) || !r.U32(count)) {
    return Fail(Malformed("truncated header"));
  }
  if (count != 1) return Fail(Malformed("not exactly one key"));
  if (!r.String(public_blob) || !r.String(private_part)) return Fail(Malformed("truncated key"));

  SshKeyInfo info;
  info.public_blob.assign(public_blob.begin(), public_blob.end());
  Reader pub(public_blob);
  if (!pub.Text(info.type)) return Fail(Malformed("bad public key"));

  std::vector<uint8_t> plain(private_part.begin(), private_part.end());
  if (cipher_name == "none") {
    if (kdf_name != "none") return Fail(Malformed("KDF without cipher"));
    if (!passphrase.empty()) return Fail("ssh: not an encrypted key");
  } else {
    info.encrypted = true;
    auto c = FindCipher(cipher_name);
    if (!c) return Fail(Errorf("ssh: unsupported cipher {}", cipher_name));
    if (kdf_name != "bcrypt") return Fail(Errorf("ssh: unsupported KDF {}", kdf_name));
    if (passphrase.empty()) return Fail("ssh: this private key is passphrase protected");
    Reader k(kdf_options);
    std::span<const uint8_t> salt;
    uint32_t rounds = 0;
    if (!k.String(salt) || !k.U32(rounds)) return Fail(Malformed("truncated KDF options"));
    if (rounds > kMaxRounds) return Fail(Malformed("KDF rounds out of range"));
    if (plain.size() % 16 != 0) return Fail(Malformed("private part not a whole number of blocks"));
    SecretBytes key_iv(c->key + c->iv);
    auto pass = std::span(reinterpret_cast<const uint8_t*>(passphrase.data()), passphrase.size());
    if (auto st = BcryptPbkdf(pass, salt, rounds, key_iv.span()); !st) return Fail(st.error());
    if (auto st = Decrypt(*c, key_iv.span(), plain); !st) return Fail(st.error());
  }
  Reader priv(plain);
  uint32_t check1 = 0, check2 = 0;
  if (!priv.U32(check1) || !priv.U32(check2)) return Fail(Malformed("truncated private part"));
  auto result = [&]() -> Result<SshKeyInfo> {
    if (check1 != check2) {
      if (info.encrypted) return Fail("ssh: decryption password incorrect");
      return Fail(Malformed("check words differ"));
    }
    if (auto st = CheckKeyRecord(priv, info.type); !st) return Fail(st.error());
    if (key) {
      auto loaded = KeyFromRecord(priv);
      if (!loaded) return Fail(loaded.error());
      key->emplace(std::move(*loaded));
    }
    return info;
  }();
  std::memset(plain.data(), 0, plain.size());
  return result;
}

bool PemEncrypted(std::string_view text) {
  return text.find("ENCRYPTED PRIVATE KEY") != std::string_view::npos ||
         text.find("Proc-Type: 4,ENCRYPTED") != std::string_view::npos;
}

int PassphraseCallback(char* buf, int size, int, void* u) {
  auto* pass = static_cast<std::string_view*>(u);
  if (pass->size() > static_cast<size_t>(size)) return -1;
  std::memcpy(buf, pass->data(), pass->size());
  return static_cast<int>(pass->size());
}

Result<SshKeyInfo> ReadPem(std::string_view text, std::string_view passphrase, std::optional<PrivateKey>* key) {
  SshKeyInfo info;
  info.encrypted = PemEncrypted(text);
  if (info.encrypted && passphrase.empty()) return Fail("ssh: this private key is passphrase protected");
  if (!info.encrypted && !passphrase.empty()) return Fail("ssh: not an encrypted key");
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())),
                                               &BIO_free);
  if (!bio) return Fail("ssh: cannot read the key");
  // The callback always answers, so OpenSSL never asks on a terminal.
  std::string_view pass = passphrase;
  EVP_PKEY* pkey = PEM_read_bio_PrivateKey(bio.get(), nullptr, &PassphraseCallback, &pass);
  if (pkey == nullptr) {
    if (info.encrypted) return Fail("ssh: decryption password incorrect");
    return Fail("ssh: no key found");
  }
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> hold(pkey, &EVP_PKEY_free);
  switch (EVP_PKEY_get_base_id(pkey)) {
    case EVP_PKEY_RSA: info.type = "ssh-rsa"; break;
    case EVP_PKEY_ED25519: info.type = "ssh-ed25519"; break;
    case EVP_PKEY_EC:
      switch (EVP_PKEY_get_bits(pkey)) {
        case 256: info.type = "ecdsa-sha2-nistp256"; break;
        case 384: info.type = "ecdsa-sha2-nistp384"; break;
        case 521: info.type = "ecdsa-sha2-nistp521"; break;
        default: return Fail("ssh: unsupported key type ecdsa of this curve");
      }
      break;
    default: return Fail("ssh: unsupported key type");
  }
  if (key) {
    auto blob = PublicBlob(pkey, info.type);
    if (!blob) return Fail(blob.error());
    info.public_blob = std::move(*blob);
    auto loaded = ToPrivateKey(pkey);
    if (!loaded) return Fail(loaded.error());
    key->emplace(std::move(*loaded));
  }
  return info;
}

}  // namespace

namespace {
Result<SshKeyInfo> Read(std::string_view text, std::string_view passphrase, std::optional<PrivateKey>* key) {
  if (text.find(kOpenSshBegin) != std::string_view::npos) return ReadOpenSsh(text, passphrase, key);
  if (text.find("-----BEGIN ") == std::string_view::npos) return Fail("ssh: no key found");
  return ReadPem(text, passphrase, key);
}
}  // namespace

Result<SshKeyInfo> ReadSshPrivateKey(std::string_view text, std::string_view passphrase) {
  return Read(text, passphrase, nullptr);
}

Result<SshSigningKey> LoadSshPrivateKey(std::string_view text, std::string_view passphrase) {
  std::optional<PrivateKey> key;
  auto info = Read(text, passphrase, &key);
  if (!info) return Fail(info.error());
  return SshSigningKey{std::move(*info), std::move(*key)};
}

}  // namespace tarvok::lib::crypto

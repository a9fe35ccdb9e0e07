#include "lib/ssh/packet.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <cstring>
#include <memory>
#include <string>

namespace tarvok::lib::ssh {
namespace {

struct Suite {
  const char* cipher;
  const char* mac;
};

const Suite kSuites[] = {
    {"chacha20-poly1305@openssh.com", ""},
    {"aes128-gcm@openssh.com", ""},
    {"aes256-gcm@openssh.com", ""},
    {"aes128-ctr", "hmac-sha2-256"},
    {"aes256-ctr", "hmac-sha2-512"},
    {"aes128-ctr", "hmac-sha2-256-etm@openssh.com"},
    {"aes256-ctr", "hmac-sha2-512-etm@openssh.com"},
};

DirectionKeys KeysFor(const Suite& s, uint8_t seed) {
  auto sizes = CipherSizesOf(s.cipher);
  DirectionKeys k;
  k.cipher = s.cipher;
  k.mac = s.mac;
  k.key = crypto::SecretBytes(sizes->key);
  k.iv = crypto::SecretBytes(sizes->iv);
  for (size_t i = 0; i < k.key.size(); ++i) k.key.data()[i] = static_cast<uint8_t>(seed + i);
  for (size_t i = 0; i < k.iv.size(); ++i) k.iv.data()[i] = static_cast<uint8_t>(seed * 3 + i);
  if (*s.mac) {
    k.mac_key = crypto::SecretBytes(*MacKeySizeOf(s.mac));
    for (size_t i = 0; i < k.mac_key.size(); ++i) k.mac_key.data()[i] = static_cast<uint8_t>(seed * 7 + i);
  }
  return k;
}

std::vector<uint8_t> Payload(size_t n, uint8_t salt) {
  std::vector<uint8_t> p(n);
  for (size_t i = 0; i < n; ++i) p[i] = static_cast<uint8_t>(i * 31 + salt);
  return p;
}

uint32_t Be32(const uint8_t* b) {
  return (uint32_t{b[0]} << 24) | (uint32_t{b[1]} << 16) | (uint32_t{b[2]} << 8) | b[3];
}

using CtxPtr = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

void Xor(const EVP_CIPHER* c, const uint8_t* key, const uint8_t* iv, uint8_t* data, size_t n) {
  CtxPtr ctx(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
  int len = 0;
  ASSERT_EQ(EVP_EncryptInit_ex(ctx.get(), c, nullptr, key, iv), 1);
  ASSERT_EQ(EVP_EncryptUpdate(ctx.get(), data, &len, data, static_cast<int>(n)), 1);
}

std::vector<uint8_t> Hmac(const Suite& s, const DirectionKeys& k, uint32_t seq, const uint8_t* data, size_t n) {
  std::vector<uint8_t> in = {uint8_t(seq >> 24), uint8_t(seq >> 16), uint8_t(seq >> 8), uint8_t(seq)};
  in.insert(in.end(), data, data + n);
  const EVP_MD* md = std::string(s.mac).find("512") != std::string::npos ? EVP_sha512() : EVP_sha256();
  std::vector<uint8_t> out(EVP_MAX_MD_SIZE);
  unsigned len = 0;
  HMAC(md, k.mac_key.data(), static_cast<int>(k.mac_key.size()), in.data(), in.size(), out.data(), &len);
  out.resize(len);
  return out;
}

// Undoes one sealed packet with OpenSSL alone, as the server would, and
// returns the plain packet (length, padding length, payload, padding).
std::vector<uint8_t> OpenWithOpenSsl(const Suite& s, const DirectionKeys& k, uint32_t seq,
                                     std::vector<uint8_t> wire) {
  std::string cipher = s.cipher;
  if (cipher.starts_with("chacha20")) {
    uint8_t iv[16] = {};
    for (int i = 0; i < 8; ++i) iv[8 + i] = static_cast<uint8_t>(uint64_t{seq} >> (56 - 8 * i));
    Xor(EVP_chacha20(), k.key.data() + 32, iv, wire.data(), 4);
    size_t len = Be32(wire.data());
    EXPECT_EQ(wire.size(), 4 + len + 16);
    // The Poly1305 key is the first keystream block of the body cipher.
    uint8_t poly_key[32] = {};
    Xor(EVP_chacha20(), k.key.data(), iv, poly_key, 32);
    std::vector<uint8_t> check(wire.begin(), wire.end() - 16);
    Xor(EVP_chacha20(), k.key.data() + 32, iv, check.data(), 4);  // back to the encrypted length
    EVP_MAC* mac = EVP_MAC_fetch(nullptr, "POLY1305", nullptr);
    EVP_MAC_CTX* mctx = EVP_MAC_CTX_new(mac);
    uint8_t tag[16];
    size_t tag_len = 0;
    EXPECT_EQ(EVP_MAC_init(mctx, poly_key, 32, nullptr), 1);
    EVP_MAC_update(mctx, check.data(), check.size());
    EVP_MAC_final(mctx, tag, &tag_len, sizeof tag);
    EVP_MAC_CTX_free(mctx);
    EVP_MAC_free(mac);
    EXPECT_EQ(std::memcmp(tag, wire.data() + 4 + len, 16), 0) << "Poly1305 tag";
    iv[0] = 1;
    Xor(EVP_chacha20(), k.key.data(), iv, wire.data() + 4, len);
    wire.resize(4 + len);
    return wire;
  }
  if (cipher.find("gcm") != std::string::npos) {
    size_t len = Be32(wire.data());
    EXPECT_EQ(wire.size(), 4 + len + 16);
    uint8_t nonce[12];
    std::memcpy(nonce, k.iv.data(), 12);
    uint64_t counter = 0;
    for (int i = 4; i < 12; ++i) counter = (counter << 8) | nonce[i];
    counter += seq;
    for (int i = 11; i >= 4; --i, counter >>= 8) nonce[i] = static_cast<uint8_t>(counter);
    CtxPtr ctx(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
    int n = 0;
    const EVP_CIPHER* c = k.key.size() == 16 ? EVP_aes_128_gcm() : EVP_aes_256_gcm();
    EXPECT_EQ(EVP_DecryptInit_ex(ctx.get(), c, nullptr, k.key.data(), nonce), 1);
    EXPECT_EQ(EVP_DecryptUpdate(ctx.get(), nullptr, &n, wire.data(), 4), 1);
    EXPECT_EQ(EVP_DecryptUpdate(ctx.get(), wire.data() + 4, &n, wire.data() + 4, static_cast<int>(len)), 1);
    EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, 16, wire.data() + 4 + len);
    EXPECT_EQ(EVP_DecryptFinal_ex(ctx.get(), wire.data(), &n), 1) << "GCM tag";
    wire.resize(4 + len);
    return wire;
  }
  // AES-CTR: the keystream runs on across packets, so the caller decrypts
  // the packets in order with one context.
  ADD_FAILURE() << "not reached";
  return {};
}

class PacketSuite : public ::testing::TestWithParam<Suite> {};

TEST_P(PacketSuite, SealedPacketsOpenWithOpenSslAndRoundTrip) {
  const Suite s = GetParam();
  DirectionKeys keys = KeysFor(s, 5);
  Sealer sealer;
  ASSERT_TRUE(sealer.SetKeys(keys));
  // Payload sizes around the block size and a large one.
  const size_t sizes[] = {1, 2, 11, 12, 15, 16, 17, 31, 32, 33, 1000, 32768};
  std::vector<uint8_t> stream;
  std::vector<std::vector<uint8_t>> wires;
  for (size_t i = 0; i < std::size(sizes); ++i) {
    std::vector<uint8_t> wire;
    ASSERT_TRUE(sealer.Seal(Payload(sizes[i], static_cast<uint8_t>(i)), wire));
    stream.insert(stream.end(), wire.begin(), wire.end());
    wires.push_back(std::move(wire));
  }
  bool ctr = std::string(s.cipher).ends_with("-ctr");
  bool etm = std::string(s.mac).ends_with("-etm@openssh.com");
  CtxPtr ctr_ctx(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
  if (ctr) {
    EVP_EncryptInit_ex(ctr_ctx.get(), keys.key.size() == 16 ? EVP_aes_128_ctr() : EVP_aes_256_ctr(), nullptr,
                       keys.key.data(), keys.iv.data());
  }
  for (size_t i = 0; i < wires.size(); ++i) {
    std::vector<uint8_t> plain;
    if (ctr) {
      auto& w = wires[i];
      size_t mac_len = *MacKeySizeOf(s.mac);
      std::vector<uint8_t> body(w.begin(), w.end() - static_cast<std::ptrdiff_t>(mac_len));
      int n = 0;
      if (etm) {
        auto want = Hmac(s, keys, static_cast<uint32_t>(i), body.data(), body.size());
        EXPECT_TRUE(std::equal(want.begin(), want.end(), w.end() - static_cast<std::ptrdiff_t>(mac_len)));
        EVP_EncryptUpdate(ctr_ctx.get(), body.data() + 4, &n, body.data() + 4, static_cast<int>(body.size() - 4));
      } else {
        EVP_EncryptUpdate(ctr_ctx.get(), body.data(), &n, body.data(), static_cast<int>(body.size()));
        auto want = Hmac(s, keys, static_cast<uint32_t>(i), body.data(), body.size());
        EXPECT_TRUE(std::equal(want.begin(), want.end(), w.end() - static_cast<std::ptrdiff_t>(mac_len)));
      }
      plain = std::move(body);
    } else {
      plain = OpenWithOpenSsl(s, keys, static_cast<uint32_t>(i), wires[i]);
    }
    ASSERT_GE(plain.size(), 5u);
    size_t len = Be32(plain.data());
    size_t pad = plain[4];
    EXPECT_GE(pad, 4u);
    EXPECT_EQ(len + 4, plain.size());
    size_t block = std::string(s.cipher).starts_with("chacha") ? 8 : 16;
    EXPECT_EQ((ctr && !etm ? len + 4 : len) % block, 0u) << "packet " << i;
    auto want = Payload(sizes[i], static_cast<uint8_t>(i));
    ASSERT_EQ(len - pad - 1, want.size());
    EXPECT_TRUE(std::equal(want.begin(), want.end(), plain.begin() + 5)) << "packet " << i;
  }

  // Our opener takes the same stream fed in odd pieces.
  Opener opener;
  ASSERT_TRUE(opener.SetKeys(keys));
  std::vector<uint8_t> in;
  size_t fed = 0, got = 0;
  while (got < std::size(sizes)) {
    size_t step = std::min<size_t>(stream.size() - fed, 7 + got * 13);
    in.insert(in.end(), stream.begin() + static_cast<std::ptrdiff_t>(fed),
              stream.begin() + static_cast<std::ptrdiff_t>(fed + step));
    fed += step;
    for (;;) {
      auto opened = opener.Open(in);
      ASSERT_TRUE(opened) << opened.error().Message();
      if (!*opened) break;
      auto want = Payload(sizes[got], static_cast<uint8_t>(got));
      EXPECT_TRUE(std::equal((*opened)->payload.begin(), (*opened)->payload.end(), want.begin(), want.end()));
      in.erase(in.begin(), in.begin() + static_cast<std::ptrdiff_t>((*opened)->consumed));
      ++got;
    }
    ASSERT_TRUE(fed < stream.size() || got == std::size(sizes));
  }
  EXPECT_TRUE(in.empty());
}

TEST_P(PacketSuite, ChangedBytesAndWrongSequenceAreRefused) {
  const Suite s = GetParam();
  DirectionKeys keys = KeysFor(s, 9);
  Sealer sealer;
  ASSERT_TRUE(sealer.SetKeys(keys));
  std::vector<uint8_t> wire;
  ASSERT_TRUE(sealer.Seal(Payload(100, 1), wire));
  // Every region: length, body, tag.
  for (size_t at : {size_t{0} + 3, size_t{20}, wire.size() - 1}) {
    Opener opener;
    ASSERT_TRUE(opener.SetKeys(keys));
    auto changed = wire;
    changed[at] ^= 0x01;
    auto opened = opener.Open(changed);
    // A changed length may also ask for more bytes than there are; what it
    // must never do is yield the packet.
    EXPECT_TRUE(!opened || !*opened) << "byte " << at;
  }
  Opener late;
  ASSERT_TRUE(late.SetKeys(keys));
  std::vector<uint8_t> other;
  ASSERT_TRUE(sealer.Seal(Payload(100, 1), other));  // sequence 1, read as 0
  auto opened = late.Open(other);
  EXPECT_FALSE(opened && *opened);
}

INSTANTIATE_TEST_SUITE_P(Ciphers, PacketSuite, ::testing::ValuesIn(kSuites), [](const auto& info) {
  std::string n = std::string(info.param.cipher) + "_" + info.param.mac;
  for (char& c : n) {
    if (!isalnum(static_cast<unsigned char>(c))) c = '_';
  }
  return n;
});

TEST(Packet, PlainLengthsAreBoundedBeforeWaiting) {
  struct Case {
    std::vector<uint8_t> bytes;
    bool fails;
  };
  const Case cases[] = {
      {{0x00, 0x00, 0x88, 0xb9}, true},   // 35001 > the limit
      {{0x7f, 0xff, 0xff, 0xff}, true},   // huge
      {{0x00, 0x00, 0x00, 0x00}, true},   // empty
      {{0x00, 0x00, 0x00, 0x0b}, true},   // 4 + 11 is no multiple of 8
      {{0x00, 0x00, 0x00, 0x0c, 0x03}, false},  // fine so far: more is needed
  };
  for (const auto& c : cases) {
    Opener o;
    auto in = c.bytes;
    auto opened = o.Open(in);
    EXPECT_EQ(!opened, c.fails);
  }
  // Padding shorter than 4 bytes is refused once the packet is there.
  Opener o;
  std::vector<uint8_t> pkt = {0, 0, 0, 12, 3, 21, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  EXPECT_FALSE(o.Open(pkt));
}

}  // namespace
}  // namespace tarvok::lib::ssh

/*
 * Checks how method names resolve and that the AEAD codec pair returns the data it was given. The
 * first test builds each row by name, then encodes data and feeds the wire bytes to a decoder that
 * shares the encoder's AEAD method. The second covers letter case, a stream method's name and a
 * 2022 method.
 */
#include "transport/shadowsocks/method.h"

#include <gtest/gtest.h>

#include "transport/shadowsocks/core/codec.h"

namespace tarvok::transport::shadowsocks {
namespace {

// Every AEAD name of the library with its key size; each must build and
// carry data across the 16383-byte chunk limit in both directions.
TEST(MethodLibrary, AeadMethodsBuildAndCutChunks) {
  using A = lib::crypto::AeadAlgorithm;
  struct Row {
    const char* name;
    A alg;
    size_t key;
  } rows[] = {
      {"aegis-128l", A::kAegis128L, 16}, {"aegis-256", A::kAegis256, 32},
      {"lea-128-gcm", A::kLea128Gcm, 16}, {"lea-192-gcm", A::kLea192Gcm, 24},
      {"lea-256-gcm", A::kLea256Gcm, 32}, {"deoxys-ii-256-128", A::kDeoxysII256, 32},
      {"rabbit128-poly1305", A::kRabbitPoly1305, 16}, {"aez-384", A::kAez384, 48},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    auto method = Method::New(r.name, "password");
    ASSERT_TRUE(method) << method.error().Message();
    EXPECT_TRUE((*method)->Authenticated());
    auto m = core::AeadMethod::New(r.alg, core::Kdf("password", r.key));
    ASSERT_TRUE(m);
    // The salt is as long as the key but at least 16 bytes: 24 for lea-192-gcm, 48 for aez-384.
    EXPECT_EQ((*m)->SaltSize(), std::max<size_t>(r.key, 16));
    for (size_t n : {size_t{16383}, size_t{16384}}) {
      std::vector<uint8_t> data(n);
      for (size_t i = 0; i < n; ++i) data[i] = uint8_t(i * 3);
      auto enc = core::NewAeadEncoder(*m);
      ASSERT_TRUE(enc);
      // The salt goes ahead of the chunks; Encode appends to wire, so the size checked below is
      // salt plus chunks.
      std::vector<uint8_t> wire((*enc)->Header().begin(), (*enc)->Header().end());
      ASSERT_TRUE((*enc)->Encode(data, wire));
      // 16383 bytes: one chunk of 2+16+16383+16; 16384: a second of 1 byte.
      const size_t chunks = n == 16383 ? 16417 : 16417 + 35;
      EXPECT_EQ(wire.size(), (*m)->SaltSize() + chunks);
      auto dec = core::NewAeadDecoder(*m);
      std::vector<uint8_t> got;
      size_t off = 0;
      while (off < wire.size()) {
        // The decoder sets how much it takes at a time, so the wire is copied in pieces no larger
        // than its free space.
        auto space = dec->Buffer();
        size_t k = std::min(space.size(), wire.size() - off);
        std::copy_n(wire.begin() + off, k, space.begin());
        dec->Commit(k);
        off += k;
        // A commit may complete a chunk or none, so poll until the event is no longer kData before
        // filling the buffer again.
        for (;;) {
          auto out = dec->Poll();
          ASSERT_TRUE(out) << out.error().Message();
          if (out->event != core::Decoder::Event::kData) break;
          got.insert(got.end(), out->data.begin(), out->data.end());
        }
      }
      EXPECT_EQ(got, data);
    }
  }
}

TEST(MethodLibrary, NamesAndErrors) {
  EXPECT_EQ(Method::New("AES-128-GCM", "p").error().Message(), "unknown method: AES-128-GCM");
  EXPECT_TRUE(IsAeadName("aez-384"));
  EXPECT_FALSE(IsAeadName("AEZ-384"));
  EXPECT_FALSE(IsAeadName("aes-128-cfb"));
  // aes-128-cfb is a known method but not an AEAD one: this lookup refuses it, while Method::New
  // below accepts it.
  EXPECT_EQ(NewAeadCipher("aes-128-cfb", "p").error().Message(), "unknown method: aes-128-cfb");
  auto modern = Method::New("2022-blake3-aes-128-ccm", "AAECAwQFBgcICQoLDA0ODw==");
  ASSERT_TRUE(modern) << modern.error().Message();
  EXPECT_TRUE((*modern)->Authenticated());
  EXPECT_FALSE((*Method::New("aes-128-cfb", "p"))->Authenticated());
}

}  // namespace
}  // namespace tarvok::transport::shadowsocks

/*
 * Builds and parses VMess request headers in plaintext, and wraps them in the AEAD or the legacy
 * form. EncodeRequestHeader produces the plaintext that SealAeadHeader or SealLegacyHeader
 * encrypts; OpenAeadRequest and OpenLegacyRequest decrypt and hand the result to
 * ParseRequestHeader. The openers keep no state between calls: nullopt asks for the same bytes
 * again with more behind them, while an error means more input will not help. Both sides must
 * derive identical keys and ivs, so labels, their order and the timestamp have to match exactly.
 */
#include <cstring>

#include "lib/crypto/aead.h"
#include "lib/crypto/cipher.h"
#include "lib/crypto/hash.h"
#include "lib/vmess/vmess.h"

namespace tarvok::lib::vmess {
namespace {

namespace crypto = lib::crypto;

// The plaintext header is at most 38 fixed bytes, a 7-byte address head, a
// 255-byte name, 15 bytes of padding and the checksum.
constexpr size_t kMaxHeader = 1024;

// Bitwise, low bit first. 0u - (c & 1u) is all ones when the low bit is set and zero otherwise, so
// the polynomial is applied without a branch.
uint32_t Crc32(std::span<const uint8_t> data) {
  uint32_t c = 0xffffffffu;
  for (uint8_t b : data) {
    c ^= b;
    for (int k = 0; k < 8; ++k) c = (c >> 1) ^ (0xedb88320u & (0u - (c & 1u)));
  }
  return ~c;
}

void PutBe64(uint8_t* p, uint64_t v) {
  for (int i = 7; i >= 0; --i) {
    p[i] = static_cast<uint8_t>(v);
    v >>= 8;
  }
}
uint32_t GetBe32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 | static_cast<uint32_t>(p[2]) << 8 |
         p[3];
}

crypto::Aead Gcm(std::span<const uint8_t> key) {
  return crypto::Aead::New(crypto::AeadAlgorithm::kAes128Gcm, key).value();
}

// The iv depends on nothing but the second: its 8 big-endian bytes, repeated four times, are
// hashed. Sealer and opener must therefore use the same unix_time, not merely a close one.
std::array<uint8_t, 16> LegacyHeaderIv(int64_t unix_time) {
  uint8_t t[32];
  for (int i = 0; i < 4; ++i) PutBe64(t + 8 * i, static_cast<uint64_t>(unix_time));
  return crypto::Md5(t);
}

const Error& ErrHeaderAuth() {
  static const Error& e = *new Error(Error::Sentinel("vmess: header authentication failed"));
  return e;
}

}  // namespace

// Writes 38 fixed bytes, the address unless the command is kMux, the padding, and a checksum over
// everything before it. The iv goes before the key, and the port before the address type;
// ParseRequestHeader relies on these positions.
Result<std::vector<uint8_t>> EncodeRequestHeader(const RequestHeader& h, const RandomFn& random) {
  std::vector<uint8_t> b;
  b.reserve(64 + h.address.domain.size());
  b.push_back(1);
  b.insert(b.end(), h.body_iv.begin(), h.body_iv.end());
  b.insert(b.end(), h.body_key.begin(), h.body_key.end());
  b.push_back(h.response_auth);
  b.push_back(h.option);
  uint8_t pad_byte[1];
  random(pad_byte);
  uint8_t padding = pad_byte[0] % 16;
  // The padding length shares this byte with the security: a random byte of 0x5b gives 11, which
  // with security 3 is stored as 0xb3.
  b.push_back(static_cast<uint8_t>(padding << 4 | static_cast<uint8_t>(h.security)));
  b.push_back(0);
  b.push_back(static_cast<uint8_t>(h.command));
  if (h.command != Command::kMux) {
    b.push_back(static_cast<uint8_t>(h.address.port >> 8));
    b.push_back(static_cast<uint8_t>(h.address.port));
    if (h.address.IsDomain()) {
      // The length is sent in a single byte, so a longer name would be cut to a wrong length.
      if (h.address.domain.size() > 255) return Fail("vmess: domain name too long");
      b.push_back(2);
      b.push_back(static_cast<uint8_t>(h.address.domain.size()));
      b.insert(b.end(), h.address.domain.begin(), h.address.domain.end());
    } else if (h.address.ip.Is4()) {
      b.push_back(1);
      auto a = h.address.ip.As4();
      b.insert(b.end(), a.begin(), a.end());
    } else if (h.address.ip.Is6()) {
      b.push_back(3);
      auto a = h.address.ip.As16();
      b.insert(b.end(), a.begin(), a.end());
    } else {
      return Fail("vmess: invalid destination address");
    }
  }
  size_t pad_at = b.size();
  b.resize(pad_at + padding);
  random(std::span(b).subspan(pad_at, padding));
  // Taken after the padding is filled in, since the checksum covers it too.
  uint32_t sum = Fnv1a32(b);
  for (int i = 3; i >= 0; --i) b.push_back(static_cast<uint8_t>(sum >> (8 * i)));
  return b;
}

// Returns nullopt while the header could still be completed and an error once a field is wrong.
// Each length is checked before the bytes it covers are read. On success size counts the whole
// header with its checksum: an IPv4 request with 5 bytes of padding takes 38 + 3 + 4 + 5 + 4 = 54.
Result<std::optional<OpenedRequest>> ParseRequestHeader(std::span<const uint8_t> p) {
  constexpr size_t kFixed = 38;
  if (p.size() < kFixed) return std::nullopt;
  if (p[0] != 1) return Fail(Errorf("vmess: invalid version {}", p[0]));
  OpenedRequest r;
  RequestHeader& h = r.header;
  std::memcpy(h.body_iv.data(), p.data() + 1, 16);
  std::memcpy(h.body_key.data(), p.data() + 17, 16);
  h.response_auth = p[33];
  h.option = p[34];
  size_t padding = p[35] >> 4;
  uint8_t security = p[35] & 0x0f;
  // Only the listed values may reach the cast, so h.security holds a named enumerator.
  switch (security) {
    case 1:
    case 3:
    case 4:
    case 5:
      h.security = static_cast<Security>(security);
      break;
    default:
      return Fail(Errorf("vmess: invalid security {}", security));
  }
  uint8_t command = p[37];
  if (command < 1 || command > 3) return Fail(Errorf("vmess: invalid command {}", command));
  h.command = static_cast<Command>(command);
  // The body code draws padding lengths from the masking stream, so this combination has no
  // padding it could agree on with the peer.
  if ((h.option & kOptionGlobalPadding) && !(h.option & kOptionChunkMasking)) {
    return Fail("vmess: global padding without chunk masking");
  }
  size_t at = kFixed;
  if (h.command != Command::kMux) {
    if (p.size() < at + 3) return std::nullopt;
    h.address.port = static_cast<uint16_t>(p[at] << 8 | p[at + 1]);
    uint8_t type = p[at + 2];
    at += 3;
    if (type == 1) {
      if (p.size() < at + 4) return std::nullopt;
      h.address.ip = netip::Addr::From4({p[at], p[at + 1], p[at + 2], p[at + 3]});
      at += 4;
    } else if (type == 3) {
      if (p.size() < at + 16) return std::nullopt;
      std::array<uint8_t, 16> a{};
      std::memcpy(a.data(), p.data() + at, 16);
      h.address.ip = netip::Addr::From16(a);
      at += 16;
    } else if (type == 2) {
      if (p.size() < at + 1) return std::nullopt;
      size_t n = p[at];
      if (n == 0) return Fail("vmess: empty domain name");
      if (p.size() < at + 1 + n) return std::nullopt;
      h.address.domain.assign(reinterpret_cast<const char*>(p.data() + at + 1), n);
      at += 1 + n;
    } else {
      return Fail(Errorf("vmess: invalid address type {}", type));
    }
  }
  // Moves past the padding before any bound is checked; the next line covers padding and checksum
  // together.
  at += padding;
  if (p.size() < at + 4) return std::nullopt;
  if (Fnv1a32(p.first(at)) != GetBe32(p.data() + at)) return Fail("vmess: invalid header checksum");
  r.size = at + 4;
  return r;
}

// One AES block holding the time (8 bytes), random bytes (4) and a CRC of those 12. The key label
// must equal the one in UserKey's constructor, or DecodeAuthId will not recognize the result.
std::array<uint8_t, 16> CreateAuthId(const Key16& cmd_key, int64_t unix_time, const RandomFn& random) {
  uint8_t plain[16];
  PutBe64(plain, static_cast<uint64_t>(unix_time));
  random(std::span(plain + 8, 4));
  uint32_t crc = Crc32(std::span(plain, 12));
  for (int i = 0; i < 4; ++i) plain[12 + i] = static_cast<uint8_t>(crc >> (24 - 8 * i));
  auto key = Kdf16(cmd_key, {Label("AES Auth ID Encryption")});
  auto aes = crypto::BlockCipher::New(crypto::BlockAlgorithm::kAes, key).value();
  std::array<uint8_t, 16> out{};
  aes.Encrypt(out, plain);
  return out;
}

std::vector<uint8_t> SealAeadHeader(const Key16& cmd_key, std::span<const uint8_t> header, int64_t unix_time,
                                    const RandomFn& random) {
  auto auth_id = CreateAuthId(cmd_key, unix_time, random);
  uint8_t nonce[8];
  random(nonce);
  // The parts start at 0 (auth id), 16 (sealed length, 2 + 16), 34 (nonce) and 42 (sealed header
  // with its tag). A 54-byte header gives 112 bytes in all.
  std::vector<uint8_t> out(16 + 18 + 8 + header.size() + 16);
  std::memcpy(out.data(), auth_id.data(), 16);
  uint8_t len[2] = {static_cast<uint8_t>(header.size() >> 8), static_cast<uint8_t>(header.size())};
  {
    // Length and header use separate labels, hence separate keys and ivs. The auth id and nonce
    // feed the derivation, and the auth id is also the associated data, so a sealed part opens
    // only beside the id it was made with.
    auto key = Kdf16(cmd_key, {Label("VMess Header AEAD Key_Length"), auth_id, nonce});
    auto iv = Kdf(cmd_key, {Label("VMess Header AEAD Nonce_Length"), auth_id, nonce});
    auto aead = Gcm(key);
    (void)aead.Seal(std::span(out).subspan(16, 18), std::span(iv).first(12), len, auth_id).value();
  }
  std::memcpy(out.data() + 34, nonce, 8);
  {
    auto key = Kdf16(cmd_key, {Label("VMess Header AEAD Key"), auth_id, nonce});
    auto iv = Kdf(cmd_key, {Label("VMess Header AEAD Nonce"), auth_id, nonce});
    auto aead = Gcm(key);
    (void)aead.Seal(std::span(out).subspan(42), std::span(iv).first(12), header, auth_id).value();
  }
  return out;
}

UserKey::UserKey(const Uuid& id)
    : id_(id), cmd_key_(CmdKey(id)), auth_key_(Kdf16(cmd_key_, {Label("AES Auth ID Encryption")})) {}

// The CRC tells whether the block was made with this user's key; under another key it matches by
// chance about once in 2^32. The time is returned as found, and judging its age is left to the
// caller.
std::optional<int64_t> UserKey::DecodeAuthId(std::span<const uint8_t, 16> auth_id) const {
  // A key schedule per call keeps a shared UserKey safe across workers.
  auto aes = crypto::BlockCipher::New(crypto::BlockAlgorithm::kAes, auth_key_).value();
  uint8_t plain[16];
  aes.Decrypt(plain, auth_id);
  uint32_t crc = Crc32(std::span(plain, 12));
  if (crc != GetBe32(plain + 12)) return std::nullopt;
  uint64_t t = 0;
  for (int i = 0; i < 8; ++i) t = t << 8 | plain[i];
  return static_cast<int64_t>(t);
}

// bytes begins after the 16-byte auth id, so offsets are 16 lower than in SealAeadHeader: the
// nonce is at 18 and the sealed header at 26. The returned size is likewise counted without the
// auth id.
Result<std::optional<OpenedRequest>> OpenAeadRequest(const Key16& cmd_key, std::span<const uint8_t, 16> auth_id,
                                                     std::span<const uint8_t> bytes) {
  if (bytes.size() < 26) return std::nullopt;
  std::span<const uint8_t> nonce = bytes.subspan(18, 8);
  uint8_t len[2];
  {
    auto key = Kdf16(cmd_key, {Label("VMess Header AEAD Key_Length"), auth_id, nonce});
    auto iv = Kdf(cmd_key, {Label("VMess Header AEAD Nonce_Length"), auth_id, nonce});
    auto aead = Gcm(key);
    if (!aead.Open(len, std::span(iv).first(12), bytes.first(18), auth_id)) return Fail(ErrHeaderAuth());
  }
  size_t n = static_cast<size_t>(len[0] << 8 | len[1]);
  // Checked before waiting for the body, so a large length is refused at once and never leads to
  // buffering or allocating that much.
  if (n > kMaxHeader) return Fail("vmess: header too long");
  if (bytes.size() < 26 + n + 16) return std::nullopt;
  std::vector<uint8_t> plain(n);
  {
    auto key = Kdf16(cmd_key, {Label("VMess Header AEAD Key"), auth_id, nonce});
    auto iv = Kdf(cmd_key, {Label("VMess Header AEAD Nonce"), auth_id, nonce});
    auto aead = Gcm(key);
    if (!aead.Open(plain, std::span(iv).first(12), bytes.subspan(26, n + 16), auth_id)) return Fail(ErrHeaderAuth());
  }
  auto parsed = ParseRequestHeader(plain);
  if (!parsed) return Fail(parsed.error());
  // The sealed length fixed how many bytes there are, so an incomplete parse is an error here and
  // not a request for more. The size is then replaced, because the caller consumes sealed bytes
  // and not plaintext ones.
  if (!*parsed) return Fail("vmess: truncated header");
  (*parsed)->size = 26 + n + 16;
  return parsed;
}

// HMAC-MD5 keyed with the id over the big-endian time, so the value changes each second and can be
// recomputed by whoever knows the id.
std::array<uint8_t, 16> LegacyAuthHash(const Uuid& id, int64_t unix_time) {
  uint8_t t[8];
  PutBe64(t, static_cast<uint64_t>(unix_time));
  auto mac = crypto::HmacDigest(crypto::HashAlgorithm::kMd5, id, t);
  std::array<uint8_t, 16> out{};
  std::memcpy(out.data(), mac.data(), 16);
  return out;
}

// bytes begins after the 16-byte hash that SealLegacyHeader puts first. CFB keeps lengths
// unchanged, so the parsed size also counts encrypted bytes.
Result<std::optional<OpenedRequest>> OpenLegacyRequest(const Key16& cmd_key, int64_t unix_time,
                                                       std::span<const uint8_t> bytes) {
  auto iv = LegacyHeaderIv(unix_time);
  // The header's length is unknown until it is decrypted, so a bounded prefix is copied and
  // decrypted afresh on each call; what follows the header in it is ignored by the parser.
  size_t n = std::min(bytes.size(), kMaxHeader);
  std::vector<uint8_t> plain(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(n));
  auto cfb = crypto::StreamCipher::New(crypto::StreamAlgorithm::kAesCfb, cmd_key, iv,
                                       crypto::CipherDirection::kDecrypt)
                 .value();
  (void)cfb.Process(plain, plain);
  auto parsed = ParseRequestHeader(plain);
  if (!parsed) return Fail(parsed.error());
  // Having seen kMaxHeader bytes without finding the end, the parser would get no more on a retry,
  // so waiting turns into an error.
  if (!*parsed && bytes.size() >= kMaxHeader) return Fail("vmess: header too long");
  return parsed;
}

std::vector<uint8_t> SealLegacyHeader(const Key16& cmd_key, const Uuid& auth_id, std::span<const uint8_t> header,
                                      int64_t unix_time) {
  std::vector<uint8_t> out;
  auto hash = LegacyAuthHash(auth_id, unix_time);
  out.insert(out.end(), hash.begin(), hash.end());
  size_t at = out.size();
  out.insert(out.end(), header.begin(), header.end());
  auto iv = LegacyHeaderIv(unix_time);
  auto cfb = crypto::StreamCipher::New(crypto::StreamAlgorithm::kAesCfb, cmd_key, iv,
                                       crypto::CipherDirection::kEncrypt)
                 .value();
  // Encryption starts after the hash, which stays in clear so that the receiver can look it up
  // before it has a key.
  std::span<uint8_t> region(out.data() + at, header.size());
  (void)cfb.Process(region, region);
  return out;
}

}  // namespace tarvok::lib::vmess

// auth_aes128_md5 and auth_aes128_sha1: a first packet with an
// AES-encrypted identity block, then frames whose tags are keyed with the
// user key and a frame counter; datagrams carry the user id and a tag.
#include "transport/ssr/protocol/auth_aes128.h"

#include <charconv>
#include <cmath>
#include <cstring>

#include "common/net/wrapper.h"
#include "lib/crypto/cipher.h"
#include "lib/crypto/secret.h"
#include "log/log.h"
#include "transport/shadowsocks/core/cipher.h"
#include "transport/ssr/tools/tools.h"

namespace tarvok::transport::ssr::protocol {

namespace {

namespace asio = boost::asio;
namespace net = common::net;
using lib::runtime::Fail;
using lib::runtime::Result;
using lib::runtime::Status;

// Keeps frames within the 8191 bytes that Decode accepts: a full payload gets at most 31 random
// bytes, and 8100 + 31 + 9 is 8140.
constexpr size_t kMaxFramePayload = 8100;

// H returns 20 bytes for SHA-1 and 16 for MD5; the callers use no more than the first 6, so the
// packet layout is the same for both.
struct Variant {
  std::string salt;
  bool sha1;
  std::vector<uint8_t> H(std::span<const uint8_t> key, std::span<const uint8_t> data) const {
    if (sha1) {
      auto t = tools::HmacSHA1(key, data);
      return {t.begin(), t.end()};
    }
    auto t = tools::HmacMD5(key, data);
    return {t.begin(), t.end()};
  }
};

void PutLE(std::vector<uint8_t>& out, uint32_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(uint8_t(v >> (8 * i)));
}
// The inverse of PutLE: the bytes 34 12 give 0x1234.
uint32_t LE(const uint8_t* p, int bytes) {
  uint32_t v = 0;
  for (int i = bytes - 1; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

// Draws from a density that changes linearly, by solving d*v*v + (1 - d)*v = s for a uniform s. A
// negative d favours small values: with max 1000, d -0.3 and s 0.5, v is about 0.427 and the
// result 426. For d near 0 the division would break down, so s is used as it is.
size_t Trapezoid(size_t max, double d, const Random& rand) {
  const double s = double(rand(uint64_t(1) << 53)) / double(uint64_t(1) << 53);
  double v = s;
  if (std::fabs(d) > 1e-6) v = (std::sqrt((1 - d) * (1 - d) + 4 * d * s) - (1 - d)) / (2 * d);
  return size_t(double(max) * v);
}

// Filled once by NewAuthAES128, then held as const by every codec of that protocol and read by the
// datagram functions.
struct Shared {
  Variant variant;
  std::vector<uint8_t> key;
  int overhead = 0;
  UserData user;
  Random rand;
  std::shared_ptr<AuthData> auth;
};

// The state of one connection. Each direction counts its frames from 1, and the count is part of
// the tag key, so frames have to be decoded in the order they were encoded. The first packet from
// PackAuth is not counted.
class Aes128Codec final : public Codec {
 public:
  Aes128Codec(std::shared_ptr<const Shared> s, std::vector<uint8_t> iv, AuthData::Copy auth)
      : s_(std::move(s)), iv_(std::move(iv)), auth_(auth) {}

  Status Encode(std::vector<uint8_t>& out, std::span<const uint8_t> b) override {
    // Taken before the header part is cut off: RandLength judges the size of the whole write, not
    // of what remains.
    const size_t full = b.size();
    if (!sent_header_) {
      const size_t h = GetDataLength(b, s_->rand);
      if (h > 0) {
        if (auto st = PackAuth(out, b.first(h)); !st) return st;
      }
      sent_header_ = true;
      b = b.subspan(h);
    }
    // 20000 remaining bytes become frames with 8100, 8100 and 3800 bytes of data.
    while (!b.empty()) {
      const size_t n = std::min(b.size(), kMaxFramePayload);
      PackData(out, b.first(n), full);
      b = b.subspan(n);
    }
    return Status();
  }

  Status Decode(std::vector<uint8_t>& dst, std::vector<uint8_t>& src) override {
    if (failed_) return Fail(failed_);
    size_t at = 0;
    while (src.size() - at > 4) {
      const uint8_t* f = src.data() + at;
      auto key = FrameKey(recv_id_);
      // The length has a tag of its own, so it is checked before the code waits for that many
      // bytes.
      auto len_tag = s_->variant.H(key, std::span(f, 2));
      if (std::memcmp(len_tag.data(), f + 2, 2) != 0) {
        return Failed(src, "auth_aes128 decode data wrong mac");
      }
      const size_t len = LE(f, 2);
      // At least 7 bytes also keeps the 2-byte read at f + 5 inside the frame.
      if (len < 7 || len > 8191) return Failed(src, "auth_aes128 decode data wrong length");
      // recv_id_ has not moved yet, so the next call checks the same length again under the same
      // key.
      if (src.size() - at < len) break;
      auto tag = s_->variant.H(key, std::span(f, len - 4));
      if (std::memcmp(tag.data(), f + len - 4, 4) != 0) {
        return Failed(src, "auth_aes128 decode data wrong checksum");
      }
      ++recv_id_;
      // The length field counts itself and the random bytes. For 100 data bytes and 10 random
      // ones, len is 119, f[4] is 11 and the data runs from 15 to 115. With 200 random bytes, len
      // is 311, f[4] is 255, the next two bytes hold 203 and the data starts at 207.
      const size_t p = f[4] < 255 ? 4 + size_t(f[4]) : 4 + LE(f + 5, 2);
      // A random part that runs past the tag is as broken as a bad tag.
      if (p > len - 4) return Failed(src, "auth_aes128 decode data wrong length");
      dst.insert(dst.end(), f + p, f + len - 4);
      at += len;
    }
    src.erase(src.begin(), src.begin() + at);
    return Status();
  }

 private:
  std::vector<uint8_t> FrameKey(uint32_t id) const {
    std::vector<uint8_t> key = s_->user.key;
    PutLE(key, id, 4);
    return key;
  }

  Status Failed(std::vector<uint8_t>& src, const char* text) {
    // Later bytes are never handed out unchecked: the error stays.
    failed_ = lib::runtime::Error::New(text);
    src.clear();
    return Fail(failed_);
  }

  // Lays out 1 random byte with a 6-byte tag, 20 bytes of user id and encrypted block with a
  // 4-byte tag, r random bytes, the data, and a 4-byte tag over it all. The fixed parts make up
  // the 35: 100 data bytes with r = 50 give 185. The first two tags are keyed with IV and cipher
  // key, the last with the user key.
  Status PackAuth(std::vector<uint8_t>& out, std::span<const uint8_t> data) {
    const size_t r = data.size() <= 400 ? s_->rand(1024) : s_->rand(512);
    const size_t total = data.size() + r + 35;
    // out may already hold bytes, so each tag is computed from a remembered offset.
    const size_t start = out.size();
    std::vector<uint8_t> check_key = iv_;
    check_key.insert(check_key.end(), s_->key.begin(), s_->key.end());
    out.push_back(uint8_t(s_->rand(256)));
    auto check = s_->variant.H(check_key, std::span(out).subspan(start, 1));
    out.insert(out.end(), check.begin(), check.begin() + 6);
    const size_t uid_at = out.size();
    out.insert(out.end(), s_->user.id.begin(), s_->user.id.end());
    if (auto st = PutEncryptedData(out, auth_, s_->user.key, s_->variant.salt, uint16_t(total),
                                   uint16_t(r));
        !st) {
      return st;
    }
    auto id_tag = s_->variant.H(check_key, std::span(out).subspan(uid_at, 20));
    out.insert(out.end(), id_tag.begin(), id_tag.begin() + 4);
    tools::AppendRandBytes(out, r);
    out.insert(out.end(), data.begin(), data.end());
    auto tag = s_->variant.H(s_->user.key, std::span(out).subspan(start));
    out.insert(out.end(), tag.begin(), tag.begin() + 4);
    return Status();
  }

  // Picks the number of random bytes for a frame with n data bytes. Very large writes get none.
  // Otherwise n = 500 draws from Trapezoid(951), 1000 from rand(451), 1451 gives 0, 2000 draws
  // from Trapezoid(911) and 3000 from rand(32).
  size_t RandLength(size_t n, size_t full) const {
    if (int64_t(full) >= 32768 - s_->overhead) return 0;
    const int64_t rev = 1451 - int64_t(n);
    if (rev == 0) return 0;
    if (rev < 0) {
      if (rev > -1460) return Trapezoid(size_t(rev + 1460), -0.3, s_->rand);
      return s_->rand(32);
    }
    if (n > 900) return s_->rand(uint64_t(rev));
    return Trapezoid(size_t(rev), -0.3, s_->rand);
  }

  void PackData(std::vector<uint8_t>& out, std::span<const uint8_t> data, size_t full) {
    const size_t r = RandLength(data.size(), full);
    const size_t len = data.size() + r + (r < 128 ? 9 : 11);
    // One key serves both tags of the frame; the counter moves on once per frame, in step with
    // recv_id_ on the other side.
    auto key = FrameKey(pack_id_++);
    const size_t start = out.size();
    PutLE(out, uint32_t(len), 2);
    auto len_tag = s_->variant.H(key, std::span(out).subspan(start, 2));
    out.insert(out.end(), len_tag.begin(), len_tag.begin() + 2);
    if (r < 128) {
      // The stored value includes the field itself, 1 byte here and 3 below; 0xFF marks the long
      // form, which short values cannot reach because they end at 128.
      out.push_back(uint8_t(r + 1));
    } else {
      out.push_back(0xFF);
      PutLE(out, uint32_t(r + 3), 2);
    }
    tools::AppendRandBytes(out, r);
    out.insert(out.end(), data.begin(), data.end());
    auto tag = s_->variant.H(key, std::span(out).subspan(start));
    out.insert(out.end(), tag.begin(), tag.begin() + 4);
  }

  std::shared_ptr<const Shared> s_;
  std::vector<uint8_t> iv_;
  AuthData::Copy auth_;
  bool sent_header_ = false;
  uint32_t pack_id_ = 1;
  uint32_t recv_id_ = 1;
  lib::runtime::Error failed_;
};

// Datagrams from the server are checked with the cipher key, not the user
// key.
Result<size_t> DecodeAES128Packet(const Shared& s, std::span<const uint8_t> b) {
  // Keeps the subtractions below from wrapping. The result is the payload length: a datagram of
  // 104 bytes gives 100.
  if (b.size() < 4) return Fail("auth_aes128 decode data wrong length");
  auto tag = s.variant.H(s.key, b.first(b.size() - 4));
  if (std::memcmp(tag.data(), b.data() + b.size() - 4, 4) != 0) {
    return Fail("auth_aes128 decode data wrong checksum");
  }
  return b.size() - 4;
}

// Appends the user id and then a tag over payload and id, counted from start so that earlier bytes
// in out stay out of it.
Status EncodeAES128Packet(const Shared& s, std::vector<uint8_t>& out, std::span<const uint8_t> b) {
  const size_t start = out.size();
  out.insert(out.end(), b.begin(), b.end());
  out.insert(out.end(), s.user.id.begin(), s.user.id.end());
  auto tag = s.variant.H(s.user.key, std::span(out).subspan(start));
  out.insert(out.end(), tag.begin(), tag.begin() + 4);
  return Status();
}

using AuthAES128 = FramedProtocol<Shared, Aes128Codec, EncodeAES128Packet, DecodeAES128Packet>;

}  // namespace

std::shared_ptr<const Protocol> NewAuthAES128(const Base& base, bool sha1, Random rand) {
  if (!rand) rand = &tools::FastRandom;
  auto s = std::make_shared<Shared>();
  s->variant = Variant{sha1 ? "auth_aes128_sha1" : "auth_aes128_md5", sha1};
  s->key = base.Key;
  s->overhead = base.Overhead;
  // The hash handed over has to match the variant, as the tags do.
  s->user = InitUserData(base, s->variant.salt, [sha1](std::span<const uint8_t> piece) {
    if (sha1) {
      auto d = tools::SHA1Sum(piece);
      return std::vector<uint8_t>(d.begin(), d.end());
    }
    auto d = tools::MD5Sum(piece);
    return std::vector<uint8_t>(d.begin(), d.end());
  });
  s->rand = rand;
  s->auth = std::make_shared<AuthData>(rand);
  return std::make_shared<const AuthAES128>(std::move(s));
}

// The cast is unchecked: p must come from NewAuthAES128.
std::unique_ptr<Codec> NewAuthAES128Codec(const Protocol& p, std::vector<uint8_t> iv) {
  return static_cast<const AuthAES128&>(p).NewCodec(std::move(iv));
}

// Needs a protocol from NewAuthAES128 too; the reference points into its shared state and must not
// outlive it.
const UserData& AuthAES128User(const Protocol& p) {
  return static_cast<const AuthAES128&>(p).shared().user;
}

}  // namespace tarvok::transport::ssr::protocol

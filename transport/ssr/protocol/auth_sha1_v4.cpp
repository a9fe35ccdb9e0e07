// auth_sha1_v4: a first packet checked by CRC-32 and a cut HMAC-SHA1 keyed
// with the write IV and the key, then frames whose length carries a 16-bit
// CRC and whose body an Adler-32.
#include "transport/ssr/protocol/auth_sha1_v4.h"

#include "transport/ssr/tools/tools.h"

namespace tarvok::transport::ssr::protocol {

namespace {

namespace net = common::net;
using lib::runtime::Fail;
using lib::runtime::Status;

constexpr std::string_view kName = "auth_sha1_v4";
// Frames this large get no filler, so their length is 8100 + 9 = 8109, below the 8191 that Decode
// accepts.
constexpr size_t kMaxFramePayload = 8100;

void PutBE16(std::vector<uint8_t>& out, size_t v) {
  out.push_back(uint8_t(v >> 8));
  out.push_back(uint8_t(v));
}
void PutLE(std::vector<uint8_t>& out, uint32_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(uint8_t(v >> (8 * i)));
}
uint32_t LE(const uint8_t* p, int bytes) {
  uint32_t v = 0;
  for (int i = bytes - 1; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

// The filler size depends on the payload size n: none above 1200, 0 to 255 bytes for 401 to 1200,
// 0 to 511 bytes up to 400.
size_t RandLength(size_t n, const Random& rand) {
  if (n > 1200) return 0;
  if (n > 400) return rand(256);
  return rand(512);
}

// Writes a size field that counts itself, then r filler bytes. r = 127 is stored as the single
// byte 128, while r = 128 becomes 0xFF followed by 131 in 16 bits. A one-byte size is thus at most
// 128, which leaves 0xFF free as the marker Decode looks for.
void PackRand(std::vector<uint8_t>& out, size_t r) {
  if (r < 128) {
    out.push_back(uint8_t(r + 1));
  } else {
    out.push_back(0xFF);
    PutBE16(out, r + 3);
  }
  tools::AppendRandBytes(out, r);
}

class Sha1V4Codec final : public protocol::Codec {
 public:
  Sha1V4Codec(std::vector<uint8_t> key, std::vector<uint8_t> iv, AuthData::Copy auth, Random rand)
      : key_(std::move(key)), iv_(std::move(iv)), auth_(auth), rand_(std::move(rand)) {}

  // The first call puts out the authentication packet, even for an empty b, with the leading bytes
  // GetDataLength picks. The rest of b and later calls become data frames.
  Status Encode(std::vector<uint8_t>& out, std::span<const uint8_t> b) override {
    if (!sent_header_) {
      const size_t h = GetDataLength(b, rand_);
      PackAuth(out, b.first(h));
      sent_header_ = true;
      b = b.subspan(h);
    }
    while (!b.empty()) {
      const size_t n = std::min(b.size(), kMaxFramePayload);
      PackData(out, b.first(n));
      b = b.subspan(n);
    }
    return Status();
  }

  Status Decode(std::vector<uint8_t>& dst, std::vector<uint8_t>& src) override {
    if (failed_) return Fail(failed_);
    size_t at = 0;
    // With four bytes or fewer left, the rest waits in src for the next call.
    while (src.size() - at > 4) {
      const uint8_t* f = src.data() + at;
      if ((tools::Crc32(std::span(f, 2)) & 0xFFFF) != LE(f + 2, 2)) {
        return Failed(src, "auth_sha1_v4 decode data wrong crc32");
      }
      const size_t len = (size_t(f[0]) << 8) | f[1];
      // The lower bound keeps f[4] to f[6] inside the frame for the size field read below.
      if (len < 7 || len > 8191) return Failed(src, "auth_sha1_v4 decode data wrong length");
      if (src.size() - at < len) break;
      if (tools::Adler32(std::span(f, len - 4)) != LE(f + len - 4, 4)) {
        return Failed(src, "auth_sha1_v4 decode data wrong adler32");
      }
      // p is the payload's offset. A size byte of 1 gives 5, no filler; 0xFF followed by 131 gives
      // 135, which is 4 header bytes, 3 size bytes and 128 of filler.
      size_t p = f[4] < 255 ? 4 + size_t(f[4]) : 4 + ((size_t(f[5]) << 8) | f[6]);
      // A random part that runs past the checksum is as broken as a bad sum.
      if (p > len - 4) return Failed(src, "auth_sha1_v4 decode data wrong length");
      dst.insert(dst.end(), f + p, f + len - 4);
      at += len;
    }
    src.erase(src.begin(), src.begin() + at);
    return Status();
  }

 private:
  Status Failed(std::vector<uint8_t>& src, const char* text) {
    // Nothing after a failed check can be trusted: every later read fails
    // the same way rather than handing out unchecked bytes.
    failed_ = lib::runtime::Error::New(text);
    src.clear();
    return Fail(failed_);
  }

  // The constant 29 is 2 bytes of length, 4 of CRC, 1 of filler size, 12 of identity and 10 of
  // HMAC; the long size field adds 2. Seven data bytes with r = 0 make 36.
  void PackAuth(std::vector<uint8_t>& out, std::span<const uint8_t> data) {
    const size_t r = RandLength(data.size() + 12, rand_);
    const size_t total = data.size() + r + (r < 128 ? 29 : 31);
    const size_t start = out.size();
    PutBE16(out, total);
    // The name and key enter the CRC but are not sent, so the receiver needs the same key to
    // reproduce it.
    std::vector<uint8_t> crc_in = {uint8_t(total >> 8), uint8_t(total)};
    crc_in.insert(crc_in.end(), kName.begin(), kName.end());
    crc_in.insert(crc_in.end(), key_.begin(), key_.end());
    PutLE(out, tools::Crc32(crc_in), 4);
    PackRand(out, r);
    PutAuthData(out, auth_);
    out.insert(out.end(), data.begin(), data.end());
    std::vector<uint8_t> mac_key = iv_;
    mac_key.insert(mac_key.end(), key_.begin(), key_.end());
    // The HMAC covers the packet from its length field through the data, so it has to come last;
    // start skips what out already held.
    auto mac = tools::HmacSHA1(mac_key, std::span(out).subspan(start));
    out.insert(out.end(), mac.begin(), mac.begin() + 10);
  }

  // Here 9 is 2 bytes of length, 2 of CRC, 1 of filler size and 4 of Adler-32. 300 bytes with r =
  // 200 make 300 + 200 + 11 = 511.
  void PackData(std::vector<uint8_t>& out, std::span<const uint8_t> data) {
    const size_t r = RandLength(data.size(), rand_);
    const size_t len = data.size() + r + (r < 128 ? 9 : 11);
    const size_t start = out.size();
    PutBE16(out, len);
    PutLE(out, tools::Crc32(std::span(out).subspan(start, 2)) & 0xFFFF, 2);
    PackRand(out, r);
    out.insert(out.end(), data.begin(), data.end());
    PutLE(out, tools::Adler32(std::span(out).subspan(start)), 4);
  }

  std::vector<uint8_t> key_;
  std::vector<uint8_t> iv_;
  AuthData::Copy auth_;
  Random rand_;
  bool sent_header_ = false;
  lib::runtime::Error failed_;
};

class AuthSHA1V4 final : public Protocol {
 public:
  AuthSHA1V4(const Base& base, Random rand)
      : key_(base.Key), rand_(std::move(rand)), auth_(std::make_shared<AuthData>(rand_)) {}

  std::shared_ptr<net::Conn> StreamConn(std::shared_ptr<net::Conn> conn,
                                        std::vector<uint8_t> iv) const override {
    return NewFramedConn(std::move(conn), NewCodec(std::move(iv)));
  }
  std::shared_ptr<net::PacketConn> PacketConn(std::shared_ptr<net::PacketConn> pc) const override {
    return pc;
  }
  std::unique_ptr<protocol::Codec> NewCodec(std::vector<uint8_t> iv) const {
    return std::make_unique<Sha1V4Codec>(key_, std::move(iv), auth_->Next(), rand_);
  }
  AuthData& Auth() const { return *auth_; }

 private:
  std::vector<uint8_t> key_;
  // Must stay declared before auth_: members are initialised in declaration order, and auth_ is
  // built from rand_.
  Random rand_;
  std::shared_ptr<AuthData> auth_;
};

}  // namespace

std::shared_ptr<const Protocol> NewAuthSHA1V4(const Base& base, Random rand) {
  if (!rand) rand = &tools::FastRandom;
  return std::make_shared<const AuthSHA1V4>(base, std::move(rand));
}

std::unique_ptr<Codec> NewAuthSHA1V4Codec(const Protocol& p, std::vector<uint8_t> iv) {
  return static_cast<const AuthSHA1V4&>(p).NewCodec(std::move(iv));
}

}  // namespace tarvok::transport::ssr::protocol

/*
 * Turns protocol segments into an encrypted byte stream and back, and frames packets inside a
 * stream. Keys come from a password hash and the time rounded to a minute, so a receiver tries
 * several neighbouring minutes. Sealer writes the nonce once, then for each segment sealed
 * metadata, prefix padding, sealed payload and suffix padding; Opener buffers input and reads the
 * same order. Both step the nonce after each successful AEAD operation, so segments must be opened
 * in the order they were sealed.
 */
#include "lib/mieru/mieru.h"

#include <algorithm>
#include <cstring>

#include "lib/crypto/aead.h"
#include "lib/crypto/hash.h"
#include "lib/crypto/kdf.h"

namespace tarvok::lib::mieru {
namespace {

using crypto::Aead;
using crypto::AeadAlgorithm;

void Put16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}
void Put32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (24 - 8 * i));
}
uint16_t Get16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
uint32_t Get32(const uint8_t* p) {
  // Each high byte is widened before its shift; as a plain int, a byte of 0x80 or more shifted by
  // 24 would reach the sign bit.
  return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3];
}

Aead MakeAead(const Key& key) {
  auto aead = Aead::New(AeadAlgorithm::kAes256Gcm, key);
  return std::move(*aead);  // a 32-byte key always fits
}

}  // namespace

std::array<uint8_t, 32> HashPassword(std::string_view username, std::string_view password) {
  std::vector<uint8_t> in(password.begin(), password.end());
  // The zero byte marks where the password ends, so "ab" with user "c" and "a" with user "bc" hash
  // differently.
  in.push_back(0);
  in.insert(in.end(), username.begin(), username.end());
  return crypto::Sha256(in);
}

int64_t RoundToMinute(int64_t unix_seconds) {
  int64_t m = unix_seconds / 60;
  int64_t r = unix_seconds % 60;
  // C++ division truncates toward zero, so times before 1970 leave a negative remainder. For -10
  // this gives minute -1 and remainder 50, which then rounds up to 0.
  if (r < 0) {
    r += 60;
    --m;
  }
  // Half a minute rounds up: 89 gives 60 and 90 gives 120.
  if (r >= 30) ++m;
  return m * 60;
}

// The rounded time, as eight big-endian bytes, is hashed to form the salt. Times that round to the
// same minute therefore give the same key: 90 and 149 both use 120.
Key DeriveKey(const std::array<uint8_t, 32>& hashed_password, int64_t unix_seconds) {
  const auto t = static_cast<uint64_t>(RoundToMinute(unix_seconds));
  std::array<uint8_t, 8> be{};
  for (int i = 0; i < 8; ++i) be[i] = static_cast<uint8_t>(t >> (56 - 8 * i));
  const auto salt = crypto::Sha256(be);
  Key key{};
  (void)crypto::Pbkdf2(crypto::HashAlgorithm::kSha256, hashed_password, salt, kKeyIterations, key);
  return key;
}

std::vector<Key> CandidateKeys(const std::array<uint8_t, 32>& hashed_password,
                               int64_t unix_seconds) {
  const int64_t base = RoundToMinute(unix_seconds);
  std::vector<Key> out;
  // The nearest minute comes first, since Opener tries keys in this order. For time 1000 the base
  // is 1020, and the keys are for 1020, 960, 1080, 900 and 1140. Each one costs a full PBKDF2 run.
  for (int d : {0, -1, 1, -2, 2}) out.push_back(DeriveKey(hashed_password, base + 60 * d));
  return out;
}

bool IsSessionProtocol(Protocol p) {
  return p >= Protocol::kOpenSessionRequest && p <= Protocol::kCloseSessionResponse;
}

std::array<uint8_t, kMetadataSize> EncodeMetadata(const Metadata& md) {
  // Starts zeroed, so byte 1 and the bytes after the last field go out as zeros.
  std::array<uint8_t, kMetadataSize> out{};
  uint8_t* p = out.data();
  p[0] = static_cast<uint8_t>(md.type);
  Put32(p + 2, md.timestamp);
  Put32(p + 6, md.session_id);
  Put32(p + 10, md.seq);
  // The layouts part at byte 14: the payload length sits at 15 for session types and at 22 for
  // data types. DecodeMetadata must mirror each offset. The session layout has no place for a
  // prefix length.
  if (IsSessionProtocol(md.type)) {
    p[14] = md.status;
    Put16(p + 15, md.payload_len);
    p[17] = md.suffix_len;
  } else {
    Put32(p + 14, md.unack_seq);
    Put16(p + 18, md.window);
    p[20] = md.fragment;
    p[21] = md.prefix_len;
    Put16(p + 22, md.payload_len);
    p[24] = md.suffix_len;
  }
  return out;
}

Result<Metadata> DecodeMetadata(std::span<const uint8_t, kMetadataSize> in) {
  const uint8_t* p = in.data();
  // Checked before the cast, so md.type only holds values from 2 to 9.
  if (p[0] < 2 || p[0] > 9) return Fail(Errorf("mieru: unknown protocol type {}", p[0]));
  Metadata md;
  md.type = static_cast<Protocol>(p[0]);
  md.timestamp = Get32(p + 2);
  md.session_id = Get32(p + 6);
  md.seq = Get32(p + 10);
  if (IsSessionProtocol(md.type)) {
    md.status = p[14];
    md.payload_len = Get16(p + 15);
    md.suffix_len = p[17];
    if (md.payload_len > kMaxSessionPayload) return Fail("mieru: session payload too large");
  } else {
    md.unack_seq = Get32(p + 14);
    md.window = Get16(p + 18);
    md.fragment = p[20];
    md.prefix_len = p[21];
    md.payload_len = Get16(p + 22);
    md.suffix_len = p[24];
    if (md.payload_len > kMaxFragment) return Fail("mieru: data payload too large");
  }
  return md;
}

void IncrementNonce(Nonce& n) {
  // Counts up as a big-endian number: a last byte of ff wraps to 00 and carries into the byte
  // before it, while any other value ends the loop at once.
  for (size_t i = n.size(); i-- > 0;) {
    if (++n[i] != 0) break;
  }
}

Sealer::Sealer(const Key& key, const Nonce& nonce) : aead_(MakeAead(key)), nonce_(nonce) {}

Status Sealer::Seal(Metadata md, std::span<const uint8_t> payload,
                    std::span<const uint8_t> prefix, std::span<const uint8_t> suffix,
                    std::vector<uint8_t>& out) {
  const bool session = IsSessionProtocol(md.type);
  // All size checks run before out or the nonce changes, so a refused segment leaves the stream in
  // step and the next Seal can go on. They also keep the narrowing casts below from cutting a
  // length.
  if (payload.size() > (session ? kMaxSessionPayload : kMaxFragment)) {
    return Fail("mieru: payload too large");
  }
  if (prefix.size() > 255 || suffix.size() > 255) return Fail("mieru: padding too long");
  if (session && !prefix.empty()) return Fail("mieru: prefix padding on a session segment");
  // Lengths set by the caller are replaced by the real sizes; md is a copy, so the caller's own
  // stays as it was.
  md.payload_len = static_cast<uint16_t>(payload.size());
  md.prefix_len = static_cast<uint8_t>(prefix.size());
  md.suffix_len = static_cast<uint8_t>(suffix.size());
  Aead& aead = aead_;
  // Must go out before the first increment, because the receiver starts counting from this value.
  if (!sent_nonce_) {
    out.insert(out.end(), nonce_.begin(), nonce_.end());
    sent_nonce_ = true;
  }
  const auto plain = EncodeMetadata(md);
  size_t at = out.size();
  out.resize(at + kMetadataSize + kTagSize);
  (void)aead.Seal(std::span(out).subspan(at), nonce_, plain);
  IncrementNonce(nonce_);
  out.insert(out.end(), prefix.begin(), prefix.end());
  // An empty payload produces no tag and uses no nonce. Opener applies the same rule; if only one
  // side did, every later block would fail to open.
  if (!payload.empty()) {
    at = out.size();
    out.resize(at + payload.size() + kTagSize);
    (void)aead.Seal(std::span(out).subspan(at), nonce_, payload);
    IncrementNonce(nonce_);
  }
  out.insert(out.end(), suffix.begin(), suffix.end());
  return {};
}

Opener::Opener(std::vector<Key> candidates) : candidates_(std::move(candidates)) {}

void Opener::Feed(std::span<const uint8_t> in) {
  // Drops consumed bytes only once they make up at least half the buffer, so small reads do not
  // shift the remainder each time.
  if (pos_ > 0 && pos_ >= buf_.size() / 2) {
    buf_.erase(buf_.begin(), buf_.begin() + static_cast<std::ptrdiff_t>(pos_));
    pos_ = 0;
  }
  buf_.insert(buf_.end(), in.begin(), in.end());
}

Result<std::optional<Segment>> Opener::Next() {
  // Evaluated anew at each call, because pos_ moves as parts are consumed.
  auto avail = [&] { return std::span<const uint8_t>(buf_).subspan(pos_); };
  if (!have_nonce_) {
    // An empty optional means more input is needed, not an error; the caller feeds more and calls
    // again.
    if (avail().size() < kNonceSize) return std::optional<Segment>{};
    std::memcpy(nonce_.data(), avail().data(), kNonceSize);
    pos_ += kNonceSize;
    have_nonce_ = true;
  }
  if (!pending_) {
    if (avail().size() < kMetadataSize + kTagSize) return std::optional<Segment>{};
    const auto sealed = avail().first(kMetadataSize + kTagSize);
    std::array<uint8_t, kMetadataSize + kTagSize> plain{};
    // The first metadata block selects the key: the candidate whose tag verifies is kept for the
    // rest of the stream. Failed attempts leave the nonce alone, so each candidate is tried with
    // the same one.
    if (key_index_ < 0) {
      for (size_t i = 0; i < candidates_.size(); ++i) {
        Aead aead = MakeAead(candidates_[i]);
        if (aead.Open(plain, nonce_, sealed)) {
          key_index_ = static_cast<int>(i);
          aead_.emplace(std::move(aead));
          break;
        }
      }
      if (key_index_ < 0) return Fail("mieru: no key opens the segment");
    } else {
      auto opened = aead_->Open(plain, nonce_, sealed);
      if (!opened) return Fail(Errorf("mieru: metadata: {}", opened.error()));
    }
    IncrementNonce(nonce_);
    auto md = DecodeMetadata(std::span<const uint8_t, kMetadataSize>(plain.data(), kMetadataSize));
    if (!md) return Fail(md.error());
    if (IsSessionProtocol(md->type) && md->prefix_len != 0) {
      return Fail("mieru: prefix padding on a session segment");
    }
    pos_ += kMetadataSize + kTagSize;
    // Remembered across calls: when the payload has not fully arrived, the next call resumes here
    // instead of opening the metadata again with a nonce that has already moved on.
    pending_ = *md;
  }
  const Metadata& md = *pending_;
  const size_t sealed_payload = md.payload_len == 0 ? 0 : md.payload_len + kTagSize;
  // With prefix 3, payload 10 and suffix 2 this is 15 bytes plus one tag. Waiting for the suffix
  // too means a segment is consumed whole or not at all.
  const size_t need = md.prefix_len + sealed_payload + md.suffix_len;
  if (avail().size() < need) return std::optional<Segment>{};
  Segment seg;
  seg.md = md;
  if (sealed_payload > 0) {
    seg.payload.resize(sealed_payload);
    auto opened =
        aead_->Open(seg.payload, nonce_, avail().subspan(md.prefix_len, sealed_payload));
    if (!opened) return Fail(Errorf("mieru: payload: {}", opened.error()));
    IncrementNonce(nonce_);
    // The buffer was sized with room for the tag; this cuts it to the plaintext length.
    seg.payload.resize(*opened);
  }
  pos_ += need;
  pending_.reset();
  return std::optional<Segment>(std::move(seg));
}

// Oversized data gives an empty result, distinct from an empty packet, which still encodes to the
// four bytes 00 00 00 ff.
std::vector<uint8_t> EncodePacket(std::span<const uint8_t> data) {
  std::vector<uint8_t> out;
  (void)AppendPacket(data, out);
  return out;
}

Status AppendPacket(std::span<const uint8_t> data, std::vector<uint8_t>& out) {
  if (data.size() > kMaxPacket) return Fail("mieru: packet too large");
  out.push_back(0x00);
  out.push_back(static_cast<uint8_t>(data.size() >> 8));
  out.push_back(static_cast<uint8_t>(data.size()));
  out.insert(out.end(), data.begin(), data.end());
  out.push_back(0xff);
  return {};
}

void PacketDecoder::Feed(std::span<const uint8_t> in) {
  if (pos_ > 0 && pos_ >= buf_.size() / 2) {
    buf_.erase(buf_.begin(), buf_.begin() + static_cast<std::ptrdiff_t>(pos_));
    pos_ = 0;
  }
  buf_.insert(buf_.end(), in.begin(), in.end());
}

Result<std::optional<std::vector<uint8_t>>> PacketDecoder::Next() {
  const std::span<const uint8_t> a = std::span<const uint8_t>(buf_).subspan(pos_);
  if (a.empty()) return std::optional<std::vector<uint8_t>>{};
  // Tested before the length is available, so a stream that is out of step fails on its first byte
  // instead of waiting for more.
  if (a[0] != 0x00) return Fail("mieru: bad packet framing");
  if (a.size() < 3) return std::optional<std::vector<uint8_t>>{};
  const size_t len = Get16(a.data() + 1);
  // Three bytes of marker and length, the data, and the end marker must all be there before
  // anything is consumed.
  if (a.size() < 3 + len + 1) return std::optional<std::vector<uint8_t>>{};
  if (a[3 + len] != 0xff) return Fail("mieru: bad packet framing");
  // Copied out, since a later Feed may move or erase the buffered bytes.
  std::vector<uint8_t> out(a.begin() + 3, a.begin() + 3 + static_cast<std::ptrdiff_t>(len));
  pos_ += len + 4;
  return std::optional<std::vector<uint8_t>>(std::move(out));
}

}  // namespace tarvok::lib::mieru

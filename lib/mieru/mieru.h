// The mieru wire format without I/O: keys from user name, password and
// time; the 32-byte metadata; segments sealed and opened one direction of a
// stream underlay at a time; packets carried over a session's byte stream.
// The choices the wire leaves open are written down in NOTES.md.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "lib/crypto/aead.h"
#include "lib/runtime/error.h"

namespace tarvok::lib::mieru {

using runtime::Result;
using runtime::Status;

using Key = std::array<uint8_t, 32>;
using Nonce = std::array<uint8_t, 12>;

inline constexpr size_t kMetadataSize = 32;
inline constexpr size_t kTagSize = 16;
inline constexpr size_t kNonceSize = 12;
inline constexpr size_t kMaxFragment = 32768;
inline constexpr size_t kMaxSessionPayload = 1024;
inline constexpr int kKeyIterations = 4096;

// SHA-256(password || 0x00 || username).
std::array<uint8_t, 32> HashPassword(std::string_view username, std::string_view password);
// The Unix time rounded to the nearest whole minute, in seconds.
int64_t RoundToMinute(int64_t unix_seconds);
// PBKDF2-HMAC-SHA-256 of the hashed password over SHA-256 of the rounded
// time as an 8-byte big-endian number.
Key DeriveKey(const std::array<uint8_t, 32>& hashed_password, int64_t unix_seconds);
// The keys a receiver tries: the minute of unix_seconds first, then the
// neighbouring minutes up to two away (-1, +1, -2, +2).
std::vector<Key> CandidateKeys(const std::array<uint8_t, 32>& hashed_password,
                               int64_t unix_seconds);

enum class Protocol : uint8_t {
  kOpenSessionRequest = 2,
  kOpenSessionResponse = 3,
  kCloseSessionRequest = 4,
  kCloseSessionResponse = 5,
  kDataClientToServer = 6,
  kDataServerToClient = 7,
  kAckClientToServer = 8,
  kAckServerToClient = 9,
};
bool IsSessionProtocol(Protocol p);

// Both metadata forms in one record; the session form uses only type,
// timestamp, session_id, seq, status, payload_len and suffix_len.
struct Metadata {
  Protocol type = Protocol::kDataClientToServer;
  uint32_t timestamp = 0;  // minutes since the epoch
  uint32_t session_id = 0;
  uint32_t seq = 0;
  uint8_t status = 0;
  uint32_t unack_seq = 0;
  uint16_t window = 0;
  uint8_t fragment = 0;
  uint8_t prefix_len = 0;
  uint16_t payload_len = 0;
  uint8_t suffix_len = 0;
  friend bool operator==(const Metadata&, const Metadata&) = default;
};

std::array<uint8_t, kMetadataSize> EncodeMetadata(const Metadata& md);
// Errors: "mieru: unknown protocol type N", "mieru: session payload too
// large", "mieru: data payload too large", "mieru: prefix padding on a
// session segment".
Result<Metadata> DecodeMetadata(std::span<const uint8_t, kMetadataSize> in);

// Adds one to a nonce read as a 12-byte big-endian number.
void IncrementNonce(Nonce& n);

// The sending half of a stream underlay. The first segment carries the
// nonce; every AEAD operation uses the current nonce and then counts it up.
class Sealer {
 public:
  Sealer(const Key& key, const Nonce& nonce);
  // Appends one segment to out. The metadata's payload_len, prefix_len and
  // suffix_len are taken from the spans. Errors: a payload over the form's
  // limit, a padding over 255 bytes.
  Status Seal(Metadata md, std::span<const uint8_t> payload, std::span<const uint8_t> prefix,
              std::span<const uint8_t> suffix, std::vector<uint8_t>& out);

 private:
  crypto::Aead aead_;
  Nonce nonce_;
  bool sent_nonce_ = false;
};

struct Segment {
  Metadata md;
  std::vector<uint8_t> payload;
};

// The receiving half of a stream underlay, fed bytes as they arrive. The
// first segment's metadata is tried under every candidate key; the one
// that opens it is kept for the rest of the stream.
class Opener {
 public:
  explicit Opener(std::vector<Key> candidates);
  // Keeps at most one segment's worth of bytes beyond what Next consumed.
  void Feed(std::span<const uint8_t> in);
  // A whole segment, nullopt while more bytes are needed, or an error (no
  // key opens, a wrong tag, a malformed metadata): the stream is then
  // unusable. Error texts: "mieru: no key opens the segment", "cipher:
  // message authentication failed" (wrapped), DecodeMetadata's.
  Result<std::optional<Segment>> Next();
  // The index among the candidates of the key that opened, or -1.
  int KeyIndex() const { return key_index_; }
  const Key& Candidate(size_t i) const { return candidates_[i]; }
  size_t Buffered() const { return buf_.size() - pos_; }

 private:
  std::vector<Key> candidates_;
  int key_index_ = -1;
  std::optional<crypto::Aead> aead_;  // of the key that opened
  Nonce nonce_{};
  bool have_nonce_ = false;
  std::optional<Metadata> pending_;  // metadata opened, payload not yet
  std::vector<uint8_t> buf_;
  size_t pos_ = 0;
};

// Packets over a session's byte stream: 0x00 | length (2) | data | 0xff.
inline constexpr size_t kMaxPacket = 65535;
std::vector<uint8_t> EncodePacket(std::span<const uint8_t> data);
// Appends to out; fails when data is longer than kMaxPacket.
Status AppendPacket(std::span<const uint8_t> data, std::vector<uint8_t>& out);

class PacketDecoder {
 public:
  void Feed(std::span<const uint8_t> in);
  // One packet, nullopt while incomplete, or "mieru: bad packet framing".
  Result<std::optional<std::vector<uint8_t>>> Next();

 private:
  std::vector<uint8_t> buf_;
  size_t pos_ = 0;
};

}  // namespace tarvok::lib::mieru

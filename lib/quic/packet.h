// QUIC packet headers (RFC 9000 17): long and short forms, version
// negotiation and retry, parsed from raw datagram bytes before header
// protection is removed, and built for sending. Packet numbers are
// truncated and recovered here (RFC 9000 17.1, Appendix A).
#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "lib/quic/wire.h"
#include "lib/runtime/error.h"

namespace tarvok::lib::quic {

using lib::runtime::Error;
using lib::runtime::Result;
using lib::runtime::Status;

inline constexpr uint32_t kVersion1 = 0x00000001;
inline constexpr uint32_t kVersionDraft29 = 0xff00001d;
inline constexpr size_t kMaxConnectionIDLength = 20;
// A client's first datagram, and every datagram that carries an Initial
// packet, is at least this large (RFC 9000 14.1).
inline constexpr size_t kMinInitialDatagram = 1200;

// "quic: malformed packet": a header that does not parse. Test with Is.
const Error& ErrMalformedPacket();

// A connection ID of 0 to 20 bytes, held by value.
class ConnectionID {
 public:
  ConnectionID() = default;
  // Ids above 20 bytes are cut to 20; callers check lengths from the wire.
  explicit ConnectionID(ByteView b);
  static ConnectionID Random(size_t len);

  size_t size() const { return len_; }
  bool empty() const { return len_ == 0; }
  const uint8_t* data() const { return bytes_.data(); }
  ByteView View() const { return ByteView(bytes_.data(), len_); }
  std::string Hex() const;

  friend bool operator==(const ConnectionID& a, const ConnectionID& b) {
    return a.len_ == b.len_ && std::equal(a.bytes_.begin(), a.bytes_.begin() + a.len_, b.bytes_.begin());
  }
  friend auto operator<=>(const ConnectionID& a, const ConnectionID& b) {
    return std::lexicographical_compare_three_way(a.bytes_.begin(), a.bytes_.begin() + a.len_,
                                                  b.bytes_.begin(), b.bytes_.begin() + b.len_);
  }

 private:
  std::array<uint8_t, kMaxConnectionIDLength> bytes_{};
  uint8_t len_ = 0;
};

struct ConnectionIDHash {
  size_t operator()(const ConnectionID& id) const;
};

enum class PacketType : uint8_t {
  kInitial,
  kZeroRTT,
  kHandshake,
  kRetry,
  kVersionNegotiation,
  kOneRTT,  // short header
};

// Everything readable before header protection is removed.
struct Header {
  PacketType type = PacketType::kOneRTT;
  uint8_t first = 0;  // still protected for Initial, 0-RTT, Handshake and 1-RTT
  uint32_t version = 0;
  ConnectionID dcid;
  ConnectionID scid;
  // Initial: the token; Retry: the retry token.
  ByteView token;
  // Version negotiation: the versions the server offers.
  std::vector<uint32_t> versions;
  // Retry: the 16-byte integrity tag.
  ByteView retry_tag;
  // Offset of the (protected) packet number within the packet.
  size_t pn_offset = 0;
  // Bytes of this packet within the datagram: a long header packet ends at
  // its Length field, which lets several be coalesced in one datagram; a
  // short header packet takes the rest.
  size_t packet_size = 0;
};

// Parses the first packet of a datagram. A short header carries no length
// for its destination ID, so the caller says how long its own IDs are.
// Fails with ErrMalformedPacket on anything truncated or inconsistent;
// versions other than 1 parse only as far as the invariant header (RFC
// 8999) goes: dcid, scid and version, with type kInitial left unset (the
// caller answers them with version negotiation).
Result<Header> ParseHeader(ByteView datagram, size_t short_dcid_len);

// The destination ID of a datagram's first packet, for routing it to its
// connection; empty on bytes that are not QUIC.
bool PeekDestinationID(ByteView datagram, size_t short_dcid_len, ConnectionID* out);

// Whether a version is one this stack speaks.
bool SupportedVersion(uint32_t version);

// A version negotiation packet answering a client's packet: the IDs are
// echoed swapped (the client's scid becomes the dcid). first_random gives
// the unused bits of the first byte.
Bytes BuildVersionNegotiation(const ConnectionID& dcid, const ConnectionID& scid,
                              std::span<const uint32_t> versions, uint8_t first_random);

// Writes a long header up to and including the packet number, with the
// Length field as a 2-byte varint placeholder to patch with PatchLength once
// the payload is known. Returns the offset of the packet number.
struct LongHeaderFields {
  PacketType type = PacketType::kInitial;  // Initial, 0-RTT or Handshake
  uint32_t version = kVersion1;
  ConnectionID dcid;
  ConnectionID scid;
  ByteView token;  // Initial only
};
size_t WriteLongHeader(Bytes& out, const LongHeaderFields& f, uint64_t truncated_pn, size_t pn_len);
// Sets the Length field of the long header starting at `start` (its pn at
// pn_offset) to cover everything from the packet number to the end of out
// plus tag bytes that sealing will add. Fails if it exceeds 2^14-1.
Status PatchLength(Bytes& out, size_t pn_offset, size_t tag_len);
// Writes a short header: the spin bit and key phase as given.
size_t WriteShortHeader(Bytes& out, const ConnectionID& dcid, bool key_phase, bool spin,
                        uint64_t truncated_pn, size_t pn_len);

// The fewest bytes that let the peer recover pn given the largest packet
// number it has acknowledged (-1: none yet). RFC 9000 17.1.
size_t PacketNumberLength(uint64_t pn, int64_t largest_acked);
// Recovers a full packet number from its truncated form (RFC 9000 A.3);
// largest is the largest packet number received so far (-1: none).
uint64_t DecodePacketNumber(int64_t largest, uint64_t truncated, size_t pn_len);

}  // namespace tarvok::lib::quic

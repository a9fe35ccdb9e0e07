/*
 * Turns the start of a raw datagram into a Header, and writes headers for sending, without
 * touching header protection or payload. On receipt, ParseHeader handles one packet, and its
 * packet_size tells the caller where the next coalesced packet begins. On sending, the order
 * matters: WriteLongHeader leaves a two-byte gap for the length, the caller appends the payload,
 * and PatchLength then fills the gap. PacketNumberLength picks how many bytes of a packet number
 * to send, and DecodePacketNumber restores the rest from the largest number received. The token
 * and tag in a Header are views into the datagram, which must outlive them.
 */
#include "lib/quic/packet.h"

#include <algorithm>

#include <fmt/format.h>

#include "lib/crypto/secret.h"

namespace tarvok::lib::quic {
namespace {

// Versions whose long header layout this parser knows beyond the invariants.
bool KnownLayout(uint32_t v) { return v == kVersion1 || v == kVersionDraft29; }

std::unexpected<Error> Malformed() { return Fail(ErrMalformedPacket()); }

bool ReadID(Reader& r, ConnectionID* out) {
  uint8_t len;
  ByteView b;
  // The length is checked before the ConnectionID is built, since its constructor would silently
  // cut a longer ID. A length byte of 0x15, which is 21, is refused.
  if (!r.U8(&len) || len > kMaxConnectionIDLength || !r.Take(len, &b)) return false;
  *out = ConnectionID(b);
  return true;
}

}  // namespace

const Error& ErrMalformedPacket() {
  // Allocated once and never destroyed, so the reference stays valid even while other statics are
  // torn down at exit.
  static const Error& e = *new Error(Error::Sentinel("quic: malformed packet"));
  return e;
}

ConnectionID::ConnectionID(ByteView b) {
  len_ = static_cast<uint8_t>(std::min(b.size(), kMaxConnectionIDLength));
  std::copy_n(b.begin(), len_, bytes_.begin());
}

ConnectionID ConnectionID::Random(size_t len) {
  ConnectionID id;
  id.len_ = static_cast<uint8_t>(std::min(len, kMaxConnectionIDLength));
  // The random source fails only when the system cannot give randomness at
  // all; an ID must never be predictable, so that is fatal.
  if (!crypto::RandomBytes(std::span<uint8_t>(id.bytes_.data(), id.len_))) {
    throw std::runtime_error("quic: no random source for connection IDs");
  }
  return id;
}

std::string ConnectionID::Hex() const {
  std::string out;
  for (size_t i = 0; i < len_; ++i) out += fmt::format("{:02x}", bytes_[i]);
  return out;
}

size_t ConnectionIDHash::operator()(const ConnectionID& id) const {
  // FNV-1a: IDs are random already, so spreading is all that is needed.
  uint64_t h = 1469598103934665603ull;
  for (uint8_t b : id.View()) h = (h ^ b) * 1099511628211ull;
  return static_cast<size_t>(h);
}

// Narrower than KnownLayout: a draft-29 header parses in full and yet is not supported, so a
// successful parse does not settle the version.
bool SupportedVersion(uint32_t version) { return version == kVersion1; }

Result<Header> ParseHeader(ByteView datagram, size_t short_dcid_len) {
  Reader r(datagram);
  Header h;
  if (!r.U8(&h.first)) return Malformed();
  if ((h.first & 0x80) == 0) {
    if ((h.first & 0x40) == 0 || short_dcid_len > kMaxConnectionIDLength) return Malformed();
    ByteView id;
    if (!r.Take(short_dcid_len, &id)) return Malformed();
    h.dcid = ConnectionID(id);
    h.type = PacketType::kOneRTT;
    // The packet number follows the ID directly: with 8-byte IDs the offset is 9.
    h.pn_offset = r.Offset();
    h.packet_size = datagram.size();
    return h;
  }
  if (!r.U32(&h.version) || !ReadID(r, &h.dcid) || !ReadID(r, &h.scid)) return Malformed();
  // This comes before the fixed bit test below, because version negotiation leaves the low seven
  // bits of the first byte arbitrary and 0x80 is valid there.
  if (h.version == 0) {
    h.type = PacketType::kVersionNegotiation;
    // At least one version is required and each takes four bytes: 8 bytes left give two versions,
    // 3 are refused. This also means the U32 reads below cannot run short.
    if (r.Empty() || r.Remaining() % 4 != 0) return Malformed();
    while (!r.Empty()) {
      uint32_t v;
      r.U32(&v);
      h.versions.push_back(v);
    }
    h.packet_size = datagram.size();
    return h;
  }
  if (!KnownLayout(h.version)) {
    // Only the invariant fields mean anything; the caller negotiates.
    h.type = PacketType::kInitial;
    h.packet_size = datagram.size();
    return h;
  }
  if ((h.first & 0x40) == 0) return Malformed();
  // Bits 4 and 5 hold the type and are not covered by header protection: 0xe0 gives 2, a Handshake
  // packet.
  switch ((h.first >> 4) & 3) {
    case 0: h.type = PacketType::kInitial; break;
    case 1: h.type = PacketType::kZeroRTT; break;
    case 2: h.type = PacketType::kHandshake; break;
    default: h.type = PacketType::kRetry; break;
  }
  if (h.type == PacketType::kRetry) {
    // Retry has no length field: the last 16 bytes are the tag and all before them is the token,
    // so 20 bytes left mean a 4-byte token.
    if (r.Remaining() < 16) return Malformed();
    ByteView rest = r.Rest();
    h.token = rest.first(rest.size() - 16);
    h.retry_tag = rest.last(16);
    h.packet_size = datagram.size();
    return h;
  }
  if (h.type == PacketType::kInitial && !r.VarintPrefixed(&h.token)) return Malformed();
  uint64_t length;
  // Checking against what remains keeps the sum below from passing the end of the datagram.
  if (!r.Varint(&length) || length > r.Remaining()) return Malformed();
  h.pn_offset = r.Offset();
  h.packet_size = h.pn_offset + static_cast<size_t>(length);
  return h;
}

// Checks less than ParseHeader, not even the fixed bit, so true does not promise that the packet
// parses. On false, *out keeps its old value.
bool PeekDestinationID(ByteView datagram, size_t short_dcid_len, ConnectionID* out) {
  Reader r(datagram);
  uint8_t first;
  if (!r.U8(&first)) return false;
  if ((first & 0x80) == 0) {
    ByteView id;
    if (!r.Take(short_dcid_len, &id)) return false;
    *out = ConnectionID(id);
    return true;
  }
  uint32_t version;
  return r.U32(&version) && ReadID(r, out);
}

// The IDs are written in the order given; swapping them is the caller's job.
Bytes BuildVersionNegotiation(const ConnectionID& dcid, const ConnectionID& scid,
                              std::span<const uint32_t> versions, uint8_t first_random) {
  Bytes out;
  Writer w(&out);
  w.U8(static_cast<uint8_t>(0x80 | (first_random & 0x7f)));
  w.U32(0);
  w.U8(static_cast<uint8_t>(dcid.size()));
  w.Append(dcid.View());
  w.U8(static_cast<uint8_t>(scid.size()));
  w.Append(scid.View());
  for (uint32_t v : versions) w.U32(v);
  return out;
}

size_t WriteLongHeader(Bytes& out, const LongHeaderFields& f, uint64_t truncated_pn, size_t pn_len) {
  uint8_t type_bits = 0;
  switch (f.type) {
    case PacketType::kInitial: type_bits = 0; break;
    case PacketType::kZeroRTT: type_bits = 1; break;
    case PacketType::kHandshake: type_bits = 2; break;
    default: throw std::invalid_argument("quic: WriteLongHeader takes Initial, 0-RTT or Handshake");
  }
  Writer w(&out);
  // The low two bits hold pn_len - 1, so pn_len must be 1 to 4. A Handshake packet with a 2-byte
  // number starts with 0xe1.
  w.U8(static_cast<uint8_t>(0xc0 | (type_bits << 4) | (pn_len - 1)));
  w.U32(f.version);
  w.U8(static_cast<uint8_t>(f.dcid.size()));
  w.Append(f.dcid.View());
  w.U8(static_cast<uint8_t>(f.scid.size()));
  w.Append(f.scid.View());
  if (f.type == PacketType::kInitial) w.VarintPrefixed(f.token);
  // Two bytes are reserved whatever the final length, and they must stay right before the packet
  // number, where PatchLength looks for them.
  w.VarintN(0, 2);
  const size_t pn_offset = out.size();
  w.UN(pn_len, truncated_pn);
  return pn_offset;
}

Status PatchLength(Bytes& out, size_t pn_offset, size_t tag_len) {
  // Counts to the end of out, so this packet must be the last one there and its tag not yet
  // appended. A 2-byte number, 30 payload bytes and a 16-byte tag give 48.
  const uint64_t length = out.size() - pn_offset + tag_len;
  // The lower bound on pn_offset keeps the pointer below from falling before the buffer.
  if (length >= (1u << 14) || pn_offset < 2) return Fail("quic: long header packet too large");
  PutVarintN(std::span<uint8_t>(out.data() + pn_offset - 2, 2), length);
  return {};
}

size_t WriteShortHeader(Bytes& out, const ConnectionID& dcid, bool key_phase, bool spin,
                        uint64_t truncated_pn, size_t pn_len) {
  Writer w(&out);
  w.U8(static_cast<uint8_t>(0x40 | (spin ? 0x20 : 0) | (key_phase ? 0x04 : 0) | (pn_len - 1)));
  w.Append(dcid.View());
  const size_t pn_offset = out.size();
  w.UN(pn_len, truncated_pn);
  return pn_offset;
}

size_t PacketNumberLength(uint64_t pn, int64_t largest_acked) {
  // pn must be above largest_acked, or the subtraction wraps.
  const uint64_t unacked = largest_acked < 0 ? pn + 1 : pn - static_cast<uint64_t>(largest_acked);
  // Doubled because the receiver searches half a window to each side. A distance of 29519 becomes
  // 59038 and fits 2 bytes; 65611 becomes 131222 and needs 3.
  const uint64_t range = unacked * 2;
  if (range < (1u << 8)) return 1;
  if (range < (1u << 16)) return 2;
  if (range < (1u << 24)) return 3;
  return 4;
}

uint64_t DecodePacketNumber(int64_t largest, uint64_t truncated, size_t pn_len) {
  const int64_t expected = largest + 1;
  const int64_t win = int64_t{1} << (8 * pn_len);
  const int64_t hwin = win / 2;
  const int64_t mask = win - 1;
  // Puts the received low bits into the expected number; truncated must therefore fit in pn_len
  // bytes. The result can be one window off, which the next two tests correct.
  const int64_t candidate = (expected & ~mask) | static_cast<int64_t>(truncated);
  // With largest 0xfe and one byte 0x01, 0xff is expected and the candidate 0x01 is too low, so
  // 0x101 is returned. The second condition keeps the result below 2^62.
  if (candidate <= expected - hwin && candidate < (int64_t{1} << 62) - win) return candidate + win;
  // The check against win prevents a negative result: with nothing received, a one-byte 0xff stays
  // 255.
  if (candidate > expected + hwin && candidate >= win) return candidate - win;
  return candidate;
}

}  // namespace tarvok::lib::quic

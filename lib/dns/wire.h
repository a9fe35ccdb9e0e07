// Work on packed messages without decoding them.
//
// A reply kept in packed form can be served again by changing a few bytes
// in place: its id, header flags and the TTL of every record. These
// functions walk the wire format once (names are skipped, never
// decompressed into text) and check every bound and compression pointer on
// the way, so they are safe on bytes from anywhere; a message they refuse is
// left unchanged.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "lib/runtime/error.h"

namespace tarvok::lib::dns {

enum class Section : uint8_t { kQuestion, kAnswer, kAuthority, kAdditional };

// Bits of the header's flag word.
inline constexpr uint16_t kFlagResponse = 0x8000;
inline constexpr uint16_t kFlagAuthoritative = 0x0400;
inline constexpr uint16_t kFlagTruncated = 0x0200;
inline constexpr uint16_t kFlagRecursionDesired = 0x0100;
inline constexpr uint16_t kFlagRecursionAvailable = 0x0080;
inline constexpr uint16_t kFlagZero = 0x0040;
inline constexpr uint16_t kFlagAuthenticatedData = 0x0020;
inline constexpr uint16_t kFlagCheckingDisabled = 0x0010;
inline constexpr uint16_t kFlagOpcodeMask = 0x7800;
inline constexpr uint16_t kFlagRcodeMask = 0x000f;

inline constexpr size_t kHeaderSize = 12;

struct WireHeader {
  uint16_t id = 0;
  uint16_t flags = 0;
  uint16_t qdcount = 0;
  uint16_t ancount = 0;
  uint16_t nscount = 0;
  uint16_t arcount = 0;
};

// Fails only when fewer than 12 bytes are given.
Result<WireHeader> ReadWireHeader(std::span<const uint8_t> wire);
Status SetWireId(std::span<uint8_t> wire, uint16_t id);
Status SetWireFlags(std::span<uint8_t> wire, uint16_t flags);

// Where each record of a packed message lies. Made once by Scan; the
// rewriting members then touch only the TTL bytes, so a layout kept beside
// cached bytes serves every later hit without another walk. The wire given
// to a member must be the one scanned (or a byte copy of it).
class WireLayout {
 public:
  struct Rr {
    uint32_t start = 0;   // first byte of the owner name
    uint32_t ttl_at = 0;  // offset of the 32-bit TTL
    uint32_t end = 0;     // one past the record data
    uint16_t type = 0;
    Section section = Section::kAnswer;
  };

  // Validates the whole structure: header, every name (labels, lengths,
  // compression pointers, which must each point before the previous jump's
  // target so no walk can loop), every record header and data length.
  // Bytes after the last record are allowed and ignored.
  static Result<WireLayout> Scan(std::span<const uint8_t> wire);

  // One past the question section.
  size_t QuestionEnd() const { return question_end_; }
  // One past the last record.
  size_t End() const { return records_.empty() ? question_end_ : records_.back().end; }
  const std::vector<Rr>& Records() const { return records_; }

  // The smallest TTL of the answer, authority and additional records taken
  // together (OPT records left out); 0 when there are none.
  uint32_t MinTtl(std::span<const uint8_t> wire) const;
  // Every record except OPT gets ttl.
  void SetTtl(std::span<uint8_t> wire, uint32_t ttl) const;
  // Ages each section separately to `remaining` seconds of life: with m the
  // section's smallest TTL, when remaining < m every TTL in the section
  // drops by m - remaining (0 becomes 1); otherwise the section is left as
  // stored. TTLs never grow. OPT records are left out.
  void AgeTtl(std::span<uint8_t> wire, uint32_t remaining) const;

 private:
  size_t question_end_ = kHeaderSize;
  std::vector<Rr> records_;
};

// One-shot forms of the layout members: walk once (a message of more than
// 512 records is walked twice), change in place, keep no layout and allocate
// nothing. They fail, changing nothing, on bytes that Scan would refuse.
Result<uint32_t> WireMinTtl(std::span<const uint8_t> wire);
Status SetWireTtl(std::span<uint8_t> wire, uint32_t ttl);
Status AgeWireTtl(std::span<uint8_t> wire, uint32_t remaining);

}  // namespace tarvok::lib::dns

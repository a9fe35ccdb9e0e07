/*
 * Validates packed DNS messages and edits their id, flags and TTLs in place. Walk is the core: it
 * steps over the header, questions and records, uses SkipName for owner names, and hands the
 * position of each record to a visitor. Scan stores those positions for later edits, while the
 * one-shot functions walk first and write only after the whole walk has succeeded. OPT records are
 * left out of TTL work because their TTL field holds flags and an extended response code.
 */
#include "lib/dns/wire.h"

#include <algorithm>
#include <array>
#include <limits>

#include <fmt/format.h>

#include "lib/dns/name.h"
#include "lib/dns/types.h"

namespace tarvok::lib::dns {
namespace {

// Reads big-endian without a bounds check, as do Get32 and Set32 below; the caller must have shown
// that the bytes exist.
uint16_t Get16(std::span<const uint8_t> b, size_t at) {
  return static_cast<uint16_t>(b[at] << 8 | b[at + 1]);
}
uint32_t Get32(std::span<const uint8_t> b, size_t at) {
  return uint32_t{b[at]} << 24 | uint32_t{b[at + 1]} << 16 | uint32_t{b[at + 2]} << 8 |
         uint32_t{b[at + 3]};
}
void Set32(std::span<uint8_t> b, size_t at, uint32_t v) {
  b[at] = static_cast<uint8_t>(v >> 24);
  b[at + 1] = static_cast<uint8_t>(v >> 16);
  b[at + 2] = static_cast<uint8_t>(v >> 8);
  b[at + 3] = static_cast<uint8_t>(v);
}

const char* SectionName(Section s) {
  switch (s) {
    case Section::kQuestion: return "question";
    case Section::kAnswer: return "answer";
    case Section::kAuthority: return "authority";
    case Section::kAdditional: return "additional";
  }
  return "unknown";
}

// Returns the offset just past the name that starts at pos (past its first
// pointer when it is compressed), after checking the whole name including
// every label reached through pointers.
Result<size_t> SkipName(std::span<const uint8_t> wire, size_t pos) {
  // The scan position p follows pointers, while end stays fixed once the first pointer is met,
  // because the record continues after that pointer and not after its target.
  size_t p = pos;
  size_t end = 0;
  bool jumped = false;
  size_t limit = 0;  // a pointer must point below this
  size_t length = 0;  // wire length of the expanded name, root byte excluded
  while (true) {
    if (p >= wire.size()) return Fail("dns: domain name runs past the end of the message");
    const uint8_t b = wire[p];
    if (b == 0) {
      if (!jumped) end = p + 1;
      return end;
    }
    switch (b & 0xc0) {
      case 0x00:
        // A label may end exactly at the end of the buffer here; the missing root byte is then
        // caught at the top of the loop.
        if (p + 1 + b > wire.size()) {
          return Fail("dns: domain name runs past the end of the message");
        }
        length += 1 + b;
        // The count carries on across jumps, so it bounds the expanded name and not just the bytes
        // stored in one place. The added 1 is the root byte.
        if (length + 1 > kMaxNameWireLength) return Fail("dns: domain name longer than 255 bytes");
        p += 1 + b;
        break;
      case 0xc0: {
        if (p + 2 > wire.size()) return Fail("dns: domain name runs past the end of the message");
        // The low six bits and the next byte form a 14-bit offset: 0xc0 0x10 points to 16.
        const size_t target = static_cast<size_t>(b & 0x3f) << 8 | wire[p + 1];
        if (!jumped) {
          end = p + 2;
          // The first limit is the position of the pointer itself, not the start of the name. A
          // name "a" at 12 followed by a pointer at 14 back to 12 passes once, then limit is 12
          // and the same pointer is refused.
          limit = p;
        }
        // Each jump must land before the previous one: this is how every
        // compressor writes them, and it makes loops impossible.
        if (target >= limit || target < kHeaderSize) {
          return Fail(fmt::format("dns: bad compression pointer to offset {}", target));
        }
        limit = target;
        jumped = true;
        p = target;
        break;
      }
      default:
        return Fail(fmt::format("dns: unsupported label type 0x{:02x}", b & 0xc0));
    }
  }
}

// Walks the message, calling visit(const WireLayout::Rr&) for every record
// in order. Returns the offset past the question section.
template <typename Visit>
Result<size_t> Walk(std::span<const uint8_t> wire, Visit&& visit) {
  // The counts below are read from fixed offsets, so the header must be complete first.
  if (wire.size() < kHeaderSize) {
    return Fail(fmt::format("dns: message of {} bytes is shorter than its 12-byte header",
                            wire.size()));
  }
  const uint16_t qd = Get16(wire, 4);
  size_t pos = kHeaderSize;
  for (uint16_t i = 0; i < qd; ++i) {
    auto next = SkipName(wire, pos);
    if (!next) return Fail(Errorf("{} (question {})", next.error(), i));
    pos = *next;
    // The subtraction cannot wrap, because SkipName never returns an offset beyond the end. The
    // four bytes are type and class.
    if (wire.size() - pos < 4) {
      return Fail(fmt::format("dns: question {} runs past the end of the message", i));
    }
    pos += 4;
  }
  const size_t question_end = pos;
  // The order must match the order of the sections in the message, since pos simply moves on from
  // one to the next.
  const std::array<std::pair<Section, uint16_t>, 3> sections = {{
      {Section::kAnswer, Get16(wire, 6)},
      {Section::kAuthority, Get16(wire, 8)},
      {Section::kAdditional, Get16(wire, 10)},
  }};
  for (auto [section, count] : sections) {
    for (uint16_t i = 0; i < count; ++i) {
      WireLayout::Rr rr;
      rr.start = static_cast<uint32_t>(pos);
      rr.section = section;
      auto next = SkipName(wire, pos);
      if (!next) return Fail(Errorf("{} ({} record {})", next.error(), SectionName(section), i));
      pos = *next;
      // The fixed part is type 2, class 2, TTL 4 and data length 2 bytes, which puts the TTL at
      // pos + 4 and the length at pos + 8.
      if (wire.size() - pos < 10) {
        return Fail(fmt::format("dns: {} record {} runs past the end of the message",
                                SectionName(section), i));
      }
      rr.type = Get16(wire, pos);
      rr.ttl_at = static_cast<uint32_t>(pos + 4);
      const uint16_t rdlength = Get16(wire, pos + 8);
      pos += 10;
      if (wire.size() - pos < rdlength) {
        return Fail(fmt::format("dns: {} record {} data runs past the end of the message",
                                SectionName(section), i));
      }
      // Record data is stepped over unread, so names and pointers inside it are not checked.
      pos += rdlength;
      rr.end = static_cast<uint32_t>(pos);
      // The visitor runs before later records are checked. A visitor that writes must therefore
      // wait for an earlier walk to have accepted the message.
      visit(rr);
    }
  }
  return question_end;
}

// Per-section minimum TTL over the non-OPT records.
struct SectionMins {
  std::array<uint32_t, 4> min{};
  // Tells a section without records from one whose smallest TTL is 0. Both arrays are indexed by
  // the Section value.
  std::array<bool, 4> any{};

  void Add(Section s, uint32_t ttl) {
    const auto i = static_cast<size_t>(s);
    if (!any[i] || ttl < min[i]) min[i] = ttl;
    any[i] = true;
  }
};

// Subtracts the same amount from a whole section, which keeps the differences between its TTLs.
// With a minimum of 60 and 30 left, 600 becomes 570 and 60 becomes 30. With 0 left the cut equals
// the minimum, so the smallest TTL reaches 0 and is raised to 1. A section whose minimum is
// already 0 is returned unchanged.
uint32_t Aged(uint32_t ttl, uint32_t section_min, uint32_t remaining) {
  if (remaining >= section_min) return ttl;
  const uint32_t cut = section_min - remaining;
  const uint32_t out = ttl - cut;  // ttl >= section_min > cut
  return out == 0 ? 1 : out;
}

}  // namespace

Result<WireHeader> ReadWireHeader(std::span<const uint8_t> wire) {
  if (wire.size() < kHeaderSize) {
    return Fail(fmt::format("dns: message of {} bytes is shorter than its 12-byte header",
                            wire.size()));
  }
  return WireHeader{Get16(wire, 0), Get16(wire, 2), Get16(wire, 4),
                    Get16(wire, 6), Get16(wire, 8), Get16(wire, 10)};
}

Status SetWireId(std::span<uint8_t> wire, uint16_t id) {
  if (wire.size() < kHeaderSize) return Fail("dns: message shorter than its 12-byte header");
  wire[0] = static_cast<uint8_t>(id >> 8);
  wire[1] = static_cast<uint8_t>(id);
  return {};
}

// Replaces the whole word, opcode and response code included, so bits to be kept must be passed in
// again.
Status SetWireFlags(std::span<uint8_t> wire, uint16_t flags) {
  if (wire.size() < kHeaderSize) return Fail("dns: message shorter than its 12-byte header");
  wire[2] = static_cast<uint8_t>(flags >> 8);
  wire[3] = static_cast<uint8_t>(flags);
  return {};
}

Result<WireLayout> WireLayout::Scan(std::span<const uint8_t> wire) {
  WireLayout layout;
  // Records gathered before a failure are dropped with the local layout, so a caller gets a
  // complete layout or an error.
  auto qend = Walk(wire, [&](const Rr& rr) { layout.records_.push_back(rr); });
  if (!qend) return Fail(qend.error());
  layout.question_end_ = *qend;
  return layout;
}

uint32_t WireLayout::MinTtl(std::span<const uint8_t> wire) const {
  bool any = false;
  uint32_t min = 0;
  for (const Rr& rr : records_) {
    if (rr.type == kTypeOPT) continue;
    // The offset is used without a check against this wire, which is why it must have the bytes
    // that were scanned.
    const uint32_t ttl = Get32(wire, rr.ttl_at);
    if (!any || ttl < min) min = ttl;
    any = true;
  }
  return min;
}

void WireLayout::SetTtl(std::span<uint8_t> wire, uint32_t ttl) const {
  for (const Rr& rr : records_) {
    if (rr.type != kTypeOPT) Set32(wire, rr.ttl_at, ttl);
  }
}

void WireLayout::AgeTtl(std::span<uint8_t> wire, uint32_t remaining) const {
  // The minimums must be complete before the first write; otherwise later records would be
  // measured against TTLs already lowered.
  SectionMins mins;
  for (const Rr& rr : records_) {
    if (rr.type != kTypeOPT) mins.Add(rr.section, Get32(wire, rr.ttl_at));
  }
  for (const Rr& rr : records_) {
    if (rr.type == kTypeOPT) continue;
    const auto i = static_cast<size_t>(rr.section);
    Set32(wire, rr.ttl_at, Aged(Get32(wire, rr.ttl_at), mins.min[i], remaining));
  }
}

Result<uint32_t> WireMinTtl(std::span<const uint8_t> wire) {
  bool any = false;
  uint32_t min = 0;
  auto ok = Walk(wire, [&](const WireLayout::Rr& rr) {
    if (rr.type == kTypeOPT) return;
    const uint32_t ttl = Get32(wire, rr.ttl_at);
    if (!any || ttl < min) min = ttl;
    any = true;
  });
  if (!ok) return Fail(ok.error());
  // A result of 0 can mean either no records to count or a real TTL of 0.
  return min;
}

namespace {

// TTL offsets gathered during the validating walk so that the write needs
// no second walk; messages with more records fall back to walking again.
struct TtlSlots {
  static constexpr size_t kCapacity = 512;
  // Left uninitialised, like section; only the entries below count hold values.
  std::array<uint32_t, kCapacity> at;
  std::array<Section, kCapacity> section;
  size_t count = 0;
  bool overflow = false;

  void Add(const WireLayout::Rr& rr) {
    if (count == kCapacity) {
      // Reached by the 513th record. The list is then incomplete, and callers must not use it for
      // writing.
      overflow = true;
      return;
    }
    at[count] = rr.ttl_at;
    section[count] = rr.section;
    ++count;
  }
};

}  // namespace

Status SetWireTtl(std::span<uint8_t> wire, uint32_t ttl) {
  TtlSlots slots;
  auto ok = Walk(wire, [&](const WireLayout::Rr& rr) {
    if (rr.type != kTypeOPT) slots.Add(rr);
  });
  if (!ok) return Fail(ok.error());
  // Nothing has been written up to here, so a refused message is still untouched. After an
  // overflow the second walk writes at each record as it meets it.
  if (slots.overflow) {
    (void)Walk(wire, [&](const WireLayout::Rr& rr) {
      if (rr.type != kTypeOPT) Set32(wire, rr.ttl_at, ttl);
    });
    return {};
  }
  for (size_t i = 0; i < slots.count; ++i) Set32(wire, slots.at[i], ttl);
  return {};
}

Status AgeWireTtl(std::span<uint8_t> wire, uint32_t remaining) {
  TtlSlots slots;
  SectionMins mins;
  auto ok = Walk(wire, [&](const WireLayout::Rr& rr) {
    if (rr.type == kTypeOPT) return;
    // Runs even when the slots are full, so the minimums cover the whole message and the second
    // walk can rely on them.
    mins.Add(rr.section, Get32(wire, rr.ttl_at));
    slots.Add(rr);
  });
  if (!ok) return Fail(ok.error());
  // Reads the current TTL and writes the lowered one, so it must run only once per record.
  auto age = [&](uint32_t at, Section s) {
    const auto i = static_cast<size_t>(s);
    Set32(wire, at, Aged(Get32(wire, at), mins.min[i], remaining));
  };
  if (slots.overflow) {
    (void)Walk(wire, [&](const WireLayout::Rr& rr) {
      if (rr.type != kTypeOPT) age(rr.ttl_at, rr.section);
    });
    return {};
  }
  for (size_t i = 0; i < slots.count; ++i) age(slots.at[i], slots.section[i]);
  return {};
}

}  // namespace tarvok::lib::dns

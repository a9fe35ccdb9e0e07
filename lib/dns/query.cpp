/*
 * Reads a simple query in one forward pass over its datagram. The header counts are checked first,
 * then pos moves over the question name, type and class and the optional OPT record, with a bounds
 * check before each read. Any mismatch returns false at once, leaving the fields stored so far in
 * the output.
 */
#include "lib/dns/query.h"

#include <algorithm>

#include "lib/dns/name.h"
#include "lib/dns/types.h"
#include "lib/dns/wire.h"

namespace tarvok::lib::dns {

namespace {

// Checks no bounds; callers make sure that at + 1 lies inside b.
uint16_t Get16(std::span<const uint8_t> b, size_t at) {
  return static_cast<uint16_t>((b[at] << 8) | b[at + 1]);
}

// Names this long are left to the general path: its decoder and ours need
// not agree on where exactly the 255-byte bound falls.
constexpr size_t kLongestPlainName = 250;

}  // namespace

bool ReadPlainQuery(std::span<const uint8_t> wire, PlainQuery& out) {
  if (wire.size() < kHeaderSize) return false;
  if (Get16(wire, 4) != 1 || Get16(wire, 6) != 0 || Get16(wire, 8) != 0) return false;
  const uint16_t arcount = Get16(wire, 10);
  if (arcount > 1) return false;
  const uint16_t flags = Get16(wire, 2);
  out.id = Get16(wire, 0);
  out.opcode = static_cast<uint8_t>((flags & kFlagOpcodeMask) >> 11);
  out.recursion_desired = flags & kFlagRecursionDesired;
  out.checking_disabled = flags & kFlagCheckingDisabled;

  std::string& name = out.question.name;
  name.clear();
  size_t pos = kHeaderSize;
  for (;;) {
    if (pos >= wire.size()) return false;
    const uint8_t len = wire[pos];
    if (len == 0) break;
    if ((len & 0xc0) != 0 || pos + 1 + len > wire.size()) return false;
    AppendLabelText(wire.subspan(pos + 1, len), name);
    name.push_back('.');
    pos += 1 + len;
    // Counts the root byte too: three 63-byte labels make 193 and pass.
    if (pos - kHeaderSize + 1 > kLongestPlainName) return false;
  }
  if (name.empty()) name.push_back('.');
  ++pos;
  if (pos + 4 > wire.size()) return false;
  out.question.type = Get16(wire, pos);
  out.question.klass = Get16(wire, pos + 2);
  pos += 4;

  out.udp_limit = kMinMessageSize;
  if (arcount == 1) {
    // Root owner, then type, class (the payload size), TTL and data length.
    if (pos + 11 > wire.size() || wire[pos] != 0 || Get16(wire, pos + 1) != kTypeOPT) return false;
    const uint16_t payload = Get16(wire, pos + 3);
    // The fixed part is 1 + 2 + 2 + 4 + 2 = 11 bytes, so the data length sits at offset 9. The
    // options are skipped unread.
    const size_t rdlength = Get16(wire, pos + 9);
    pos += 11;
    if (pos + rdlength > wire.size()) return false;
    pos += rdlength;
    // A payload size of 100 still gives the minimum, while 1232 is taken as it is.
    out.udp_limit = std::max<size_t>(kMinMessageSize, payload);
  }
  return pos == wire.size();
}

}  // namespace tarvok::lib::dns

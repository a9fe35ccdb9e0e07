/*
 * Filters the client's control stream frame by frame and passes other streams through. Filter
 * first holds back a unidirectional stream's opening bytes until its type is whole; the first
 * stream of the control type is remembered in control_ and goes through FilterControl from then
 * on. Parsing state lives in the object, so a type or frame header may be split across calls at
 * any byte.
 */
#include "lib/http3/priority_filter.h"

#include <algorithm>

namespace tarvok::lib::http3 {

namespace {

constexpr uint64_t kControlStream = 0x00;
constexpr uint64_t kPriorityUpdateRequest = 0xf0700;
constexpr uint64_t kPriorityUpdatePush = 0xf0701;

// The top two bits give the length: 0, 1, 2 and 3 mean 1, 2, 4 and 8 bytes.
size_t VarintLen(uint8_t first) { return size_t{1} << (first >> 6); }

uint64_t Varint(const uint8_t* p, size_t len) {
  uint64_t v = p[0] & 0x3f;
  for (size_t i = 1; i < len; ++i) v = (v << 8) | p[i];
  return v;
}

}  // namespace

bool PriorityUpdateFilter::Typed(uint64_t index) const {
  return index < typed_below_ || typed_above_.contains(index);
}

// Keeps the set small by folding runs into the counter: marking 1 and then 0 empties the set and
// leaves typed_below_ at 2.
void PriorityUpdateFilter::MarkTyped(uint64_t index) {
  typed_above_.insert(index);
  while (!typed_above_.empty() && *typed_above_.begin() == typed_below_) {
    typed_above_.erase(typed_above_.begin());
    ++typed_below_;
  }
}

std::span<const uint8_t> PriorityUpdateFilter::Filter(int64_t stream, std::span<const uint8_t> in,
                                                      std::vector<uint8_t>& scratch) {
  // Only the client's unidirectional streams can be its control stream.
  if ((stream & 0x3) != 0x2 || in.empty()) return in;
  scratch.clear();
  if (stream == control_) {
    FilterControl(in, scratch);
    return scratch;
  }
  const uint64_t index = static_cast<uint64_t>(stream) >> 2;
  if (Typed(index)) return in;
  Typing& t = typing_[index];
  size_t used = 0;
  while (used < in.size() && (t.len == 0 || t.len < VarintLen(t.type[0])))
    t.type[t.len++] = in[used++];
  if (t.len < VarintLen(t.type[0])) return std::span<const uint8_t>();
  const uint64_t type = Varint(t.type, t.len);
  scratch.assign(t.type, t.type + t.len);
  // The type bytes are already in scratch, because this erase ends the life of t.
  typing_.erase(index);
  MarkTyped(index);
  if (type == kControlStream && control_ < 0) {
    control_ = stream;
    FilterControl(in.subspan(used), scratch);
  } else {
    scratch.insert(scratch.end(), in.begin() + static_cast<std::ptrdiff_t>(used), in.end());
  }
  return scratch;
}

void PriorityUpdateFilter::FilterControl(std::span<const uint8_t> in, std::vector<uint8_t>& out) {
  Control& c = state_;
  size_t at = 0;
  while (at < in.size()) {
    if (c.payload_left > 0) {
      const size_t n = static_cast<size_t>(std::min<uint64_t>(c.payload_left, in.size() - at));
      if (!c.dropping)
        out.insert(out.end(), in.begin() + static_cast<std::ptrdiff_t>(at),
                   in.begin() + static_cast<std::ptrdiff_t>(at + n));
      c.payload_left -= n;
      at += n;
      continue;
    }
    // A frame header: its type, then its length.
    c.header[c.header_len++] = in[at++];
    const size_t type_len = VarintLen(c.header[0]);
    // The length's first byte must be in before its size can be read, so a header of exactly
    // type_len bytes still waits.
    if (c.header_len <= type_len) continue;
    const size_t length_len = VarintLen(c.header[type_len]);
    if (c.header_len < type_len + length_len) continue;
    const uint64_t type = Varint(c.header, type_len);
    c.payload_left = Varint(c.header + type_len, length_len);
    c.dropping = type == kPriorityUpdateRequest || type == kPriorityUpdatePush;
    if (!c.dropping) out.insert(out.end(), c.header, c.header + c.header_len);
    c.header_len = 0;
  }
}

}  // namespace tarvok::lib::http3

/*
 * Decodes both base64 alphabets in one shared pass and encodes the unpadded URL-safe form. Decode
 * stops at the first fault but keeps the groups finished before it. DecodeBase64As turns a fault
 * into an error and drops those bytes, while DecodeBase64Prefix returns them and ignores the
 * fault.
 */
#include "common/convert/base64.h"

#include <array>
#include <cstdint>
#include <optional>

namespace tarvok::common::convert {
namespace {

constexpr std::string_view kStdChars =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view kURLChars =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

using Table = std::array<int8_t, 256>;

// Maps a byte to its 6-bit value, or to -1 outside the alphabet. The cast to uint8_t keeps bytes
// above 127 from becoming negative indexes.
constexpr Table MakeTable(std::string_view chars) {
  Table t{};
  for (auto& v : t) v = -1;
  for (size_t i = 0; i < chars.size(); ++i) t[static_cast<uint8_t>(chars[i])] = static_cast<int8_t>(i);
  return t;
}

constexpr Table kStdTable = MakeTable(kStdChars);
constexpr Table kURLTable = MakeTable(kURLChars);

struct Decoded {
  std::string out;                // the bytes of every whole group before the fault
  std::optional<size_t> fault;    // offset in the input of the first bad character
};

Decoded Decode(std::string_view text, Base64Form form) {
  const Table& table = form.alphabet == Base64Alphabet::kStd ? kStdTable : kURLTable;
  Decoded d;
  d.out.reserve(text.size() / 4 * 3 + 3);
  uint32_t acc = 0;
  int have = 0;       // characters of the current group
  size_t pads = 0;    // "=" seen (padded form only)
  size_t last = 0;    // offset of the last character read, for faults at the end
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '\r' || c == '\n') continue;
    last = i;
    if (pads > 0) {
      // After padding only more padding may follow, up to a whole group.
      if (c != '=' || have + static_cast<int>(pads) >= 4) {
        d.fault = i;
        return d;
      }
      ++pads;
      continue;
    }
    if (c == '=' && form.padded) {
      if (have < 2) {
        d.fault = i;
        return d;
      }
      pads = 1;
      continue;
    }
    int8_t v = table[static_cast<uint8_t>(c)];
    if (v < 0) {
      d.fault = i;
      return d;
    }
    // Each character adds 6 bits, so four fill 24, and the casts to char keep the low 8 bits of
    // each shift: "TWFu" gives 0x4D616E, which is "Man".
    acc = (acc << 6) | static_cast<uint32_t>(v);
    if (++have == 4) {
      d.out.push_back(static_cast<char>(acc >> 16));
      d.out.push_back(static_cast<char>(acc >> 8));
      d.out.push_back(static_cast<char>(acc));
      acc = 0;
      have = 0;
    }
  }
  if (form.padded) {
    // Nothing is left over here. Otherwise characters and padding must make four together: "QQ="
    // has 2 + 1 and fails at offset 3, one past the last character read.
    if (have == 0 && pads == 0) return d;
    if (have + static_cast<int>(pads) != 4) {
      d.fault = text.empty() ? 0 : last + 1;
      return d;
    }
  } else if (have == 1) {
    // A single leftover character carries 6 bits, too few for a byte.
    d.fault = last;
    return d;
  }
  // Two characters hold 12 bits and drop the lowest 4; three hold 18 and drop 2. The dropped bits
  // are not checked, so "QQ" and "QR" both give "A".
  if (have == 2) {
    d.out.push_back(static_cast<char>(acc >> 4));
  } else if (have == 3) {
    d.out.push_back(static_cast<char>(acc >> 10));
    d.out.push_back(static_cast<char>(acc >> 2));
  }
  return d;
}

}  // namespace

Result<std::string> DecodeBase64As(std::string_view text, Base64Form form) {
  Decoded d = Decode(text, form);
  if (d.fault) return Fail(Errorf("illegal base64 data at input byte {}", *d.fault));
  return std::move(d.out);
}

std::string DecodeBase64Prefix(std::string_view text, Base64Form form) {
  return std::move(Decode(text, form).out);
}

std::string EncodeBase64URLRaw(std::string_view bytes) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    uint32_t v = (static_cast<uint8_t>(bytes[i]) << 16) | (static_cast<uint8_t>(bytes[i + 1]) << 8) |
                 static_cast<uint8_t>(bytes[i + 2]);
    out.push_back(kURLChars[(v >> 18) & 63]);
    out.push_back(kURLChars[(v >> 12) & 63]);
    out.push_back(kURLChars[(v >> 6) & 63]);
    out.push_back(kURLChars[v & 63]);
  }
  // One leftover byte becomes two characters and two become three, with zero bits filling the last
  // one.
  size_t rest = bytes.size() - i;
  if (rest == 1) {
    uint32_t v = static_cast<uint8_t>(bytes[i]) << 16;
    out.push_back(kURLChars[(v >> 18) & 63]);
    out.push_back(kURLChars[(v >> 12) & 63]);
  } else if (rest == 2) {
    uint32_t v = (static_cast<uint8_t>(bytes[i]) << 16) | (static_cast<uint8_t>(bytes[i + 1]) << 8);
    out.push_back(kURLChars[(v >> 18) & 63]);
    out.push_back(kURLChars[(v >> 12) & 63]);
    out.push_back(kURLChars[(v >> 6) & 63]);
  }
  return out;
}

}  // namespace tarvok::common::convert

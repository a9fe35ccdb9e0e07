/*
 * Appends JSON strings and numbers to a caller's buffer, keeping what is already there. Strings
 * are copied in runs: bytes that need no escape wait until an escape or the end flushes them
 * together. The text passed in must not view the buffer itself, since appending may move its
 * bytes.
 */
#include "common/utils/json_text.h"

#include <charconv>

namespace tarvok::common::utils {

void AppendJSONString(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  size_t plain = 0;  // start of the bytes not yet copied
  for (size_t i = 0; i < s.size(); ++i) {
    // Where char is signed, bytes from 0x80 up would be negative without the cast and be taken for
    // control characters.
    const auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    // For a"b, i = 1 flushes a, plain becomes 2, and the append after the loop adds b.
    out.append(s.substr(plain, i - plain));
    plain = i + 1;
    out.push_back('\\');
    switch (c) {
      case '"':
      case '\\':
        out.push_back(char(c));
        break;
      case '\b':
        out.push_back('b');
        break;
      case '\t':
        out.push_back('t');
        break;
      case '\n':
        out.push_back('n');
        break;
      case '\f':
        out.push_back('f');
        break;
      case '\r':
        out.push_back('r');
        break;
      default:
        out.append("u00");
        out.push_back(kHex[c >> 4]);
        out.push_back(kHex[c & 15]);
    }
  }
  out.append(s.substr(plain));
  out.push_back('"');
}

namespace {

template <typename T>
void AppendNumber(std::string& out, T v) {
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  (void)ec;  // 24 bytes hold every 64-bit value
  out.append(buf, end);
}

}  // namespace

void AppendJSONNumber(std::string& out, int64_t v) { AppendNumber(out, v); }
void AppendJSONNumber(std::string& out, uint64_t v) { AppendNumber(out, v); }

}  // namespace tarvok::common::utils

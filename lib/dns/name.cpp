/*
 * Converts domain names between presentation text and uncompressed wire bytes. Encoding walks the
 * text once: it reserves a length byte where each label starts, fills it in when the label closes,
 * and takes back what it appended if the text turns out bad. Decoding walks the length-prefixed
 * labels and hands each one to AppendLabelText, whose escapes the encoder turns back into the same
 * bytes.
 */
#include "lib/dns/name.h"

#include <fmt/format.h>

namespace tarvok::lib::dns {
namespace {

bool IsSpecial(uint8_t c) {
  switch (c) {
    case '.': case '\\': case '"': case '(': case ')': case ';': case '@': case '$':
    case '\'': case ' ':
      return true;
    default:
      return false;
  }
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

void AppendLabelText(std::span<const uint8_t> label, std::string& out) {
  for (uint8_t c : label) {
    if (IsSpecial(c)) {
      out.push_back('\\');
      out.push_back(static_cast<char>(c));
    } else if (c < 0x21 || c > 0x7e) {
      out += fmt::format("\\{:03d}", c);
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
}

Status AppendNameWire(std::string_view text, std::vector<uint8_t>& out) {
  if (text.empty()) return Fail("dns: empty domain name");
  // out may already hold other data, so a failure cuts back to this size, not to zero.
  const size_t start = out.size();
  auto fail = [&](std::string why) -> Status {
    out.resize(start);
    return Fail(fmt::format("dns: bad domain name \"{}\": {}", text, why));
  };
  if (text == ".") {
    out.push_back(0);
    return {};
  }
  // An index, not a pointer: later push_back calls may move the buffer.
  size_t label_start = out.size();
  out.push_back(0);  // length of the label being collected
  auto close_label = [&]() -> bool {
    size_t len = out.size() - label_start - 1;
    if (len == 0 || len > kMaxLabelLength) return false;
    out[label_start] = static_cast<uint8_t>(len);
    return true;
  };
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '.') {
      if (!close_label()) {
        return fail(out.size() == label_start + 1 ? "empty label" : "label longer than 63 bytes");
      }
      // A final dot opens no new label; npos tells the code after the loop that nothing is left to
      // close.
      if (i + 1 == text.size()) {
        label_start = std::string::npos;
        break;
      }
      label_start = out.size();
      out.push_back(0);
      continue;
    }
    if (c == '\\') {
      if (i + 1 >= text.size()) return fail("escape at the end");
      if (IsDigit(text[i + 1])) {
        if (i + 3 >= text.size()) return fail("short \\DDD escape");
        if (!IsDigit(text[i + 2]) || !IsDigit(text[i + 3])) return fail("bad \\DDD escape");
        // "\032" gives 0*100 + 3*10 + 2 = 32. Three digits can reach 999, hence the check before
        // narrowing to a byte.
        int v = (text[i + 1] - '0') * 100 + (text[i + 2] - '0') * 10 + (text[i + 3] - '0');
        if (v > 255) return fail("\\DDD escape above 255");
        out.push_back(static_cast<uint8_t>(v));
        i += 3;
      } else {
        out.push_back(static_cast<uint8_t>(text[i + 1]));
        i += 1;
      }
      continue;
    }
    out.push_back(static_cast<uint8_t>(c));
  }
  // Text without a trailing dot still has its last label open: "com" gets its length 3 here.
  if (label_start != std::string::npos && !close_label()) {
    return fail(out.size() == label_start + 1 ? "empty label" : "label longer than 63 bytes");
  }
  out.push_back(0);
  if (out.size() - start > kMaxNameWireLength) return fail("longer than 255 bytes");
  return {};
}

Result<std::string> NameFromWire(std::span<const uint8_t> wire, size_t& consumed) {
  std::string text;
  size_t pos = 0;
  while (true) {
    if (pos >= wire.size()) return Fail("dns: domain name runs past its data");
    uint8_t len = wire[pos];
    if (len == 0) {
      ++pos;
      break;
    }
    if ((len & 0xc0) != 0) return Fail("dns: compressed or extended label where none may be");
    if (pos + 1 + len > wire.size()) return Fail("dns: domain name runs past its data");
    AppendLabelText(wire.subspan(pos + 1, len), text);
    text.push_back('.');
    pos += 1 + len;
    // The extra 1 counts the root byte still to come: four 63-byte labels bring pos to 256 and
    // fail.
    if (pos + 1 > kMaxNameWireLength) return Fail("dns: domain name longer than 255 bytes");
  }
  // push_back, not assignment: g++ 12 at -O2 reports a bogus
  // -Wstringop-overflow for assigning a literal here.
  if (text.empty()) text.push_back('.');
  consumed = pos;
  return text;
}

}  // namespace tarvok::lib::dns

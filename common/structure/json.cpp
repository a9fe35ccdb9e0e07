/*
 * Turns records into JSON values and JSON values into compact text, as two separate steps.
 * EncodeRecord starts an object and EncodeInto fills it from the field table, calling itself for
 * embedded bases and the field's encode operation for the rest. WriteJsonText lets AppendValue
 * walk a finished value recursively, with all parts appended to one string. Redaction happens in
 * the first step only: RedactScope raises a counter kept per thread, and EncodeInto reads it, so
 * the scope must be alive while the record is encoded.
 */
#include "common/structure/json.h"

#include <charconv>
#include <cmath>
#include <cstdlib>

#include "common/structure/tag.h"

namespace tarvok::common::structure {

namespace json = boost::json;

namespace {

constexpr char kHex[] = "0123456789abcdef";

void AppendUnicodeEscape(std::string& out, unsigned code) {
  out += "\\u";
  for (int shift = 12; shift >= 0; shift -= 4) out.push_back(kHex[(code >> shift) & 0xf]);
}

// Length of the valid UTF-8 sequence at s[i], 0 when invalid.
size_t Utf8Length(std::string_view s, size_t i) {
  auto b = static_cast<unsigned char>(s[i]);
  size_t n = (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 0;
  // A sequence cut off by the end of the text is invalid; this also makes the read of s[i + 1]
  // below stay in range.
  if (n == 0 || i + n > s.size()) return 0;
  for (size_t k = 1; k < n; ++k) {
    if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return 0;
  }
  // Overlong forms and surrogates are invalid too.
  auto b1 = static_cast<unsigned char>(s[i + 1]);
  if (n == 2 && b < 0xC2) return 0;
  if (n == 3 && ((b == 0xE0 && b1 < 0xA0) || (b == 0xED && b1 >= 0xA0))) return 0;
  // Lead bytes above 0xF4, and 0xF4 followed by 0x90 or more, would pass U+10FFFF, the last code
  // point.
  if (n == 4 && ((b == 0xF0 && b1 < 0x90) || b > 0xF4 || (b == 0xF4 && b1 >= 0x90))) return 0;
  return n;
}

void AppendString(std::string& out, std::string_view s) {
  out.push_back('"');
  for (size_t i = 0; i < s.size();) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '<': case '>': case '&': AppendUnicodeEscape(out, c); break;
        default:
          if (c < 0x20) {
            AppendUnicodeEscape(out, c);
          } else {
            out.push_back(static_cast<char>(c));
          }
      }
      ++i;
      continue;
    }
    size_t n = Utf8Length(s, i);
    if (n == 0) {
      // Only one byte is skipped, so each bad byte gets its own replacement. The bytes e2 82
      // followed by "A" give two replacements and then the "A".
      out += "\\ufffd";
      ++i;
      continue;
    }
    std::string_view seq = s.substr(i, n);
    // U+2028 and U+2029 are valid inside JSON strings, but older JavaScript treats them as line
    // ends.
    if (seq == "\xe2\x80\xa8") {
      out += "\\u2028";
    } else if (seq == "\xe2\x80\xa9") {
      out += "\\u2029";
    } else {
      out += seq;
    }
    i += n;
  }
  out.push_back('"');
}

void AppendDouble(std::string& out, double d) {
  // JSON has no notation for infinities or NaN.
  if (!std::isfinite(d)) {
    out += "null";
    return;
  }
  char buf[400];
  double a = std::fabs(d);
  // Zero is excluded because it lies below 1e-6 and would otherwise be written with an exponent.
  if (a != 0 && (a < 1e-6 || a >= 1e21)) {
    auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
    std::string text(buf, r.ptr);
    // "1e-07" -> "1e-7": no padding of the exponent.
    size_t e = text.find('e');
    // to_chars writes a sign and at least two digits after the "e", so e + 2 is the first digit.
    // "1e+21" has a 2 there and stays as it is.
    if (e != std::string::npos && e + 2 < text.size() && text[e + 2] == '0') text.erase(e + 2, 1);
    out += text;
    return;
  }
  auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
  out.append(buf, r.ptr);
}

void AppendValue(std::string& out, const json::value& v) {
  switch (v.kind()) {
    case json::kind::null: out += "null"; break;
    case json::kind::bool_: out += v.get_bool() ? "true" : "false"; break;
    case json::kind::int64: out += std::to_string(v.get_int64()); break;
    case json::kind::uint64: out += std::to_string(v.get_uint64()); break;
    case json::kind::double_: AppendDouble(out, v.get_double()); break;
    case json::kind::string: AppendString(out, v.get_string()); break;
    case json::kind::array: {
      out.push_back('[');
      bool first = true;
      for (const auto& item : v.get_array()) {
        if (!first) out.push_back(',');
        first = false;
        AppendValue(out, item);
      }
      out.push_back(']');
      break;
    }
    case json::kind::object: {
      out.push_back('{');
      bool first = true;
      for (const auto& kv : v.get_object()) {
        if (!first) out.push_back(',');
        first = false;
        AppendString(out, kv.key());
        out.push_back(':');
        AppendValue(out, kv.value());
      }
      out.push_back('}');
      break;
    }
  }
}

void EncodeInto(const RecordInfo& info, const void* record, json::object& obj) {
  for (const FieldInfo& f : info.fields) {
    detail::TagParts tag = detail::SplitTag(detail::TagFor(f.tags, "json").value_or(""));
    // Only a bare "-" leaves the field out; with options after it, a field that is not embedded is
    // written under the key "-".
    if (tag.name == "-" && !tag.has_options) continue;
    const void* p = f.cget(record);
    if (f.embedded) {
      // The base writes into the same object, so its fields appear beside those of the record that
      // embeds it.
      EncodeInto(f.ops->record(), p, obj);
      continue;
    }
    // Tested before the redaction, so an empty secret with omitempty is left out in both forms.
    if (tag.has_options && detail::HasOption(tag.options, "omitempty") && f.ops->empty(p)) continue;
    if (tag.has_options && detail::RedactScope::Active() &&
        detail::HasOption(tag.options, "secret") && !f.ops->empty(p)) {
      // The mask replaces the whole value, so neither its type nor its length shows. With two
      // fields of one key, the later one overwrites the earlier.
      obj.insert_or_assign(tag.name.empty() ? f.name : tag.name, json::string(kRedactedText));
      continue;
    }
    obj.insert_or_assign(tag.name.empty() ? f.name : tag.name, f.ops->encode(p));
  }
}

}  // namespace

std::string WriteJsonText(const json::value& value) {
  std::string out;
  AppendValue(out, value);
  return out;
}

namespace detail {

namespace {
// A counter rather than a flag, so that an inner scope ending does not switch off redaction for an
// outer one.
thread_local int redact_depth = 0;
}  // namespace

RedactScope::RedactScope() { ++redact_depth; }
RedactScope::~RedactScope() { --redact_depth; }
bool RedactScope::Active() { return redact_depth > 0; }

json::value EncodeRecord(const RecordInfo& info, const void* record) {
  json::object obj;
  // Counts only the record's own table; fields of embedded bases may make the object grow further.
  obj.reserve(info.fields.size());
  EncodeInto(info, record, obj);
  return json::value(std::move(obj));
}

json::value EncodeFloat32(float v) {
  // Infinities and NaN pass through as they are and become null when the text is written.
  if (!std::isfinite(v)) return json::value(static_cast<double>(v));
  // The double nearest to the float's shortest text, so that the JSON text
  // shows 0.1 rather than 0.10000000149011612.
  char buf[64];
  // One byte is held back for the terminator that strtod needs.
  auto r = std::to_chars(buf, buf + sizeof buf - 1, v);
  *r.ptr = '\0';
  return json::value(std::strtod(buf, nullptr));
}

std::string EncodeBase64(const std::vector<uint8_t>& bytes) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  // Rounds up to whole groups of three: 4 bytes need 8 characters.
  out.reserve((bytes.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    uint32_t n = bytes[i] << 16 | bytes[i + 1] << 8 | bytes[i + 2];
    for (int shift = 18; shift >= 0; shift -= 6) out.push_back(kAlphabet[(n >> shift) & 63]);
  }
  if (size_t rest = bytes.size() - i; rest > 0) {
    // One or two bytes remain, and the missing ones count as zero bits. The single byte 0xFF gives
    // the indexes 63 and 48 and so "/w==", while two bytes give three characters and one "=".
    uint32_t n = bytes[i] << 16 | (rest == 2 ? bytes[i + 1] << 8 : 0);
    out.push_back(kAlphabet[(n >> 18) & 63]);
    out.push_back(kAlphabet[(n >> 12) & 63]);
    out.push_back(rest == 2 ? kAlphabet[(n >> 6) & 63] : '=');
    out.push_back('=');
  }
  return out;
}

}  // namespace detail
}  // namespace tarvok::common::structure

/*
 * Turns a JSON value into block-style YAML, built up in one string. Write chooses the form of the
 * root; WriteObject and WriteArray then call each other for nested containers that hold something,
 * while all other values go on one line through AppendScalar. The indent handed down is the column
 * where a container's entries start, and inline_first says that the output already stands at that
 * column. Keys and string values both pass through AppendText, which leaves them plain only if
 * PlainSafe expects them to read back as the same string.
 */
#include <cctype>
#include <charconv>
#include <cmath>
#include <string>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/string.hpp>

#include "lib/yaml/scalar.h"
#include "lib/yaml/yaml.h"

namespace tarvok::lib::yaml {
namespace {

namespace json = boost::json;

// Length of the UTF-8 sequence starting at s[i], or 0 when it is invalid.
size_t Utf8Length(std::string_view s, size_t i) {
  auto b = static_cast<unsigned char>(s[i]);
  // The top bits of the first byte give the length: 0xc3 >> 5 is 6, so two bytes. A continuation
  // byte such as 0x80 matches no pattern and gives 0.
  size_t n = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xe ? 3 : (b >> 3) == 0x1e ? 4 : 0;
  if (n == 0 || i + n > s.size()) return 0;
  for (size_t k = 1; k < n; ++k) {
    if ((static_cast<unsigned char>(s[i + k]) & 0xc0) != 0x80) return 0;
  }
  return n;
}

// Characters that may not open a plain text. The space is among them because a reader drops
// leading blanks. Some, like the - in -a, would be legal in YAML, but quoting them costs nothing
// except two characters.
bool IsIndicator(char c) {
  switch (c) {
    case '-': case '?': case ':': case ',': case '[': case ']': case '{': case '}': case '#':
    case '&': case '*': case '!': case '|': case '>': case '\'': case '"': case '%': case '@':
    case '`': case ' ':
      return true;
    default:
      return false;
  }
}

// Whether text can be written plain and still read back as this very text.
bool PlainSafe(std::string_view s) {
  // An empty text would read back as null, a trailing space would be lost, and a trailing colon
  // would make the text look like a key.
  if (s.empty() || IsIndicator(s[0]) || s.back() == ' ' || s.back() == ':') return false;
  // A plain << used as a key is taken by the reader as a merge, and ... can end the document.
  if (s == "<<" || s.starts_with("...")) return false;
  for (size_t i = 0; i < s.size();) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x20 || c == 0x7f) return false;
    // a:b stays plain, whereas a: b would read as a mapping.
    if (c == ':' && i + 1 < s.size() && s[i + 1] == ' ') return false;
    if (c == '#' && s[i - 1] == ' ') return false;  // i > 0: s[0] is no indicator
    size_t n = Utf8Length(s, i);
    if (n == 0) return false;
    if (n > 1) {
      // NEL, LS, PS and the BOM are line breaks or invisible to readers.
      std::string_view seq = s.substr(i, n);
      if (seq == "\xc2\x85" || seq == "\xe2\x80\xa8" || seq == "\xe2\x80\xa9" ||
          seq == "\xef\xbb\xbf") {
        return false;
      }
    }
    i += n;
  }
  // Other readers of the file (the user interface, older tools) may still type
  // the 1.1 words as booleans.
  static constexpr std::string_view kOldBooleans[] = {"y", "yes", "n", "no", "on", "off"};
  std::string lower;
  for (char c : s.substr(0, 4)) lower.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  // The listed words have at most three letters, and the comparison ignores case, so NO is quoted
  // while none stays plain.
  if (s.size() <= 3) {
    for (auto w : kOldBooleans) {
      if (lower == w) return false;
    }
  }
  // The reader's own typing has the last word: the strings 12, 1e5 and true would come back as
  // other types, so they are quoted.
  return detail::ResolvePlain(s).is_string();
}

void AppendQuoted(std::string& out, std::string_view s) {
  out.push_back('"');
  for (size_t i = 0; i < s.size();) {
    auto c = static_cast<unsigned char>(s[i]);
    size_t n = Utf8Length(s, i);
    if (n == 0) {
      out += "\\uFFFD";  // YAML text is Unicode; a stray byte cannot be kept
      ++i;
      continue;
    }
    std::string_view seq = s.substr(i, n);
    // Moved on before the switch, because its continue statements jump straight to the next round.
    i += n;
    switch (c) {
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case '\n': out += "\\n"; continue;
      case '\t': out += "\\t"; continue;
      case '\r': out += "\\r"; continue;
      default: break;
    }
    if (c < 0x20 || c == 0x7f) {
      // Other control characters take two hex digits, so byte 7 becomes \x07.
      out += fmt::format("\\x{:02x}", c);
    } else if (seq == "\xc2\x85") {
      out += "\\N";
    } else if (seq == "\xe2\x80\xa8") {
      out += "\\L";
    } else if (seq == "\xe2\x80\xa9") {
      out += "\\P";
    } else if (seq == "\xef\xbb\xbf") {
      out += "\\uFEFF";
    } else {
      out += seq;
    }
  }
  out.push_back('"');
}

void AppendText(std::string& out, std::string_view s) {
  if (PlainSafe(s)) {
    out += s;
  } else {
    AppendQuoted(out, s);
  }
}

void AppendDouble(std::string& out, double d) {
  if (std::isnan(d)) {
    out += ".nan";
    return;
  }
  if (std::isinf(d)) {
    out += d < 0 ? "-.inf" : ".inf";
    return;
  }
  char buf[64];
  // Without a precision, to_chars gives the shortest text that reads back as the same double,
  // which fits easily in the buffer.
  auto r = std::to_chars(buf, buf + sizeof buf, d);
  std::string_view text(buf, static_cast<size_t>(r.ptr - buf));
  out += text;
  // "1" would read back as an integer.
  if (text.find_first_of(".eE") == std::string_view::npos) out += ".0";
}

bool IsBlock(const json::value& v) {
  // Empty containers do not count as blocks: with no entries to write, nothing would show what
  // they are, and a key with nothing after it would read as null.
  return (v.is_object() && !v.get_object().empty()) || (v.is_array() && !v.get_array().empty());
}

void AppendScalar(std::string& out, const json::value& v) {
  switch (v.kind()) {
    case json::kind::null: out += "null"; break;
    case json::kind::bool_: out += v.get_bool() ? "true" : "false"; break;
    case json::kind::int64: out += std::to_string(v.get_int64()); break;
    case json::kind::uint64: out += std::to_string(v.get_uint64()); break;
    case json::kind::double_: AppendDouble(out, v.get_double()); break;
    case json::kind::string: AppendText(out, v.get_string()); break;
    // Callers send containers with entries elsewhere, so just the empty ones arrive here and in
    // the array case below.
    case json::kind::object: out += "{}"; break;
    case json::kind::array: out += "[]"; break;
  }
}

void AppendIndent(std::string& out, int indent) { out.append(static_cast<size_t>(indent), ' '); }

// Declared ahead because WriteAfterKey and the two writers call one another.
void WriteObject(std::string& out, const json::object& obj, int indent, bool inline_first);
void WriteArray(std::string& out, const json::array& arr, int indent, bool inline_first);

// Writes what follows "key:" for a key at indent.
void WriteAfterKey(std::string& out, const json::value& v, int indent) {
  if (!IsBlock(v)) {
    out.push_back(' ');
    AppendScalar(out, v);
    out.push_back('\n');
    return;
  }
  // A block starts on its own line, two columns deeper than its key.
  out.push_back('\n');
  if (v.is_object()) {
    WriteObject(out, v.get_object(), indent + 2, false);
  } else {
    WriteArray(out, v.get_array(), indent + 2, false);
  }
}

void WriteObject(std::string& out, const json::object& obj, int indent, bool inline_first) {
  bool first = true;
  for (const auto& kv : obj) {
    // After "- " the first key follows on the same line and needs no indent; later keys do.
    if (!(first && inline_first)) AppendIndent(out, indent);
    first = false;
    // Keys get the same test as values, so a key spelled 1 is written in quotes.
    AppendText(out, kv.key());
    out.push_back(':');
    WriteAfterKey(out, kv.value(), indent);
  }
}

void WriteArray(std::string& out, const json::array& arr, int indent, bool inline_first) {
  bool first = true;
  for (const auto& item : arr) {
    if (!(first && inline_first)) AppendIndent(out, indent);
    first = false;
    out += "- ";
    if (!IsBlock(item)) {
      AppendScalar(out, item);
      out.push_back('\n');
    } else if (item.is_object()) {
      // The dash and its space fill two columns, so indent + 2 lines up later keys with the first.
      // An item with b and c in an array at column 2 puts "- b:" at column 2 and "c:" at column 4.
      WriteObject(out, item.get_object(), indent + 2, true);
    } else {
      // Nested arrays share a line in the same way: [[1,2]] gives "- - 1" and then "- 2" indented
      // by two.
      WriteArray(out, item.get_array(), indent + 2, true);
    }
  }
}

}  // namespace

std::string Write(const json::value& value) {
  std::string out;
  if (value.is_object() && !value.get_object().empty()) {
    WriteObject(out, value.get_object(), 0, false);
  } else if (value.is_array() && !value.get_array().empty()) {
    WriteArray(out, value.get_array(), 0, false);
  } else {
    // A scalar or empty root becomes a single line, such as {} or null.
    AppendScalar(out, value);
    out.push_back('\n');
  }
  return out;
}

}  // namespace tarvok::lib::yaml

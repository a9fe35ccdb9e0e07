/*
 * Fills C++ records from a parsed JSON object, guided by field tables (RecordInfo, FieldInfo)
 * instead of the record types themselves. Decoder::DecodeTop walks the top record, looks values up
 * with KeyMatcher and hands them to the field's decode op; embedded records go to DecodeFromMap,
 * which DecodeRecord also enters for a nested object. The scalar functions check kind and range,
 * and weak mode makes them accept further kinds, with text going through the parsers near the top.
 * DecodeTop stops at the first error, while DecodeFromMap collects errors and joins them.
 */
#include "common/structure/decoder.h"

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <deque>
#include <limits>

#include "common/structure/fold.h"
#include "common/structure/tag.h"

namespace tarvok::common::structure {

namespace json = boost::json;

TextReplacer::TextReplacer(std::vector<std::pair<std::string, std::string>> pairs)
    : pairs_(std::move(pairs)) {}

// Scans left to right and tries the pairs in order at each position, so the earlier pair wins when
// two match, and inserted text is not scanned again. With "_" to "-" and the text "a_b", the hit
// at i=1 appends "a" and "-" and sets done to 2; the tail "b" then completes "a-b".
std::string TextReplacer::Replace(std::string_view text) const {
  std::string out;
  size_t done = 0;  // text before this is in out
  for (size_t i = 0; i < text.size(); ++i) {
    for (const auto& [from, to] : pairs_) {
      // An empty from must be skipped, as it would match without moving i forward.
      if (from.empty() || text[i] != from[0] || !text.substr(i).starts_with(from)) continue;
      if (out.empty()) out.reserve(text.size());
      out.append(text.substr(done, i - done));
      out += to;
      // The loop's own ++i makes up the missing step, so scanning resumes just past the match.
      i += from.size() - 1;
      done = i + 1;
      break;
    }
  }
  // Any match leaves done at 1 or more, so 0 means nothing was replaced.
  if (done == 0) return std::string(text);
  out.append(text.substr(done));
  return out;
}

const TextReplacer& DefaultKeyReplacer() {
  // Built on the first call and shared by later ones, so callers may keep the reference.
  static const TextReplacer kReplacer({std::pair<std::string, std::string>("_", "-")});
  return kReplacer;
}

namespace detail {
namespace {

std::string_view SourceTypeName(const json::value& v) {
  switch (v.kind()) {
    case json::kind::null: return "null";
    case json::kind::bool_: return "bool";
    case json::kind::int64: return "int64";
    case json::kind::uint64: return "uint64";
    case json::kind::double_: return "float64";
    case json::kind::string: return "string";
    case json::kind::array: return "list";
    case json::kind::object: return "map";
  }
  return "unknown";
}

// A text in double quotes with quotes, backslashes and control bytes escaped.
std::string Quote(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    // char may be signed; without the cast a UTF-8 byte such as 0xc3 would be negative, pass the <
    // 0x20 test and be escaped instead of copied through.
    auto u = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out.push_back('\\');
      out.push_back(c);
    } else if (u < 0x20 || u == 0x7f) {
      out += fmt::format("\\x{:02x}", u);
    } else {
      out.push_back(c);
    }
  }
  out.push_back('"');
  return out;
}

// The parsers pass their whole input here, not what is left after the sign or prefix, so the
// message shows the text as it stood in the source.
Error SyntaxError(std::string_view text) {
  return Error::New(fmt::format("parsing {}: invalid syntax", Quote(text)));
}
Error RangeError(std::string_view text) {
  return Error::New(fmt::format("parsing {}: value out of range", Quote(text)));
}

Error OutOfRange(std::string_view path, std::string_view value, std::string_view type_name) {
  return Error::New(fmt::format("'{}' value {} out of range for type '{}'", path, value, type_name));
}

Error CannotParse(std::string_view path, const Error& cause) {
  return Errorf("cannot parse '{}' as int: {}", path, cause);
}

// Letters go on past f, so g is 16. With 99 for other characters, the caller can reject every bad
// digit by the single test d >= base.
int DigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'z') return c - 'a' + 10;
  if (c >= 'A' && c <= 'Z') return c - 'A' + 10;
  return 99;
}

// Sign and magnitude stay apart so that -2^63 can be held, whose magnitude does not fit an
// int64_t. The callers check the range for their own width.
struct IntText {
  bool negative = false;
  uint64_t magnitude = 0;
};

// Optional sign (when allowed), a base prefix "0x", "0o", "0b" or a leading
// "0" for octal, digits with single underscores between them.
Result<IntText> ParseIntText(std::string_view text, bool allow_sign) {
  IntText r;
  std::string_view t = text;
  if (allow_sign && !t.empty() && (t[0] == '+' || t[0] == '-')) {
    r.negative = t[0] == '-';
    t.remove_prefix(1);
  }
  int base = 10;
  // A lone "0" is too short for this branch and stays decimal. "017" reads as octal 15, "0x1F" as
  // 31, and "08" fails in the loop because 8 is no octal digit.
  if (t.size() >= 2 && t[0] == '0') {
    switch (t[1]) {
      case 'x': case 'X': base = 16; t.remove_prefix(2); break;
      case 'o': case 'O': base = 8; t.remove_prefix(2); break;
      case 'b': case 'B': base = 2; t.remove_prefix(2); break;
      default: base = 8;  // the leading 0 stays, as an octal digit
    }
  }
  // Reached for an empty text, a bare sign, or a prefix without digits such as "0x".
  if (t.empty()) return Fail(SyntaxError(text));
  bool overflow = false;
  for (size_t i = 0; i < t.size(); ++i) {
    if (t[i] == '_') {
      // i counts from after the prefix, so "0x_1" is refused here, as are "1_" and "1__0", while
      // "1_000" passes.
      if (i == 0 || i + 1 == t.size() || t[i + 1] == '_') return Fail(SyntaxError(text));
      continue;
    }
    int d = DigitValue(t[i]);
    if (d >= base) return Fail(SyntaxError(text));
    // Tests whether magnitude * base + d would exceed the maximum without computing it, since the
    // product would wrap. The loop goes on after an overflow so that a bad digit further along
    // still gives a syntax error and not a range error.
    if (r.magnitude > (std::numeric_limits<uint64_t>::max() - d) / base) overflow = true;
    r.magnitude = r.magnitude * base + d;
  }
  if (overflow) return Fail(RangeError(text));
  return r;
}

bool IsDigitOf(char c, bool hex) {
  return (c >= '0' && c <= '9') || (hex && ((c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F')));
}

// Decimal or exponent notation, hexadecimal floating point with a "p"
// exponent, "inf", "infinity" and "nan" in any case; single underscores
// between digits; rounded to float when single.
Result<double> ParseFloatText(std::string_view text, bool single) {
  std::string_view t = text;
  bool negative = false;
  if (!t.empty() && (t[0] == '+' || t[0] == '-')) {
    negative = t[0] == '-';
    t.remove_prefix(1);
  }
  std::string lower;
  // Nine characters are enough, because the size checks below rule out longer texts. The cast to
  // unsigned char keeps the argument within what std::tolower accepts.
  for (char c : t.substr(0, 9)) lower.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  if (t.size() <= 8 && (lower == "inf" || lower == "infinity")) {
    double inf = std::numeric_limits<double>::infinity();
    return negative ? -inf : inf;
  }
  if (t.size() == 3 && lower == "nan") return std::numeric_limits<double>::quiet_NaN();

  bool hex = t.size() >= 2 && t[0] == '0' && (t[1] == 'x' || t[1] == 'X');
  // clean gathers the number without sign and underscores, in the form strtod reads: "1_000.5e3"
  // becomes "1000.5e3".
  std::string clean = hex ? "0x" : "";
  size_t i = hex ? 2 : 0;
  size_t mantissa_digits = 0;
  bool seen_point = false;
  for (; i < t.size(); ++i) {
    char c = t[i];
    if (IsDigitOf(c, hex)) {
      clean.push_back(c);
      ++mantissa_digits;
    } else if (c == '_') {
      // Both neighbours must be digits, so "1_.5" and "0x_1p0" are refused.
      if (i == 0 || !IsDigitOf(t[i - 1], hex) || i + 1 == t.size() || !IsDigitOf(t[i + 1], hex)) {
        return Fail(SyntaxError(text));
      }
    } else if (c == '.' && !seen_point) {
      seen_point = true;
      clean.push_back(c);
    } else {
      break;
    }
  }
  // Digits on either side of the point count, so ".5" and "5." pass while "." and "e5" do not.
  if (mantissa_digits == 0) return Fail(SyntaxError(text));
  bool exponent = i < t.size() && (hex ? (t[i] == 'p' || t[i] == 'P') : (t[i] == 'e' || t[i] == 'E'));
  if (hex && !exponent) return Fail(SyntaxError(text));  // a hex mantissa needs its p exponent
  if (exponent) {
    clean.push_back(t[i++]);
    if (i < t.size() && (t[i] == '+' || t[i] == '-')) clean.push_back(t[i++]);
    size_t digits = 0;
    for (; i < t.size(); ++i) {
      if (t[i] >= '0' && t[i] <= '9') {
        clean.push_back(t[i]);
        ++digits;
      } else if (t[i] == '_' && digits > 0 && i + 1 < t.size() && t[i + 1] >= '0' && t[i + 1] <= '9') {
        continue;
      } else {
        break;
      }
    }
    // Catches "1e" and "1e+", where the marker or sign has no digits after it.
    if (digits == 0) return Fail(SyntaxError(text));
  }
  if (i != t.size()) return Fail(SyntaxError(text));
  // strtod/strtof round correctly from the text and report overflow; the
  // process keeps the C locale, so the decimal point is ".".
  errno = 0;
  char* end = nullptr;
  // A float is parsed straight from the text, because going through double first would round twice
  // and could give a neighbouring value.
  double v = single ? static_cast<double>(std::strtof(clean.c_str(), &end))
                    : std::strtod(clean.c_str(), &end);
  if (end != clean.c_str() + clean.size()) return Fail(SyntaxError(text));
  // ERANGE may also be set on underflow, which is accepted: "1e-400" comes back as zero, while
  // "1e400" is infinite and fails.
  if (errno == ERANGE && std::isinf(v)) return Fail(RangeError(text));
  return negative ? -v : v;
}

std::string FloatText(double d) { return fmt::format("{}", d); }

// "%E" with the shortest digits that read back: 1.5E+00, 1E+02, 1E-03.
std::string ExponentText(double d) {
  // Not-a-number and infinity are dealt with first, as to_chars would spell them in another way.
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d > 0 ? "+Inf" : "-Inf";
  char buf[64];
  // The shortest form of a double fits well within 64 bytes, so the error code is not examined.
  auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  std::string out(buf, r.ptr);
  for (char& c : out) {
    if (c == 'e') c = 'E';
  }
  return out;
}

int Base64Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// Standard base64 with required padding; line breaks are ignored.
Result<std::vector<uint8_t>> DecodeBase64(std::string_view text) {
  std::vector<uint8_t> out;
  out.reserve(text.size() / 4 * 3);
  // One group of four: values 0 to 63, or -2 for padding. positions records where each came from,
  // because an unfinished group is reported at its first character.
  int quad[4];
  size_t positions[4];
  int n = 0;
  bool ended = false;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '\r' || c == '\n') continue;
    // A padded group ends the data; after it only line breaks may follow.
    if (ended) return Fail(fmt::format("illegal base64 data at input byte {}", i));
    positions[n] = i;
    if (c == '=') {
      // Padding only in the last two places of a group, and only at the end.
      if (n < 2) return Fail(fmt::format("illegal base64 data at input byte {}", i));
      // The third place may be padding only if the fourth is too, so the lookahead skips line
      // breaks to find the second "=". "TQ=" alone or "TQ=a" fails at the first "=".
      if (n == 2) {
        size_t j = i + 1;
        while (j < text.size() && (text[j] == '\r' || text[j] == '\n')) ++j;
        if (j >= text.size() || text[j] != '=') {
          return Fail(fmt::format("illegal base64 data at input byte {}", i));
        }
      }
      quad[n++] = -2;
    } else {
      int v = Base64Value(c);
      if (v < 0 || (n == 3 && quad[2] == -2)) {
        return Fail(fmt::format("illegal base64 data at input byte {}", i));
      }
      quad[n++] = v;
    }
    if (n == 4) {
      // "TWE=" gives 19, 22, 4, -2: the first byte is 19 << 2 | 22 >> 4 = 77, the second (22 & 15)
      // << 4 | 4 >> 2 = 97, and the third is left out because quad[3] is negative.
      out.push_back(static_cast<uint8_t>(quad[0] << 2 | quad[1] >> 4));
      if (quad[2] >= 0) out.push_back(static_cast<uint8_t>((quad[1] & 0xf) << 4 | quad[2] >> 2));
      if (quad[3] >= 0) out.push_back(static_cast<uint8_t>((quad[2] & 0x3) << 6 | quad[3]));
      ended = quad[3] == -2;
      n = 0;
    }
  }
  if (n != 0) return Fail(fmt::format("illegal base64 data at input byte {}", positions[0]));
  return out;
}

// Finds a field's key in a map: exactly, else through the replacer and
// simple case folding. The replaced map keys are made once per map, on the
// first miss.
class KeyMatcher {
 public:
  // Only refers to obj and replacer, so both must outlive the matcher. The map must not change
  // meanwhile either, since replaced_ is tied to its entries by position.
  KeyMatcher(const json::object& obj, const TextReplacer* replacer)
      : obj_(obj), replacer_(replacer) {}

  // name becomes the replaced key when the slow search ran with a replacer.
  const json::value* Find(std::string& name) {
    // An exact hit leaves name as it was given and costs no pass over the map.
    if (auto it = obj_.find(name); it != obj_.end()) return &it->value();
    if (replacer_) {
      // name is rewritten even if nothing is found, so paths and missing-key messages show the
      // replaced form. With "_" to "-", the name "log_level" becomes "log-level" and matches a map
      // key "Log_Level", which was replaced by "Log-Level".
      name = replacer_->Replace(name);
      if (!replaced_) {
        replaced_.emplace();
        replaced_->reserve(obj_.size());
        for (const auto& kv : obj_) replaced_->push_back(replacer_->Replace(kv.key()));
      }
    }
    size_t i = 0;
    for (const auto& kv : obj_) {
      std::string_view key = replaced_ ? std::string_view((*replaced_)[i]) : std::string_view(kv.key());
      // If several keys fold alike, the first in map order wins. The pointer goes into obj_ itself
      // and is not a copy.
      if (EqualFold(key, name)) return &(obj_.begin() + i)->value();
      ++i;
    }
    return nullptr;
  }

 private:
  const json::object& obj_;
  const TextReplacer* replacer_;
  std::optional<std::vector<std::string>> replaced_;
};

// The nested-record walk: squashed records join breadth-first, every field is
// optional, and failures are collected.
Status DecodeFromMap(const DecodeContext& ctx, std::string_view path, const json::object& obj,
                     const RecordInfo& info, void* record) {
  const DecoderOption& option = ctx.Option();
  std::vector<Error> errors;
  struct Listed {
    const FieldInfo* field;
    void* target;
    std::string_view name;
  };
  std::vector<Listed> fields;
  // The queue puts a record's own fields ahead of those squashed into it. Squashed fields read
  // from the same obj, so two fields with one name both receive that key's value.
  std::deque<std::pair<const RecordInfo*, void*>> queue{{&info, record}};
  while (!queue.empty()) {
    // The pair is copied out, since pop_front destroys the element and the push below may add
    // others.
    auto [ri, r] = queue.front();
    queue.pop_front();
    for (const FieldInfo& f : ri->fields) {
      TagParts tag = SplitTag(TagFor(f.tags, option.TagKey).value_or(""));
      // Squash is tested before the name, so a squashed record joins even when its tag name is
      // "-".
      if (tag.has_options && HasOption(tag.options, "squash")) {
        if (f.ops->record) {
          queue.emplace_back(&f.ops->record(), f.get(r));
        } else {
          errors.push_back(Error::New(
              fmt::format("{}: unsupported type for squash: {}", f.name, f.ops->kind)));
        }
        continue;
      }
      fields.push_back({&f, f.get(r), tag.name.empty() ? f.name : tag.name});
    }
  }
  KeyMatcher matcher(obj, option.KeyReplacer);
  for (const Listed& l : fields) {
    if (l.name == "-") continue;
    // A copy, because Find may rewrite it, and the path should carry the rewritten key.
    std::string name(l.name);
    const json::value* v = matcher.Find(name);
    // A missing key leaves the target as it was. A null value is found and passed on to the decode
    // op, unlike in DecodeTop.
    if (!v) continue;
    std::string sub = path.empty() ? name : fmt::format("{}.{}", path, name);
    if (Status st = l.field->ops->decode(ctx, sub, *v, l.target); !st) {
      // The walk goes on after a failure, so the other fields are still written although the
      // record as a whole fails.
      errors.push_back(st.error());
    }
  }
  if (!errors.empty()) return Fail(JoinCollected(std::move(errors)));
  return {};
}

}  // namespace

Error Unconvertible(std::string_view path, std::string_view type_name, const json::value& src) {
  return Error::New(fmt::format("'{}' expected type '{}', got unconvertible type '{}'", path,
                                type_name, SourceTypeName(src)));
}

Error TextParseError(std::string_view path, std::string_view type_name, const Error& cause) {
  return Errorf("cannot parse '{}' as {}: {}", path, type_name, cause);
}

Error NotASlice(std::string_view path) {
  return Error::New(fmt::format("'{}' is not a slice", path));
}

Error NullElement(std::string_view path) {
  return Error::New(fmt::format("'{}' can not be null", path));
}

Error ExpectedMap(std::string_view path, const json::value& src) {
  return Error::New(fmt::format("'{}' expected a map, got '{}'", path, SourceTypeName(src)));
}

Error NullEntry(std::string_view path) { return Error::New(fmt::format("filed {} invalid", path)); }

// The joined text is finished before the vector is moved into Wrap; messages "a" and "b" give
// "a,b".
Error JoinCollected(std::vector<Error> errors) {
  std::string text;
  for (size_t i = 0; i < errors.size(); ++i) {
    if (i) text.push_back(',');
    text += errors[i].Message();
  }
  return Error::Wrap(std::move(text), std::move(errors));
}

// List elements and map entries are shown in brackets, record fields after a dot, so a path may
// read "list[2].name".
std::string ElementPath(std::string_view path, size_t index) {
  return fmt::format("{}[{}]", path, index);
}

std::string EntryPath(std::string_view path, std::string_view key) {
  return fmt::format("{}[{}]", path, key);
}

// Gives a string in both modes, but a number only in weak mode: the integer 15 becomes "15" and
// the double 1.5 becomes "1.5E+00". An empty result means the value has no text form here, as with
// bool, null, lists and maps, and the caller words the error.
std::optional<std::string> TextOf(const DecodeContext& ctx, const json::value& src) {
  switch (src.kind()) {
    case json::kind::string:
      return std::string(src.get_string());
    case json::kind::int64:
      if (ctx.Weak()) return std::to_string(src.get_int64());
      break;
    case json::kind::uint64:
      if (ctx.Weak()) return std::to_string(src.get_uint64());
      break;
    case json::kind::double_:
      if (ctx.Weak()) return ExponentText(src.get_double());
      break;
    default:
      break;
  }
  return std::nullopt;
}

// Weak mode adds integers, where any value but 0 is true. Texts such as "true" and doubles are
// refused in both modes.
Status DecodeBool(const DecodeContext& ctx, std::string_view path, const json::value& src,
                  bool& out) {
  if (src.is_bool()) {
    out = src.get_bool();
  } else if (ctx.Weak() && src.is_int64()) {
    out = src.get_int64() != 0;
  } else if (ctx.Weak() && src.is_uint64()) {
    out = src.get_uint64() != 0;
  } else {
    return Fail(Unconvertible(path, "bool", src));
  }
  return {};
}

// Writes out only on success. bits is the width of the real target, so that a caller can narrow
// the int64_t afterwards without losing anything; 8 bits allow -128 to 127.
Status DecodeSigned(const DecodeContext& ctx, std::string_view path, const json::value& src,
                    int64_t& out, int bits, std::string_view type_name) {
  // 64 bits are handled apart, as shifting by 63 would leave the range of int64_t. min is taken
  // from max for the same reason.
  const int64_t max = bits >= 64 ? std::numeric_limits<int64_t>::max()
                                 : (int64_t{1} << (bits - 1)) - 1;
  const int64_t min = -max - 1;
  switch (src.kind()) {
    case json::kind::int64: {
      int64_t v = src.get_int64();
      if (v < min || v > max) return Fail(OutOfRange(path, std::to_string(v), type_name));
      out = v;
      return {};
    }
    case json::kind::uint64: {
      if (!ctx.Weak()) break;
      uint64_t v = src.get_uint64();
      if (v > static_cast<uint64_t>(max)) return Fail(OutOfRange(path, std::to_string(v), type_name));
      out = static_cast<int64_t>(v);
      return {};
    }
    case json::kind::double_: {
      if (!ctx.Weak()) break;
      // Truncating comes before the range test, so for 8 bits 127.9 becomes 127 and passes, while
      // 128.0 fails. Not-a-number fails the comparison, and the negated condition makes that a
      // range error before the cast, which would be undefined for it.
      double d = std::trunc(src.get_double());
      // -2^(bits-1) <= d < 2^(bits-1), both bounds exact in a double.
      if (!(d >= static_cast<double>(min) && d < -static_cast<double>(min))) {
        return Fail(OutOfRange(path, FloatText(src.get_double()), type_name));
      }
      out = static_cast<int64_t>(d);
      return {};
    }
    case json::kind::string: {
      if (!ctx.Weak()) break;
      std::string_view text = src.get_string();
      auto r = ParseIntText(text, true);
      if (!r) return Fail(CannotParse(path, r.error()));
      // The negative side reaches one further: for 8 bits "-128" passes and "128" does not.
      uint64_t limit = r->negative ? static_cast<uint64_t>(max) + 1 : static_cast<uint64_t>(max);
      if (r->magnitude > limit) return Fail(CannotParse(path, RangeError(text)));
      // The negation is done on unsigned values, so a magnitude of 2^63 becomes the smallest
      // int64_t without signed overflow.
      out = r->negative ? static_cast<int64_t>(0 - r->magnitude) : static_cast<int64_t>(r->magnitude);
      return {};
    }
    default:
      break;
  }
  return Fail(Unconvertible(path, type_name, src));
}

// The counterpart of DecodeSigned, with uint64 as the kind accepted in both modes and out again
// written only on success.
Status DecodeUnsigned(const DecodeContext& ctx, std::string_view path, const json::value& src,
                      uint64_t& out, int bits, std::string_view type_name) {
  // Shifting a 64-bit value by 64 is undefined, so the full width is handled apart; 16 bits give
  // 65535.
  const uint64_t max = bits >= 64 ? std::numeric_limits<uint64_t>::max()
                                  : (uint64_t{1} << bits) - 1;
  switch (src.kind()) {
    case json::kind::uint64: {
      uint64_t v = src.get_uint64();
      if (v > max) return Fail(OutOfRange(path, std::to_string(v), type_name));
      out = v;
      return {};
    }
    case json::kind::int64: {
      if (!ctx.Weak()) break;
      int64_t v = src.get_int64();
      // The sign is tested first, because the cast alone would turn -1 into 2^64-1, which is
      // within the limit for 64 bits.
      if (v < 0 || static_cast<uint64_t>(v) > max) {
        return Fail(OutOfRange(path, std::to_string(v), type_name));
      }
      out = static_cast<uint64_t>(v);
      return {};
    }
    case json::kind::double_: {
      if (!ctx.Weak()) break;
      double d = std::trunc(src.get_double());
      // 0 <= d < 2^bits; -0.5 truncates to zero and is accepted.
      double limit = std::ldexp(1.0, bits);
      // The limit is 2^bits and not max, since 2^64-1 has no exact double and would round up to
      // 2^64. Not-a-number is turned away here too.
      if (!(d >= 0 && d < limit)) return Fail(OutOfRange(path, FloatText(src.get_double()), type_name));
      out = static_cast<uint64_t>(d);
      return {};
    }
    case json::kind::string: {
      if (!ctx.Weak()) break;
      std::string_view text = src.get_string();
      // Signs are not allowed, so "-1" and "+5" fail as syntax errors, not as range errors.
      auto r = ParseIntText(text, false);
      if (!r) return Fail(CannotParse(path, r.error()));
      if (r->magnitude > max) return Fail(CannotParse(path, RangeError(text)));
      out = r->magnitude;
      return {};
    }
    default:
      break;
  }
  return Fail(Unconvertible(path, type_name, src));
}

// With single set, the value is rounded to float and widened again, so a caller can store it in a
// float without further change: 0.1 comes out as about 0.100000001.
Status DecodeFloat(const DecodeContext& ctx, std::string_view path, const json::value& src,
                   double& out, bool single, std::string_view type_name) {
  switch (src.kind()) {
    case json::kind::double_:
      out = single ? static_cast<double>(static_cast<float>(src.get_double())) : src.get_double();
      return {};
    case json::kind::uint64:
      out = single ? static_cast<double>(static_cast<float>(src.get_uint64()))
                   : static_cast<double>(src.get_uint64());
      return {};
    case json::kind::int64:
      if (!ctx.Weak()) break;
      out = single ? static_cast<double>(static_cast<float>(src.get_int64()))
                   : static_cast<double>(src.get_int64());
      return {};
    case json::kind::string: {
      if (!ctx.Weak()) break;
      auto r = ParseFloatText(src.get_string(), single);
      if (!r) return Fail(CannotParse(path, r.error()));
      out = *r;
      return {};
    }
    default:
      break;
  }
  return Fail(Unconvertible(path, type_name, src));
}

Status DecodeString(const DecodeContext& ctx, std::string_view path, const json::value& src,
                    std::string& out) {
  if (src.is_string()) {
    out = src.get_string();
    return {};
  }
  if (auto text = TextOf(ctx, src)) {
    out = std::move(*text);
    return {};
  }
  return Fail(Unconvertible(path, "string", src));
}

// Decodes into a separate vector first, so out keeps its old contents if the text is invalid.
Status DecodeBytes(std::string_view path, std::string_view base64, std::vector<uint8_t>& out) {
  auto bytes = DecodeBase64(base64);
  if (!bytes) return Fail(Errorf("try decode '{}' by base64 error: {}", path, bytes.error()));
  out = std::move(*bytes);
  return {};
}

// info must describe the record that out points to, as the fields are reached through untyped
// pointers. Null is no object and fails as "got 'null'".
Status DecodeRecord(const DecodeContext& ctx, std::string_view path, const json::value& src,
                    const RecordInfo& info, void* out) {
  if (!src.is_object()) return Fail(ExpectedMap(path, src));
  return DecodeFromMap(ctx, path, src.get_object(), info, out);
}

}  // namespace detail

// Works through the fields in table order and returns at the first failure, so dst may be left
// partly filled.
Status Decoder::DecodeTop(const json::object& src, const RecordInfo& info, void* dst) const {
  if (!dst) return Fail("decode must recive a ptr struct");
  DecodeContext ctx(option_);
  // One matcher serves all top fields, so the map's keys are replaced at most once.
  detail::KeyMatcher matcher(src, option_.KeyReplacer);
  for (const FieldInfo& f : info.fields) {
    if (f.embedded) {
      // An embedded record reads from src itself, not from an object nested in it. Its fields are
      // optional here, and f.name serves only as the start of error paths. The field's ops must
      // provide record.
      if (Status st = detail::DecodeFromMap(ctx, f.name, src, f.ops->record(), f.get(dst)); !st) {
        return st;
      }
      continue;
    }
    detail::TagParts tag = detail::SplitTag(detail::TagFor(f.tags, option_.TagKey).value_or(""));
    bool omitempty = tag.has_options && tag.options == "omitempty";
    if (tag.name == "-") continue;
    std::string key(tag.name);
    const json::value* v = matcher.Find(key);
    // Null counts as missing: it is an error for a required field, and with omitempty the field
    // keeps the value it had.
    if (v && !v->is_null()) {
      if (Status st = f.ops->decode(ctx, key, *v, f.get(dst)); !st) return st;
    } else if (!omitempty) {
      return Fail(fmt::format("key '{}' missing", key));
    }
  }
  return {};
}

}  // namespace tarvok::common::structure

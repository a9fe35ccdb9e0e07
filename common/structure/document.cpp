/*
 * Fills a record in place from an already parsed document. DecodeDocumentTop checks the document
 * itself and hands its mapping to DocumentFields, which walks the record's field table, looks up
 * one key per field and passes the value found to that field's own decode operation. The scalar
 * functions each accept a fixed set of value kinds, check the range and write the output only on
 * success. A failure is returned at once with the dotted path of the value, and fields decoded
 * before it keep their new values.
 */
#include "common/structure/document.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "common/structure/tag.h"

namespace tarvok::common::structure::detail {

namespace json = boost::json;

namespace {

Error OutOfRange(std::string_view path, std::string_view value, std::string_view type_name) {
  return Error::New(fmt::format("'{}' value {} out of range for type '{}'", path, value, type_name));
}

Status DocumentFields(const DecodeContext& ctx, std::string_view path, const json::object& obj,
                      const RecordInfo& info, void* record) {
  for (const FieldInfo& f : info.fields) {
    void* target = f.get(record);
    if (f.embedded) {
      // An embedded base shares the mapping and the path of its owner, and its tag is not looked
      // at.
      if (Status st = DocumentFields(ctx, path, obj, f.ops->record(), target); !st) return st;
      continue;
    }
    TagParts tag = SplitTag(TagFor(f.tags, ctx.Option().TagKey).value_or(""));
    if (tag.name == "-") continue;
    // The option takes effect only for a field type that has a record function; any other type
    // goes on to the key lookup below.
    if (tag.has_options && HasOption(tag.options, "inline") && f.ops->record) {
      if (Status st = DocumentFields(ctx, path, obj, f.ops->record(), target); !st) return st;
      continue;
    }
    std::string_view name = tag.name.empty() ? f.name : tag.name;
    auto it = obj.find(name);
    // A missing key leaves the target untouched, which is how defaults already in the record
    // survive.
    if (it == obj.end()) continue;
    // The path grows only here: under "dns" the key "ipv6-timeout" gives "dns.ipv6-timeout", while
    // a top-level key gets no leading dot.
    std::string sub = path.empty() ? std::string(name) : fmt::format("{}.{}", path, name);
    if (Status st = f.ops->decode(ctx, sub, it->value(), target); !st) return st;
  }
  return {};
}

}  // namespace

const DecodeContext& KeyContext() {
  // Declared before kContext, which is built from it, so it also outlives it.
  static const DecoderOption kOption{.TagKey = "", .WeaklyTyped = true, .KeyReplacer = nullptr};
  static const DecodeContext kContext(kOption);
  return kContext;
}

// Gives the text of a scalar; null, lists and mappings have none and give nullopt.
std::optional<std::string> DocumentText(const json::value& src) {
  switch (src.kind()) {
    case json::kind::string: return std::string(src.get_string());
    case json::kind::int64: return std::to_string(src.get_int64());
    case json::kind::uint64: return std::to_string(src.get_uint64());
    case json::kind::double_: return fmt::format("{}", src.get_double());
    case json::kind::bool_: return std::string(src.get_bool() ? "true" : "false");
    default: return std::nullopt;
  }
}

Status DocumentBool(std::string_view path, const json::value& src, bool& out) {
  if (src.is_bool()) {
    out = src.get_bool();
    return {};
  }
  if (src.is_string()) {
    // The YAML 1.1 words, which older configuration files still use.
    static constexpr std::string_view kTrue[] = {"y", "Y", "yes", "Yes", "YES", "on", "On", "ON"};
    static constexpr std::string_view kFalse[] = {"n", "N", "no", "No", "NO", "off", "Off", "OFF"};
    std::string_view s = src.get_string();
    // The comparison is exact, so "yEs" is in neither list, and text such as "true" ends in the
    // error below.
    bool yes = std::find(std::begin(kTrue), std::end(kTrue), s) != std::end(kTrue);
    bool no = std::find(std::begin(kFalse), std::end(kFalse), s) != std::end(kFalse);
    if (yes || no) {
      out = yes;
      return {};
    }
  }
  return Fail(Unconvertible(path, "bool", src));
}

Status DocumentSigned(std::string_view path, const json::value& src, int64_t& out, int bits,
                      std::string_view type_name) {
  const int64_t max = bits >= 64 ? std::numeric_limits<int64_t>::max()
                                 : (int64_t{1} << (bits - 1)) - 1;
  // Written as -max - 1 so that 64 bits do not overflow; 16 bits give -32768 to 32767.
  const int64_t min = -max - 1;
  if (src.is_int64()) {
    int64_t v = src.get_int64();
    if (v < min || v > max) return Fail(OutOfRange(path, std::to_string(v), type_name));
    out = v;
    return {};
  }
  if (src.is_uint64()) {
    uint64_t v = src.get_uint64();
    // The range is checked before the cast, since a value above the int64 maximum would turn
    // negative.
    if (v > static_cast<uint64_t>(max)) return Fail(OutOfRange(path, std::to_string(v), type_name));
    out = static_cast<int64_t>(v);
    return {};
  }
  // Only doubles without a fraction count as integers: 7892.0 passes, 1.5 does not, and neither
  // does NaN, which is unequal to itself.
  if (src.is_double() && src.get_double() == std::trunc(src.get_double())) {
    double d = src.get_double();
    // The upper bound is exclusive and uses -min, a power of two that a double holds exactly. The
    // 64-bit max would round up to 2^63 and let through a value the cast cannot represent.
    if (!(d >= static_cast<double>(min) && d < -static_cast<double>(min))) {
      return Fail(OutOfRange(path, fmt::format("{}", d), type_name));
    }
    out = static_cast<int64_t>(d);
    return {};
  }
  return Fail(Unconvertible(path, type_name, src));
}

Status DocumentUnsigned(std::string_view path, const json::value& src, uint64_t& out, int bits,
                        std::string_view type_name) {
  const uint64_t max = bits >= 64 ? std::numeric_limits<uint64_t>::max()
                                  : (uint64_t{1} << bits) - 1;
  if (src.is_int64() || src.is_uint64()) {
    // The sign is noted before the cast, because -1 becomes 18446744073709551615, which would pass
    // as a 64-bit value.
    bool negative = src.is_int64() && src.get_int64() < 0;
    uint64_t v = src.is_int64() ? static_cast<uint64_t>(src.get_int64()) : src.get_uint64();
    if (negative || v > max) {
      return Fail(OutOfRange(path, negative ? std::to_string(src.get_int64()) : std::to_string(v),
                             type_name));
    }
    out = v;
    return {};
  }
  if (src.is_double() && src.get_double() == std::trunc(src.get_double())) {
    double d = src.get_double();
    // For 16 bits the limit is 65536, so 65535.0 fits and 65536.0 fails.
    if (!(d >= 0 && d < std::ldexp(1.0, bits))) {
      return Fail(OutOfRange(path, fmt::format("{}", d), type_name));
    }
    out = static_cast<uint64_t>(d);
    return {};
  }
  return Fail(Unconvertible(path, type_name, src));
}

Status DocumentFloat(std::string_view path, const json::value& src, double& out, bool single,
                     std::string_view type_name) {
  double d = 0;
  if (src.is_double()) {
    d = src.get_double();
  } else if (src.is_int64()) {
    d = static_cast<double>(src.get_int64());
  } else if (src.is_uint64()) {
    d = static_cast<double>(src.get_uint64());
  } else {
    return Fail(Unconvertible(path, type_name, src));
  }
  // Rounds to float precision while still handing back a double.
  out = single ? static_cast<double>(static_cast<float>(d)) : d;
  return {};
}

Status DocumentString(std::string_view path, const json::value& src, std::string& out) {
  if (auto text = DocumentText(src)) {
    out = std::move(*text);
    return {};
  }
  return Fail(Unconvertible(path, "string", src));
}

Status DocumentRecord(const DecodeContext& ctx, std::string_view path, const json::value& src,
                      const RecordInfo& info, void* out) {
  // Null is not an object either and fails here, so a null that should keep the record must be
  // handled before this call.
  if (!src.is_object()) return Fail(Unconvertible(path, info.name, src));
  return DocumentFields(ctx, path, src.get_object(), info, out);
}

Status DecodeDocumentTop(const json::value& doc, const RecordInfo& info, void* out,
                         std::string_view tag_key) {
  if (!out) return Fail("decode must recive a ptr struct");
  // Has to come before the mapping check, which would otherwise reject an empty document.
  if (doc.is_null()) return {};
  if (!doc.is_object()) {
    return Fail(fmt::format("the document is a {}, not a mapping",
                            doc.is_array() ? "list" : "single value"));
  }
  DecoderOption option{.TagKey = std::string(tag_key)};
  DecodeContext ctx(option, true);
  return DocumentFields(ctx, "", doc.get_object(), info, out);
}

}  // namespace tarvok::common::structure::detail

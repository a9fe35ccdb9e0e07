// Option records and their field tables.
//
// Every option record the configuration describes (proxies, groups,
// providers, inbounds, DNS, ...) is a plain struct declared once, with one
// field table beside it. The table drives the tagged decoder (decoder.h), the
// JSON writer (json.h) and equality (the operator== the table declares):
//
//   struct BasicOption {
//     bool TFO = false;
//     std::string Interface;
//   };
//   TARVOK_RECORD(BasicOption,
//                 (TFO, "tfo,omitempty"),
//                 (Interface, "interface-name,omitempty"))
//
//   struct ShadowSocksOption : BasicOption {
//     std::string Name;
//     uint16_t Port = 0;
//     std::optional<std::vector<std::string>> Alpn;   // absent: JSON null
//     boost::json::object PluginOpts;                 // a loose mapping
//   };
//   TARVOK_RECORD(ShadowSocksOption,
//                 (embed, BasicOption),
//                 (Name, "name"),
//                 (Port, "port"),
//                 (Alpn, "alpn,omitempty"),
//                 (PluginOpts, "plugin-opts,omitempty"))
//
// Entries are visited in table order. (Member, "tags") is a field; (Member)
// one without tags; (embed, Base) a base class whose fields are embedded (the
// decoder fills them from the same map; the JSON writer flattens them).
// TARVOK_RECORD goes in the record's namespace, after the records its fields
// use, and declares operator== for the record (do not default another one).
//
// Tags: space-separated parts, each "key:value" for one tag key ("proxy",
// "obfs", "group", "json", ...) or a bare value that applies to every key
// without a part of its own. A value is name[,option...]: "name,omitempty",
// ",squash", "-". So "server" serves every decoder and the JSON writer alike,
// "rules json:rule" decodes key rules and writes "rule", and
// "proxy:host obfs:host" is seen only by those two decoders.
//
// The table also serves whole-document decoding (document.h), which reads
// the same tags under its own key ("yaml" by default).
//
// Field types (each needs an operator==; records get theirs from the table):
// bool, every integer width, float, double, std::string,
// std::vector<T> (std::vector<uint8_t> also from base64 text), std::map,
// std::unordered_map and OrderedMap of K to T, std::optional<T>, records,
// boost::json::value (any value, kept as it is), boost::json::object (a loose
// mapping), enums (as their integer, or through the text hooks below), and
// custom types through hooks found by argument-dependent lookup:
//   Status UnmarshalText(T&, std::string_view)   (or a member UnmarshalText)
//   std::string MarshalText(const T&)            (or a member MarshalText)
//   Status CustomDecode(const DecodeContext&, std::string_view path,
//                       const boost::json::value&, T&)
//   boost::json::value CustomEncode(const T&)
// A custom type needs both Custom hooks. Hooks decode the values inside their
// own through DecodeValue with the context they were given, so the rules of
// the running decoder apply.
//
// New values that the decoder creates (list elements, map entries, the value
// of an empty optional) start as T{}, so a record's member initialisers apply
// to them.
#pragma once

#include <algorithm>
#include <concepts>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <typeinfo>
#include <utility>
#include <vector>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "common/structure/ordered_map.h"
#include "lib/runtime/error.h"

namespace tarvok::common::structure {

// Replaces texts in keys before the case-insensitive key match.
class TextReplacer {
 public:
  // Pairs of old and new text. At each position of the input the first pair
  // whose old text matches there is applied; matches do not overlap.
  explicit TextReplacer(std::vector<std::pair<std::string, std::string>> pairs);
  std::string Replace(std::string_view text) const;

 private:
  std::vector<std::pair<std::string, std::string>> pairs_;
};

struct DecoderOption {
  // The tag key whose tags this decoder reads.
  std::string TagKey;
  // Booleans, numbers and texts convert into one another (see decoder.h).
  bool WeaklyTyped = false;
  // Applied to field keys and map keys before the case-insensitive match;
  // must outlive the decoder (DefaultKeyReplacer() does).
  const TextReplacer* KeyReplacer = nullptr;
};

// What one decoding call passes down to every value: the decoder's options,
// and whether the rules are those of the tagged decoder (decoder.h) or of
// whole-document decoding (document.h).
class DecodeContext {
 public:
  explicit DecodeContext(const DecoderOption& option, bool document = false)
      : option_(&option), document_(document) {}
  const DecoderOption& Option() const { return *option_; }
  bool Weak() const { return option_->WeaklyTyped; }
  bool Document() const { return document_; }

 private:
  const DecoderOption* option_;
  bool document_;
};

struct TypeOps;

struct FieldInfo {
  std::string_view name;  // the declared member name; for embed, the base's name
  std::string_view tags;
  bool embedded = false;
  const TypeOps* ops = nullptr;
  void* (*get)(void* record) = nullptr;
  const void* (*cget)(const void* record) = nullptr;
};

struct RecordInfo {
  std::string_view name;
  std::span<const FieldInfo> fields;
};

// Operations on the C++ type of a field, so that the walks over a table are
// ordinary code rather than templates.
struct TypeOps {
  std::string (*name)();
  std::string_view kind;
  const RecordInfo& (*record)();  // null unless the type is a record
  Status (*decode)(const DecodeContext&, std::string_view path, const boost::json::value&,
                   void* out);
  boost::json::value (*encode)(const void* value);
  bool (*equal)(const void* a, const void* b);
  bool (*empty)(const void* value);  // what "omitempty" leaves out
};

template <typename T>
struct RecordTag {};

template <typename T>
concept Record = requires {
  { TarvokRecordOf(RecordTag<T>{}) } -> std::same_as<const RecordInfo&>;
};

template <Record T>
const RecordInfo& RecordOf() {
  return TarvokRecordOf(RecordTag<T>{});
}

template <typename T>
concept TextUnmarshaler = requires(T& t, std::string_view s) {
  { t.UnmarshalText(s) } -> std::same_as<Status>;
} || requires(T& t, std::string_view s) {
  { UnmarshalText(t, s) } -> std::same_as<Status>;
};

template <typename T>
concept TextMarshaler = requires(const T& t) {
  { t.MarshalText() } -> std::convertible_to<std::string>;
} || requires(const T& t) {
  { MarshalText(t) } -> std::convertible_to<std::string>;
};

template <typename T>
concept CustomCodec = requires(const DecodeContext& c, std::string_view p,
                               const boost::json::value& v, T& t, const T& ct) {
  { CustomDecode(c, p, v, t) } -> std::same_as<Status>;
  { CustomEncode(ct) } -> std::same_as<boost::json::value>;
};

namespace detail {

template <typename T>
struct IsOptional : std::false_type {};
template <typename T>
struct IsOptional<std::optional<T>> : std::true_type {};
template <typename T>
struct IsVector : std::false_type {};
template <typename T, typename A>
struct IsVector<std::vector<T, A>> : std::true_type {};
template <typename T>
struct IsOrderedMap : std::false_type {};
template <typename T>
struct IsOrderedMap<OrderedMap<T>> : std::true_type {};

template <typename T>
concept Optional = IsOptional<T>::value;
template <typename T>
concept List = IsVector<T>::value;
template <typename T>
concept Map = !std::same_as<T, boost::json::object> && requires {
  typename T::key_type;
  typename T::mapped_type;
} && requires(T& m, typename T::key_type k, typename T::mapped_type v) {
  m.insert_or_assign(std::move(k), std::move(v));
};
template <typename T>
concept Integer = std::integral<T> && !std::same_as<T, bool>;

// Non-template steps (decoder.cpp, json.cpp, record.cpp).
std::string ShortTypeName(const std::type_info& type);
Status DecodeBool(const DecodeContext& ctx, std::string_view path, const boost::json::value& src,
                  bool& out);
Status DecodeSigned(const DecodeContext& ctx, std::string_view path,
                    const boost::json::value& src, int64_t& out, int bits,
                    std::string_view type_name);
Status DecodeUnsigned(const DecodeContext& ctx, std::string_view path,
                      const boost::json::value& src, uint64_t& out, int bits,
                      std::string_view type_name);
Status DecodeFloat(const DecodeContext& ctx, std::string_view path, const boost::json::value& src,
                   double& out, bool single, std::string_view type_name);
Status DecodeString(const DecodeContext& ctx, std::string_view path,
                    const boost::json::value& src, std::string& out);
Status DecodeBytes(std::string_view path, std::string_view base64, std::vector<uint8_t>& out);
Status DecodeRecord(const DecodeContext& ctx, std::string_view path,
                    const boost::json::value& src, const RecordInfo& info, void* out);
// src converted by the rules for a text target; nullopt where they refuse.
std::optional<std::string> TextOf(const DecodeContext& ctx, const boost::json::value& src);
Error Unconvertible(std::string_view path, std::string_view type_name,
                    const boost::json::value& src);
Error TextParseError(std::string_view path, std::string_view type_name, const Error& cause);
Error NotASlice(std::string_view path);
Error NullElement(std::string_view path);
Error ExpectedMap(std::string_view path, const boost::json::value& src);
Error NullEntry(std::string_view path);
Error JoinCollected(std::vector<Error> errors);
std::string ElementPath(std::string_view path, size_t index);
std::string EntryPath(std::string_view path, std::string_view key);
boost::json::value EncodeRecord(const RecordInfo& info, const void* record);
boost::json::value EncodeFloat32(float v);
std::string EncodeBase64(const std::vector<uint8_t>& bytes);
bool EqualRecord(const RecordInfo& info, const void* a, const void* b);
// Whole-document steps (document.cpp).
Status DocumentBool(std::string_view path, const boost::json::value& src, bool& out);
Status DocumentSigned(std::string_view path, const boost::json::value& src, int64_t& out, int bits,
                      std::string_view type_name);
Status DocumentUnsigned(std::string_view path, const boost::json::value& src, uint64_t& out,
                        int bits, std::string_view type_name);
Status DocumentFloat(std::string_view path, const boost::json::value& src, double& out,
                     bool single, std::string_view type_name);
Status DocumentString(std::string_view path, const boost::json::value& src, std::string& out);
std::optional<std::string> DocumentText(const boost::json::value& src);
Status DocumentRecord(const DecodeContext& ctx, std::string_view path,
                      const boost::json::value& src, const RecordInfo& info, void* out);
// The context map keys other than texts are decoded in: weak, so that the
// text "1" gives the integer 1.
const DecodeContext& KeyContext();

template <typename T>
Status CallUnmarshalText(T& t, std::string_view text) {
  if constexpr (requires { t.UnmarshalText(text); }) {
    return t.UnmarshalText(text);
  } else {
    return UnmarshalText(t, text);
  }
}

template <typename T>
std::string CallMarshalText(const T& t) {
  if constexpr (requires { t.MarshalText(); }) {
    return t.MarshalText();
  } else {
    return MarshalText(t);
  }
}

}  // namespace detail

// The type's name in messages: "bool", "int16", "uint64", "float32",
// "string", "list<string>", "map<string,int64>", "optional<bool>", "any", a
// record's declared name, or another type's unqualified name.
template <typename T>
std::string TypeName() {
  using namespace detail;
  if constexpr (Record<T>) {
    return std::string(RecordOf<T>().name);
  } else if constexpr (std::same_as<T, bool>) {
    return "bool";
  } else if constexpr (std::is_enum_v<T> || CustomCodec<T> || TextUnmarshaler<T>) {
    return ShortTypeName(typeid(T));
  } else if constexpr (Integer<T>) {
    return (std::is_signed_v<T> ? "int" : "uint") + std::to_string(sizeof(T) * 8);
  } else if constexpr (std::floating_point<T>) {
    return sizeof(T) == 4 ? "float32" : "float64";
  } else if constexpr (std::same_as<T, std::string>) {
    return "string";
  } else if constexpr (std::same_as<T, boost::json::value>) {
    return "any";
  } else if constexpr (std::same_as<T, boost::json::object>) {
    return "map<string,any>";
  } else if constexpr (Optional<T>) {
    return "optional<" + TypeName<typename T::value_type>() + ">";
  } else if constexpr (List<T>) {
    return "list<" + TypeName<typename T::value_type>() + ">";
  } else if constexpr (Map<T>) {
    return "map<" + TypeName<typename T::key_type>() + "," + TypeName<typename T::mapped_type>() +
           ">";
  } else {
    return ShortTypeName(typeid(T));
  }
}

// The kind of a type, as the squash message names it.
template <typename T>
constexpr std::string_view KindName() {
  using namespace detail;
  if constexpr (std::same_as<T, bool>) {
    return "bool";
  } else if constexpr (std::is_enum_v<T>) {
    return std::is_signed_v<std::underlying_type_t<T>> ? "int" : "uint";
  } else if constexpr (Integer<T>) {
    return std::is_signed_v<T> ? "int" : "uint";
  } else if constexpr (std::floating_point<T>) {
    return "float";
  } else if constexpr (std::same_as<T, std::string>) {
    return "string";
  } else if constexpr (std::same_as<T, boost::json::value>) {
    return "any";
  } else if constexpr (std::same_as<T, boost::json::object> || Map<T>) {
    return "map";
  } else if constexpr (Optional<T>) {
    return "optional";
  } else if constexpr (List<T>) {
    return "list";
  } else if constexpr (Record<T>) {
    return "record";
  } else {
    return "custom";
  }
}

// Decodes src into out by the rules of ctx (decoder.h or document.h); path
// names the value in messages. Hooks call it for the values inside their own.
template <typename T>
Status DecodeValue(const DecodeContext& ctx, std::string_view path, const boost::json::value& src,
                   T& out);

namespace detail {

template <Integer T>
Status DecodeInteger(const DecodeContext& ctx, std::string_view path,
                     const boost::json::value& src, T& out, std::string_view type_name) {
  if constexpr (std::is_signed_v<T>) {
    int64_t v = 0;
    Status st = DecodeSigned(ctx, path, src, v, sizeof(T) * 8, type_name);
    if (st) out = static_cast<T>(v);
    return st;
  } else {
    uint64_t v = 0;
    Status st = DecodeUnsigned(ctx, path, src, v, sizeof(T) * 8, type_name);
    if (st) out = static_cast<T>(v);
    return st;
  }
}

template <typename E, typename A>
Status DecodeList(const DecodeContext& ctx, std::string_view path, const boost::json::value& src,
                  std::vector<E, A>& out) {
  if constexpr (std::same_as<E, uint8_t>) {
    if (src.is_string()) return DecodeBytes(path, src.get_string(), out);
  }
  if (!src.is_array()) return Fail(NotASlice(path));
  const boost::json::array& arr = src.get_array();
  std::vector<E, A> items;
  items.reserve(arr.size());
  for (size_t i = 0; i < arr.size(); ++i) {
    E item{};
    if (arr[i].is_null()) {
      constexpr bool kNullable = List<E> || Map<E> || std::same_as<E, boost::json::object>;
      if (!ctx.Weak() && !kNullable) return Fail(NullElement(ElementPath(path, i)));
    } else if (Status st = DecodeValue(ctx, ElementPath(path, i), arr[i], item); !st) {
      return st;
    }
    items.push_back(std::move(item));
  }
  out = std::move(items);
  return {};
}

// Entries go into the existing map (so entries set beforehand stay unless
// overwritten); a failing entry is left out and the walk goes on.
template <typename M>
Status DecodeMap(const DecodeContext& ctx, std::string_view path, const boost::json::value& src,
                 M& out) {
  if (!src.is_object()) return Fail(ExpectedMap(path, src));
  std::vector<Error> errors;
  for (const auto& kv : src.get_object()) {
    std::string entry = EntryPath(path, kv.key());
    using Key = std::conditional_t<std::same_as<M, boost::json::object>, std::string,
                                   typename M::key_type>;
    using Value = typename M::mapped_type;
    Key key{};
    bool key_ok = true;
    if constexpr (std::same_as<Key, std::string>) {
      key = kv.key();
    } else if (Status st = DecodeValue(ctx, entry, boost::json::value(kv.key()), key); !st) {
      errors.push_back(st.error());
      key_ok = false;
    }
    if (kv.value().is_null()) {
      errors.push_back(NullEntry(entry));
      continue;
    }
    Value value{};
    if (Status st = DecodeValue(ctx, entry, kv.value(), value); !st) {
      errors.push_back(st.error());
      continue;
    }
    if (key_ok) out.insert_or_assign(std::move(key), std::move(value));
  }
  if (!errors.empty()) return Fail(JoinCollected(std::move(errors)));
  return {};
}

template <typename T>
Status DecodeKind(const DecodeContext& ctx, std::string_view path, const boost::json::value& src,
                  T& out) {
  if constexpr (std::same_as<T, bool>) {
    return DecodeBool(ctx, path, src, out);
  } else if constexpr (std::is_enum_v<T>) {
    auto raw = static_cast<std::underlying_type_t<T>>(out);
    Status st = DecodeInteger(ctx, path, src, raw, TypeName<T>());
    if (st) out = static_cast<T>(raw);
    return st;
  } else if constexpr (Integer<T>) {
    return DecodeInteger(ctx, path, src, out, TypeName<T>());
  } else if constexpr (std::floating_point<T>) {
    static_assert(sizeof(T) <= sizeof(double), "long double fields are not supported");
    double d = 0;
    Status st = DecodeFloat(ctx, path, src, d, sizeof(T) == 4, TypeName<T>());
    if (st) out = static_cast<T>(d);
    return st;
  } else if constexpr (std::same_as<T, std::string>) {
    return DecodeString(ctx, path, src, out);
  } else if constexpr (std::same_as<T, boost::json::value>) {
    out = src;
    return {};
  } else if constexpr (std::same_as<T, boost::json::object> || Map<T>) {
    return DecodeMap(ctx, path, src, out);
  } else if constexpr (List<T>) {
    return DecodeList(ctx, path, src, out);
  } else if constexpr (Record<T>) {
    return DecodeRecord(ctx, path, src, RecordOf<T>(), &out);
  } else if constexpr (TextUnmarshaler<T>) {
    // Only text reaches a type that reads nothing but text.
    return Fail(Unconvertible(path, TypeName<T>(), src));
  } else {
    static_assert(sizeof(T) == 0, "type not supported by the record decoder");
  }
}

template <typename K>
std::string KeyText(const K& key) {
  if constexpr (std::same_as<K, std::string>) {
    return key;
  } else if constexpr (TextMarshaler<K>) {
    return CallMarshalText(key);
  } else if constexpr (std::is_enum_v<K>) {
    return std::to_string(static_cast<std::underlying_type_t<K>>(key));
  } else if constexpr (Integer<K>) {
    return std::to_string(key);
  } else {
    static_assert(sizeof(K) == 0, "map keys must be texts, integers or text types");
  }
}

}  // namespace detail

namespace detail {

template <Integer T>
Status DocumentInteger(std::string_view path, const boost::json::value& src, T& out,
                       std::string_view type_name) {
  if constexpr (std::is_signed_v<T>) {
    int64_t v = 0;
    Status st = DocumentSigned(path, src, v, sizeof(T) * 8, type_name);
    if (st) out = static_cast<T>(v);
    return st;
  } else {
    uint64_t v = 0;
    Status st = DocumentUnsigned(path, src, v, sizeof(T) * 8, type_name);
    if (st) out = static_cast<T>(v);
    return st;
  }
}

// Whole-document rules (document.h): lists and maps are replaced whole, a
// null value empties them, text hooks report their own errors unchanged.
template <typename T>
Status DocumentValue(const DecodeContext& ctx, std::string_view path,
                     const boost::json::value& src, T& out) {
  if (src.is_null()) {
    if constexpr (Optional<T>) {
      out.reset();
    } else if constexpr (List<T> || Map<T> || std::same_as<T, boost::json::object>) {
      out = T{};
    } else if constexpr (std::same_as<T, boost::json::value>) {
      out = nullptr;
    }
    return {};
  }
  if constexpr (CustomCodec<T>) {
    return CustomDecode(ctx, path, src, out);
  } else if constexpr (Optional<T>) {
    if (!out) out.emplace();
    return DocumentValue(ctx, path, src, *out);
  } else {
    if constexpr (TextUnmarshaler<T>) {
      if (std::optional<std::string> text = DocumentText(src)) return CallUnmarshalText(out, *text);
    }
    if constexpr (std::same_as<T, bool>) {
      return DocumentBool(path, src, out);
    } else if constexpr (std::is_enum_v<T>) {
      auto raw = static_cast<std::underlying_type_t<T>>(out);
      Status st = DocumentInteger(path, src, raw, TypeName<T>());
      if (st) out = static_cast<T>(raw);
      return st;
    } else if constexpr (Integer<T>) {
      return DocumentInteger(path, src, out, TypeName<T>());
    } else if constexpr (std::floating_point<T>) {
      double d = 0;
      Status st = DocumentFloat(path, src, d, sizeof(T) == 4, TypeName<T>());
      if (st) out = static_cast<T>(d);
      return st;
    } else if constexpr (std::same_as<T, std::string>) {
      return DocumentString(path, src, out);
    } else if constexpr (std::same_as<T, boost::json::value>) {
      out = src;
      return {};
    } else if constexpr (std::same_as<T, boost::json::object> || Map<T>) {
      if (!src.is_object()) return Fail(Unconvertible(path, TypeName<T>(), src));
      T fresh{};
      for (const auto& kv : src.get_object()) {
        std::string entry = EntryPath(path, kv.key());
        using Key = std::conditional_t<std::same_as<T, boost::json::object>, std::string,
                                       typename T::key_type>;
        Key key{};
        if constexpr (std::same_as<Key, std::string>) {
          key = kv.key();
        } else if (Status st = DecodeValue(KeyContext(), entry, boost::json::value(kv.key()), key);
                   !st) {
          return st;
        }
        typename T::mapped_type value{};
        if (Status st = DocumentValue(ctx, entry, kv.value(), value); !st) return st;
        fresh.insert_or_assign(std::move(key), std::move(value));
      }
      out = std::move(fresh);
      return {};
    } else if constexpr (List<T>) {
      if (!src.is_array()) return Fail(Unconvertible(path, TypeName<T>(), src));
      const boost::json::array& arr = src.get_array();
      T items;
      items.reserve(arr.size());
      for (size_t i = 0; i < arr.size(); ++i) {
        typename T::value_type item{};
        if (Status st = DocumentValue(ctx, ElementPath(path, i), arr[i], item); !st) return st;
        items.push_back(std::move(item));
      }
      out = std::move(items);
      return {};
    } else if constexpr (Record<T>) {
      return DocumentRecord(ctx, path, src, RecordOf<T>(), &out);
    } else if constexpr (TextUnmarshaler<T>) {
      return Fail(Unconvertible(path, TypeName<T>(), src));
    } else {
      static_assert(sizeof(T) == 0, "type not supported by the record decoder");
    }
  }
}

}  // namespace detail

template <typename T>
Status DecodeValue(const DecodeContext& ctx, std::string_view path, const boost::json::value& src,
                   T& out) {
  if (ctx.Document()) return detail::DocumentValue(ctx, path, src, out);
  if (src.is_null()) return {};
  if constexpr (CustomCodec<T>) {
    return CustomDecode(ctx, path, src, out);
  } else if constexpr (detail::Optional<T>) {
    if (!out) out.emplace();
    return DecodeValue(ctx, path, src, *out);
  } else {
    if constexpr (TextUnmarshaler<T>) {
      if (std::optional<std::string> text = detail::TextOf(ctx, src)) {
        if (Status st = detail::CallUnmarshalText(out, *text); !st) {
          return Fail(detail::TextParseError(path, TypeName<T>(), st.error()));
        }
        return {};
      }
    }
    return detail::DecodeKind(ctx, path, src, out);
  }
}

// The JSON form of a value: records as objects in table order (embedded
// fields flattened, "omitempty" fields left out when empty), absent optionals
// as null, byte lists as base64 text, text types as their text, maps as
// objects with their keys in ascending order (OrderedMap in its own order).
template <typename T>
boost::json::value EncodeValue(const T& v) {
  using namespace detail;
  if constexpr (CustomCodec<T>) {
    return CustomEncode(v);
  } else if constexpr (Optional<T>) {
    return v ? EncodeValue(*v) : boost::json::value(nullptr);
  } else if constexpr (TextMarshaler<T>) {
    return boost::json::value(CallMarshalText(v));
  } else if constexpr (std::same_as<T, bool>) {
    return boost::json::value(v);
  } else if constexpr (std::is_enum_v<T>) {
    return EncodeValue(static_cast<std::underlying_type_t<T>>(v));
  } else if constexpr (Integer<T>) {
    if constexpr (std::is_signed_v<T>) {
      return boost::json::value(static_cast<int64_t>(v));
    } else {
      return boost::json::value(static_cast<uint64_t>(v));
    }
  } else if constexpr (std::same_as<T, float>) {
    return EncodeFloat32(v);
  } else if constexpr (std::same_as<T, double>) {
    return boost::json::value(v);
  } else if constexpr (std::same_as<T, std::string>) {
    return boost::json::value(v);
  } else if constexpr (std::same_as<T, boost::json::value> ||
                       std::same_as<T, boost::json::object>) {
    return boost::json::value(v);
  } else if constexpr (List<T>) {
    if constexpr (std::same_as<typename T::value_type, uint8_t>) {
      return boost::json::value(EncodeBase64(v));
    } else {
      boost::json::array arr;
      arr.reserve(v.size());
      for (const auto& item : v) arr.push_back(EncodeValue(item));
      return boost::json::value(std::move(arr));
    }
  } else if constexpr (Map<T>) {
    std::vector<std::pair<std::string, const typename T::mapped_type*>> entries;
    entries.reserve(v.size());
    for (const auto& [key, value] : v) entries.emplace_back(KeyText(key), &value);
    if constexpr (!IsOrderedMap<T>::value) {
      std::sort(entries.begin(), entries.end(),
                [](const auto& a, const auto& b) { return a.first < b.first; });
    }
    boost::json::object obj;
    obj.reserve(entries.size());
    for (const auto& [key, value] : entries) obj.insert_or_assign(key, EncodeValue(*value));
    return boost::json::value(std::move(obj));
  } else if constexpr (Record<T>) {
    return EncodeRecord(RecordOf<T>(), &v);
  } else {
    static_assert(sizeof(T) == 0, "type not supported by the JSON writer");
  }
}

// What "omitempty" leaves out of the JSON form: false, zero, empty texts,
// lists and maps, absent optionals and null values. Records and other class
// types are never empty.
template <typename T>
bool IsEmptyValue(const T& v) {
  using namespace detail;
  if constexpr (Optional<T>) {
    return !v.has_value();
  } else if constexpr (std::same_as<T, bool>) {
    return !v;
  } else if constexpr (std::is_enum_v<T>) {
    return static_cast<std::underlying_type_t<T>>(v) == 0;
  } else if constexpr (std::is_arithmetic_v<T>) {
    return v == 0;
  } else if constexpr (std::same_as<T, boost::json::value>) {
    return v.is_null();
  } else if constexpr (std::same_as<T, std::string> || std::same_as<T, boost::json::object> ||
                       List<T> || Map<T>) {
    return v.empty();
  } else {
    return false;
  }
}

// Field by field over the table (embedded fields included); other values by
// their operator==.
template <typename T>
bool EqualValue(const T& a, const T& b) {
  if constexpr (Record<T>) {
    return detail::EqualRecord(RecordOf<T>(), &a, &b);
  } else {
    return a == b;
  }
}

template <Record T>
bool Equal(const T& a, const T& b) {
  return detail::EqualRecord(RecordOf<T>(), &a, &b);
}

namespace detail {

template <typename T>
Status ErasedDecode(const DecodeContext& ctx, std::string_view path, const boost::json::value& src,
                    void* out) {
  return DecodeValue(ctx, path, src, *static_cast<T*>(out));
}
template <typename T>
boost::json::value ErasedEncode(const void* v) {
  return EncodeValue(*static_cast<const T*>(v));
}
template <typename T>
bool ErasedEqual(const void* a, const void* b) {
  return EqualValue(*static_cast<const T*>(a), *static_cast<const T*>(b));
}
template <typename T>
bool ErasedEmpty(const void* v) {
  return IsEmptyValue(*static_cast<const T*>(v));
}
template <typename T>
constexpr auto RecordFunction() -> const RecordInfo& (*)() {
  if constexpr (Record<T>) {
    return &RecordOf<T>;
  } else {
    return nullptr;
  }
}

template <typename T>
inline constexpr TypeOps kTypeOps{&TypeName<T>,        KindName<T>(),    RecordFunction<T>(),
                                  &ErasedDecode<T>,    &ErasedEncode<T>, &ErasedEqual<T>,
                                  &ErasedEmpty<T>};

template <typename P>
struct MemberType;
template <typename M, typename C>
struct MemberType<M C::*> {
  using type = M;
};

template <typename Self, auto P>
void* GetMember(void* record) {
  return &(static_cast<Self*>(record)->*P);
}
template <typename Self, auto P>
const void* GetConstMember(const void* record) {
  return &(static_cast<const Self*>(record)->*P);
}
template <typename Self, typename Base>
void* GetBase(void* record) {
  return static_cast<Base*>(static_cast<Self*>(record));
}
template <typename Self, typename Base>
const void* GetConstBase(const void* record) {
  return static_cast<const Base*>(static_cast<const Self*>(record));
}

template <typename Self, auto P>
consteval FieldInfo MakeField(std::string_view name, std::string_view tags) {
  using M = typename MemberType<decltype(P)>::type;
  return FieldInfo{name, tags, false, &kTypeOps<M>, &GetMember<Self, P>, &GetConstMember<Self, P>};
}

template <typename Self, typename Base>
consteval FieldInfo MakeEmbed(std::string_view name) {
  static_assert(std::is_base_of_v<Base, Self>, "(embed, X) names a base class of the record");
  static_assert(Record<Base>, "an embedded base class needs its own TARVOK_RECORD, declared first");
  return FieldInfo{name, "", true, &kTypeOps<Base>, &GetBase<Self, Base>, &GetConstBase<Self, Base>};
}

}  // namespace detail
}  // namespace tarvok::common::structure

// --- The table macro. -------------------------------------------------------

#define TARVOK_RECORD(Type, ...)                                                         \
  [[maybe_unused]] inline const ::tarvok::common::structure::RecordInfo& TarvokRecordOf( \
      ::tarvok::common::structure::RecordTag<Type>) {                                    \
    using TarvokSelf = Type;                                                             \
    static constexpr ::tarvok::common::structure::FieldInfo kFields[] = {                \
        TARVOK_DETAIL_FOR_EACH(TARVOK_DETAIL_ENTRY, __VA_ARGS__)};                       \
    static constexpr ::tarvok::common::structure::RecordInfo kInfo{#Type, kFields};      \
    return kInfo;                                                                        \
  }                                                                                      \
  [[maybe_unused]] inline bool operator==(const Type& a, const Type& b) {                \
    return ::tarvok::common::structure::Equal(a, b);                                     \
  }

// One table entry: (Member, "tags"), (Member) or (embed, Base).
#define TARVOK_DETAIL_ENTRY(entry) TARVOK_DETAIL_ENTRY_I entry,
#define TARVOK_DETAIL_ENTRY_I(first, ...) \
  TARVOK_DETAIL_CAT(TARVOK_DETAIL_ENTRY_, TARVOK_DETAIL_IS_EMBED(first))(first, __VA_ARGS__)
#define TARVOK_DETAIL_ENTRY_0(member, ...)                                             \
  ::tarvok::common::structure::detail::MakeField<TarvokSelf, &TarvokSelf::member>( \
      #member, "" __VA_ARGS__)
#define TARVOK_DETAIL_ENTRY_1(embed, base) \
  ::tarvok::common::structure::detail::MakeEmbed<TarvokSelf, base>(#base)

#define TARVOK_DETAIL_CAT(a, b) TARVOK_DETAIL_CAT_I(a, b)
#define TARVOK_DETAIL_CAT_I(a, b) a##b
#define TARVOK_DETAIL_PASTE(a, b) TARVOK_DETAIL_PASTE_I(a, b)
#define TARVOK_DETAIL_PASTE_I(a, b) a##b
#define TARVOK_DETAIL_SECOND(a, b, ...) b
#define TARVOK_DETAIL_IS_PROBE(...) TARVOK_DETAIL_SECOND(__VA_ARGS__, 0, )
#define TARVOK_DETAIL_EMBED_PROBE_embed ~, 1
#define TARVOK_DETAIL_IS_EMBED(x) \
  TARVOK_DETAIL_IS_PROBE(TARVOK_DETAIL_PASTE(TARVOK_DETAIL_EMBED_PROBE_, x))

// FOR_EACH over up to 256 entries by repeated rescanning.
#define TARVOK_DETAIL_PARENS ()
#define TARVOK_DETAIL_EXPAND(...) \
  TARVOK_DETAIL_EXPAND4(TARVOK_DETAIL_EXPAND4(TARVOK_DETAIL_EXPAND4(TARVOK_DETAIL_EXPAND4(__VA_ARGS__))))
#define TARVOK_DETAIL_EXPAND4(...) \
  TARVOK_DETAIL_EXPAND3(TARVOK_DETAIL_EXPAND3(TARVOK_DETAIL_EXPAND3(TARVOK_DETAIL_EXPAND3(__VA_ARGS__))))
#define TARVOK_DETAIL_EXPAND3(...) \
  TARVOK_DETAIL_EXPAND2(TARVOK_DETAIL_EXPAND2(TARVOK_DETAIL_EXPAND2(TARVOK_DETAIL_EXPAND2(__VA_ARGS__))))
#define TARVOK_DETAIL_EXPAND2(...) \
  TARVOK_DETAIL_EXPAND1(TARVOK_DETAIL_EXPAND1(TARVOK_DETAIL_EXPAND1(TARVOK_DETAIL_EXPAND1(__VA_ARGS__))))
#define TARVOK_DETAIL_EXPAND1(...) __VA_ARGS__
#define TARVOK_DETAIL_FOR_EACH(macro, ...) \
  __VA_OPT__(TARVOK_DETAIL_EXPAND(TARVOK_DETAIL_FOR_EACH_STEP(macro, __VA_ARGS__)))
#define TARVOK_DETAIL_FOR_EACH_STEP(macro, a, ...) \
  macro(a) __VA_OPT__(TARVOK_DETAIL_FOR_EACH_AGAIN TARVOK_DETAIL_PARENS(macro, __VA_ARGS__))
#define TARVOK_DETAIL_FOR_EACH_AGAIN() TARVOK_DETAIL_FOR_EACH_STEP

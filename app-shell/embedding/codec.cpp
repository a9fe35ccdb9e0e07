/*
 * Turns values, method calls and reply envelopes into bytes and back. EncodeValue appends a type
 * byte and a payload, recursing into lists and maps, and Reader walks the same layout with a
 * bounds check before each advance. Calls and envelopes are such values set back to back with no
 * framing, so one position is threaded from value to value and must end exactly at the end of the
 * message. Alignment counts from the start of the whole message, which is why the decoders pass
 * the full span and a position instead of cutting the span.
 */
#include "app-shell/embedding/codec.h"

#include <bit>
#include <cstring>

namespace tarvok::app_shell::embedding {
namespace {

// The first byte of an encoded value. EncodeValue writes it and Reader::Value switches on it, so a
// number can change only together with the peer's. Numbers absent here are refused on decoding.
enum Type : uint8_t {
  kNull = 0,
  kTrue = 1,
  kFalse = 2,
  kInt32 = 3,
  kInt64 = 4,
  kFloat64 = 6,
  kString = 7,
  kUint8List = 8,
  kList = 12,
  kMap = 13,
};

// Bounds the recursion of Reader::Value. The outermost value has depth 0, so a null inside 64
// nested lists is at depth 64 and decodes, while one list more is refused.
constexpr int kMaxDepth = 64;

static_assert(std::endian::native == std::endian::little,
              "the channel layout is the host's byte order; only little-endian hosts are built");

// Appends the raw bytes in host order, which the assertion above fixes as little-endian: int32 -2
// becomes fe ff ff ff.
template <typename T>
void Put(std::vector<uint8_t>& out, T v) {
  uint8_t bytes[sizeof(T)];
  std::memcpy(bytes, &v, sizeof(T));
  out.insert(out.end(), bytes, bytes + sizeof(T));
}

// Sizes up to 253 take one byte; 254 and 255 are markers for a 16-bit or 32-bit size that follows.
// For example, 300 is written as 254, 0x2c, 0x01.
void PutSize(std::vector<uint8_t>& out, size_t size) {
  if (size < 254) {
    out.push_back(static_cast<uint8_t>(size));
  } else if (size <= 0xffff) {
    out.push_back(254);
    Put<uint16_t>(out, static_cast<uint16_t>(size));
  } else {
    out.push_back(255);
    Put<uint32_t>(out, static_cast<uint32_t>(size));
  }
}

void Align(std::vector<uint8_t>& out, size_t alignment) {
  while (out.size() % alignment != 0) out.push_back(0);
}

// A cursor over the input. pos_ must not start past the end, and each read compares with
// remaining() before it moves, so the subtraction in remaining() cannot wrap around.
class Reader {
 public:
  Reader(std::span<const uint8_t> in, size_t pos) : in_(in), pos_(pos) {}
  size_t pos() const { return pos_; }
  size_t remaining() const { return in_.size() - pos_; }

  template <typename T>
  bool Get(T* v) {
    if (remaining() < sizeof(T)) return false;
    // memcpy, because the position need not be aligned for T.
    std::memcpy(v, in_.data() + pos_, sizeof(T));
    pos_ += sizeof(T);
    return true;
  }
  // Reads what PutSize writes, but also takes a small size in a longer form: 254, 5, 0 gives 5.
  // The size is not compared with the remaining input here; the callers do that.
  bool GetSize(size_t* size) {
    uint8_t b;
    if (!Get(&b)) return false;
    if (b < 254) {
      *size = b;
    } else if (b == 254) {
      uint16_t v;
      if (!Get(&v)) return false;
      *size = v;
    } else {
      uint32_t v;
      if (!Get(&v)) return false;
      *size = v;
    }
    return true;
  }
  bool Align(size_t alignment) {
    // The outer modulo turns a full step into none: at position 1 the padding to 8 is 7, at
    // position 8 it is 0. The skipped bytes are not inspected.
    size_t pad = (alignment - pos_ % alignment) % alignment;
    if (remaining() < pad) return false;
    pos_ += pad;
    return true;
  }
  // Hands out a view into the input, not a copy; Value copies the bytes into the string or byte
  // list it returns.
  bool Bytes(size_t n, std::span<const uint8_t>* out) {
    if (remaining() < n) return false;
    *out = in_.subspan(pos_, n);
    pos_ += n;
    return true;
  }

  // Decodes one value by recursive descent. A failure at any depth gives nullopt all the way up,
  // so no partly filled list or map gets out.
  std::optional<EncodableValue> Value(int depth) {
    if (depth > kMaxDepth) return std::nullopt;
    uint8_t type;
    if (!Get(&type)) return std::nullopt;
    switch (type) {
      case kNull:
        return EncodableValue{};
      case kTrue:
        return EncodableValue{true};
      case kFalse:
        return EncodableValue{false};
      case kInt32: {
        int32_t v;
        if (!Get(&v)) return std::nullopt;
        return EncodableValue{v};
      }
      case kInt64: {
        int64_t v;
        if (!Get(&v)) return std::nullopt;
        return EncodableValue{v};
      }
      case kFloat64: {
        double v;
        if (!Align(8) || !Get(&v)) return std::nullopt;
        return EncodableValue{v};
      }
      case kString:
      case kUint8List: {
        size_t size;
        std::span<const uint8_t> bytes;
        if (!GetSize(&size) || !Bytes(size, &bytes)) return std::nullopt;
        if (type == kString) return EncodableValue{std::string(bytes.begin(), bytes.end())};
        return EncodableValue{std::vector<uint8_t>(bytes.begin(), bytes.end())};
      }
      case kList:
      case kMap: {
        size_t size;
        if (!GetSize(&size)) return std::nullopt;
        // Every element takes at least one byte: a count past what remains
        // cannot be honest, and must not size an allocation.
        size_t min_bytes = type == kMap ? 2 : 1;
        // Dividing what remains, instead of multiplying the count, cannot overflow. A map count of
        // 2 with 2 bytes left is refused, as 2 > 2 / 2.
        if (size > remaining() / min_bytes) return std::nullopt;
        if (type == kList) {
          EncodableList list;
          list.reserve(size);
          for (size_t i = 0; i < size; ++i) {
            auto v = Value(depth + 1);
            if (!v) return std::nullopt;
            list.push_back(std::move(*v));
          }
          return EncodableValue{std::move(list)};
        }
        EncodableMap map;
        map.reserve(size);
        // Keys may be of any type, and repeated keys are all kept in their order.
        for (size_t i = 0; i < size; ++i) {
          auto k = Value(depth + 1);
          if (!k) return std::nullopt;
          auto v = Value(depth + 1);
          if (!v) return std::nullopt;
          map.emplace_back(std::move(*k), std::move(*v));
        }
        return EncodableValue{std::move(map)};
      }
      default:
        // Typed numeric lists and the large-integer form are not used by the
        // shell's channels; refusing them beats guessing their layout.
        return std::nullopt;
    }
  }

 private:
  std::span<const uint8_t> in_;
  size_t pos_;
};

}  // namespace

// Linear search that skips keys that are not text; with duplicates the first wins. The pointer
// refers into this map and is good only while the map is unchanged.
const EncodableValue* EncodableValue::Find(std::string_view key) const {
  const auto* map = std::get_if<EncodableMap>(this);
  if (map == nullptr) return nullptr;
  for (const auto& [k, v] : *map) {
    const auto* text = std::get_if<std::string>(&k);
    if (text != nullptr && *text == key) return &v;
  }
  return nullptr;
}

bool operator==(const EncodableValue& a, const EncodableValue& b) {
  using Base = EncodableValue::variant;
  // The casts select the variant's own comparison; without them this operator would call itself
  // without end.
  return static_cast<const Base&>(a) == static_cast<const Base&>(b);
}

void EncodeValue(const EncodableValue& value, std::vector<uint8_t>& out) {
  std::visit(
      [&out](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::monostate>) {
          out.push_back(kNull);
        } else if constexpr (std::is_same_v<T, bool>) {
          out.push_back(v ? kTrue : kFalse);
        } else if constexpr (std::is_same_v<T, int32_t>) {
          out.push_back(kInt32);
          Put(out, v);
        } else if constexpr (std::is_same_v<T, int64_t>) {
          out.push_back(kInt64);
          Put(out, v);
        } else if constexpr (std::is_same_v<T, double>) {
          out.push_back(kFloat64);
          Align(out, 8);
          Put(out, v);
        } else if constexpr (std::is_same_v<T, std::string>) {
          out.push_back(kString);
          PutSize(out, v.size());
          out.insert(out.end(), v.begin(), v.end());
        } else if constexpr (std::is_same_v<T, std::vector<uint8_t>>) {
          out.push_back(kUint8List);
          PutSize(out, v.size());
          out.insert(out.end(), v.begin(), v.end());
        } else if constexpr (std::is_same_v<T, EncodableList>) {
          out.push_back(kList);
          PutSize(out, v.size());
          for (const auto& item : v) EncodeValue(item, out);
        } else {
          // The final branch takes whatever the tests above leave, which is the map. A new
          // alternative in the variant needs its own branch before it.
          out.push_back(kMap);
          PutSize(out, v.size());
          for (const auto& [k, item] : v) {
            EncodeValue(k, out);
            EncodeValue(item, out);
          }
        }
      },
      static_cast<const EncodableValue::variant&>(value));
}

std::optional<EncodableValue> DecodeValue(std::span<const uint8_t> in, size_t* pos) {
  Reader reader(in, *pos);
  auto value = reader.Value(0);
  // The caller's position moves only on success, so after a failure it still marks where the value
  // began.
  if (value) *pos = reader.pos();
  return value;
}

std::vector<uint8_t> EncodeMethodCall(const MethodCall& call) {
  std::vector<uint8_t> out;
  EncodeValue(EncodableValue{call.method}, out);
  EncodeValue(call.arguments, out);
  return out;
}

std::optional<MethodCall> DecodeMethodCall(std::span<const uint8_t> message) {
  size_t pos = 0;
  auto name = DecodeValue(message, &pos);
  if (!name || !std::holds_alternative<std::string>(*name)) return std::nullopt;
  auto args = DecodeValue(message, &pos);
  // Bytes left over after the arguments make the whole message invalid.
  if (!args || pos != message.size()) return std::nullopt;
  return MethodCall{std::get<std::string>(*name), std::move(*args)};
}

std::vector<uint8_t> EncodeSuccessEnvelope(const EncodableValue& value) {
  // The leading status byte counts for alignment: a double's type byte is then at offset 1, and 6
  // zeros bring its payload to offset 8.
  std::vector<uint8_t> out{0};
  EncodeValue(value, out);
  return out;
}

std::vector<uint8_t> EncodeErrorEnvelope(const std::string& code,
                                         const std::optional<std::string>& message,
                                         const EncodableValue& details) {
  std::vector<uint8_t> out{1};
  EncodeValue(EncodableValue{code}, out);
  // An absent message is sent as null, since the envelope has three values in fixed places.
  EncodeValue(message ? EncodableValue{*message} : EncodableValue{}, out);
  EncodeValue(details, out);
  return out;
}

std::optional<MethodReply> DecodeReply(std::span<const uint8_t> message) {
  MethodReply reply;
  // The default kind is kNotImplemented, which is what an empty message means.
  if (message.empty()) return reply;
  size_t pos = 1;
  if (message[0] == 0) {
    auto value = DecodeValue(message, &pos);
    if (!value || pos != message.size()) return std::nullopt;
    reply.kind = MethodReply::Kind::kSuccess;
    reply.value = std::move(*value);
    return reply;
  }
  if (message[0] != 1) return std::nullopt;
  auto code = DecodeValue(message, &pos);
  if (!code || !std::holds_alternative<std::string>(*code)) return std::nullopt;
  auto text = DecodeValue(message, &pos);
  if (!text) return std::nullopt;
  auto details = DecodeValue(message, &pos);
  if (!details || pos != message.size()) return std::nullopt;
  reply.kind = MethodReply::Kind::kError;
  reply.error_code = std::get<std::string>(*code);
  // Null or any other value that is not text leaves the message unset and is not an error.
  if (const auto* t = std::get_if<std::string>(&*text)) reply.error_message = *t;
  reply.error_details = std::move(*details);
  return reply;
}

}  // namespace tarvok::app_shell::embedding

// The standard message and method codecs of the user-interface engine's
// platform channels: the byte layout both sides of a method channel agree on.
// Everything here is plain data in, plain data out; input comes from the user
// interface and is bounds-checked throughout.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace tarvok::app_shell::embedding {

struct EncodableValue;
using EncodableList = std::vector<EncodableValue>;
// Maps keep the order in which their entries were encoded.
using EncodableMap = std::vector<std::pair<EncodableValue, EncodableValue>>;

struct EncodableValue
    : std::variant<std::monostate, bool, int32_t, int64_t, double, std::string,
                   std::vector<uint8_t>, EncodableList, EncodableMap> {
  using variant::variant;
  EncodableValue(const char* text) : variant(std::string(text)) {}

  bool IsNull() const { return std::holds_alternative<std::monostate>(*this); }
  // The value under a text key when this is a map, else null.
  const EncodableValue* Find(std::string_view key) const;
};

bool operator==(const EncodableValue& a, const EncodableValue& b);

// Appends the encoding of `value` to `out`. Alignment of doubles is counted
// from the start of `out`, as the peer counts it from the start of the message.
void EncodeValue(const EncodableValue& value, std::vector<uint8_t>& out);

// Decodes one value starting at `*pos`, advancing it. Nesting deeper than 64
// levels, sizes past the end and unknown type bytes are errors (nullopt).
std::optional<EncodableValue> DecodeValue(std::span<const uint8_t> in, size_t* pos);

struct MethodCall {
  std::string method;
  EncodableValue arguments;
};

// A decoded reply envelope. An empty message means "not implemented".
struct MethodReply {
  enum class Kind { kSuccess, kError, kNotImplemented } kind = Kind::kNotImplemented;
  EncodableValue value;  // the success value
  std::string error_code;
  std::optional<std::string> error_message;
  EncodableValue error_details;
};

std::vector<uint8_t> EncodeMethodCall(const MethodCall& call);
std::optional<MethodCall> DecodeMethodCall(std::span<const uint8_t> message);
std::vector<uint8_t> EncodeSuccessEnvelope(const EncodableValue& value);
std::vector<uint8_t> EncodeErrorEnvelope(const std::string& code,
                                         const std::optional<std::string>& message,
                                         const EncodableValue& details);
std::optional<MethodReply> DecodeReply(std::span<const uint8_t> message);

}  // namespace tarvok::app_shell::embedding

// The JSON writer of option records (record.h) and the engine's compact JSON
// text.
//
//   boost::json::value v = ToJson(tun);   // fields in table order
//   std::string text = ToJsonText(tuic);  // {"enable":true,"listen":...}
//
// A field is written under the name part of its "json" tag (the bare tag when
// it has no json part), or under its declared name when that is empty; "-"
// leaves it out and "omitempty" leaves it out when it is empty (false, zero,
// empty text, list or map, absent optional, null). Embedded bases are
// flattened into the record's object; nested records are always written.
#pragma once

#include <string>

#include <boost/json/value.hpp>

#include "common/structure/record.h"

namespace tarvok::common::structure {

template <typename T>
boost::json::value ToJson(const T& value) {
  return EncodeValue(value);
}

// Compact JSON text without blanks. Texts are escaped so that the result can
// be embedded in HTML: <, > and & become \u003c, \u003e and \u0026, U+2028
// and U+2029 are escaped too, and invalid UTF-8 becomes U+FFFD. Numbers are
// written in the shortest form that reads back; exponents only below 1e-6 and
// from 1e21 up (1e-07 is written 1e-7). Non-finite numbers are written as
// null.
std::string WriteJsonText(const boost::json::value& value);

template <typename T>
std::string ToJsonText(const T& value) {
  return WriteJsonText(EncodeValue(value));
}

// The JSON form for showing to people (control channel, REST, logs): like
// ToJson, except that every field whose json tag carries the option "secret"
// (passwords, UUIDs, private keys) is written as the text "******" when it is not
// empty, whatever its type. ToJson keeps the secrets, since equality of
// running and new settings compares that form. Give the option in a part of
// its own for the json key, so that decoders keep seeing their tags as they
// were: "password json:password,secret", "json:Password,secret".
namespace detail {
// Set while a redacted form is being written on this thread.
class RedactScope {
 public:
  RedactScope();
  ~RedactScope();
  RedactScope(const RedactScope&) = delete;
  RedactScope& operator=(const RedactScope&) = delete;
  static bool Active();
};
}  // namespace detail

inline constexpr std::string_view kRedactedText = "******";

template <typename T>
boost::json::value ToRedactedJson(const T& value) {
  detail::RedactScope scope;
  return EncodeValue(value);
}

template <typename T>
std::string ToRedactedJsonText(const T& value) {
  return WriteJsonText(ToRedactedJson(value));
}

}  // namespace tarvok::common::structure

// The tagged decoder: fills an option record (record.h) from a string-keyed
// map of loose values, as the YAML reader or the share-link converter makes
// it. The caller sets the record's defaults first and decodes over them:
// fields the map does not mention keep their values.
//
//   ShadowSocksOption opt;            // defaults from the member initialisers
//   auto dec = NewDecoder({.TagKey = "proxy", .WeaklyTyped = true,
//                          .KeyReplacer = &DefaultKeyReplacer()});
//   if (Status st = dec.Decode(mapping, &opt); !st) return Fail(st.error());
//
// Keys. A field's key is the name part of its tag for TagKey. The map is
// searched for it exactly, then (with the key and each map key passed through
// KeyReplacer when one is set) ignoring case; the first match in map order
// wins. At the top level a field is required unless its tag's remainder is
// exactly "omitempty": a missing or null key fails with "key '%s' missing". A
// field without a tag for TagKey has the empty key and so counts as missing.
// The key "-" skips a field. Embedded bases are filled from the same map, with
// the base's name as the path prefix of their messages. Below the top level
// (nested records) every field is optional, a field without a name uses its
// declared name, ",squash" merges a nested record's fields into its parent's,
// and an embedded base is an ordinary field named after its type. (At the top
// level ",squash" is no option: the field's key is empty, so it counts as
// missing; embed a base there instead.)
//
// Values (path names: "port", "smux.padding", "alpn[2]", "headers[Host]"):
//   - null leaves the target as it is; an empty optional gets a new value.
//   - Text types (UnmarshalText) get the value as text when it converts to
//     text, else decode by their kind.
//   - Conversions (weak = only with WeaklyTyped):
//       bool    <- bool; weak: integers (true when non-zero)
//       signed  <- signed integers; weak: unsigned integers, floats
//                  (truncated), texts (see below)
//       unsigned <- unsigned integers; weak: signed integers, floats, texts
//       floats  <- unsigned integers, floats; weak: signed integers, texts
//       string  <- string; weak: integers in decimal, floats as 1.5E+00
//     (Readers give signed integers up to 2^63-1, so a strict decoder takes
//     no number from a document into an unsigned field.)
//     Everything else fails with
//       "'%s' expected type '%s', got unconvertible type '%s'".
//     Integers that do not fit the target fail with
//       "'%s' value %s out of range for type '%s'" (never wrapped).
//     Texts parse as integers with an optional sign, "0x", "0o", "0b" or a
//     leading "0" (octal) and single underscores between digits; as floats
//     in decimal, exponent or hexadecimal notation, "inf", "infinity", "nan".
//     Failure: "cannot parse '%s' as int: %s". A text never reads as bool.
//   - Lists must be lists ("'%s' is not a slice"); a byte list also takes
//     base64 text. The decoded list replaces the old one whole. A null
//     element stays T{} when weak; strict, only list and map elements may be
//     null ("'%s' can not be null").
//   - Maps and records must be maps ("'%s' expected a map, got '%s'"). Map
//     entries with null values fail with "filed %s invalid". Inside maps and
//     nested records every failure is collected and the messages are joined
//     by ",".
//
// The first top-level failure ends Decode; fields decoded before it keep
// their new values (the caller discards the record on error).
#pragma once

#include <boost/json/object.hpp>

#include "common/structure/record.h"

namespace tarvok::common::structure {

// Replaces "_" by "-", so skip_cert_verify finds "skip-cert-verify".
const TextReplacer& DefaultKeyReplacer();

class Decoder {
 public:
  explicit Decoder(DecoderOption option) : option_(std::move(option)) {}

  const DecoderOption& Option() const { return option_; }

  // Fails with "decode must recive a ptr struct" for a null destination.
  template <Record T>
  Status Decode(const boost::json::object& src, T* dst) const {
    return DecodeTop(src, RecordOf<T>(), dst);
  }

 private:
  Status DecodeTop(const boost::json::object& src, const RecordInfo& info, void* dst) const;

  DecoderOption option_;
};

inline Decoder NewDecoder(DecoderOption option) { return Decoder(std::move(option)); }

}  // namespace tarvok::common::structure

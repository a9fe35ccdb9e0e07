// YAML documents as dynamic values. The engine reads every YAML text (the
// configuration, provider payloads, rule sets) through Parse into a
// boost::json::value and works on that; Write produces YAML text that Parse
// reads back as the same value.
//
// How plain scalars are typed (quoted and block scalars are always text):
//   null   "", "~", "null", "Null", "NULL"
//   bool   "true", "True", "TRUE", "false", "False", "FALSE" (the 1.1 words
//          yes/no/on/off stay text)
//   int    optional sign, then decimal digits, "0x" hex, "0o" octal, "0b"
//          binary, or a leading "0" with octal digits (the 1.1 form; with a
//          digit 8 or 9 it reads as decimal); single underscores may separate
//          digits. Values above the signed 64-bit range become unsigned;
//          beyond that they read as floating point.
//   float  decimal digits with a fraction and/or exponent, ".inf", "-.inf",
//          ".nan" (in the three usual spellings)
//   text   everything else
// Explicit core tags (!!str, !!int, !!float, !!bool, !!null, !!binary) force
// their type; other tags are ignored.
//
// Anchors and aliases are expanded (an alias is a copy of its anchored node)
// and merge keys ("<<", a mapping or a list of mappings) are resolved: keys of
// the mapping itself win over merged ones, and among merged mappings the
// earlier one wins. Mapping keys are the scalar texts of the keys; objects keep
// the document's key order, a merged key taking the place of its "<<".
#pragma once

#include <string>
#include <string_view>

#include <boost/json/value.hpp>

#include "lib/runtime/error.h"

namespace tarvok::lib::yaml {

// Reads the first document of text. An empty document (nothing but white
// space, comments or "---") gives null. Errors name the position:
//   "yaml: line 3, column 5: flow sequence without a closing bracket"
// Fails on duplicate keys, unknown anchors, recursive aliases, non-scalar
// mapping keys, tagged scalars that do not fit their tag, and on documents
// whose aliases expand to excessive size or depth (a small text must not grow
// into gigabytes of values).
Result<boost::json::value> Parse(std::string_view text);

// Writes value as a block-style document ending in a newline. Texts are left
// plain when Parse reads them back as the same text and double-quoted
// otherwise; floating-point values always carry a fraction or exponent so that
// they read back as floating point. Non-finite floats are written as .inf,
// -.inf and .nan.
std::string Write(const boost::json::value& value);

}  // namespace tarvok::lib::yaml

// Whole-document decoding: fills a record from a parsed document (the YAML
// reader's value, lib/yaml) the way a typed YAML reader fills a typed
// structure. config.yaml and other YAML files with a fixed shape are read this
// way, over a record that holds the defaults; the records are the same ones
// the tagged decoder and the JSON writer use (record.h).
//
//   RawConfig raw = DefaultRawConfig();
//   auto doc = lib::yaml::Parse(bytes);
//   if (!doc) return Fail(doc.error());
//   if (Status st = DecodeDocument(*doc, &raw); !st) return Fail(st.error());
//
// Rules, where they differ from the tagged decoder:
//   - Keys match exactly; keys no field names are ignored; every key is
//     optional. Embedded bases and member records tagged ",inline" read
//     their fields from the same mapping.
//   - A list or map that the document gives replaces the old one whole; a
//     null value empties it (and resets an optional); null leaves other
//     fields as they are, records included.
//   - Values keep their form: booleans take booleans and the words yes/no,
//     on/off, y/n; integers take integers (and floats without a fraction)
//     that fit, never text; floats take numbers; texts take texts, numbers and
//     booleans (as their text). A wrong form fails with
//       "'%s' expected type '%s', got unconvertible type '%s'"
//     and an integer that does not fit with
//       "'%s' value %s out of range for type '%s'".
//   - Text types get the value's text, and their own error is returned as it
//     is ("invalid mode").
//   - The first failure ends the decoding.
#pragma once

#include <string_view>

#include <boost/json/value.hpp>

#include "common/structure/record.h"

namespace tarvok::common::structure {

namespace detail {
Status DecodeDocumentTop(const boost::json::value& doc, const RecordInfo& info, void* out,
                         std::string_view tag_key);
}  // namespace detail

// Fields are found by their tags for tag_key. An empty document (null) leaves
// the record as it is; a document that is no mapping fails.
template <Record T>
Status DecodeDocument(const boost::json::value& doc, T* out, std::string_view tag_key = "yaml") {
  return detail::DecodeDocumentTop(doc, RecordOf<T>(), out, tag_key);
}

}  // namespace tarvok::common::structure

// The base64 forms that subscription texts and share links come in: the
// standard and the URL-safe alphabet, each padded with "=" or not. Every
// decoder here skips carriage returns and line feeds inside the encoded
// text (subscriptions are often wrapped at 76 columns); any other character
// outside the alphabet, or misplaced padding, is a failure.
#pragma once

#include <string>
#include <string_view>

#include "lib/runtime/error.h"

namespace tarvok::common::convert {

enum class Base64Alphabet { kStd, kURL };

struct Base64Form {
  Base64Alphabet alphabet = Base64Alphabet::kStd;
  bool padded = true;
};

// Decodes text in one form. Fails with "illegal base64 data at input byte %d"
// (the offset of the first bad character in text).
Result<std::string> DecodeBase64As(std::string_view text, Base64Form form);

// The bytes of the whole 4-character groups in front of the first fault, for
// readers that keep what decodes before a failure; the whole decoding when
// there is none.
std::string DecodeBase64Prefix(std::string_view text, Base64Form form);

// Unpadded URL-safe base64 of bytes.
std::string EncodeBase64URLRaw(std::string_view bytes);

}  // namespace tarvok::common::convert

// Case-insensitive comparison of UTF-8 text by simple case folding, for the
// decoder's key match. Internal to the decoder.
#pragma once

#include <string_view>

namespace tarvok::common::structure::detail {

// Whether a and b are equal when every character is replaced by one
// representative of its case class. Covers ASCII, Latin-1, Latin Extended-A,
// Greek, Cyrillic and the fullwidth Latin letters (with the Kelvin and
// Angstrom signs and the long s); other characters compare as they are, and
// invalid bytes only equal themselves.
bool EqualFold(std::string_view a, std::string_view b);

}  // namespace tarvok::common::structure::detail

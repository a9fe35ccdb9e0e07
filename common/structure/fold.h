// Simple case folding of UTF-8 text, for the decoder's case-insensitive key
// match. Internal to the decoder.
#pragma once

#include <string>
#include <string_view>

namespace tarvok::common::structure::detail {

// Maps every character to one representative of its case class, so that two
// texts are equal ignoring case exactly when their folded forms are equal.
// Covers ASCII, Latin-1, Latin Extended-A, Greek, Cyrillic and the fullwidth
// Latin letters (with the Kelvin and Angstrom signs and the long s); other
// characters and invalid bytes are kept as they are.
std::string FoldCase(std::string_view text);

}  // namespace tarvok::common::structure::detail

// Domain names in their two forms. The message types hold names as
// presentation text: labels joined by dots with a trailing dot ("." is the
// root), case kept as written. Bytes that presentation text cannot show
// plainly are escaped: "\." for a dot inside a label, "\\", "\"" and the
// other zone-file specials with a backslash, and bytes outside the printable
// ASCII range as "\DDD" (three decimal digits).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "lib/runtime/error.h"

namespace tarvok::lib::dns {

// The longest name on the wire, root label included, and the longest label.
inline constexpr size_t kMaxNameWireLength = 255;
inline constexpr size_t kMaxLabelLength = 63;

// Appends the uncompressed wire form of a name in presentation text to out.
// A name without its trailing dot is taken as fully qualified. Fails (and
// leaves out unchanged) on an empty text, an empty label, a label above 63
// bytes, a name above 255 bytes or a bad escape.
Status AppendNameWire(std::string_view text, std::vector<uint8_t>& out);

// Decodes an uncompressed name from the start of wire. Returns the text and
// sets consumed to its wire length. Compression pointers and extended label
// types are refused here: names inside records are stored uncompressed.
Result<std::string> NameFromWire(std::span<const uint8_t> wire, size_t& consumed);

// Appends the presentation text of one label's bytes (escaped as above).
void AppendLabelText(std::span<const uint8_t> label, std::string& out);

}  // namespace tarvok::lib::dns

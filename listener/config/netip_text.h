// Text hooks for IP addresses and prefixes, so that option records hold them
// as values: the record decoder reads them from text and the JSON writer
// writes their text (10.0.0.0/8, ::1). Found by argument-dependent lookup,
// hence declared in the address types' namespace.
#pragma once

#include <string>
#include <string_view>

#include "lib/netip/netip.h"
#include "lib/runtime/error.h"

namespace tarvok::lib::netip {

// The parser's own error for malformed text; out is unchanged then.
Status UnmarshalText(Prefix& out, std::string_view text);
std::string MarshalText(const Prefix& p);
Status UnmarshalText(Addr& out, std::string_view text);
std::string MarshalText(const Addr& a);

}  // namespace tarvok::lib::netip

// Key/value text shared by the session settings frames and the padding
// scheme: lines split at a line feed, each line at its first "=".
#pragma once

#include <map>
#include <string>
#include <string_view>

namespace tarvok::transport::anytls::util {

// Ordered so that ToBytes is deterministic; peers must not rely on the order.
using StringMap = std::map<std::string, std::string, std::less<>>;

// Every entry as key "=" value, joined by single line feeds, none at the end.
std::string ToBytes(const StringMap& m);

// Splits at every line feed and each line at its first "="; a line without
// "=" is ignored and a later equal key replaces an earlier one. Nothing is
// trimmed: a carriage return stays part of the value.
StringMap StringMapFromBytes(std::string_view text);

}  // namespace tarvok::transport::anytls::util

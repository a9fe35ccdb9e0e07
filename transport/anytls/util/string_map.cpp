/*
 * Converts between a map and its text form; a round trip is lossless only while keys hold neither
 * "=" nor a line feed, and values no line feed.
 */
#include "transport/anytls/util/string_map.h"

namespace tarvok::transport::anytls::util {

std::string ToBytes(const StringMap& m) {
  std::string out;
  for (const auto& [k, v] : m) {
    if (!out.empty()) out += '\n';
    out += k;
    out += '=';
    out += v;
  }
  return out;
}

StringMap StringMapFromBytes(std::string_view text) {
  StringMap m;
  while (true) {
    size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (size_t eq = line.find('='); eq != std::string_view::npos) {
      m.insert_or_assign(std::string(line.substr(0, eq)), std::string(line.substr(eq + 1)));
    }
    // The last line needs no line feed: substr has already taken the whole rest.
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return m;
}

}  // namespace tarvok::transport::anytls::util

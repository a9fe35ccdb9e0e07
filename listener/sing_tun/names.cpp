// Device names, ranges and hijack targets of the TUN record.
#include <algorithm>
#include <charconv>
#include <set>

#include <fmt/format.h>

#include "listener/sing_tun/sing_tun.h"
#include "log/log.h"

namespace tarvok::listener::sing_tun {

namespace {

using lib::runtime::Error;
using lib::runtime::Fail;

// Generated device names are this prefix and a number.
constexpr std::string_view kPrefix = "utun";
constexpr std::string_view kPlatform = "linux";

// The whole text must be a number that fits: "7" and "-1" pass, while "7a", "40000" and an empty
// text give nullopt.
std::optional<int16_t> Int16(std::string_view text) {
  int16_t v = 0;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || p != text.data() + text.size() || text.empty()) return std::nullopt;
  return v;
}

// Unsigned 32-bit with the base prefixes of Go's ParseUint(s, 0, 32).
Result<uint32_t> ParseUint(std::string_view text) {
  // Only this view loses its base prefix; the messages below quote the text as it was written.
  std::string_view digits = text;
  int base = 10;
  // The length test asks for at least one digit after the prefix. "0x1F" gives 31 and "017" gives
  // 15, a lone "0" stays decimal, and "0x" alone falls through to octal and fails on the "x".
  if (digits.size() > 2 && digits[0] == '0' && (digits[1] == 'x' || digits[1] == 'X')) {
    base = 16;
    digits.remove_prefix(2);
  } else if (digits.size() > 2 && digits[0] == '0' && (digits[1] == 'o' || digits[1] == 'O')) {
    base = 8;
    digits.remove_prefix(2);
  } else if (digits.size() > 2 && digits[0] == '0' && (digits[1] == 'b' || digits[1] == 'B')) {
    base = 2;
    digits.remove_prefix(2);
  } else if (digits.size() > 1 && digits[0] == '0') {
    base = 8;
    digits.remove_prefix(1);
  }
  // Parsing in 64 bits lets 4294967296 come through as a value and be refused by the UINT32_MAX
  // check. Only longer numbers make from_chars itself report out of range.
  uint64_t v = 0;
  auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v, base);
  if (digits.empty() || ec == std::errc::invalid_argument || p != digits.data() + digits.size()) {
    return Fail(fmt::format("strconv.ParseUint: parsing \"{}\": invalid syntax", text));
  }
  if (ec == std::errc::result_out_of_range || v > UINT32_MAX) {
    return Fail(fmt::format("strconv.ParseUint: parsing \"{}\": value out of range", text));
  }
  return static_cast<uint32_t>(v);
}

// Linux interface names: 1 to 15 bytes, no '/', no white space, not "." or "..".
bool ValidLinuxName(std::string_view name) {
  // Linux keeps 16 bytes for a name including the terminating zero, hence 15. The character test
  // below refuses ':' as well.
  if (name.empty() || name.size() > 15 || name == "." || name == "..") return false;
  return std::none_of(name.begin(), name.end(), [](char c) {
    return c == '/' || c == ':' || c == ' ' || c == '\t' || c == '\n' || c == '\0';
  });
}

}  // namespace

// Picks the lowest free number and ignores the requested name. If the interfaces cannot be listed,
// the bare prefix is returned.
std::string CalculateInterfaceName(std::string_view) {
  auto names = component::tun::InterfaceNames();
  if (!names) return std::string(kPrefix);
  std::set<int> used;
  for (const auto& n : *names) {
    if (n.size() <= kPrefix.size() || n.compare(0, kPrefix.size(), kPrefix) != 0) continue;
    if (auto v = Int16(std::string_view(n).substr(kPrefix.size()))) used.insert(*v);
  }
  int k = 0;
  // The set is sorted and free of duplicates, so the first mismatch is the first gap: with 0, 1
  // and 3 in use, k reaches 2, meets 3 and stops, giving utun2. With none in use the result is
  // utun0.
  for (int v : used) {
    if (v < 0) continue;
    if (v != k) break;
    ++k;
  }
  return fmt::format("{}{}", kPrefix, k);
}

// A false result makes New replace the name with a generated one; it does not fail the listener.
bool checkTunName(std::string_view name) {
  if (ValidLinuxName(name)) return true;
  log::Warnln("[TUN] Unsupported tunName({}) in {}, force regenerate by ourselves.", name, kPlatform);
  return false;
}

// Appends to the ranges passed in, so single ids and ranges end up in one list. The first bad text
// fails the whole call. Both ends are required: "1000:2000" passes, ":2000" and "1000:" do not.
Result<std::vector<Range>> parseRange(std::vector<Range> ranges, const std::vector<std::string>& texts,
                                      bool ports) {
  for (const auto& text : texts) {
    const auto colon = text.find(':');
    if (colon == std::string::npos) return Fail("missing ':' in range: " + text);
    if (colon == 0) return Fail("missing range start: " + text);
    if (colon == text.size() - 1) return Fail("missing range end: " + text);
    auto start = ParseUint(std::string_view(text).substr(0, colon));
    if (!start) return Fail(lib::runtime::Errorf("parse range start: {}", start.error()));
    // Splitting at the first colon leaves a further one in the end text, so "1:2:3" fails here on
    // "2:3".
    auto end = ParseUint(std::string_view(text).substr(colon + 1));
    if (!end) return Fail(lib::runtime::Errorf("parse range end: {}", end.error()));
    Range r{*start, *end};
    if (ports) {
      r.start &= 0xffff;
      r.end &= 0xffff;
    }
    ranges.push_back(r);
  }
  return ranges;
}

// A single id becomes a range whose two ends are equal, 1000 giving 1000 to 1000. New uses it for
// ports as well.
std::vector<Range> uidToRange(const std::vector<uint32_t>& uids) {
  std::vector<Range> out;
  for (uint32_t v : uids) out.push_back({v, v});
  return out;
}

Result<std::vector<lib::netip::AddrPort>> parseDnsHijack(const std::vector<std::string>& entries) {
  std::vector<lib::netip::AddrPort> out;
  for (std::string entry : entries) {
    if (auto sep = entry.find("://"); sep != std::string::npos) entry = entry.substr(sep + 3);
    if (auto any = entry.find("any"); any != std::string::npos) entry.replace(any, 3, "0.0.0.0");
    auto ap = lib::netip::ParseAddrPort(entry);
    if (!ap) return Fail(lib::runtime::Errorf("parse dns-hijack url error: {}", ap.error()));
    out.push_back(*ap);
  }
  return out;
}

}  // namespace tarvok::listener::sing_tun

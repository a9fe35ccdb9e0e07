#include "lib/netip/netip.h"

#include <stdexcept>

#include <fmt/format.h>

namespace tarvok::lib::netip {
namespace {

constexpr uint64_t kMapped = uint64_t{0xffff} << 32;
constexpr uint64_t kAllOnes = ~uint64_t{0};

// A parse failure: what is wrong and, when it helps, the rest of the input
// from where it went wrong.
struct ParseError {
  std::string what;
  // A view into the text being parsed, so the error must be formatted while that text is still
  // alive.
  std::string_view at;
  bool has_at = false;
};

ParseError Err(std::string what) { return ParseError{std::move(what), {}, false}; }
ParseError ErrAt(std::string what, std::string_view at) {
  return ParseError{std::move(what), at, true};
}

// Quotes text the way error messages show user input: in double quotes,
// with quotes, backslashes and unprintable bytes escaped.
std::string Quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  // Going through unsigned char makes bytes from 0x80 up compare as large values and print as two
  // hex digits, such as \xff.
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20 || c >= 0x7f) {
          out += fmt::format("\\x{:02x}", c);
        } else {
          out += char(c);
        }
    }
  }
  out += '"';
  return out;
}

// For example, "1.2.3.x" gives: ParseAddr("1.2.3.x"): unexpected character (at "x").
Error MakeError(std::string_view func, std::string_view input, const ParseError& e) {
  if (e.has_at) {
    return Error::New(fmt::format("{}({}): {} (at {})", func, Quote(input), e.what, Quote(e.at)));
  }
  return Error::New(fmt::format("{}({}): {}", func, Quote(input), e.what));
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Dotted decimal with exactly four fields of 0..255 and no leading zeros.
std::optional<ParseError> ParseIPv4(std::string_view s, uint32_t* out) {
  uint32_t fields[4] = {};
  int pos = 0;
  uint32_t val = 0;
  int digits = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c >= '0' && c <= '9') {
      // A second digit after a lone 0 is refused, so "0" passes and "01" does not. Checking the
      // value after each digit also keeps val far from overflow.
      if (digits == 1 && val == 0) return Err("IPv4 field has octet with leading zero");
      val = val * 10 + uint32_t(c - '0');
      ++digits;
      if (val > 255) return Err("IPv4 field has value >255");
    } else if (c == '.') {
      // Catches a dot at the start, at the end or right after another dot. With those gone, the
      // last field is known to have a digit when the loop ends.
      if (i == 0 || i == s.size() - 1 || s[i - 1] == '.') {
        return ErrAt("IPv4 field must have at least one digit", s.substr(i));
      }
      if (pos == 3) return Err("IPv4 address too long");
      fields[pos++] = val;
      val = 0;
      digits = 0;
    } else {
      return ErrAt("unexpected character", s.substr(i));
    }
  }
  if (pos < 3) return Err("IPv4 address too short");
  fields[3] = val;
  *out = fields[0] << 24 | fields[1] << 16 | fields[2] << 8 | fields[3];
  return std::nullopt;
}

// Hex groups separated by colons, at most one "::", optionally ending in an
// embedded IPv4 address in place of the last two groups. s has no zone.
std::optional<ParseError> ParseIPv6(std::string_view s, std::array<uint8_t, 16>* out) {
  std::array<uint8_t, 16> ip{};
  int ellipsis = -1;  // byte index where "::" stands
  // A leading "::" is taken here because the loop below expects each round to start with a digit.
  // "::" alone is already the complete all-zero address.
  if (s.size() >= 2 && s[0] == ':' && s[1] == ':') {
    ellipsis = 0;
    s.remove_prefix(2);
    if (s.empty()) {
      *out = ip;
      return std::nullopt;
    }
  }
  int i = 0;
  while (i < 16) {
    size_t off = 0;
    uint32_t acc = 0;
    for (; off < s.size(); ++off) {
      int d = HexValue(s[off]);
      if (d < 0) break;
      // Reached on a fifth hex digit, so acc holds at most 16 bits.
      if (off > 3) return ErrAt("each colon-separated field must have at most 4 hex digits", s);
      acc = acc << 4 | uint32_t(d);
    }
    if (off == 0) return ErrAt("each colon-separated field must have at least one digit", s);
    // The digits read so far were the first IPv4 field and not a hex group. Since s has not been
    // advanced past them, ParseIPv4 sees the whole dotted part and acc is dropped.
    if (off < s.size() && s[off] == '.') {
      // Without "::" the dotted part must fill bytes 12 to 15 exactly; with it, the gap can make
      // up the difference.
      if (ellipsis < 0 && i != 12) {
        return ErrAt("embedded IPv4 address must replace the final 2 fields of the address", s);
      }
      if (i + 4 > 16) {
        return ErrAt("too many hex fields to fit an embedded IPv4 at the end of the address", s);
      }
      uint32_t v4 = 0;
      if (auto e = ParseIPv4(s, &v4)) return e;
      ip[i] = uint8_t(v4 >> 24);
      ip[i + 1] = uint8_t(v4 >> 16);
      ip[i + 2] = uint8_t(v4 >> 8);
      ip[i + 3] = uint8_t(v4);
      s = {};
      i += 4;
      break;
    }
    ip[i] = uint8_t(acc >> 8);
    ip[i + 1] = uint8_t(acc);
    i += 2;
    s.remove_prefix(off);
    if (s.empty()) break;
    if (s[0] != ':') return ErrAt("unexpected character, want colon", s);
    if (s.size() == 1) return ErrAt("colon must be followed by more characters", s);
    s.remove_prefix(1);
    // A second colon in a row marks the gap at the current byte. Text may end right after "::",
    // but not after a single colon, which was refused above.
    if (s[0] == ':') {
      if (ellipsis >= 0) return ErrAt("multiple :: in address", s);
      ellipsis = i;
      s.remove_prefix(1);
      if (s.empty()) break;
    }
  }
  if (!s.empty()) return ErrAt("trailing garbage after address", s);
  if (i < 16) {
    if (ellipsis < 0) return Err("address string too short");
    int n = 16 - i;
    // Moves the groups after the gap to the end, last byte first because the ranges can overlap,
    // then clears the gap. For "2001:db8::1", ellipsis is 4 and i is 6, so n is 10: bytes 4 and 5
    // move to 14 and 15, and bytes 4 to 13 become zero.
    for (int j = i - 1; j >= ellipsis; --j) ip[j + n] = ip[j];
    for (int j = ellipsis + n - 1; j >= ellipsis; --j) ip[j] = 0;
  } else if (ellipsis >= 0) {
    return Err("the :: must expand to at least one field of zeros");
  }
  *out = ip;
  return std::nullopt;
}

std::optional<ParseError> ParseAny(std::string_view s, Addr* out) {
  for (char c : s) {
    if (c == '.') {
      uint32_t v4 = 0;
      if (auto e = ParseIPv4(s, &v4)) return e;
      *out = Addr::From4({uint8_t(v4 >> 24), uint8_t(v4 >> 16), uint8_t(v4 >> 8), uint8_t(v4)});
      return std::nullopt;
    }
    if (c == ':') {
      std::string_view zone;
      bool has_zone = false;
      // The zone is cut off at the first '%' before the groups are parsed, so the zone itself may
      // contain further '%' characters.
      if (size_t pct = s.find('%'); pct != std::string_view::npos) {
        zone = s.substr(pct + 1);
        s = s.substr(0, pct);
        has_zone = true;
        if (zone.empty()) return Err("zone must be a non-empty string");
      }
      std::array<uint8_t, 16> bytes;
      if (auto e = ParseIPv6(s, &bytes)) return e;
      Addr a = Addr::From16(bytes);
      *out = has_zone ? a.WithZone(zone) : a;
      return std::nullopt;
    }
    if (c == '%') return Err("missing IPv6 address");
  }
  return Err("unable to parse IP");
}

uint64_t Mix(uint64_t h, uint64_t v) {
  // splitmix64 finaliser over the running value: cheap and spreads every bit.
  h ^= v + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2);
  h ^= h >> 30;
  h *= 0xbf58476d1ce4e5b9ULL;
  h ^= h >> 27;
  h *= 0x94d049bb133111ebULL;
  h ^= h >> 31;
  return h;
}

// The high and low words of a mask with the first n of 128 bits set.
std::pair<uint64_t, uint64_t> Mask(int n) {
  // The ends are handled apart because shifting a 64-bit word by 64 is undefined. Of the rest, a
  // length of 104 gives a full high word and a low word shifted left by 24.
  if (n <= 0) return {0, 0};
  if (n <= 64) return {kAllOnes << (64 - n), 0};
  if (n >= 128) return {kAllOnes, kAllOnes};
  return {kAllOnes, kAllOnes << (128 - n)};
}

template <typename T>
int Cmp(const T& a, const T& b) {
  return a < b ? -1 : (b < a ? 1 : 0);
}

std::optional<uint32_t> ParseDecimal(std::string_view s, uint32_t max) {
  if (s.empty()) return std::nullopt;
  uint32_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + uint32_t(c - '0');
    // Testing after each digit stops the value before it can overflow for the limits used here.
    // Leading zeros are accepted, so ParsePrefix rejects them itself.
    if (v > max) return std::nullopt;
  }
  return v;
}

}  // namespace

Addr Addr::From4(std::array<uint8_t, 4> b) {
  uint32_t v = uint32_t(b[0]) << 24 | uint32_t(b[1]) << 16 | uint32_t(b[2]) << 8 | b[3];
  return Addr(0, kMapped | v, Family::k4);
}

Addr Addr::From16(std::array<uint8_t, 16> b) {
  uint64_t hi = 0, lo = 0;
  for (int i = 0; i < 8; ++i) hi = hi << 8 | b[i];
  for (int i = 8; i < 16; ++i) lo = lo << 8 | b[i];
  return Addr(hi, lo, Family::k6);
}

std::optional<Addr> Addr::FromSlice(std::span<const uint8_t> bytes) {
  if (bytes.size() == 4) return From4({bytes[0], bytes[1], bytes[2], bytes[3]});
  if (bytes.size() == 16) {
    std::array<uint8_t, 16> b;
    std::copy(bytes.begin(), bytes.end(), b.begin());
    return From16(b);
  }
  return std::nullopt;
}

Addr Addr::IPv6Unspecified() { return Addr(0, 0, Family::k6); }
Addr Addr::IPv6Loopback() { return Addr(0, 1, Family::k6); }

bool Addr::Is4In6() const { return Is6() && hi_ == 0 && (lo_ >> 32) == 0xffff; }

Addr Addr::Unmap() const {
  // The low word already has the IPv4 layout, so changing the family is enough. A zone is not
  // carried over.
  if (Is4In6()) return Addr(0, lo_, Family::k4);
  return *this;
}

// Builds a new address and leaves this one alone. An empty zone removes the present one, and an
// address that is not IPv6 is returned unchanged.
Addr Addr::WithZone(std::string_view zone) const {
  if (!Is6()) return *this;
  Addr a(hi_, lo_, family_);
  if (!zone.empty()) a.zone_ = std::make_shared<const std::string>(zone);
  return a;
}

int Addr::BitLen() const {
  switch (family_) {
    case Family::k4: return 32;
    case Family::k6: return 128;
    default: return 0;
  }
}

bool Addr::IsLoopback() const {
  Addr a = Unmap();
  if (a.Is4()) return uint8_t(a.lo_ >> 24) == 127;
  if (a.Is6()) return a.hi_ == 0 && a.lo_ == 1;
  return false;
}

bool Addr::IsMulticast() const {
  Addr a = Unmap();
  if (a.Is4()) return (uint8_t(a.lo_ >> 24) & 0xf0) == 0xe0;
  if (a.Is6()) return (a.hi_ >> 56) == 0xff;
  return false;
}

bool Addr::IsLinkLocalMulticast() const {
  Addr a = Unmap();
  if (a.Is4()) return (uint32_t(a.lo_) >> 8) == 0xe00000;
  if (a.Is6()) return (a.hi_ >> 48) == 0xff02;
  return false;
}

bool Addr::IsInterfaceLocalMulticast() const {
  // IPv4 has no interface-local scope, and a mapped address is IPv4.
  return Is6() && !Is4In6() && (hi_ >> 48) == 0xff01;
}

bool Addr::IsLinkLocalUnicast() const {
  Addr a = Unmap();
  if (a.Is4()) return (uint32_t(a.lo_) >> 16) == 0xa9fe;
  // Compares the top 10 bits, that is fe80::/10, so febf:: still matches and fec0:: does not.
  if (a.Is6()) return (a.hi_ >> 54) == (0xfe80 >> 6);
  return false;
}

bool Addr::IsPrivate() const {
  Addr a = Unmap();
  if (a.Is4()) {
    uint32_t v = uint32_t(a.lo_);
    return (v >> 24) == 10 || (v >> 20) == (0xac10 >> 4) || (v >> 16) == 0xc0a8;
  }
  if (a.Is6()) return (a.hi_ >> 57) == (0xfc >> 1);
  return false;
}

bool Addr::IsUnspecified() const {
  if (Is4()) return uint32_t(lo_) == 0;
  if (Is6()) return hi_ == 0 && lo_ == 0;
  return false;
}

bool Addr::IsGlobalUnicast() const {
  Addr a = Unmap();
  if (!a.IsValid()) return false;
  if (a.Is4() && (uint32_t(a.lo_) == 0 || uint32_t(a.lo_) == 0xffffffff)) return false;
  if (a.Is6() && a.hi_ == 0 && a.lo_ == 0) return false;
  return !a.IsLoopback() && !a.IsMulticast() && !a.IsLinkLocalUnicast();
}

std::array<uint8_t, 4> Addr::As4() const {
  if (!Is4() && !Is4In6()) {
    throw std::logic_error("netip: As4 called on " + String());
  }
  uint32_t v = uint32_t(lo_);
  return {uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)};
}

// An IPv4 address comes out in its mapped form, ::ffff:a.b.c.d, because that is how it is stored.
// The zone is not part of the bytes.
std::array<uint8_t, 16> Addr::As16() const {
  std::array<uint8_t, 16> b;
  for (int i = 0; i < 8; ++i) b[i] = uint8_t(hi_ >> (56 - 8 * i));
  for (int i = 0; i < 8; ++i) b[8 + i] = uint8_t(lo_ >> (56 - 8 * i));
  return b;
}

Addr Addr::Next() const {
  Addr a = *this;
  if (Is4()) {
    if (uint32_t(lo_) == 0xffffffff) return Addr();
    a.lo_ = lo_ + 1;
  } else if (Is6()) {
    if (hi_ == kAllOnes && lo_ == kAllOnes) return Addr();
    a.lo_ = lo_ + 1;
    // The low word has wrapped to zero, so the carry goes into the high word. The zone stays,
    // since a began as a copy.
    if (a.lo_ == 0) a.hi_ = hi_ + 1;
  }
  return a;
}

Addr Addr::Prev() const {
  Addr a = *this;
  if (Is4()) {
    if (uint32_t(lo_) == 0) return Addr();
    a.lo_ = lo_ - 1;
  } else if (Is6()) {
    if (hi_ == 0 && lo_ == 0) return Addr();
    // Borrows from the high word before the low word wraps from zero to all ones.
    if (lo_ == 0) a.hi_ = hi_ - 1;
    a.lo_ = lo_ - 1;
  }
  return a;
}

Result<Prefix> Addr::ToPrefix(int bits) const {
  if (bits < 0) return Fail(fmt::format("negative prefix length {}", bits));
  // The invalid address yields the default prefix and no error, so callers have to check the
  // prefix as well as the result.
  if (!IsValid()) return Prefix();
  if (bits > BitLen()) {
    return Fail(fmt::format("prefix length {} too large for {}", bits, Is4() ? "IPv4" : "IPv6"));
  }
  return Prefix(Addr(hi_, lo_, family_), bits).Masked();
}

std::string Addr::String() const {
  if (Is4()) {
    // By hand: a proxied connection writes its addresses out about ten
    // times (metadata, records, dial targets), and the general formatter
    // costs ten times this for the same text.
    const auto v = uint32_t(lo_);
    char text[15];
    size_t n = 0;
    for (int shift = 24; shift >= 0; shift -= 8) {
      const uint32_t b = (v >> shift) & 0xff;
      if (b >= 100) text[n++] = char('0' + b / 100);
      // Tests b and not the digit, so the inner zero of 105 is written.
      if (b >= 10) text[n++] = char('0' + b / 10 % 10);
      text[n++] = char('0' + b % 10);
      if (shift > 0) text[n++] = '.';
    }
    return std::string(text, n);
  }
  if (!Is6()) return "invalid IP";
  std::string out;
  if (Is4In6()) {
    out = "::ffff:" + Unmap().String();
  } else {
    uint16_t g[8];
    for (int i = 0; i < 4; ++i) g[i] = uint16_t(hi_ >> (48 - 16 * i));
    for (int i = 0; i < 4; ++i) g[4 + i] = uint16_t(lo_ >> (48 - 16 * i));
    // The longest run of at least two zero groups, the first one on a tie.
    int best = -1, best_len = 1;
    for (int i = 0; i < 8;) {
      if (g[i] != 0) {
        ++i;
        continue;
      }
      int j = i;
      while (j < 8 && g[j] == 0) ++j;
      // Starting best_len at 1 leaves a lone zero group written as 0, and the strict comparison
      // keeps the first of two equal runs.
      if (j - i > best_len) {
        best = i;
        best_len = j - i;
      }
      i = j;
    }
    out.reserve(41);
    for (int i = 0; i < 8; ++i) {
      if (i == best) {
        out += "::";
        // Skips the rest of the run; the loop's own step covers the last group. For
        // 2001:db8:0:0:0:0:0:1, best is 2 and best_len is 5, so group 7 comes next. No colon is
        // added before it, because the text already ends in one.
        i += best_len - 1;
        continue;
      }
      if (!out.empty() && out.back() != ':') out += ':';
      out += fmt::format("{:x}", g[i]);
    }
  }
  if (zone_) {
    out += '%';
    out += *zone_;
  }
  return out;
}

// The zone is compared last, so addresses that differ only in zone sort next to each other.
int Addr::Compare(const Addr& other) const {
  if (int c = Cmp(family_, other.family_)) return c;
  if (int c = Cmp(hi_, other.hi_)) return c;
  if (int c = Cmp(lo_, other.lo_)) return c;
  return Cmp(Zone(), other.Zone());
}

// Covers the same fields as Compare, so addresses that compare equal hash alike. Starting from the
// family separates an IPv4 address from its mapped twin.
size_t Addr::Hash() const {
  uint64_t h = Mix(uint64_t(family_), hi_);
  h = Mix(h, lo_);
  if (zone_) h = Mix(h, std::hash<std::string_view>()(*zone_));
  return size_t(h);
}

Result<Addr> ParseAddr(std::string_view text) {
  Addr a;
  if (auto e = ParseAny(text, &a)) return Fail(MakeError("ParseAddr", text, *e));
  return a;
}

Addr MustParseAddr(std::string_view text) {
  auto r = ParseAddr(text);
  if (!r) throw std::invalid_argument(r.error().Message());
  return *r;
}

std::string AddrPort::String() const {
  if (addr_.Is4()) return fmt::format("{}:{}", addr_.String(), port_);
  if (addr_.Is6()) return fmt::format("[{}]:{}", addr_.String(), port_);
  return "invalid AddrPort";
}

int AddrPort::Compare(const AddrPort& other) const {
  if (int c = addr_.Compare(other.addr_)) return c;
  return Cmp(port_, other.port_);
}

size_t AddrPort::Hash() const { return size_t(Mix(addr_.Hash(), port_)); }

Result<AddrPort> ParseAddrPort(std::string_view text) {
  auto fail = [&](std::string what) {
    return Fail(Error::New(fmt::format("ParseAddrPort({}): {}", Quote(text), what)));
  };
  std::string_view host, port_text;
  bool bracketed = false;
  if (!text.empty() && text.front() == '[') {
    size_t close = text.find(']');
    if (close == std::string_view::npos) return fail("missing ']' after IPv6 address");
    host = text.substr(1, close - 1);
    std::string_view rest = text.substr(close + 1);
    if (rest.empty()) return fail("missing port");
    if (rest.front() != ':') return fail(fmt::format("unexpected character after ']' (at {})", Quote(rest)));
    port_text = rest.substr(1);
    bracketed = true;
  } else {
    // The last colon splits off the port. For "::1:80" that leaves the host "::1", which parses
    // but is then refused for lacking brackets.
    size_t colon = text.rfind(':');
    if (colon == std::string_view::npos) return fail("not an ip:port");
    host = text.substr(0, colon);
    port_text = text.substr(colon + 1);
  }
  if (port_text.empty()) return fail("missing port");
  // The port is checked before the address, so text with both wrong reports the port.
  auto port = ParseDecimal(port_text, 65535);
  if (!port) return fail(fmt::format("invalid port {}", Quote(port_text)));
  auto addr = ParseAddr(host);
  if (!addr) return Fail(Errorf("ParseAddrPort({}): {}", Quote(text), addr.error()));
  if (bracketed && addr->Is4()) return fail("square brackets can only be used with IPv6 addresses");
  if (!bracketed && addr->Is6()) return fail("IPv6 addresses must be surrounded by square brackets");
  return AddrPort(*addr, uint16_t(*port));
}

AddrPort MustParseAddrPort(std::string_view text) {
  auto r = ParseAddrPort(text);
  if (!r) throw std::invalid_argument(r.error().Message());
  return *r;
}

Prefix::Prefix(netip::Addr addr, int bits) {
  // Bad arguments leave the members at their defaults and raise no error.
  if (!addr.IsValid() || bits < 0 || bits > addr.BitLen()) return;
  // Rebuilding from the words drops the zone but keeps host bits, which Masked clears.
  addr_ = netip::Addr(addr.hi_, addr.lo_, addr.family_);
  bits_ = int16_t(bits);
}

Prefix Prefix::Masked() const {
  if (!IsValid()) return *this;
  // IPv4 lengths count from bit 96, so a /8 becomes 104 bits and the mapped marker survives the
  // mask.
  auto [mhi, mlo] = Mask(addr_.Is4() ? bits_ + 96 : bits_);
  Prefix p;
  p.addr_ = netip::Addr(addr_.hi_ & mhi, addr_.lo_ & mlo, addr_.family_);
  p.bits_ = bits_;
  return p;
}

bool Prefix::Contains(const netip::Addr& ip) const {
  if (!IsValid() || ip.family_ != addr_.family_ || ip.zone_) return false;
  auto [mhi, mlo] = Mask(addr_.Is4() ? bits_ + 96 : bits_);
  return ((ip.hi_ ^ addr_.hi_) & mhi) == 0 && ((ip.lo_ ^ addr_.lo_) & mlo) == 0;
}

bool Prefix::Overlaps(const Prefix& other) const {
  if (!IsValid() || !other.IsValid() || addr_.family_ != other.addr_.family_) return false;
  int bits = std::min(bits_, other.bits_);
  auto [mhi, mlo] = Mask(addr_.Is4() ? bits + 96 : bits);
  return ((other.addr_.hi_ ^ addr_.hi_) & mhi) == 0 && ((other.addr_.lo_ ^ addr_.lo_) & mlo) == 0;
}

std::string Prefix::String() const {
  if (!IsValid()) return "invalid Prefix";
  return fmt::format("{}/{}", addr_.String(), bits_);
}

int Prefix::Compare(const Prefix& other) const {
  if (int c = Cmp(addr_.BitLen(), other.addr_.BitLen())) return c;
  if (int c = Cmp(bits_, other.bits_)) return c;
  return addr_.Compare(other.addr_);
}

size_t Prefix::Hash() const { return size_t(Mix(addr_.Hash(), uint64_t(uint16_t(bits_)))); }

Result<Prefix> ParsePrefix(std::string_view text) {
  auto fail = [&](std::string what) {
    return Fail(Error::New(fmt::format("ParsePrefix({}): {}", Quote(text), what)));
  };
  size_t slash = text.rfind('/');
  if (slash == std::string_view::npos) return fail("no '/'");
  std::string_view host = text.substr(0, slash);
  std::string_view bits_text = text.substr(slash + 1);
  auto addr = ParseAddr(host);
  if (!addr) return Fail(Errorf("ParsePrefix({}): {}", Quote(text), addr.error()));
  if (!addr->Zone().empty()) return fail("IPv6 zones cannot be present in a prefix");
  // Allows "0" but not "08", a sign or a space.
  if (bits_text.empty() || (bits_text.size() > 1 && bits_text[0] == '0') ||
      bits_text.find_first_not_of("0123456789") != std::string_view::npos) {
    return fail(fmt::format("bad bits after slash: {}", Quote(bits_text)));
  }
  // The cap of 1000 just keeps the number small enough to convert; the address length sets the
  // real limit.
  auto bits = ParseDecimal(bits_text, 1000);
  if (!bits || int(*bits) > addr->BitLen()) return fail("prefix length out of range");
  return Prefix(*addr, int(*bits));
}

Prefix MustParsePrefix(std::string_view text) {
  auto r = ParsePrefix(text);
  if (!r) throw std::invalid_argument(r.error().Message());
  return *r;
}

}  // namespace tarvok::lib::netip

/*
 * Finds the host name a client asks for by walking its raw bytes in place, through a TLS
 * ClientHello or through HTTP header lines. SniffTLS checks the record header and hands the
 * record's body to ReadClientHello, which cuts one field after another off the front of a
 * shrinking span. SniffHTTP matches a method, then looks for the Host line and runs its value
 * through SplitHostPort and ParseHost. Nothing is kept between calls, so a retry has to pass the
 * data again from its first byte.
 */
#include "component/sniffer/parse.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <string_view>

#include <fmt/format.h>

#include "lib/netip/netip.h"

namespace tarvok::component::sniffer {
namespace {

// Allocated and never freed, so the reference stays valid even while other statics are being
// destroyed.
const Error& Sentinel(const char* text) { return *new Error(Error::Sentinel(text)); }

uint8_t At(std::span<const std::byte> d, size_t i) { return static_cast<uint8_t>(d[i]); }
// Neither this nor At checks bounds: the caller must have made sure that i + 1 lies inside d.
size_t Be16(std::span<const std::byte> d, size_t i) { return (size_t{At(d, i)} << 8) | At(d, i + 1); }

std::string_view AsText(std::span<const std::byte> d) {
  return {reinterpret_cast<const char*>(d.data()), d.size()};
}

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string_view Trim(std::string_view s) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

bool IsIP(std::string_view s) { return lib::netip::ParseAddr(s).has_value(); }

// An address fails with ErrHostIsIP, bare or in brackets: "[::1]" is tested as "::1". Brackets
// around anything else stay part of the returned host.
Result<std::string> ParseHost(std::string_view host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']' &&
      IsIP(host.substr(1, host.size() - 2))) {
    return lib::runtime::Fail(ErrHostIsIP());
  }
  if (IsIP(host)) return lib::runtime::Fail(ErrHostIsIP());
  return std::string(host);
}

// host:port as the Host header carries it. "missing port" when there is no
// colon outside brackets.
struct SplitResult {
  std::string_view host;
  bool has_port = false;
  bool bad = false;
};

SplitResult SplitHostPort(std::string_view v) {
  SplitResult r;
  if (!v.empty() && v.front() == '[') {
    auto close = v.find(']');
    if (close == std::string_view::npos) return {v, false, true};
    if (close + 1 == v.size()) return {v, false, false};  // missing port
    if (v[close + 1] != ':') return {v, false, true};
    // For "[::1]:80" close is 4, so the three characters from index 1 give "::1" without its
    // brackets.
    r.host = v.substr(1, close - 1);
    r.has_port = true;
    return r;
  }
  auto colon = v.rfind(':');
  if (colon == std::string_view::npos) return {v, false, false};  // missing port
  // Two colons outside brackets: "too many colons".
  if (v.find(':') != colon) return {v, false, true};
  r.host = v.substr(0, colon);
  r.has_port = true;
  return r;
}

}  // namespace

const Error& ErrNoClue() {
  static const Error& e = Sentinel("not enough information for making a decision");
  return e;
}
const Error& ErrNotTLSHeader() {
  static const Error& e = Sentinel("not TLS header");
  return e;
}
const Error& ErrNotClientHello() {
  static const Error& e = Sentinel("not client hello");
  return e;
}
const Error& ErrNotHTTPMethod() {
  static const Error& e = Sentinel("not an HTTP method");
  return e;
}
const Error& ErrHostIsIP() {
  static const Error& e = Sentinel("host is ip");
  return e;
}
const Error& ErrNeedAtLeastData() {
  static const Error& e = Sentinel("need at least length");
  return e;
}

// Below five bytes the length field itself cannot be read, so the answer is the header size. After
// that, length bytes 02 00 give 512 + 5 = 517.
size_t NeededLength(std::span<const std::byte> data) {
  return data.size() < 5 ? 5 : Be16(data, 3) + 5;
}

Result<std::string> SniffTLS(std::span<const std::byte> data) {
  if (data.size() < 5) return lib::runtime::Fail(ErrNoClue());
  if (At(data, 0) != 22 || At(data, 1) != 3) return lib::runtime::Fail(ErrNotTLSHeader());
  size_t length = Be16(data, 3);
  if (data.size() < length + 5) {
    return lib::runtime::Fail(Error::Wrap(
        fmt::format("{}, need at least length: {}", ErrNoClue().Message(), length + 5),
        std::vector<Error>{ErrNoClue(), ErrNeedAtLeastData()}));
  }
  // Cut at the record's end, so that bytes of a following record do not count as part of the
  // hello.
  return ReadClientHello(data.subspan(5, length));
}

Result<std::string> ReadClientHello(std::span<const std::byte> d) {
  using lib::runtime::Fail;
  if (d.size() < 42) return Fail(ErrNoClue());
  // Four bytes of handshake header, two of version and 32 of random put the session ID's length at
  // index 38, which the size check above keeps in range.
  size_t session = At(d, 38);
  if (session > 32 || d.size() < 39 + session) return Fail(ErrNoClue());
  std::span<const std::byte> rest = d.subspan(39 + session);

  if (rest.size() < 2) return Fail(ErrNoClue());
  size_t suites = Be16(rest, 0);
  if (suites % 2 == 1 || suites + 2 > rest.size()) return Fail(ErrNotClientHello());
  rest = rest.subspan(2 + suites);

  if (rest.empty()) return Fail(ErrNoClue());
  size_t methods = At(rest, 0);
  if (methods + 1 > rest.size()) return Fail(ErrNoClue());
  rest = rest.subspan(1 + methods);

  if (rest.size() < 2) return Fail(ErrNotClientHello());
  size_t extensions = Be16(rest, 0);
  rest = rest.subspan(2);
  if (extensions != rest.size()) return Fail(ErrNotClientHello());

  while (!rest.empty()) {
    if (rest.size() < 4) return Fail(ErrNotClientHello());
    size_t type = Be16(rest, 0);
    size_t length = Be16(rest, 2);
    // The subtraction cannot wrap, because four bytes are known to be there.
    if (length > rest.size() - 4) return Fail(ErrNotClientHello());
    std::span<const std::byte> body = rest.subspan(4, length);
    rest = rest.subspan(4 + length);
    // rest has already moved past this extension, so the loop advances even when its length is 0.
    if (type != 0) continue;

    // The list must fill the extension exactly: for "example.com" the body has 16 bytes and the
    // list 14.
    if (body.size() < 2 || Be16(body, 0) != body.size() - 2) return Fail(ErrNotClientHello());
    std::span<const std::byte> names = body.subspan(2);
    while (!names.empty()) {
      if (names.size() < 3) return Fail(ErrNotClientHello());
      size_t name_type = At(names, 0);
      size_t name_length = Be16(names, 1);
      if (name_length > names.size() - 3) return Fail(ErrNotClientHello());
      std::string_view name = AsText(names.subspan(3, name_length));
      names = names.subspan(3 + name_length);
      // Type 0 is a DNS host name. Entries of another type are stepped over, and the first host
      // name decides the result.
      if (name_type != 0) continue;
      if (!name.empty() && name.back() == '.') return Fail(ErrNotClientHello());
      return std::string(name);
    }
  }
  // A well-formed hello without a host name ends here too, so this error does not only mean a
  // wrong record header.
  return Fail(ErrNotTLSHeader());
}

Result<std::string> SniffHTTP(std::span<const std::byte> data) {
  using lib::runtime::Fail;
  static constexpr std::array<std::string_view, 9> kMethods = {
      "get", "post", "head", "put", "delete", "options", "connect", "patch", "trace"};
  std::string_view text = AsText(data);
  bool is_http = false;
  for (std::string_view method : kMethods) {
    // Too short for this method means undecided: "DELET" fails to match "get" to "put", then stops
    // at "delete" with ErrNoClue.
    if (text.size() < method.size()) return Fail(ErrNoClue());
    if (Lower(text.substr(0, method.size())) == method) {
      is_http = true;
      break;
    }
  }
  if (!is_http) return Fail(ErrNotHTTPMethod());

  size_t pos = text.find('\n');
  while (pos != std::string_view::npos) {
    size_t start = pos + 1;
    size_t end = text.find('\n', start);
    std::string_view line =
        text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    pos = end;
    // A CRLF header block ends at a line holding only the carriage return;
    // reading on would take a "Host:" line out of the body.
    if (line.empty() || line == "\r") break;
    auto colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    if (Lower(line.substr(0, colon)) != "host") continue;

    std::string value = Lower(Trim(line.substr(colon + 1)));
    SplitResult split = SplitHostPort(value);
    if (split.bad) return Fail(Error::New("address " + value + ": invalid address"));
    // The value may still be a bracketed address, which ParseHost unwraps. With a port,
    // SplitHostPort has already removed the brackets.
    if (!split.has_port) return ParseHost(value);
    if (IsIP(split.host)) return Fail(ErrHostIsIP());
    return std::string(split.host);
  }
  return Fail(ErrNoClue());
}

}  // namespace tarvok::component::sniffer

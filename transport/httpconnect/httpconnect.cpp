/*
 * Builds the head of a CONNECT request and reads the proxy's reply from the bytes received so far.
 * Nothing is kept between calls: ParseResponseHead starts from the first byte each time, so the
 * caller holds the buffer and calls again with more until a head comes back. CheckHeaders belongs
 * before BuildRequest, which copies names and values unchecked, and CheckStatus takes the parsed
 * head last.
 */
#include "transport/httpconnect/httpconnect.h"

#include <charconv>
#include <utility>
#include <vector>

namespace tarvok::transport::httpconnect {

namespace {

bool HasBreakingByte(std::string_view s) {
  // The length is given because a view made from the literal alone would stop at the NUL and never
  // search for it.
  return s.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

std::string Escaped(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '\r':
        out += "\\r";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\0':
        out += "\\x00";
        break;
      default:
        out += c;
    }
  }
  return out;
}

// Three bytes become four characters of six bits each: "a:b" is 0x613A62, split into 24, 19, 41
// and 34, which gives "YTpi".
std::string Base64Std(std::string_view in) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((in.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= in.size(); i += 3) {
    uint32_t v =
        uint32_t(uint8_t(in[i])) << 16 | uint32_t(uint8_t(in[i + 1])) << 8 | uint8_t(in[i + 2]);
    out += kAlphabet[v >> 18 & 63];
    out += kAlphabet[v >> 12 & 63];
    out += kAlphabet[v >> 6 & 63];
    out += kAlphabet[v & 63];
  }
  // One or two bytes are left over and padded to a full group: "a" gives "YQ==" and "a:" gives
  // "YTo=".
  if (size_t rest = in.size() - i; rest > 0) {
    uint32_t v = uint32_t(uint8_t(in[i])) << 16;
    if (rest == 2) v |= uint32_t(uint8_t(in[i + 1])) << 8;
    out += kAlphabet[v >> 18 & 63];
    out += kAlphabet[v >> 12 & 63];
    out += rest == 2 ? kAlphabet[v >> 6 & 63] : '=';
    out += '=';
  }
  return out;
}

// One line of the head without its line end, and where the next begins;
// nothing when no line end has arrived yet.
std::optional<std::pair<std::string_view, size_t>> NextLine(std::string_view bytes, size_t from) {
  size_t lf = bytes.find('\n', from);
  if (lf == std::string_view::npos) return std::nullopt;
  std::string_view line = bytes.substr(from, lf - from);
  // Drops a single CR, so CRLF and bare LF both end a line, and a blank line comes out empty
  // either way.
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return std::pair{line, lf + 1};
}

}  // namespace

Status CheckHeaders(const std::map<std::string, std::string>& headers) {
  for (const auto& [name, value] : headers) {
    if (HasBreakingByte(name) || HasBreakingByte(value)) {
      // The name is escaped so that the message stays on one line; the value is left out of it.
      return Fail("invalid header \"" + Escaped(name) + "\": CR, LF and NUL are not allowed");
    }
  }
  return {};
}

std::string BuildRequest(std::string_view target, const std::map<std::string, std::string>& headers,
                         std::string_view user, std::string_view pass) {
  // A vector keeps the order of the lines: these three first, then added headers in the map's
  // sorted order.
  std::vector<std::pair<std::string, std::string>> table = {
      {"User-Agent", std::string(kDefaultUserAgent)},
      {"Proxy-Connection", "Keep-Alive"},
      {"Host", std::string(target)},
  };
  // Names are matched exactly: a configured "host" is a line of its own.
  auto set = [&table](const std::string& key, const std::string& value) {
    for (auto& [k, v] : table) {
      if (k == key) {
        v = value;
        return;
      }
    }
    table.emplace_back(key, value);
  };
  for (const auto& [k, v] : headers) set(k, v);
  // Runs after the configured headers so that it replaces a Proxy-Authorization among them. With
  // an empty user or password, a configured one stays.
  if (!user.empty() && !pass.empty()) {
    std::string credentials;
    credentials.append(user).append(":").append(pass);
    set("Proxy-Authorization", "Basic " + Base64Std(credentials));
  }

  std::string out;
  out.reserve(64 + target.size() * 2);
  out.append("CONNECT ").append(target).append(" HTTP/1.1\r\n");
  for (const auto& [k, v] : table) out.append(k).append(": ").append(v).append("\r\n");
  out.append("\r\n");
  return out;
}

Result<std::optional<ResponseHead>> ParseResponseHead(std::string_view bytes) {
  auto first = NextLine(bytes, 0);
  if (!first) {
    // An incomplete line asks for more bytes only below the limit; otherwise a peer that sends no
    // line end would make the buffer grow without bound.
    if (bytes.size() >= kMaxResponseHead) return Fail("HTTP response head too large");
    return std::nullopt;
  }
  auto [status_line, pos] = *first;
  // "HTTP/1.x" SP code [SP reason]
  size_t sp = status_line.find(' ');
  if (sp == std::string_view::npos || !status_line.starts_with("HTTP/1.")) {
    return Fail("malformed HTTP response \"" + std::string(status_line) + "\"");
  }
  // For "HTTP/1.1 503 Service Unavailable" this leaves "503 Service Unavailable", and code becomes
  // "503". Without a reason phrase, code is the whole text.
  std::string_view status_text = status_line.substr(sp + 1);
  while (!status_text.empty() && status_text.front() == ' ') status_text.remove_prefix(1);
  std::string_view code = status_text.substr(0, status_text.find(' '));
  int status = 0;
  auto [end, ec] = std::from_chars(code.data(), code.data() + code.size(), status);
  // from_chars stops at the first character that is no digit, so "20x" parses as 20 and is caught
  // by end. The length rules out "2000", and the lower bound "099" and "-10".
  if (code.size() != 3 || ec != std::errc() || end != code.data() + code.size() || status < 100) {
    return Fail("malformed HTTP status code \"" + std::string(code) + "\"");
  }
  for (;;) {
    auto next = NextLine(bytes, pos);
    if (!next) {
      if (bytes.size() >= kMaxResponseHead) return Fail("HTTP response head too large");
      return std::nullopt;
    }
    auto [line, after] = *next;
    // Measures the head up to this line and not the whole buffer, so tunnel data that arrived
    // right behind the head does not count.
    if (after > kMaxResponseHead) return Fail("HTTP response head too large");
    pos = after;
    if (line.empty()) break;
    // A continuation line (leading space) belongs to the field before it.
    if (line.find(':') == std::string_view::npos && line.front() != ' ' && line.front() != '\t') {
      return Fail("malformed MIME header line: " + std::string(line));
    }
  }
  ResponseHead head;
  head.status = status;
  head.status_text = std::string(status_text);
  // The offset just past the blank line; bytes from there on already belong to the tunnel.
  head.size = pos;
  return head;
}

// 407 and 405 must be tested before the general case below 500. Other success codes fail as well:
// 204 gives "can not connect remote err code: 204".
Status CheckStatus(const ResponseHead& head) {
  if (head.status == 200) return {};
  if (head.status == 407) return Fail("HTTP need auth");
  if (head.status == 405) return Fail("CONNECT method not allowed by proxy");
  if (head.status < 500) return Fail(Errorf("can not connect remote err code: {}", head.status));
  return Fail(head.status_text);
}

}  // namespace tarvok::transport::httpconnect

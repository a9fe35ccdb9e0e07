/*
 * Parses HTTP/1.x heads into Request and Response, decides how each body is delimited, edits the
 * fields for the next hop and writes heads back as text. Both parsers go through ParseFields,
 * which checks each field before it enters a Header. Framing is read from the original fields and
 * later written back with SetFraming. That order matters, because removeHopByHopHeaders deletes
 * Transfer-Encoding and whatever Connection names.
 */
#include "listener/http/message.h"

#include <algorithm>
#include <charconv>

#include <fmt/format.h>

#include "common/convert/base64.h"

namespace tarvok::listener::http {

namespace {

using lib::runtime::Fail;
using lib::runtime::Result;

// The size check must come first, as std::equal reads as many characters from b as a has. The
// casts keep bytes above 127 from reaching tolower as negative values, which is undefined.
bool IEquals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Space counts as a forbidden character, so "Host : x" is refused as a field name rather than
// trimmed.
bool IsToken(std::string_view s) {
  if (s.empty()) return false;
  for (unsigned char c : s) {
    if (c <= 32 || c >= 127 || std::string_view("()<>@,;:\\\"/[]?={}").find(c) != std::string_view::npos) return false;
  }
  return true;
}

bool ParseVersion(std::string_view v, int* major, int* minor) {
  // The exact length makes the fixed indexes valid: in "HTTP/1.1" the digits sit at 5 and 7.
  if (v.size() != 8 || !v.starts_with("HTTP/") || v[6] != '.') return false;
  if (v[5] < '0' || v[5] > '9' || v[7] < '0' || v[7] > '9') return false;
  *major = v[5] - '0';
  *minor = v[7] - '0';
  return *major == 1;
}

// Splits the head into its first line and header fields.
Result<std::string_view> ParseFields(std::string_view head, Header* h) {
  auto eol = head.find("\r\n");
  if (eol == std::string_view::npos) return Fail("malformed HTTP message");
  auto first = head.substr(0, eol);
  auto rest = head.substr(eol + 2);
  while (!rest.empty()) {
    auto e = rest.find("\r\n");
    if (e == std::string_view::npos) return Fail("malformed HTTP header");
    auto line = rest.substr(0, e);
    rest = rest.substr(e + 2);
    // The blank line ends the fields and anything behind it is ignored. A head without one is
    // accepted too, once its last line has been read.
    if (line.empty()) break;
    auto colon = line.find(':');
    if (colon == std::string_view::npos || !IsToken(line.substr(0, colon))) {
      return Fail(fmt::format("malformed HTTP header {:?}", std::string(line.substr(0, 64))));
    }
    auto value = Trim(line.substr(colon + 1));
    // A bare CR or LF would end the line for the next hop and let a field
    // we never saw through (RFC 9112 2.2); NUL has no place either.
    if (value.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos) {
      return Fail("malformed HTTP header value");
    }
    h->Add(std::string(line.substr(0, colon)), std::string(value));
  }
  // This view points into the caller's head, so it must not outlive that text.
  return first;
}

}  // namespace

// Returns the first match. A missing field and an empty one both give an empty string; Has tells
// them apart.
std::string Header::Get(std::string_view name) const {
  for (const auto& [k, v] : fields_) {
    if (IEquals(k, name)) return v;
  }
  return {};
}
std::vector<std::string> Header::Values(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& [k, v] : fields_) {
    if (IEquals(k, name)) out.push_back(v);
  }
  return out;
}
bool Header::Has(std::string_view name) const {
  return std::any_of(fields_.begin(), fields_.end(), [&](const auto& f) { return IEquals(f.first, name); });
}
void Header::Del(std::string_view name) {
  std::erase_if(fields_, [&](const auto& f) { return IEquals(f.first, name); });
}
// Every field of that name is replaced by one at the end of the list, so the field's position may
// change.
void Header::Set(std::string name, std::string value) {
  Del(name);
  fields_.emplace_back(std::move(name), std::move(value));
}
void Header::Add(std::string name, std::string value) {
  fields_.emplace_back(std::move(name), std::move(value));
}

// Zero means the head is still incomplete. It can't be mistaken for a length, since a complete
// head has at least the four bytes of its terminator.
size_t HeadLength(std::string_view data) {
  auto p = data.find("\r\n\r\n");
  return p == std::string_view::npos ? 0 : p + 4;
}

Result<Request> ParseRequest(std::string_view head) {
  Request r;
  auto first = ParseFields(head, &r.header);
  if (!first) return Fail(first.error());
  // The method ends at the first space and the version starts after the last, so stray spaces land
  // in the target and are refused below. "GET /a b HTTP/1.1" gives the target "/a b", which fails;
  // "GET /" has a single space and fails here.
  auto sp1 = first->find(' ');
  auto sp2 = first->rfind(' ');
  if (sp1 == std::string_view::npos || sp1 == sp2) return Fail("malformed HTTP request");
  r.method = std::string(first->substr(0, sp1));
  r.target = std::string(first->substr(sp1 + 1, sp2 - sp1 - 1));
  if (!IsToken(r.method) || r.target.empty() ||
      std::any_of(r.target.begin(), r.target.end(),
                  [](unsigned char c) { return c <= 0x20 || c == 0x7f; }) ||
      !ParseVersion(first->substr(sp2 + 1), &r.major, &r.minor)) {
    return Fail("malformed HTTP request");
  }
  if (r.method == "CONNECT") {
    // Scheme and path stay empty for CONNECT, and the port is left inside host.
    r.host = r.target;  // authority form
    return r;
  }
  auto scheme_end = r.target.find("://");
  if (scheme_end != std::string::npos && r.target[0] != '/') {
    r.scheme = r.target.substr(0, scheme_end);
    std::transform(r.scheme.begin(), r.scheme.end(), r.scheme.begin(), ::tolower);
    auto rest = std::string_view(r.target).substr(scheme_end + 3);
    auto slash = rest.find_first_of("/?");
    auto authority = rest.substr(0, slash);
    if (auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
    r.host = std::string(authority);
    r.path = slash == std::string_view::npos ? "/" : std::string(rest.substr(slash));
    if (r.path.front() == '?') r.path.insert(0, "/");
  } else {
    // Host and scheme stay empty here; the Host field is not copied into r.host.
    r.path = r.target;
  }
  return r;
}

Result<Response> ParseResponse(std::string_view head) {
  Response r;
  auto first = ParseFields(head, &r.header);
  if (!first) return Fail(first.error());
  auto sp1 = first->find(' ');
  if (sp1 == std::string_view::npos || !ParseVersion(first->substr(0, sp1), &r.major, &r.minor)) {
    return Fail("malformed HTTP response");
  }
  auto rest = first->substr(sp1 + 1);
  auto code = rest.substr(0, 3);
  auto [p, ec] = std::from_chars(code.data(), code.data() + code.size(), r.status);
  // All three characters must be consumed, so "20" and "2x0" fail. The lower bound refuses "099"
  // and also "-10", which from_chars reads as a valid negative number.
  if (ec != std::errc() || p != code.data() + 3 || r.status < 100) return Fail("malformed HTTP response");
  r.reason = rest.size() > 4 ? std::string(rest.substr(4)) : std::string();
  return r;
}

namespace {

std::string LowerTrim(std::string_view v) {
  auto t = Trim(v);
  std::string out(t);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

// Every coding named by the Transfer-Encoding fields, in order, lower case.
std::vector<std::string> Codings(const Header& h) {
  std::vector<std::string> out;
  for (const auto& v : h.Values("Transfer-Encoding")) {
    std::string_view rest = v;
    for (;;) {
      auto comma = rest.find(',');
      auto item = LowerTrim(rest.substr(0, comma));
      // Parameters (";q=...") do not change the coding's name.
      if (auto semi = item.find(';'); semi != std::string::npos) item = LowerTrim(item.substr(0, semi));
      // Empty list members are dropped, so "gzip,, Chunked ;x=1" yields "gzip" and "chunked".
      if (!item.empty()) out.push_back(std::move(item));
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  return out;
}

std::string JoinValues(const std::vector<std::string>& values) {
  std::string out;
  for (const auto& v : values) {
    if (!out.empty()) out += ", ";
    out += v;
  }
  return out;
}

// Success without a number means the field is absent, which callers must keep apart from a failure
// and from a length of 0.
Result<std::optional<uint64_t>> ContentLength(const Header& h) {
  auto values = h.Values("Content-Length");
  if (values.empty()) return std::optional<uint64_t>();
  std::optional<uint64_t> n;
  for (const auto& field : values) {
    // "5, 5" is one length repeated; "5, 6" is two.
    std::string_view rest = field;
    for (;;) {
      auto comma = rest.find(',');
      auto v = Trim(rest.substr(0, comma));
      uint64_t x = 0;
      auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), x);
      // Signs, trailing text, empty members and values beyond 64 bits are all refused: "+5", "5x"
      // and "5," each fail.
      if (v.empty() || ec != std::errc() || p != v.data() + v.size()) return Fail("bad Content-Length");
      if (n && *n != x) return Fail("bad Content-Length");
      n = x;
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  return n;
}

}  // namespace

Result<BodyFraming> RequestFraming(const Request& r) {
  if (r.header.Has("Transfer-Encoding")) {
    // A next hop that goes by the other field would see the body end elsewhere, so neither is
    // preferred.
    if (r.header.Has("Content-Length")) return Fail("both Content-Length and Transfer-Encoding");
    auto codings = Codings(r.header);
    // A request can't be delimited by closing the connection, so chunked must come last, and once.
    // "gzip, chunked" passes and is kept whole as the coding; "chunked, gzip" fails.
    if (codings.empty() || codings.back() != "chunked" ||
        std::count(codings.begin(), codings.end(), "chunked") != 1) {
      return Fail("unsupported Transfer-Encoding");
    }
    return BodyFraming{BodyFraming::kChunked, 0, JoinValues(codings)};
  }
  auto cl = ContentLength(r.header);
  if (!cl) return Fail(cl.error());
  if (*cl) return BodyFraming{BodyFraming::kLength, **cl, {}};
  return BodyFraming{};
}

BodyFraming ResponseFraming(const Response& r, std::string_view request_method) {
  // These responses carry no body whatever their fields say. A reply to HEAD may state the length
  // a GET would have had, and waiting for those bytes would hang, hence the request_method
  // parameter.
  if (request_method == "HEAD" || r.status / 100 == 1 || r.status == 204 || r.status == 304) {
    return {};
  }
  if (auto codings = Codings(r.header); !codings.empty()) {
    // A response whose last coding is not chunked runs until the close.
    if (codings.back() == "chunked") return {BodyFraming::kChunked, 0, JoinValues(codings)};
    return {BodyFraming::kUntilClose, 0, {}};
  }
  auto cl = ContentLength(r.header);
  if (cl && *cl) return {BodyFraming::kLength, **cl, {}};
  return {BodyFraming::kUntilClose, 0, {}};
}

// Both fields are removed first, so at most one remains. For kUntilClose neither is written, and
// only closing the connection tells the receiver that the body is over. Call this after
// removeHopByHopHeaders, which would delete the Transfer-Encoding set here.
void SetFraming(Header& h, const BodyFraming& f) {
  h.Del("Content-Length");
  h.Del("Transfer-Encoding");
  switch (f.kind) {
    case BodyFraming::kLength:
      h.Set("Content-Length", std::to_string(f.length));
      break;
    case BodyFraming::kChunked:
      h.Set("Transfer-Encoding", f.coding.empty() ? std::string("chunked") : f.coding);
      break;
    case BodyFraming::kNone:
    case BodyFraming::kUntilClose:
      break;
  }
}

bool ExpectsContinue(const Request& r) {
  for (const auto& v : r.header.Values("Expect")) {
    if (IEquals(Trim(v), "100-continue")) return true;
  }
  return false;
}

void removeProxyHeaders(Header& h) {
  h.Del("Proxy-Connection");
  h.Del("Proxy-Authenticate");
  h.Del("Proxy-Authorization");
}

void removeHopByHopHeaders(Header& h) {
  removeProxyHeaders(h);
  h.Del("TE");
  h.Del("Trailers");
  h.Del("Transfer-Encoding");
  h.Del("Upgrade");
  // Get returns a copy, so the names viewed in it stay valid while Del erases fields. With "close,
  // X-Custom", X-Custom is removed as well.
  auto connection = h.Get("Connection");
  h.Del("Connection");
  std::string_view rest = connection;
  while (!rest.empty()) {
    auto comma = rest.find(',');
    auto name = Trim(rest.substr(0, comma));
    if (!name.empty()) h.Del(name);
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
}

void removeExtraHTTPHostPort(Request& r) {
  std::string host = r.host;
  if (host.empty()) return;
  auto colon = host.rfind(':');
  auto close = host.rfind(']');
  // A colon inside the brackets belongs to an IPv6 address. "[::1]:80" becomes "[::1]", while
  // "example.com:8080" stays, because the whole suffix is compared.
  if (colon != std::string::npos && (close == std::string::npos || colon > close) &&
      host.substr(colon + 1) == "80") {
    host.resize(colon);
  }
  r.host = host;
}

// Must be asked before removeHopByHopHeaders, which deletes the Connection field this looks at.
bool isUpgradeRequest(const Request& r) {
  for (const auto& v : r.header.Values("Connection")) {
    std::string_view rest = v;
    while (true) {
      auto comma = rest.find(',');
      if (IEquals(Trim(rest.substr(0, comma)), "Upgrade")) return true;
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  return false;
}

// Empty stands for a missing field, another scheme and an empty credential alike. The scheme is
// matched by case, so "basic" counts as absent.
std::string parseBasicProxyAuthorization(const Request& r) {
  auto v = r.header.Get("Proxy-Authorization");
  if (v.size() <= 5 || !v.starts_with("Basic ")) return {};
  return v.substr(6);
}

Result<Login> decodeBasicProxyAuthorization(std::string_view credential) {
  auto decoded = common::convert::DecodeBase64As(
      credential, {common::convert::Base64Alphabet::kStd, true});
  if (!decoded) return Fail("illegal base64 data");
  const std::string& out = *decoded;
  // Splitting at the first colon lets the second part contain more of them: "u:a:b" gives "u" and
  // "a:b".
  auto colon = out.find(':');
  if (colon == std::string::npos) return Fail("invalid login");
  return Login{out.substr(0, colon), out.substr(colon + 1)};
}

// A status not listed here is sent as "Unknown", so a new code for responseWith needs its own
// case.
std::string_view ReasonPhrase(int code) {
  switch (code) {
    case 200: return "OK";
    case 400: return "Bad Request";
    case 403: return "Forbidden";
    case 407: return "Proxy Authentication Required";
    case 502: return "Bad Gateway";
    default: return "Unknown";
  }
}

// The answer repeats the request's version, so an HTTP/1.0 CONNECT gets an HTTP/1.0 reply. No
// fields are set; framing is up to the caller.
Response responseWith(const Request& r, int code) {
  Response resp;
  resp.major = r.major;
  resp.minor = r.minor;
  resp.status = code;
  resp.reason = std::string(ReasonPhrase(code));
  return resp;
}

// Writes path, not target, which turns an absolute URI into origin form. The Host line comes from
// r.host and Host fields are skipped, so exactly one is sent. The caller must therefore have
// filled r.host, which ParseRequest leaves empty for origin-form requests.
std::string SerializeRequest(const Request& r) {
  std::string out = fmt::format("{} {} HTTP/{}.{}\r\n", r.method, r.path.empty() ? "/" : r.path,
                                r.major, r.minor);
  out += fmt::format("Host: {}\r\n", r.host);
  for (const auto& [k, v] : r.header.Fields()) {
    if (IEquals(k, "Host")) continue;
    out += fmt::format("{}: {}\r\n", k, v);
  }
  out += "\r\n";
  return out;
}

std::string SerializeResponse(const Response& r) {
  std::string out = fmt::format("HTTP/{}.{} {:03d} {}\r\n", r.major, r.minor, r.status, r.reason);
  for (const auto& [k, v] : r.header.Fields()) out += fmt::format("{}: {}\r\n", k, v);
  out += "\r\n";
  return out;
}

}  // namespace tarvok::listener::http

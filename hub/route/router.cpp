/*
 * Holds the steps a request passes through on its way to a handler and back: query parsing,
 * percent-decoding, route lookup, CORS, the secret check and the writing of replies. Paths stay
 * percent-encoded until they have been split, so an encoded slash cannot change the number of
 * segments. Handlers return a Reply by value, and WriteReply puts it on the exchange's writer.
 * ApplyCors adds fields to a header list directly, so it has to run before that header is sent.
 * The route table is filled by Handle and read by Find without a lock, so registration must end
 * before requests are served.
 */
#include "hub/route/router.h"

#include <algorithm>
#include <cctype>
#include <strings.h>

#include <boost/json/serialize.hpp>


namespace tarvok::hub::route {

namespace asio = boost::asio;
namespace json = boost::json;
namespace tls = component::tls;
using lib::runtime::Result;

namespace {

bool EqualFold(std::string_view a, std::string_view b) {
  // The size test comes first so that a mere prefix never matches, and strncasecmp gets the length
  // because a string_view need not end in a null byte.
  return a.size() == b.size() && ::strncasecmp(a.data(), b.data(), a.size()) == 0;
}

std::string_view TrimSpace(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

std::vector<std::string_view> Segments(std::string_view path) {
  std::vector<std::string_view> out;
  // One leading slash is dropped and empty segments are kept: "/" gives one empty segment, and
  // "/a/" gives "a" and "", so it does not match a route for "/a".
  if (!path.empty() && path.front() == '/') path.remove_prefix(1);
  size_t start = 0;
  for (;;) {
    size_t slash = path.find('/', start);
    out.push_back(path.substr(start, slash == std::string_view::npos ? slash : slash - start));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return out;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::optional<std::string> Unescape(std::string_view raw, bool plus_is_space) {
  std::string out;
  out.reserve(raw.size());
  for (size_t i = 0; i < raw.size(); ++i) {
    char c = raw[i];
    if (c == '%') {
      // A '%' needs two more characters: for "%4", i + 2 is 2, which reaches the size, so the text
      // is refused before anything past its end is read.
      if (i + 2 >= raw.size()) return std::nullopt;
      int hi = HexValue(raw[i + 1]);
      int lo = HexValue(raw[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      // "%2F" gives 2 * 16 + 15 = 47, the code of '/'.
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else if (c == '+' && plus_is_space) {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  return out;
}

// The returned view points into buf, so buf must outlive it and stay unchanged meanwhile.
std::string_view Lower(std::string_view s, std::string& buf) {
  buf.assign(s);
  for (char& c : buf) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return buf;
}

bool OriginAllowed(const Cors& cors, std::string_view origin) {
  if (cors.AllowOrigins.empty()) return true;
  std::string lower_origin;
  Lower(origin, lower_origin);
  for (const auto& entry : cors.AllowOrigins) {
    std::string pattern;
    Lower(entry, pattern);
    if (pattern == "*") return true;
    // The first '*' is the wildcard; a later one stays in the suffix and is matched literally.
    auto star = pattern.find('*');
    if (star == std::string::npos) {
      if (pattern == lower_origin) return true;
      continue;
    }
    std::string_view prefix = std::string_view(pattern).substr(0, star);
    std::string_view suffix = std::string_view(pattern).substr(star + 1);
    // The length test keeps prefix and suffix from sharing characters: "ab*ba" needs at least 4,
    // so "aba" is refused although it starts and ends right.
    if (lower_origin.size() >= prefix.size() + suffix.size() &&
        std::string_view(lower_origin).starts_with(prefix) &&
        std::string_view(lower_origin).ends_with(suffix)) {
      return true;
    }
  }
  return false;
}

bool AllOrigins(const Cors& cors) {
  if (cors.AllowOrigins.empty()) return true;
  return std::find(cors.AllowOrigins.begin(), cors.AllowOrigins.end(), "*") !=
         cors.AllowOrigins.end();
}

bool MethodAllowed(std::string_view method) {
  for (std::string_view m : {"GET", "POST", "PUT", "PATCH", "DELETE"}) {
    if (EqualFold(m, method)) return true;
  }
  return false;
}

bool HeadersAllowed(std::string_view list) {
  while (!list.empty()) {
    size_t comma = list.find(',');
    auto name = TrimSpace(list.substr(0, comma));
    // The list moves on before the name is judged, so the `continue` for an empty entry, as in
    // "Origin,,Authorization", still makes progress.
    list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
    if (name.empty()) continue;
    bool ok = false;
    for (std::string_view h : {"Content-Type", "Authorization", "Origin"}) {
      if (EqualFold(h, name)) ok = true;
    }
    if (!ok) return false;
  }
  return true;
}

std::string FindHeader(const tls::Header& h, std::string_view name) {
  for (const auto& [k, v] : h) {
    if (EqualFold(k, name)) return v;
  }
  return {};
}

}  // namespace

std::string Exchange::Header(std::string_view name) const { return FindHeader(r->header, name); }

std::string Exchange::Query(std::string_view key) const {
  for (auto& [k, v] : detail::ParseQuery(raw_query)) {
    if (k == key) return v;
  }
  return {};
}

std::string Exchange::Param(std::string_view key) const {
  for (const auto& [k, v] : params) {
    if (k == key) return v;
  }
  return {};
}

asio::awaitable<Result<std::string>> Exchange::ReadBody(size_t limit) {
  std::string out;
  if (!r->body) co_return out;
  std::array<std::byte, 8192> buf;
  while (out.size() < limit) {
    // Asks for no more than the room left: with a limit of 10000, a full read of 8192 leaves 1808
    // for the next. Reaching the limit is no error, so a longer body comes back cut.
    size_t want = std::min(buf.size(), limit - out.size());
    auto reading = r->body->Read(std::span(buf.data(), want));
    auto n = co_await std::move(reading);
    if (!n) {
      // End of file is the normal end of a body; another error discards the bytes gathered so far.
      if (Is(n.error(), lib::runtime::ErrEOF())) break;
      co_return lib::runtime::Fail(n.error());
    }
    out.append(reinterpret_cast<const char*>(buf.data()), *n);
  }
  co_return out;
}

// The pattern goes through the same Segments as the request path, so both sides treat slashes
// alike. Order of registration counts: Find takes the first route that fits, so a fixed path must
// be added before a "{name}" pattern that also matches it.
void Router::Handle(std::string_view method, std::string_view pattern, RouteFn fn) {
  Route r{std::string(method), {}, std::move(fn)};
  for (auto s : Segments(pattern)) r.segments.emplace_back(s);
  routes_.push_back(std::move(r));
}

Router::Match Router::Find(std::string_view method, std::string_view raw_path) const {
  Match out;
  auto segs = Segments(raw_path);
  for (const auto& route : routes_) {
    if (route.segments.size() != segs.size()) continue;
    // Kept per route, so values captured by a route that fails at a later segment do not reach the
    // next candidate.
    std::vector<std::pair<std::string, std::string>> params;
    bool ok = true;
    for (size_t i = 0; i < segs.size() && ok; ++i) {
      const auto& want = route.segments[i];
      if (want.size() > 2 && want.front() == '{' && want.back() == '}') {
        if (segs[i].empty()) ok = false;
        else params.emplace_back(want.substr(1, want.size() - 2), std::string(segs[i]));
        continue;
      }
      if (want == segs[i]) continue;
      // Decoding is tried after the raw comparison fails, so "/%76ersion" still finds "version".
      auto decoded = detail::DecodeSegment(segs[i]);
      ok = decoded && *decoded == want;
    }
    if (!ok) continue;
    // Set before the method is compared, and the search goes on, because a later route may have
    // the same path with the right method. If none has, fn stays null and the caller can tell 405
    // from 404.
    out.path_known = true;
    if (route.method == method) {
      // Points into routes_, so a later Handle, which may move the vector's elements, would leave
      // it dangling.
      out.fn = &route.fn;
      out.params = std::move(params);
      return out;
    }
  }
  return out;
}

std::string JSONText(const json::value& v) {
  std::string text = json::serialize(v);
  std::string out;
  out.reserve(text.size() + 1);
  // Outside strings JSON never holds these characters, so escaping every
  // occurrence escapes exactly those inside strings.
  for (char c : text) {
    switch (c) {
      case '<': out += "\\u003c"; break;
      case '>': out += "\\u003e"; break;
      case '&': out += "\\u0026"; break;
      default: out.push_back(c);
    }
  }
  out.push_back('\n');
  return out;
}

Reply Reply::JSON(int status, const json::value& v) {
  Reply r = Head(status);
  r.content_type = "application/json";
  r.body = JSONText(v);
  return r;
}

Reply Reply::Error(int status, std::string message) {
  json::object o;
  o.emplace("message", message);
  return JSON(status, o);
}

Reply Reply::Text(int status, std::string text) {
  Reply r = Head(status);
  r.content_type = "text/plain; charset=utf-8";
  r.body = std::move(text);
  return r;
}

Reply Reply::Head(int status) {
  Reply r;
  r.status = status;
  return r;
}

Reply Reply::Done() {
  Reply r;
  r.done = true;
  return r;
}

asio::awaitable<void> WriteReply(ExchangePtr ex, Reply reply) {
  if (!reply.done) {
    auto& h = ex->w->ResponseHeader();
    // Fields are appended, not replaced, since the response header may already hold those from
    // ApplyCors.
    for (auto& [name, value] : reply.header) h.emplace_back(std::move(name), std::move(value));
    if (!reply.content_type.empty()) h.emplace_back("Content-Type", std::move(reply.content_type));
    ex->w->WriteHeader(reply.status);
    if (!reply.body.empty()) {
      auto written = ex->w->Write(std::as_bytes(std::span(reply.body.data(), reply.body.size())));
      (void)co_await std::move(written);
    }
    if (reply.flush) {
      auto flushing = ex->w->Flush();
      (void)co_await std::move(flushing);
    }
  }
  // Runs for a Done() reply too, and also when the write or flush reported an error, as their
  // results are dropped above.
  if (reply.then) reply.then();
}

namespace detail {

std::optional<std::string> DecodeSegment(std::string_view raw) { return Unescape(raw, false); }

std::string getEscapeParam(const Exchange& ex, std::string_view key) {
  std::string raw = ex.Param(key);
  auto decoded = DecodeSegment(raw);
  return decoded ? *decoded : raw;
}

bool safeEqual(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  // volatile keeps the compiler from ending the loop at the first difference; the OR keeps any
  // mismatch set until the end.
  volatile unsigned char diff = 0;
  for (size_t i = 0; i < a.size(); ++i) {
    diff = diff | static_cast<unsigned char>(a[i] ^ b[i]);
  }
  return diff == 0;
}

bool authentication(const Exchange& ex, std::string_view secret) {
  // Both the Upgrade token and the scheme name are case-insensitive: a
  // browser or client library may send either in any case.
  if (EqualFold(ex.Header("Upgrade"), "websocket")) {
    std::string token = ex.Query("token");
    // A non-empty token decides alone: a wrong one is refused even beside a correct Authorization
    // header. Browsers cannot set that header on a WebSocket, hence the query parameter.
    if (!token.empty()) return safeEqual(token, secret);
  }
  std::string header = ex.Header("Authorization");
  auto space = header.find(' ');
  if (space == std::string::npos) return false;
  if (!EqualFold(std::string_view(header).substr(0, space), "Bearer")) return false;
  return safeEqual(std::string_view(header).substr(space + 1), secret);
}

bool RequestAuthenticated(const tls::Request& r, std::string_view secret) {
  Exchange ex;
  // The exchange gets a copy of the request and no writer, which is enough because authentication
  // reads only the header and raw_query.
  ex.r = std::make_shared<tls::Request>(r);
  auto q = r.target.find('?');
  if (q != std::string::npos) ex.raw_query = r.target.substr(q + 1);
  return authentication(ex, secret);
}

bool ApplyCors(const Cors& cors, const tls::Request& r, tls::Header& reply) {
  std::string origin = FindHeader(r.header, "Origin");
  std::string wanted_method = FindHeader(r.header, "Access-Control-Request-Method");
  // An OPTIONS request without Access-Control-Request-Method is no preflight and goes on to
  // routing.
  bool preflight = r.method == "OPTIONS" && !wanted_method.empty();
  if (!preflight) {
    // Added before the origin is judged, so caches keep replies for different origins apart even
    // when one gets no allow field.
    reply.emplace_back("Vary", "Origin");
    // A refused origin does not stop the request: it is still served, and the browser withholds
    // the reply because the allow field is absent.
    if (origin.empty() || !OriginAllowed(cors, origin) || !MethodAllowed(r.method)) return false;
    reply.emplace_back("Access-Control-Allow-Origin", AllOrigins(cors) ? "*" : origin);
    return false;
  }
  reply.emplace_back("Vary", "Origin");
  reply.emplace_back("Vary", "Access-Control-Request-Method");
  reply.emplace_back("Vary", "Access-Control-Request-Headers");
  if (cors.AllowPrivateNetwork) reply.emplace_back("Vary", "Access-Control-Request-Private-Network");
  std::string wanted_headers = FindHeader(r.header, "Access-Control-Request-Headers");
  // A refused preflight is finished as well: true is returned without allow fields, which the
  // browser takes as the refusal.
  if (origin.empty() || !OriginAllowed(cors, origin) || !MethodAllowed(wanted_method) ||
      !HeadersAllowed(wanted_headers)) {
    return true;
  }
  reply.emplace_back("Access-Control-Allow-Origin", AllOrigins(cors) ? "*" : origin);
  std::string method_upper;
  for (char c : wanted_method) method_upper.push_back(static_cast<char>(std::toupper(static_cast<unsigned char>(c))));
  reply.emplace_back("Access-Control-Allow-Methods", method_upper);
  if (!TrimSpace(wanted_headers).empty()) {
    reply.emplace_back("Access-Control-Allow-Headers", wanted_headers);
  }
  reply.emplace_back("Access-Control-Max-Age", "300");
  if (cors.AllowPrivateNetwork &&
      FindHeader(r.header, "Access-Control-Request-Private-Network") == "true") {
    reply.emplace_back("Access-Control-Allow-Private-Network", "true");
  }
  return true;
}

std::vector<std::pair<std::string, std::string>> ParseQuery(std::string_view raw) {
  std::vector<std::pair<std::string, std::string>> out;
  size_t start = 0;
  while (start <= raw.size()) {
    size_t amp = raw.find('&', start);
    std::string_view item = raw.substr(start, amp == std::string_view::npos ? amp : amp - start);
    // Without a further '&', start moves past raw.size() and ends the loop. After a trailing '&'
    // it equals raw.size(), which yields one last empty item that is skipped.
    start = amp == std::string_view::npos ? raw.size() + 1 : amp + 1;
    if (item.empty()) continue;
    // Only the first '=' splits: "dns=AAE=" gives "dns" and "AAE=". An item without one becomes a
    // key with an empty value.
    auto eq = item.find('=');
    auto key = Unescape(item.substr(0, eq), true);
    auto value = Unescape(eq == std::string_view::npos ? std::string_view() : item.substr(eq + 1), true);
    if (key && value) out.emplace_back(std::move(*key), std::move(*value));
  }
  return out;
}

}  // namespace detail

}  // namespace tarvok::hub::route

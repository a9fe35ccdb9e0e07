/*
 * Answers HTTP/3 requests either from a directory or by relaying them to another web site.
 * NewMasquerade looks at the configured URL once and returns a function that keeps the resolved
 * directory or the base URL. A directory request goes through Offload to ServeFile, which has
 * ResolveFile turn the request path into a file under the root before anything is opened. A site
 * request goes to Proxy, which builds the target URL, sends the request and gathers the answer in
 * memory before replying.
 */
#include "listener/hysteria2/masquerade.h"

#include <filesystem>
#include <fstream>

#include <boost/url/parse.hpp>

#include "component/http/http.h"
#include "constant/path.h"
#include "lib/runtime/runtime.h"

namespace tarvok::listener::hysteria2 {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using common::quic::H3Message;
using lib::runtime::Errorf;
using lib::runtime::Fail;
using lib::runtime::Result;

namespace {

// Both limits are 16 * 1048576 = 16777216 bytes. They are tested after a chunk is appended, so
// exactly that many bytes still pass and a buffer can briefly hold up to one chunk more.
constexpr size_t kMaxFile = 16 << 20;
constexpr size_t kMaxBody = 16 << 20;

// Returns a pointer into h, valid only while h lives unchanged. The first match wins and case
// counts, so callers pass lower-case names.
const std::string* Find(const lib::http3::Headers& h, std::string_view name) {
  for (const auto& x : h) {
    if (x.name == name) return &x.value;
  }
  return nullptr;
}

H3Message Status(int code) { return {{{":status", std::to_string(code)}, {"content-length", "0"}}, {}}; }

std::string ContentType(const std::string& path) {
  static const std::map<std::string, std::string> kTypes = {
      {".html", "text/html; charset=utf-8"}, {".htm", "text/html; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},   {".js", "text/javascript; charset=utf-8"},
      {".json", "application/json"},         {".png", "image/png"},
      {".jpg", "image/jpeg"},                {".svg", "image/svg+xml"},
      {".txt", "text/plain; charset=utf-8"}, {".ico", "image/x-icon"}};
  // Case counts and the last extension decides: "a.min.js" gives ".js", while "A.JS" falls back to
  // the octet-stream type.
  auto it = kTypes.find(fs::path(path).extension().string());
  return it == kTypes.end() ? "application/octet-stream" : it->second;
}

// Runs on the blocking pool.
H3Message ServeFile(const std::string& root, const std::string& request_path) {
  auto file = detail::ResolveFile(root, request_path);
  if (!file) return Status(404);
  std::ifstream in(*file, std::ios::binary);
  if (!in) return Status(404);
  std::vector<uint8_t> body;
  std::array<char, 65536> buf;
  while (in) {
    in.read(buf.data(), buf.size());
    // The read that reaches the end comes up short and fails the stream, so its gcount() bytes
    // must be kept before the loop tests the stream again: 70000 bytes arrive as 65536 and then
    // 4464.
    body.insert(body.end(), buf.data(), buf.data() + in.gcount());
    if (body.size() > kMaxFile) return Status(500);
  }
  return {{{":status", "200"}, {"content-type", ContentType(*file)}, {"content-length", std::to_string(body.size())}},
          std::move(body)};
}

// Both arguments are taken by value because the coroutine frame must own them across suspensions;
// path and method point into that copy of req.
asio::awaitable<H3Message> Proxy(std::string base, H3Message req) {
  const auto* path = Find(req.headers, ":path");
  const auto* method = Find(req.headers, ":method");
  auto target = boost::urls::parse_uri(base);
  if (!target || !path || !method) co_return Status(502);
  // The request path after the masquerade's own path, the queries joined.
  std::string in_path = *path, in_query;
  if (auto q = in_path.find('?'); q != std::string::npos) {
    in_query = in_path.substr(q + 1);
    in_path.resize(q);
  }
  std::string joined = std::string(target->encoded_path());
  // Avoids a double slash at the joint: base path "/app/" and request path "/x" give "/app/x", and
  // "/" with "/" gives "/".
  if (!joined.empty() && joined.back() == '/' && !in_path.empty() && in_path.front() == '/') joined.pop_back();
  joined += in_path.empty() ? "/" : in_path;
  std::string query = std::string(target->encoded_query());
  // The base URL's query comes first: "a=1" there and "b=2" in the request give "a=1&b=2".
  if (!in_query.empty()) query = query.empty() ? in_query : query + "&" + in_query;
  std::string url = std::string(target->scheme()) + "://" + std::string(target->encoded_authority()) + joined;
  if (!query.empty()) url += "?" + query;
  component::http::HeaderMap headers;
  for (const auto& h : req.headers) {
    // The site gets its own host (from the URL), never the client's.
    if (h.name.empty() || h.name[0] == ':' || h.name == "host") continue;
    headers[h.name].push_back(h.value);
  }
  std::optional<std::string> body;
  if (!req.body.empty()) body = std::string(req.body.begin(), req.body.end());
  auto send = component::http::HttpRequest(lib::runtime::Context{}, url, *method, headers, body);
  auto resp = co_await std::move(send);
  if (!resp) co_return H3Message{{{":status", "502"}}, {}};
  H3Message out;
  out.headers.push_back({":status", std::to_string((*resp)->StatusCode())});
  for (const auto& [name, value] : (*resp)->Header().Fields()) {
    // HTTP/3 requires lower-case field names, and the comparisons below rely on them as well.
    std::string lower = name;
    for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // Connection-specific fields do not exist in HTTP/3.
    if (lower == "connection" || lower == "transfer-encoding" || lower == "keep-alive" || lower == "content-length") {
      continue;
    }
    out.headers.push_back(lib::http3::Header{lower, value});
  }
  std::array<std::byte, 16384> buf;
  for (;;) {
    auto read = (*resp)->Read(buf);
    auto n = co_await std::move(read);
    if (!n) break;
    const auto* p = reinterpret_cast<const uint8_t*>(buf.data());
    out.body.insert(out.body.end(), p, p + *n);
    if (out.body.size() > kMaxBody) co_return H3Message{{{":status", "502"}}, {}};
  }
  (*resp)->Close();
  co_return out;
}

}  // namespace

namespace detail {

std::optional<std::string> ResolveFile(const std::string& root, std::string_view request_path) {
  std::string_view p = request_path.substr(0, request_path.find('?'));
  fs::path rel;
  size_t start = 0;
  // With <= the part after the last slash gets its turn too: "a/b" yields "a" at 0 and "b" at 2,
  // then start is 4 and the loop ends. An empty path yields one empty segment and leaves rel
  // empty, which names the root itself.
  while (start <= p.size()) {
    size_t slash = p.find('/', start);
    if (slash == std::string_view::npos) slash = p.size();
    std::string_view seg = p.substr(start, slash - start);
    if (seg == "..") return std::nullopt;
    if (seg.find('\\') != std::string_view::npos || seg.find('\0') != std::string_view::npos) return std::nullopt;
    // Empty segments are dropped and a segment holds no slash, so "//etc" becomes the relative
    // "etc". An absolute rel would make base / rel discard base.
    if (!seg.empty() && seg != ".") rel /= std::string(seg);
    start = slash + 1;
  }
  std::error_code ec;
  const fs::path base = fs::canonical(root, ec);
  if (ec) return std::nullopt;
  // Tolerates a tail that does not exist, so a missing file is turned away by the strict
  // canonical() further down.
  fs::path full = fs::weakly_canonical(base / rel, ec);
  if (ec) return std::nullopt;
  if (fs::is_directory(full, ec)) full /= "index.html";
  full = fs::canonical(full, ec);  // follows links: must still be inside
  if (ec || !fs::is_regular_file(full, ec)) return std::nullopt;
  // Compares whole path components, which a string prefix test would not: for base "/srv/www" the
  // file "/srv/www2/x" differs at the last component of base and is refused.
  auto [b, f] = std::mismatch(base.begin(), base.end(), full.begin(), full.end());
  if (b != base.end()) return std::nullopt;
  return full.string();
}

}  // namespace detail

Result<Masquerade> NewMasquerade(const std::string& text) {
  auto url = boost::urls::parse_uri_reference(text);
  if (!url) return Fail(Errorf("parse masquerade URL: {}", url.error().message()));
  const std::string scheme(url->scheme());
  if (scheme == "file") {
    std::string dir(url->path());
    const auto& path = constant::EnginePath();
    const std::string resolved = path.Resolve(dir);
    if (!path.IsSafePath(resolved)) return Fail(path.ErrNotSafePath(resolved));
    // The captures live in the function object and not in the coroutine frame, so the Masquerade
    // must outlive the start of the call, where the body copies them onward.
    return Masquerade([resolved](H3Message req) -> asio::awaitable<H3Message> {
      const auto* p = Find(req.headers, ":path");
      std::string request_path = p ? *p : "/";
      auto serve = lib::runtime::Offload([resolved, request_path] { return ServeFile(resolved, request_path); });
      H3Message reply = co_await std::move(serve);
      co_return reply;
    });
  }
  if (scheme == "http" || scheme == "https") {
    std::string base(url->buffer());
    return Masquerade([base](H3Message req) -> asio::awaitable<H3Message> {
      auto proxy = Proxy(base, std::move(req));
      H3Message reply = co_await std::move(proxy);
      co_return reply;
    });
  }
  return Fail("unknown masquerade URL scheme: " + scheme);
}

}  // namespace tarvok::listener::hysteria2

// The static file server of the UI folder: index files, folder listings,
// content types, conditional and single-range requests. Every target is
// resolved (escapes, "..", symbolic links) and must stay inside the folder.
#include <sys/stat.h>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>

#include <fmt/format.h>

#include "hub/route/routes.h"
#include "lib/runtime/runtime.h"

namespace tarvok::hub::route {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;

// The most file data one request holds in memory at a time.
constexpr size_t kPiece = 256 * 1024;

// Only the last extension counts, in any letter case: "LOGO.PNG" is image/png and "app.js.map" is
// application/json. The returned view points at a string literal, so it stays valid after p is
// gone.
std::string_view ContentType(const fs::path& p) {
  std::string ext = p.extension().string();
  std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
  static const std::pair<std::string_view, std::string_view> kTypes[] = {
      {".html", "text/html; charset=utf-8"},  {".htm", "text/html; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},    {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"}, {".json", "application/json"},
      {".map", "application/json"},           {".svg", "image/svg+xml"},
      {".png", "image/png"},                  {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},                {".gif", "image/gif"},
      {".ico", "image/x-icon"},               {".webp", "image/webp"},
      {".woff", "font/woff"},                 {".woff2", "font/woff2"},
      {".ttf", "font/ttf"},                   {".txt", "text/plain; charset=utf-8"},
      {".wasm", "application/wasm"},          {".xml", "text/xml; charset=utf-8"},
      {".webmanifest", "application/manifest+json"},
  };
  for (const auto& [e, t] : kTypes) {
    if (e == ext) return t;
  }
  return "application/octet-stream";
}

std::string HttpDate(std::time_t t) {
  std::tm tm{};
  ::gmtime_r(&t, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return buf;
}

std::optional<std::time_t> ParseHttpDate(const std::string& text) {
  std::tm tm{};
  const char* end = ::strptime(text.c_str(), "%a, %d %b %Y %H:%M:%S GMT", &tm);
  // Trailing text makes the date invalid, and so do HTTP's two older date forms. The caller then
  // ignores the condition and sends the file.
  if (end == nullptr || *end != '\0') return std::nullopt;
  // timegm reads the fields as UTC; mktime would shift the result by the local time zone.
  return ::timegm(&tm);
}

// The one range of "bytes=a-b", "bytes=a-" or "bytes=-n" within size;
// nullopt when the header asks for none we serve whole, and {size, 0} when
// unsatisfiable.
struct Range {
  uint64_t start = 0;
  uint64_t length = 0;
  // When set, start and length are both 0 and carry no meaning.
  bool unsatisfiable = false;
};
// With a size of 1000, "bytes=0-499" gives start 0 and length 500, "bytes=900-" gives 900 and 100,
// and "bytes=-200" gives 800 and 200.
std::optional<Range> ParseRange(std::string_view h, uint64_t size) {
  if (!h.starts_with("bytes=")) return std::nullopt;
  h.remove_prefix(6);
  if (h.find(',') != std::string_view::npos) return std::nullopt;  // several: whole file
  auto dash = h.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  // The whole text must be digits: from_chars takes no sign or space for an unsigned type, and an
  // overflow sets ec.
  auto num = [](std::string_view s, uint64_t& out) {
    auto [e, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
    return !s.empty() && ec == std::errc() && e == s.data() + s.size();
  };
  std::string_view a = h.substr(0, dash), b = h.substr(dash + 1);
  Range r;
  if (a.empty()) {
    uint64_t n = 0;
    if (!num(b, n)) return std::nullopt;
    if (n == 0) return Range{0, 0, true};
    // A suffix longer than the file means the whole file.
    n = std::min(n, size);
    r.start = size - n;
    r.length = n;
    return r;
  }
  uint64_t first = 0;
  if (!num(a, first)) return std::nullopt;
  // This also catches an empty file, so size - 1 below cannot wrap.
  if (first >= size) return Range{0, 0, true};
  uint64_t last = size - 1;
  if (!b.empty()) {
    // An end before the start makes the header invalid, which serves the whole file; an end past
    // the file is only cut, so "900-5000" of 1000 bytes gives 100.
    if (!num(b, last) || last < first) return std::nullopt;
    last = std::min(last, size - 1);
  }
  r.start = first;
  r.length = last - first + 1;
  return r;
}

// One pass over the input, so the "&" of an escape just written is not escaped again. Quotes are
// covered because Listing puts the result inside an attribute.
std::string HtmlEscape(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '&': out += "&amp;"; break;
      case '"': out += "&#34;"; break;
      case '\'': out += "&#39;"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

struct Target {
  // Resolve reports every failure as 404; with any value but 200 the other fields are not to be
  // used.
  int status = 200;  // 404, 403 ...
  fs::path path;
  bool is_dir = false;
  std::string redirect;  // a folder asked for without its "/"
};

// Runs on the blocking pool.
Target Resolve(const std::string& folder, const std::string& rel_raw) {
  Target t;
  auto decoded = detail::DecodeSegment(rel_raw);
  // System calls end a path at the first zero byte, so the name checked and the name opened could
  // differ.
  if (!decoded || decoded->find('\0') != std::string::npos) {
    t.status = 404;
    return t;
  }
  std::error_code ec;
  // The root is made canonical too, otherwise a symbolic link in the folder's own path would make
  // the comparison below fail for every target.
  fs::path root = fs::canonical(folder, ec);
  if (ec) {
    t.status = 404;
    return t;
  }
  // Lexically first: "/../x" can never climb above the folder's root.
  fs::path rel = fs::path("/" + *decoded).lexically_normal().relative_path();
  // relative_path has dropped the leading "/"; joining an absolute path would replace root instead
  // of extending it.
  fs::path joined = root / rel;
  // canonical fails for a path that does not exist, so missing files end here.
  fs::path real = fs::canonical(joined, ec);
  if (ec) {
    t.status = 404;
    return t;
  }
  // Then the resolved target, symbolic links followed, must stay inside.
  auto [root_end, real_it] = std::mismatch(root.begin(), root.end(), real.begin(), real.end());
  // The comparison goes by path component, not by character: with the root /srv/ui, a target in
  // /srv/ui-old stops matching at "ui-old".
  if (root_end != root.end()) {
    t.status = 404;
    return t;
  }
  t.path = real;
  t.is_dir = fs::is_directory(real, ec);
  // Without the final slash a browser would resolve the page's relative links against the parent
  // folder. "/assets/img" redirects to "./img/", built from the raw text so that escapes stay
  // escaped.
  if (t.is_dir && !rel_raw.ends_with("/")) {
    auto slash = rel_raw.rfind('/');
    t.redirect = "./" + rel_raw.substr(slash == std::string::npos ? 0 : slash + 1) + "/";
  }
  if (t.is_dir && t.redirect.empty()) {
    fs::path index = real / "index.html";
    if (fs::is_regular_file(index, ec)) {
      t.path = index;
      t.is_dir = false;
    }
  }
  // Sockets, devices and the like are refused; a folder still marked as one goes on to be listed.
  if (!t.is_dir && !fs::is_regular_file(t.path, ec)) t.status = 404;
  return t;
}

std::string Listing(const fs::path& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  // With ec given, a folder that cannot be opened yields an empty listing instead of an exception.
  for (const auto& e : fs::directory_iterator(dir, ec)) {
    std::string n = e.path().filename().string();
    // The slash lets the link reach the folder without a redirect.
    if (e.is_directory(ec)) n += "/";
    names.push_back(std::move(n));
  }
  std::sort(names.begin(), names.end());
  std::string out = "<pre>\n";
  for (const auto& n : names) {
    out += fmt::format("<a href=\"{}\">{}</a>\n", HtmlEscape(n), HtmlEscape(n));
  }
  return out + "</pre>\n";
}

std::optional<std::string> ReadPiece(const fs::path& p, uint64_t off, size_t n) {
  std::ifstream f(p, std::ios::binary);
  if (!f) return std::nullopt;
  f.seekg(static_cast<std::streamoff>(off));
  std::string out(n, '\0');
  f.read(out.data(), static_cast<std::streamsize>(n));
  // A short read means the file shrank after its size was taken. It counts as a failure, since the
  // announced Content-Length can no longer be met.
  if (static_cast<size_t>(f.gcount()) != n) return std::nullopt;
  return out;
}

}  // namespace

// Short answers are returned as a Reply, while file contents go straight to ex->w and end with
// Reply::Done(). ui_folder is taken by value because the coroutine still needs it after
// suspending.
asio::awaitable<Reply> ServeUIFile(ExchangePtr ex, std::string ui_folder) {
  const std::string& method = ex->r->method;
  if (method != "GET" && method != "HEAD") {
    co_return Reply::Head(405);
  }
  // The path is still escaped here, as Resolve does the decoding: "/ui/app.js" becomes "/app.js".
  std::string rel = ex->raw_path.substr(3);  // after "/ui"
  auto resolving = Offload([ui_folder, rel] { return Resolve(ui_folder, rel); });
  Target t = co_await std::move(resolving);
  if (t.status != 200) {
    co_return Reply::NotFound();
  }
  if (!t.redirect.empty()) {
    Reply moved = Reply::Head(301);
    moved.header.emplace_back("Location", t.redirect);
    co_return moved;
  }
  auto& h = ex->w->ResponseHeader();
  if (t.is_dir) {
    auto listing = Offload([p = t.path] { return Listing(p); });
    std::string page = co_await std::move(listing);
    Reply listed = Reply::Head(200);
    listed.content_type = "text/html; charset=utf-8";
    if (method == "GET") listed.body = std::move(page);
    co_return listed;
  }
  struct stat sb {};
  if (::stat(t.path.c_str(), &sb) != 0) {
    co_return Reply::NotFound();
  }
  // This size governs the range, the length header and the read loop alike, so they agree even if
  // the file changes meanwhile.
  uint64_t size = static_cast<uint64_t>(sb.st_size);
  h.emplace_back("Last-Modified", HttpDate(sb.st_mtime));
  h.emplace_back("Accept-Ranges", "bytes");
  std::string since = ex->Header("If-Modified-Since");
  if (!since.empty()) {
    auto when = ParseHttpDate(since);
    if (when && sb.st_mtime <= *when) {
      co_return Reply::Head(304);
    }
  }
  h.emplace_back("Content-Type", std::string(ContentType(t.path)));
  uint64_t start = 0, length = size;
  int status = 200;
  if (auto range = ParseRange(ex->Header("Range"), size)) {
    if (range->unsatisfiable) {
      h.emplace_back("Content-Range", fmt::format("bytes */{}", size));
      co_return Reply::Head(416);
    }
    start = range->start;
    length = range->length;
    status = 206;
    // The last position is inclusive: start 900 and length 100 of 1000 bytes give "bytes
    // 900-999/1000".
    h.emplace_back("Content-Range",
                   fmt::format("bytes {}-{}/{}", start, start + length - 1, size));
  }
  h.emplace_back("Content-Length", std::to_string(length));
  // From here the status and length are settled, so a later read or write failure can only end the
  // reply early.
  ex->w->WriteHeader(status);
  if (method == "HEAD") co_return Reply::Done();
  // done moves on only after a successful write, so a slow client holds back the reading. A file
  // of 600 KiB goes out as 256, 256 and 88 KiB.
  for (uint64_t done = 0; done < length;) {
    size_t n = static_cast<size_t>(std::min<uint64_t>(kPiece, length - done));
    auto reading = Offload([p = t.path, off = start + done, n] { return ReadPiece(p, off, n); });
    auto piece = co_await std::move(reading);
    if (!piece) co_return Reply::Done();
    auto writing = ex->w->Write(std::as_bytes(std::span(piece->data(), piece->size())));
    if (!co_await std::move(writing)) co_return Reply::Done();
    done += n;
  }
  co_return Reply::Done();
}

}  // namespace tarvok::hub::route

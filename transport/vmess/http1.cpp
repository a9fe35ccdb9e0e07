/*
 * Reads, checks and writes the HTTP/1.1 heads that surround a carrier's payload. Incoming bytes
 * are gathered up to the blank line, the exact head goes to a Beast parser, and any surplus is put
 * back in front of the connection, so callers must continue on the connection they get returned.
 * The size limit holds both while gathering and in the parser. Outgoing fields are appended
 * unchecked, so validation has to come before writing.
 */
#include "transport/vmess/http1.h"

#include <algorithm>
#include <cctype>
#include <cstring>

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <fmt/format.h>

#include "common/net/wrappers.h"

namespace tarvok::transport::vmess {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using lib::runtime::ErrEOF;
using lib::runtime::ErrUnexpectedEOF;
using lib::runtime::Fail;

bool IEquals(std::string_view a, std::string_view b) {
  // The size test comes first because std::equal reads as many characters from b as a has. The
  // casts are needed since tolower is undefined for negative char values.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

bool IsTokenChar(char c) {
  if (std::isalnum(static_cast<unsigned char>(c))) return true;
  // strchr also finds the terminating NUL of its string, so '\0' would pass as a token character
  // without the second test.
  return std::strchr("!#$%&'*+-.^_`|~", c) != nullptr && c != '\0';
}

// Accepts head only if it is one complete head and nothing else. The returned pointer refers to
// the caller's p, which must outlive it.
template <bool isRequest>
Result<bhttp::parser<isRequest, bhttp::empty_body>*> Parse(
    bhttp::parser<isRequest, bhttp::empty_body>& p, std::string_view head, const char* what) {
  // Beast's default limit is 8 KiB, which would refuse heads that ReadRawHead lets through.
  p.header_limit(kMaxHeadBytes);
  p.eager(false);
  beast::error_code ec;
  size_t used = p.put(asio::buffer(head.data(), head.size()), ec);
  if (!ec && !p.is_header_done()) ec = bhttp::error::need_more;
  // Bytes left over mean the caller passed more than the head: 45 bytes of which the parser used
  // 40 fail here.
  if (!ec && used != head.size()) ec = bhttp::error::unexpected_body;
  if (ec) return Fail(fmt::format("malformed HTTP {}: {}", what, ec.message()));
  return &p;
}

template <typename Message>
Fields CopyFields(const Message& m) {
  Fields f;
  // Copies, because the parser's views die with it when the caller returns. A repeated field keeps
  // one entry per occurrence.
  for (const auto& field : m) f.Add(std::string(field.name_string()), std::string(field.value()));
  return f;
}

}  // namespace

std::string CanonicalHeaderKey(std::string_view name) {
  std::string out(name);
  // A full pass before any change, so a name with a bad character comes back untouched and not
  // half converted.
  for (char c : out) {
    if (!IsTokenChar(c)) return out;
  }
  bool upper = true;
  for (char& c : out) {
    c = upper ? char(std::toupper(static_cast<unsigned char>(c)))
              : char(std::tolower(static_cast<unsigned char>(c)));
    // In "x-a" the hyphen is unchanged by the case conversion but sets upper for the next letter,
    // giving "X-A".
    upper = c == '-';
  }
  return out;
}

Status ValidateHeaderField(std::string_view name, std::string_view value) {
  // The explicit length 5 keeps the NUL in the set; built from the literal alone, the view would
  // end before it and lose the space and colon too.
  if (name.empty() || name.find_first_of(std::string_view("\r\n\0 :", 5)) != std::string_view::npos) {
    return Fail(fmt::format("invalid header name {:?}", name));
  }
  if (value.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos) {
    // The {:?} form escapes control characters, so a value with line breaks still gives a one-line
    // message.
    return Fail(fmt::format("invalid header value {:?} for {}", value, name));
  }
  return {};
}

Status ValidateHeader(const Header& h) {
  for (const auto& [name, values] : h) {
    if (values.empty()) {
      // The loop below does nothing for a name without values, so the name is checked here with an
      // empty value.
      if (auto st = ValidateHeaderField(name, ""); !st) return st;
    }
    for (const auto& v : values) {
      if (auto st = ValidateHeaderField(name, v); !st) return st;
    }
  }
  return {};
}

std::string Fields::Get(std::string_view name) const {
  for (const auto& [k, v] : fields_) {
    if (IEquals(k, name)) return v;
  }
  // A field that is present but empty gives the same result; Has tells the two apart.
  return "";
}

bool Fields::Has(std::string_view name) const {
  return std::any_of(fields_.begin(), fields_.end(),
                     [&](const auto& f) { return IEquals(f.first, name); });
}

std::vector<std::string> Fields::Values(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& [k, v] : fields_) {
    // One entry per field line, in order of arrival. A comma-separated list inside a value is not
    // split.
    if (IEquals(k, name)) out.push_back(v);
  }
  return out;
}

size_t HeadLength(std::string_view data) {
  size_t pos = data.find("\r\n\r\n");
  // For "A\r\n\r\nxy" the match is at 1 and the result 5. A head that was found measures at least
  // 4, so 0 is free to mean "not ended".
  return pos == std::string_view::npos ? 0 : pos + 4;
}

Result<ResponseHead> ParseResponseHead(std::string_view head) {
  bhttp::response_parser<bhttp::empty_body> p;
  // A 2xx answer may announce a body; only the head is wanted here.
  p.skip(true);
  auto parsed = Parse<false>(p, head, "response");
  if (!parsed) return Fail(parsed.error());
  const auto& m = p.get();
  ResponseHead out;
  // The numeric form keeps codes that Beast has no name for.
  out.status = int(m.result_int());
  out.status_text = fmt::format("{} {}", out.status, std::string_view(m.reason()));
  out.header = CopyFields(m);
  return out;
}

Result<RequestHead> ParseRequestHead(std::string_view head) {
  bhttp::request_parser<bhttp::empty_body> p;
  auto parsed = Parse<true>(p, head, "request");
  if (!parsed) return Fail(parsed.error());
  const auto& m = p.get();
  RequestHead out;
  out.method = std::string(m.method_string());
  out.target = std::string(m.target());
  out.version = int(m.version());
  out.header = CopyFields(m);
  return out;
}

asio::awaitable<Result<RawHead>> ReadRawHead(std::shared_ptr<common::net::Conn> conn,
                                             std::string what) {
  std::string acc;
  for (;;) {
    size_t old = acc.size();
    // A head is never longer than the limit, so nothing past limit + the
    // blank line's length is read while looking for it.
    size_t room = std::min<size_t>(4096, kMaxHeadBytes + 4 - old);
    if (room == 0) co_return Fail(fmt::format("http: {} head too large", what));
    acc.resize(old + room);
    auto read = conn->Read(std::as_writable_bytes(std::span(acc.data() + old, room)));
    auto n = co_await std::move(read);
    if (!n) {
      // Takes back the room added for this read, so that acc.empty() below says whether any byte
      // ever arrived.
      acc.resize(old);
      if (Is(n.error(), ErrEOF())) {
        co_return Fail(acc.empty() ? ErrEOF() : ErrUnexpectedEOF());
      }
      co_return Fail(n.error());
    }
    acc.resize(old + *n);
    // Searches everything gathered so far, because the blank line may be split between two reads.
    size_t len = HeadLength(acc);
    if (len == 0 || len > kMaxHeadBytes) {
      // With 65536 bytes and no blank line the head is bound to exceed the limit. A blank line
      // found too late ends here as well, since acc is at least len long; a head of exactly 65536
      // bytes passes.
      if (acc.size() >= kMaxHeadBytes) co_return Fail(fmt::format("http: {} head too large", what));
      continue;
    }
    RawHead out;
    auto rest = std::as_bytes(std::span(acc).subspan(len));
    // The surplus is copied out before acc is cut to the head and moved away. Of 100 bytes with a
    // 90-byte head, 10 land in rest.
    out.rest.assign(rest.begin(), rest.end());
    acc.resize(len);
    out.head = std::move(acc);
    co_return out;
  }
}

namespace {
template <typename Head, typename ParseFn>
asio::awaitable<Result<ReadHead<Head>>> ReadAndParse(std::shared_ptr<common::net::Conn> conn,
                                                     std::string what, ParseFn parse) {
  auto read = ReadRawHead(conn, std::move(what));
  auto raw = co_await std::move(read);
  if (!raw) co_return Fail(raw.error());
  auto head = parse(raw->head);
  if (!head) co_return Fail(head.error());
  // Without surplus the same connection is returned, with no wrapper to pass through on later
  // reads.
  if (!raw->rest.empty()) conn = common::net::NewCachedConn(conn, std::move(raw->rest));
  co_return ReadHead<Head>{std::move(*head), std::move(conn)};
}
}  // namespace

asio::awaitable<Result<ReadHead<ResponseHead>>> ReadResponseHead(
    std::shared_ptr<common::net::Conn> conn) {
  // Not a coroutine itself: the connection moves into ReadAndParse's frame, and nothing is read
  // until the result is awaited.
  return ReadAndParse<ResponseHead>(std::move(conn), "response", ParseResponseHead);
}

asio::awaitable<Result<ReadHead<RequestHead>>> ReadRequestHead(
    std::shared_ptr<common::net::Conn> conn) {
  return ReadAndParse<RequestHead>(std::move(conn), "request", ParseRequestHead);
}

void AppendField(std::string& out, std::string_view name, std::string_view value) {
  out.append(name);
  out.append(": ");
  out.append(value);
  out.append("\r\n");
}

}  // namespace tarvok::transport::vmess

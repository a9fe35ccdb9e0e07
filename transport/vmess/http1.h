// The HTTP/1.1 pieces the stream carriers speak around their payload: the
// header map they are configured with, writing a request head, and reading
// a response or request head with a size limit (Beast parses it). Heads
// are read off the connection in whatever pieces arrive; bytes that came
// after the head are handed back in front of the connection.
#pragma once

#include <cstddef>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "common/net/conn.h"
#include "lib/runtime/error.h"

namespace tarvok::transport::vmess {

using lib::runtime::Error;
using lib::runtime::Result;
using lib::runtime::Status;

// Request header fields by name; names are canonicalised when written.
using Header = std::map<std::string, std::vector<std::string>>;

// "sec-websocket-key" -> "Sec-Websocket-Key": the first letter and every
// letter after a hyphen upper case, the rest lower case. Names holding a
// space or a character outside the token set are left as they are.
std::string CanonicalHeaderKey(std::string_view name);

// Header names and values come from subscriptions; one holding CR, LF or
// NUL would let them write header lines of their own (or end the head), so
// they are refused: "invalid header name %q", "invalid header value %q for
// %s". An empty name is refused too.
Status ValidateHeader(const Header& h);
Status ValidateHeaderField(std::string_view name, std::string_view value);

// The status line, headers and blank line of a response or request may
// take at most this many bytes.
inline constexpr size_t kMaxHeadBytes = 64 * 1024;

// Header fields as received, looked up ignoring case.
class Fields {
 public:
  std::string Get(std::string_view name) const;  // first value; "" when absent
  bool Has(std::string_view name) const;
  std::vector<std::string> Values(std::string_view name) const;
  void Add(std::string name, std::string value) {
    fields_.emplace_back(std::move(name), std::move(value));
  }
  const std::vector<std::pair<std::string, std::string>>& All() const { return fields_; }

 private:
  std::vector<std::pair<std::string, std::string>> fields_;
};

struct ResponseHead {
  int status = 0;
  std::string status_text;  // "101 Switching Protocols"
  Fields header;
};

struct RequestHead {
  std::string method;
  std::string target;  // as on the request line
  int version = 11;    // 10 or 11
  Fields header;
};

// The head must end in its blank line; errors "malformed HTTP response:
// <Beast's words>", "malformed HTTP request: ...".
Result<ResponseHead> ParseResponseHead(std::string_view head);
Result<RequestHead> ParseRequestHead(std::string_view head);

// The length of the head at the front of data, up to and including its
// blank line; 0 when it has not ended yet.
size_t HeadLength(std::string_view data);

// A head and the bytes that arrived after it.
struct RawHead {
  std::string head;
  std::vector<std::byte> rest;
};
// Reads off conn up to the blank line. A head longer than kMaxHeadBytes
// fails with "http: <what> head too large"; the end of the stream before
// the blank line gives ErrUnexpectedEOF (ErrEOF before any byte).
boost::asio::awaitable<Result<RawHead>> ReadRawHead(std::shared_ptr<common::net::Conn> conn,
                                                    std::string what);

template <typename Head>
struct ReadHead {
  Head head;
  // The connection read from, or a wrapper around it that returns the
  // bytes read past the head first.
  std::shared_ptr<common::net::Conn> conn;
};

// ReadRawHead and the parse ("response", "request").
boost::asio::awaitable<Result<ReadHead<ResponseHead>>> ReadResponseHead(
    std::shared_ptr<common::net::Conn> conn);
boost::asio::awaitable<Result<ReadHead<RequestHead>>> ReadRequestHead(
    std::shared_ptr<common::net::Conn> conn);

// One header line for a request head: "Name: value\r\n".
void AppendField(std::string& out, std::string_view name, std::string_view value);

// The User-Agent a carrier sends when none is configured.
inline constexpr std::string_view kDefaultUserAgent =
    "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) "
    "Chrome/120.0.0.0 Safari/537.36";

}  // namespace tarvok::transport::vmess

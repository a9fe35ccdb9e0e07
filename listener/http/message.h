// HTTP/1.x message heads for the proxy front end: parsing with a size limit,
// the header edits a proxy makes, and serialisation. Bytes in, values out.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lib/runtime/error.h"

namespace tarvok::listener::http {

// A request or response head larger than this is refused.
inline constexpr size_t kMaxHeaderBytes = 64 * 1024;

class Header {
 public:
  // First value of name (matched ignoring case); "" when absent.
  std::string Get(std::string_view name) const;
  std::vector<std::string> Values(std::string_view name) const;
  bool Has(std::string_view name) const;
  void Del(std::string_view name);
  void Set(std::string name, std::string value);
  void Add(std::string name, std::string value);
  const std::vector<std::pair<std::string, std::string>>& Fields() const { return fields_; }

 private:
  std::vector<std::pair<std::string, std::string>> fields_;
};

struct Request {
  std::string method;
  std::string target;  // as on the request line
  int major = 1;
  int minor = 1;
  Header header;
  // From an absolute-form target ("http://host:port/path"): empty otherwise.
  std::string scheme;
  std::string host;  // the request's host (the URI's authority, then Host)
  std::string path;  // path and query, "/" at least
};

struct Response {
  int major = 1;
  int minor = 1;
  int status = 0;
  std::string reason;
  Header header;
};

// Length of the head ending in the blank line, 0 when it is not complete.
size_t HeadLength(std::string_view data);

lib::runtime::Result<Request> ParseRequest(std::string_view head);
lib::runtime::Result<Response> ParseResponse(std::string_view head);

// Body framing of a message.
struct BodyFraming {
  enum Kind { kNone, kLength, kChunked, kUntilClose } kind = kNone;
  uint64_t length = 0;
  // The Transfer-Encoding value of a chunked message ("gzip, chunked"), so
  // codings before the chunked one survive the hop.
  std::string coding;
};
// A request's framing, read before any header is removed: a hop-by-hop
// edit (a Connection header naming Content-Length, say) must not change
// where the body ends. Fails on both Content-Length and Transfer-Encoding,
// on a Transfer-Encoding whose last coding is not chunked, and on a bad or
// conflicting Content-Length: such a request is answered 400 and the
// connection closed, since where its body ends is ambiguous.
lib::runtime::Result<BodyFraming> RequestFraming(const Request& r);
BodyFraming ResponseFraming(const Response& r, std::string_view request_method);
// Writes the framing headers for framing f into h, replacing any there.
void SetFraming(Header& h, const BodyFraming& f);
// The request asks for "100 Continue" before it sends its body.
bool ExpectsContinue(const Request& r);

// Drops Proxy-Connection, Proxy-Authenticate, Proxy-Authorization.
void removeProxyHeaders(Header& h);
// removeProxyHeaders, TE, Trailers, Transfer-Encoding, Upgrade, Connection
// and every header Connection names.
void removeHopByHopHeaders(Header& h);
// A port of exactly 80 is dropped from the request's host.
void removeExtraHTTPHostPort(Request& r);
bool isUpgradeRequest(const Request& r);

// Credential text after "Basic " (exact case) of Proxy-Authorization.
std::string parseBasicProxyAuthorization(const Request& r);
struct Login {
  std::string user;
  std::string pass;
};
lib::runtime::Result<Login> decodeBasicProxyAuthorization(std::string_view credential);

std::string_view ReasonPhrase(int code);
// A response head with the request's version and no body.
Response responseWith(const Request& r, int code);
// Origin-form request head for the upstream.
std::string SerializeRequest(const Request& r);
std::string SerializeResponse(const Response& r);

}  // namespace tarvok::listener::http

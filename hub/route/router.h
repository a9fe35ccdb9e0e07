// The controller's request path: a segment router over raw (still
// percent-encoded) paths, the exchange every handler works on, the reply
// conventions (compact JSON with a newline, {"message": ...} errors, 204),
// the CORS layer and the bearer-secret check.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include "component/tls/http.h"
#include "constant/outbound.h"
#include "constant/provider/interface.h"
#include "hub/route/server.h"

namespace tarvok::hub::route {

// One request and its reply, with what the router and the lookup layers
// found for it.
struct Exchange {
  std::shared_ptr<component::tls::ResponseWriter> w;
  std::shared_ptr<component::tls::Request> r;
  std::string raw_path;   // as sent, without the query
  std::string raw_query;  // without the "?"
  // Path parameters by name, as sent (still percent-encoded).
  std::vector<std::pair<std::string, std::string>> params;

  // Attached by the lookup layers in front of the proxy and provider
  // handlers.
  std::string proxy_name;
  std::shared_ptr<constant::Proxy> proxy;
  std::shared_ptr<constant::provider::ProxyProvider> provider;
  std::shared_ptr<constant::provider::RuleProvider> rule_provider;

  // The first value of a request header, by name in any case; empty when
  // absent.
  std::string Header(std::string_view name) const;
  // The first value of a query parameter, decoded; empty when absent.
  std::string Query(std::string_view key) const;
  // The raw parameter; empty when the route has none of that name.
  std::string Param(std::string_view key) const;
  // The whole request body (up to limit bytes; what lies beyond is left).
  boost::asio::awaitable<lib::runtime::Result<std::string>> ReadBody(size_t limit);
};

using ExchangePtr = std::shared_ptr<Exchange>;

// What a handler answers, as a value: the router writes it (WriteReply), so
// a handler is a plain function of its exchange and its tests read the
// value. A handler that answers on its own (a stream, a file, DoH) returns
// Reply::Done().
struct Reply {
  int status = 200;
  std::string content_type;  // none when empty
  std::string body;
  std::vector<std::pair<std::string, std::string>> header;  // further fields
  bool done = false;   // already answered by the handler
  bool flush = false;  // sent out before `then` runs
  // Runs once the reply is written (a restart after its "ok").
  std::function<void()> then;

  // Compact JSON with a line feed ("application/json").
  static Reply JSON(int status, const boost::json::value& v);
  // {"message": message} as JSON.
  static Reply Error(int status, std::string message);
  static Reply NoContent() { return Head(204); }
  // "text/plain; charset=utf-8".
  static Reply Text(int status, std::string text);
  // 404 with Go's plain-text page.
  static Reply NotFound() { return Text(404, "404 page not found\n"); }
  // The status line and header alone.
  static Reply Head(int status);
  static Reply Done();
};

// Writes reply to the exchange's writer (nothing for Reply::Done()).
boost::asio::awaitable<void> WriteReply(ExchangePtr ex, Reply reply);

using RouteFn = std::function<boost::asio::awaitable<Reply>(ExchangePtr)>;

// Routes by method and pattern; a pattern is "/"-separated segments, where
// "{name}" stands for any one non-empty segment.
class Router {
 public:
  void Handle(std::string_view method, std::string_view pattern, RouteFn fn);

  struct Match {
    const RouteFn* fn = nullptr;  // null: no route
    bool path_known = false;      // some route has the path, for another method
    std::vector<std::pair<std::string, std::string>> params;
  };
  // Segments compare with the raw segment, or else with its decoded form.
  Match Find(std::string_view method, std::string_view raw_path) const;

 private:
  struct Route {
    std::string method;
    std::vector<std::string> segments;
    RouteFn fn;
  };
  std::vector<Route> routes_;
};

// The fixed error texts of the API.
inline constexpr const char* kErrUnauthorized = "Unauthorized";
inline constexpr const char* kErrBadRequest = "Body invalid";
inline constexpr const char* kErrNotFound = "Resource not found";
inline constexpr const char* kErrRequestTimeout = "Timeout";

// JSON text as the API writes it: compact, "<", ">" and "&" escaped, and a
// line feed after it.
std::string JSONText(const boost::json::value& v);

namespace detail {

// The path parameter decoded as one path segment ("+" stays, "%2F" is "/");
// the raw text when it does not decode.
std::string getEscapeParam(const Exchange& ex, std::string_view key);
// Percent-decoding of one segment; nullopt for a malformed escape.
std::optional<std::string> DecodeSegment(std::string_view raw);

// Equal length and equal bytes, in a time that does not depend on where the
// texts differ.
bool safeEqual(std::string_view a, std::string_view b);
// Whether the request may pass the secret: the WebSocket token, else the
// "Bearer <secret>" header.
bool authentication(const Exchange& ex, std::string_view secret);
// The same for a request not yet routed (its head alone).
bool RequestAuthenticated(const component::tls::Request& r, std::string_view secret);

// Adds the CORS reply fields; true when the request was a preflight, which
// is then answered completely (status 200) and goes no further.
bool ApplyCors(const Cors& cors, const component::tls::Request& r,
               component::tls::Header& reply);

// Splits a raw query into decoded pairs, in order ("+" is a space); pairs
// that do not decode are left out.
std::vector<std::pair<std::string, std::string>> ParseQuery(std::string_view raw);

}  // namespace detail

}  // namespace tarvok::hub::route

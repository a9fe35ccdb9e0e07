// The engine's own HTTP requests (provider, rule-set and geo downloads, the
// updaters). Each connection of a request enters the dispatcher as an
// in-process connection of inbound type Inner, so engine traffic follows the
// rules (or the proxy the caller names) like user traffic; only when no
// dispatcher can take it does the request dial directly.
//
//   auto resp = co_await HttpRequest(ctx, url, "GET", {}, std::nullopt,
//                                    {WithSpecialProxy("Proxy")});
//   if (!resp) ...                          // URL, dial, TLS or exchange error
//   if ((*resp)->StatusCode() == 200) ...   // any status is a response
//   auto n = co_await (*resp)->Read(buf);   // ErrEOF() after the body
//
// HTTP/1.1 only, one connection per request (nothing is pooled between
// calls), at most 10 redirects followed. Cancelling ctx, or its deadline,
// ends the request and the body reading that follows it; the client has no
// time-out of its own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "common/net/conn.h"
#include "component/ca/ca.h"
#include "lib/runtime/context.h"
#include "lib/runtime/error.h"

namespace tarvok::component::http {

using lib::runtime::Context;
using lib::runtime::Result;
using lib::runtime::Status;

// Request header fields as callers give them: name to values.
using HeaderMap = std::map<std::string, std::vector<std::string>>;

// Response header fields in arrival order, looked up ignoring case.
class Header {
 public:
  // The first value; "" when absent.
  std::string Get(std::string_view name) const;
  std::vector<std::string> Values(std::string_view name) const;
  bool Has(std::string_view name) const;
  void Add(std::string name, std::string value);
  const std::vector<std::pair<std::string, std::string>>& Fields() const { return fields_; }

 private:
  std::vector<std::pair<std::string, std::string>> fields_;
};

// A received response whose body has not been read yet. The caller owns it
// and closes it (destroying it closes it too). One Read at a time.
class Response {
 public:
  virtual ~Response() = default;
  virtual int StatusCode() const = 0;
  // The code, a space and the reason phrase as received: "304 Not Modified".
  virtual const std::string& Status() const = 0;
  virtual const http::Header& Header() const = 0;
  // At least one body byte; ErrEOF() after the last one. Fails with the
  // request context's error once it ends, with ErrUnexpectedEOF() when the
  // connection ends inside the body.
  virtual boost::asio::awaitable<Result<size_t>> Read(std::span<std::byte> buf) = 0;
  virtual void Close() = 0;
};

// The request's options record.
namespace detail {
struct option {
  std::string specialProxy;
  ca::Option caOption;
};
}  // namespace detail
using Option = std::function<void(detail::option&)>;

// Through this proxy or group; empty lets the rules decide.
Option WithSpecialProxy(std::string name);
// The TLS settings of https requests, over the engine's CA pool.
Option WithCAOption(ca::Option option);

// Sends one request. The method is upper-cased; header names are sent in
// their canonical form ("content-type" -> "Content-Type") with every value.
// Unless header has a key written exactly "User-Agent", the User-Agent is the
// global one (SetUA); an empty User-Agent is not sent. User information in
// the URL becomes basic authentication. Fails on a bad URL or header, on the
// TLS settings, on connecting and on the exchange; a status of any kind is a
// response, not an error. Errors name the method and the URL with any
// password replaced by "xxxxx".
boost::asio::awaitable<Result<std::shared_ptr<Response>>> HttpRequest(
    Context ctx, std::string url, std::string method, HeaderMap header,
    std::optional<std::string> body, std::vector<Option> options = {});

// The global user agent: "" at start, set from "global-ua" on every apply.
void SetUA(std::string ua);
std::string UA();

// How a request's connection enters the dispatcher: one end of an in-process
// connection towards address ("host:port"), through special_proxy when it is
// not empty. Fails when there is no dispatcher (then the request dials
// directly). Installed by the in-process listener; none at start.
using InnerDialer = std::function<Result<std::shared_ptr<common::net::Conn>>(
    std::string_view address, std::string_view special_proxy)>;
void SetInnerDialer(InnerDialer dialer);

namespace detail {
// "content-type" -> "Content-Type": the first letter and each letter after a
// hyphen upper-case, the rest lower-case. Names with characters outside the
// token set are returned unchanged.
std::string CanonicalHeaderKey(std::string_view name);
}  // namespace detail

}  // namespace tarvok::component::http

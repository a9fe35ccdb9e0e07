// The root of the controller's request path.
#include "hub/route/routes.h"

#include <malloc.h>

#include <boost/json.hpp>
#include <fmt/format.h>

#include "constant/version.h"
#include "log/log.h"
#include "tunnel/statistic/manager.h"

namespace tarvok::hub::route {
namespace {

namespace asio = boost::asio;
namespace json = boost::json;
namespace tls = component::tls;

// First path segments the router serves itself: a DoH path below one of
// them could never be reached.
constexpr std::string_view kServedPrefixes[] = {
    "",      "version", "logs",  "traffic",   "memory", "connections", "configs", "proxies",
    "group", "rules",   "cache", "providers", "dns",    "restart",     "upgrade", "ui", "debug"};

// Filled by router() and then shared as const with the coroutine of each request; the shared
// pointer keeps it alive while a request is still running.
struct RouterState {
  bool debug = false;
  std::string secret;
  std::string doh;  // empty: no DoH mount
  route::Cors cors;
  std::string ui;
  Router api;
};

// The '/' test keeps neighbours apart: "/ui/x" lies below "/ui", while "/uix" does not.
bool Below(std::string_view path, std::string_view prefix) {
  return path == prefix ||
         (path.size() > prefix.size() && path.starts_with(prefix) && path[prefix.size()] == '/');
}

asio::awaitable<Reply> hello(ExchangePtr) {
  json::object o;
  o.emplace("hello", constant::EngineName);
  co_return Reply::JSON(200, o);
}

asio::awaitable<Reply> version(ExchangePtr) {
  json::object o;
  o.emplace("quenzo", true);
  o.emplace("version", constant::EngineVersion);
  co_return Reply::JSON(200, o);
}

// The developer pages: PUT /debug/gc hands freed memory back to the system;
// the rest show what the process holds.
Reply Debug(const Exchange& ex) {
  if (ex.raw_path == "/debug/gc") {
    if (ex.r->method != "PUT") return Reply::Head(405);
    ::malloc_trim(0);
    return Reply::Head(200);
  }
  if (ex.r->method != "GET") return Reply::Head(405);
  auto& m = tunnel::statistic::GlobalManager();
  auto [up, down] = m.Total(false);
  std::string page = fmt::format(
      "resident memory: {} bytes\nopen connections: {}\nuploaded: {} bytes\ndownloaded: {} "
      "bytes\n",
      m.Memory(), m.Count(), up, down);
  return Reply::Text(200, page);
}

// The reply to one request: CORS, the developer pages, the DoH mount, the
// UI folder, then the API routes behind the secret.
asio::awaitable<Reply> Route(std::shared_ptr<const RouterState> st, ExchangePtr ex) {
  const tls::Request& r = *ex->r;
  // CORS comes first because browsers send preflights without credentials, which the secret check
  // would refuse. Its fields go straight to the writer's header, so the 401, 404 and 405 replies
  // made below carry them too.
  if (detail::ApplyCors(st->cors, r, ex->w->ResponseHeader())) co_return Reply::Head(200);
  if (st->debug && Below(ex->raw_path, "/debug")) {
    // An empty secret turns the check off, here and for the API routes.
    if (!st->secret.empty() && !detail::authentication(*ex, st->secret)) {
      co_return Reply::Error(401, kErrUnauthorized);
    }
    co_return Debug(*ex);
  }
  // The DoH mount and the UI folder return before the secret check further down, so that check
  // covers the API routes alone.
  if (!st->doh.empty() && Below(ex->raw_path, st->doh)) {
    auto serving = dohHandler(ex);
    co_return co_await std::move(serving);
  }
  if (!st->ui.empty() && Below(ex->raw_path, "/ui")) {
    // The trailing slash matters to the browser: a relative link such as "app.js" resolves to
    // "/ui/app.js" from "/ui/", but to "/app.js" from "/ui".
    if (ex->raw_path == "/ui") {
      if (r.method != "GET" && r.method != "HEAD") co_return Reply::Head(405);
      Reply moved = Reply::Text(307, "");
      moved.header.emplace_back("Location", "/ui/");
      co_return moved;
    }
    auto serving = ServeUIFile(ex, st->ui);
    co_return co_await std::move(serving);
  }
  // The lookup precedes the secret check, so an unknown path gives 404 and a wrong method 405
  // whether or not the caller sent the secret.
  auto match = st->api.Find(r.method, ex->raw_path);
  if (match.fn == nullptr) {
    if (match.path_known) co_return Reply::Head(405);
    co_return Reply::NotFound();
  }
  if (!st->secret.empty() && !detail::authentication(*ex, st->secret)) {
    co_return Reply::Error(401, kErrUnauthorized);
  }
  ex->params = std::move(match.params);
  // match.fn points into st->api, which st keeps alive for as long as this coroutine is suspended.
  auto handling = (*match.fn)(ex);
  co_return co_await std::move(handling);
}

asio::awaitable<void> Serve(std::shared_ptr<const RouterState> st,
                            std::shared_ptr<tls::ResponseWriter> w,
                            std::shared_ptr<tls::Request> r) {
  auto ex = std::make_shared<Exchange>();
  ex->w = w;
  ex->r = r;
  std::string_view target = r->target;
  auto q = target.find('?');
  // "/logs?level=info" gives "/logs" and "level=info"; without a '?', q is npos and substr takes
  // the whole target.
  ex->raw_path = std::string(target.substr(0, q));
  if (q != std::string_view::npos) ex->raw_query = std::string(target.substr(q + 1));
  if (ex->raw_path.empty()) ex->raw_path = "/";
  auto routing = Route(st, ex);
  Reply reply = co_await std::move(routing);
  // Every reply is written here, whichever handler made it.
  auto writing = WriteReply(ex, std::move(reply));
  co_await std::move(writing);
}

}  // namespace

namespace detail {

tls::Handler router(bool is_debug, std::string secret, std::string doh_path, Cors cors) {
  auto st = std::make_shared<RouterState>();
  st->debug = is_debug;
  st->secret = std::move(secret);
  st->cors = std::move(cors);
  // Read once, so a later change of the UI path shows only in a router built after it.
  st->ui = UIPath();
  if (!doh_path.empty() && doh_path.front() == '/') {
    std::string_view first = std::string_view(doh_path).substr(1);
    // Takes the first segment: "/dns/x" gives "dns", which is taken, "/dns-query" is compared
    // whole and is free, and "/" gives "", which is refused as well.
    first = first.substr(0, first.find('/'));
    bool taken = false;
    for (auto p : kServedPrefixes) taken = taken || p == first;
    if (taken) {
      log::Warnln("[API] external-doh-server {} lies below a path the API serves; not mounted",
                  doh_path);
    } else {
      st->doh = std::move(doh_path);
    }
  }
  st->api.Handle("GET", "/", hello);
  st->api.Handle("GET", "/version", version);
  AddStreamRoutes(st->api);
  AddConfigRoutes(st->api);
  AddProxyRoutes(st->api);
  AddDNSRoutes(st->api);
  // All routes are added by now. From here on the state is reached through a const pointer, so
  // requests can look up routes at the same time without a lock.
  std::shared_ptr<const RouterState> shared = st;
  return [shared](std::shared_ptr<tls::ResponseWriter> w,
                  std::shared_ptr<tls::Request> r) -> asio::awaitable<void> {
    return Serve(shared, std::move(w), std::move(r));
  };
}

}  // namespace detail

}  // namespace tarvok::hub::route

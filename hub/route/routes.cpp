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

struct RouterState {
  bool debug = false;
  std::string secret;
  std::string doh;  // empty: no DoH mount
  route::Cors cors;
  std::string ui;
  Router api;
};

bool Below(std::string_view path, std::string_view prefix) {
  return path == prefix ||
         (path.size() > prefix.size() && path.starts_with(prefix) && path[prefix.size()] == '/');
}

asio::awaitable<void> hello(ExchangePtr ex) {
  json::object o;
  o.emplace("hello", constant::EngineName);
  auto replying = ReplyJSON(std::move(ex), 200, o);
  co_await std::move(replying);
}

asio::awaitable<void> version(ExchangePtr ex) {
  json::object o;
  o.emplace("quenzo", true);
  o.emplace("version", constant::EngineVersion);
  auto replying = ReplyJSON(std::move(ex), 200, o);
  co_await std::move(replying);
}

// The developer pages: PUT /debug/gc hands freed memory back to the system;
// the rest show what the process holds.
asio::awaitable<void> Debug(ExchangePtr ex) {
  if (ex->raw_path == "/debug/gc") {
    if (ex->r->method != "PUT") {
      ex->w->WriteHeader(405);
      co_return;
    }
    ::malloc_trim(0);
    ex->w->WriteHeader(200);
    co_return;
  }
  if (ex->r->method != "GET") {
    ex->w->WriteHeader(405);
    co_return;
  }
  auto& m = tunnel::statistic::GlobalManager();
  auto [up, down] = m.Total(false);
  std::string page = fmt::format(
      "resident memory: {} bytes\nopen connections: {}\nuploaded: {} bytes\ndownloaded: {} "
      "bytes\n",
      m.Memory(), m.Count(), up, down);
  auto replying = ReplyText(std::move(ex), 200, page);
  co_await std::move(replying);
}

asio::awaitable<void> Serve(std::shared_ptr<const RouterState> st,
                            std::shared_ptr<tls::ResponseWriter> w,
                            std::shared_ptr<tls::Request> r) {
  auto ex = std::make_shared<Exchange>();
  ex->w = w;
  ex->r = r;
  std::string_view target = r->target;
  auto q = target.find('?');
  ex->raw_path = std::string(target.substr(0, q));
  if (q != std::string_view::npos) ex->raw_query = std::string(target.substr(q + 1));
  if (ex->raw_path.empty()) ex->raw_path = "/";

  if (detail::ApplyCors(st->cors, *r, w->ResponseHeader())) {
    w->WriteHeader(200);
    co_return;
  }
  if (st->debug && Below(ex->raw_path, "/debug")) {
    if (!st->secret.empty() && !detail::authentication(*ex, st->secret)) {
      auto replying = ReplyError(ex, 401, kErrUnauthorized);
      co_await std::move(replying);
      co_return;
    }
    auto serving = Debug(ex);
    co_await std::move(serving);
    co_return;
  }
  if (!st->doh.empty() && Below(ex->raw_path, st->doh)) {
    auto serving = dohHandler(ex);
    co_await std::move(serving);
    co_return;
  }
  if (!st->ui.empty() && Below(ex->raw_path, "/ui")) {
    if (ex->raw_path == "/ui") {
      if (r->method != "GET" && r->method != "HEAD") {
        ex->w->WriteHeader(405);
        co_return;
      }
      w->ResponseHeader().emplace_back("Location", "/ui/");
      auto replying = ReplyText(ex, 307, "");
      co_await std::move(replying);
      co_return;
    }
    auto serving = ServeUIFile(ex, st->ui);
    co_await std::move(serving);
    co_return;
  }
  auto match = st->api.Find(r->method, ex->raw_path);
  if (match.fn == nullptr) {
    if (match.path_known) {
      ex->w->WriteHeader(405);
      co_return;
    }
    auto replying = ReplyNotFound(ex);
    co_await std::move(replying);
    co_return;
  }
  if (!st->secret.empty() && !detail::authentication(*ex, st->secret)) {
    auto replying = ReplyError(ex, 401, kErrUnauthorized);
    co_await std::move(replying);
    co_return;
  }
  ex->params = std::move(match.params);
  auto handling = (*match.fn)(ex);
  co_await std::move(handling);
}

}  // namespace

namespace detail {

tls::Handler router(bool is_debug, std::string secret, std::string doh_path, Cors cors) {
  auto st = std::make_shared<RouterState>();
  st->debug = is_debug;
  st->secret = std::move(secret);
  st->cors = std::move(cors);
  st->ui = UIPath();
  if (!doh_path.empty() && doh_path.front() == '/') {
    std::string_view first = std::string_view(doh_path).substr(1);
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
  std::shared_ptr<const RouterState> shared = st;
  return [shared](std::shared_ptr<tls::ResponseWriter> w,
                  std::shared_ptr<tls::Request> r) -> asio::awaitable<void> {
    return Serve(shared, std::move(w), std::move(r));
  };
}

}  // namespace detail

}  // namespace tarvok::hub::route

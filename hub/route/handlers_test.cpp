// The API handlers as plain functions: each is found in the route tree,
// called with an exchange, and its reply read as a value; no server, no
// socket. The router's one writer is checked on its own below.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "adapter/adapter.h"
#include "adapter/outbound/builtin.h"
#include "hub/route/routes.h"
#include "lib/runtime/test_util.h"
#include "tunnel/tunnel.h"

namespace tarvok::hub::route {
namespace {

namespace asio = boost::asio;

// A writer that keeps what it is given.
class KeptWriter final : public component::tls::ResponseWriter {
 public:
  component::tls::Header& ResponseHeader() override { return header; }
  // The first status wins, as in a real response. A status of 0 means that nothing was written,
  // which the tests below rely on to show that a handler or WriteReply left the writer alone.
  void WriteHeader(int s) override {
    if (status == 0) status = s;
  }
  asio::awaitable<lib::runtime::Status> Write(std::span<const std::byte> data) override {
    // A write without a status implies 200, so a body can never be recorded beside status 0 unless
    // the caller set that itself.
    if (status == 0) status = 200;
    body.append(reinterpret_cast<const char*>(data.data()), data.size());
    co_return lib::runtime::Status();
  }
  asio::awaitable<lib::runtime::Status> Flush() override {
    // Counted rather than just noted, so a test can tell that exactly one flush had happened at a
    // given moment.
    ++flushes;
    co_return lib::runtime::Status();
  }
  component::tls::Header header;
  int status = 0;
  std::string body;
  int flushes = 0;
};

ExchangePtr NewExchange(std::string method, std::string path, std::string query = "") {
  auto ex = std::make_shared<Exchange>();
  ex->r = std::make_shared<component::tls::Request>();
  ex->r->method = std::move(method);
  // Copied here because path is moved into raw_path below; swapping the two would leave target
  // with a moved-from string. The query goes into raw_query alone, so target does not contain it.
  ex->r->target = path;
  ex->w = std::make_shared<KeptWriter>();
  ex->raw_path = std::move(path);
  ex->raw_query = std::move(query);
  return ex;
}

Router AllRoutes() {
  Router api;
  AddStreamRoutes(api);
  AddConfigRoutes(api);
  AddProxyRoutes(api);
  AddDNSRoutes(api);
  return api;
}

// Calls the handler the route tree picks, as a plain function.
Reply Call(const Router& api, ExchangePtr ex) {
  // Matches on the method and the path without its query, as raw_path holds no query here.
  auto match = api.Find(ex->r->method, ex->raw_path);
  // An ASSERT macro cannot be used in a function that returns a value, so a missing route is
  // recorded as a failure and the next line returns before the null pointer is dereferenced.
  EXPECT_NE(match.fn, nullptr) << ex->r->method << " " << ex->raw_path;
  if (match.fn == nullptr) return Reply::NotFound();
  // Has to happen before the handler runs, since the exchange is the only argument through which
  // it can get the path parameters.
  ex->params = std::move(match.params);
  // An asio awaitable starts suspended, so the handler's body does not run until RunOn drives it.
  auto handling = (*match.fn)(ex);
  return lib::runtime::testing::RunOn(lib::runtime::testing::SharedRuntime().Next(), std::move(handling));
}

TEST(RouteHandlers, RepliesAreValues) {
  tunnel::ProxyTable proxies;
  proxies["DIRECT"] = adapter::NewProxy(adapter::outbound::NewDirect());
  // This table lives in the tunnel, outside the test, so it is emptied again at the end to keep
  // DIRECT from leaking into later tests.
  tunnel::UpdateProxiesForTest(std::move(proxies), {});
  const Router api = AllRoutes();
  struct Case {
    const char* method;
    std::string path;
    std::string query;
    int status;
    std::string body;  // the whole body; "*" for any
  };
  // Unknown names expect 404 and unusable query values, such as timeout=x or level=chatty, expect
  // 400. Deleting a connection that does not exist still expects 204. The JSON error bodies end
  // with a newline, which is part of the exact comparison.
  const Case cases[] = {
      {"GET", "/proxies/DIRECT", "", 200, "*"},
      {"GET", "/proxies/nowhere", "", 404, "{\"message\":\"Resource not found\"}\n"},
      {"GET", "/proxies/DIRECT/delay", "url=http://a.test&timeout=x", 400, "{\"message\":\"Body invalid\"}\n"},
      {"GET", "/group/nowhere", "", 404, "{\"message\":\"Resource not found\"}\n"},
      {"GET", "/providers/proxies/nowhere", "", 404, "{\"message\":\"Resource not found\"}\n"},
      {"DELETE", "/connections/no-such-id", "", 204, ""},
      {"GET", "/logs", "level=chatty", 400, "{\"message\":\"Body invalid\"}\n"},
      {"GET", "/connections", "", 200, "*"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.path + "?" + c.query);
    auto ex = NewExchange(c.method, c.path, c.query);
    Reply r = Call(api, ex);
    // done would mean that the handler had written its own reply, leaving no value to check.
    EXPECT_FALSE(r.done);
    EXPECT_EQ(r.status, c.status);
    if (c.body != "*") { EXPECT_EQ(r.body, c.body); }
    // A reply without a body, such as the 204, is not held to a content type.
    if (!r.body.empty()) { EXPECT_EQ(r.content_type, "application/json"); }
    // Nothing reached the writer: the router writes the value.
    EXPECT_EQ(static_cast<KeptWriter&>(*ex->w).status, 0);
  }
  auto ex = NewExchange("GET", "/proxies/DIRECT");
  Reply direct = Call(api, ex);
  // Reads the body that the table above accepts as "*"; parse throws if it is not valid JSON.
  auto v = boost::json::parse(direct.body);
  EXPECT_EQ(v.at("name").as_string(), "DIRECT");
  tunnel::UpdateProxiesForTest({}, {});
}

TEST(RouteHandlers, OneWriterForEveryReply) {
  struct Case {
    const char* what;
    Reply reply;
    int status;
    std::string content_type;  // "" when none is sent
    std::string body;
  };
  Reply moved = Reply::Text(307, "");
  moved.header.emplace_back("Location", "/ui/");
  const Case cases[] = {
      {"JSON", Reply::JSON(200, boost::json::object{{"a", "<&>"}}), 200, "application/json",
       "{\"a\":\"\\u003c\\u0026\\u003e\"}\n"},
      {"error", Reply::Error(503, "down"), 503, "application/json", "{\"message\":\"down\"}\n"},
      {"no content", Reply::NoContent(), 204, "", ""},
      {"not found", Reply::NotFound(), 404, "text/plain; charset=utf-8", "404 page not found\n"},
      {"a redirect", moved, 307, "text/plain; charset=utf-8", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto ex = NewExchange("GET", "/");
    auto writing = WriteReply(ex, c.reply);
    lib::runtime::testing::RunOn(lib::runtime::testing::SharedRuntime().Next(), std::move(writing));
    auto& w = static_cast<KeptWriter&>(*ex->w);
    EXPECT_EQ(w.status, c.status);
    EXPECT_EQ(w.body, c.body);
    // Stays empty when the header is absent, which is how the table marks a reply without a
    // content type.
    std::string type;
    for (const auto& [name, value] : w.header) {
      if (name == "Content-Type") type = value;
    }
    EXPECT_EQ(type, c.content_type);
  }
  // A reply that is flushed runs what follows it only once written; one the
  // handler wrote itself is left alone.
  auto ex = NewExchange("POST", "/restart");
  Reply ok = Reply::JSON(200, boost::json::object{{"status", "ok"}});
  ok.flush = true;
  int ran = 0;
  // The raw pointer stays valid because ex owns the writer until the test ends. The check inside
  // runs at the moment of the call, so it fails if then is called before the flush.
  ok.then = [&ran, w = static_cast<KeptWriter*>(ex->w.get())] {
    EXPECT_EQ(w->flushes, 1);
    ++ran;
  };
  auto writing = WriteReply(ex, std::move(ok));
  lib::runtime::testing::RunOn(lib::runtime::testing::SharedRuntime().Next(), std::move(writing));
  // Without this count, a callback that never ran would skip its own check and the test would
  // still pass.
  EXPECT_EQ(ran, 1);
  auto untouched = NewExchange("GET", "/logs");
  auto skipping = WriteReply(untouched, Reply::Done());
  lib::runtime::testing::RunOn(lib::runtime::testing::SharedRuntime().Next(), std::move(skipping));
  EXPECT_EQ(static_cast<KeptWriter&>(*untouched->w).status, 0);
}

}  // namespace
}  // namespace tarvok::hub::route

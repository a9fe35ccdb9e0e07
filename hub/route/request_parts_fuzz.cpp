// The parts of a request the controller reads itself, on any bytes: the
// query, path segments, the router's match, the secret check, the CORS
// headers and the DoH query's base64url. Nothing may crash; a decoded
// segment never grows; a match's parameters are segments of the path.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "hub/route/router.h"
#include "hub/route/routes.h"

namespace {

namespace route = tarvok::hub::route;

boost::asio::awaitable<route::Reply> Nothing(route::ExchangePtr) { co_return route::Reply::NoContent(); }

const route::Router& TheRouter() {
  static const route::Router* r = [] {
    auto* rt = new route::Router();
    for (const char* p : {"/proxies/{name}", "/proxies/{name}/delay", "/providers/proxies/{providerName}/{name}",
                          "/connections/{id}", "/version"}) {
      rt->Handle("GET", p, Nothing);
    }
    return rt;
  }();
  return *r;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  // Three fields split at NUL bytes: path, query, header value.
  auto cut = [&in] {
    auto z = in.find('\0');
    std::string_view out = in.substr(0, z);
    in = z == std::string_view::npos ? std::string_view() : in.substr(z + 1);
    return std::string(out);
  };
  std::string path = cut(), query = cut(), header = cut();
  if (auto d = route::detail::DecodeSegment(path); d && d->size() > path.size()) std::abort();
  for (auto& [k, v] : route::detail::ParseQuery(query)) {
    if (k.size() + v.size() > query.size()) std::abort();
  }
  auto m = TheRouter().Find("GET", path);
  for (auto& [k, v] : m.params) {
    if (path.find(v) == std::string::npos) std::abort();
  }
  route::Exchange ex;
  ex.r = std::make_shared<tarvok::component::tls::Request>();
  ex.r->method = header.empty() ? "GET" : "OPTIONS";
  ex.r->header = {{"Authorization", header}, {"Upgrade", "websocket"}, {"Origin", header},
                  {"Access-Control-Request-Method", header}, {"Access-Control-Request-Headers", header}};
  ex.raw_query = query;
  ex.params = m.params;
  (void)route::detail::getEscapeParam(ex, "name");
  (void)route::detail::authentication(ex, "secret");
  route::Cors cors{{"http://*.example", header}, true};
  tarvok::component::tls::Header reply;
  (void)route::detail::ApplyCors(cors, *ex.r, reply);
  if (auto b = route::detail::DecodeBase64URL(query); b && b->size() > query.size()) std::abort();
  return 0;
}

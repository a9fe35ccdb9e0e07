// The proxies, groups, providers and rules routes.
#include <charconv>
#include <limits>

#include <boost/json.hpp>
#include <fmt/format.h>

#include "adapter/outboundgroup/option.h"
#include "adapter/provider/provider.h"
#include "common/utils/ranges.h"
#include "component/profile/cachefile/cachefile.h"
#include "constant/rule.h"
#include "hub/route/routes.h"
#include "rules/provider/provider.h"
#include "tunnel/tunnel.h"

namespace tarvok::hub::route {
namespace {

namespace asio = boost::asio;
namespace json = boost::json;
using lib::runtime::Context;

// The lookup layers: each finds what its handler needs or answers 404.
using Layer = bool (*)(Exchange& ex);

// On success ex.proxy is never null, since an entry without a proxy counts as not found. The
// handlers behind this layer rely on that and dereference ex->proxy without a check of their own.
bool FindProxyByName(Exchange& ex) {
  ex.proxy_name = detail::getEscapeParam(ex, "name");
  auto proxies = tunnel::ProxiesWithProviders();
  auto it = proxies.find(ex.proxy_name);
  if (it == proxies.end() || !it->second) return false;
  ex.proxy = it->second;
  return true;
}

// Reads "providerName" rather than "name", because the routes below a provider carry both
// parameters. A missing table, an unknown name and a null entry all end in the same 404.
bool FindProviderByName(Exchange& ex) {
  std::string name = detail::getEscapeParam(ex, "providerName");
  auto providers = tunnel::Providers();
  if (!providers) return false;
  auto it = providers->find(name);
  if (it == providers->end() || !it->second) return false;
  ex.provider = it->second;
  return true;
}

// Narrows in two steps: the provider first, then a linear search of its proxies, where the first
// one with the name wins. It fills ex.proxy just as FindProxyByName does, so getProxy and
// getProxyDelay serve the provider routes unchanged.
bool FindProviderProxyByName(Exchange& ex) {
  if (!FindProviderByName(ex)) return false;
  ex.proxy_name = detail::getEscapeParam(ex, "name");
  for (const auto& p : ex.provider->Proxies()) {
    if (p && p->Name() == ex.proxy_name) {
      ex.proxy = p;
      return true;
    }
  }
  return false;
}

// Here "name" is the rule provider itself, as the pattern /providers/rules/{name} has it.
bool FindRuleProviderByName(Exchange& ex) {
  std::string name = detail::getEscapeParam(ex, "name");
  auto providers = tunnel::RuleProviders();
  if (!providers) return false;
  auto it = providers->find(name);
  if (it == providers->end() || !it->second) return false;
  ex.rule_provider = it->second;
  return true;
}

// The layer runs to its end before next is called, so a handler never starts with its lookup
// unfilled. next and ex are taken by value: the coroutine's frame then keeps both alive while the
// handler is suspended.
asio::awaitable<Reply> Looked(Layer layer, RouteFn next, ExchangePtr ex) {
  if (!layer(*ex)) co_return Reply::Error(404, kErrNotFound);
  auto handling = next(ex);
  co_return co_await std::move(handling);
}

// The returned lambda is not a coroutine itself. It passes copies of its captures to Looked, so
// the running coroutine does not depend on the lambda object staying alive.
RouteFn With(Layer layer, RouteFn next) {
  return [layer, next](ExchangePtr ex) { return Looked(layer, next, std::move(ex)); };
}

// A proxy that cannot be rendered becomes JSON null instead of failing the reply, so one such
// entry does not spoil a whole list.
json::value ProxyJSON(const constant::Proxy& p) {
  auto j = p.ToJSON();
  return j ? json::value(std::move(*j)) : json::value(nullptr);
}

// Only a ProxyProviderHandle has a JSON form here; another implementation, or a failed ToJSON,
// gives null.
json::value ProviderJSON(const constant::provider::ProxyProvider& p) {
  if (const auto* h = dynamic_cast<const adapter::provider::ProxyProviderHandle*>(&p)) {
    auto j = h->ToJSON();
    if (j) return std::move(*j);
  }
  return nullptr;
}

json::value RuleProviderJSON(const constant::provider::RuleProvider& p) {
  if (const auto* r = dynamic_cast<const rules::provider::RuleProviderBase*>(&p)) return r->ToJSON();
  return nullptr;
}

// Null when the adapter offers no choice of member, which callers must test for. The pointer is
// borrowed, not owned.
adapter::outboundgroup::SelectAble* Selectable(const constant::Proxy& p) {
  return dynamic_cast<adapter::outboundgroup::SelectAble*>(p.Adapter().get());
}

// A signed decimal of at most bits bits, as the delay routes read
// "timeout".
template <typename T>
std::optional<T> ParseSigned(std::string_view text) {
  if (text.empty()) return std::nullopt;
  // std::from_chars accepts a leading minus but no plus, so one plus is taken off first: "+500" is
  // read as 500, while a lone "+" leaves nothing to parse and fails.
  if (text.front() == '+') text.remove_prefix(1);
  T v{};
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // The whole text must be used up, so "500ms" is refused because parsing stops at the m. Overflow
  // shows in ec: for int16_t 32767 passes and 32768 does not.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return v;
}

Reply BadRequest() { return Reply::Error(400, kErrBadRequest); }

asio::awaitable<Reply> getProxies(ExchangePtr) {
  json::object all;
  for (const auto& [name, p] : tunnel::ProxiesWithProviders()) {
    // Null entries are dropped, while a proxy that ProxyJSON cannot render keeps its name with a
    // null value.
    if (p) all.emplace(name, ProxyJSON(*p));
  }
  json::object o;
  o.emplace("proxies", std::move(all));
  co_return Reply::JSON(200, std::move(o));
}

asio::awaitable<Reply> getProxy(ExchangePtr ex) {
  co_return Reply::JSON(200, ProxyJSON(*ex->proxy));
}

// The choice is applied to the running group first and recorded in the cache second. Each check
// before that ends the request with a 400 and changes nothing.
asio::awaitable<Reply> updateProxy(ExchangePtr ex) {
  auto reading = ex->ReadBody(1 << 20);
  auto body = co_await std::move(reading);
  boost::system::error_code ec;
  // The error_code overload reports bad JSON through ec instead of throwing. Without a body v
  // stays null, so the is_object tests below remain valid.
  json::value v = body ? json::parse(*body, ec) : json::value();
  const json::value* name = v.is_object() ? v.get_object().if_contains("name") : nullptr;
  // A missing or null name is let through and becomes an empty choice, which group->Set then
  // judges: {} and {"name": null} pass here, {"name": 5} is a 400.
  if (!body || ec || !v.is_object() || (name != nullptr && !name->is_string() && !name->is_null())) {
    co_return BadRequest();
  }
  auto* group = Selectable(*ex->proxy);
  if (group == nullptr) {
    co_return Reply::Error(400, "Must be a Selector");
  }
  std::string chosen = name != nullptr && name->is_string() ? std::string(name->get_string()) : "";
  auto setting = group->Set(chosen);
  auto st = co_await std::move(setting);
  if (!st) {
    co_return Reply::Error(400, fmt::format("Selector update error: {}", st.error()));
  }
  // Reached only once Set has accepted the choice, so a refused name never replaces the recorded
  // one.
  component::profile::cachefile::Cache().SetSelected(ex->proxy->Name(), chosen);
  co_return Reply::NoContent();
}

asio::awaitable<Reply> unfixedProxy(ExchangePtr ex) {
  auto* group = Selectable(*ex->proxy);
  // The cast alone would let through every SelectAble adapter, so kSelector groups are turned away
  // by their type.
  if (group == nullptr || ex->proxy->Type() == constant::AdapterType::kSelector) {
    co_return BadRequest();
  }
  group->ForceSet("");
  component::profile::cachefile::Cache().SetSelected(ex->proxy->Name(), "");
  co_return Reply::NoContent();
}

asio::awaitable<Reply> getProxyDelay(ExchangePtr ex) {
  std::string url = ex->Query("url");
  // int16_t caps the timeout at 32767 milliseconds; a larger number is answered 400, not clamped.
  auto timeout = ParseSigned<int16_t>(ex->Query("timeout"));
  auto expected = common::utils::NewUnsignedRanges<uint16_t>(ex->Query("expected"));
  if (!timeout || !expected) {
    co_return BadRequest();
  }
  // The test outlives a client that goes away: its result is recorded.
  auto [ctx, cancel] = lib::runtime::WithTimeout(Context(), std::chrono::milliseconds(*timeout));
  auto testing = ex->proxy->URLTest(ctx, url, *expected);
  auto delay = co_await std::move(testing);
  // Taken before cancel(), so that it tells whether the deadline passed and not merely that the
  // context was cancelled here.
  bool expired = static_cast<bool>(ctx.Err());
  cancel();
  if (expired) {
    co_return Reply::Error(504, kErrRequestTimeout);
  }
  // Expiry has been ruled out by now, so this is a test that failed in time. A delay of zero
  // counts as a failure too, and the reply never carries "delay": 0.
  if (!delay || *delay == 0) {
    co_return Reply::Error(503, "An error occurred in the delay test");
  }
  json::object o;
  o.emplace("delay", *delay);
  co_return Reply::JSON(200, std::move(o));
}

// Unlike getProxies this walks tunnel::Proxies() and answers with an array, though still under the
// key "proxies". Without a table the array is empty.
asio::awaitable<Reply> getGroups(ExchangePtr) {
  json::array groups;
  if (auto table = tunnel::Proxies()) {
    for (const auto& [name, p] : *table) {
      if (p && dynamic_cast<constant::Group*>(p->Adapter().get()) != nullptr) {
        groups.push_back(ProxyJSON(*p));
      }
    }
  }
  json::object o;
  o.emplace("proxies", std::move(groups));
  co_return Reply::JSON(200, std::move(o));
}

asio::awaitable<Reply> getGroup(ExchangePtr ex) {
  // FindProxyByName accepts any proxy, so one that exists but is no group gets its 404 here.
  if (dynamic_cast<constant::Group*>(ex->proxy->Adapter().get()) == nullptr) {
    co_return Reply::Error(404, kErrNotFound);
  }
  co_return Reply::JSON(200, ProxyJSON(*ex->proxy));
}

asio::awaitable<Reply> getGroupDelay(ExchangePtr ex) {
  // Held in a local for the whole coroutine, because group points into it and is still used across
  // the co_await below.
  auto adapter = ex->proxy->Adapter();
  auto* group = dynamic_cast<constant::Group*>(adapter.get());
  if (group == nullptr) {
    co_return Reply::Error(404, kErrNotFound);
  }
  if (auto* sel = Selectable(*ex->proxy);
      sel != nullptr && ex->proxy->Type() != constant::AdapterType::kSelector) {
    // The pinned member is dropped before the test, in the group and in the cache, the same two
    // steps as in unfixedProxy.
    sel->ForceSet("");
    component::profile::cachefile::Cache().SetSelected(ex->proxy->Name(), "");
  }
  std::string url = ex->Query("url");
  // Wider than in getProxyDelay: 40000 is accepted here and refused there.
  auto timeout = ParseSigned<int32_t>(ex->Query("timeout"));
  auto expected = common::utils::NewUnsignedRanges<uint16_t>(ex->Query("expected"));
  if (!timeout || !expected) {
    co_return BadRequest();
  }
  // This one ends with the request as well.
  auto [ctx, cancel] = lib::runtime::WithTimeout(ex->r->ctx, std::chrono::milliseconds(*timeout));
  auto testing = group->URLTest(ctx, url, *expected);
  auto delays = co_await std::move(testing);
  cancel();
  // A failure of any kind is a 504 with the group's own message; there is no separate 503 as for a
  // single proxy.
  if (!delays) {
    co_return Reply::Error(504, delays.error().Message());
  }
  json::object o;
  for (const auto& [name, d] : *delays) o.emplace(name, d);
  co_return Reply::JSON(200, std::move(o));
}

// {"providers": {name: form, ...}} of a provider table, null entries left out.
template <typename Table, typename Form>
json::object ProvidersObject(const Table& table, Form form) {
  json::object all;
  // A missing table gives an empty "providers" object, not an error.
  if (table) {
    for (const auto& [name, p] : *table) {
      if (p) all.emplace(name, form(*p));
    }
  }
  json::object o;
  o.emplace("providers", std::move(all));
  return o;
}

// 204 after a successful update, else 503 with its error.
Reply Updated(const Status& st) {
  if (!st) return Reply::Error(503, st.error().Message());
  return Reply::NoContent();
}

asio::awaitable<Reply> getProviders(ExchangePtr) {
  co_return Reply::JSON(200, ProvidersObject(tunnel::Providers(), ProviderJSON));
}

asio::awaitable<Reply> getProvider(ExchangePtr ex) {
  co_return Reply::JSON(200, ProviderJSON(*ex->provider));
}

asio::awaitable<Reply> updateProvider(ExchangePtr ex) {
  auto updating = ex->provider->Update();
  // The reply waits for the update to finish, so its status tells the real outcome.
  auto st = co_await std::move(updating);
  co_return Updated(st);
}

asio::awaitable<Reply> healthCheckProvider(ExchangePtr ex) {
  auto checking = ex->provider->HealthCheck();
  // The check yields no result to report: the 204 says that it has run, not that the proxies are
  // healthy.
  co_await std::move(checking);
  co_return Reply::NoContent();
}

asio::awaitable<Reply> getRuleProviders(ExchangePtr) {
  co_return Reply::JSON(200, ProvidersObject(tunnel::RuleProviders(), RuleProviderJSON));
}

asio::awaitable<Reply> updateRuleProvider(ExchangePtr ex) {
  auto updating = ex->rule_provider->Update();
  auto st = co_await std::move(updating);
  co_return Updated(st);
}

asio::awaitable<Reply> getRules(ExchangePtr) {
  json::array list;
  if (auto rules = tunnel::Rules()) {
    for (const auto& r : *rules) {
      if (!r) continue;
      json::object o;
      o.emplace("type", constant::String(r->RuleType()));
      o.emplace("payload", r->Payload());
      o.emplace("proxy", r->Adapter());
      // Stays -1 for a rule that is no RuleGroup, which keeps it apart from a group whose size is
      // 0.
      int size = -1;
      if (const auto* g = dynamic_cast<const constant::RuleGroup*>(r.get())) {
        size = g->GetRecodeSize();
      }
      o.emplace("size", size);
      list.push_back(std::move(o));
    }
  }
  json::object o;
  o.emplace("rules", std::move(list));
  co_return Reply::JSON(200, std::move(o));
}

}  // namespace

// The placeholder names are a contract with the lookup layers, which read "name" and
// "providerName" by those exact words; renaming one in a pattern breaks its lookup. A handler that
// dereferences ex->proxy, ex->provider or ex->rule_provider must be wrapped in the With layer that
// fills it.
void AddProxyRoutes(Router& api) {
  api.Handle("GET", "/proxies", getProxies);
  api.Handle("GET", "/proxies/{name}", With(FindProxyByName, getProxy));
  api.Handle("PUT", "/proxies/{name}", With(FindProxyByName, updateProxy));
  api.Handle("DELETE", "/proxies/{name}", With(FindProxyByName, unfixedProxy));
  api.Handle("GET", "/proxies/{name}/delay", With(FindProxyByName, getProxyDelay));
  api.Handle("GET", "/group", getGroups);
  api.Handle("GET", "/group/{name}", With(FindProxyByName, getGroup));
  api.Handle("GET", "/group/{name}/delay", With(FindProxyByName, getGroupDelay));
  api.Handle("GET", "/providers/proxies", getProviders);
  api.Handle("GET", "/providers/proxies/{providerName}", With(FindProviderByName, getProvider));
  api.Handle("PUT", "/providers/proxies/{providerName}", With(FindProviderByName, updateProvider));
  // This pattern and the {name} one below both fit a path such as
  // /providers/proxies/p/healthcheck; the fixed word is registered first.
  api.Handle("GET", "/providers/proxies/{providerName}/healthcheck",
             With(FindProviderByName, healthCheckProvider));
  api.Handle("GET", "/providers/proxies/{providerName}/{name}",
             With(FindProviderProxyByName, getProxy));
  // Runs getProxyDelay, so it takes the url, timeout and expected query, unlike the provider-wide
  // health check above.
  api.Handle("GET", "/providers/proxies/{providerName}/{name}/healthcheck",
             With(FindProviderProxyByName, getProxyDelay));
  api.Handle("GET", "/providers/rules", getRuleProviders);
  api.Handle("PUT", "/providers/rules/{name}", With(FindRuleProviderByName, updateRuleProvider));
  api.Handle("GET", "/rules", getRules);
}

}  // namespace tarvok::hub::route

// The query and action methods: proxies, traffic, connections, providers,
// geo data, memory and files.
#include <chrono>
#include <ctime>
#include <filesystem>
#include <optional>
#include <system_error>

#include <boost/json.hpp>
#include <fmt/format.h>

#include "adapter/outboundgroup/option.h"
#include "adapter/provider/proxy_set.h"
#include "component/mmdb/mmdb.h"
#include "component/resolver/resolver.h"
#include "component/updater/geo.h"
#include "constant/path.h"
#include "core/engine.h"
#include "core/server.h"
#include "lib/runtime/runtime.h"
#include "log/log.h"
#include "rules/provider/provider.h"
#include "tunnel/statistic/manager.h"
#include "tunnel/statistic/tracker.h"
#include "tunnel/tunnel.h"

namespace tarvok::core::detail {

namespace json = boost::json;
namespace statistic = tunnel::statistic;
using constant::provider::VehicleType;

namespace {

using ProviderTable = std::map<std::string, std::shared_ptr<constant::provider::Provider>>;

// Data that is not a string reads as "", so callers see an empty name or path instead of a type
// error.
std::string TextOf(const json::value& data) {
  return data.is_string() ? std::string(data.get_string()) : std::string();
}

// Starts the task on the runtime's next worker and returns at once. A handler that uses it ends
// without waiting for the work; the task owns the moved Request and sends the reply itself.
void Spawn(boost::asio::awaitable<void> task) {
  lib::runtime::Spawn(lib::runtime::Runtime::Default().Next(), std::move(task));
}

boost::asio::awaitable<void> HandleGetProxies(Request r) {
  json::object out;
  for (const auto& [name, proxy] : tunnel::ProxiesWithProviders()) {
    if (!proxy) continue;
    auto j = proxy->ToJSON();
    // A proxy that cannot be rendered is left out, so one failure does not cost the whole reply.
    if (j) out.emplace(name, std::move(*j));
  }
  r.Success(std::move(out));
  co_return;
}

// Selects a proxy in a group. The guard is a parameter, so it lives in the coroutine's frame and
// the control lock stays held across the await on Set. Failures also go out through Success: an
// empty text means done, any other text is the error message.
boost::asio::awaitable<void> ChangeProxyTask(Request r, lib::runtime::LockGuard guard) {
  auto v = ParseDataText(r.data());
  if (!v || !v->is_object()) {
    // v is set here only when the text parsed but was not an object; otherwise the parser's own
    // message is sent.
    r.Success(json::string(v ? "json: cannot unmarshal into the change record" : v.error().Message()));
    co_return;
  }
  std::string group_name, proxy_name;
  // Each key is paired with the string it fills. An absent or null key leaves that string empty,
  // and another type is refused by name: "proxy-name": 5 answers "json: cannot unmarshal into
  // field proxy-name of type string".
  for (auto [key, out] : {std::pair{"group-name", &group_name}, std::pair{"proxy-name", &proxy_name}}) {
    const json::value* f = FindKey(v->get_object(), key);
    if (f && f->is_string()) *out = std::string(f->get_string());
    else if (f && !f->is_null()) {
      r.Success(json::string(fmt::format("json: cannot unmarshal into field {} of type string", key)));
      co_return;
    }
  }
  auto proxies = tunnel::ProxiesWithProviders();
  auto it = proxies.find(group_name);
  if (it == proxies.end() || !it->second) {
    r.Success(json::string("Not found group"));
    co_return;
  }
  auto adapter = it->second->Adapter();
  // group is a raw pointer into adapter, so adapter has to stay in scope until the await on Set
  // has finished.
  auto* group = dynamic_cast<adapter::outboundgroup::SelectAble*>(adapter.get());
  if (!group) {
    r.Success(json::string("Group is not selectable"));
    co_return;
  }
  // An empty proxy name goes through ForceSet and never reaches Set, so there is nothing to await.
  if (proxy_name.empty()) {
    group->ForceSet("");
    r.Success(json::string());
    co_return;
  }
  auto set = group->Set(proxy_name);
  auto st = co_await std::move(set);
  r.Success(json::string(st ? std::string() : st.error().Message()));
  (void)guard;  // released after the reply
}

boost::asio::awaitable<void> HandleChangeProxy(Request r) {
  // The lock is acquired before the task is spawned and then handed over. The handler therefore
  // waits for its turn but not for the change itself, which may take longer.
  auto locking = r.control().Lock();
  auto guard = co_await std::move(locking);
  Spawn(ChangeProxyTask(std::move(r), std::move(guard)));
}

// The pair is ordered up, then down, while the text lists down first: {5, 9} becomes
// {"down":9,"up":5}.
std::string Figures(std::pair<int64_t, int64_t> up_down) {
  json::object o;
  o.emplace("down", up_down.second);
  o.emplace("up", up_down.first);
  return json::serialize(o);
}

boost::asio::awaitable<void> HandleGetTraffic(Request r) {
  // Only a JSON true selects proxied traffic; null, a number or the text "true" all count as
  // false. The is_bool test has to come first, as get_bool requires a bool.
  bool only_proxy = r.data().is_bool() && r.data().get_bool();
  r.Success(json::string(Figures(statistic::GlobalManager().Current(only_proxy))));
  co_return;
}

boost::asio::awaitable<void> HandleGetTotalTraffic(Request r) {
  bool only_proxy = r.data().is_bool() && r.data().get_bool();
  r.Success(json::string(Figures(statistic::GlobalManager().Total(only_proxy))));
  co_return;
}

boost::asio::awaitable<void> HandleResetTraffic(Request r) {
  statistic::GlobalManager().ResetStatistic();
  r.Success(true);
  co_return;
}

boost::asio::awaitable<void> HandleGetConnections(Request r) {
  // The snapshot is sent as a text that contains JSON, so the receiver parses it a second time.
  r.Success(json::string(statistic::GlobalManager().Snapshot().MarshalJSON()));
  co_return;
}

boost::asio::awaitable<void> HandleCloseConnection(Request r) {
  auto t = statistic::GlobalManager().Get(TextOf(r.data()));
  if (!t) {
    r.Success(false);
    co_return;
  }
  (void)t->Close();
  // True says that the connection was found; the result of Close() is dropped. closeConnections,
  // in contrast, reports failed closes.
  r.Success(true);
}

// The reply says whether every connection closed.
boost::asio::awaitable<void> HandleCloseConnections(Request r) {
  // With nothing to close the count is 0 and the reply is true; a single failed close makes it
  // false.
  r.Success(CloseAllConnections() == 0);
  co_return;
}

boost::asio::awaitable<void> HandleResetConnections(Request r) {
  component::resolver::ResetConnection();
  r.Success(true);
  co_return;
}

// Merges proxy and rule providers into one table keyed by name, leaving out null entries and those
// of the kCompatible vehicle. Rule providers are written second, so a name used by both kinds
// refers to the rule provider.
ProviderTable ExternalProvidersRaw() {
  ProviderTable out;
  if (auto proxies = tunnel::Providers()) {
    for (const auto& [name, p] : *proxies) {
      if (p && p->VehicleType() != VehicleType::kCompatible) out[name] = p;
    }
  }
  if (auto rules = tunnel::RuleProviders()) {
    for (const auto& [name, p] : *rules) {
      if (p && p->VehicleType() != VehicleType::kCompatible) out[name] = p;
    }
  }
  return out;
}

// RFC 3339 in UTC, with the fraction of a second when there is one; the
// zero time is year 1.
std::string RFC3339(std::chrono::system_clock::time_point t) {
  // A default time_point is the clock's epoch and stands for "never updated", so an update at
  // exactly that instant could not be told apart from none.
  if (t == std::chrono::system_clock::time_point{}) return "0001-01-01T00:00:00Z";
  auto secs = std::chrono::time_point_cast<std::chrono::seconds>(t);
  // What is left after cutting to whole seconds: 1.25 s past the epoch gives secs = 1 and nanos =
  // 250000000.
  auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(t - secs).count();
  std::time_t tt = std::chrono::system_clock::to_time_t(secs);
  std::tm tm{};
  ::gmtime_r(&tt, &tm);
  // std::tm counts years from 1900 and months from 0, so tm_year 124 with tm_mon 0 is written as
  // 2024-01.
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", tm.tm_year + 1900, tm.tm_mon + 1,
                                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  if (nanos > 0) {
    // Padding to nine digits keeps the leading zeros that give the fraction its size: 50 ms is
    // "050000000", which the trimming shortens to "05" and the result to ".05Z".
    std::string frac = fmt::format("{:09}", nanos);
    while (!frac.empty() && frac.back() == '0') frac.pop_back();
    out += "." + frac;
  }
  return out + "Z";
}

// Describes one provider as a JSON object. The external table may also hold providers of vehicles
// other than file and HTTP; these are refused here, and the callers turn that into a skipped entry
// or an empty reply.
Result<json::object> ToExternalProvider(const constant::provider::Provider& p) {
  if (p.VehicleType() != VehicleType::kFile && p.VehicleType() != VehicleType::kHTTP) {
    return Fail("not external provider");
  }
  json::object o;
  o.emplace("name", p.Name());
  int64_t count = 0;
  // The kind is found by dynamic cast. A provider that matches neither cast gets no "type" key and
  // keeps a count of 0.
  if (const auto* pp = dynamic_cast<const constant::provider::ProxyProvider*>(&p)) {
    o.emplace("type", "Proxy");
    count = pp->Count();
  } else if (const auto* rp = dynamic_cast<const constant::provider::RuleProvider*>(&p)) {
    o.emplace("type", "Rule");
    count = rp->Count();
  }
  o.emplace("vehicle-type", constant::provider::String(p.VehicleType()));
  o.emplace("count", count);
  o.emplace("path", "");
  // Stays at the default unless one of the casts below succeeds, and then RFC3339 writes it as
  // year 1.
  std::chrono::system_clock::time_point updated{};
  json::value info = nullptr;
  if (const auto* set = dynamic_cast<const adapter::provider::ProxySetProvider*>(&p)) {
    updated = set->UpdatedAt();
    // Without subscription data info stays null, so the key is still present in the reply.
    if (auto si = set->GetSubscriptionInfo()) info = json::value_from(*si);
  } else if (const auto* rule_set = dynamic_cast<const rules::provider::RuleProviderBase*>(&p)) {
    updated = rule_set->UpdatedAt();
  }
  o.emplace("update-at", RFC3339(updated));
  o.emplace("subscription-info", std::move(info));
  return o;
}

// Only the pointer is copied under the lock. The map behind it is const and gets replaced as a
// whole, so a reader can walk its copy unlocked and keeps the old table alive meanwhile. The
// result is null until getExternalProviders has run once.
std::shared_ptr<const ProviderTable> ExternalTable() {
  std::lock_guard lock(State().providers_mu);
  return State().external_providers;
}

boost::asio::awaitable<void> HandleGetExternalProviders(Request r) {
  // Built before the lock is taken, so readers wait only for the pointer swap.
  auto table = std::make_shared<const ProviderTable>(ExternalProvidersRaw());
  {
    std::lock_guard lock(State().providers_mu);
    State().external_providers = table;
  }
  json::array list;  // the table is ordered by name already
  for (const auto& [name, p] : *table) {
    // p is never null, since ExternalProvidersRaw drops null entries.
    if (auto o = ToExternalProvider(*p)) list.push_back(std::move(*o));
  }
  r.Success(json::string(json::serialize(list)));
  co_return;
}

boost::asio::awaitable<void> HandleGetExternalProvider(Request r) {
  auto table = ExternalTable();
  std::string name = TextOf(r.data());
  // No table yet, an unknown name and a provider that cannot be described all end in the same
  // empty text.
  if (table) {
    if (auto it = table->find(name); it != table->end()) {
      if (auto o = ToExternalProvider(*it->second)) {
        r.Success(json::string(json::serialize(*o)));
        co_return;
      }
    }
  }
  r.Success(json::string());
}

// Updates a provider from the table last published by getExternalProviders, not from the engine's
// live list. Unlike SideLoadTask it does not take the control lock, so a slow update does not hold
// up requests that need it.
boost::asio::awaitable<void> UpdateProviderTask(Request r) {
  auto table = ExternalTable();
  std::string name = TextOf(r.data());
  if (!table || !table->contains(name)) {
    r.Success(json::string("external provider is not exist"));
    co_return;
  }
  // The name was checked in this same immutable table, so at() cannot throw, and the local table
  // keeps the provider alive during the update.
  auto updating = table->at(name)->Update();
  auto st = co_await std::move(updating);
  r.Success(json::string(st ? std::string() : st.error().Message()));
}

boost::asio::awaitable<void> HandleUpdateExternalProvider(Request r) {
  Spawn(UpdateProviderTask(std::move(r)));
  co_return;
}

boost::asio::awaitable<void> SideLoadTask(Request r, std::string name, std::string bytes) {
  // The lock is awaited inside the task, so the handler does not wait for it. The table is read
  // only afterwards, which means one published during the wait is the one used.
  auto locking = r.control().Lock();
  auto guard = co_await std::move(locking);
  auto table = ExternalTable();
  if (!table || !table->contains(name)) {
    r.Success(json::string("external provider is not exist"));
    co_return;
  }
  // This shared pointer keeps the provider alive across the awaits below; the cast pointers only
  // borrow it.
  auto provider = table->at(name);
  Status st;
  if (auto* set = dynamic_cast<adapter::provider::ProxySetProvider*>(provider.get())) {
    auto update = set->SideUpdate(std::move(bytes));
    st = co_await std::move(update);
  } else if (auto* rule_set = dynamic_cast<rules::provider::RuleSetProvider*>(provider.get())) {
    auto update = rule_set->SideUpdate(std::move(bytes));
    st = co_await std::move(update);
  } else {
    r.Success(json::string("not external provider"));
    co_return;
  }
  r.Success(json::string(st ? std::string() : st.error().Message()));
}

// Decodes a JSON object of text values; a missing key reads as "".
Result<std::map<std::string, std::string>> TextObject(const json::value& data,
                                                      std::initializer_list<std::string_view> keys) {
  auto v = ParseDataText(data);
  if (!v) return Fail(v.error());
  if (!v->is_object()) return Fail("json: cannot unmarshal into a map of strings");
  std::map<std::string, std::string> out;
  for (auto key : keys) {
    // The key must match exactly, unlike FindKey, which accepts any letter case. Keys that were
    // not asked for are ignored.
    const json::value* f = v->get_object().if_contains(key);
    if (f == nullptr) {
      out[std::string(key)] = "";
    } else if (!f->is_string()) {
      // Null is refused as well, unlike in ChangeProxyTask: {"data": null} answers "json: cannot
      // unmarshal null into a string".
      return Fail(fmt::format("json: cannot unmarshal {} into a string", json::serialize(*f)));
    } else {
      out[std::string(key)] = std::string(f->get_string());
    }
  }
  return out;
}

boost::asio::awaitable<void> HandleSideLoad(Request r) {
  auto obj = TextObject(r.data(), {"providerName", "data"});
  if (!obj) {
    r.Success(json::string(obj.error().Message()));
    co_return;
  }
  // TextObject stores an entry for each requested key, so these lookups find existing strings,
  // possibly empty ones.
  Spawn(SideLoadTask(std::move(r), (*obj)["providerName"], (*obj)["data"]));
}

boost::asio::awaitable<void> UpdateGeoTask(Request r, std::string type, std::string name) {
  // The types are compared exactly, in upper case. Any other text, "geoip" included, gets an empty
  // reply and starts no update.
  if (type != "ASN" && type != "MMDB" && type != "GEOIP" && type != "GEOSITE") {
    r.Success(json::string());
    co_return;
  }
  // The updater writes the file: only inside the home directory.
  auto path = SafePath(name);
  if (!path) {
    r.Success(json::string(path.error().Message()));
    co_return;
  }
  // The check at the top lets through only the four types handled here, so exactly one branch
  // fills the optional before it is dereferenced. A type added to that check needs a branch here
  // too.
  std::optional<boost::asio::awaitable<Status>> updating;
  if (type == "ASN") updating.emplace(component::updater::UpdateASNWithPath(*path));
  if (type == "MMDB") updating.emplace(component::updater::UpdateMMDBWithPath(*path));
  if (type == "GEOIP") updating.emplace(component::updater::UpdateGeoIpWithPath(*path));
  if (type == "GEOSITE") updating.emplace(component::updater::UpdateGeoSiteWithPath(*path));
  auto st = co_await std::move(*updating);
  r.Success(json::string(st ? std::string() : st.error().Message()));
}

boost::asio::awaitable<void> HandleUpdateGeoData(Request r) {
  auto obj = TextObject(r.data(), {"geo-type", "geo-name"});
  if (!obj) {
    r.Success(json::string(obj.error().Message()));
    co_return;
  }
  Spawn(UpdateGeoTask(std::move(r), (*obj)["geo-type"], (*obj)["geo-name"]));
}

boost::asio::awaitable<void> CountryTask(Request r) {
  // The guard lives until the task ends, so both the lookup and the reply happen under the control
  // lock.
  auto locking = r.control().Lock();
  auto guard = co_await std::move(locking);
  // Text that is not an address is looked up as no address and finds nothing.
  auto ip = lib::netip::ParseAddr(TextOf(r.data()));
  auto codes = component::mmdb::IPInstance()->LookupCode(ip ? *ip : lib::netip::Addr());
  // When an address has several codes only the first is sent; none gives an empty text.
  r.Success(json::string(codes.empty() ? std::string() : codes.front()));
}

boost::asio::awaitable<void> HandleGetCountryCode(Request r) {
  Spawn(CountryTask(std::move(r)));
  co_return;
}

boost::asio::awaitable<void> MemoryTask(Request r) {
  // The figure is sent as decimal text, not as a JSON number.
  r.Success(json::string(std::to_string(statistic::GlobalManager().Memory())));
  co_return;
}

boost::asio::awaitable<void> HandleGetMemory(Request r) {
  Spawn(MemoryTask(std::move(r)));
  co_return;
}

// The order matters: the path is resolved and confined first, then compared with the root
// directories, and only then is the file system asked about it. Both checks have to stay ahead of
// the removal.
boost::asio::awaitable<void> DeleteTask(Request r) {
  auto path = SafePath(TextOf(r.data()));
  if (!path) {
    r.Success(json::string(path.error().Message()));
    co_return;
  }
  // The home directory holds config.yaml and the open cache file, and the
  // SAFE_PATHS directories are the user's: a request never removes them
  // whole, however the path is spelled ("", ".", a link to home).
  if (constant::EnginePath().HoldsARoot(*path)) {
    r.Success(json::string(fmt::format(
        "refusing to delete {}: it is the home directory or a SAFE_PATHS directory, or holds one",
        *path)));
    co_return;
  }
  namespace fs = std::filesystem;
  std::error_code ec;
  // symlink_status does not follow links, so a link to a directory is not taken for a directory:
  // it goes to fs::remove, which deletes the link and leaves its target.
  auto status = fs::symlink_status(*path, ec);
  if (ec && ec != std::errc::no_such_file_or_directory) {
    r.Success(json::string(fmt::format("stat {}: {}", *path, ec.message())));
    co_return;
  }
  // A missing path can show up as an error code or as a not-found status. Both count as done, so
  // deleting the same file twice succeeds twice.
  if (ec || !fs::exists(status)) {
    r.Success(json::string());
    co_return;
  }
  if (fs::is_directory(status)) fs::remove_all(*path, ec);
  else fs::remove(*path, ec);
  // remove_all can fail partway, so an error text does not mean that the directory is still
  // complete.
  r.Success(json::string(ec ? fmt::format("remove {}: {}", *path, ec.message()) : std::string()));
}

boost::asio::awaitable<void> HandleDeleteFile(Request r) {
  Spawn(DeleteTask(std::move(r)));
  co_return;
}

}  // namespace

size_t CloseAllConnections() {
  // Collected first: a close takes the tracker out of the table being walked.
  std::vector<std::shared_ptr<statistic::Tracker>> all;
  statistic::GlobalManager().Range([&](const std::shared_ptr<statistic::Tracker>& t) {
    // The copied pointers keep the trackers alive after they leave the manager. Connections that
    // join after this walk are not closed by this call.
    all.push_back(t);
    return true;
  });
  size_t failed = 0;
  for (const auto& t : all) {
    // A failure is counted and logged, and the loop goes on to the next connection.
    if (auto st = t->Close(); !st) {
      ++failed;
      log::Warnln("[APP] close connection failed: {}", st.error());
    }
  }
  return failed;
}

void RegisterQueryHandlers(MethodTable& table) {
  // The first member of Method is the locked flag. changeProxy, sideLoadExternalProvider and
  // getCountryCode have it false because their own code acquires the control lock; a change to a
  // flag has to be weighed against what the handler does itself.
  table.Add("getProxies", Method{true, HandleGetProxies});
  table.Add("changeProxy", Method{false, HandleChangeProxy});
  table.Add("getTraffic", Method{false, HandleGetTraffic});
  table.Add("getTotalTraffic", Method{false, HandleGetTotalTraffic});
  table.Add("resetTraffic", Method{false, HandleResetTraffic});
  table.Add("getConnections", Method{true, HandleGetConnections});
  table.Add("closeConnection", Method{true, HandleCloseConnection});
  table.Add("closeConnections", Method{true, HandleCloseConnections});
  table.Add("resetConnectionsMethod", Method{true, HandleResetConnections});
  table.Add("getExternalProviders", Method{true, HandleGetExternalProviders});
  table.Add("getExternalProvider", Method{true, HandleGetExternalProvider});
  table.Add("updateExternalProvider", Method{false, HandleUpdateExternalProvider});
  table.Add("sideLoadExternalProvider", Method{false, HandleSideLoad});
  table.Add("updateGeoData", Method{false, HandleUpdateGeoData});
  table.Add("getCountryCode", Method{false, HandleGetCountryCode});
  table.Add("getMemory", Method{false, HandleGetMemory});
  table.Add("deleteFile", Method{false, HandleDeleteFile});
}

}  // namespace tarvok::core::detail

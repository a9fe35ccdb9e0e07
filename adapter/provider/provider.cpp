/*
 * Keeps a named proxy list as a constant snapshot with a version and puts public handles in front
 * of it. A handle call goes through the shared inner provider to its base, which holds the
 * snapshot and the health check. The list is replaced by swapping a pointer under a mutex, so a
 * caller that keeps the old pointer keeps the old list unchanged. Constructors only hand the list
 * to the health check; Initial must be awaited to start its periodic run. The two factories reject
 * bad input before an inner provider is built.
 */
#include "adapter/provider/provider.h"

#include <ctime>

#include <boost/asio/this_coro.hpp>
#include <boost/json/array.hpp>
#include <boost/json/serialize.hpp>
#include <fmt/format.h>

#include "lib/runtime/runtime.h"
#include "lib/yaml/yaml.h"

namespace tarvok::adapter::provider {

namespace json = boost::json;

namespace detail {

BaseProvider::BaseProvider(std::string name, ProxyList proxies, std::shared_ptr<HealthCheck> hc)
    : name_(std::move(name)), hc_(std::move(hc)) {
  // hc must not be null, since it is dereferenced here. It gets its copy of the list before the
  // list is moved into the snapshot, whose version starts at 0.
  hc_->SetProxies(proxies);
  snapshot_ = std::make_shared<const ProxySnapshot>(ProxySnapshot{std::move(proxies), 0});
}

std::shared_ptr<const ProxySnapshot> BaseProvider::Snapshot() const {
  std::lock_guard lock(mu_);
  return snapshot_;
}

void BaseProvider::SetProxies(ProxyList proxies) {
  // Comes first because the list is moved away below. The health check therefore knows the new
  // members before Snapshot returns them.
  hc_->SetProxies(proxies);
  {
    std::lock_guard lock(mu_);
    // The old version is read under the same lock that installs the new snapshot, so two
    // concurrent calls at version 4 end at 6 and cannot both produce 5.
    snapshot_ = std::make_shared<const ProxySnapshot>(
        ProxySnapshot{std::move(proxies), snapshot_->version + 1});
  }
  // Without a periodic check the new list stays unchecked until someone asks for a check.
  if (!hc_->Auto()) return;
  auto ex = lib::runtime::CurrentExecutor().value_or(Runtime::Default().Next());
  // The health check is passed as a parameter, not captured: parameters are copied into the
  // coroutine frame, while captures would die with the temporary lambda at the end of this
  // statement. The task thus keeps the health check alive by itself.
  lib::runtime::Spawn(ex, [](std::shared_ptr<HealthCheck> hc) -> boost::asio::awaitable<void> {
    auto check = hc->Check();
    co_await std::move(check);
  }(hc_));
}

boost::asio::awaitable<void> BaseProvider::Initial() {
  auto ex = co_await boost::asio::this_coro::executor;
  hc_->Start(ex);
}

std::string FormatUpdatedAt(std::chrono::system_clock::time_point t) {
  if (t.time_since_epoch().count() == 0) return "0001-01-01T00:00:00Z";
  std::time_t secs = std::chrono::system_clock::to_time_t(
      std::chrono::time_point_cast<std::chrono::seconds>(t));
  std::tm tm{};
  ::localtime_r(&secs, &tm);
  // The broken-down time serves only for tm_gmtoff, the offset in seconds east of UTC at that
  // moment, so daylight saving is counted for t itself: 7200 in a zone two hours ahead. The
  // formatter gets t with its fraction, not the truncated secs.
  return constant::detail::FormatRFC3339Nano(t, tm.tm_gmtoff);
}

Result<json::object> BaseProvider::ToJSON(VehicleType vehicle,
                                          std::chrono::system_clock::time_point updated_at) const {
  json::array proxies;
  for (const auto& p : Snapshot()->proxies) {
    auto obj = p->ToJSON();
    // One proxy that cannot be written fails the whole document; no partial list is returned.
    if (!obj) return Fail(obj.error());
    proxies.emplace_back(std::move(*obj));
  }
  json::object out;
  // boost::json::object keeps insertion order, so the order of these assignments is the key order
  // of the output.
  out["name"] = name_;
  out["type"] = std::string(constant::provider::String(ProviderType::kProxy));
  out["vehicleType"] = std::string(constant::provider::String(vehicle));
  out["proxies"] = std::move(proxies);
  out["testUrl"] = hc_->Url();
  out["expectedStatus"] = hc_->ExpectedStatus().String();
  out["updatedAt"] = FormatUpdatedAt(updated_at);
  return out;
}

// Reports success whenever the base returns, as the base has no status to pass on. Kinds that can
// fail at the start override this.
boost::asio::awaitable<Status> ProviderInner::Initial() {
  auto initial = base_.Initial();
  co_await std::move(initial);
  co_return Status();
}

// Copies the entries, so the caller's payload stays intact. One entry {"name": "a"} gives
// {"proxies": [{"name": "a"}]}, and an empty payload gives an empty list, not an error.
std::string PayloadDocument(const std::vector<json::object>& payload) {
  json::array list;
  for (const auto& entry : payload) list.emplace_back(entry);
  return lib::yaml::Write(json::object{{"proxies", std::move(list)}});
}

namespace {

class InlineInner final : public ProviderInner {
 public:
  using ProviderInner::ProviderInner;

  boost::asio::awaitable<Status> Update() override {
    // Keep co_await out of this body while the lock is held: a coroutine may resume on another
    // thread, and a mutex must be unlocked by the thread that locked it.
    std::lock_guard lock(mu_);
    update_at_ = std::chrono::system_clock::now();
    co_return Status();
  }
  VehicleType Vehicle() const override { return VehicleType::kInline; }
  Result<json::object> ToJSON() const override {
    std::chrono::system_clock::time_point at;
    {
      // Guards only the copy of the time, so Update is not held up while the proxies are written
      // out.
      std::lock_guard lock(mu_);
      at = update_at_;
    }
    return Base().ToJSON(VehicleType::kInline, at);
  }

 private:
  mutable std::mutex mu_;
  // Creation counts as the first update, so a time is reported even before Update is called.
  std::chrono::system_clock::time_point update_at_ = std::chrono::system_clock::now();
};

class CompatibleInner final : public ProviderInner {
 public:
  using ProviderInner::ProviderInner;

  boost::asio::awaitable<Status> Update() override { co_return Status(); }
  VehicleType Vehicle() const override { return VehicleType::kCompatible; }
  Result<json::object> ToJSON() const override {
    // The empty time_point is the zero value, which comes out as "0001-01-01T00:00:00Z".
    return Base().ToJSON(VehicleType::kCompatible, {});
  }
};

}  // namespace

}  // namespace detail

ProxyProviderHandle::~ProxyProviderHandle() { Close(); }

void ProxyProviderHandle::Close() {
  // The flag belongs to the handle, so an explicit Close followed by the destructor closes the
  // inner provider once. Concurrent callers wait until the first one is done.
  std::call_once(closed_, [this] { inner_->Close(); });
}

int ProxyProviderHandle::Count() const {
  return static_cast<int>(inner_->Base().Snapshot()->proxies.size());
}

boost::asio::awaitable<void> ProxyProviderHandle::HealthCheck() {
  // Copies the shared pointer into the coroutine frame, so the health check outlives a handle
  // released during the wait.
  auto hc = inner_->Base().Check();
  auto check = hc->Check();
  co_await std::move(check);
}

std::string ProxyProviderHandle::HealthCheckURL() const { return inner_->Base().Check()->Url(); }

boost::asio::awaitable<Status> ProxyProviderHandle::Initial() {
  // From here on the frame holds its own reference and no longer uses the handle. Releasing the
  // handle during the wait closes the inner provider but does not destroy it.
  auto inner = inner_;
  auto initial = inner->Initial();
  co_return co_await std::move(initial);
}

std::string ProxyProviderHandle::Name() const { return inner_->Base().Name(); }

std::vector<std::shared_ptr<constant::Proxy>> ProxyProviderHandle::Proxies() const {
  return inner_->Base().Snapshot()->proxies;
}

void ProxyProviderHandle::RegisterHealthCheckTask(std::string url, constant::StatusRanges expected,
                                                  std::string filter, uint32_t interval_seconds) {
  inner_->Base().Check()->RegisterHealthCheckTask(std::move(url), std::move(expected),
                                                  std::move(filter), interval_seconds);
}

void ProxyProviderHandle::Touch() { inner_->Base().Check()->Touch(); }

boost::asio::awaitable<Status> ProxyProviderHandle::Update() {
  auto inner = inner_;
  auto update = inner->Update();
  co_return co_await std::move(update);
}

// A list from Proxies and a version from here may belong to different snapshots if a replacement
// falls between the calls; Snapshot gives both together.
uint32_t ProxyProviderHandle::Version() const { return inner_->Base().Snapshot()->version; }

Result<std::string> ProxyProviderHandle::MarshalJSON() const {
  auto obj = ToJSON();
  if (!obj) return Fail(obj.error());
  return json::serialize(*obj);
}

Result<std::shared_ptr<InlineProvider>> NewInlineProvider(std::string name,
                                                          std::vector<json::object> payload,
                                                          ProxiesParser parser,
                                                          std::shared_ptr<HealthCheck> hc) {
  auto proxies = parser(detail::PayloadDocument(payload));
  if (!proxies) return Fail(proxies.error());
  auto inner = std::make_shared<detail::InlineInner>(std::move(name), std::move(*proxies),
                                                     std::move(hc));
  return std::make_shared<InlineProvider>(std::move(inner));
}

Result<std::shared_ptr<CompatibleProvider>> NewCompatibleProvider(std::string name,
                                                                  ProxyList proxies,
                                                                  std::shared_ptr<HealthCheck> hc) {
  // Checked before the inner provider is built, because its constructor already hands the list to
  // the health check.
  if (proxies.empty()) return Fail(Errorf("provider need one proxy at least"));
  auto inner = std::make_shared<detail::CompatibleInner>(std::move(name), std::move(proxies),
                                                         std::move(hc));
  return std::make_shared<CompatibleProvider>(std::move(inner));
}

}  // namespace tarvok::adapter::provider

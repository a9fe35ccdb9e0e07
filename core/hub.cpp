/*
 * Ties the engine to the control channel. Constructing the hub installs process-wide hooks that
 * turn latency results, new requests and loaded providers into pushed events, and gives the
 * statistics code a reader for this process's memory. Registration then adds the engine's handlers
 * to the method table, while the tester finds a proxy by name and measures it.
 */
#include "core/hub.h"

#include <unistd.h>

#include "adapter/adapter.h"
#include "component/memory/memory.h"
#include "constant/health_check_url.h"
#include "core/engine.h"
#include "core/server.h"
#include "hub/executor/executor.h"
#include "tunnel/statistic/manager.h"
#include "tunnel/statistic/tracker.h"
#include "tunnel/tunnel.h"

namespace tarvok::core {
namespace {

class EngineTester final : public DelayTester {
 public:
  std::string DefaultTestURL() const override { return constant::DefaultTestURL(); }

  boost::asio::awaitable<std::optional<Result<uint16_t>>> URLTest(
      std::string name, std::string url, lib::runtime::Context ctx) override {
    // The table is kept in a local so that the iterator stays valid across the co_await below.
    auto proxies = tunnel::ProxiesWithProviders();
    auto it = proxies.find(name);
    // An unknown name gives nullopt, which callers can tell apart from a test that ran and failed.
    if (it == proxies.end() || !it->second) co_return std::nullopt;
    // Any HTTP status counts as an answer.
    constant::StatusRanges every({common::utils::NewRange<uint16_t>(0, 65535)});
    auto url_test = it->second->URLTest(ctx, url, every);
    auto r = co_await std::move(url_test);
    co_return std::optional<Result<uint16_t>>(std::move(r));
  }
};

class EngineHub final : public Hub {
 public:
  EngineHub() : tester_(std::make_shared<EngineTester>()) {
    // The hooks capture nothing of the hub, so they do not depend on its lifetime.
    adapter::SetURLTestHook([](const std::string& url, const std::string& name, uint16_t delay) {
      PushDelay(url, name, delay);
    });
    tunnel::statistic::SetRequestHook([](const std::shared_ptr<tunnel::statistic::Tracker>& t) {
      if (auto info = t->Info()) {
        PushRequest([&info](std::string& out) { info->AppendJSON(out); });
      }
    });
    tunnel::statistic::SetMemoryReader([]() -> Result<uint64_t> {
      auto m = component::memory::GetMemoryInfo(static_cast<int32_t>(::getpid()));
      if (!m) return Fail(m.error());
      return m->RSS;
    });
    hub::executor::SetProviderLoadedHook([](const std::string& name) { PushLoaded(name); });
  }

  void Register(MethodTable& table) override {
    detail::RegisterConfigHandlers(table);
    detail::RegisterQueryHandlers(table);
  }
  std::shared_ptr<DelayTester> Tester() override { return tester_; }

 private:
  std::shared_ptr<EngineTester> tester_;
};

}  // namespace

std::unique_ptr<Hub> NewHub() { return std::make_unique<EngineHub>(); }

}  // namespace tarvok::core

#include "core/hub.h"

namespace tarvok::core {
namespace {

// The engine's handlers (configuration, listeners, proxies, traffic,
// connections, providers, geo data, files) and its latency tester register
// here as the dispatcher, the proxies and the configuration executor become
// available. Until then their methods are not in the table, so the user
// interface gets no reply for them, exactly as for a name nobody knows.
class EngineHub final : public Hub {
 public:
  void Register(MethodTable&) override {}
  std::shared_ptr<DelayTester> Tester() override { return nullptr; }
};

}  // namespace

std::unique_ptr<Hub> NewHub() { return std::make_unique<EngineHub>(); }

}  // namespace tarvok::core

// The engine side of the control channel. The control channel owns the
// connection, the method table and its own few methods; everything that
// reads or changes the engine (configuration, listeners, proxies, traffic,
// providers, ...) is registered by the hub.
#pragma once
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <boost/asio/awaitable.hpp>
#include "core/action.h"
#include "lib/runtime/context.h"
#include "lib/runtime/error.h"

namespace tarvok::core {

// What the latency-test method needs of the engine.
class DelayTester {
 public:
  virtual ~DelayTester() = default;
  // The test URL used when a request names none.
  virtual std::string DefaultTestURL() const = 0;
  // Tests the proxy of that name (the providers' proxies included) against
  // url, accepting any HTTP status, within ctx's deadline. nullopt when no
  // proxy bears the name; otherwise the delay in milliseconds, or an error.
  // A test of an existing proxy pushes its own "delay" event (the engine's
  // URL-test hook) before it returns.
  virtual boost::asio::awaitable<std::optional<Result<uint16_t>>> URLTest(
      std::string name, std::string url, lib::runtime::Context ctx) = 0;
};

class Hub {
 public:
  virtual ~Hub() = default;
  // Adds the hub's methods to table.
  virtual void Register(MethodTable& table) = 0;
  // The engine's latency tester; null while the engine has no proxies to
  // test, in which case "asyncTestDelay" is not offered.
  virtual std::shared_ptr<DelayTester> Tester() = 0;
};

// The hub of this build.
std::unique_ptr<Hub> NewHub();

}  // namespace tarvok::core

#include "core/methods.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <utility>

#include <boost/json.hpp>

#include "core/server.h"
#include "lib/runtime/runtime.h"

namespace tarvok::core {
namespace json = boost::json;
using lib::runtime::Context;

namespace {

struct TestDelayParams {
  std::string proxy_name;
  std::string test_url;
  int64_t timeout = 0;  // milliseconds
};

bool KeyIs(std::string_view key, std::string_view want) {
  if (key.size() != want.size()) return false;
  for (size_t i = 0; i < key.size(); ++i) {
    char c = key[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != want[i]) return false;
  }
  return true;
}

// The parameter text holds exactly one JSON value: an object (or null, which
// leaves every field at its zero value).
std::optional<TestDelayParams> DecodeTestDelayParams(const json::value& data) {
  if (!data.is_string()) return std::nullopt;
  json::error_code ec;
  json::value v = json::parse(data.get_string(), ec);
  if (ec) return std::nullopt;
  TestDelayParams p;
  if (v.is_null()) return p;
  if (!v.is_object()) return std::nullopt;
  for (const auto& [key, value] : v.get_object()) {
    if (KeyIs(key, "proxy-name") || KeyIs(key, "test-url")) {
      std::string& field = KeyIs(key, "proxy-name") ? p.proxy_name : p.test_url;
      if (value.is_null()) continue;
      if (!value.is_string()) return std::nullopt;
      field = std::string(value.get_string());
    } else if (KeyIs(key, "timeout")) {
      if (value.is_null()) continue;
      if (value.is_int64()) {
        p.timeout = value.get_int64();
      } else {
        return std::nullopt;  // fractions, texts and numbers beyond 64 bits
      }
    }
  }
  return p;
}

// Bounds the number of latency tests running at once. Unlike a keyed batch
// it keeps nothing of a finished test: a process that runs tests for weeks
// holds no per-request state once each reply is sent.
struct TestBatch {
  lib::runtime::Semaphore slots{kMaxConcurrentTests};
};

TestBatch& Tests() {
  static auto* batch = new TestBatch();  // outlives the workers at exit
  return *batch;
}

boost::asio::awaitable<void> RunTestDelay(std::shared_ptr<DelayTester> tester, Request request) {
  auto& slots = Tests().slots;
  auto acquiring = slots.Acquire(1);
  if (auto st = co_await std::move(acquiring); !st) co_return;
  struct Release {
    lib::runtime::Semaphore& s;
    ~Release() { s.Release(1); }
  } release{slots};

  auto params = DecodeTestDelayParams(request.data());
  if (!params) {
    request.Success(json::string());
    co_return;
  }
  auto [ctx, cancel] =
      lib::runtime::WithTimeout(Context(), std::chrono::milliseconds(std::max<int64_t>(params->timeout, 0)));
  std::string url = params->test_url.empty() ? tester->DefaultTestURL() : params->test_url;
  auto url_test = tester->URLTest(params->proxy_name, url, ctx);
  auto result = co_await std::move(url_test);

  json::object delay;
  delay.emplace("url", result ? url : std::string());
  delay.emplace("name", params->proxy_name);
  int32_t value = -1;
  if (result && *result && **result > 0) value = **result;
  delay.emplace("value", value);
  request.Success(json::string(json::serialize(delay)));
  cancel();
}

// Handlers are named coroutines: g++ 12 miscompiles some coroutine lambdas.
boost::asio::awaitable<void> HandleCrash(Request r) {
  r.Success(true);
  // The reply has to reach the user interface before the process goes.
  auto flushing = r.control().Flush();
  co_await std::move(flushing);

  std::fputs("handle invoke crash\n", stderr);
  std::fflush(stdout);
  std::_Exit(2);
}

boost::asio::awaitable<void> HandleStartLog(Request r) {
  r.control().StartLog();
  r.Success(true);
  co_return;
}

boost::asio::awaitable<void> HandleStopLog(Request r) {
  r.control().StopLog();
  r.Success(true);
  co_return;
}

boost::asio::awaitable<void> HandleAsyncTestDelay(std::shared_ptr<DelayTester> tester, Request r) {
  lib::runtime::Spawn(lib::runtime::Runtime::Default().Next(), RunTestDelay(tester, std::move(r)));
  co_return;
}

}  // namespace

int64_t TestSlotsInUse() { return kMaxConcurrentTests - Tests().slots.Available(); }

void RegisterControlMethods(MethodTable& table, std::shared_ptr<DelayTester> tester) {
  table.Add("crash", Method{false, HandleCrash});
  table.Add("startLog", Method{false, HandleStartLog});
  table.Add("stopLog", Method{false, HandleStopLog});
  if (tester) {
    table.Add("asyncTestDelay",
              Method{false, [tester](Request r) { return HandleAsyncTestDelay(tester, std::move(r)); }});
  }
}

std::shared_ptr<const MethodTable> NewMethodTable(Hub& hub) {
  auto table = std::make_shared<MethodTable>();
  RegisterControlMethods(*table, hub.Tester());
  hub.Register(*table);
  return table;
}

}  // namespace tarvok::core

// Helpers for lib/runtime's own tests: run a coroutine on an executor and
// wait for it from the test thread, with a bound so a hang fails the test
// instead of stalling the suite.
#pragma once

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "lib/runtime/runtime.h"

namespace tarvok::lib::runtime::testing {

// A pool of four workers shared by the tests and never torn down: threads
// outside a pool (the blocking pool, the default pool's timers) may still be
// inside a post to it when a test ends.
inline Runtime& SharedRuntime() {
  static Runtime* rt = [] {
    auto* r = new Runtime(4);
    r->Start();
    return r;
  }();
  return *rt;
}

template <typename T>
T RunOn(const boost::asio::any_io_executor& ex, boost::asio::awaitable<T> task,
        std::chrono::seconds bound = std::chrono::seconds(20)) {
  auto f = boost::asio::co_spawn(ex, std::move(task), boost::asio::use_future);
  if (f.wait_for(bound) != std::future_status::ready) {
    std::fprintf(stderr, "coroutine did not finish within %llds\n",
                 static_cast<long long>(bound.count()));
    std::abort();
  }
  return f.get();
}

}  // namespace tarvok::lib::runtime::testing

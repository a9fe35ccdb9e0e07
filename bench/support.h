// What the benchmark programs share: a runtime made and started on first
// use and never destroyed (the benchmark library may run cases after static
// destruction began), running a coroutine to completion from the
// benchmark's own thread, and a main() that reports through a reporter of
// the program's own.
#pragma once

#include <cstddef>
#include <future>
#include <utility>

#include <benchmark/benchmark.h>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "lib/runtime/runtime.h"

namespace tarvok::bench {

// A runtime of `workers` workers (0: one per hardware thread). The first
// call makes it; the program's later calls get the same runtime whatever
// they ask for, so a program asks with one count.
inline lib::runtime::Runtime& StartedRuntime(size_t workers) {
  static lib::runtime::Runtime* rt = [workers] {
    auto* r = new lib::runtime::Runtime(workers);
    r->Start();
    return r;
  }();
  return *rt;
}

// Runs task on ex and waits for its result.
template <typename T>
T Run(const boost::asio::any_io_executor& ex, boost::asio::awaitable<T> task) {
  return boost::asio::co_spawn(ex, std::move(task), boost::asio::use_future).get();
}

// Runs the benchmarks the command line selects, reported through a
// Reporter (a console reporter that adds its own summary).
template <typename Reporter>
int RunBenchmarks(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  Reporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}

}  // namespace tarvok::bench

// Test helpers: a temporary directory, one made the engine's home for a
// whole test program, and running a coroutine on the engine's runtime.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <gtest/gtest.h>

#include "constant/path.h"
#include "lib/runtime/runtime.h"
#include "lib/runtime/test_util.h"

namespace tarvok::component::resource::testing {

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "resource-XXXXXX").string();
    path_ = ::mkdtemp(tmpl.data());
  }
  ~TempDir() { std::filesystem::remove_all(path_); }
  const std::string& Path() const { return path_; }
  std::string File(std::string_view name) const {
    return (std::filesystem::path(path_) / name).string();
  }

 private:
  std::string path_;
};

// A test environment that makes a fresh directory the engine's home (where
// the process-wide cache file lives) before the program's first test:
//   const auto* const kHome = ::testing::AddGlobalTestEnvironment(new TempHome);
class TempHome : public ::testing::Environment {
 public:
  void SetUp() override { constant::EnginePath().SetHomeDir(dir_.Path()); }

 private:
  TempDir dir_;
};

// Runs a on the engine's default runtime and waits for its result.
template <typename T>
T Await(boost::asio::awaitable<T> a) {
  return lib::runtime::testing::RunOn(lib::runtime::Runtime::Default().Next(), std::move(a));
}

}  // namespace tarvok::component::resource::testing

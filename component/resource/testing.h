// Test helpers: a temporary directory and a log capture.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <string>
#include <vector>

#include "log/log.h"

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

// The log lines published while it lives.
class LogCapture {
 public:
  LogCapture() : sub_(*log::Subscribe()) {}
  ~LogCapture() { log::UnSubscribe(sub_); }
  std::vector<std::string> Lines() {
    while (auto e = sub_.TryReceive()) lines_.push_back(e->payload);
    return lines_;
  }
  bool Has(std::string_view line) {
    for (const auto& l : Lines()) {
      if (l == line) return true;
    }
    return false;
  }

 private:
  log::Subscription sub_;
  std::vector<std::string> lines_;
};

}  // namespace tarvok::component::resource::testing

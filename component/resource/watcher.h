// Change notification for single files: the callback runs whenever one of
// the watched files has been written and closed, or another file has been
// moved into its place (how editors and SafeWrite replace files). The
// directory of each file is what is watched, so a file that does not exist
// yet is noticed once it appears.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "lib/runtime/error.h"

namespace tarvok::component::resource {

class Watcher {
 public:
  // Called with the watched path that changed, on a worker of the default
  // runtime; it must not block.
  using Callback = std::function<void(const std::string& path)>;

  virtual ~Watcher() = default;
  // Begins delivering changes. Fails when a file's directory cannot be
  // watched.
  virtual lib::runtime::Status Start() = 0;
  // Stops delivering changes (a callback already running may still finish).
  // Idempotent.
  virtual lib::runtime::Status Close() = 0;
};

lib::runtime::Result<std::shared_ptr<Watcher>> NewWatcher(std::vector<std::string> paths,
                                                          Watcher::Callback callback);

}  // namespace tarvok::component::resource

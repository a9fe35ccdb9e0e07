// How certificate loading reaches the home-directory path helper.
#pragma once

#include <string>
#include <string_view>

#include "lib/runtime/error.h"

namespace tarvok::component::ca {

class Path {
 public:
  virtual ~Path() = default;
  virtual lib::runtime::Error ErrNotSafePath(std::string_view path) const = 0;
  virtual bool IsSafePath(std::string_view path) const = 0;
  virtual std::string Resolve(std::string_view path) const = 0;
};

// The engine's own paths (constant::EnginePath()) behind this interface.
const Path* EnginePath();

}  // namespace tarvok::component::ca

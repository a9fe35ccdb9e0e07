// One GET of a whole body for the updaters, with a time limit and a size
// cap.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "lib/runtime/error.h"

namespace tarvok::component::updater::detail {

struct Fetched {
  int status = 0;
  std::string status_line;
  std::string body;
  bool truncated = false;  // the body reached the cap
};

// zero_trust: the server is verified against the built-in roots only (the
// system store in this build), never certificates added by configuration.
boost::asio::awaitable<lib::runtime::Result<Fetched>> Fetch(std::string url,
                                                            std::chrono::seconds timeout,
                                                            size_t cap, bool zero_trust);

}  // namespace tarvok::component::updater::detail

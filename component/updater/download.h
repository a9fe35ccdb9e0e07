// Shared by the updaters of component/updater only.
#pragma once

#include <string>

#include <boost/asio/awaitable.hpp>

#include "lib/runtime/error.h"

namespace tarvok::component::updater::detail {

// The whole body of a GET of url (90 s). A status other than 2xx fails with
// the status line as its text ("404 Not Found"): an error page is never
// data.
boost::asio::awaitable<lib::runtime::Result<std::string>> downloadForBytes(std::string url);

}  // namespace tarvok::component::updater::detail

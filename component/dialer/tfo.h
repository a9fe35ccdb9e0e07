// A stream whose TCP Fast Open connect happens at its first write, so that
// the first bytes travel in the opening handshake.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <span>

#include <boost/asio/any_io_executor.hpp>

#include "component/dialer/net_dialer.h"

namespace tarvok::component::dialer::detail {

// How long one connect attempt (started by a write) may take.
inline constexpr std::chrono::seconds kFastOpenConnectTimeout{5};

// The connect: a context bounding it and the first bytes to carry.
using FastOpenDialFn =
    std::function<boost::asio::awaitable<Result<ConnPtr>>(Context ctx,
                                                          std::span<const std::byte> first)>;

// The connection in its waiting state: no socket exists until the first
// Write. That Write connects (within connect_timeout from its own start, not
// from this call) and reports the whole length written, or fails
// with the connect's error and leaves the connection waiting, so a later
// Write tries again. Reads wait until a write has connected, then read the
// connection; Close ends a waiting Read with the closed-pipe error. Deadlines
// set before the connect are ignored. The caller's context does not bound
// the connect. ex is where the socket will live.
ConnPtr NewFastOpenConn(boost::asio::any_io_executor ex, FastOpenDialFn dial,
                        Nanos connect_timeout = kFastOpenConnectTimeout);

}  // namespace tarvok::component::dialer::detail

// Tying connections to cancellation contexts: a watch that closes a
// connection when a context ends, so that a handshake blocked on the network
// is cut short, and a listener that runs each accepted connection's handshake
// in a task of its own, so that one slow client never holds up Accept.
#pragma once

#include <exception>
#include <functional>
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "common/net/conn.h"
#include "common/net/tcp.h"
#include "lib/runtime/context.h"

namespace tarvok::common::net {

// Ends a watch set up by SetupContextForConn; call it on every way out of the
// guarded exchange with that exchange's error slot (or null). When the
// context had already ended, it waits until the close has happened and
// replaces *err with the context's error, so a handshake cut short reports
// the cancellation or deadline rather than the error of the closed
// connection; otherwise it leaves *err alone. Calling it again does nothing.
using StopContextWatch = std::function<void(Error* err)>;

// Closes conn as soon as ctx ends (at once if it has). Set it up only when
// ctx can end at all (ctx.CanCancel()).
StopContextWatch SetupContextForConn(lib::runtime::Context ctx, std::shared_ptr<Conn> conn);

// The per-connection handshake: the raw connection in, the finished
// connection (or an error) out. It runs under the listener's context, which
// ends when the listener is closed.
using HandshakeFunc = std::function<boost::asio::awaitable<Result<std::shared_ptr<Conn>>>(
    lib::runtime::Context ctx, std::shared_ptr<Conn> raw)>;

// Receives an exception that escaped a handshake.
using PanicLogger = std::function<void(std::exception_ptr failure)>;

// A listener whose Accept yields connections that have passed handshake.
// The first Accept starts the accept loop (on the caller's executor); each raw
// connection gets its handshake task on its own executor. A failed handshake
// closes its raw connection silently; an exception in one goes to
// panic_logger (if any) and closes it too. The first error of the inner
// listener ends the loop and is what Accept reports from then on.
//
// Close ends the context, closes the inner listener and closes every
// finished connection that has not been taken, including those whose
// handshake finishes after the close. Closed before any Accept, Accept fails
// with ErrClosed() and the loop never starts.
std::shared_ptr<Listener> NewHandleContextListener(lib::runtime::Context ctx,
                                                   std::shared_ptr<Listener> inner,
                                                   HandshakeFunc handle,
                                                   PanicLogger panic_logger = nullptr);

}  // namespace tarvok::common::net

// The server of VMess multiplexing: a stream to the "v1.mux.cool" marker
// carries many TCP and UDP sessions (lib/vmess/mux.h), and each comes back
// to the shared handler as a stream or a packet connection of its own, with
// the parent's context and source. XUDP sessions report every datagram's
// own destination and reply from the address the dispatcher names.
#pragma once

#include <memory>

#include <boost/asio/awaitable.hpp>

#include "listener/sing/sing.h"

namespace tarvok::listener::vmess {

// Serves conn until it ends; closes it.
boost::asio::awaitable<lib::runtime::Status> ServeMux(lib::runtime::Context ctx,
                                                      std::shared_ptr<common::net::Conn> conn,
                                                      sing::ProtocolMetadata md,
                                                      std::shared_ptr<sing::ListenerHandler> handler);

// Makes ServeMux the shared handler's server of the marker; idempotent.
void InstallMuxServer();

}  // namespace tarvok::listener::vmess

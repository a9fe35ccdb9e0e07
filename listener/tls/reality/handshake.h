// The per-connection side of the REALITY server: reading the hello,
// checking the token, the TLS handshake for our clients and the relay to
// Dest for everyone else.
#pragma once

#include <chrono>
#include <memory>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "common/net/conn.h"
#include "common/net/tcp.h"
#include "lib/tls/wire.h"
#include "listener/tls/reality/reality.h"

namespace tarvok::listener::tls::reality::detail {

// What came in before anything was decided: every byte read (to replay),
// and the ClientHello message when those bytes begin with one.
struct FirstFlight {
  lib::tls::Bytes wire;
  lib::tls::Bytes hello;  // the whole handshake message; empty: not a TLS hello
};
// Reads until the first ClientHello is complete, or until the bytes cannot
// begin one (then wire holds what was read). Fails when the connection
// ends or its deadline passes first, or the hello is oversized.
boost::asio::awaitable<Result<FirstFlight>> ReadFirstFlight(std::shared_ptr<common::net::Conn> conn);

// The key the client derived, when its hello carries a token of ours that
// passes the checks (TLS 1.3 offered, server name, short ID, time).
std::optional<lib::crypto::SecretBytes> Authenticate(const Settings& s, lib::tls::ByteView hello,
                                                     std::chrono::system_clock::time_point now);

// Copies from to to, at most limit's rate once limit.AfterBytes have
// passed; half-closes to at a clean end. Returns the bytes copied.
boost::asio::awaitable<uint64_t> LimitedCopy(std::shared_ptr<common::net::Conn> from,
                                             std::shared_ptr<common::net::Conn> to, Limit limit);

std::shared_ptr<common::net::Listener> NewRealityListener(std::shared_ptr<common::net::Listener> inner,
                                                          std::shared_ptr<const Settings> settings,
                                                          ListenerOptions opts);

}  // namespace tarvok::listener::tls::reality::detail

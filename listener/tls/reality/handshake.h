// The per-connection side of the REALITY server: reading the hello,
// checking the token, the TLS handshake for our clients and the relay to
// Dest for everyone else.
#pragma once

#include <chrono>
#include <memory>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "common/net/codec.h"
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
// The reading of the first flight as a sans-I/O codec: handshake records
// gathered until the first ClientHello message is whole, or until the
// bytes cannot begin one. The hello's end is only known once seen, so it
// lends room for more and keeps every byte read in wire. Error: "REALITY:
// client hello too large".
class FirstFlightCodec final : public common::net::ReadingCodec {
 public:
  std::span<uint8_t> Buffer() override;
  void Commit(size_t n) override;

  // Valid once finished without error.
  FirstFlight Take() { return std::move(flight_); }

 private:
  void Step();

  FirstFlight flight_;
  lib::tls::Bytes hs_;  // handshake bytes gathered from the records so far
  size_t have_ = 0;     // bytes of flight_.wire read
  size_t parsed_ = 0;   // bytes of flight_.wire taken apart into records
};

// FirstFlightCodec under the pump. Fails when the connection ends or its
// deadline passes first, or the hello is oversized.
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

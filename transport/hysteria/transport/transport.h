// The packet connection a Hysteria client runs QUIC over, chosen by the
// configured transport name, and the QUIC dial over it.
//
//   "" or "udp"     plain UDP (XPlus when an obfuscator is given); with a
//                   port list, the hopping connection
//   "wechat-video"  the video-call disguise (port list ignored)
//   "faketcp"       refused: no such transport on this platform
#pragma once

#include <chrono>

#include "common/quic/transport.h"
#include "transport/hysteria/conns/conns.h"

namespace tarvok::transport::hysteria::transport {

using common::net::Address;
using common::net::PacketConn;
using lib::runtime::Result;

struct PacketConnResult {
  std::shared_ptr<PacketConn> conn;
  Address peer;  // where QUIC sends (the hopping connection's pseudo address)
};

// resolved: the server address RemoteAddr gave; server_text: its text.
boost::asio::awaitable<Result<PacketConnResult>> QuicPacketConn(
    std::string protocol, std::string server_text, Address resolved, std::string ports,
    std::shared_ptr<const obfs::Obfuscator> obfs, std::chrono::nanoseconds hop_interval,
    std::shared_ptr<utils::PacketDialer> dialer);

// Resolves the server, makes the packet connection and dials QUIC over
// it; the connection owns the socket (closing it closes the socket), and a
// failed dial closes the socket.
boost::asio::awaitable<Result<std::shared_ptr<common::quic::Connection>>> QUICDial(
    std::string protocol, std::string server, std::string ports, std::shared_ptr<const lib::quic::Config> cfg,
    std::shared_ptr<const obfs::Obfuscator> obfs, std::chrono::nanoseconds hop_interval,
    std::shared_ptr<utils::PacketDialer> dialer);

}  // namespace tarvok::transport::hysteria::transport

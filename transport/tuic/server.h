// The TUIC server: accepts QUIC connections on one packet connection and
// serves version 4 (tokens), version 5 (users) or both on each of them,
// routing every stream and datagram to its version by the first byte.
//
// A connection authenticates once per version; commands that arrive before
// the outcome wait for it, at most kMaxPendingBeforeAuth of them (more are
// dropped or their streams closed). A failed Authenticate closes the
// connection with 0xfffffff1 "AuthenticationFailed"; none within
// AuthenticationTimeout after the handshake, with 0xfffffff2
// "AuthenticationTimeout". Tokens are compared in constant time. Version 4
// acts on Connect and Packet only once the handshake is complete, so a
// replayed 0-RTT flight (its static token included) does nothing; version 5
// tokens come from the TLS exporter and cannot be replayed.
//
// Version 4 answers a Connect with Response after the TCP callback has
// returned, and writes nothing before it. Each connection keeps at most
// kMaxAssociations associations (the least recently used goes), each idle
// one ends after kAssociationIdle; reassembly is bounded per association.
#pragma once

#include <array>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "common/net/conn.h"
#include "common/quic/transport.h"
#include "constant/dispatch.h"
#include "transport/socks5/addr.h"
#include "transport/tuic/common/wire.h"

namespace tarvok::transport::tuic {

namespace net = tarvok::common::net;
namespace quic = tarvok::common::quic;

// The size constants and the version 4 token, for the inbound listener.
using common::GenTKN;
using common::kMaxFragmentLenV5;
using common::kPacketHeaderLenV4;
using common::kPacketHeaderLenV5;

inline constexpr size_t kMaxPendingBeforeAuth = 64;
inline constexpr size_t kMaxAssociations = 256;
inline constexpr std::chrono::seconds kAssociationIdle{60};

// The stream positioned after Connect, its destination, and the user's
// UUID text (version 5; empty for version 4). A returned error closes the
// stream (version 4 first answers failure).
// Version 4 answers success on the stream's first read or write (the
// dispatcher relays only after its dial succeeded) and failure when the
// stream is closed before either.
using HandleTcpFn = std::function<Status(std::shared_ptr<net::Conn>, transport::socks5::Addr, std::string user)>;
// One whole packet with its destination; WriteBack answers on the same
// association in the mode it came in.
using HandleUdpFn =
    std::function<Status(transport::socks5::Addr, std::shared_ptr<constant::UDPPacket>, std::string user)>;

struct ServerOption {
  HandleTcpFn handle_tcp;
  HandleUdpFn handle_udp;
  std::shared_ptr<const lib::quic::Config> quic;
  std::vector<std::array<uint8_t, 32>> tokens;                  // version 4 when not empty
  std::map<std::array<uint8_t, 16>, std::string> users;          // version 5 when not empty
  std::string congestion_controller;
  std::chrono::milliseconds authentication_timeout{1000};
  int64_t max_udp_relay_packet_size = 1500;
  int64_t cwnd = 32;
};

class Server {
 public:
  virtual ~Server() = default;
  // The accept loop; ends with the listener's error after Close.
  virtual boost::asio::awaitable<Status> Serve() = 0;
  // Stops accepting and ends every connection ("server closed"); the
  // packet connection stays the caller's.
  virtual Status Close() = 0;
  virtual net::Address Addr() const = 0;
};

Result<std::shared_ptr<Server>> NewServer(ServerOption option, std::shared_ptr<net::PacketConn> pc);

// The canonical text of a UUID (8-4-4-4-12, lower case).
std::string UUIDText(const std::array<uint8_t, 16>& u);
// Parses a UUID text (with or without dashes, braces or "urn:uuid:").
Result<std::array<uint8_t, 16>> ParseUUID(std::string_view text);

}  // namespace tarvok::transport::tuic

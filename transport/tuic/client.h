// A TUIC client (version 4 or 5): at most one QUIC connection to the server
// at a time, dialled on the first request and again on the next request
// after it died. Each relayed TCP connection is one bidirectional stream
// starting with Connect; each UDP association a packet connection whose
// packets travel as datagrams or unidirectional streams.
//
// Streams and associations are counted per QUIC connection; a request that
// would bring the count to MaxOpenStreams fails with "tuic: too many open
// streams". A closed stream or association is uncounted 5 s later (the
// release delay) on the connection it belonged to, and a count never falls
// below 0. Close lets the connection end once nothing is counted on it.
//
// The handle returned by NewClient is what users hold: every connection it
// hands out keeps it alive; when the last holder lets go, the client is
// force-closed ("tuic: client closed"). Background tasks hold only the
// inner state.
#pragma once

#include <array>
#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "common/net/conn.h"
#include "common/quic/transport.h"
#include "transport/tuic/common/wire.h"

namespace tarvok::transport::tuic {

namespace net = tarvok::common::net;
namespace quic = tarvok::common::quic;
using namespace tarvok::transport::tuic::common;  // NOLINT

const Error& ErrClientClosed();        // "tuic: client closed"
const Error& ErrTooManyOpenStreams();  // "tuic: too many open streams"

// The application codes that close a TUIC connection.
inline constexpr uint64_t kCodeClientClosed = 0xFFFFFFF0;
inline constexpr uint64_t kCodeAuthenticationFailed = 0xFFFFFFF1;
inline constexpr uint64_t kCodeAuthenticationTimeout = 0xFFFFFFF2;

struct ClientOption {
  uint8_t version = kVersion5;
  std::shared_ptr<const lib::quic::Config> quic;
  std::array<uint8_t, 16> uuid{};  // version 5
  std::string password;            // version 5
  std::array<uint8_t, 32> token{};  // version 4: GenTKN of the token text
  UdpRelayMode udp_relay_mode = UdpRelayMode::kNative;
  std::string congestion_controller;
  bool reduce_rtt = false;
  std::chrono::milliseconds request_timeout{8000};  // version 4
  int64_t max_udp_relay_packet_size = 1252;
  bool fast_open = false;  // version 4
  int64_t max_open_streams = 100;
  int64_t cwnd = 32;
  std::chrono::milliseconds release_delay{5000};
};

// Makes a QUIC connection to the server with the given configuration (the
// pool supplies it: a cached reusable transport or a fresh socket).
using ConnectFunc = std::function<boost::asio::awaitable<Result<std::shared_ptr<quic::Connection>>>(
    std::shared_ptr<const lib::quic::Config>)>;

class Client {
 public:
  virtual ~Client() = default;
  // A relayed TCP connection to dst.
  virtual boost::asio::awaitable<Result<std::shared_ptr<net::Conn>>> DialContext(Address dst, ConnectFunc connect) = 0;
  // A new UDP association.
  virtual boost::asio::awaitable<Result<std::shared_ptr<net::PacketConn>>> ListenPacket(ConnectFunc connect) = 0;
  // Ends the connection as soon as nothing is counted on it.
  virtual void Close() = 0;
  virtual int64_t OpenStreams() const = 0;
  virtual const std::string& DialerKey() const = 0;
  virtual std::chrono::steady_clock::time_point LastVisited() const = 0;
  virtual void SetLastVisited(std::chrono::steady_clock::time_point t) = 0;
  // The current QUIC connection, if any (tests).
  virtual std::shared_ptr<quic::Connection> Connection() const = 0;
  // Waits until the current connection has ended and returns why (at once
  // with ErrClientClosed when there is none). The QUIC connection itself
  // takes one waiter, the client's own.
  virtual boost::asio::awaitable<Error> ConnectionEnd() = 0;
};

// udp: the client serves associations and runs the receive loops.
std::shared_ptr<Client> NewClient(std::shared_ptr<const ClientOption> option, bool udp, std::string dialer_key);

}  // namespace tarvok::transport::tuic

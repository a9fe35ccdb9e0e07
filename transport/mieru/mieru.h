// The mieru protocol over stream connections: a client that opens
// sessions (one per proxied connection) over one or more underlay
// connections, and a server that authenticates underlays and yields each
// session with its request. The wire format is lib/mieru's; the choices
// the protocol leaves open are in lib/mieru/NOTES.md.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "common/net/conn.h"
#include "lib/runtime/context.h"
#include "transport/socks5/addr.h"

namespace tarvok::transport::mieru {

using lib::runtime::Context;
using lib::runtime::Result;
using lib::runtime::Status;

enum class Multiplexing { kDefault, kOff, kLow, kMiddle, kHigh };
enum class HandshakeMode { kDefault, kStandard, kNoWait };

// Sessions one client underlay carries at most: off 1, low (and default) 4,
// middle 16, high 64.
size_t SessionsPerUnderlay(Multiplexing level);

inline constexpr uint8_t kCommandConnect = 1;
inline constexpr uint8_t kCommandUDPAssociate = 3;

// Opens one underlay stream to "host:port".
using DialFunc = std::function<boost::asio::awaitable<Result<std::shared_ptr<common::net::Conn>>>(
    std::string address)>;

// Opens an unconnected UDP socket for one underlay and resolves "host:port"
// to the address its datagrams go to.
using ListenPacketFunc = std::function<boost::asio::awaitable<
    Result<std::pair<std::shared_ptr<common::net::PacketConn>, common::net::Address>>>(
    std::string address)>;

struct ClientConfig {
  std::string Username;
  std::string Password;
  std::string Host;                  // IP text or domain name
  uint16_t Port = 0;                 // 0: a port drawn from PortBegin..PortEnd
  uint16_t PortBegin = 0, PortEnd = 0;
  Multiplexing Level = Multiplexing::kDefault;
  HandshakeMode Mode = HandshakeMode::kDefault;
  DialFunc Dial{};                   // set before Start (TCP underlay)
  // The UDP underlay instead of TCP: a socket of its own per underlay,
  // every datagram to the server's address.
  bool UDP = false;
  ListenPacketFunc ListenPacket{};   // set before Start when UDP
};

class Underlay;
class UdpUnderlay;

class Client : public std::enable_shared_from_this<Client> {
 public:
  Status Store(ClientConfig config);
  Result<ClientConfig> Load() const;
  // Errors: "mieru: no dialer", "mieru: client already running".
  Status Start();
  Status Stop();
  bool IsRunning() const;

  // A session to target (command 1) or a UDP association (command 3).
  // In the standard handshake the server's reply has been read when this
  // returns; without waiting, the first read takes it. A refused or
  // dropped underlay fails with "mieru: no reply from server: <cause>".
  boost::asio::awaitable<Result<std::shared_ptr<common::net::Conn>>> Dial(uint8_t command,
                                                                          socks5::Addr target);

 private:
  boost::asio::awaitable<Result<std::shared_ptr<Underlay>>> PickUnderlay();
  boost::asio::awaitable<Result<std::shared_ptr<UdpUnderlay>>> PickUdpUnderlay();
  std::string NextServerAddress(const ClientConfig& config) const;

  mutable std::mutex mu_;
  ClientConfig config_;
  bool running_ = false;
  std::vector<std::shared_ptr<Underlay>> underlays_;
  std::vector<std::shared_ptr<UdpUnderlay>> udp_underlays_;
};

struct ServerUser {
  std::string Name;
  std::string Password;
};

// One accepted session: the stream and its request.
struct Accepted {
  std::shared_ptr<common::net::Conn> conn;
  uint8_t command = 0;
  socks5::Addr target;  // owned
  std::string user;
};

class Server : public std::enable_shared_from_this<Server> {
 public:
  explicit Server(std::vector<ServerUser> users);
  // Runs the protocol on one accepted underlay stream in its own task. An
  // underlay no user's key opens is closed without a reply.
  void Serve(std::shared_ptr<common::net::Conn> conn);
  // Runs the UDP underlay on a bound socket until Close. Datagrams no
  // user's key opens are dropped without a reply.
  void ServePacket(std::shared_ptr<common::net::PacketConn> pc);
  boost::asio::awaitable<Result<Accepted>> Accept();
  // Ends Accept and every underlay.
  void Close();

  // For the underlays: a session that completed its open.
  bool Offer(Accepted a);
  const std::vector<ServerUser>& Users() const { return users_; }
  // Every user's candidate keys for now, with the user each belongs to;
  // derived once a minute, not once per underlay.
  std::shared_ptr<const std::pair<std::vector<std::array<uint8_t, 32>>, std::vector<std::string>>>
  KeysNow();

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
  std::vector<ServerUser> users_;
};

// The reply the server writes first on every session.
std::vector<uint8_t> SuccessReply();

// UDP over a session, as the server sees it: every ReadFrom yields one
// carried datagram (SOCKS5 UDP form) reported from the session's remote
// address; WriteTo sends its bytes as one packet, the address unused.
// Fails reads with "mieru: bad packet framing" on malformed framing and
// with the stream's own error (EOF) when it ends.
std::shared_ptr<common::net::PacketConn> NewPacketOverStream(std::shared_ptr<common::net::Conn> conn);

// The client's side of a UDP association: WriteTo wraps the payload in the
// SOCKS5 UDP header naming `to`; ReadFrom strips it and reports its address.
std::shared_ptr<common::net::PacketConn> NewUDPAssociate(std::shared_ptr<common::net::Conn> conn);

}  // namespace tarvok::transport::mieru

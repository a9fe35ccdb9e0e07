// The Hysteria2 server on one packet socket. To anybody who has not
// authenticated it is an HTTP/3 web server: every request but a valid
// POST /auth goes to the masquerade (404 without one), and streams or
// datagrams in the proxy formats are not proxied before authentication.
// After it, TCP request streams go to on_tcp and UDP messages to on_udp,
// one session per session id, freed after udp_timeout without traffic.
#pragma once

#include <chrono>
#include <functional>
#include <map>

#include "common/quic/http3.h"
#include "common/quic/stream.h"
#include "transport/hysteria/obfs/obfs.h"
#include "transport/hysteria2/protocol.h"

namespace tarvok::transport::hysteria2 {

using common::net::Address;
using common::net::Conn;
using lib::runtime::Status;

class ServerUDPSession {
 public:
  virtual ~ServerUDPSession() = default;
  // A reply from `from` (host:port) to the client, fragmented as needed.
  virtual boost::asio::awaitable<Status> WriteBack(std::span<const uint8_t> data, std::string from) = 0;
  virtual Address ClientAddr() const = 0;
  virtual const std::string& User() const = 0;
  virtual uint32_t ID() const = 0;
  // Ends the session; the next message with its id opens a new one.
  virtual void Close() = 0;
  // The session's end (idle time-out, connection end or Close).
  virtual void OnClose(std::function<void()> fn) = 0;
};

struct ServerOptions {
  std::shared_ptr<const lib::quic::Config> quic;  // certificates, ALPN, windows
  std::string obfs_password;                       // salamander when set
  uint64_t send_bps = 0, recv_bps = 0;
  bool ignore_client_bandwidth = false;
  bool udp = true;
  std::map<std::string, std::string> users;  // password -> user name
  int64_t cwnd = 0;
  size_t udp_mtu = 1197;
  std::chrono::nanoseconds udp_timeout{std::chrono::seconds(300)};
  // Answers requests that are not a valid authentication.
  std::function<boost::asio::awaitable<common::quic::H3Message>(common::quic::H3Message)> masquerade;
  // Gets the proxied stream (the OK response already sent) and its
  // destination; owns the stream.
  std::function<void(std::shared_ptr<Conn> stream, std::string dest, std::string user, Address client)> on_tcp;
  std::function<void(std::shared_ptr<ServerUDPSession> session, Bytes data, std::string dest)> on_udp;
};

class Server : public std::enable_shared_from_this<Server> {
 public:
  static std::shared_ptr<Server> New(ServerOptions opts);
  // Serves on pc until Close; the transport owns pc from here.
  Status Start(std::shared_ptr<common::net::PacketConn> pc);
  Status Close();
  Address Addr() const;
  const ServerOptions& Options() const { return opts_; }

 private:
  explicit Server(ServerOptions opts) : opts_(std::move(opts)) {}
  static boost::asio::awaitable<void> AcceptLoop(std::shared_ptr<Server> self,
                                                 std::shared_ptr<common::quic::Listener> ln);
  const ServerOptions opts_;
  mutable std::mutex mu_;
  std::shared_ptr<common::quic::Transport> t_;
  std::shared_ptr<common::quic::Listener> ln_;
  bool closed_ = false;
};

}  // namespace tarvok::transport::hysteria2

// The Hysteria (version 1) client: one QUIC connection to the server,
// opened on first use and re-opened when a stream cannot be opened on it;
// a control stream that authenticates and learns the server's bandwidth;
// one stream per proxied TCP connection; one stream plus QUIC datagrams
// per UDP session.
//
// Every connection owns its UDP session table and its receive task: a
// reconnect closes the old connection first, so the old task ends on its
// own table and never touches the new one.
#pragma once

#include <chrono>
#include <deque>
#include <map>
#include <mutex>

#include "common/net/deadline/waker.h"
#include "common/quic/stream.h"
#include "lib/runtime/sync.h"
#include "transport/hysteria/congestion/brutal.h"
#include "transport/hysteria/core/protocol.h"
#include "transport/hysteria/obfs/obfs.h"
#include "transport/hysteria/utils/queue.h"
#include "transport/hysteria/utils/utils.h"

namespace tarvok::transport::hysteria::core {

using common::net::Address;
using common::net::Conn;
using lib::runtime::Status;

struct ClientOptions {
  std::string server;     // host:port
  std::string ports;      // hopping list; empty: none
  std::string protocol;   // packet transport name
  Bytes auth;
  std::shared_ptr<const lib::quic::Config> quic;
  uint64_t send_bps = 0, recv_bps = 0;
  congestion::CongestionFactory congestion;  // may be empty
  std::shared_ptr<const obfs::Obfuscator> obfs;  // may be null
  std::chrono::nanoseconds hop_interval{std::chrono::seconds(10)};
  bool fast_open = false;
};

inline constexpr size_t kSessionQueueDepth = 1024;
struct ConnState;

// One UDP session of the client.
class UDPConn {
 public:
  ~UDPConn();
  // The next message: its data and its source as host:port text. Fails
  // with "closed" once the session ended.
  boost::asio::awaitable<Result<std::pair<Bytes, std::string>>> ReadFrom();
  // Sends data to addr (host:port), fragmenting when the QUIC layer
  // reports the datagram too large.
  boost::asio::awaitable<Status> WriteTo(std::span<const uint8_t> data, std::string addr);
  Status Close();
  Address LocalAddr() const;
  Status SetReadDeadline(common::net::Deadline t);
  uint32_t SessionID() const { return id_; }

  // Internal: the receive task's delivery (never blocks; drops when full).
  void Deliver(UdpMessage m);
  Defragger& Reassembly() { return defrag_; }

 private:
  friend class Client;
  UDPConn(std::shared_ptr<ConnState> state, std::shared_ptr<common::quic::Stream> stream, uint32_t id);
  std::shared_ptr<ConnState> state_;
  std::shared_ptr<common::quic::Stream> stream_;
  uint32_t id_;
  Defragger defrag_;  // the receive task's only
  utils::BoundedQueue<UdpMessage> queue_;
};

// The state of one QUIC connection to the server.
struct ConnState {
  std::shared_ptr<common::quic::Connection> conn;
  std::shared_ptr<common::quic::Stream> control;  // kept open, never read again
  std::mutex mu;
  std::map<uint32_t, std::weak_ptr<UDPConn>> sessions;
};

class Client : public std::enable_shared_from_this<Client> {
 public:
  static std::shared_ptr<Client> New(ClientOptions opts);
  ~Client();

  boost::asio::awaitable<Result<std::shared_ptr<Conn>>> DialTCP(std::string host, uint16_t port,
                                                               std::shared_ptr<utils::PacketDialer> dialer);
  boost::asio::awaitable<Result<std::shared_ptr<UDPConn>>> DialUDP(std::shared_ptr<utils::PacketDialer> dialer);
  // Closes the current connection; every later dial fails with "closed".
  Status Close();
  // The connection now in use (tests).
  std::shared_ptr<ConnState> Current();

 private:
  explicit Client(ClientOptions opts) : opts_(std::move(opts)) {}
  boost::asio::awaitable<Result<std::shared_ptr<ConnState>>> Connect(std::shared_ptr<utils::PacketDialer> dialer);
  boost::asio::awaitable<Result<std::pair<std::shared_ptr<ConnState>, std::shared_ptr<common::quic::Stream>>>>
  OpenStream(std::shared_ptr<utils::PacketDialer> dialer);
  static boost::asio::awaitable<void> ReceiveLoop(std::shared_ptr<ConnState> state);

  const ClientOptions opts_;
  lib::runtime::AsyncMutex reconnect_;
  std::mutex mu_;  // guards state_ and closed_ for readers outside reconnect_
  std::shared_ptr<ConnState> state_;
  bool closed_ = false;
};

}  // namespace tarvok::transport::hysteria::core

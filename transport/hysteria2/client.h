// The Hysteria2 client: one QUIC connection to the server, opened on first
// use and again once the old one has ended; HTTP/3 authentication with the
// bandwidth exchange; one QUIC stream per TCP connection; UDP in QUIC
// datagrams, fragmented above the configured message size.
//
// The send rate: Brutal at the lower of our upload setting and the
// server's allowance (our setting when the server sets no limit); when the
// server leaves the choice to us, or the agreed rate is 0, the congestion
// hook picks the controller ("bbr" with the configured window).
#pragma once

#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <mutex>

#include "common/net/deadline/waker.h"
#include "common/quic/http3.h"
#include "common/quic/stream.h"
#include "lib/runtime/sync.h"
#include "transport/hysteria/obfs/obfs.h"
#include "transport/hysteria/utils/queue.h"
#include "transport/hysteria/utils/utils.h"
#include "transport/hysteria2/protocol.h"

namespace tarvok::transport::hysteria2 {

using common::net::Address;
using common::net::Conn;
using lib::runtime::Error;
using lib::runtime::Status;

// Installs a controller by name on a connection: set once at start by the
// engine (its controller selection), before any client connects.
using CongestionHook = std::function<void(lib::quic::Connection&, std::string_view name, int64_t cwnd)>;
void SetCongestionHook(CongestionHook hook);
CongestionHook CurrentCongestionHook();

struct ClientOptions {
  std::string server;  // host:port text, resolved through the dialer per connection
  std::string ports;   // hopping list ("a,b,c"); empty: none
  std::chrono::nanoseconds hop_interval{std::chrono::seconds(30)};
  std::string password;
  uint64_t send_bps = 0, recv_bps = 0;
  std::string obfs_password;  // salamander when set
  std::shared_ptr<const lib::quic::Config> quic;
  int64_t cwnd = 0;
  size_t udp_mtu = 1197;  // largest UDP message sent whole
  std::shared_ptr<hysteria::utils::PacketDialer> dialer;
};

inline constexpr size_t kSessionQueueDepth = 1024;
struct ConnState;

class UDPSession {
 public:
  ~UDPSession();
  // The next packet and its source (host:port); "closed" once ended.
  boost::asio::awaitable<Result<std::pair<Bytes, std::string>>> ReadFrom();
  boost::asio::awaitable<Status> WriteTo(std::span<const uint8_t> data, std::string addr);
  Status Close();
  Status SetReadDeadline(common::net::Deadline t);
  Address LocalAddr() const;
  boost::asio::any_io_executor Executor() const;
  void Deliver(UDPMessage m);
  Defragger& Reassembly() { return defrag_; }

 private:
  friend class Client;
  UDPSession(std::shared_ptr<ConnState> state, uint32_t id);
  std::shared_ptr<ConnState> state_;
  uint32_t id_;
  uint16_t next_packet_ = 1;  // the writer's only
  Defragger defrag_;          // the receive task's only
  hysteria::utils::BoundedQueue<UDPMessage> queue_;
};

struct ConnState {
  std::shared_ptr<common::quic::Connection> conn;
  std::shared_ptr<common::quic::H3Client> h3;  // keeps the HTTP/3 streams
  bool udp = false;
  size_t udp_mtu = 1197;
  std::atomic<bool> ended{false};
  std::mutex mu;
  std::map<uint32_t, std::weak_ptr<UDPSession>> sessions;
};

class Client : public std::enable_shared_from_this<Client> {
 public:
  static std::shared_ptr<Client> New(ClientOptions opts);
  ~Client();

  // A stream to addr (host:port).
  boost::asio::awaitable<Result<std::shared_ptr<Conn>>> DialTCP(std::string addr);
  // Fails with "UDP disabled by server" when the server relays no UDP.
  boost::asio::awaitable<Result<std::shared_ptr<UDPSession>>> ListenUDP();
  // Closes the connection; every later call fails with err.
  void Close(Error err);
  std::shared_ptr<ConnState> Current();

 private:
  explicit Client(ClientOptions opts) : opts_(std::move(opts)) {}
  boost::asio::awaitable<Result<std::shared_ptr<ConnState>>> Connection();
  boost::asio::awaitable<Result<std::shared_ptr<ConnState>>> Connect();
  static boost::asio::awaitable<void> ReceiveLoop(std::shared_ptr<ConnState> state);

  const ClientOptions opts_;
  std::shared_ptr<const hysteria::obfs::Obfuscator> obfs_;
  lib::runtime::AsyncMutex connect_;
  std::mutex mu_;
  std::shared_ptr<ConnState> state_;
  std::optional<Error> closed_;
  std::atomic<uint32_t> next_session_{1};
};

}  // namespace tarvok::transport::hysteria2

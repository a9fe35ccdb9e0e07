// The driver that puts lib/quic connections on a packet connection.
//
// A Transport owns one PacketConn and routes every datagram it reads to a
// connection by its destination connection ID, so many client and server
// connections share one socket (a reusable transport); DialOwned and
// ListenOwned make a transport that closes its socket with its last
// connection. One read loop and one write loop serve the whole socket: no
// coroutine per packet. Every engine call of a transport's connections runs
// on the transport's strand; the public operations may be awaited from any
// executor.
//
// A Listener hands a server connection out as soon as the client's first
// Initial made it (before the handshake completes); its streams appear as
// the client opens them. Streams are common::net::Conn with deadlines.
//
// On a kernel UDP socket the loops read with recvmmsg and send with
// sendmmsg, coalescing equal-sized datagrams to one peer with UDP GSO
// (batch.h), and receive with UDP GRO; TransportOptions turn GSO, GRO and
// ECN off. Datagrams read in one
// wake-up are all fed to their connections before any connection sends.
#pragma once

#include <deque>
#include <atomic>
#include <map>
#include <mutex>
#include <memory>
#include <set>
#include <unordered_map>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include "common/net/conn.h"
#include "common/net/deadline/waker.h"
#include "common/net/deadline/wait_list.h"
#include "lib/quic/connection.h"

namespace tarvok::common::quic {

namespace q = lib::quic;
using net::Error;
using net::Result;
using net::Status;

struct TransportOptions {
  // Batch sends of equal-sized datagrams to one peer into one UDP GSO
  // send (kernel sockets only).
  bool gso = true;
  // Take runs of datagrams from one peer as one coalesced receive (UDP
  // GRO, kernel sockets only).
  bool gro = true;
  // Mark outgoing datagrams ECN-capable (ECT(0)) on kernel sockets.
  bool ecn = true;
  // A stream's Write waits while this many bytes are unacknowledged.
  size_t stream_send_buffer = 1 << 20;
  // Server connections waiting in a listener beyond this are refused.
  size_t accept_backlog = 128;
};

class BatchSocket;
class Transport;
class Connection;
class Listener;
class Stream;

using Strand = boost::asio::strand<boost::asio::any_io_executor>;
using Waker = net::deadline::detail::Waker;
using WaitList = net::deadline::detail::WaitList;

// The steady clock as the engine's time.
q::Time Now();

// One QUIC connection on a transport.
class Connection : public std::enable_shared_from_this<Connection> {
 public:
  ~Connection();

  // Waits until the handshake is complete (fails when the connection ends
  // first).
  boost::asio::awaitable<Status> Handshake(net::Deadline deadline = net::kNoDeadline);
  // Opens a stream; fails when the peer's stream limit is reached.
  boost::asio::awaitable<Result<std::shared_ptr<Stream>>> OpenStream(bool bidi = true);
  // The next stream the peer opened.
  boost::asio::awaitable<Result<std::shared_ptr<Stream>>> AcceptStream(bool bidi = true,
                                                                       net::Deadline deadline = net::kNoDeadline);

  // RFC 9221 datagrams (see lib/quic for the errors).
  boost::asio::awaitable<Status> SendDatagram(std::span<const uint8_t> data);
  boost::asio::awaitable<Result<q::Bytes>> ReceiveDatagram(net::Deadline deadline = net::kNoDeadline);
  boost::asio::awaitable<size_t> MaxDatagramPayload();

  // Application close with a code and a reason. Thread-safe, never awaits.
  void Close(uint64_t code = 0, std::string reason = {});
  // Waits until the connection has ended and returns why.
  boost::asio::awaitable<Error> Done();

  // Runs fn(engine) on the connection's strand and sends what it queued:
  // for protocols over QUIC that need engine calls the stream type lacks.
  template <typename F>
  auto WithEngine(F fn) -> boost::asio::awaitable<decltype(fn(std::declval<q::Connection&>()))>;

  // For pumps that run on Executor() itself: the engine, and the call that
  // sends what engine calls queued. Only on the strand.
  q::Connection& EngineOnStrand() { return *q_; }
  void FlushOnStrand() { Process(); }

  // The server refused the 0-RTT data of an early dial; what streams
  // wrote early went again after the handshake. Thread-safe.
  bool EarlyDataRejected() const { return early_rejected_.load(); }

  // The protocol the handshake agreed on; empty before it completed.
  std::string NegotiatedProtocol() const;
  net::Address LocalAddr() const;
  net::Address RemoteAddr() const { return remote_; }
  Strand& Executor() { return strand_; }
  bool IsClient() const;

 private:
  friend class Transport;
  friend class Stream;
  Connection(std::shared_ptr<Transport> t, std::unique_ptr<q::Connection> engine, net::Address remote);

  // On the strand: no more work moves (the engine closes or the transport
  // went away), and why.
  bool Ended() const { return finished_ || q_->Closing(); }
  Error EndErr() const;
  // On the strand: drains events, sends, re-arms the timer.
  void Process();
  void ArmTimer();
  void Finish();
  void WakeAll();
  std::shared_ptr<Stream> StreamFor(uint64_t id);
  template <typename F>
  auto Exec(F fn) -> boost::asio::awaitable<decltype(fn())>;

  std::shared_ptr<Transport> t_;
  Strand strand_;
  std::unique_ptr<q::Connection> q_;
  net::Address remote_;
  boost::asio::steady_timer timer_;
  std::optional<q::Time> armed_;
  uint64_t timer_generation_ = 0;
  std::map<uint64_t, std::weak_ptr<Stream>> streams_;
  // Each takes any number of concurrent waiters.
  std::shared_ptr<WaitList> hs_waiters_, bidi_waiters_, uni_waiters_, dgram_waiters_, done_waiters_;
  std::vector<q::ConnectionID> routes_;
  bool finished_ = false;
  std::string alpn_;
  mutable std::mutex alpn_mu_;
  std::atomic<bool> early_rejected_{false};
};

// Server connections as their first Initial arrives.
class Listener {
 public:
  ~Listener();
  boost::asio::awaitable<Result<std::shared_ptr<Connection>>> Accept(net::Deadline deadline = net::kNoDeadline);
  // Stops accepting; connections already handed out go on.
  Status Close();
  net::Address Addr() const;

 private:
  friend class Transport;
  explicit Listener(std::shared_ptr<Transport> t, std::shared_ptr<const q::Config> cfg);
  std::shared_ptr<Transport> t_;
  std::shared_ptr<const q::Config> cfg_;
  std::deque<std::shared_ptr<Connection>> ready_;  // on the strand
  std::shared_ptr<WaitList> waiters_;  // any number of acceptors
  std::atomic<bool> closed_{false};
};

class Transport : public std::enable_shared_from_this<Transport> {
 public:
  static std::shared_ptr<Transport> Make(std::shared_ptr<net::PacketConn> pc, TransportOptions opts = {});
  ~Transport();

  // A client connection to `to`, returned once its handshake is complete.
  boost::asio::awaitable<Result<std::shared_ptr<Connection>>> Dial(net::Address to,
                                                                   std::shared_ptr<const q::Config> cfg);
  // Like Dial, but when cfg's session cache holds a ticket for 0-RTT the
  // connection is returned at once: its streams open and write before the
  // handshake completes (what the server refuses goes again after it, see
  // Connection::EarlyDataRejected). Without such a ticket it is Dial.
  boost::asio::awaitable<Result<std::shared_ptr<Connection>>> DialEarly(net::Address to,
                                                                        std::shared_ptr<const q::Config> cfg);
  // Server connections for every client's first Initial. One listener per
  // transport.
  Result<std::shared_ptr<Listener>> Listen(std::shared_ptr<const q::Config> cfg);

  // Ends every connection and closes the socket.
  Status Close();
  net::PacketConn& Socket() { return *pc_; }
  Strand& Executor() { return strand_; }
  const TransportOptions& Options() const { return opts_; }
  // Connections now routed through this transport.
  size_t ConnectionCount() const;

  // A transport that closes pc once its connection ended.
  static boost::asio::awaitable<Result<std::shared_ptr<Connection>>> DialOwned(
      std::shared_ptr<net::PacketConn> pc, net::Address to, std::shared_ptr<const q::Config> cfg,
      TransportOptions opts = {});
  static boost::asio::awaitable<Result<std::shared_ptr<Connection>>> DialOwnedEarly(
      std::shared_ptr<net::PacketConn> pc, net::Address to, std::shared_ptr<const q::Config> cfg,
      TransportOptions opts = {});

 private:
  boost::asio::awaitable<Result<std::shared_ptr<Connection>>> DialImpl(net::Address to,
                                                                       std::shared_ptr<const q::Config> cfg,
                                                                       bool early);
  static boost::asio::awaitable<Result<std::shared_ptr<Connection>>> DialOwnedImpl(
      std::shared_ptr<net::PacketConn> pc, net::Address to, std::shared_ptr<const q::Config> cfg,
      TransportOptions opts, bool early);
  friend class Connection;
  friend class Listener;
  Transport(std::shared_ptr<net::PacketConn> pc, TransportOptions opts);
  void Start();
  Status UseIDLength(size_t len);
  boost::asio::awaitable<void> ReadLoop();
  void OnDatagram(q::ByteView data, const lib::netip::AddrPort& from, const lib::netip::AddrPort& local, q::Time now);
  void AcceptNew(const std::shared_ptr<const q::Config>& cfg, q::ByteView data, const q::Header& h, const q::Path& path,
                 q::Time now);
  void Queue(q::OutDatagram d);
  boost::asio::awaitable<void> WriteLoop();
  void Route(const q::ConnectionID& id, const std::shared_ptr<Connection>& c);
  void Unroute(const q::ConnectionID& id, const Connection* c);
  void Forget(const std::shared_ptr<Connection>& c);
  void ProcessDirty();

  std::shared_ptr<net::PacketConn> pc_;
  TransportOptions opts_;
  std::unique_ptr<BatchSocket> batch_;  // null without a kernel socket
  Strand strand_;
  // On the strand.
  std::unordered_map<q::ConnectionID, std::weak_ptr<Connection>, q::ConnectionIDHash> routes_;
  std::set<std::shared_ptr<Connection>> conns_;
  std::vector<std::shared_ptr<Connection>> dirty_;
  std::mutex listen_mu_;  // the listener is set from any thread
  std::weak_ptr<Listener> listener_;
  std::shared_ptr<const q::Config> listen_cfg_;
  std::deque<q::OutDatagram> out_;
  bool writing_ = false;
  bool owns_socket_ = false;
  std::atomic<bool> closed_{false};
  size_t id_len_ = 0;
  std::atomic<size_t> count_{0};
};

}  // namespace tarvok::common::quic

#include "common/quic/transport_inl.h"

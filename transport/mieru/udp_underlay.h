// The UDP underlay on the runtime: one socket carrying the sessions of one
// client, or, on the server, of every client that sends to its port. The
// reliability is lib/mieru's UdpSession; this drives it with datagrams and
// a timer.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>

#include "common/net/conn.h"
#include "lib/mieru/udp.h"
#include "lib/runtime/sync.h"
#include "transport/mieru/mieru.h"

namespace tarvok::transport::mieru {

class UdpConn;

class UdpUnderlay : public std::enable_shared_from_this<UdpUnderlay> {
 public:
  // Client: every datagram goes to `server`, sealed with `key`.
  static std::shared_ptr<UdpUnderlay> NewClient(std::shared_ptr<common::net::PacketConn> pc,
                                                common::net::Address server,
                                                const lib::mieru::Key& key, size_t limit);
  // Server: a datagram from an unknown address must open under one of the
  // users' keys; that key then stays the address's, both ways.
  static std::shared_ptr<UdpUnderlay> NewServer(std::shared_ptr<common::net::PacketConn> pc,
                                                std::weak_ptr<Server> server);
  UdpUnderlay(std::shared_ptr<common::net::PacketConn> pc, bool client);
  ~UdpUnderlay();

  void Start();  // spawns the read loop and the sender
  void Close();
  bool Usable() const;
  size_t Active() const;

  // Client: a new session with its open request queued.
  Result<std::shared_ptr<UdpConn>> Open(uint8_t command, const socks5::Addr& target);

  // Session side: something to send, or a timer moved.
  void Wake();
  void Forget(const std::string& peer, uint32_t id);
  boost::asio::any_io_executor Executor() const { return pc_->Executor(); }
  common::net::Address LocalAddr() const { return pc_->LocalAddr(); }

 private:
  struct Peer;
  static boost::asio::awaitable<void> ReadLoop(std::shared_ptr<UdpUnderlay> self);
  static boost::asio::awaitable<void> SendLoop(std::shared_ptr<UdpUnderlay> self);
  void Receive(std::span<const uint8_t> datagram, const common::net::Address& from);
  std::shared_ptr<Peer> PeerFor(std::span<const uint8_t> datagram, const common::net::Address& from,
                                std::optional<lib::mieru::DatagramOpener::Opened>& opened);
  void AckUnknown(const std::shared_ptr<Peer>& peer, const lib::mieru::Metadata& md);

  const std::shared_ptr<common::net::PacketConn> pc_;
  const bool client_;
  size_t limit_ = 1;
  std::weak_ptr<Server> server_;
  boost::asio::steady_timer timer_;
  std::atomic<bool> dirty_{false};

  mutable std::mutex mu_;
  bool closed_ = false;
  size_t opened_ = 0;
  std::map<std::string, std::shared_ptr<Peer>> peers_;
  std::map<std::pair<std::string, uint32_t>, std::shared_ptr<UdpConn>> sessions_;
  // Datagrams owed to peers outside any session (acks for closes).
  std::vector<std::pair<std::vector<uint8_t>, common::net::Address>> loose_;
  // Server: every user's keys of the current minutes.
  std::shared_ptr<const std::pair<std::vector<lib::mieru::Key>, std::vector<std::string>>> keys_;
  std::optional<lib::mieru::DatagramOpener> keys_opener_;
};

// One session over the UDP underlay.
class UdpConn final : public common::net::Conn {
 public:
  UdpConn(std::shared_ptr<UdpUnderlay> u, std::shared_ptr<void> peer, std::string peer_key,
          common::net::Address remote, uint32_t id, bool client, bool skip_reply);
  ~UdpConn() override;

  boost::asio::awaitable<Result<size_t>> Read(std::span<std::byte> buf) override;
  boost::asio::awaitable<Result<size_t>> Write(std::span<const std::byte> buf) override;
  Status Close() override;
  common::net::Address LocalAddr() const override { return local_; }
  common::net::Address RemoteAddr() const override { return remote_; }
  Status SetReadDeadline(common::net::Deadline) override { return {}; }
  Status SetWriteDeadline(common::net::Deadline) override { return {}; }
  boost::asio::any_io_executor Executor() const override { return ex_; }

  boost::asio::awaitable<Status> ReadReply();

 private:
  friend class UdpUnderlay;
  boost::asio::awaitable<Result<size_t>> ReadData(std::span<std::byte> buf);
  // Copies what arrived, or sets err at the end; false when the reader
  // must wait (readable_ reset under the lock).
  bool TryRead(std::span<std::byte> buf, size_t& n, std::optional<Error>& err, bool& took);
  // With mu_ held: handles the session segments at the head of what
  // arrived; the open request it finds is returned for the server.
  std::optional<std::vector<uint8_t>> DrainLocked();
  void Abort(Error e);
  bool DoneLocked() const;

  std::weak_ptr<UdpUnderlay> underlay_;
  const std::shared_ptr<void> peer_;  // keeps the peer's key while the session lives
  const std::string peer_key_;
  const uint32_t id_;
  const boost::asio::any_io_executor ex_;
  const common::net::Address local_, remote_;
  bool skip_reply_;

  std::mutex mu_;
  lib::mieru::UdpSession arq_;
  std::vector<uint8_t> pending_;
  size_t pending_pos_ = 0;
  bool peer_closed_ = false;
  bool local_closed_ = false;
  std::optional<Error> error_;
  lib::runtime::Event readable_, writable_;
};

}  // namespace tarvok::transport::mieru

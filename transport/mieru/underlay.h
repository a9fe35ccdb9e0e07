// One underlay stream and the sessions multiplexed on it (both ends).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "common/net/conn.h"
#include "lib/mieru/mieru.h"
#include "lib/runtime/channel.h"
#include "lib/runtime/sync.h"
#include "transport/mieru/mieru.h"

namespace tarvok::transport::mieru {

class Session;

// Shared by both underlays.
uint32_t NowMinutes();
uint32_t RandomId();
lib::mieru::Nonce RandomNonce();
// Up to 15 random bytes after each segment, so that equal payloads do not
// give equal segment lengths.
std::vector<uint8_t> RandomSuffix();
using ReadSomeFunc = std::function<boost::asio::awaitable<Result<size_t>>(std::span<std::byte>)>;
// Reads the server's SOCKS5-form reply to a session's request.
boost::asio::awaitable<Status> ReadServerReply(ReadSomeFunc read);
// A session's reads: the reply is read once, by an explicit call or by the
// first data read while reply_due is set.
boost::asio::awaitable<Status> ReadReplyOnce(bool& reply_due, ReadSomeFunc read);
boost::asio::awaitable<Result<size_t>> ReadPastReply(bool& reply_due, ReadSomeFunc read,
                                                     std::span<std::byte> buf);

class Underlay : public std::enable_shared_from_this<Underlay> {
 public:
  // Client: key from the user's password at the current minute.
  static std::shared_ptr<Underlay> NewClient(std::shared_ptr<common::net::Conn> conn,
                                             const lib::mieru::Key& key, size_t limit);
  // Server: every user's candidate keys; the one that opens names the user.
  static std::shared_ptr<Underlay> NewServer(std::shared_ptr<common::net::Conn> conn,
                                             std::weak_ptr<Server> server);
  Underlay(std::shared_ptr<common::net::Conn> conn, bool client);

  void Start();  // spawns the read loop
  void Close();
  bool Usable() const;  // open and below its session limit
  size_t Active() const;

  // Client: registers a new session and sends its open request.
  boost::asio::awaitable<Result<std::shared_ptr<Session>>> Open(uint8_t command,
                                                                const socks5::Addr& target);

  // Session side.
  boost::asio::awaitable<Status> Send(lib::mieru::Metadata md, std::span<const uint8_t> payload);
  void Forget(uint32_t id, bool send_close);
  boost::asio::any_io_executor Executor() const { return conn_->Executor(); }
  common::net::Address LocalAddr() const { return conn_->LocalAddr(); }
  common::net::Address RemoteAddr() const { return conn_->RemoteAddr(); }
  bool IsClient() const { return client_; }

 private:
  static boost::asio::awaitable<void> ReadLoop(std::shared_ptr<Underlay> self);
  boost::asio::awaitable<Status> Handle(lib::mieru::Segment seg);
  std::shared_ptr<Session> Find(uint32_t id);

  const std::shared_ptr<common::net::Conn> conn_;
  const bool client_;
  size_t limit_ = 1;
  std::weak_ptr<Server> server_;
  std::vector<std::string> user_of_key_;
  std::optional<lib::mieru::Key> send_key_;
  std::optional<lib::mieru::Sealer> sealer_;
  std::optional<lib::mieru::Opener> opener_;
  lib::runtime::AsyncMutex write_mu_;
  mutable std::mutex mu_;
  std::map<uint32_t, std::shared_ptr<Session>> sessions_;
  size_t opened_ = 0;  // sessions ever opened (client limit)
  bool closed_ = false;
  std::string user_;
};

// One multiplexed stream. Reads take what the peer sent, at most eight
// fragments queued (the underlay's reader waits beyond that).
class Session final : public common::net::Conn {
 public:
  Session(std::shared_ptr<Underlay> u, uint32_t id, bool skip_reply);
  ~Session() override;

  boost::asio::awaitable<Result<size_t>> Read(std::span<std::byte> buf) override;
  boost::asio::awaitable<Result<size_t>> Write(std::span<const std::byte> buf) override;
  Status Close() override;
  common::net::Address LocalAddr() const override { return local_; }
  common::net::Address RemoteAddr() const override { return remote_; }
  Status SetReadDeadline(common::net::Deadline) override { return {}; }
  Status SetWriteDeadline(common::net::Deadline) override { return {}; }
  boost::asio::any_io_executor Executor() const override { return ex_; }

  // Underlay side.
  boost::asio::awaitable<Status> Deliver(std::vector<uint8_t> data);
  void PeerClosed(std::optional<Error> err);
  uint32_t Id() const { return id_; }
  // Reads the server's reply (standard handshake).
  boost::asio::awaitable<Status> ReadReply();

 private:
  boost::asio::awaitable<Result<size_t>> ReadData(std::span<std::byte> buf);

  std::weak_ptr<Underlay> underlay_;
  const uint32_t id_;
  const boost::asio::any_io_executor ex_;
  const common::net::Address local_, remote_;
  lib::runtime::Channel<std::vector<uint8_t>> inbox_{8};
  std::vector<uint8_t> pending_;
  size_t pending_pos_ = 0;
  bool skip_reply_;
  std::atomic<bool> closed_{false};
  std::mutex err_mu_;
  std::optional<Error> peer_error_;
  uint32_t seq_ = 0;
};

}  // namespace tarvok::transport::mieru

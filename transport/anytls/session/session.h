// One AnyTLS session over one TLS connection: many streams, each a Conn,
// multiplexed with the frames of frame.h. The same type runs both ends: the
// client pool opens streams on client sessions; the listener runs a server
// session per authenticated connection and is handed each stream the client
// opens.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>

#include "common/net/conn.h"
#include "lib/runtime/sync.h"
#include "transport/anytls/padding/padding.h"
#include "transport/anytls/session/core.h"
#include "transport/anytls/session/shaper.h"

namespace tarvok::transport::anytls::session {

namespace net = common::net;
using lib::runtime::Error;
using lib::runtime::Result;
using lib::runtime::Status;

class Stream;

class Session : public std::enable_shared_from_this<Session> {
 public:
  // Receives each stream the peer opens, in a task of its own; it owns the
  // stream and should close it when done.
  using NewStreamFn = std::function<boost::asio::awaitable<void>(std::shared_ptr<Stream>)>;

  static std::shared_ptr<Session> NewClient(std::shared_ptr<net::Conn> conn,
                                            std::shared_ptr<padding::Slot> slot);
  static std::shared_ptr<Session> NewServer(std::shared_ptr<net::Conn> conn, NewStreamFn on_new,
                                            std::shared_ptr<padding::Slot> slot);
  ~Session();

  // Client: queues the settings and starts the receive loop in a task of its
  // own, returning at once. Server: runs the receive loop until the session
  // ends. Either way the session is closed when the loop ends.
  //
  // The receive loop holds the session only while it handles a frame: a
  // session whose last holder lets go of it without Close is closed by its
  // destructor, which also ends the loop.
  boost::asio::awaitable<void> Run();

  // Client: a new stream. Its open frame leaves together with the first
  // data written on it.
  boost::asio::awaitable<Result<std::shared_ptr<Stream>>> OpenStream();

  // Closes every stream locally and the connection. The second call fails
  // with the closed-pipe error.
  Status Close();
  bool IsClosed() const { return closed_.load(); }
  uint8_t PeerVersion() const { return peer_version_.load(); }

  // Run once when the session closes (the pool's bookkeeping).
  void SetDieHook(std::function<void()> hook);
  // Pool bookkeeping: the creation number and, while idle, since when
  // (guarded by the pool's lock).
  uint64_t seq = 0;
  net::Deadline idle_since{};

 private:
  friend class Stream;
  Session(std::shared_ptr<net::Conn> conn, bool client, std::shared_ptr<padding::Slot> slot);

  static boost::asio::awaitable<void> RunDetached(std::weak_ptr<Session> weak,
                                                 std::shared_ptr<net::Conn> conn);
  static boost::asio::awaitable<void> WatchOpenResult(
      std::shared_ptr<boost::asio::steady_timer> timer, std::weak_ptr<Session> sess);
  static boost::asio::awaitable<Status> RecvLoop(std::weak_ptr<Session> weak,
                                                std::shared_ptr<net::Conn> conn);
  boost::asio::awaitable<Status> Dispatch(const Frame& f);
  boost::asio::awaitable<Result<size_t>> WriteConn(std::vector<uint8_t> bytes);
  // Under the control write deadline; a failure closes the session.
  boost::asio::awaitable<Status> WriteControl(std::vector<uint8_t> frame);
  // Takes the session by value: a stream's close spawns it, and the task
  // keeps the session alive while its frame is written, which the control
  // write deadline bounds.
  static boost::asio::awaitable<void> SendClose(std::shared_ptr<Session> s, uint32_t id);
  void ArmWatchdog();
  void CancelWatchdog();
  std::shared_ptr<Stream> MakeStream(uint32_t id);
  std::shared_ptr<Stream> Find(uint32_t id);
  std::shared_ptr<Stream> Take(uint32_t id);

  std::shared_ptr<net::Conn> conn_;
  std::shared_ptr<padding::Slot> slot_;
  bool client_;
  NewStreamFn on_new_;

  lib::runtime::AsyncMutex conn_lock_;  // one frame write at a time; guards shaper_
  WriteShaper shaper_;
  SessionCore core_;  // only the receive loop touches it

  std::mutex mu_;  // guards streams_, die_hook_ and watchdog_
  std::map<uint32_t, std::shared_ptr<Stream>> streams_;
  std::function<void()> die_hook_;
  std::shared_ptr<boost::asio::steady_timer> watchdog_;

  std::atomic<uint32_t> stream_id_{0};
  std::atomic<uint8_t> peer_version_{0};
  std::atomic<bool> closed_{false};
};

// One stream of a session, read and written like any connection.
class Stream final : public net::Conn, public net::HandshakeFailureReporter {
 public:
  Stream(std::shared_ptr<Session> sess, uint32_t id);

  boost::asio::awaitable<Result<size_t>> Read(std::span<std::byte> buf) override;
  // Data over 65535 bytes leaves as several data frames.
  boost::asio::awaitable<Result<size_t>> Write(std::span<const std::byte> buf) override;
  // Sends the close frame (in a task of its own) while the session is open.
  Status Close() override;
  Status CloseWithError(Error err);
  net::Address LocalAddr() const override;
  net::Address RemoteAddr() const override;
  Status SetReadDeadline(net::Deadline t) override;
  Status SetWriteDeadline(net::Deadline t) override;
  boost::asio::any_io_executor Executor() const override;

  // Server side: confirms the open to a client of version 2 or later.
  boost::asio::awaitable<Status> HandshakeSuccess();
  boost::asio::awaitable<Status> HandshakeFailure(Error err) override;

  uint32_t id() const { return id_; }
  std::shared_ptr<Session> session() const { return sess_.lock(); }
  void SetDieHook(std::function<void()> hook);

 private:
  friend class Session;
  // Peer close or session close: nothing is sent.
  void CloseLocally();
  bool MarkClosed(Error err);

  std::weak_ptr<Session> sess_;
  std::shared_ptr<net::Conn> conn_;  // the session's connection, for addresses
  uint32_t id_;
  std::shared_ptr<net::Conn> pipe_r_;  // the reader's end
  std::shared_ptr<net::Conn> pipe_w_;  // the receive loop's end
  std::atomic<int64_t> write_deadline_{0};
  std::mutex mu_;  // guards die_err_ and die_hook_
  bool closed_ = false;
  Error die_err_;
  std::function<void()> die_hook_;
  std::atomic<bool> reported_{false};
};

}  // namespace tarvok::transport::anytls::session

// The pump beneath Client: one libssh2 session, the bytes it has yet to
// read and to send, and the tasks that move them to and from the Conn.
// Everything here is touched on the session's executor only, apart from the
// atomics and done_.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <list>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>

#include "common/net/conn.h"
#include "lib/runtime/sync.h"

struct _LIBSSH2_SESSION;

namespace tarvok::transport::ssh {

using lib::runtime::Error;

// Input libssh2 has not taken yet beyond which the pump stops reading.
inline constexpr size_t kInputLimit = 256 * 1024;
// Output not yet written beyond which channel writers wait.
inline constexpr size_t kOutputLimit = 256 * 1024;

enum class WaitOutcome { kWoken, kTimedOut, kCanceled };

class Session : public std::enable_shared_from_this<Session> {
 public:
  explicit Session(std::shared_ptr<common::net::Conn> conn);
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  _LIBSSH2_SESSION* raw() const { return raw_; }
  const boost::asio::any_io_executor& executor() const { return ex_; }

  // Starts the reading and writing tasks.
  void Start();
  // Wakes every task waiting in WaitProgress.
  void Notify();
  // Waits for Notify (new input, output room, a state change) until deadline
  // (kNoDeadline: none) or the awaiting coroutine's cancellation.
  boost::asio::awaitable<WaitOutcome> WaitProgress(common::net::Deadline deadline);

  // The connection has ended; why() tells how.
  bool dead() const { return dead_.load(); }
  const Error& why() const { return why_; }
  void Die(Error why);
  // Sends the goodbye, flushes what is queued and closes the connection.
  void Shutdown();
  lib::runtime::Event done() const { return done_; }

  // libssh2's last error message.
  std::string LastError() const;
  size_t queued_output() const { return out_.size(); }

  // libssh2's callbacks.
  long Receive(void* buffer, size_t length);
  long Send(const void* buffer, size_t length);

  // One channel open at a time: libssh2 keeps the open's state in the session.
  bool opening = false;

 private:
  static boost::asio::awaitable<void> ReadLoop(std::shared_ptr<Session> self);
  static boost::asio::awaitable<void> WriteLoop(std::shared_ptr<Session> self);
  static boost::asio::awaitable<void> Sleep(boost::asio::steady_timer& timer);

  std::shared_ptr<common::net::Conn> conn_;
  boost::asio::any_io_executor ex_;
  _LIBSSH2_SESSION* raw_ = nullptr;
  std::vector<uint8_t> in_;
  size_t in_pos_ = 0;
  bool input_ended_ = false;
  std::vector<uint8_t> out_;
  bool closing_ = false;
  std::list<boost::asio::steady_timer*> waiters_;
  boost::asio::steady_timer reader_wake_;
  boost::asio::steady_timer writer_wake_;
  std::atomic<bool> dead_{false};
  Error why_;
  lib::runtime::Event done_;
};

}  // namespace tarvok::transport::ssh

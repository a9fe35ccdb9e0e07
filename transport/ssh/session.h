// The pump beneath Client: one SSH engine (lib/ssh), and the tasks that
// move its bytes to and from the Conn. Everything here is touched on the
// session's executor only, apart from the atomics and done_.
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
#include "lib/ssh/client.h"

namespace tarvok::transport::ssh {

using lib::runtime::Error;

// Output not yet written beyond which channel writers wait.
inline constexpr size_t kOutputLimit = 256 * 1024;

enum class WaitOutcome { kWoken, kTimedOut, kCanceled };

class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(std::shared_ptr<common::net::Conn> conn, lib::ssh::ClientOptions options);
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  lib::ssh::Client& engine() { return engine_; }
  const boost::asio::any_io_executor& executor() const { return ex_; }

  // Starts the engine and the reading and writing tasks.
  void Start();
  // Hands what the engine has to send to the writer; ends the session when
  // the engine has failed. Call after every engine call that may send.
  void Flush();
  // Wakes every task waiting in WaitProgress.
  void Notify();
  // Waits for Notify (new input, output room, a state change) until deadline
  // (kNoDeadline: none) or the awaiting coroutine's cancellation.
  boost::asio::awaitable<WaitOutcome> WaitProgress(common::net::Deadline deadline);

  // The connection has ended; why() tells how.
  bool dead() const { return dead_.load(); }
  const Error& why() const { return why_; }
  // Ends the session; with flush the bytes queued (a DISCONNECT) still get
  // a moment to leave before the connection closes.
  void Die(Error why, bool flush = false);
  // Sends the goodbye, flushes what is queued and closes the connection.
  void Shutdown();
  lib::runtime::Event done() const { return done_; }

  uint32_t key_exchanges() const { return key_exchanges_.load(); }
  size_t queued_output() const { return engine_.OutputSize() + writing_; }

 private:
  static boost::asio::awaitable<void> ReadLoop(std::shared_ptr<Session> self);
  static boost::asio::awaitable<void> WriteLoop(std::shared_ptr<Session> self);
  static boost::asio::awaitable<void> Sleep(boost::asio::steady_timer& timer);

  std::shared_ptr<common::net::Conn> conn_;
  boost::asio::any_io_executor ex_;
  lib::ssh::Client engine_;
  size_t writing_ = 0;  // bytes handed to the Conn, not yet written
  bool closing_ = false;
  std::list<boost::asio::steady_timer*> waiters_;
  boost::asio::steady_timer writer_wake_;
  std::atomic<bool> dead_{false};
  std::atomic<uint32_t> key_exchanges_{0};
  Error why_;
  lib::runtime::Event done_;
};

}  // namespace tarvok::transport::ssh

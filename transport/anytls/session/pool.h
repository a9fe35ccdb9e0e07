// The client's pool of sessions. A session carries one stream at a time: it
// leaves the idle list when a stream opens on it and returns when that
// stream closes. The newest idle session is reused first, so only a pool
// without an idle session dials; sessions idle too long are closed, except a
// minimum number of the newest.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>

#include "lib/runtime/context.h"
#include "transport/anytls/session/session.h"

namespace tarvok::transport::anytls::session {

using lib::runtime::Context;

// Makes a new authenticated connection to the server.
using DialOutFunc =
    std::function<boost::asio::awaitable<Result<std::shared_ptr<net::Conn>>>(Context)>;

struct PoolOptions {
  // Both become 30 s when 5 s or less.
  std::chrono::nanoseconds check_interval{};
  std::chrono::nanoseconds idle_timeout{};
  int min_idle = 0;
};

class Client : public std::enable_shared_from_this<Client> {
 public:
  // Starts the idle clean-up on ex; it ends when the pool closes.
  static std::shared_ptr<Client> New(boost::asio::any_io_executor ex, DialOutFunc dial,
                                     std::shared_ptr<padding::Slot> slot, PoolOptions options);
  ~Client();

  // A stream on the newest idle session or on a new one. A reused session
  // that turns out closed is replaced once by another idle or a new one.
  boost::asio::awaitable<Result<std::shared_ptr<Stream>>> CreateStream(Context ctx);

  // Closes every session; later CreateStream calls fail with the closed-pipe
  // error and sessions whose streams close are closed, not kept.
  Status Close();

  // One clean-up pass as of now; the routine calls it every check interval.
  void IdleCleanup(net::Deadline now);

  std::chrono::nanoseconds check_interval() const { return check_interval_; }
  std::chrono::nanoseconds idle_timeout() const { return idle_timeout_; }
  size_t IdleCount() const;
  size_t SessionCount() const;

 private:
  Client(boost::asio::any_io_executor ex, DialOutFunc dial, std::shared_ptr<padding::Slot> slot,
         PoolOptions options);
  static boost::asio::awaitable<void> CleanupRoutine(std::weak_ptr<Client> pool,
                                                     std::shared_ptr<boost::asio::steady_timer> t,
                                                     std::chrono::nanoseconds interval);
  boost::asio::awaitable<Result<std::shared_ptr<Session>>> CreateSession(Context ctx);
  std::shared_ptr<Session> TakeIdle();
  void ReturnIdle(const std::shared_ptr<Session>& s);

  boost::asio::any_io_executor ex_;
  DialOutFunc dial_;
  std::shared_ptr<padding::Slot> slot_;
  std::chrono::nanoseconds check_interval_;
  std::chrono::nanoseconds idle_timeout_;
  int min_idle_;
  std::shared_ptr<boost::asio::steady_timer> cleanup_timer_;

  std::atomic<bool> closed_{false};
  std::atomic<uint64_t> session_counter_{0};
  mutable std::mutex idle_mu_;  // guards idle_ and every idle_since
  std::map<uint64_t, std::shared_ptr<Session>> idle_;  // by ~seq: newest first
  mutable std::mutex sessions_mu_;
  std::map<uint64_t, std::shared_ptr<Session>> sessions_;
};

}  // namespace tarvok::transport::anytls::session

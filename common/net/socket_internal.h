// Machinery shared by the socket connections: per-direction deadlines that
// cancel only the pending operation of their direction, Close and deadline
// changes from any thread posted to the connection's executor, and the
// caller's cancellation slot forwarded to the pending operation.
//
// Everything named "executor-only" is touched on the connection's executor
// alone, which is one worker thread, so it needs no lock.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/net/conn.h"
#include "common/net/rawconn.h"
#include "common/net/read_waiter.h"

namespace tarvok::common::net::detail {

// How a socket operation ended when its error code alone does not tell.
enum class IoEnd { kDone, kTimeout, kClosed, kCanceled };

struct IoResult {
  IoEnd end = IoEnd::kDone;
  boost::system::error_code ec;
  size_t n = 0;
};

// One pending operation.
struct IoOp {
  bool timed_out = false;
  bool canceled = false;
};

// One direction (read or write) of a socket connection.
struct IoDirection {
  // Steady-clock ticks of the deadline; 0 means none. Written by any thread.
  std::atomic<Deadline::rep> deadline{0};
  // Executor-only from here on.
  // Made when a deadline is first armed: most directions of most
  // connections never have one, and every connection keeps two directions
  // for its whole life.
  std::unique_ptr<boost::asio::steady_timer> timer;
  bool armed = false;
  boost::asio::cancellation_signal signal;
  std::shared_ptr<IoOp> current;
  // Operations allowed to run on the descriptor at once since the last one
  // this count sent through the reactor (see SocketCore::MayRunAtOnce).
  uint8_t at_once = 0;
  // Read direction: a wait has just reported input, so a read is likely to
  // find bytes without waiting.
  bool input_hint = false;
};

// Whether dir's deadline is set and has passed. Any thread.
inline bool DeadlinePassed(const IoDirection& dir) {
  auto dl = dir.deadline.load(std::memory_order_acquire);
  return dl != 0 && Deadline(Deadline::duration(dl)) <= DeadlineClock::now();
}

// A failed system call on the descriptor as an operation's outcome.
inline IoResult SysError(int err) {
  return IoResult{IoEnd::kDone, boost::system::error_code(err, boost::system::system_category()), 0};
}

class SocketCore : public std::enable_shared_from_this<SocketCore>,
                   public RawConn,
                   public RawConnAccessor {
 public:
  explicit SocketCore(boost::asio::any_io_executor ex) : ex_(std::move(ex)) {}
  virtual ~SocketCore() = default;

  const boost::asio::any_io_executor& executor() const { return ex_; }
  bool closed() const { return closed_.load(std::memory_order_acquire); }

  // Marks the connection closed (first call only) and closes the socket on
  // the executor; pending operations end with IoEnd::kClosed.
  void CloseCore();
  void SetDirectionDeadline(IoDirection& dir, Deadline t);

  // Runs start(slot, done) on the executor as the pending operation of dir:
  // start begins one Asio operation bound to slot whose completion calls
  // done(ec, n). Completes on the caller's executor.
  // g++ 12 destroys a lambda temporary that appears inside a co_await
  // expression twice: a lambda written in place as `start` may capture only
  // trivially destructible values (pointers, spans).
  template <typename Start>
  boost::asio::awaitable<IoResult> Run(IoDirection& dir, Start start);

  IoDirection& read_direction() { return read_; }
  IoDirection& write_direction() { return write_; }

  // Whether the next operation of dir may run on the descriptor directly
  // instead of through Run. An operation the reactor completes at once still
  // costs a suspension, a pass through the scheduler and the pending
  // operation's bookkeeping; a proxied connection makes a dozen of them.
  // Asked only on the executor's own thread (OnOwnThread: the socket is
  // closed there, so it stays open meanwhile); yes with nothing pending in
  // dir and its deadline not passed (Run reports that), and not more than
  // kAtOnceInARow times in a row, so that a stream whose input and output
  // never wait still lets the worker's other connections run.
  bool MayRunAtOnce(IoDirection& dir);
  static constexpr uint8_t kAtOnceInARow = 16;
  // Whether this thread runs the connection's executor.
  bool OnOwnThread() const { return own_ex_ != nullptr && own_ex_->running_in_this_thread(); }

  // Any thread; the descriptor cannot be closed while fn runs. Refused once
  // Close has been called.
  Status Control(const std::function<void(int fd)>& fn) override;
  Result<RawConn*> SyscallConn() override { return static_cast<RawConn*>(this); }

 protected:
  // Closes the socket itself; called once, on the executor.
  virtual void CloseSocket() = 0;
  virtual int Descriptor() = 0;
  // fn on the descriptor while the socket itself is not closed yet, also
  // after Close was called.
  void WhileOpen(const std::function<void(int fd)>& fn);

 private:
  void Arm(IoDirection& dir, const std::shared_ptr<IoOp>& op, Deadline::rep dl);
  void Rearm(IoDirection& dir);
  static void Disarm(IoDirection& dir);
  IoEnd EndOf(const IoOp& op, const boost::system::error_code& ec) const;

  boost::asio::any_io_executor ex_;
  // ex_'s own type when it is a plain io_context's (the workers'), for
  // asking cheaply whether this thread runs it; null otherwise.
  const boost::asio::io_context::executor_type* own_ex_ =
      ex_.target<boost::asio::io_context::executor_type>();
  std::atomic<bool> closed_{false};
  // Held while the socket is closed and while Control runs.
  std::mutex fd_mu_;
  bool socket_closed_ = false;
  IoDirection read_;
  IoDirection write_;
};

template <typename Start>
boost::asio::awaitable<IoResult> SocketCore::Run(IoDirection& dir, Start start) {
  namespace asio = boost::asio;
  auto init = [self = shared_from_this(), &dir, start = std::move(start)](auto handler) mutable {
    auto slot = asio::get_associated_cancellation_slot(handler);
    auto op = std::make_shared<IoOp>();
    if (slot.is_connected()) {
      slot.assign([self, &dir, op](asio::cancellation_type_t type) {
        asio::dispatch(self->ex_, [self, &dir, op, type] {
          if (dir.current != op) return;
          op->canceled = true;
          dir.signal.emit(type);
        });
      });
    }
    // The caller's executor is taken from the handler when the operation
    // ends rather than kept beside it: a pending operation (an idle
    // connection's read) holds one executor less.
    auto done = [self, &dir, op, slot, handler = std::move(handler)](
                    boost::system::error_code ec, size_t n) mutable {
      if (dir.current == op) {
        dir.current.reset();
        Disarm(dir);
      }
      IoResult r{ec ? self->EndOf(*op, ec) : IoEnd::kDone, ec, n};
      auto caller_ex = asio::get_associated_executor(handler, self->ex_);
      asio::dispatch(caller_ex, [slot, r, handler = std::move(handler)]() mutable {
        if (slot.is_connected()) slot.clear();
        std::move(handler)(r);
      });
    };
    asio::dispatch(self->ex_, [self, &dir, op, start = std::move(start),
                               done = std::move(done)]() mutable {
      if (self->closed()) {
        done(asio::error::operation_aborted, 0);
        return;
      }
      dir.current = op;
      if (auto dl = dir.deadline.load(std::memory_order_acquire); dl != 0) {
        if (Deadline(Deadline::duration(dl)) <= DeadlineClock::now()) {
          op->timed_out = true;
          done(asio::error::operation_aborted, 0);
          return;
        }
        self->Arm(dir, op, dl);
      }
      start(dir.signal.slot(), std::move(done));
    });
  };
  return asio::async_initiate<decltype(asio::use_awaitable), void(IoResult)>(std::move(init),
                                                                             asio::use_awaitable);
}

// The TCP connection; the copy routine reaches into it for splice(2).
class TcpConn final : public Conn, public WriteCloser, public ReadWaiter, public SocketCore {
 public:
  explicit TcpConn(boost::asio::ip::tcp::socket socket);
  // A socket this process connected: the peer is the address it connected
  // to, which spares asking the kernel.
  TcpConn(boost::asio::ip::tcp::socket socket, lib::netip::AddrPort peer);
  // A socket accepted by a listener bound to one address (not a wildcard):
  // its local end is that address, which spares asking the kernel.
  struct AcceptedOn {
    lib::netip::AddrPort local;
  };
  TcpConn(boost::asio::ip::tcp::socket socket, AcceptedOn on);

  boost::asio::awaitable<Result<size_t>> Read(std::span<std::byte> buf) override;
  boost::asio::awaitable<Result<size_t>> Write(std::span<const std::byte> buf) override;
  boost::asio::awaitable<Status> WaitRead() override;
  bool InputAtHand() override;
  Status Close() override;
  Status CloseWrite() override;
  Address LocalAddr() const override { return Address::IP("tcp", local_); }
  Address RemoteAddr() const override { return Address::IP("tcp", remote_); }
  Status SetReadDeadline(Deadline t) override;
  Status SetWriteDeadline(Deadline t) override;
  boost::asio::any_io_executor Executor() const override { return executor(); }

  // For the copy routine, on the executor only: the descriptor (valid until
  // the connection is closed there) and readiness waits that honour the
  // deadlines, Close and the caller's cancellation like Read and Write do.
  int NativeHandle() { return socket_.native_handle(); }
  boost::asio::awaitable<IoResult> WaitReadable();
  boost::asio::awaitable<IoResult> WaitWritable();
  // The error Read (Write) would return for r.
  Error ReadError(const IoResult& r) const;
  Error WriteError(const IoResult& r) const;
  // On the executor (Read and Write use them when MayRunAtOnce allows, the
  // copy routine for its reads and writes through memory): one
  // receive, or sends until all of buf is taken; interrupted calls are made
  // again. ec is eof at the end of stream, would_block when the socket had
  // no input (had no room for the rest); n counts what was moved.
  IoResult ReceiveNow(std::span<std::byte> buf);
  IoResult SendNow(std::span<const std::byte> buf);

 protected:
  void CloseSocket() override;
  int Descriptor() override { return socket_.native_handle(); }

 private:
  // What every constructor does: the descriptor made non-blocking, no
  // delay, the local end read unless it is known.
  void Prepare(bool read_local = true);
  // A wait or a check found input: the next Read may take it at once.
  void NoteInput();

  boost::asio::ip::tcp::socket socket_;
  // The ends as socket addresses (invalid when unknown); the Address forms
  // are made when asked for, since every connection would otherwise keep
  // their text for its whole life.
  lib::netip::AddrPort local_;
  lib::netip::AddrPort remote_;
};

}  // namespace tarvok::common::net::detail

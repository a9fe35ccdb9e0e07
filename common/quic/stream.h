// A QUIC stream as a stream connection: Read ends with ErrEOF at the
// peer's FIN, Write waits while the send buffer is full, CloseWrite sends
// the FIN, Close ends both directions (FIN, and STOP_SENDING when the read
// side has not reached the end). Deadlines per direction.
#pragma once

#include <atomic>

#include "common/quic/transport.h"

namespace tarvok::common::quic {

class Stream : public net::Conn, public net::WriteCloser, public net::OwnDeadlines {
 public:
  Stream(std::shared_ptr<Connection> c, uint64_t id);
  ~Stream() override;

  uint64_t ID() const { return id_; }
  Connection& Conn() { return *c_; }

  boost::asio::awaitable<Result<size_t>> Read(std::span<std::byte> buf) override;
  boost::asio::awaitable<Result<size_t>> Write(std::span<const std::byte> buf) override;
  Status CloseWrite() override;
  Status Close() override;
  // Abrupt ends with an application code (RESET_STREAM, STOP_SENDING).
  void Reset(uint64_t code);
  void StopSending(uint64_t code);

  Status SetReadDeadline(net::Deadline t) override;
  Status SetWriteDeadline(net::Deadline t) override;
  boost::asio::any_io_executor Executor() const override { return c_->Executor(); }
  net::Address LocalAddr() const override { return c_->LocalAddr(); }
  net::Address RemoteAddr() const override { return c_->RemoteAddr(); }

 private:
  friend class Connection;
  std::shared_ptr<Connection> c_;
  uint64_t id_;
  std::shared_ptr<Waker> read_waker_, write_waker_;
  std::atomic<net::Deadline> read_deadline_{net::kNoDeadline}, write_deadline_{net::kNoDeadline};
  std::atomic<bool> closed_{false}, write_closed_{false};
  bool read_done_ = false;   // on the strand: FIN read or reset seen
};

}  // namespace tarvok::common::quic

// The Vision flow over one VLESS stream: padding frames while the inner
// TLS handshake runs, then either plain payload through the outer layer or,
// for inner TLS 1.3 with a suitable suite, direct mode on the raw connection
// under the outer TLS or VLESS-encryption layer (found as a SecureLayer
// along the carrier's chain). Both ends run it: each writes its own frames
// and follows the commands it reads.
//
// One task reads and one task writes; what both directions learn of the
// inner traffic is shared under the Inspector's lock.
#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <vector>

#include "common/net/conn.h"
#include "common/net/layer.h"
#include "lib/runtime/error.h"
#include "transport/vless/vision/frame.h"

namespace tarvok::transport::vless::vision {

namespace net = common::net;
using lib::runtime::Error;
using lib::runtime::Result;
using lib::runtime::Status;

class Conn final : public net::Conn, public net::EarlyConn, public net::WriteCloser {
 public:
  Conn(std::shared_ptr<net::Conn> conn, std::shared_ptr<net::Conn> net_conn, net::SecureLayer* layer,
       UUID uuid);

  boost::asio::awaitable<Result<size_t>> Read(std::span<std::byte> buf) override;
  boost::asio::awaitable<Result<size_t>> Write(std::span<const std::byte> buf) override;
  boost::asio::awaitable<Status> WriteBuffer(common::buf::Buffer buf) override;

  Status Close() override;
  Status CloseWrite() override;
  net::Address LocalAddr() const override { return conn_->LocalAddr(); }
  net::Address RemoteAddr() const override { return conn_->RemoteAddr(); }
  Status SetDeadline(net::Deadline t) override { return conn_->SetDeadline(t); }
  Status SetReadDeadline(net::Deadline t) override { return conn_->SetReadDeadline(t); }
  Status SetWriteDeadline(net::Deadline t) override { return conn_->SetWriteDeadline(t); }
  boost::asio::any_io_executor Executor() const override { return conn_->Executor(); }

  net::Endpoint* Upstream() const override;
  bool ReaderPossiblyReplaceable() const override { return read_process_; }
  bool ReaderReplaceable() const override { return !read_process_ && read_last_command_ == kCommandDirect; }
  bool WriterReplaceable() const override { return write_direct_; }
  bool NeedHandshake() const override { return write_uuid_.has_value(); }

  // Headroom a producer should leave: 21 before the UUID went out (or
  // while it is still expected), 5 after; the largest padding behind.
  size_t FrontHeadroom() const;
  size_t RearHeadroom() const { return 1400; }

  Inspector::View Traffic() const { return inspector_.Snapshot(); }
  bool ReadsDirect() const { return ReaderReplaceable(); }
  bool WritesDirect() const { return write_direct_; }

 private:
  boost::asio::awaitable<Result<size_t>> ReadFramed(std::span<std::byte> buf);
  boost::asio::awaitable<Status> WritePieces(std::span<const uint8_t> data);

  std::shared_ptr<net::Conn> conn_;
  std::shared_ptr<net::Conn> net_conn_;
  net::SecureLayer* layer_;
  UUID uuid_;
  Inspector inspector_;

  // Reader's.
  net::Conn* reader_;
  std::vector<uint8_t> read_remaining_;  // content read past the caller's buffer
  size_t read_remaining_pos_ = 0;
  int64_t read_remaining_content_ = 0;
  int64_t read_remaining_padding_ = 0;
  // These three are also read by the other direction (the capability
  // queries of a relay, Close), so they are atomic.
  std::atomic<bool> read_process_{true};
  bool read_filter_uuid_ = true;
  std::atomic<uint8_t> read_last_command_{0};
  bool input_drained_ = false;
  bool raw_input_drained_ = false;

  // Writer's.
  net::Conn* writer_;
  bool write_filter_application_data_ = true;
  std::atomic<bool> write_direct_{false};
  std::optional<UUID> write_uuid_;
};

// Wraps the VLESS stream conn. carrier is the connection right under VLESS:
// it, or a connection reached from it through wrappers with a replaceable
// reader, must be a TLS layer or the VLESS encryption. Fails with "failed
// to use vision, maybe \"tls\" is not enable and \"encryption\" is empty"
// without one, and with "XTLS Vision based on TLS 1.3 outer connection"
// when the outer TLS is not TLS 1.3.
Result<std::shared_ptr<Conn>> NewConn(std::shared_ptr<net::Conn> conn, net::Conn* carrier, UUID uuid);

// The UUID of a peer as error and log lines show it: all but the first four
// hex digits masked, since it may be another user's id.
std::string MaskedUUID(const UUID& id);

}  // namespace tarvok::transport::vless::vision

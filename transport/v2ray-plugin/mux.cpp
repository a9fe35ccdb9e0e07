#include "transport/v2ray-plugin/mux.h"

#include <atomic>
#include <mutex>

#include "common/net/wrapper.h"
#include "lib/runtime/runtime.h"
#include "transport/v2ray-plugin/codec.h"

namespace tarvok::transport::v2rayplugin {

namespace {

namespace asio = boost::asio;
namespace net = common::net;
using lib::runtime::ErrClosed;
using lib::runtime::ErrEOF;
using lib::runtime::Fail;
using lib::runtime::Status;

// How long the end frame may take before the connection is closed anyway.
constexpr std::chrono::seconds kEndFrameTimeout{1};

// Sends the end frame and closes conn, in a task of its own since Close
// never waits.
asio::awaitable<void> SendEndAndClose(std::shared_ptr<net::Conn> conn, uint16_t id) {
  auto frame = EndFrame(id);
  (void)conn->SetWriteDeadline(net::DeadlineClock::now() + kEndFrameTimeout);
  auto write = conn->Write(std::as_bytes(std::span(frame)));
  (void)co_await std::move(write);
  (void)conn->Close();
}

class MuxConn final : public net::ConnWrapper, public net::WriteCloser {
 public:
  MuxConn(std::shared_ptr<net::Conn> conn, uint16_t id, std::vector<uint8_t> new_session)
      : ConnWrapper(std::move(conn)), id_(id), pending_(std::move(new_session)) {}

  asio::awaitable<Result<size_t>> Read(std::span<std::byte> p) override {
    if (closed_.load()) co_return Fail(ErrClosed());
    if (read_err_) co_return Fail(read_err_);
    if (p.empty()) co_return size_t{0};
    auto bytes = std::span(reinterpret_cast<uint8_t*>(p.data()), p.size());
    for (;;) {
      if (decoder_.Ended()) co_return Fail(ErrEOF());
      auto read = inner_->Read(p);
      auto n = co_await std::move(read);
      if (!n) {
        if (closed_.load()) co_return Fail(ErrClosed());
        co_return Fail(n.error());
      }
      auto payload = decoder_.Decode(bytes.first(*n));
      if (!payload) {
        read_err_ = payload.error();
        co_return Fail(read_err_);
      }
      if (*payload > 0) co_return *payload;
    }
  }

  asio::awaitable<Result<size_t>> Write(std::span<const std::byte> p) override {
    if (p.empty()) co_return size_t{0};
    {
      std::lock_guard lock(mu_);
      if (closed_.load()) co_return Fail(ErrClosed());
      writing_ = true;
    }
    // The new-session frame (first write only) and the data leave together.
    std::vector<uint8_t> out = std::move(pending_);
    pending_.clear();
    AppendDataFrames(out, id_, std::span(reinterpret_cast<const uint8_t*>(p.data()), p.size()));
    auto write = inner_->Write(std::as_bytes(std::span(out)));
    auto written = co_await std::move(write);
    {
      std::lock_guard lock(mu_);
      writing_ = false;
    }
    if (!written) co_return Fail(written.error());
    co_return p.size();
  }

  asio::awaitable<Status> ReadBuffer(common::buf::Buffer* buf) override {
    return Conn::ReadBuffer(buf);
  }
  asio::awaitable<Status> WriteBuffer(common::buf::Buffer buf) override {
    return Conn::WriteBuffer(std::move(buf));
  }

  // The frames have no half close: an end frame ends the session both ways
  // on the server, and shutting the socket beneath would end every layer
  // above it. The session ends with Close.
  Status CloseWrite() override { return {}; }

  Status Close() override {
    bool busy = false;
    {
      std::lock_guard lock(mu_);
      if (closed_.exchange(true)) return {};
      busy = writing_;
    }
    // A pending read ends now rather than when the end frame is out.
    (void)inner_->SetReadDeadline(net::kDeadlinePassed);
    if (busy) {
      // The end frame would have to queue behind a data frame that may never
      // leave; the server sees the connection end instead.
      return inner_->Close();
    }
    lib::runtime::Spawn(inner_->Executor(), SendEndAndClose(inner_, id_));
    return {};
  }

 private:
  const uint16_t id_;
  std::vector<uint8_t> pending_;  // the new-session frame until the first write
  MuxDecoder decoder_;
  lib::runtime::Error read_err_;
  std::mutex mu_;  // orders Close against a write starting
  bool writing_ = false;
  std::atomic<bool> closed_{false};
};

}  // namespace

Result<std::shared_ptr<net::Conn>> NewMux(std::shared_ptr<net::Conn> conn, uint16_t id,
                                          uint16_t port, const std::string& host,
                                          const std::string& network) {
  auto frame = NewSessionFrame(id, port, host, network);
  if (!frame) return Fail(frame.error());
  return std::make_shared<MuxConn>(std::move(conn), id, std::move(*frame));
}

}  // namespace tarvok::transport::v2rayplugin

// The framed connection. Reads decode frames in the caller's own buffer:
// the bytes read land there, headers are dropped and payload pieces moved
// to the front, so no second buffer is held per connection. Frame writes
// (data from the writing task, pong and close replies from the reading
// task) take one lock each, so a reply never interleaves with a data frame.
#include <cstring>
#include <mutex>

#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "common/net/wrapper.h"
#include "common/websocket/frame.h"
#include "lib/crypto/secret.h"
#include "lib/runtime/runtime.h"
#include "lib/runtime/sync.h"
#include "transport/vmess/websocket.h"

namespace tarvok::transport::vmess::detail {
namespace {

namespace asio = boost::asio;
namespace net = common::net;
namespace ws = common::websocket;
using lib::runtime::ErrClosed;
using lib::runtime::ErrEOF;
using lib::runtime::Errorf;
using lib::runtime::Fail;

constexpr std::chrono::seconds kCloseWriteTimeout{5};

ws::MaskKey NewMaskKey() {
  ws::MaskKey key{};
  // The system source: a client's mask keys must not be predictable.
  (void)lib::crypto::RandomBytes(key);
  return key;
}

class WebsocketConn final : public net::ConnWrapper,
                            public std::enable_shared_from_this<WebsocketConn> {
 public:
  WebsocketConn(std::shared_ptr<net::Conn> inner, bool client)
      : ConnWrapper(std::move(inner)), client_(client) {}

  asio::awaitable<Result<size_t>> Read(std::span<std::byte> p) override;
  asio::awaitable<Result<size_t>> Write(std::span<const std::byte> p) override;
  asio::awaitable<Status> WriteBuffer(common::buf::Buffer buf) override;
  asio::awaitable<Status> ReadBuffer(common::buf::Buffer* buf) override {
    return Conn::ReadBuffer(buf);
  }
  Status Close() override;

 private:
  // One whole frame out, under the write lock. header holds the header,
  // payload is masked in place when this is the client.
  asio::awaitable<Status> WriteControl(ws::Opcode op, std::vector<uint8_t> payload);
  // Acts on a control frame; an error ends reading.
  asio::awaitable<Status> OnControl(const ws::FrameHeader& h, std::vector<uint8_t> payload);

  // Sends a close frame with kCloseProtocolError and closes; nothing else
  // is sent afterwards.
  void FailConnection() { CloseWith(ws::kCloseProtocolError); }
  void CloseWith(uint16_t code);

  const bool client_;
  lib::runtime::AsyncMutex write_mu_;
  ws::FrameDecoder decoder_;  // also refuses stray and reserved frames
  Error read_err_;            // ends every later read
  std::atomic<bool> closed_{false};
};

asio::awaitable<Result<size_t>> WebsocketConn::Read(std::span<std::byte> p) {
  // A failed connection keeps telling its reader why.
  if (read_err_) co_return Fail(read_err_);
  if (closed_.load()) co_return Fail(ErrClosed());
  if (p.empty()) co_return size_t{0};
  auto self = shared_from_this();
  for (;;) {
    auto read = inner_->Read(p);
    auto n = co_await std::move(read);
    if (!n) co_return Fail(n.error());
    auto bytes = std::span(reinterpret_cast<uint8_t*>(p.data()), *n);
    size_t out = 0;
    size_t off = 0;
    while (off < bytes.size()) {
      auto step = decoder_.Next(bytes.subspan(off));
      if (!step) {
        // A frame the standard forbids fails the connection (RFC 6455
        // 7.1.7): the peer learns why from the close code.
        read_err_ = Errorf("websocket error: {}", step.error().Message());
        FailConnection();
        break;
      }
      off += step->consumed;
      const auto& h = decoder_.header();
      if (step->kind == ws::FrameDecoder::Kind::kData) {
        auto d = decoder_.data();
        std::memmove(bytes.data() + out, d.data(), d.size());
        out += d.size();
      } else if (step->kind == ws::FrameDecoder::Kind::kControl) {
        auto payload = decoder_.data();
        auto handle = OnControl(h, std::vector<uint8_t>(payload.begin(), payload.end()));
        auto handled = co_await std::move(handle);
        if (!handled) {
          read_err_ = handled.error();
          break;
        }
      }
    }
    if (out > 0) co_return out;
    if (read_err_) co_return Fail(read_err_);
  }
}

asio::awaitable<Status> WebsocketConn::OnControl(const ws::FrameHeader& h,
                                                 std::vector<uint8_t> payload) {
  if (h.opcode == uint8_t(ws::Opcode::kPing)) {
    auto pong = WriteControl(ws::Opcode::kPong, std::move(payload));
    co_return co_await std::move(pong);
  }
  if (h.opcode != uint8_t(ws::Opcode::kClose)) co_return Status{};  // a pong
  auto status = ws::ParseClosePayload(payload);
  uint16_t code = status ? status->code : ws::kCloseProtocolError;
  // The reply echoes the code, as the standard asks of the side that did
  // not start closing.
  std::vector<uint8_t> reply;
  if (code != ws::kCloseNoStatus) reply = ws::ClosePayload(code);
  auto answer = WriteControl(ws::Opcode::kClose, std::move(reply));
  (void)co_await std::move(answer);
  if (!status) co_return Fail(Errorf("websocket error: {}", status.error().Message()));
  if (code == ws::kCloseNormal || code == ws::kCloseNoStatus) co_return Fail(ErrEOF());
  co_return Fail(Errorf("websocket: close {} {}", code, status->reason));
}

asio::awaitable<Status> WebsocketConn::WriteControl(ws::Opcode op, std::vector<uint8_t> payload) {
  std::optional<ws::MaskKey> key;
  if (client_) key = NewMaskKey();
  auto frame = ws::EncodeFrame(op, true, payload, key);
  auto lock = write_mu_.Lock();
  auto guard = co_await std::move(lock);
  if (!guard) co_return Fail(guard.error());
  auto write = inner_->Write(std::as_bytes(std::span(frame)));
  auto written = co_await std::move(write);
  if (!written) co_return Fail(written.error());
  co_return Status{};
}

asio::awaitable<Result<size_t>> WebsocketConn::Write(std::span<const std::byte> p) {
  if (closed_.load()) co_return Fail(ErrClosed());
  auto self = shared_from_this();
  std::optional<ws::MaskKey> key;
  if (client_) key = NewMaskKey();
  size_t head = ws::HeaderSize(p.size(), client_);
  auto buf = common::buf::Buffer::New(head + p.size());
  auto room = buf.Extend(head + p.size());
  auto frame = std::span(reinterpret_cast<uint8_t*>(room.data()), room.size());
  ws::PutHeader(frame, ws::Opcode::kBinary, true, p.size(), key);
  if (!p.empty()) std::memcpy(frame.data() + head, p.data(), p.size());
  if (key) ws::MaskInPlace(frame.subspan(head), *key, 0);
  auto lock = write_mu_.Lock();
  auto guard = co_await std::move(lock);
  if (!guard) co_return Fail(guard.error());
  auto write = inner_->WriteBuffer(std::move(buf));
  auto written = co_await std::move(write);
  if (!written) co_return Fail(written.error());
  co_return p.size();
}

asio::awaitable<Status> WebsocketConn::WriteBuffer(common::buf::Buffer buf) {
  if (closed_.load()) co_return Fail(ErrClosed());
  size_t len = buf.Len();
  size_t head = ws::HeaderSize(len, client_);
  if (buf.Headroom() < head) {
    auto write = Write(buf.Bytes());
    auto written = co_await std::move(write);
    buf.Release();
    if (!written) co_return Fail(written.error());
    co_return Status{};
  }
  auto self = shared_from_this();
  std::optional<ws::MaskKey> key;
  if (client_) key = NewMaskKey();
  auto payload = std::span(reinterpret_cast<uint8_t*>(buf.Bytes().data()), len);
  if (key) ws::MaskInPlace(payload, *key, 0);
  auto hdr = buf.ExtendHeader(head);
  ws::PutHeader(std::span(reinterpret_cast<uint8_t*>(hdr.data()), head), ws::Opcode::kBinary, true,
                len, key);
  auto lock = write_mu_.Lock();
  auto guard = co_await std::move(lock);
  if (!guard) co_return Fail(guard.error());
  auto write = inner_->WriteBuffer(std::move(buf));
  co_return co_await std::move(write);
}

// Sends the close frame in a task of its own, since Close never waits: when
// a data frame is being written the close frame would have to queue behind
// it, so the connection is then closed at once instead.
asio::awaitable<void> SendCloseAndClose(std::shared_ptr<net::Conn> inner,
                                        lib::runtime::LockGuard guard, bool client, uint16_t code) {
  std::optional<ws::MaskKey> key;
  if (client) key = NewMaskKey();
  auto frame = ws::EncodeFrame(ws::Opcode::kClose, true, ws::ClosePayload(code), key);
  (void)inner->SetWriteDeadline(net::DeadlineClock::now() + kCloseWriteTimeout);
  auto write = inner->Write(std::as_bytes(std::span(frame)));
  (void)co_await std::move(write);
  guard.Unlock();
  (void)inner->Close();
}

Status WebsocketConn::Close() {
  CloseWith(ws::kCloseNormal);
  return {};
}

void WebsocketConn::CloseWith(uint16_t code) {
  if (closed_.exchange(true)) return;
  auto guard = write_mu_.TryLock();
  if (!guard) {
    (void)inner_->Close();
    return;
  }
  lib::runtime::Spawn(inner_->Executor(),
                      SendCloseAndClose(inner_, std::move(guard), client_, code));
}

}  // namespace

std::shared_ptr<net::Conn> NewWebsocketConn(std::shared_ptr<net::Conn> conn, bool client) {
  return std::make_shared<WebsocketConn>(std::move(conn), client);
}

}  // namespace tarvok::transport::vmess::detail

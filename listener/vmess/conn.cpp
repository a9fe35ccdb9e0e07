#include "listener/vmess/conn.h"

#include <algorithm>
#include <bit>
#include <cstring>

#include "common/net/read_waiter.h"

namespace tarvok::listener::vmess {

namespace {

namespace asio = boost::asio;
namespace net = common::net;
namespace vm = lib::vmess;
using lib::runtime::ErrEOF;
using lib::runtime::Fail;
using lib::runtime::Result;
using lib::runtime::Status;

// What both shapes share: the session, the inner connection and the reading
// of body pieces.
class Body {
 public:
  Body(std::shared_ptr<net::Conn> conn, vm::ServerSession session, std::vector<uint8_t> rest)
      : conn_(std::move(conn)), session_(std::move(session)) {
    if (!rest.empty()) session_.RequestBody().Feed(rest);
  }

  // The next piece's bytes; ErrEOF() after the client's end of body or its
  // end of stream. Reader side only.
  asio::awaitable<Result<std::vector<uint8_t>>> NextPiece() {
    std::array<std::byte, 16 * 1024> chunk;
    for (;;) {
      if (ended_) co_return Fail(ErrEOF());
      auto piece = session_.RequestBody().Next();
      if (!piece) co_return Fail(piece.error());
      if (*piece) {
        if ((*piece)->end) {
          ended_ = true;
          co_return Fail(ErrEOF());
        }
        co_return std::vector<uint8_t>((*piece)->data.begin(), (*piece)->data.end());
      }
      auto reading = conn_->Read(chunk);
      auto n = co_await std::move(reading);
      if (!n) co_return Fail(n.error());
      session_.RequestBody().Feed(
          std::span(reinterpret_cast<const uint8_t*>(chunk.data()), *n));
    }
  }

  // Every whole chunk at hand that fits buf (see vm::TakeDecoded). Reader
  // side only.
  Result<size_t> TakeBuffered(std::span<std::byte> buf) {
    return vm::TakeDecoded(pending_, ended_, false, buf, [this] { return session_.RequestBody().Next(); });
  }

  // Reads what the client sent straight into the opener's buffer. The read
  // doubles from a small one while reads fill it, so a bulk upload takes
  // many chunks per read (each read costs the kernel a window update to
  // the client, each hand-on a send downstream), and falls back once reads
  // bring far less, so a connection that goes quiet holds little. Only
  // when nothing decoded is pending. Reader side only.
  asio::awaitable<Status> Fill() {
    std::span<uint8_t> room = session_.RequestBody().Prepare(read_size_);
    auto reading = conn_->Read(std::as_writable_bytes(room));
    auto n = co_await std::move(reading);
    if (!n) {
      session_.RequestBody().Commit(0);
      co_return Fail(n.error());
    }
    session_.RequestBody().Commit(*n);
    if (*n == read_size_) {
      read_size_ = std::min(2 * read_size_, kMaxReadSize);
    } else if (8 * *n < read_size_) {
      read_size_ = std::max(kFirstReadSize, std::bit_ceil(2 * *n));
    }
    co_return Status();
  }

  bool ended() const { return ended_; }

  // Whether a read may find input without waiting for the client: decoded
  // bytes, fed bytes not yet decoded (perhaps only part of a chunk) or input
  // at the inner connection.
  bool InputAtHand() {
    if (InputHere()) return true;
    auto* waiter = net::CapabilityCast<net::ReadWaiter>(conn_.get());
    return waiter != nullptr && waiter->InputAtHand();
  }

  // Waits for the client without a buffer: the opener's (grown by a bulk
  // upload) goes back. The read size stays: a bulk upload catches the
  // reader up many times a second, and starting each time from a small
  // read would cost several reads and regrowths before reads are large
  // again; after a real pause the first read's short count shrinks it.
  // Reader side only.
  asio::awaitable<Status> WaitRead() {
    if (InputHere()) co_return Status{};
    auto* waiter = net::CapabilityCast<net::ReadWaiter>(conn_.get());
    if (waiter == nullptr || waiter->InputAtHand()) co_return Status{};
    session_.RequestBody().ReleaseInput();
    auto waiting = waiter->WaitRead();
    auto ready = co_await std::move(waiting);
    co_return ready;
  }

  // Seals payload (the response header first) and writes it. Writer side
  // only.
  asio::awaitable<Status> Send(std::span<const std::byte> payload) {
    std::vector<uint8_t> out;
    if (!header_sent_) {
      out = session_.SealResponseHeader();
      header_sent_ = true;
    }
    if (Status st = session_.ResponseBody().Seal(
            std::span(reinterpret_cast<const uint8_t*>(payload.data()), payload.size()), out);
        !st) {
      co_return Fail(st.error());
    }
    auto writing = conn_->Write(std::as_bytes(std::span(out)));
    auto n = co_await std::move(writing);
    if (!n) co_return Fail(n.error());
    co_return Status();
  }

  const std::shared_ptr<net::Conn>& inner() const { return conn_; }

 private:
  // Decoded bytes, fed bytes not yet decoded, or the end already seen.
  bool InputHere() {
    return !pending_.empty() || ended_ || session_.RequestBody().Buffered() > 0;
  }

  static constexpr size_t kFirstReadSize = 2048;
  static constexpr size_t kMaxReadSize = 256 * 1024;

  std::shared_ptr<net::Conn> conn_;
  vm::ServerSession session_;
  std::span<const uint8_t> pending_;  // reader side: the rest of a piece
  size_t read_size_ = kFirstReadSize;  // reader side
  bool ended_ = false;                // reader side
  bool header_sent_ = false;  // writer side
};

class ServerConn final : public net::Conn,
                         public net::WriteCloser,
                         public net::OwnDeadlines,
                         public net::ReadWaiter {
 public:
  explicit ServerConn(std::unique_ptr<Body> body) : body_(std::move(body)) {}

  // A read hands on every whole chunk already decoded that fits, so a
  // client writing small chunks costs one write downstream per arrival,
  // not one per chunk.
  asio::awaitable<Result<size_t>> Read(std::span<std::byte> buf) override {
    if (buf.empty()) co_return size_t{0};
    for (;;) {
      auto taken = body_->TakeBuffered(buf);
      if (!taken) co_return Fail(taken.error());
      if (*taken > 0) co_return *taken;
      if (body_->ended()) co_return Fail(ErrEOF());
      auto filling = body_->Fill();
      auto st = co_await std::move(filling);
      if (!st) co_return Fail(st.error());
    }
  }

  asio::awaitable<Status> WaitRead() override {
    auto waiting = body_->WaitRead();
    auto st = co_await std::move(waiting);
    co_return st;
  }
  bool InputAtHand() override { return body_->InputAtHand(); }

  asio::awaitable<Result<size_t>> Write(std::span<const std::byte> buf) override {
    if (buf.empty()) co_return size_t(0);
    auto sending = body_->Send(buf);
    auto st = co_await std::move(sending);
    if (!st) co_return Fail(st.error());
    co_return buf.size();
  }

  // The stream's end is the inner connection's end: peers read an end of
  // stream at a chunk boundary as the end of the body.
  Status CloseWrite() override {
    auto* wc = net::FindCapability<net::WriteCloser>(body_->inner().get());
    return wc ? wc->CloseWrite() : Fail("close write not supported");
  }
  Status Close() override { return body_->inner()->Close(); }
  Status SetReadDeadline(net::Deadline t) override { return body_->inner()->SetReadDeadline(t); }
  Status SetWriteDeadline(net::Deadline t) override { return body_->inner()->SetWriteDeadline(t); }
  net::Address LocalAddr() const override { return body_->inner()->LocalAddr(); }
  net::Address RemoteAddr() const override { return body_->inner()->RemoteAddr(); }
  asio::any_io_executor Executor() const override { return body_->inner()->Executor(); }
  net::Endpoint* Upstream() const override { return body_->inner().get(); }

 private:
  std::unique_ptr<Body> body_;
};

class ServerPacketConn final : public net::PacketConn {
 public:
  ServerPacketConn(std::unique_ptr<Body> body, net::Address destination)
      : body_(std::move(body)), destination_(std::move(destination)) {}

  asio::awaitable<Result<net::PacketInfo>> ReadFrom(std::span<std::byte> buf) override {
    auto next = body_->NextPiece();
    auto piece = co_await std::move(next);
    if (!piece) co_return Fail(piece.error());
    const size_t k = std::min(buf.size(), piece->size());
    std::memcpy(buf.data(), piece->data(), k);
    co_return net::PacketInfo{.size = k, .from = destination_};
  }

  asio::awaitable<Result<size_t>> WriteTo(std::span<const std::byte> buf, net::Address) override {
    auto sending = body_->Send(buf);
    auto st = co_await std::move(sending);
    if (!st) co_return Fail(st.error());
    co_return buf.size();
  }

  Status Close() override { return body_->inner()->Close(); }
  Status SetReadDeadline(net::Deadline t) override { return body_->inner()->SetReadDeadline(t); }
  Status SetWriteDeadline(net::Deadline t) override { return body_->inner()->SetWriteDeadline(t); }
  net::Address LocalAddr() const override { return body_->inner()->LocalAddr(); }
  asio::any_io_executor Executor() const override { return body_->inner()->Executor(); }
  net::Endpoint* Upstream() const override { return body_->inner().get(); }

 private:
  std::unique_ptr<Body> body_;
  const net::Address destination_;
};

}  // namespace

std::shared_ptr<net::Conn> NewServerConn(std::shared_ptr<net::Conn> conn, vm::ServerSession session,
                                         std::vector<uint8_t> rest) {
  return std::make_shared<ServerConn>(
      std::make_unique<Body>(std::move(conn), std::move(session), std::move(rest)));
}

std::shared_ptr<net::PacketConn> NewServerPacketConn(std::shared_ptr<net::Conn> conn,
                                                     vm::ServerSession session,
                                                     std::vector<uint8_t> rest) {
  // The request's destination is what every datagram reports as its source.
  const vm::RequestHeader& h = session.Request();
  net::Address destination =
      h.address.IsDomain() ? net::Address::Domain("udp", h.address.domain, h.address.port)
                           : net::Address::IP("udp", h.address.ip.Unmap(), h.address.port);
  return std::make_shared<ServerPacketConn>(
      std::make_unique<Body>(std::move(conn), std::move(session), std::move(rest)),
      std::move(destination));
}

}  // namespace tarvok::listener::vmess

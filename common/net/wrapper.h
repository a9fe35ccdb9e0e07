// A stream wrapper that forwards every operation to the connection it wraps,
// the same for packet connections, and the forwarding part of a packet
// connection carried over a stream.
// Wrappers derive from it and redefine only what they change; the replaceable
// flags default to false, so a wrapper is bypassed only when it says so. The
// buffer operations are forwarded too, so a wrapper that changes reading
// (writing) redefines ReadBuffer (WriteBuffer) along with Read (Write).
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "common/net/conn.h"

namespace tarvok::common::net {

class ConnWrapper : public Conn {
 public:
  explicit ConnWrapper(std::shared_ptr<Conn> inner) : inner_(std::move(inner)) {}

  boost::asio::awaitable<Result<size_t>> Read(std::span<std::byte> buf) override {
    return inner_->Read(buf);
  }
  boost::asio::awaitable<Result<size_t>> Write(std::span<const std::byte> buf) override {
    return inner_->Write(buf);
  }
  boost::asio::awaitable<Status> ReadBuffer(buf::Buffer* buf) override {
    return inner_->ReadBuffer(buf);
  }
  boost::asio::awaitable<Status> WriteBuffer(buf::Buffer buf) override {
    return inner_->WriteBuffer(std::move(buf));
  }
  Status Close() override { return inner_->Close(); }
  Address LocalAddr() const override { return inner_->LocalAddr(); }
  Address RemoteAddr() const override { return inner_->RemoteAddr(); }
  Status SetDeadline(Deadline t) override { return inner_->SetDeadline(t); }
  Status SetReadDeadline(Deadline t) override { return inner_->SetReadDeadline(t); }
  Status SetWriteDeadline(Deadline t) override { return inner_->SetWriteDeadline(t); }
  boost::asio::any_io_executor Executor() const override { return inner_->Executor(); }
  Endpoint* Upstream() const override { return inner_.get(); }

  const std::shared_ptr<Conn>& Inner() const { return inner_; }

 protected:
  std::shared_ptr<Conn> inner_;
};

// The same for packet connections.
class PacketConnWrapper : public PacketConn {
 public:
  explicit PacketConnWrapper(std::shared_ptr<PacketConn> inner) : inner_(std::move(inner)) {}

  boost::asio::awaitable<Result<PacketInfo>> ReadFrom(std::span<std::byte> buf) override {
    return inner_->ReadFrom(buf);
  }
  boost::asio::awaitable<Result<size_t>> WriteTo(std::span<const std::byte> buf,
                                                  Address to) override {
    return inner_->WriteTo(buf, std::move(to));
  }
  boost::asio::awaitable<Result<Address>> ReadPacket(buf::Buffer* buf) override {
    return inner_->ReadPacket(buf);
  }
  boost::asio::awaitable<Status> WritePacket(buf::Buffer buf, Address to) override {
    return inner_->WritePacket(std::move(buf), std::move(to));
  }
  Status Close() override { return inner_->Close(); }
  Address LocalAddr() const override { return inner_->LocalAddr(); }
  Status SetDeadline(Deadline t) override { return inner_->SetDeadline(t); }
  Status SetReadDeadline(Deadline t) override { return inner_->SetReadDeadline(t); }
  Status SetWriteDeadline(Deadline t) override { return inner_->SetWriteDeadline(t); }
  boost::asio::any_io_executor Executor() const override { return inner_->Executor(); }
  Endpoint* Upstream() const override { return inner_.get(); }

  const std::shared_ptr<PacketConn>& Inner() const { return inner_; }

 protected:
  std::shared_ptr<PacketConn> inner_;
};

// What a packet connection carried over one stream (UDP over TCP, the
// VLESS, VMess, XUDP and Trojan packet forms) forwards to that stream:
// everything but its own reads and writes of datagrams. Base is PacketConn
// or one of its extensions; Stream is Conn, or the stream's own type where
// the wrapper needs more of it.
template <typename Base = PacketConn, typename Stream = Conn>
class StreamPacketBase : public Base {
 public:
  explicit StreamPacketBase(std::shared_ptr<Stream> stream) : stream_(std::move(stream)) {}

  Status Close() override { return stream_->Close(); }
  Address LocalAddr() const override { return stream_->LocalAddr(); }
  Status SetDeadline(Deadline t) override { return stream_->SetDeadline(t); }
  Status SetReadDeadline(Deadline t) override { return stream_->SetReadDeadline(t); }
  Status SetWriteDeadline(Deadline t) override { return stream_->SetWriteDeadline(t); }
  boost::asio::any_io_executor Executor() const override { return stream_->Executor(); }
  Endpoint* Upstream() const override { return stream_.get(); }

 protected:
  std::shared_ptr<Stream> stream_;
};

// Writes head and then body as one write of c, through a pooled buffer: for
// wrappers whose request or response header leaves with the first bytes.
boost::asio::awaitable<Status> WriteJoined(Conn& c, std::span<const std::byte> head,
                                           std::span<const std::byte> body);

// A client stream whose request header leaves in front of the first bytes
// written, in one write: in the buffer's headroom when it has room, else
// joined by copy. Until then the handshake is owed, so the dispatcher may
// wait for the client's first bytes before it writes (an empty write sends
// the header alone); after it the header's memory goes and the copy skips
// this wrapper. The reading side is the derived wrapper's.
class HeaderFirstConn : public ConnWrapper, public EarlyConn {
 public:
  HeaderFirstConn(std::shared_ptr<Conn> inner, std::vector<uint8_t> header)
      : ConnWrapper(std::move(inner)), header_(std::move(header)) {}

  boost::asio::awaitable<Result<size_t>> Write(std::span<const std::byte> buf) override;
  boost::asio::awaitable<Status> WriteBuffer(buf::Buffer buf) override;

  bool WriterReplaceable() const override { return sent_; }
  bool NeedHandshake() const override { return !sent_; }

 private:
  void Sent();

  std::vector<uint8_t> header_;
  bool sent_ = false;  // touched by the writing direction only
};

}  // namespace tarvok::common::net

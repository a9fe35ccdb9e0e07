#include "transport/shadowsocks/ss2022/conn.h"

#include <cstring>
#include <mutex>
#include <string>
#include <unordered_map>

#include "transport/shadowsocks/core/cipher.h"

namespace tarvok::transport::shadowsocks::ss2022 {

namespace {

namespace asio = boost::asio;
namespace net = common::net;
using lib::runtime::Fail;

class ClientPacketConn final : public net::PacketConn {
 public:
  ClientPacketConn(std::shared_ptr<net::PacketConn> conn, std::shared_ptr<const Method> method,
                   Clock clock)
      : conn_(std::move(conn)), packets_(std::move(method), std::move(clock)) {}

  asio::awaitable<Result<net::PacketInfo>> ReadFrom(std::span<std::byte> buf) override {
    auto& packet = rbuf_;
    if (packet.empty()) packet.resize(core::kMaxPacketSize);
    for (;;) {
      auto reading = conn_->ReadFrom(std::as_writable_bytes(std::span(packet)));
      auto got = co_await std::move(reading);
      if (!got) co_return Fail(got.error());
      auto plain = packets_.Unpack(std::span(packet).first(got->size));
      if (!plain) continue;  // forged, stale or replayed: not the server's
      net::PacketInfo info;
      info.size = std::min(buf.size(), plain->size());
      std::memcpy(buf.data(), plain->data(), info.size);
      info.from = std::move(got->from);
      co_return info;
    }
  }

  asio::awaitable<Result<size_t>> WriteTo(std::span<const std::byte> b, net::Address to) override {
    std::vector<uint8_t> out(core::kMaxPacketSize);
    auto packed =
        packets_.Pack(out, std::span(reinterpret_cast<const uint8_t*>(b.data()), b.size()));
    if (!packed) co_return Fail(packed.error());
    auto writing = conn_->WriteTo(std::as_bytes(*packed), std::move(to));
    auto sent = co_await std::move(writing);
    if (!sent) co_return Fail(sent.error());
    co_return b.size();
  }

  Status Close() override { return conn_->Close(); }
  net::Address LocalAddr() const override { return conn_->LocalAddr(); }
  Status SetDeadline(net::Deadline t) override { return conn_->SetDeadline(t); }
  Status SetReadDeadline(net::Deadline t) override { return conn_->SetReadDeadline(t); }
  Status SetWriteDeadline(net::Deadline t) override { return conn_->SetWriteDeadline(t); }
  asio::any_io_executor Executor() const override { return conn_->Executor(); }
  net::Endpoint* Upstream() const override { return conn_.get(); }

 private:
  std::shared_ptr<net::PacketConn> conn_;
  ClientPackets packets_;
  std::vector<uint8_t> rbuf_;
};

class ServerPacketConn final : public net::PacketConn {
 public:
  // A bound on the senders remembered, as on the sessions themselves.
  static constexpr size_t kMaxSenders = 4096;

  ServerPacketConn(std::shared_ptr<net::PacketConn> conn, std::shared_ptr<const ServerConfig> config)
      : conn_(std::move(conn)), packets_(std::move(config), kMaxSenders) {}

  asio::awaitable<Result<net::PacketInfo>> ReadFrom(std::span<std::byte> buf) override {
    if (rbuf_.empty()) rbuf_.resize(core::kMaxPacketSize);
    auto reading = conn_->ReadFrom(std::as_writable_bytes(std::span(rbuf_)));
    auto got = co_await std::move(reading);
    if (!got) co_return Fail(got.error());
    auto recv = packets_.Unpack(std::span(rbuf_).first(got->size));
    if (!recv) co_return Fail(recv.error());
    {
      std::lock_guard lock(mu_);
      if (senders_.size() >= kMaxSenders && !senders_.contains(got->from.String())) senders_.clear();
      senders_[got->from.String()] = recv->client_session;
    }
    net::PacketInfo info;
    info.size = std::min(buf.size(), recv->plaintext.size());
    std::memcpy(buf.data(), recv->plaintext.data(), info.size);
    info.from = std::move(got->from);
    co_return info;
  }

  asio::awaitable<Result<size_t>> WriteTo(std::span<const std::byte> b, net::Address to) override {
    uint64_t session = 0;
    {
      std::lock_guard lock(mu_);
      auto it = senders_.find(to.String());
      if (it == senders_.end()) co_return Fail(ErrUnknownIdentity());
      session = it->second;
    }
    std::vector<uint8_t> out(core::kMaxPacketSize);
    auto packed = packets_.Pack(
        out, session, std::span(reinterpret_cast<const uint8_t*>(b.data()), b.size()));
    if (!packed) co_return Fail(packed.error());
    auto writing = conn_->WriteTo(std::as_bytes(*packed), std::move(to));
    auto sent = co_await std::move(writing);
    if (!sent) co_return Fail(sent.error());
    co_return b.size();
  }

  Status Close() override { return conn_->Close(); }
  net::Address LocalAddr() const override { return conn_->LocalAddr(); }
  Status SetDeadline(net::Deadline t) override { return conn_->SetDeadline(t); }
  Status SetReadDeadline(net::Deadline t) override { return conn_->SetReadDeadline(t); }
  Status SetWriteDeadline(net::Deadline t) override { return conn_->SetWriteDeadline(t); }
  asio::any_io_executor Executor() const override { return conn_->Executor(); }
  net::Endpoint* Upstream() const override { return conn_.get(); }

 private:
  std::shared_ptr<net::PacketConn> conn_;
  ServerPackets packets_;
  std::vector<uint8_t> rbuf_;
  std::mutex mu_;
  std::unordered_map<std::string, uint64_t> senders_;
};

}  // namespace

std::shared_ptr<net::PacketConn> NewServerPacketConn(std::shared_ptr<net::PacketConn> conn,
                                                     std::shared_ptr<const ServerConfig> config) {
  return std::make_shared<ServerPacketConn>(std::move(conn), std::move(config));
}

std::shared_ptr<net::Conn> NewClientConn(std::shared_ptr<net::Conn> conn,
                                         std::shared_ptr<const Method> method,
                                         std::vector<uint8_t> destination, Clock clock) {
  auto session = std::make_shared<StreamSession>();
  core::EncoderMaker encoder = [method, destination, clock,
                                session]() -> Result<std::unique_ptr<core::Encoder>> {
    return NewClientEncoder(method, destination, clock, session);
  };
  core::DecoderMaker decoder = [method, clock, session] {
    return NewClientDecoder(method, clock, session);
  };
  return core::NewCodecConn(std::move(conn), std::move(encoder), std::move(decoder));
}

std::shared_ptr<net::Conn> NewServerConn(std::shared_ptr<net::Conn> conn,
                                         std::shared_ptr<const ServerConfig> config) {
  auto session = std::make_shared<StreamSession>();
  core::EncoderMaker encoder = [config, session] { return NewServerEncoder(config, session); };
  core::DecoderMaker decoder = [config, session] { return NewServerDecoder(config, session); };
  return core::NewCodecConn(std::move(conn), std::move(encoder), std::move(decoder));
}

std::shared_ptr<net::PacketConn> NewClientPacketConn(std::shared_ptr<net::PacketConn> conn,
                                                     std::shared_ptr<const Method> method,
                                                     Clock clock) {
  return std::make_shared<ClientPacketConn>(std::move(conn), std::move(method), std::move(clock));
}

}  // namespace tarvok::transport::shadowsocks::ss2022

// The frame shared by the packet connections that seal each datagram on its
// own over another packet connection: everything but reading and writing
// passes through to the connection below, reads land in one buffer kept
// between calls, and a sealed datagram goes out whole.
#pragma once

#include <algorithm>
#include <cstring>
#include <memory>
#include <span>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "common/net/conn.h"
#include "lib/runtime/error.h"

namespace tarvok::transport::shadowsocks::core {

class SealedPacketConn : public common::net::PacketConn {
 public:
  explicit SealedPacketConn(std::shared_ptr<common::net::PacketConn> conn) : conn_(std::move(conn)) {}

  lib::runtime::Status Close() override { return conn_->Close(); }
  common::net::Address LocalAddr() const override { return conn_->LocalAddr(); }
  lib::runtime::Status SetDeadline(common::net::Deadline t) override { return conn_->SetDeadline(t); }
  lib::runtime::Status SetReadDeadline(common::net::Deadline t) override {
    return conn_->SetReadDeadline(t);
  }
  lib::runtime::Status SetWriteDeadline(common::net::Deadline t) override {
    return conn_->SetWriteDeadline(t);
  }
  boost::asio::any_io_executor Executor() const override { return conn_->Executor(); }
  common::net::Endpoint* Upstream() const override { return conn_.get(); }

 protected:
  // One datagram as it came from below: its bytes (valid until the next
  // ReadSealed, and free to be opened in place) and its sender.
  struct Sealed {
    std::span<uint8_t> packet;
    common::net::Address from;
  };
  boost::asio::awaitable<lib::runtime::Result<Sealed>> ReadSealed();
  // Sends packet to `to`; on success the n that WriteTo reports (the
  // plaintext's size).
  boost::asio::awaitable<lib::runtime::Result<size_t>> WriteSealed(std::span<const uint8_t> packet,
                                                                   common::net::Address to, size_t n);

  // plain as from's datagram in buf, cut to buf's size.
  static common::net::PacketInfo Deliver(std::span<std::byte> buf, std::span<const uint8_t> plain,
                                         common::net::Address from) {
    common::net::PacketInfo info;
    info.size = std::min(buf.size(), plain.size());
    if (info.size > 0) std::memcpy(buf.data(), plain.data(), info.size);
    info.from = std::move(from);
    return info;
  }
  static std::span<const uint8_t> Plain(std::span<const std::byte> b) {
    return std::span(reinterpret_cast<const uint8_t*>(b.data()), b.size());
  }

 private:
  std::shared_ptr<common::net::PacketConn> conn_;
  std::vector<uint8_t> rbuf_;
};

}  // namespace tarvok::transport::shadowsocks::core

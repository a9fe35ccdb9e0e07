/*
 * Reads a sealed datagram from the connection below into a reused buffer for the caller to open,
 * and sends sealed ones on, handing errors from below to the caller.
 */
#include "transport/shadowsocks/core/packet_conn.h"

#include "transport/shadowsocks/core/codec.h"

namespace tarvok::transport::shadowsocks::core {

boost::asio::awaitable<lib::runtime::Result<SealedPacketConn::Sealed>> SealedPacketConn::ReadSealed() {
  // Allocated on the first read and kept, so a connection that only writes never holds these
  // kMaxPacketSize bytes.
  if (rbuf_.empty()) rbuf_.resize(kMaxPacketSize);
  auto reading = conn_->ReadFrom(std::as_writable_bytes(std::span(rbuf_)));
  auto got = co_await std::move(reading);
  if (!got) co_return lib::runtime::Fail(got.error());
  co_return Sealed{std::span(rbuf_).first(got->size), std::move(got->from)};
}

boost::asio::awaitable<lib::runtime::Result<size_t>> SealedPacketConn::WriteSealed(
    std::span<const uint8_t> packet, common::net::Address to, size_t n) {
  auto writing = conn_->WriteTo(std::as_bytes(packet), std::move(to));
  auto sent = co_await std::move(writing);
  if (!sent) co_return lib::runtime::Fail(sent.error());
  co_return n;
}

}  // namespace tarvok::transport::shadowsocks::core

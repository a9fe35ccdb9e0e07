// Packet connections that lend received datagrams in pooled buffers
// (EnhancePacketConn), so the UDP return path neither copies them nor keeps a
// buffer of its own, plus two wrappers for outbound packet connections: one
// that keeps an owner object alive and one that serialises writes.
#pragma once

#include <cstddef>
#include <memory>
#include <span>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "common/net/conn.h"
#include "common/pool/pool.h"

namespace tarvok::common::net::packet {

// The largest datagram WaitReadFrom delivers; a longer one fails with
// ErrPacketTooLarge() and is dropped, never handed on cut.
inline constexpr size_t kMaxDatagram = 65535;

// "datagram larger than 65535 bytes"
const Error& ErrPacketTooLarge();

// One received datagram in a buffer lent by the connection. The owner gives
// the buffer back with Put (any task may), or by letting the object go; the
// data must not be touched afterwards. An empty datagram holds no buffer.
class LentPacket {
 public:
  LentPacket() = default;
  LentPacket(pool::Bytes storage, size_t size, Address from)
      : storage_(std::move(storage)), size_(size), from_(std::move(from)) {}
  LentPacket(LentPacket&& other) noexcept
      : storage_(std::move(other.storage_)),
        size_(std::exchange(other.size_, 0)),
        from_(std::move(other.from_)) {}
  LentPacket& operator=(LentPacket&& other) noexcept {
    if (this != &other) {
      Put();
      storage_ = std::move(other.storage_);
      size_ = std::exchange(other.size_, 0);
      from_ = std::move(other.from_);
    }
    return *this;
  }
  ~LentPacket() { Put(); }

  std::span<std::byte> Data() const { return storage_.span().first(size_); }
  const Address& From() const { return from_; }
  // Returns the buffer to the pool. Idempotent.
  void Put();

 private:
  pool::Bytes storage_;
  size_t size_ = 0;
  Address from_;
};

class EnhancePacketConn : public PacketConn {
 public:
  // Receives one datagram into a buffer lent by the connection.
  virtual boost::asio::awaitable<Result<LentPacket>> WaitReadFrom() = 0;
};

// A connection that already lends comes back unchanged; any other gets a
// wrapper whose WaitReadFrom reads into a pooled buffer that holds every
// datagram up to kMaxDatagram whole.
std::shared_ptr<EnhancePacketConn> NewEnhancePacketConn(std::shared_ptr<PacketConn> conn);

// Keeps ref alive for as long as the returned connection exists (and during
// every call made through it). Its Upstream is the enhanced connection.
std::shared_ptr<EnhancePacketConn> NewRefPacketConn(std::shared_ptr<PacketConn> conn,
                                                    std::shared_ptr<const void> ref);

// Serialises WriteTo and WritePacket, so writes from several tasks never
// overlap in the wrapped connection; reads, Close and deadlines do not wait
// for a write. Writes cannot bypass it (WriterReplaceable is false).
std::shared_ptr<EnhancePacketConn> NewThreadSafePacketConn(std::shared_ptr<PacketConn> conn);

}  // namespace tarvok::common::net::packet

#include "common/net/packet/packet.h"

#include "lib/runtime/sync.h"

namespace tarvok::common::net::packet {

namespace {

namespace asio = boost::asio;

// Forwards every operation but the lending read to inner_; Inner is either a
// plain packet connection or an enhanced one.
template <class Inner>
class PacketForwarder : public EnhancePacketConn {
 public:
  explicit PacketForwarder(std::shared_ptr<Inner> inner) : inner_(std::move(inner)) {}

  asio::awaitable<Result<PacketInfo>> ReadFrom(std::span<std::byte> buf) override {
    return inner_->ReadFrom(buf);
  }
  asio::awaitable<Result<size_t>> WriteTo(std::span<const std::byte> buf, Address to) override {
    return inner_->WriteTo(buf, std::move(to));
  }
  asio::awaitable<Result<Address>> ReadPacket(buf::Buffer* buf) override {
    return inner_->ReadPacket(buf);
  }
  asio::awaitable<Status> WritePacket(buf::Buffer buf, Address to) override {
    return inner_->WritePacket(std::move(buf), std::move(to));
  }
  Status Close() override { return inner_->Close(); }
  Address LocalAddr() const override { return inner_->LocalAddr(); }
  Status SetDeadline(Deadline t) override { return inner_->SetDeadline(t); }
  Status SetReadDeadline(Deadline t) override { return inner_->SetReadDeadline(t); }
  Status SetWriteDeadline(Deadline t) override { return inner_->SetWriteDeadline(t); }
  asio::any_io_executor Executor() const override { return inner_->Executor(); }
  Endpoint* Upstream() const override { return inner_.get(); }
  bool ReaderReplaceable() const override { return true; }
  bool WriterReplaceable() const override { return true; }

 protected:
  std::shared_ptr<Inner> inner_;
};

// Forwards every operation to an enhanced connection.
class EnhanceForwarder : public PacketForwarder<EnhancePacketConn> {
 public:
  using PacketForwarder::PacketForwarder;

  asio::awaitable<Result<LentPacket>> WaitReadFrom() override { return inner_->WaitReadFrom(); }
};

// Lends pooled buffers over any packet connection. The buffer is one byte
// longer than the longest datagram, so a datagram that fills it must have
// been longer: it is reported instead of being handed on cut.
class EnhanceGeneric final : public PacketForwarder<PacketConn> {
 public:
  using PacketForwarder::PacketForwarder;

  asio::awaitable<Result<LentPacket>> WaitReadFrom() override {
    pool::Bytes storage = pool::Get(int64_t(kMaxDatagram) + 1);
    auto reading = inner_->ReadFrom(storage.span());
    auto got = co_await std::move(reading);
    if (!got) {
      (void)pool::Put(std::move(storage));
      co_return Fail(got.error());
    }
    if (got->size > kMaxDatagram) {
      (void)pool::Put(std::move(storage));
      co_return Fail(ErrPacketTooLarge());
    }
    if (got->size == 0) {
      (void)pool::Put(std::move(storage));
      co_return LentPacket(pool::Bytes(), 0, std::move(got->from));
    }
    co_return LentPacket(std::move(storage), got->size, std::move(got->from));
  }
};

// Holds ref while it lives; each forwarded call runs while the wrapper, and
// so ref, is held by its caller.
class RefPacketConn final : public EnhanceForwarder {
 public:
  RefPacketConn(std::shared_ptr<EnhancePacketConn> inner, std::shared_ptr<const void> ref)
      : EnhanceForwarder(std::move(inner)), ref_(std::move(ref)) {}

 private:
  std::shared_ptr<const void> ref_;
};

class ThreadSafePacketConn final : public EnhanceForwarder {
 public:
  using EnhanceForwarder::EnhanceForwarder;

  asio::awaitable<Result<size_t>> WriteTo(std::span<const std::byte> buf, Address to) override {
    auto locking = access_->Lock();
    auto lock = co_await std::move(locking);
    if (!lock) co_return Fail(lock.error());
    auto writing = inner_->WriteTo(buf, std::move(to));
    co_return co_await std::move(writing);
  }
  asio::awaitable<Status> WritePacket(buf::Buffer buf, Address to) override {
    auto locking = access_->Lock();
    auto lock = co_await std::move(locking);
    if (!lock) co_return Fail(lock.error());
    auto write_packet = inner_->WritePacket(std::move(buf), std::move(to));
    co_return co_await std::move(write_packet);
  }
  bool WriterReplaceable() const override { return false; }

 private:
  // Shared so that a write still holding the lock keeps the mutex alive.
  std::shared_ptr<lib::runtime::AsyncMutex> access_ = std::make_shared<lib::runtime::AsyncMutex>();
};

}  // namespace

const Error& ErrPacketTooLarge() {
  static const Error& e = *new Error(Error::Sentinel("datagram larger than 65535 bytes"));
  return e;
}

void LentPacket::Put() {
  size_ = 0;
  if (storage_.capacity() > 0) (void)pool::Put(std::move(storage_));
  storage_ = pool::Bytes();
}

std::shared_ptr<EnhancePacketConn> NewEnhancePacketConn(std::shared_ptr<PacketConn> conn) {
  if (auto enhanced = std::dynamic_pointer_cast<EnhancePacketConn>(conn)) return enhanced;
  return std::make_shared<EnhanceGeneric>(std::move(conn));
}

std::shared_ptr<EnhancePacketConn> NewRefPacketConn(std::shared_ptr<PacketConn> conn,
                                                    std::shared_ptr<const void> ref) {
  return std::make_shared<RefPacketConn>(NewEnhancePacketConn(std::move(conn)), std::move(ref));
}

std::shared_ptr<EnhancePacketConn> NewThreadSafePacketConn(std::shared_ptr<PacketConn> conn) {
  return std::make_shared<ThreadSafePacketConn>(NewEnhancePacketConn(std::move(conn)));
}

}  // namespace tarvok::common::net::packet

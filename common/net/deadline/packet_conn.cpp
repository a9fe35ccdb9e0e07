/*
 * Gives packet connections a read deadline by running the real read in the background while the
 * caller waits. ReadFrom, ReadPacket and WaitReadFrom all go through Emulated, which asks slot_
 * whether to take a kept datagram, fail, or read the wrapped connection directly. Background
 * stores its datagram or error as a LentPacket result, one form that each kind of read can use,
 * whichever kind started it. Writes, Close, addresses and the other deadlines are forwarded. The
 * factories pick the lending or the plain wrapper.
 */
#include "common/net/deadline/packet_conn.h"

#include <cstring>
#include <optional>

#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/net/deadline/read_slot.h"
#include "lib/runtime/runtime.h"

namespace tarvok::common::net::deadline {

namespace {

namespace asio = boost::asio;
using lib::runtime::ErrCanceled;
using lib::runtime::ErrTimeout;
using packet::LentPacket;

// The emulation shared by both wrapper kinds. Base is PacketConn or
// packet::EnhancePacketConn.
template <typename Base>
class PacketDeadlineConn : public Base,
                           public OwnDeadlines,
                           public std::enable_shared_from_this<PacketDeadlineConn<Base>> {
 public:
  explicit PacketDeadlineConn(std::shared_ptr<Base> inner) : inner_(std::move(inner)) {}

  asio::awaitable<Result<PacketInfo>> ReadFrom(std::span<std::byte> buf) override {
    // Used only for a direct read, where the data lands in the caller's buffer without a copy. On
    // the background path the datagram is copied out below.
    auto reading = Emulated(buf.size(), false, [buf](std::shared_ptr<Base> c) {
      return c->ReadFrom(buf);
    });
    auto got = co_await std::move(reading);
    if (got.direct) co_return std::move(*got.direct);
    if (!got.packet) co_return Fail(got.packet.error());
    auto data = got.packet->Data();
    // A datagram of 100 bytes read into a buffer of 30 gives n = 30; the other 70 go away with the
    // packet.
    size_t n = std::min(data.size(), buf.size());
    // An empty datagram or buffer may come with a null pointer, which memcpy does not allow even
    // for zero bytes.
    if (n > 0) std::memcpy(buf.data(), data.data(), n);
    co_return PacketInfo{n, got.packet->From()};
  }

  asio::awaitable<Result<Address>> ReadPacket(buf::Buffer* buf) override {
    auto reading = Emulated(buf->FreeLen(), false, [buf](std::shared_ptr<Base> c) {
      return PacketInfoOf(c, buf);
    });
    auto got = co_await std::move(reading);
    if (got.direct) {
      // The direct answer holds a Result of its own, so its error must be checked before the
      // address is taken out.
      if (!*got.direct) co_return Fail(got.direct->error());
      co_return std::move((*got.direct)->from);
    }
    if (!got.packet) co_return Fail(got.packet.error());
    auto data = got.packet->Data();
    size_t n = std::min(data.size(), buf->FreeLen());
    // Extend makes room for n bytes at the end of the buffer, so what it already holds stays in
    // front of the datagram.
    if (n > 0) std::memcpy(buf->Extend(n).data(), data.data(), n);
    co_return got.packet->From();
  }

  asio::awaitable<Result<size_t>> WriteTo(std::span<const std::byte> buf, Address to) override {
    return inner_->WriteTo(buf, std::move(to));
  }
  asio::awaitable<Status> WritePacket(buf::Buffer buf, Address to) override {
    return inner_->WritePacket(std::move(buf), std::move(to));
  }
  Status Close() override { return inner_->Close(); }
  Address LocalAddr() const override { return inner_->LocalAddr(); }
  Status SetDeadline(Deadline t) override { return inner_->SetDeadline(t); }
  Status SetWriteDeadline(Deadline t) override { return inner_->SetWriteDeadline(t); }
  asio::any_io_executor Executor() const override { return inner_->Executor(); }
  Endpoint* Upstream() const override { return inner_.get(); }

  Status SetReadDeadline(Deadline t) override {
    // True from the slot means that the wrapped connection has to enforce this deadline. Otherwise
    // the slot has dealt with it and the wrapped connection is not told.
    if (slot_.SetReadDeadline(t)) return inner_->SetReadDeadline(t);
    return {};
  }

  bool ReaderReplaceable() const override { return slot_.ReaderReplaceable(); }
  bool WriterReplaceable() const override { return true; }

 protected:
  // What a read got: the wrapped connection's own answer when it was read
  // directly, else a datagram (or error) from the background read.
  struct Got {
    // Set only by a direct read that does not lend. The callers test it first, since packet then
    // still holds its empty default.
    std::optional<Result<PacketInfo>> direct;
    Result<LentPacket> packet = LentPacket();
    // Set only by a direct lending read, and so looked at only by WaitReadFrom.
    std::optional<Result<LentPacket>> direct_lent;
  };

  // ReadPacket of the wrapped connection, reported like ReadFrom.
  static asio::awaitable<Result<PacketInfo>> PacketInfoOf(std::shared_ptr<Base> c,
                                                          buf::Buffer* buf) {
    size_t before = buf->Len();
    auto read_packet = c->ReadPacket(buf);
    auto from = co_await std::move(read_packet);
    if (!from) co_return Fail(from.error());
    // The size is the growth of the buffer, so earlier contents do not count: a length of 5 before
    // and 17 after gives 12.
    co_return PacketInfo{buf->Len() - before, std::move(*from)};
  }

  // The procedure every read follows. direct_read reads the wrapped
  // connection straight into the caller's buffer; lend makes the background
  // read a lending one (WaitReadFrom) instead of a read of `size` bytes.
  template <typename Direct>
  asio::awaitable<Got> Emulated(size_t size, bool lend, Direct direct_read) {
    Got got;
    auto take = [&got](Result<LentPacket>& r) {
      got.packet = std::move(r);
      // One read always uses up the whole result, even if the caller's buffer is too small for it,
      // so no part of a datagram shows up as the next one.
      return true;
    };
    auto start = [this, size, lend](asio::any_io_executor ex) {
      // The spawned task holds a shared pointer to the wrapper, so inner_ and slot_ outlive a
      // caller that has timed out and let go. A lending read brings its own storage and needs no
      // size.
      lib::runtime::Spawn(ex, Background(this->shared_from_this(), lend ? 0 : size, lend));
    };
    auto acquire = slot_.Acquire(take, start);
    detail::ReadStep step = co_await std::move(acquire);
    switch (step) {
      case detail::ReadStep::kTaken:
        co_return got;
      case detail::ReadStep::kTimeout:
        got.packet = Fail(ErrTimeout());
        co_return got;
      case detail::ReadStep::kCanceled:
        got.packet = Fail(ErrCanceled());
        co_return got;
      case detail::ReadStep::kDirect:
        break;
    }
    if (lend) {
      auto lent = LendFrom(inner_);
      got.direct_lent = co_await std::move(lent);
    } else {
      auto read = direct_read(inner_);
      got.direct = co_await std::move(read);
    }
    // Tells the slot that the direct read it allowed has ended; this must follow the await,
    // whether the read succeeded or failed.
    slot_.DirectDone();
    co_return got;
  }

  static asio::awaitable<Result<LentPacket>> LendFrom(std::shared_ptr<Base> c) {
    // Decided at compile time, because a plain PacketConn base need not have WaitReadFrom and the
    // call would not compile for it.
    if constexpr (std::is_base_of_v<packet::EnhancePacketConn, Base>) {
      auto wait_read_from = c->WaitReadFrom();
      co_return co_await std::move(wait_read_from);
    } else {
      co_return Fail("packet connection does not lend buffers");
    }
  }

  static asio::awaitable<void> Background(std::shared_ptr<PacketDeadlineConn> self, size_t size,
                                          bool lend) {
    Result<LentPacket> r = LentPacket();
    if (lend) {
      auto lend_from = LendFrom(self->inner_);
      r = co_await std::move(lend_from);
    } else {
      // The storage belongs to this coroutine and not to the reader, whose buffer may be gone when
      // the datagram comes.
      pool::Bytes storage = pool::Get(int64_t(size));
      auto reading = self->inner_->ReadFrom(storage.span());
      auto got = co_await std::move(reading);
      if (got) {
        // The storage moves into the packet together with the size actually read, so the kept
        // datagram owns its bytes until a reader takes it.
        r = LentPacket(std::move(storage), got->size, std::move(got->from));
      } else {
        (void)pool::Put(std::move(storage));
        r = Fail(got.error());
      }
    }
    self->slot_.Deliver(std::move(r));
  }

  std::shared_ptr<Base> inner_;
  detail::ReadSlot<Result<LentPacket>> slot_;
};

// Adds the lending read to the shared emulation. It uses the same slot as the copying reads, so a
// datagram kept by one kind can be taken by the other.
class EnhanceDeadlineConn final : public PacketDeadlineConn<packet::EnhancePacketConn> {
 public:
  using PacketDeadlineConn::PacketDeadlineConn;

  asio::awaitable<Result<LentPacket>> WaitReadFrom() override {
    // With lend set, Emulated reads through LendFrom and does not call this lambda; it is there
    // because the template needs an argument.
    auto reading = Emulated(0, true, [](std::shared_ptr<packet::EnhancePacketConn> c) {
      return c->ReadFrom({});
    });
    auto got = co_await std::move(reading);
    if (got.direct_lent) co_return std::move(*got.direct_lent);
    co_return std::move(got.packet);
  }
};

using NetDeadlineConn = PacketDeadlineConn<PacketConn>;

}  // namespace

std::shared_ptr<PacketConn> NewNetPacketConn(std::shared_ptr<PacketConn> pc) {
  // The choice follows the object's runtime type, so a lending connection passed as a plain
  // PacketConn still keeps WaitReadFrom.
  if (auto e = std::dynamic_pointer_cast<packet::EnhancePacketConn>(pc)) {
    return std::make_shared<EnhanceDeadlineConn>(std::move(e));
  }
  return std::make_shared<NetDeadlineConn>(std::move(pc));
}

std::shared_ptr<packet::EnhancePacketConn> NewEnhancePacketConn(
    std::shared_ptr<packet::EnhancePacketConn> pc) {
  return std::make_shared<EnhanceDeadlineConn>(std::move(pc));
}

}  // namespace tarvok::common::net::deadline

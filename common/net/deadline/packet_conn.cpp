#include "common/net/deadline/packet_conn.h"

#include <cstring>
#include <mutex>
#include <optional>

#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/net/deadline/pipe_deadline.h"
#include "common/net/deadline/waker.h"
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
  explicit PacketDeadlineConn(std::shared_ptr<Base> inner)
      : inner_(std::move(inner)), waker_(detail::Waker::Make()) {
    deadline_.Watch(waker_);
  }

  asio::awaitable<Result<PacketInfo>> ReadFrom(std::span<std::byte> buf) override {
    auto got = co_await Emulated(buf.size(), false, [buf](std::shared_ptr<Base> c) {
      return c->ReadFrom(buf);
    });
    if (got.direct) co_return std::move(*got.direct);
    if (!got.packet) co_return Fail(got.packet.error());
    auto data = got.packet->Data();
    size_t n = std::min(data.size(), buf.size());
    if (n > 0) std::memcpy(buf.data(), data.data(), n);
    co_return PacketInfo{n, got.packet->From()};
  }

  asio::awaitable<Result<Address>> ReadPacket(buf::Buffer* buf) override {
    auto got = co_await Emulated(buf->FreeLen(), false, [buf](std::shared_ptr<Base> c) {
      return PacketInfoOf(c, buf);
    });
    if (got.direct) {
      if (!*got.direct) co_return Fail(got.direct->error());
      co_return std::move((*got.direct)->from);
    }
    if (!got.packet) co_return Fail(got.packet.error());
    auto data = got.packet->Data();
    size_t n = std::min(data.size(), buf->FreeLen());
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
    {
      std::lock_guard lock(mu_);
      if (!disabled_ && in_read_) disabled_ = true;
      if (!disabled_) {
        deadline_.Set(t);
        return {};
      }
    }
    return inner_->SetReadDeadline(t);
  }

  bool ReaderReplaceable() const override {
    std::lock_guard lock(mu_);
    if (slot_ != Slot::kToken) return false;
    return disabled_ || deadline_.Get() == kNoDeadline;
  }
  bool WriterReplaceable() const override { return true; }

 protected:
  // What a read got: the wrapped connection's own answer when it was read
  // directly, else a datagram (or error) from the background read.
  struct Got {
    std::optional<Result<PacketInfo>> direct;
    Result<LentPacket> packet = LentPacket();
    std::optional<Result<LentPacket>> direct_lent;
  };

  // ReadPacket of the wrapped connection, reported like ReadFrom.
  static asio::awaitable<Result<PacketInfo>> PacketInfoOf(std::shared_ptr<Base> c,
                                                          buf::Buffer* buf) {
    size_t before = buf->Len();
    auto from = co_await c->ReadPacket(buf);
    if (!from) co_return Fail(from.error());
    co_return PacketInfo{buf->Len() - before, std::move(*from)};
  }

  // The procedure every read follows. direct_read reads the wrapped
  // connection straight into the caller's buffer; lend makes the background
  // read a lending one (WaitReadFrom) instead of a read of `size` bytes.
  template <typename Direct>
  asio::awaitable<Got> Emulated(size_t size, bool lend, Direct direct_read) {
    for (;;) {
      std::unique_lock lock(mu_);
      if (slot_ == Slot::kResult) {
        Got got;
        got.packet = std::move(*result_);
        result_.reset();
        slot_ = Slot::kToken;
        co_return got;
      }
      if (slot_ == Slot::kToken) {
        bool direct = disabled_;
        if (!direct && deadline_.Get() == kNoDeadline) {
          in_read_ = true;
          direct = true;
        }
        if (direct) {
          bool was_in_read = in_read_;
          lock.unlock();
          Got got;
          if (lend) {
            got.direct_lent = co_await LendFrom(inner_);
          } else {
            got.direct = co_await direct_read(inner_);
          }
          if (was_in_read) {
            std::lock_guard relock(mu_);
            in_read_ = false;
          }
          co_return got;
        }
        if (deadline_.Passed()) co_return TimedOut();
        slot_ = Slot::kRunning;
        lock.unlock();
        auto ex = co_await asio::this_coro::executor;
        auto task = Background(this->shared_from_this(), lend ? 0 : size, lend);
        lib::runtime::Spawn(ex, std::move(task));
        continue;
      }
      if (deadline_.Passed()) co_return TimedOut();
      Deadline dl = deadline_.Get();
      lock.unlock();
      if (co_await waker_->Wait(dl) == detail::Wakeup::kCanceled) {
        Got got;
        got.packet = Fail(ErrCanceled());
        co_return got;
      }
    }
  }

  static asio::awaitable<Result<LentPacket>> LendFrom(std::shared_ptr<Base> c) {
    if constexpr (std::is_base_of_v<packet::EnhancePacketConn, Base>) {
      co_return co_await c->WaitReadFrom();
    } else {
      co_return Fail("packet connection does not lend buffers");
    }
  }

  static Got TimedOut() {
    Got got;
    got.packet = Fail(ErrTimeout());
    return got;
  }

  static asio::awaitable<void> Background(std::shared_ptr<PacketDeadlineConn> self, size_t size,
                                          bool lend) {
    Result<LentPacket> r = LentPacket();
    if (lend) {
      r = co_await LendFrom(self->inner_);
    } else {
      pool::Bytes storage = pool::Get(int64_t(size));
      auto got = co_await self->inner_->ReadFrom(storage.span());
      if (got) {
        r = LentPacket(std::move(storage), got->size, std::move(got->from));
      } else {
        (void)pool::Put(std::move(storage));
        r = Fail(got.error());
      }
    }
    {
      std::lock_guard lock(self->mu_);
      self->result_ = std::move(r);
      self->slot_ = Slot::kResult;
    }
    self->waker_->Wake();
  }

  enum class Slot { kToken, kRunning, kResult };

  std::shared_ptr<Base> inner_;
  mutable std::mutex mu_;
  PipeDeadline deadline_;
  bool disabled_ = false;
  bool in_read_ = false;
  Slot slot_ = Slot::kToken;
  std::optional<Result<LentPacket>> result_;
  std::shared_ptr<detail::Waker> waker_;
};

class EnhanceDeadlineConn final : public PacketDeadlineConn<packet::EnhancePacketConn> {
 public:
  using PacketDeadlineConn::PacketDeadlineConn;

  asio::awaitable<Result<LentPacket>> WaitReadFrom() override {
    auto got = co_await Emulated(0, true, [](std::shared_ptr<packet::EnhancePacketConn> c) {
      return c->ReadFrom({});
    });
    if (got.direct_lent) co_return std::move(*got.direct_lent);
    co_return std::move(got.packet);
  }
};

using NetDeadlineConn = PacketDeadlineConn<PacketConn>;

}  // namespace

std::shared_ptr<PacketConn> NewNetPacketConn(std::shared_ptr<PacketConn> pc) {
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

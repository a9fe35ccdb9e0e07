/*
 * Wraps connections to change one thing about them: serve bytes already read before the stream's
 * own, hold reads until a response check has passed, keep an outside object alive during calls,
 * present a packet connection as a stream with one fixed peer, or add deadlines. Other calls pass
 * to the connection inside, and replaceable flags tell when a direction may bypass a wrapper; the
 * search for native deadlines follows the reader flags downwards. The response wrapper lets
 * several callers wait for one check, using a mutex and wakers. WebSocket masking stands apart and
 * works in place on a byte span.
 */
#include "common/net/wrappers.h"

#include <bit>
#include <cstring>
#include <mutex>

#include <boost/asio/use_awaitable.hpp>

#include "common/net/deadline/conn.h"
#include "common/net/deadline/packet_conn.h"
#include "common/net/deadline/pipe.h"
#include "common/net/deadline/waker.h"

namespace tarvok::common::net {

namespace asio = boost::asio;

// Hands out cached bytes from off_ on, which must not exceed data_.size(). With 10 bytes cached,
// three calls with room for 4 return 4, 4 and 2; the last one frees the cache's memory and resets
// off_.
size_t CachedConn::Take(std::span<std::byte> p) {
  size_t n = std::min(p.size(), data_.size() - off_);
  if (n > 0) std::memcpy(p.data(), data_.data() + off_, n);
  off_ += n;
  if (off_ == data_.size()) {
    data_.clear();
    data_.shrink_to_fit();
    off_ = 0;
  }
  return n;
}

asio::awaitable<Result<size_t>> CachedConn::Read(std::span<std::byte> p) {
  // A read is served from the cache or from the connection, never from both, so it may return less
  // than p holds; it does not wait for the network while cached bytes remain.
  if (off_ < data_.size()) co_return Take(p);
  auto reading = inner_->Read(p);
  co_return co_await std::move(reading);
}

asio::awaitable<Status> CachedConn::ReadBuffer(buf::Buffer* buf) {
  if (off_ < data_.size()) {
    // Take copies into the buffer's free space first, and Extend then counts just the bytes copied
    // as content.
    buf->Extend(Take(buf->FreeBytes()));
    co_return Status{};
  }
  auto reading = inner_->ReadBuffer(buf);
  co_return co_await std::move(reading);
}

std::span<const std::byte> CachedConn::ReadCached() {
  if (off_ >= data_.size()) return {};
  auto view = std::span<const std::byte>(data_).subspan(off_);
  // The view stays valid until the next read, which finds the cache empty.
  off_ = data_.size();
  return view;
}

std::shared_ptr<CachedConn> NewCachedConn(std::shared_ptr<Conn> c, std::vector<std::byte> data) {
  return std::make_shared<CachedConn>(std::move(c), std::move(data));
}

namespace {

// Runs the response check once, on the first Response or read, and gives its outcome to everyone
// who asks. Writes do not wait for it. A failure is kept, so later reads fail with the same error.
class EarlyConnImpl final : public EarlyResponseConn,
                            public std::enable_shared_from_this<EarlyConnImpl> {
 public:
  EarlyConnImpl(std::shared_ptr<Conn> inner, ResponseCheck check)
      : EarlyResponseConn(std::move(inner)), check_(std::move(check)) {}

  asio::awaitable<Status> Response() override {
    // Keeps this object alive while the coroutine is suspended; it needs an owning shared_ptr,
    // which NewEarlyConn provides.
    auto self = shared_from_this();
    std::shared_ptr<deadline::detail::Waker> waker;
    for (;;) {
      {
        std::lock_guard lock(mu_);
        if (state_ == State::kDone) break;
        // The first caller claims the check under the lock; later ones queue a waker. A null waker
        // below therefore means that this caller runs the check, which happens with the lock
        // released because it suspends.
        if (state_ == State::kPending) {
          state_ = State::kRunning;
        } else {
          if (!waker) waker = deadline::detail::Waker::Make();
          waiters_.push_back(waker);
        }
      }
      if (!waker) {
        // Moved into this frame so that the callable, with what it captured, lives until the
        // awaitable it returned has finished.
        auto check = std::move(check_);
        auto calling_check = check();
        auto result = co_await std::move(calling_check);
        std::vector<std::shared_ptr<deadline::detail::Waker>> wake;
        {
          std::lock_guard lock(mu_);
          result_ = result ? Error() : result.error();
          state_ = State::kDone;
          // Taken under the same lock that sets kDone: a waiter is either in this list or sees
          // kDone and does not queue, so no wake-up is lost.
          wake.swap(waiters_);
        }
        for (auto& w : wake) w->Wake();
        break;
      }
      auto woken = waker->Wait(kNoDeadline);
      // Cancelling a waiter ends only its own wait; the check goes on for the others. After a
      // normal wake the loop looks at the state again.
      if (co_await std::move(woken) == deadline::detail::Wakeup::kCanceled) {

        std::lock_guard lock(mu_);
        std::erase(waiters_, waker);
        co_return Fail(lib::runtime::ErrCanceled());
      }
    }
    std::lock_guard lock(mu_);
    if (result_) co_return Fail(result_);
    co_return Status{};
  }

  bool Success() const override {
    std::lock_guard lock(mu_);
    return state_ == State::kDone && !result_;
  }

  asio::awaitable<Result<size_t>> Read(std::span<std::byte> p) override {
    auto response = Response();
    auto ok = co_await std::move(response);
    if (!ok) co_return Fail(ok.error());
    auto reading = inner_->Read(p);
    co_return co_await std::move(reading);
  }

  asio::awaitable<Status> ReadBuffer(buf::Buffer* buf) override {
    auto response = Response();
    auto ok = co_await std::move(response);
    if (!ok) co_return ok;
    auto reading = inner_->ReadBuffer(buf);
    co_return co_await std::move(reading);
  }

  // Reading past this wrapper would skip the check, so it is allowed only after success.
  bool ReaderReplaceable() const override { return Success(); }
  bool ReaderPossiblyReplaceable() const override { return !Success(); }
  bool WriterReplaceable() const override { return true; }

 private:
  enum class State { kPending, kRunning, kDone };

  // Guards state_, result_ and waiters_. check_ is used only by the caller that moved the state to
  // kRunning.
  mutable std::mutex mu_;
  ResponseCheck check_;
  State state_ = State::kPending;
  // Empty means success; meaningful only once the state is kDone.
  Error result_;
  std::vector<std::shared_ptr<deadline::detail::Waker>> waiters_;
};

using Keep = std::shared_ptr<const void>;

// The unnamed Keep is still copied into the coroutine's frame, so it is released only when the
// frame goes.
asio::awaitable<Result<size_t>> ReadHolding(std::shared_ptr<Conn> c, Keep, std::span<std::byte> p) {
  auto reading = c->Read(p);
  co_return co_await std::move(reading);
}
asio::awaitable<Result<size_t>> WriteHolding(std::shared_ptr<Conn> c, Keep,
                                             std::span<const std::byte> p) {
  auto writing = c->Write(p);
  co_return co_await std::move(writing);
}
asio::awaitable<Status> ReadBufferHolding(std::shared_ptr<Conn> c, Keep, buf::Buffer* buf) {
  auto reading = c->ReadBuffer(buf);
  co_return co_await std::move(reading);
}
asio::awaitable<Status> WriteBufferHolding(std::shared_ptr<Conn> c, Keep, buf::Buffer buf) {
  auto writing = c->WriteBuffer(std::move(buf));
  co_return co_await std::move(writing);
}

class RefConn final : public ConnWrapper {
 public:
  RefConn(std::shared_ptr<Conn> inner, std::shared_ptr<const void> ref)
      : ConnWrapper(std::move(inner)), ref_(std::move(ref)) {}

  // Each call's frame holds the reference and the wrapped connection from the
  // moment of the call (awaitables start lazily, so they are parameters), so
  // the reference outlives the call even when the wrapper is dropped meanwhile.
  asio::awaitable<Result<size_t>> Read(std::span<std::byte> p) override {
    return ReadHolding(inner_, ref_, p);
  }
  asio::awaitable<Result<size_t>> Write(std::span<const std::byte> p) override {
    return WriteHolding(inner_, ref_, p);
  }
  asio::awaitable<Status> ReadBuffer(buf::Buffer* buf) override {
    return ReadBufferHolding(inner_, ref_, buf);
  }
  asio::awaitable<Status> WriteBuffer(buf::Buffer buf) override {
    return WriteBufferHolding(inner_, ref_, std::move(buf));
  }
  // The bytes pass unchanged, so both directions may be bypassed; calls made directly on the inner
  // connection do not hold ref_.
  bool ReaderReplaceable() const override { return true; }
  bool WriterReplaceable() const override { return true; }

 private:
  std::shared_ptr<const void> ref_;
};

// Presents a packet connection as a stream tied to one remote address: each Read takes one
// datagram and each Write sends one, so message boundaries stay visible to the caller.
class BindPacketConn final : public Conn {
 public:
  BindPacketConn(std::shared_ptr<PacketConn> pc, Address remote)
      : pc_(std::move(pc)), remote_(std::move(remote)) {}

  asio::awaitable<Result<size_t>> Read(std::span<std::byte> p) override {
    auto reading = pc_->ReadFrom(p);
    auto r = co_await std::move(reading);
    if (!r) co_return Fail(r.error());
    // Only the size is passed on; the sender's address is dropped here.
    co_return r->size;
  }
  asio::awaitable<Result<size_t>> Write(std::span<const std::byte> p) override {
    auto writing = pc_->WriteTo(p, remote_);
    co_return co_await std::move(writing);
  }
  Status Close() override { return pc_->Close(); }
  Address LocalAddr() const override {
    auto a = pc_->LocalAddr();
    if (a.Valid()) return a;
    return Address::IP("udp", lib::netip::Addr::IPv4Unspecified(), 0);
  }
  Address RemoteAddr() const override { return remote_; }
  Status SetDeadline(Deadline t) override { return pc_->SetDeadline(t); }
  Status SetReadDeadline(Deadline t) override { return pc_->SetReadDeadline(t); }
  Status SetWriteDeadline(Deadline t) override { return pc_->SetWriteDeadline(t); }
  asio::any_io_executor Executor() const override { return pc_->Executor(); }
  Endpoint* Upstream() const override { return pc_.get(); }

 private:
  std::shared_ptr<PacketConn> pc_;
  Address remote_;
};

}  // namespace

std::shared_ptr<EarlyResponseConn> NewEarlyConn(std::shared_ptr<Conn> c, ResponseCheck check) {
  return std::make_shared<EarlyConnImpl>(std::move(c), std::move(check));
}

std::shared_ptr<Conn> NewRefConn(std::shared_ptr<Conn> c, std::shared_ptr<const void> ref) {
  return std::make_shared<RefConn>(std::move(c), std::move(ref));
}

std::shared_ptr<Conn> NewBindPacketConn(std::shared_ptr<PacketConn> pc, Address remote) {
  return std::make_shared<BindPacketConn>(std::move(pc), std::move(remote));
}

std::shared_ptr<Conn> NewDeadlineConn(std::shared_ptr<Conn> c) {
  // Looks for a layer with its own deadlines, going down only through layers whose reader may be
  // bypassed. If one is found, c itself is returned with its outer layers intact; a layer that
  // must stay in the read path ends the search, and c is wrapped.
  for (Conn* x = c.get(); x != nullptr;) {
    if (CapabilityCast<OwnDeadlines>(x) != nullptr) return c;
    x = x->ReaderReplaceable() ? CapabilityCast<Conn>(x->Upstream()) : nullptr;
  }
  return deadline::NewConn(std::move(c));
}

bool NeedHandshake(const Endpoint* e) {
  const auto* early = FindCapability<EarlyConn>(e);
  return early != nullptr && early->NeedHandshake();
}

// XORs b in place with the repeating key, least significant byte first, and returns the key
// rotated for the next piece of the same message. With key 0x04030201, five bytes take 01 02 03 04
// 01 and 0x01040302 is returned, so the next piece starts with 02. Applying the same key again
// restores the data.
uint32_t MaskWebSocket(uint32_t key, std::span<std::byte> b) {
  std::byte* p = b.data();
  size_t n = b.size();
  if (n >= 8) {
    // Byte i of the data takes byte (i mod 4) of the key, byte 0 being the
    // least significant, which is the key's in-memory order on little-endian
    // machines; on big-endian ones the word is built byte-swapped.
    uint32_t k = std::endian::native == std::endian::little ? key : std::byteswap(key);
    // The key twice over, so eight bytes are masked at once; blocks are multiples of four, which
    // leaves the key's position unchanged.
    uint64_t k2 = (uint64_t(k) << 32) | k;
    auto xor_words = [&](size_t block) {
      while (n >= block) {
        for (size_t off = 0; off < block; off += 8) {
          uint64_t v;
          // Copied through memcpy because p may have any alignment.
          std::memcpy(&v, p + off, 8);
          v ^= k2;
          std::memcpy(p + off, &v, 8);
        }
        p += block;
        n -= block;
      }
    };
    // Each pass leaves less than its block size: 207 bytes go as 128, 64 and 8, then 4 below and 3
    // singly.
    xor_words(128);
    xor_words(64);
    xor_words(32);
    xor_words(16);
    xor_words(8);
  }
  if (n >= 4) {
    uint32_t k = std::endian::native == std::endian::little ? key : std::byteswap(key);
    while (n >= 4) {
      uint32_t v;
      std::memcpy(&v, p, 4);
      v ^= k;
      std::memcpy(p, &v, 4);
      p += 4;
      n -= 4;
    }
  }
  // At most three bytes remain, and only these rotate the key.
  for (; n > 0; --n, ++p) {
    *p ^= std::byte(key & 0xff);
    key = std::rotr(key, 8);
  }
  return key;
}

std::shared_ptr<packet::EnhancePacketConn> NewDeadlineEnhancePacketConn(
    std::shared_ptr<packet::EnhancePacketConn> pc) {
  // Unlike NewDeadlineConn, makes no search here for native deadlines.
  return deadline::NewEnhancePacketConn(std::move(pc));
}

}  // namespace tarvok::common::net

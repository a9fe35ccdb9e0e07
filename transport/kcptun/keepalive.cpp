/*
 * Wraps a connection so that it sends a NOP frame at each interval and closes once no data was
 * read for the time-out. Reads and writes of the session pass through the wrapper: a read records
 * the time of arrival, and a write shares a mutex with the pings. A separate Run coroutine
 * compares that time with the clock. It holds a reference to the wrapper, so the wrapper lives
 * until it is closed, even when its users have let go of it.
 */
#include "transport/kcptun/keepalive.h"

#include <atomic>

#include "common/net/deadline/parker.h"
#include "lib/mux/smux/smux.h"
#include "lib/runtime/runtime.h"
#include "lib/runtime/sync.h"

namespace tarvok::transport::kcptun {
namespace {

using common::net::Conn;
using common::net::Deadline;
using common::net::detail::Parker;
using lib::runtime::Fail;
using lib::runtime::Result;
using lib::runtime::Status;
using Clock = std::chrono::steady_clock;

class KeepAlive final : public Conn, public std::enable_shared_from_this<KeepAlive> {
 public:
  KeepAlive(std::shared_ptr<Conn> c, uint8_t version, std::chrono::milliseconds interval,
            std::chrono::milliseconds timeout)
      : c_(std::move(c)), version_(version), interval_(interval), timeout_(timeout), wake_(Parker::Make()) {
    // Starts the silence count at creation; with last_read_ left at 0 the first check could
    // already find the time-out passed.
    Touch();
  }

  // Separate from the constructor, since shared_from_this works only once a shared_ptr owns the
  // object.
  void Start() { lib::runtime::Spawn(c_->Executor(), Run(shared_from_this())); }

  boost::asio::awaitable<Result<size_t>> Read(std::span<std::byte> buf) override {
    auto reading = c_->Read(buf);
    auto n = co_await std::move(reading);
    // The only place where arrival is noticed, so the session must keep reading: data that nobody
    // reads counts as silence.
    if (n && *n > 0) Touch();
    co_return n;
  }

  boost::asio::awaitable<Result<size_t>> Write(std::span<const std::byte> buf) override {
    // Held until the whole write is done, so that a ping can't land in the middle of a frame.
    auto locking = write_mu_.Lock();
    auto guard = co_await std::move(locking);
    if (!guard) co_return Fail(guard.error());
    auto writing = c_->Write(buf);
    co_return co_await std::move(writing);
  }

  Status Close() override {
    // Set before the wake-up, so that Run finds it when it resumes and leaves its loop.
    closed_ = true;
    wake_->Unpark();
    return c_->Close();
  }
  common::net::Address LocalAddr() const override { return c_->LocalAddr(); }
  common::net::Address RemoteAddr() const override { return c_->RemoteAddr(); }
  Status SetDeadline(Deadline t) override { return c_->SetDeadline(t); }
  Status SetReadDeadline(Deadline t) override { return c_->SetReadDeadline(t); }
  Status SetWriteDeadline(Deadline t) override { return c_->SetWriteDeadline(t); }
  boost::asio::any_io_executor Executor() const override { return c_->Executor(); }
  common::net::Endpoint* Upstream() const override { return c_.get(); }

 private:
  void Touch() { last_read_ = Clock::now().time_since_epoch().count(); }

  static boost::asio::awaitable<void> Run(std::shared_ptr<KeepAlive> self) {
    auto nop = lib::mux::smux::EncodeFrame(self->version_, lib::mux::smux::kCmdNOP, 0);
    auto next_ping = Clock::now() + self->interval_;
    while (!self->closed_) {
      // Computed afresh in each round. A read doesn't wake the loop; it only moves give_up, which
      // is seen at the next wake-up.
      auto last = Clock::time_point(Clock::duration(self->last_read_.load()));
      auto give_up = last + self->timeout_;
      auto now = Clock::now();
      if (now >= give_up) {
        (void)self->Close();
        co_return;
      }
      if (now >= next_ping) {
        // Sent apart from this loop: a write stuck behind a full window must
        // not hold up the time-out.
        if (!self->ping_in_flight_.exchange(true)) lib::runtime::Spawn(self->c_->Executor(), Ping(self, nop));
        // Counted from now rather than from the missed time, so a late wake-up causes one ping and
        // no burst. It also moves on when a ping is still in flight and this one is skipped.
        next_ping = now + self->interval_;
      }
      auto wait = self->wake_->Park(std::min(next_ping, give_up));
      co_await std::move(wait);
    }
  }

  // nop is a copy, because Run may end while the write is pending. The ping goes through Write to
  // take its turn behind the session's writes, and a failed one closes the connection.
  static boost::asio::awaitable<void> Ping(std::shared_ptr<KeepAlive> self, std::vector<uint8_t> nop) {
    auto writing = self->Write(std::as_bytes(std::span<const uint8_t>(nop)));
    auto w = co_await std::move(writing);
    self->ping_in_flight_ = false;
    if (!w) (void)self->Close();
  }

  std::shared_ptr<Conn> c_;
  uint8_t version_;
  std::chrono::milliseconds interval_, timeout_;
  std::shared_ptr<Parker> wake_;
  lib::runtime::AsyncMutex write_mu_;
  std::atomic<Clock::rep> last_read_{0};
  std::atomic<bool> closed_{false};
  std::atomic<bool> ping_in_flight_{false};
};

}  // namespace

std::shared_ptr<Conn> NewKeepAlive(std::shared_ptr<Conn> conn, uint8_t version, std::chrono::milliseconds interval,
                                   std::chrono::milliseconds timeout) {
  auto k = std::make_shared<KeepAlive>(std::move(conn), version, interval, timeout);
  k->Start();
  return k;
}

}  // namespace tarvok::transport::kcptun

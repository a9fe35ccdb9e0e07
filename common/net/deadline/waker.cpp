#include "common/net/deadline/waker.h"

#include <atomic>

namespace tarvok::common::net::deadline::detail {

namespace {

namespace asio = boost::asio;

class WakerImpl final : public Waker, public std::enable_shared_from_this<WakerImpl> {
 public:
  void Wake() override { list_->Wake(); }
  uint64_t Epoch() const override { return list_->Epoch(); }

  asio::awaitable<Wakeup> Wait(Deadline deadline) override {
    auto self = shared_from_this();
    auto op = list_->Wait(seen_.load(), deadline);
    Wakeup r = co_await std::move(op);
    // Taking every Wake up to now is safe: the waiter re-checks its
    // condition after this, and that check sees what those Wakes announced.
    if (r == Wakeup::kWoken) See(list_->Epoch());
    co_return r;
  }

  asio::awaitable<Wakeup> Wait(uint64_t epoch, Deadline deadline) override { return list_->Wait(epoch, deadline); }

 private:
  void See(uint64_t e) {
    uint64_t cur = seen_.load();
    while (cur < e && !seen_.compare_exchange_weak(cur, e)) {
    }
  }

  std::shared_ptr<WaitList> list_ = WaitList::Make();
  // The epoch up to which Wakes were taken by a Wait(deadline).
  std::atomic<uint64_t> seen_ = 0;
};

}  // namespace

std::shared_ptr<Waker> Waker::Make() { return std::make_shared<WakerImpl>(); }

}  // namespace tarvok::common::net::deadline::detail

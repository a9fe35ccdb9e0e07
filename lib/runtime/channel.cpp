#include "lib/runtime/channel.h"

#include <algorithm>

#include "lib/runtime/wait_queue.h"

namespace tarvok::lib::runtime {

namespace asio = boost::asio;

const Error& ErrChannelClosed() {
  static const Error& e = *new Error(Error::Sentinel("channel closed"));
  return e;
}

namespace detail {

// A ring of raw slots plus the queues of blocked senders (whose waiter data
// points at the value in their frame) and receivers (whose data points at
// their std::optional). Receivers only wait while the ring is empty, senders
// only while it holds `capacity` values. The ring grows as values queue up
// and is let go again once a large one drains: many channels (one per log
// subscriber, say) sit empty almost all their lives and should not each hold
// room for `capacity` values.
class ChannelCore final : public WaitOwner {
 public:
  ChannelCore(size_t capacity, const ChannelOps* ops) : capacity_(capacity), ops_(ops) {
    stride_ = (ops->size + ops->align - 1) / ops->align * ops->align;
  }
  ~ChannelCore() override {
    while (count_) {
      ops_->destroy(Slot(head_));
      head_ = (head_ + 1) % slots_;
      --count_;
    }
    FreeRing();
  }

  enum class Outcome { kDone, kClosed, kWouldBlock };

  // The non-waiting halves; mu held.
  Outcome SendLocked(void* value) {
    if (closed_) return Outcome::kClosed;
    if (Waiter* r = receivers_.PopFront()) {
      ops_->deliver(r->data, value);
      r->Resolve(Error());
      return Outcome::kDone;
    }
    if (count_ < capacity_) {
      if (count_ == slots_) Grow();
      ops_->construct(Slot((head_ + count_) % slots_), value);
      ++count_;
      return Outcome::kDone;
    }
    return Outcome::kWouldBlock;
  }

  Outcome ReceiveLocked(void* out) {
    if (count_) {
      void* slot = Slot(head_);
      ops_->deliver(out, slot);
      ops_->destroy(slot);
      head_ = (head_ + 1) % slots_;
      --count_;
      // A slot opened: the oldest blocked sender fills it.
      if (Waiter* s = senders_.PopFront()) {
        ops_->construct(Slot((head_ + count_) % slots_), s->data);
        ++count_;
        s->Resolve(Error());
      }
      if (count_ == 0 && slots_ > kKeptSlots) FreeRing();
      return Outcome::kDone;
    }
    if (Waiter* s = senders_.PopFront()) {
      ops_->deliver(out, s->data);
      s->Resolve(Error());
      return Outcome::kDone;
    }
    if (closed_) return Outcome::kClosed;
    return Outcome::kWouldBlock;
  }

  void Close() {
    std::lock_guard lock(mu);
    if (closed_) return;
    closed_ = true;
    while (Waiter* w = senders_.PopFront()) w->Resolve(ErrChannelClosed());
    while (Waiter* w = receivers_.PopFront()) w->Resolve(ErrChannelClosed());
  }

  bool closed_ = false;
  size_t count_ = 0;
  const size_t capacity_;
  WaitList senders_;
  WaitList receivers_;

 private:
  // The first ring's slots, and the most an empty channel keeps.
  static constexpr size_t kFirstSlots = 4;
  static constexpr size_t kKeptSlots = 16;

  void* Slot(size_t i) { return ring_ + i * stride_; }

  // Doubles the ring (up to capacity_), moving the queued values to its
  // front; mu held and the ring full.
  void Grow() {
    size_t slots = std::min(capacity_, std::max(kFirstSlots, slots_ * 2));
    auto* ring = static_cast<std::byte*>(
        ::operator new(stride_ * slots, std::align_val_t(ops_->align)));
    for (size_t i = 0; i < count_; ++i) {
      void* from = Slot((head_ + i) % slots_);
      ops_->construct(ring + i * stride_, from);
      ops_->destroy(from);
    }
    FreeRing();
    ring_ = ring;
    slots_ = slots;
    head_ = 0;
  }

  // Lets the ring go; it holds no value.
  void FreeRing() {
    if (ring_) ::operator delete(ring_, std::align_val_t(ops_->align));
    ring_ = nullptr;
    slots_ = 0;
    head_ = 0;
  }

  const ChannelOps* ops_;
  size_t stride_ = 0;
  std::byte* ring_ = nullptr;
  size_t slots_ = 0;  // room in ring_; count_ <= slots_ <= capacity_
  size_t head_ = 0;
};

std::shared_ptr<ChannelCore> NewChannelCore(size_t capacity, const ChannelOps* ops) {
  return std::make_shared<ChannelCore>(capacity, ops);
}

namespace {

Status FromOutcome(ChannelCore::Outcome o) {
  if (o == ChannelCore::Outcome::kClosed) return Fail(ErrChannelClosed());
  return Status();
}

}  // namespace

asio::awaitable<Status> ChannelSend(std::shared_ptr<ChannelCore> core, void* value, Context ctx) {
  {
    std::lock_guard lock(core->mu);
    auto o = core->SendLocked(value);
    if (o != ChannelCore::Outcome::kWouldBlock) co_return FromOutcome(o);
  }
  if (auto e = ctx.Err()) co_return Fail(e);
  auto sending = Suspend(core, ctx, [&core, value](Waiter& w) {
    auto o = core->SendLocked(value);
    if (o == ChannelCore::Outcome::kWouldBlock) {
      w.data = value;
      core->senders_.PushBack(&w);
    } else {
      w.Resolve(o == ChannelCore::Outcome::kClosed ? ErrChannelClosed() : Error());
    }
  });
  Error err = co_await std::move(sending);
  if (err) co_return Fail(err);
  co_return Status();
}

asio::awaitable<Status> ChannelReceive(std::shared_ptr<ChannelCore> core, void* out, Context ctx) {
  {
    std::lock_guard lock(core->mu);
    auto o = core->ReceiveLocked(out);
    if (o != ChannelCore::Outcome::kWouldBlock) co_return FromOutcome(o);
  }
  if (auto e = ctx.Err()) co_return Fail(e);
  auto receiving = Suspend(core, ctx, [&core, out](Waiter& w) {
    auto o = core->ReceiveLocked(out);
    if (o == ChannelCore::Outcome::kWouldBlock) {
      w.data = out;
      core->receivers_.PushBack(&w);
    } else {
      w.Resolve(o == ChannelCore::Outcome::kClosed ? ErrChannelClosed() : Error());
    }
  });
  Error err = co_await std::move(receiving);
  if (err) co_return Fail(err);
  co_return Status();
}

bool ChannelTrySend(ChannelCore& core, void* value) {
  std::lock_guard lock(core.mu);
  return core.SendLocked(value) == ChannelCore::Outcome::kDone;
}

bool ChannelTryReceive(ChannelCore& core, void* out) {
  std::lock_guard lock(core.mu);
  return core.ReceiveLocked(out) == ChannelCore::Outcome::kDone;
}

void ChannelClose(ChannelCore& core) { core.Close(); }

bool ChannelIsClosed(ChannelCore& core) {
  std::lock_guard lock(core.mu);
  return core.closed_;
}

size_t ChannelSize(ChannelCore& core) {
  std::lock_guard lock(core.mu);
  return core.count_;
}

size_t ChannelCapacity(const ChannelCore& core) { return core.capacity_; }

}  // namespace detail

}  // namespace tarvok::lib::runtime

#include "common/observable/observable.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <unordered_map>

#include <boost/asio/post.hpp>

#include "lib/runtime/channel.h"
#include "lib/runtime/runtime.h"
#include "lib/runtime/sync.h"

namespace tarvok::common::observable {

const Error& ErrObservableClosed() {
  static const Error& err = *new Error(Error::Sentinel("observable is closed"));
  return err;
}

namespace detail {

namespace asio = boost::asio;

static_assert((kRingSize & (kRingSize - 1)) == 0, "kRingSize must be a power of two");
static_assert(kSubscriberBuffer <= kMaxSubscriberBuffer && kMaxSubscriberBuffer < kRingSize);

// Everything below marked "hub.mu" is read and written only with the hub's
// mutex held.
class Reader {
 public:
  Reader(std::shared_ptr<Hub> h, size_t r) : hub(std::move(h)), room(r) {}
  // A subscription nobody holds any more leaves the hub by itself. Never
  // runs with hub.mu held: the hub keeps its readers by weak reference, and
  // every strong one it holds is dropped outside the lock.
  ~Reader();

  const std::shared_ptr<Hub> hub;
  const size_t room;  // unread items it may hold
  const lib::runtime::Event wake;

  // A queued run of sequence numbers [first, last).
  struct Run {
    uint64_t first;
    uint64_t last;
  };
  // hub.mu: every item below `decided` has been either queued or missed; the
  // ones from `decided` on are judged on the next touch (see Decide).
  uint64_t decided = 0;
  std::vector<Run> runs;  // hub.mu: queued items, oldest first
  size_t queued = 0;      // hub.mu: items in runs, at most room
  uint64_t missed = 0;    // hub.mu
  bool closed = false;    // hub.mu: takes nothing more
  // hub.mu: the wake generation in which the reader was put on the parked
  // list; it is on the list exactly when this equals the hub's generation.
  uint64_t parked_in = ~uint64_t{0};
};

class Hub {
 public:
  std::mutex mu;  // guards everything below; never held across an await
  std::vector<Item> ring = std::vector<Item>(kRingSize);  // item n at n % kRingSize
  uint64_t next = 0;  // sequence number of the next item
  // Weak, so that a reader (which holds its hub) and the hub do not keep each
  // other alive.
  std::unordered_map<const Reader*, std::weak_ptr<Reader>> listener;
  std::vector<std::shared_ptr<Reader>> parked;  // readers waiting for an item
  uint64_t wake_generation = 0;  // bumped whenever parked is handed out
  bool done = false;
  size_t readers = 0;  // Reader objects alive, registered or not
  std::atomic<size_t> count{0};

  // What the publisher would have done for each item published since the
  // reader's last touch: between two touches the reader took nothing, so its
  // queue only grew, and it kept exactly the first items that fitted. Deciding
  // lazily gives the same result as offering each item in turn, without the
  // publisher visiting every subscriber.
  void Decide(Reader& r) const {
    if (r.closed || r.decided >= next) return;
    uint64_t fresh = next - r.decided;
    uint64_t kept = std::min<uint64_t>(fresh, r.room - r.queued);
    if (kept > 0) {
      if (!r.runs.empty() && r.runs.back().last == r.decided) {
        r.runs.back().last += kept;
      } else {
        r.runs.push_back({r.decided, r.decided + kept});
      }
      r.queued += kept;
    }
    r.missed += fresh - kept;
    r.decided = next;
  }

  // Moves up to max queued items of r into out, oldest first. Items that the
  // ring no longer holds are counted as missed.
  void Take(Reader& r, size_t max, std::vector<Item>& out) {
    Decide(r);
    // One allocation of the exact size: an idle reader holds no room.
    out.reserve(out.size() + std::min(max, r.queued));
    uint64_t oldest = next > kRingSize ? next - kRingSize : 0;
    size_t taken = 0;
    size_t spent = 0;  // runs used up
    while (taken < max && spent < r.runs.size()) {
      Reader::Run& run = r.runs[spent];
      if (run.first < oldest) {
        uint64_t lost = std::min(run.last, oldest) - run.first;
        r.missed += lost;
        r.queued -= lost;
        run.first += lost;
      }
      while (taken < max && run.first < run.last) {
        out.push_back(ring[run.first % kRingSize]);
        ++run.first;
        --r.queued;
        ++taken;
      }
      if (run.first == run.last) ++spent;
    }
    r.runs.erase(r.runs.begin(), r.runs.begin() + static_cast<ptrdiff_t>(spent));
  }

  void Unpark(const Reader& r) {
    if (r.parked_in != wake_generation) return;
    auto it = std::find_if(parked.begin(), parked.end(),
                           [&r](const std::shared_ptr<Reader>& p) { return p.get() == &r; });
    if (it != parked.end()) parked.erase(it);
  }
};

Reader::~Reader() {
  std::vector<Item> unread;
  std::lock_guard lock(hub->mu);
  auto it = hub->listener.find(this);
  if (it != hub->listener.end()) {
    hub->listener.erase(it);
    hub->count.store(hub->listener.size(), std::memory_order_relaxed);
  }
  // Nobody can read the ring's items any more: a later subscriber only sees
  // what is published after it came.
  if (--hub->readers == 0) {
    unread.resize(kRingSize);
    unread.swap(hub->ring);
  }
  // The lock is released before unread lets the items go.
}

namespace {

// The publisher pays for one post however many readers wait. On a worker
// the wake-ups run after its own handler, on that worker, which lives at
// least as long as the publisher; from any other thread on the process-wide
// pool, which is never torn down. (A reader's own executor may belong to a
// context that is gone by now.)
void WakeAll(std::vector<std::shared_ptr<Reader>> readers) {
  auto wake = [readers = std::move(readers)] {
    for (const auto& r : readers) r->wake.Set();
  };
  auto ex = lib::runtime::CurrentExecutor();
  if (!ex) ex = lib::runtime::Runtime::Default().Next();
  asio::post(*ex, std::move(wake));
}

}  // namespace

std::shared_ptr<Hub> NewHub() { return std::make_shared<Hub>(); }

std::shared_ptr<Reader> HubSubscribe(const std::shared_ptr<Hub>& hub, size_t room) {
  std::lock_guard lock(hub->mu);
  if (hub->done) return nullptr;
  auto reader = std::make_shared<Reader>(hub, std::clamp<size_t>(room, 1, kMaxSubscriberBuffer));
  ++hub->readers;
  reader->decided = hub->next;
  hub->listener.emplace(reader.get(), reader);
  hub->count.store(hub->listener.size(), std::memory_order_relaxed);
  return reader;
}

void HubUnSubscribe(Hub& hub, const Reader* key) {
  std::shared_ptr<Reader> reader;
  {
    std::lock_guard lock(hub.mu);
    auto it = hub.listener.find(key);
    if (it == hub.listener.end()) return;
    reader = it->second.lock();
    hub.listener.erase(it);
    hub.count.store(hub.listener.size(), std::memory_order_relaxed);
    if (!reader) return;  // its last handle is being dropped
    hub.Decide(*reader);
    reader->closed = true;
    hub.Unpark(*reader);
  }
  reader->wake.Set();
}

size_t HubPublish(Hub& hub, Item item) {
  Item overwritten;
  std::vector<std::shared_ptr<Reader>> waiting;
  size_t offered = 0;
  {
    std::lock_guard lock(hub.mu);
    if (hub.done || hub.listener.empty()) return 0;
    overwritten = std::exchange(hub.ring[hub.next % kRingSize], std::move(item));
    ++hub.next;
    offered = hub.listener.size();
    if (!hub.parked.empty()) {
      waiting.swap(hub.parked);
      ++hub.wake_generation;
    }
  }
  if (!waiting.empty()) WakeAll(std::move(waiting));
  return offered;  // the overwritten item is let go outside the lock
}

void HubClose(Hub& hub) {
  std::vector<std::shared_ptr<Reader>> readers;
  {
    std::lock_guard lock(hub.mu);
    if (hub.done) return;
    hub.done = true;
    for (auto& [key, weak] : hub.listener) {
      auto r = weak.lock();
      if (!r) continue;
      hub.Decide(*r);
      r->closed = true;
      readers.push_back(std::move(r));
    }
    // Every parked reader is a listener, so readers still holds each one.
    hub.parked.clear();
    ++hub.wake_generation;
  }
  for (const auto& r : readers) r->wake.Set();
}

bool HubHasSubscribers(const Hub& hub) { return hub.count.load(std::memory_order_relaxed) != 0; }

std::optional<std::vector<Item>> ReaderTake(Reader& reader, size_t max) {
  std::vector<Item> out;
  Hub& hub = *reader.hub;
  std::lock_guard lock(hub.mu);
  hub.Take(reader, max, out);
  if (out.empty() && !reader.closed) return std::nullopt;
  return out;
}

asio::awaitable<Status> ReaderReceive(std::shared_ptr<Reader> reader, size_t max,
                                      std::vector<Item>* out, Context ctx) {
  Hub& hub = *reader->hub;
  for (;;) {
    bool closed = false;
    {
      std::lock_guard lock(hub.mu);
      hub.Take(*reader, max, *out);
      closed = reader->closed;
      if (out->empty() && !closed) {
        // Re-armed under the hub's lock, before the next publisher can hand
        // the parked list out, so its wake-up cannot be lost.
        reader->wake.Reset();
        if (reader->parked_in != hub.wake_generation) {
          reader->parked_in = hub.wake_generation;
          hub.parked.push_back(reader);
        }
      }
    }
    if (!out->empty()) co_return Status{};
    if (closed) co_return lib::runtime::Fail(lib::runtime::ErrChannelClosed());
    auto woken = reader->wake.Wait(ctx);
    Status st = co_await std::move(woken);
    if (!st) co_return st;
  }
}

bool ReaderClosed(Reader& reader) {
  std::lock_guard lock(reader.hub->mu);
  return reader.closed;
}

uint64_t ReaderMissed(Reader& reader) {
  std::lock_guard lock(reader.hub->mu);
  reader.hub->Decide(reader);
  return reader.missed;
}

}  // namespace detail
}  // namespace tarvok::common::observable

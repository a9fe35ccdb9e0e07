// Fan-out of items to any number of subscribers, each reading at its own pace.
//
//   Observable<Event> events;
//   auto sub = events.Subscribe();            // Result<Subscription<Event>>
//   events.Publish(ev);                       // never waits
//   Result<Event> next = co_await sub->Receive(ctx);
//   events.UnSubscribe(*sub);                 // the subscriber sees the end
//
// Publish appends the item once to a ring shared by all subscribers, under a
// short lock that never awaits and does not depend on how many subscribers
// there are; the lock order gives every item its place in one order, and every
// subscriber reads the items in that order from its own cursor, in its own
// task. Subscribers that wait are woken by one task that a publisher on a
// worker posts to its own worker, not inside Publish.
//
// Each subscriber holds at most its room of unread items (kSubscriberBuffer
// unless it asks for more): one whose queue is full misses the items
// published until it reads again, and nothing else (its oldest items stay
// queued). It also misses what it left unread for so long that kRingSize
// later items took its place in the ring. Neither can hold up the publisher
// or the other subscribers, and it can always be unsubscribed. The ring lets
// its items go once no subscriber is left.
//
// Thread-safe. An Observable is an object (neither copyable nor movable); a
// Subscription is a cheap handle, copies refer to the same subscriber.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

// Readers see the end of the stream as ErrChannelClosed(), as from a Channel.
#include "lib/runtime/channel.h"
#include "lib/runtime/context.h"
#include "lib/runtime/error.h"

namespace tarvok::common::observable {

using lib::runtime::Context;
using lib::runtime::Error;
using lib::runtime::Result;
using lib::runtime::Status;

// Unread items one subscriber may hold, unless it asks for another room.
inline constexpr size_t kSubscriberBuffer = 200;
// Items the shared ring keeps (a power of two, twice the largest room, so
// that a reader that drains in batches rarely loses queued items to it).
inline constexpr size_t kRingSize = 2048;
inline constexpr size_t kMaxSubscriberBuffer = kRingSize / 2;

// "observable is closed"
const Error& ErrObservableClosed();

namespace detail {
// The type-erased machinery; items travel as shared immutable values.
using Item = std::shared_ptr<const void>;
class Hub;
class Reader;
std::shared_ptr<Hub> NewHub();
// nullptr once the hub is closed.
std::shared_ptr<Reader> HubSubscribe(const std::shared_ptr<Hub>& hub, size_t room);
void HubUnSubscribe(Hub& hub, const Reader* reader);
size_t HubPublish(Hub& hub, Item item);
void HubClose(Hub& hub);
bool HubHasSubscribers(const Hub& hub);
// Up to max items in order without waiting; nullopt when none is queued.
// Closed and drained: an empty vector.
std::optional<std::vector<Item>> ReaderTake(Reader& reader, size_t max);
// Waits for the first queued item, then appends up to max to *out. Fails
// with ErrChannelClosed() once closed and drained, ctx.Err() or
// ErrCanceled().
boost::asio::awaitable<Status> ReaderReceive(std::shared_ptr<Reader> reader, size_t max,
                                             std::vector<Item>* out, Context ctx);
bool ReaderClosed(Reader& reader);
uint64_t ReaderMissed(Reader& reader);
}  // namespace detail

template <typename T>
class Observable;

// The receiving end of one subscriber.
template <typename T>
class Subscription {
 public:
  // The next item. Fails with ErrChannelClosed() once the subscriber was
  // unsubscribed (or the observable closed) and every queued item has been
  // received; with ctx.Err() or ErrCanceled() when the wait is abandoned.
  boost::asio::awaitable<Result<T>> Receive(Context ctx = {}) const {
    return ReceiveOne(reader_, std::move(ctx));
  }
  // The next queued items in order, at least one and at most max (> 0),
  // shared with the other subscribers rather than copied. Fails like
  // Receive.
  boost::asio::awaitable<Result<std::vector<std::shared_ptr<const T>>>> ReceiveBatch(
      size_t max, Context ctx = {}) const {
    return ReceiveMany(reader_, max, std::move(ctx));
  }
  // The next queued item, if any; never waits.
  std::optional<T> TryReceive() const {
    auto taken = detail::ReaderTake(*reader_, 1);
    if (!taken || taken->empty()) return std::nullopt;
    return *static_cast<const T*>(taken->front().get());
  }
  // True once the subscriber is closed (queued items may still be received).
  bool Closed() const { return detail::ReaderClosed(*reader_); }
  // Items this subscriber missed so far (queue full or overtaken by the ring).
  uint64_t Missed() const { return detail::ReaderMissed(*reader_); }

  friend bool operator==(const Subscription& a, const Subscription& b) {
    return a.reader_ == b.reader_;
  }

 private:
  friend class Observable<T>;
  explicit Subscription(std::shared_ptr<detail::Reader> r) : reader_(std::move(r)) {}

  static boost::asio::awaitable<Result<T>> ReceiveOne(std::shared_ptr<detail::Reader> r,
                                                      Context ctx) {
    std::vector<detail::Item> got;
    auto receiving = detail::ReaderReceive(std::move(r), 1, &got, std::move(ctx));
    Status st = co_await std::move(receiving);
    if (!st) co_return lib::runtime::Fail(st.error());
    co_return *static_cast<const T*>(got.front().get());
  }
  static boost::asio::awaitable<Result<std::vector<std::shared_ptr<const T>>>> ReceiveMany(
      std::shared_ptr<detail::Reader> r, size_t max, Context ctx) {
    std::vector<detail::Item> got;
    auto receiving = detail::ReaderReceive(std::move(r), max, &got, std::move(ctx));
    Status st = co_await std::move(receiving);
    if (!st) co_return lib::runtime::Fail(st.error());
    std::vector<std::shared_ptr<const T>> items;
    items.reserve(got.size());
    for (auto& item : got) items.push_back(std::static_pointer_cast<const T>(std::move(item)));
    co_return items;
  }

  std::shared_ptr<detail::Reader> reader_;
};

template <typename T>
class Observable {
 public:
  Observable() : hub_(detail::NewHub()) {}
  // Ends every subscriber, as Close does: their readers are not left waiting.
  ~Observable() { Close(); }
  Observable(const Observable&) = delete;
  Observable& operator=(const Observable&) = delete;

  // A new subscriber that receives the items published from now on and
  // holds up to room (1 to kMaxSubscriberBuffer) of them unread. Fails with
  // ErrObservableClosed() once the observable is closed.
  Result<Subscription<T>> Subscribe(size_t room = kSubscriberBuffer) {
    auto reader = detail::HubSubscribe(hub_, room);
    if (!reader) return lib::runtime::Fail(ErrObservableClosed());
    return Subscription<T>(std::move(reader));
  }

  // Removes the subscriber and closes it: its reader receives what is queued,
  // then the end of the stream. Unknown or already removed subscriptions are
  // ignored.
  void UnSubscribe(const Subscription<T>& sub) { detail::HubUnSubscribe(*hub_, sub.reader_.get()); }

  // Offers item to every subscriber (one whose queue is full misses it).
  // Never waits, whatever the subscribers do. Returns how many subscribers it
  // was offered to; 0 after Close.
  size_t Publish(T item) {
    if (!HasSubscribers()) return 0;
    return Publish(std::make_shared<const T>(std::move(item)));
  }
  size_t Publish(std::shared_ptr<const T> item) {
    return detail::HubPublish(*hub_, std::move(item));
  }

  // Whether anyone is subscribed, without taking the lock: lets a source skip
  // building an item nobody would receive. A subscriber added at the same
  // moment may be missed.
  bool HasSubscribers() const { return detail::HubHasSubscribers(*hub_); }

  // The source has ended: every subscriber is closed (readers drain what is
  // queued and then see the end) and Subscribe fails from now on.
  // Subscribers stay registered, so UnSubscribe of them still works (and
  // closes nothing twice). Idempotent.
  void Close() { detail::HubClose(*hub_); }

 private:
  std::shared_ptr<detail::Hub> hub_;
};

}  // namespace tarvok::common::observable

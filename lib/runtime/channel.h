// Bounded channels between tasks on any workers.
//
//   Channel<Packet> ch(16);                  // capacity 0: every send meets a receive
//   Status st = co_await ch.Send(pkt, ctx);  // waits while full
//   Result<Packet> p = co_await ch.Receive(ctx);
//   if (!ch.TrySend(pkt)) drop();            // never waits
//   ch.Close();
//
// Close() wakes every waiting sender and receiver with ErrChannelClosed();
// values already buffered are still received, after which Receive fails with
// ErrChannelClosed(). A sender whose wait is abandoned (context, slot or
// close) keeps its value: nothing is half-sent. Values are delivered in send
// order; waiting senders and receivers are served FIFO. Channel is a shared
// handle: copies refer to the same channel.
#pragma once

#include <cstddef>
#include <memory>
#include <new>
#include <optional>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "lib/runtime/context.h"
#include "lib/runtime/error.h"

namespace tarvok::lib::runtime {

// "channel closed"
const Error& ErrChannelClosed();

namespace detail {
// How the type-erased core moves values of one type.
struct ChannelOps {
  size_t size;
  size_t align;
  void (*construct)(void* raw, void* from);     // placement-move from *from
  void (*deliver)(void* optional, void* from);  // std::optional<T>::emplace(move(*from))
  void (*destroy)(void* obj);
};

template <typename T>
inline constexpr ChannelOps kChannelOps = {
    sizeof(T),
    alignof(T),
    [](void* raw, void* from) { ::new (raw) T(std::move(*static_cast<T*>(from))); },
    [](void* opt, void* from) {
      static_cast<std::optional<T>*>(opt)->emplace(std::move(*static_cast<T*>(from)));
    },
    [](void* obj) { static_cast<T*>(obj)->~T(); },
};

class ChannelCore;
std::shared_ptr<ChannelCore> NewChannelCore(size_t capacity, const ChannelOps* ops);
boost::asio::awaitable<Status> ChannelSend(std::shared_ptr<ChannelCore> core, void* value,
                                           Context ctx);
boost::asio::awaitable<Status> ChannelReceive(std::shared_ptr<ChannelCore> core, void* out,
                                              Context ctx);
bool ChannelTrySend(ChannelCore& core, void* value);
bool ChannelTryReceive(ChannelCore& core, void* out);
void ChannelClose(ChannelCore& core);
bool ChannelIsClosed(ChannelCore& core);
size_t ChannelSize(ChannelCore& core);
size_t ChannelCapacity(const ChannelCore& core);
}  // namespace detail

template <typename T>
class Channel {
 public:
  explicit Channel(size_t capacity = 0)
      : core_(detail::NewChannelCore(capacity, &detail::kChannelOps<T>)) {}

  // Fails with ErrChannelClosed(), ctx.Err() or ErrCanceled().
  boost::asio::awaitable<Status> Send(T value, Context ctx = {}) const {
    return SendImpl(core_, std::move(value), std::move(ctx));
  }
  // Fails with ErrChannelClosed() once closed and drained, ctx.Err() or
  // ErrCanceled().
  boost::asio::awaitable<Result<T>> Receive(Context ctx = {}) const {
    return ReceiveImpl(core_, std::move(ctx));
  }
  // False (value dropped) when the channel is full or closed.
  bool TrySend(T value) const { return detail::ChannelTrySend(*core_, &value); }
  std::optional<T> TryReceive() const {
    std::optional<T> out;
    detail::ChannelTryReceive(*core_, &out);
    return out;
  }
  void Close() const { detail::ChannelClose(*core_); }
  bool IsClosed() const { return detail::ChannelIsClosed(*core_); }
  // Values buffered now.
  size_t Size() const { return detail::ChannelSize(*core_); }
  size_t Capacity() const { return detail::ChannelCapacity(*core_); }

 private:
  static boost::asio::awaitable<Status> SendImpl(std::shared_ptr<detail::ChannelCore> core,
                                                 T value, Context ctx) {
    auto sending = detail::ChannelSend(std::move(core), &value, std::move(ctx));
    co_return co_await std::move(sending);
  }
  static boost::asio::awaitable<Result<T>> ReceiveImpl(std::shared_ptr<detail::ChannelCore> core,
                                                       Context ctx) {
    std::optional<T> out;
    auto receiving = detail::ChannelReceive(std::move(core), &out, std::move(ctx));
    Status st = co_await std::move(receiving);

    if (!st) co_return Fail(st.error());
    co_return std::move(*out);
  }

  std::shared_ptr<detail::ChannelCore> core_;
};

}  // namespace tarvok::lib::runtime

namespace tarvok {
using lib::runtime::Channel;
using lib::runtime::ErrChannelClosed;
}  // namespace tarvok

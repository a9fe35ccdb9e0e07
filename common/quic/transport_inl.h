// Template bodies of transport.h.
#pragma once

#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace tarvok::common::quic {

namespace detail {

// Runs fn on strand and completes on the awaiting coroutine's executor: an
// Asio operation, so no coroutine frame of its own.
template <typename R, typename F>
boost::asio::awaitable<R> RunOn(Strand strand, F fn) {
  // fn runs in the first post, on the strand. The second post takes the handler back to its own
  // executor, so the awaiting coroutine does not continue on the strand unless the strand is its
  // executor.
  auto init = [](auto handler, Strand strand, F fn) {
    boost::asio::post(strand, [handler = std::move(handler), fn = std::move(fn)]() mutable {
      auto ex = boost::asio::get_associated_executor(handler);
      if constexpr (std::is_void_v<R>) {
        fn();
        boost::asio::post(ex, [handler = std::move(handler)]() mutable { std::move(handler)(); });
      } else {
        // The result is moved along with the handler into the second post, so R must be movable.
        R r = fn();
        boost::asio::post(ex, [handler = std::move(handler), r = std::move(r)]() mutable {
          std::move(handler)(std::move(r));
        });
      }
    });
  };
  // A completion signature cannot name void as a parameter type, so the void case needs its own
  // void() form.
  if constexpr (std::is_void_v<R>) {
    return boost::asio::async_initiate<const boost::asio::use_awaitable_t<>, void()>(
        std::move(init), boost::asio::use_awaitable, std::move(strand), std::move(fn));
  } else {
    return boost::asio::async_initiate<const boost::asio::use_awaitable_t<>, void(R)>(
        std::move(init), boost::asio::use_awaitable, std::move(strand), std::move(fn));
  }
}

}  // namespace detail

template <typename F>
auto Connection::Exec(F fn) -> boost::asio::awaitable<decltype(fn())> {
  return detail::RunOn<decltype(fn())>(strand_, std::move(fn));
}

template <typename F>
auto Connection::WithEngine(F fn) -> boost::asio::awaitable<decltype(fn(std::declval<q::Connection&>()))> {
  using R = decltype(fn(std::declval<q::Connection&>()));
  // The lambda holds self, so the connection stays alive until the strand has run fn, even if the
  // caller drops its pointer meanwhile.
  auto self = shared_from_this();
  if constexpr (std::is_void_v<R>) {
    return Exec([self, fn = std::move(fn)]() mutable {
      fn(*self->q_);
      self->Process();
    });
  } else {
    return Exec([self, fn = std::move(fn)]() mutable -> R {
      R r = fn(*self->q_);
      // Process follows fn in the same strand turn, so no other strand work comes between queuing
      // and sending.
      self->Process();
      return r;
    });
  }
}

}  // namespace tarvok::common::quic

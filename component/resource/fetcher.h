// Keeps one named resource fresh: reads it through a Vehicle, turns the
// bytes into the owner's value with the owner's parser and hands every new
// value to the owner. Unchanged content (same MD5) is neither parsed nor
// written again; downloaded content is kept in the vehicle's file; HTTP
// sources are refreshed every interval, sooner after failures (exponential
// back-off from min(interval, 10 s) up to the interval); local files are
// reloaded when they change.
//
//   auto f = NewFetcher<Proxies>(name, 3600s, vehicle, parse, on_update);
//   auto first = co_await f->Initial();      // the value, or the load error
//   auto r = co_await f->Update();           // r->same: nothing changed
//   f->Close();                              // ends the pull loop / watcher
//
// Loads are serialised: comparison, parsing, write-back and the update
// callback run under one lock, so on_update must not call back into the same
// fetcher. Reads from the vehicle may overlap. Every operation is safe from
// any task.
#pragma once

#include <any>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "common/utils/hash.h"
#include "component/slowdown/backoff.h"
#include "constant/provider/interface.h"
#include "lib/runtime/error.h"

namespace tarvok::component::resource {

using lib::runtime::Result;
using lib::runtime::Status;
using Nanos = std::chrono::nanoseconds;

namespace detail {

// The type-erased fetcher; Fetcher<V> puts the owner's types around it.
class FetcherCore : public std::enable_shared_from_this<FetcherCore> {
 public:
  using Parser = std::function<Result<std::any>(std::string_view bytes)>;
  using OnUpdate = std::function<void(const std::any& value)>;
  struct Loaded {
    std::any value;  // empty when same
    bool same = false;
  };

  FetcherCore(std::string name, Nanos interval,
              std::shared_ptr<constant::provider::Vehicle> vehicle, Parser parser,
              OnUpdate on_update);
  ~FetcherCore();

  boost::asio::awaitable<Result<std::any>> Initial();
  boost::asio::awaitable<Result<Loaded>> Update();
  boost::asio::awaitable<Result<Loaded>> SideUpdate(std::string bytes);
  Status Close();

  const std::string& Name() const { return name_; }
  std::chrono::system_clock::time_point UpdatedAt() const;
  const std::shared_ptr<constant::provider::Vehicle>& Vehicle() const { return vehicle_; }
  Nanos Interval() const { return interval_; }
  const slowdown::Backoff& Backoff() const { return backoff_; }

 private:
  struct State;

  boost::asio::awaitable<Result<Loaded>> LoadBuf(std::optional<std::string> bytes,
                                                 common::utils::HashType hash, bool write_back);
  Status StartPullLoop(bool force);
  static boost::asio::awaitable<void> PullLoop(std::shared_ptr<FetcherCore> self, bool force);
  static boost::asio::awaitable<void> UpdateWithLog(std::shared_ptr<FetcherCore> self);

  const std::string name_;
  const Nanos interval_;
  const std::shared_ptr<constant::provider::Vehicle> vehicle_;
  const Parser parser_;
  const OnUpdate on_update_;
  slowdown::Backoff backoff_;
  std::unique_ptr<State> state_;
};

// The pull loop's wait after a load: the interval, or sooner while loads
// keep failing (ForAttempt of the failure count, never above the interval).
Nanos RetryDelay(const slowdown::Backoff& backoff, Nanos interval);

}  // namespace detail

template <typename V>
class Fetcher {
 public:
  using Parser = std::function<Result<V>(std::string_view bytes)>;
  using OnUpdate = std::function<void(const V& value)>;
  struct Loaded {
    V value{};  // empty when same
    bool same = false;
  };

  Fetcher(std::string name, Nanos interval, std::shared_ptr<constant::provider::Vehicle> vehicle,
          Parser parser, OnUpdate on_update)
      : core_(std::make_shared<detail::FetcherCore>(
            std::move(name), interval, std::move(vehicle),
            [p = std::move(parser)](std::string_view bytes) -> Result<std::any> {
              auto v = p(bytes);
              if (!v) return lib::runtime::Fail(v.error());
              return std::any(std::move(*v));
            },
            on_update ? detail::FetcherCore::OnUpdate(
                            [u = std::move(on_update)](const std::any& v) {
                              u(std::any_cast<const V&>(v));
                            })
                      : detail::FetcherCore::OnUpdate())) {}
  // Closes: the pull loop and the watcher end with the owner.
  ~Fetcher() { (void)core_->Close(); }
  Fetcher(const Fetcher&) = delete;
  Fetcher& operator=(const Fetcher&) = delete;

  // The first load: the vehicle's file when it exists and parses, else the
  // vehicle itself; then starts the pull loop (HTTP, interval > 0) or the
  // file watcher (file vehicles), also after a failed load. Called once.
  boost::asio::awaitable<Result<V>> Initial() {
    auto initial = core_->Initial();
    auto r = co_await std::move(initial);
    if (!r) co_return lib::runtime::Fail(r.error());
    co_return Take(std::move(*r));
  }
  // Reads the vehicle now.
  boost::asio::awaitable<Result<Loaded>> Update() {
    auto update = core_->Update();
    auto r = co_await std::move(update);
    co_return Convert(std::move(r));
  }
  // Loads bytes as if they had been read, and writes new content to the
  // vehicle's file whatever the vehicle.
  boost::asio::awaitable<Result<Loaded>> SideUpdate(std::string bytes) {
    auto side_update = core_->SideUpdate(std::move(bytes));
    auto r = co_await std::move(side_update);
    co_return Convert(std::move(r));
  }
  Status Close() { return core_->Close(); }

  const std::string& Name() const { return core_->Name(); }
  // The last load that was accepted or found unchanged; after Initial from a
  // local file, that file's modification time; the zero time before.
  std::chrono::system_clock::time_point UpdatedAt() const { return core_->UpdatedAt(); }
  constant::provider::VehicleType VehicleType() const { return core_->Vehicle()->Type(); }
  const std::shared_ptr<constant::provider::Vehicle>& Vehicle() const { return core_->Vehicle(); }

  // For tests: the type-erased core with its back-off.
  const detail::FetcherCore& Core() const { return *core_; }

 private:
  static V Take(std::any a) {
    if (!a.has_value()) return V{};
    return std::any_cast<V>(std::move(a));
  }
  static Result<Loaded> Convert(Result<detail::FetcherCore::Loaded> r) {
    if (!r) return lib::runtime::Fail(r.error());
    return Loaded{Take(std::move(r->value)), r->same};
  }

  std::shared_ptr<detail::FetcherCore> core_;
};

template <typename V>
std::shared_ptr<Fetcher<V>> NewFetcher(std::string name, Nanos interval,
                                       std::shared_ptr<constant::provider::Vehicle> vehicle,
                                       typename Fetcher<V>::Parser parser,
                                       typename Fetcher<V>::OnUpdate on_update) {
  return std::make_shared<Fetcher<V>>(std::move(name), interval, std::move(vehicle),
                                      std::move(parser), std::move(on_update));
}

}  // namespace tarvok::component::resource

#include "ntp/ntp/service.h"

#include <ctime>
#include <mutex>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "component/dialer/dialer.h"
#include "lib/runtime/runtime.h"
#include "log/log.h"
#include "common/clock/clock.h"

namespace tarvok::ntp::ntp {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

constexpr int kTries = 3;

// Which service may write the engine clock's offset. A stopped service's
// task can still be inside a synchronisation; it must neither overwrite the
// offset of the service that replaced it nor reset it to 0 afterwards.
struct OffsetOwner {
  std::mutex mu;
  uint64_t owner = 0;
  uint64_t next_id = 0;
};

OffsetOwner& Owner() {
  static OffsetOwner* o = new OffsetOwner();
  return *o;
}

void StoreOffset(uint64_t id, std::chrono::nanoseconds offset) {
  auto& o = Owner();
  std::lock_guard lock(o.mu);
  if (o.owner == id) tarvok::common::clock::SetOffset(offset);
}

std::string LocalTimeText(SysTime t) {
  std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  localtime_r(&secs, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S %z", &tm);
  return buf;
}

struct Slot {
  std::mutex mu;
  std::shared_ptr<Service> service;  // kept after Stop, like the last one started
};

Slot& TheSlot() {
  static Slot* s = new Slot();
  return *s;
}

}  // namespace

Service::Service(Options opts)
    : opts_(std::move(opts)), sync_system_time_(opts_.sync_system_time) {
  auto [ctx, cancel] = lib::runtime::WithCancel(Context());
  ctx_ = std::move(ctx);
  cancel_ = std::move(cancel);
  auto& o = Owner();
  std::lock_guard lock(o.mu);
  id_ = ++o.next_id;
}

void Service::Start() {
  log::Infoln("NTP service start, sync system time is {}", sync_system_time_);
  {
    auto& o = Owner();
    std::lock_guard lock(o.mu);
    o.owner = id_;
  }
  lib::runtime::Spawn(lib::runtime::Runtime::Default().Next(), Run(shared_from_this()));
}

void Service::Stop() {
  log::Infoln("NTP service stop");
  cancel_();
  // The clock falls back to the system time here and not when the task ends,
  // which may be after a new service has stored its offset.
  auto& o = Owner();
  std::lock_guard lock(o.mu);
  if (o.owner == id_) {
    o.owner = 0;
    tarvok::common::clock::SetOffset(0ns);
  }
}

asio::awaitable<Status> Service::Sync() {
  Result<Sample> sample = Fail("no exchange");
  for (int i = 0; i < kTries; ++i) {
    auto query = Query(ctx_, opts_.dialer, opts_.server, opts_.exchange_timeout);
    sample = co_await std::move(query);
    if (sample) break;
    if (ctx_.Err()) co_return Status();
  }
  if (!sample) co_return Fail(sample.error());

  auto offset = sample->offset;
  if (offset > 0ns) {
    log::Infoln("System clock is behind NTP time by {}", lib::runtime::FormatDuration(offset));
  } else if (offset < 0ns) {
    log::Infoln("System clock is ahead of NTP time by {}", lib::runtime::FormatDuration(-offset));
  }
  if (!sync_system_time_) {
    StoreOffset(id_, offset);
    co_return Status();
  }
  // Whole seconds and microseconds, rounded towards the earlier second.
  auto us = std::chrono::floor<std::chrono::microseconds>(sample->transmit.time_since_epoch());
  auto sec = std::chrono::floor<std::chrono::seconds>(us);
  auto st = opts_.set_clock(sec.count(), (us - sec).count());
  if (!st) {
    log::Errorln("Write time to system: {}", st.error());
    sync_system_time_ = false;
    StoreOffset(id_, offset);
  } else {
    // The system clock now carries the correction; adding the offset again
    // would move the engine clock twice as far.
    StoreOffset(id_, 0ns);
    log::Infoln("Sync system time success: {}", LocalTimeText(sample->transmit));
  }
  co_return Status();
}

asio::awaitable<void> Service::Run(std::shared_ptr<Service> self) {
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer timer(ex);
  auto next = std::chrono::steady_clock::now();
  for (;;) {
    auto sync = self->Sync();
    if (auto st = co_await std::move(sync); !st) log::Warnln("Sync time failed: {}", st.error());
    if (self->ctx_.Err()) break;
    // Ticks that a slow synchronisation missed are dropped, as a ticker does.
    auto now = std::chrono::steady_clock::now();
    next += std::chrono::duration_cast<std::chrono::steady_clock::duration>(self->opts_.interval);
    while (next <= now) {
      next += std::chrono::duration_cast<std::chrono::steady_clock::duration>(self->opts_.interval);
    }
    timer.expires_at(next);
    auto run_under = lib::runtime::RunUnder(self->ctx_, timer.async_wait(asio::as_tuple(asio::use_awaitable)));
    (void)co_await std::move(run_under);
    if (self->ctx_.Err()) break;
  }
}

void ReCreateNTPService(std::string server, int interval_minutes, std::string dialer_proxy,
                        bool write_to_system) {
  Service::Options opts;
  opts.server = std::move(server);
  opts.interval = std::chrono::minutes(interval_minutes);
  opts.dialer = component::proxydialer::NewByNameSingDialer(
      std::make_shared<component::dialer::Dialer>(component::dialer::NewDialer()),
      std::move(dialer_proxy));
  opts.sync_system_time = write_to_system;
  detail::ReCreateNTPService(std::move(opts));
}

namespace detail {

void ReCreateNTPService(Service::Options opts) {
  auto& slot = TheSlot();
  std::lock_guard lock(slot.mu);
  if (slot.service) slot.service->Stop();
  if (opts.server.empty() || opts.interval <= 0ns) return;
  slot.service = std::make_shared<Service>(std::move(opts));
  slot.service->Start();
}

}  // namespace detail

}  // namespace tarvok::ntp::ntp

/*
 * Loads one resource from a local copy or its vehicle and keeps it current. First, timed,
 * watcher-triggered and pushed loads end in LoadBuf, which compares hashes, parses, stores and
 * publishes under one async lock. Initial has to run for later refreshes to start, since it spawns
 * the pull loop or creates the watcher. Close cancels the shared context, which ends the loop's
 * sleep, and closes the watcher.
 */
#include "component/resource/fetcher.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <mutex>

#include "component/resource/watcher.h"
#include "lib/runtime/context.h"
#include "lib/runtime/runtime.h"
#include "lib/runtime/sync.h"
#include "log/log.h"

namespace tarvok::component::resource::detail {

namespace {

using lib::runtime::Fail;
using SysClock = std::chrono::system_clock;

// factor 2, no jitter, from min(interval, 10 s) up to the interval.
slowdown::Backoff* MakeBackoff(slowdown::Backoff& b, Nanos interval) {
  // An interval of 3600 s gives a range of 10 s to 3600 s; for 5 s both ends are 5 s, so failures
  // do not change the wait.
  b.Factor = 2;
  b.Jitter = false;
  b.Min = std::min<Nanos>(interval, std::chrono::seconds(10));
  b.Max = interval;
  return &b;
}

struct LocalFile {
  std::string content;
  SysClock::time_point mtime;
};

// The vehicle's file, when it exists as a readable regular file.
std::optional<LocalFile> ReadLocal(const std::string& path) {
  struct stat st {};
  // The modification time comes from this stat, so it describes the file as it was before the
  // read.
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  LocalFile out;
  char buf[64 * 1024];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      ::close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    out.content.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  out.mtime = SysClock::time_point(std::chrono::duration_cast<SysClock::duration>(
      std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
  return out;
}

}  // namespace

// mu may be taken while load_mu is held, never the other way round, and is released before every
// await.
struct FetcherCore::State {
  lib::runtime::Context ctx;
  lib::runtime::CancelFunc cancel;
  // Serialises acceptance (LoadBuf) across awaits.
  lib::runtime::AsyncMutex load_mu;
  // Guards the fields below for short, non-awaiting sections.
  mutable std::mutex mu;
  SysClock::time_point updated_at{};
  common::utils::HashType hash;
  std::shared_ptr<Watcher> watcher;
  bool closed = false;
};

// With a 3600 s interval one failure gives 20 s and two give 40 s; with 30 s the second is already
// capped at 30 s.
Nanos RetryDelay(const slowdown::Backoff& backoff, Nanos interval) {
  if (backoff.Attempt() > 0) return std::min(interval, backoff.ForAttempt(backoff.Attempt()));
  return interval;
}

FetcherCore::FetcherCore(std::string name, Nanos interval,
                         std::shared_ptr<constant::provider::Vehicle> vehicle, Parser parser,
                         OnUpdate on_update)
    : name_(std::move(name)),
      interval_(interval),
      vehicle_(std::move(vehicle)),
      parser_(std::move(parser)),
      on_update_(std::move(on_update)),
      state_(std::make_unique<State>()) {
  MakeBackoff(backoff_, interval_);
  std::tie(state_->ctx, state_->cancel) = lib::runtime::WithCancel({});
}

FetcherCore::~FetcherCore() { (void)Close(); }

SysClock::time_point FetcherCore::UpdatedAt() const {
  std::lock_guard lock(state_->mu);
  return state_->updated_at;
}

// The watcher is moved out under the lock and closed after its release, so a repeated call finds
// none left. Setting closed stops a StartPullLoop still under way from installing a new one.
Status FetcherCore::Close() {
  std::shared_ptr<Watcher> w;
  {
    std::lock_guard lock(state_->mu);
    state_->closed = true;
    w = std::move(state_->watcher);
  }
  state_->cancel();
  if (w) (void)w->Close();
  return {};
}

boost::asio::awaitable<Result<FetcherCore::Loaded>> FetcherCore::LoadBuf(
    std::optional<std::string> bytes, common::utils::HashType hash, bool write_back) {
  auto self = shared_from_this();
  auto locking = state_->load_mu.Lock();
  auto lock = co_await std::move(locking);
  if (!lock) co_return Fail(lock.error());
  const auto now = SysClock::now();
  common::utils::HashType current;
  {
    // Only LoadBuf writes the hash, and it holds load_mu while doing so, so this copy stays right
    // through the parse and the write.
    std::lock_guard g(state_->mu);
    current = state_->hash;
  }
  if (hash == current) {
    if (write_back) {
      // Only the file's times say it was checked; a failure here is harmless.
      ::utimensat(AT_FDCWD, vehicle_->Path().c_str(), nullptr, 0);
    }
    {
      std::lock_guard g(state_->mu);
      state_->updated_at = now;
    }
    backoff_.Reset();
    co_return Loaded{{}, true};
  }
  // Absent content with a different hash gives nothing to parse, and neither the time nor the
  // back-off moves.
  if (!bytes) co_return Loaded{{}, true};
  // A large payload (a rule set of a million names) takes a second or more
  // to parse: that runs on the blocking pool, so the worker's connections
  // keep moving meanwhile.
  auto parsing = lib::runtime::Offload([this, &bytes] { return parser_(*bytes); });
  // The closure borrows bytes from this coroutine's frame, so the result has to be awaited before
  // the frame can go.
  auto value = co_await std::move(parsing);
  if (!value) {
    backoff_.AddAttempt();
    co_return Fail(value.error());
  }
  backoff_.Reset();
  if (write_back) {
    auto write = vehicle_->Write(*bytes);
    auto st = co_await std::move(write);
    if (!st) co_return Fail(st.error());
  }
  {
    // The hash is taken only after the write succeeded. Taken earlier, a retry with the same bytes
    // would count as unchanged and never reach the owner.
    std::lock_guard g(state_->mu);
    state_->updated_at = now;
    state_->hash = hash;
  }
  // The callback needs the value before the next line moves it into the result.
  if (on_update_) on_update_(*value);
  co_return Loaded{std::move(*value), false};
}

boost::asio::awaitable<Result<FetcherCore::Loaded>> FetcherCore::Update() {
  auto self = shared_from_this();
  common::utils::HashType known;
  {
    std::lock_guard g(state_->mu);
    known = state_->hash;
  }
  auto read = vehicle_->Read(state_->ctx, known);
  auto r = co_await std::move(read);
  if (!r) {
    backoff_.AddAttempt();
    co_return Fail(r.error());
  }
  std::optional<std::string> bytes;
  if (!r->absent) bytes = std::move(r->bytes);
  // Bytes from a file vehicle are already in its file, so only other vehicles write back.
  auto load = LoadBuf(std::move(bytes), r->hash,
                      vehicle_->Type() != constant::provider::VehicleType::kFile);
  co_return co_await std::move(load);
}

boost::asio::awaitable<Result<FetcherCore::Loaded>> FetcherCore::SideUpdate(std::string bytes) {
  auto self = shared_from_this();
  auto hash = common::utils::MakeHash(bytes);
  auto load = LoadBuf(std::move(bytes), hash, true);
  co_return co_await std::move(load);
}

boost::asio::awaitable<Result<std::any>> FetcherCore::Initial() {
  auto self = shared_from_this();
  // Awaited operands are named: g++ 12 destroys temporaries of a co_await
  // expression twice.
  auto reading = lib::runtime::Offload([path = vehicle_->Path()] { return ReadLocal(path); });
  auto local = co_await std::move(reading);
  if (local) {
    auto hash = common::utils::MakeHash(local->content);
    auto load = LoadBuf(std::move(local->content), hash, false);
    auto r = co_await std::move(load);
    {
      std::lock_guard g(state_->mu);
      state_->updated_at = local->mtime;
    }
    if (r) {
      // With a 3600 s interval a two-hour-old copy is still returned, but a refresh is forced in
      // the background; a ten-minute-old one waits for its turn.
      bool force = (SysClock::now() - local->mtime) > interval_;
      if (auto st = StartPullLoop(force); !st) co_return Fail(st.error());
      co_return std::move(r->value);
    }
  }
  auto update = Update();
  auto r = co_await std::move(update);
  // Started before the load error is returned, so a failed first load is still followed by later
  // attempts.
  if (auto st = StartPullLoop(false); !st) co_return Fail(st.error());
  if (!r) co_return Fail(r.error());
  co_return std::move(r->value);
}

Status FetcherCore::StartPullLoop(bool force) {
  if (vehicle_->Type() != constant::provider::VehicleType::kFile) {
    if (interval_.count() > 0) {
      lib::runtime::Spawn(lib::runtime::Runtime::Default().Next(),
                          PullLoop(shared_from_this(), force));
    }
    return {};
  }
  // The core owns the watcher, so a strong reference in its callback would form a cycle and keep
  // the core alive.
  std::weak_ptr<FetcherCore> weak = weak_from_this();
  auto w = NewWatcher({vehicle_->Path()}, [weak](const std::string&) {
    if (auto self = weak.lock()) {
      lib::runtime::Spawn(lib::runtime::Runtime::Default().Next(), UpdateWithLog(self));
    }
  });
  if (!w) return Fail(w.error());
  {
    std::lock_guard g(state_->mu);
    if (state_->closed) return {};
    state_->watcher = *w;
  }
  return (*w)->Start();
}

boost::asio::awaitable<void> FetcherCore::PullLoop(std::shared_ptr<FetcherCore> self, bool force) {
  const Nanos elapsed = SysClock::now() - self->UpdatedAt();
  if (force) {
    log::Warnln("[Provider] {} not updated for a long time, force refresh", self->name_);
    auto update = UpdateWithLog(self);
    co_await std::move(update);
  }
  // The wait is what remains of the interval: 3600 s with a copy 600 s old leaves 3000 s. A time
  // in the future makes elapsed negative, so the interval caps the result; an overdue copy gives a
  // negative delay, raised to zero at the sleep.
  Nanos delay = std::min(self->interval_, self->interval_ - elapsed);
  if (self->backoff_.Attempt() > 0) {
    delay = std::min(delay, self->backoff_.ForAttempt(self->backoff_.Attempt()));
  }
  for (;;) {
    auto sleep = lib::runtime::Sleep(self->state_->ctx, std::max(delay, Nanos(0)));
    auto st = co_await std::move(sleep);
    // Close cancels the context, the sleep then fails, and the loop ends and releases its
    // reference to the core.
    if (!st) co_return;
    auto update = UpdateWithLog(self);
    co_await std::move(update);
    delay = RetryDelay(self->backoff_, self->interval_);
  }
}

boost::asio::awaitable<void> FetcherCore::UpdateWithLog(std::shared_ptr<FetcherCore> self) {
  auto update = self->Update();
  auto r = co_await std::move(update);
  if (!r) {
    log::Warnln("[Provider] {} pull error: {}", self->name_, r.error());
  } else if (r->same) {
    log::Debugln("[Provider] {}'s content doesn't change", self->name_);
  } else {
    log::Infoln("[Provider] {}'s content update", self->name_);
  }
}

}  // namespace tarvok::component::resource::detail

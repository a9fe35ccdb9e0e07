/*
 * Adds up relayed bytes and keeps the table of open trackers. Trackers report through PushUploaded
 * and PushDownloaded, which raise a pending counter and a running total; Tick moves the pending
 * counters into the per-second figures that Current returns. Snapshot gathers totals and
 * connection records for the JSON writers. The counters are separate atomics and take no lock,
 * while the request hook and the memory reader are process-wide and share g_hooks_mu.
 */
#include "tunnel/statistic/manager.h"

#include <chrono>
#include <mutex>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>

#include "lib/runtime/runtime.h"
#include "tunnel/statistic/tracker.h"

namespace tarvok::tunnel::statistic {

namespace {

std::mutex g_hooks_mu;
RequestHookFn& Hook() {
  static RequestHookFn hook;
  return hook;
}
MemoryReader& Reader() {
  static MemoryReader reader;
  return reader;
}

boost::asio::awaitable<void> TickLoop(Manager* m) {
  auto ex = co_await boost::asio::this_coro::executor;
  boost::asio::steady_timer timer(ex);
  auto next = std::chrono::steady_clock::now();
  for (;;) {
    // The deadline advances from the previous deadline, not from the present, so lateness does not
    // add up: a tick that runs at 1.2 s is still followed by one due at 2 s.
    next += std::chrono::seconds(1);
    timer.expires_at(next);
    auto waiting = timer.async_wait(boost::asio::use_awaitable);
    co_await std::move(waiting);
    m->Tick();
  }
}

}  // namespace

void SetRequestHook(RequestHookFn hook) {
  std::lock_guard lock(g_hooks_mu);
  Hook() = std::move(hook);
}

void SetMemoryReader(MemoryReader reader) {
  std::lock_guard lock(g_hooks_mu);
  Reader() = std::move(reader);
}

bool IsProxied(const constant::Chain& chain) {
  // The first name is the final hop: {"DIRECT", "Group"} is not proxied, {"node-a", "Group"} is.
  // The Empty() test must come first, since front() on an empty list is undefined; an empty chain
  // counts as proxied.
  return chain.Empty() || chain.Names().front() != "DIRECT";
}

void Manager::Join(std::shared_ptr<Tracker> t) {
  RequestHookFn hook;
  {
    // The hook is copied under the lock and called after its release, so it may itself call
    // SetRequestHook without deadlock.
    std::lock_guard lock(g_hooks_mu);
    hook = Hook();
  }
  if (hook) hook(t);
  // The id is read first because t is moved from in the next call.
  auto id = t->ID();
  connections_.Store(id, std::move(t));
}

void Manager::Leave(const Tracker& t) { connections_.Delete(t.ID()); }

std::shared_ptr<Tracker> Manager::Get(const std::string& id) const {
  return connections_.Load(id).value_or(nullptr);
}

void Manager::Range(const std::function<bool(const std::shared_ptr<Tracker>&)>& visit) const {
  connections_.Range(
      [&](const std::string&, const std::shared_ptr<Tracker>& t) { return visit(t); });
}

Snapshot Manager::Snapshot() const {
  statistic::Snapshot s;
  s.DownloadTotal = download_total_.load();
  s.UploadTotal = upload_total_.load();
  Range([&](const std::shared_ptr<Tracker>& t) {
    // The record is shared, not copied, so its byte counts keep moving and are read when the JSON
    // is written; they can run ahead of the totals loaded above.
    s.Connections.push_back(t->Info());
    return true;
  });
  // Loads the stored figure without asking the reader, so it is as old as the last call to
  // Memory().
  s.Memory = memory_.load();
  return s;
}

uint64_t Manager::Memory() {
  MemoryReader reader;
  {
    std::lock_guard lock(g_hooks_mu);
    reader = Reader();
  }
  if (reader) {
    if (auto rss = reader()) memory_.store(*rss);
  }
  return memory_.load();
}

void Manager::ResetStatistic() {
  for (auto* c : {&upload_temp_, &download_temp_, &upload_blip_, &download_blip_, &upload_total_,
                  &download_total_, &proxy_upload_temp_, &proxy_download_temp_,
                  &proxy_upload_blip_, &proxy_download_blip_, &proxy_upload_total_,
                  &proxy_download_total_}) {
    c->store(0);
  }
}

std::pair<int64_t, int64_t> Manager::Current(bool only_proxy) const {
  if (only_proxy) return {proxy_upload_blip_.load(), proxy_download_blip_.load()};
  return {upload_blip_.load(), download_blip_.load()};
}

std::pair<int64_t, int64_t> Manager::Total(bool only_proxy) const {
  if (only_proxy) return {proxy_upload_total_.load(), proxy_download_total_.load()};
  return {upload_total_.load(), download_total_.load()};
}

void Manager::PushUploaded(int64_t n, const constant::Chain& chain) {
  upload_temp_.fetch_add(n, std::memory_order_relaxed);
  upload_total_.fetch_add(n, std::memory_order_relaxed);
  if (IsProxied(chain)) {
    proxy_upload_temp_.fetch_add(n, std::memory_order_relaxed);
    proxy_upload_total_.fetch_add(n, std::memory_order_relaxed);
  }
}

void Manager::PushDownloaded(int64_t n, const constant::Chain& chain) {
  download_temp_.fetch_add(n, std::memory_order_relaxed);
  download_total_.fetch_add(n, std::memory_order_relaxed);
  if (IsProxied(chain)) {
    proxy_download_temp_.fetch_add(n, std::memory_order_relaxed);
    proxy_download_total_.fetch_add(n, std::memory_order_relaxed);
  }
}

void Manager::Tick() {
  // exchange reads and clears in one step, so a concurrent push lands in this second or the next;
  // a load followed by a store of 0 could lose it.
  upload_blip_.store(upload_temp_.exchange(0));
  download_blip_.store(download_temp_.exchange(0));
  proxy_upload_blip_.store(proxy_upload_temp_.exchange(0));
  proxy_download_blip_.store(proxy_download_temp_.exchange(0));
}

void Manager::StartTicker(boost::asio::any_io_executor ex) {
  // exchange returns the old value, so just the first caller starts a loop. The loop keeps a bare
  // pointer to this manager, which must therefore outlive it.
  if (ticking_.exchange(true)) return;
  lib::runtime::Spawn(ex, TickLoop(this));
}

Manager& GlobalManager() {
  static Manager* m = [] {
    auto* mgr = new Manager();  // lives for the process; the ticker holds it
    mgr->StartTicker(lib::runtime::Runtime::Default().Next());
    return mgr;
  }();
  return *m;
}

boost::json::object Snapshot::ToJSON() const {
  boost::json::object o;
  o["downloadTotal"] = DownloadTotal;
  o["uploadTotal"] = UploadTotal;
  if (Connections.empty()) {
    o["connections"] = nullptr;
  } else {
    boost::json::array a;
    a.reserve(Connections.size());
    for (const auto& info : Connections) a.push_back(info->ToJSON());
    o["connections"] = std::move(a);
  }
  o["memory"] = Memory;
  return o;
}

std::string Snapshot::MarshalJSON() const { return boost::json::serialize(ToJSON()); }

}  // namespace tarvok::tunnel::statistic

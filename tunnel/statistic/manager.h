// Traffic figures of the whole engine and the table of open tracked
// connections. One process-wide Manager (GlobalManager) counts everything the
// dispatcher relays; the control surfaces read it.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/json/fwd.hpp>

#include "common/xsync/map.h"
#include "constant/metadata.h"
#include "lib/runtime/error.h"

namespace tarvok::tunnel::statistic {

class Tracker;
struct TrackerInfo;

// What the control surfaces see of the table at one moment.
struct Snapshot {
  int64_t DownloadTotal = 0;
  int64_t UploadTotal = 0;
  std::vector<std::shared_ptr<TrackerInfo>> Connections;
  uint64_t Memory = 0;

  // {"downloadTotal":..,"uploadTotal":..,"connections":[..] or null,"memory":..}
  boost::json::object ToJSON() const;
  std::string MarshalJSON() const;
};

// Called by Join with every new tracker, before it enters the table (the
// control channel publishes a "request" event). Empty: nothing is called.
using RequestHookFn = std::function<void(const std::shared_ptr<Tracker>&)>;
void SetRequestHook(RequestHookFn hook);

// Reads the engine's resident memory in bytes. Nothing installed: Memory
// keeps its last figure.
using MemoryReader = std::function<lib::runtime::Result<uint64_t>()>;
void SetMemoryReader(MemoryReader reader);

class Manager {
 public:
  Manager() = default;
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  // Fires the request hook, then stores t under its id.
  void Join(std::shared_ptr<Tracker> t);
  void Leave(const Tracker& t);
  std::shared_ptr<Tracker> Get(const std::string& id) const;
  // Visits every open tracker until visit returns false; visit may close the
  // tracker it is given.
  void Range(const std::function<bool(const std::shared_ptr<Tracker>&)>& visit) const;
  statistic::Snapshot Snapshot() const;
  // Refreshes the memory figure through the installed reader and returns it
  // (the previous figure when the read fails or no reader is installed).
  uint64_t Memory();
  // Zeroes the twelve counters; open trackers keep their own totals.
  void ResetStatistic();

  // (upload, download) of the last whole second, overall or proxied only.
  std::pair<int64_t, int64_t> Current(bool only_proxy) const;
  std::pair<int64_t, int64_t> Total(bool only_proxy) const;
  std::pair<int64_t, int64_t> Now() const { return Current(false); }

  void PushUploaded(int64_t n, const constant::Chain& chain);
  void PushDownloaded(int64_t n, const constant::Chain& chain);

  // What the ticker does every second: moves the bytes counted since the
  // last tick into the per-second figures.
  void Tick();
  // Starts the once-a-second ticker on ex for the life of the process
  // (idempotent).
  void StartTicker(boost::asio::any_io_executor ex);

  int64_t Count() const { return connections_.Size(); }

 private:
  common::xsync::Map<std::string, std::shared_ptr<Tracker>> connections_;
  std::atomic<int64_t> upload_temp_{0}, download_temp_{0};
  std::atomic<int64_t> upload_blip_{0}, download_blip_{0};
  std::atomic<int64_t> upload_total_{0}, download_total_{0};
  std::atomic<int64_t> proxy_upload_temp_{0}, proxy_download_temp_{0};
  std::atomic<int64_t> proxy_upload_blip_{0}, proxy_download_blip_{0};
  std::atomic<int64_t> proxy_upload_total_{0}, proxy_download_total_{0};
  std::atomic<uint64_t> memory_{0};
  std::atomic<bool> ticking_{false};
};

// A connection counts as proxied unless its final hop is exactly "DIRECT".
bool IsProxied(const constant::Chain& chain);

// The process-wide manager; its ticker runs on the default worker pool from
// the first call on.
Manager& GlobalManager();

}  // namespace tarvok::tunnel::statistic

/*
 * Downloads the geo databases, checks them, writes them to disk and tells the engine to load them
 * again. Two paths share the check: UpdateWithComparison hashes the file on disk and stops early
 * when the content is the same, while UpdateToPath rewrites the file it is given.
 * UpdateGeoDatabases starts one comparison update for each database in use, waits for them
 * together and reports one error. The order is fixed throughout: check, write, then reload, so a
 * bad download never reaches the file or the readers.
 */
#include "component/updater/geo.h"

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>

#include <fmt/format.h>

#include "common/utils/hash.h"
#include "component/geodata/geodata.h"
#include "component/geodata/router/loader.h"
#include "component/geodata/standard/standard.h"
#include "component/mmdb/mmdb.h"
#include "component/resource/vehicle.h"
#include "component/updater/download.h"
#include "constant/path.h"
#include "lib/runtime/context.h"
#include "lib/runtime/runtime.h"
#include "lib/runtime/sync.h"
#include "log/log.h"

namespace tarvok::component::updater {

using lib::runtime::Errorf;
using lib::runtime::Fail;
using lib::runtime::Result;

namespace {

constexpr auto kTimeout = std::chrono::seconds(90);

// True while UpdateGeoDatabases runs. The functions for a single database neither test nor set it.
std::atomic<bool> g_updating{false};
std::atomic<bool> g_auto_update{false};
std::atomic<int64_t> g_update_interval{0};

enum class Kind { kMMDB, kASN, kGeoIp, kGeoSite };

// What differs between the four databases.
struct Database {
  Kind kind;
  // Views a string literal, so a Database can be copied freely into coroutines and lambdas that
  // outlive the caller's variable.
  std::string_view word;  // "MMDB", "ASN", "GeoIP", "GeoSite" in the messages
};

constexpr Database kMMDB{Kind::kMMDB, "MMDB"};
constexpr Database kASN{Kind::kASN, "ASN"};
constexpr Database kGeoIp{Kind::kGeoIp, "GeoIP"};
constexpr Database kGeoSite{Kind::kGeoSite, "GeoSite"};

// Asked for at each update, so a changed setting applies from the next run on.
std::string Url(const Database& db) {
  switch (db.kind) {
    case Kind::kMMDB: return geodata::MmdbUrl();
    case Kind::kASN: return geodata::ASNUrl();
    case Kind::kGeoIp: return geodata::GeoIpUrl();
    case Kind::kGeoSite: return geodata::GeoSiteUrl();
  }
  return "";
}

std::string HomeFile(const Database& db) {
  switch (db.kind) {
    case Kind::kMMDB: return constant::EnginePath().MMDB();
    case Kind::kASN: return constant::EnginePath().ASN();
    case Kind::kGeoIp: return constant::EnginePath().GeoIP();
    case Kind::kGeoSite: return constant::EnginePath().GeoSite();
  }
  return "";
}

// The check a download must pass: a MaxMind DB (opened through a temporary
// file beside path), or a list holding "cn".
Status Validate(const Database& db, const std::string& bytes, const std::string& path) {
  // The reader opened here serves only as a test and is dropped on return; Reload makes the engine
  // open the file itself later.
  if (db.kind == Kind::kMMDB || db.kind == Kind::kASN) {
    auto r = mmdb::Reader::OpenBytes(bytes, path);
    if (!r) return Fail(r.error());
    return {};
  }
  auto loader = geodata::GetGeoDataLoader("standard");
  if (!loader) return Fail(loader.error());
  auto& impl = (*loader)->Implementation();
  if (db.kind == Kind::kGeoIp) {
    // The decoded entries are thrown away; only whether the load succeeds matters.
    auto cidrs = impl.LoadIPByBytes(bytes, "cn");
    if (!cidrs) return Fail(cidrs.error());
    return {};
  }
  auto domains = impl.LoadSiteByBytes(bytes, "cn");
  if (!domains) return Fail(domains.error());
  return {};
}

// Makes the engine use the file now in place.
void Reload(const Database& db) {
  switch (db.kind) {
    case Kind::kMMDB: mmdb::ReloadIP(); break;
    case Kind::kASN: mmdb::ReloadASN(); break;
    case Kind::kGeoIp: geodata::ClearGeoIPCache(); break;
    case Kind::kGeoSite: geodata::ClearGeoSiteCache(); break;
  }
}

// Runs Validate away from the workers and puts the database's word into the error. The lambda owns
// the bytes and the path, so it depends on nothing in the caller's frame.
Awaitable<Status> CheckOff(Database db, std::string bytes, std::string path) {
  // A 20 MB list takes long to decode: not on a worker.
  auto checking = lib::runtime::Offload(
      [db, bytes = std::move(bytes), path = std::move(path)] { return Validate(db, bytes, path); });
  auto st = co_await std::move(checking);
  if (!st) co_return Fail(fmt::format("invalid {} database file: {}", db.word, st.error().Message()));
  co_return Status{};
}

// Updates the home-directory file only if the server has something different. The hash of the old
// content goes into the request, and the same hash is compared with the answer, since a server may
// send identical bytes in full.
Awaitable<Status> UpdateWithComparison(Database db) {
  const std::string path = HomeFile(db);
  auto vehicle = resource::NewHTTPVehicle(Url(db), path, "", {}, kTimeout, 0);
  auto reading_old = lib::runtime::Offload([path] { return geodata::standard::ReadFile(path); });
  auto old = co_await std::move(reading_old);
  // A missing or unreadable file gives the empty hash, so a first download goes through the same
  // path as a refresh.
  const common::utils::HashType old_hash = old ? common::utils::MakeHash(*old) : common::utils::HashType();
  // Frees the old content before the download, so that two copies of a large list are not held at
  // once.
  old = std::string();

  auto [ctx, cancel] = lib::runtime::WithTimeout(lib::runtime::Context::Background(), kTimeout);
  auto reading = vehicle->Read(ctx, old_hash);
  auto content = co_await std::move(reading);
  cancel();
  if (!content) {
    co_return Fail(Errorf("can't download {} database file: {}", db.word, content.error()));
  }
  // Unchanged content is a success, and it returns before the write and the reload, so warm caches
  // stay. This test must come before the one for empty bytes, which would otherwise report an
  // absent body as a failure.
  if (content->absent || content->hash == old_hash) co_return Status{};
  if (content->bytes.empty()) {
    co_return Fail(fmt::format("can't download {} database file: no data", db.word));
  }
  // Passes a copy, because the bytes are still needed for the write below.
  auto checking = CheckOff(db, content->bytes, path);
  if (auto st = co_await std::move(checking); !st) co_return st;
  auto writing = vehicle->Write(std::move(content->bytes));
  if (auto st = co_await std::move(writing); !st) {
    co_return Fail(Errorf("can't save {} database file: {}", db.word, st.error()));
  }
  Reload(db);
  co_return Status{};
}

// Fetches in full, checks and writes to the caller's path, even if the file there already has the
// same content.
Awaitable<Status> UpdateToPath(Database db, std::string path) {
  auto downloading = detail::downloadForBytes(Url(db));
  auto bytes = co_await std::move(downloading);
  if (!bytes) co_return Fail(Errorf("can't download {} database file: {}", db.word, bytes.error()));
  auto checking = CheckOff(db, *bytes, path);
  if (auto st = co_await std::move(checking); !st) co_return st;
  auto writing = lib::runtime::Offload(
      [path, data = std::move(*bytes)] { return resource::SafeWrite(path, data); });
  if (auto st = co_await std::move(writing); !st) {
    co_return Fail(Errorf("can't save {} database file: {}", db.word, st.error()));
  }
  // The list variants leave the caches alone: the file named may not be the
  // one in use.
  if (db.kind == Kind::kMMDB || db.kind == Kind::kASN) Reload(db);
  co_return Status{};
}

// Runs one update and records its failure when it is the first to end so.
Awaitable<void> RunOne(Database db, std::shared_ptr<std::optional<lib::runtime::Error>> first,
                       std::shared_ptr<std::mutex> mu, std::shared_ptr<lib::runtime::WaitGroup> wg) {
  auto updating = UpdateWithComparison(db);
  auto st = co_await std::move(updating);
  if (!st) {
    // The updates are spawned on executors handed out in turn and may end at the same moment, so
    // the lock decides which error is kept; later ones are dropped.
    std::lock_guard lock(*mu);
    if (!*first) *first = st.error();
  }
  // Reached after success and failure alike; without it UpdateGeoDatabases would wait forever, as
  // its wait has no time limit.
  wg->Done();
}

// Lowers g_updating on every way out of UpdateGeoDatabases, early returns included.
struct ClearFlag {
  ~ClearFlag() { g_updating.store(false); }
};

}  // namespace

namespace detail {

// Gathers the chunks into one string. The callback shares ownership of it, so the string lives as
// long as either side needs it, and it is moved out once the download has ended.
Awaitable<Result<std::string>> downloadForBytes(std::string url) {
  auto body = std::make_shared<std::string>();
  auto downloading = geodata::Download(std::move(url), [body](std::span<const std::byte> chunk) -> Status {
    body->append(reinterpret_cast<const char*>(chunk.data()), chunk.size());
    return {};
  });
  auto st = co_await std::move(downloading);
  if (!st) co_return Fail(st.error());
  co_return std::move(*body);
}

}  // namespace detail

// An Asio awaitable starts nothing until it is awaited, so calling one of these without awaiting
// the result does no work.
Awaitable<Status> UpdateMMDB() { return UpdateWithComparison(kMMDB); }
Awaitable<Status> UpdateASN() { return UpdateWithComparison(kASN); }
Awaitable<Status> UpdateGeoIp() { return UpdateWithComparison(kGeoIp); }
Awaitable<Status> UpdateGeoSite() { return UpdateWithComparison(kGeoSite); }

Awaitable<Status> UpdateMMDBWithPath(std::string path) { return UpdateToPath(kMMDB, std::move(path)); }
Awaitable<Status> UpdateASNWithPath(std::string path) { return UpdateToPath(kASN, std::move(path)); }
Awaitable<Status> UpdateGeoIpWithPath(std::string path) { return UpdateToPath(kGeoIp, std::move(path)); }
Awaitable<Status> UpdateGeoSiteWithPath(std::string path) {
  return UpdateToPath(kGeoSite, std::move(path));
}

Awaitable<Status> UpdateGeoDatabases() {
  log::Infoln("[GEO] Start updating GEO database");
  // The exchange tests and sets in one step, so of two calls at the same time only one goes on.
  // ClearFlag must come after this line: a refused call would otherwise clear the flag of the one
  // still running.
  if (g_updating.exchange(true)) co_return Fail("GEO database is updating, skip");
  ClearFlag clear;
  log::Infoln("[GEO] Updating GEO database");

  std::vector<Database> selected;
  if (geodata::GeoIpEnable()) selected.push_back(geodata::GeodataMode() ? kGeoIp : kMMDB);
  if (geodata::ASNEnable()) selected.push_back(kASN);
  if (geodata::GeoSiteEnable()) selected.push_back(kGeoSite);

  // Shared with the spawned tasks, so these objects stay valid until the last task has finished
  // with them.
  auto first = std::make_shared<std::optional<lib::runtime::Error>>();
  auto mu = std::make_shared<std::mutex>();
  auto wg = std::make_shared<lib::runtime::WaitGroup>();
  auto& rt = lib::runtime::Runtime::Default();
  for (const auto& db : selected) {
    // Counted before the task is spawned, as it may run on another thread and call Done at once.
    wg->Add(1);
    lib::runtime::Spawn(rt.Next(), RunOne(db, first, mu, wg));
  }
  auto waiting = wg->Wait(lib::runtime::Context::Background());
  (void)co_await std::move(waiting);
  // Every task has called Done by now, so first is read without the lock. If ASN and GeoSite both
  // fail, only the one that ended first is logged and returned; databases that succeeded stay
  // updated.
  if (*first) {
    log::Errorln("[GEO] update GEO database error: {}", **first);
    co_return Fail(**first);
  }
  co_return Status{};
}

void SetGeoAutoUpdate(bool on) { g_auto_update.store(on); }
bool GeoAutoUpdate() { return g_auto_update.load(); }
void SetGeoUpdateInterval(int64_t hours) { g_update_interval.store(hours); }
int64_t GeoUpdateInterval() { return g_update_interval.load(); }

}  // namespace tarvok::component::updater

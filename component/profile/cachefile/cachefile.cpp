/*
 * Keeps small key-value records in one LMDB file, split into named buckets, and acts as an empty
 * store when that file can't be opened. Opening locks the data file with flock, opens LMDB and
 * creates the buckets in one transaction; a file LMDB rejects as invalid is deleted and opening is
 * tried once more. CacheFile and the FakeIpStores it hands out share one Env and run short
 * transactions on it. Env's mutex and closed flag let Close wait for running transactions and turn
 * later ones into no-ops.
 */
#include "component/profile/cachefile/cachefile.h"

#include <fcntl.h>
#include <lmdb.h>
#include <sys/file.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <functional>
#include <mutex>
#include <shared_mutex>
#include <thread>

#include "component/profile/profile.h"
#include "constant/path.h"
#include "lib/msgpack/msgpack.h"
#include "log/log.h"

namespace tarvok::component::profile::cachefile {

namespace {

using lib::netip::Addr;
using lib::runtime::Error;
using lib::runtime::Fail;

// These values index both kBucketNames and Env::dbi, and kBucketCount also sets LMDB's limit on
// named databases, so a new bucket needs its name at the same position below.
enum Bucket : int { kSelected = 0, kFakeIp, kFakeIp6, kEtag, kSubscriptionInfo, kBucketCount };
constexpr const char* kBucketNames[kBucketCount] = {"selected", "fakeip", "fakeip6", "etag",
                                                   "subscriptioninfo"};

// Room for far more fake-IP mappings than a pool hands out; the file only
// grows as pages are used.
constexpr size_t kMapSize = size_t{1} << 30;

Error LmdbError(int rc) { return Error::New(mdb_strerror(rc)); }

MDB_val Val(std::string_view s) {
  return MDB_val{s.size(), const_cast<char*>(s.data())};
}
// The view points into LMDB's memory map and ends with the transaction, or sooner at its next
// write, so callers copy what they keep.
std::string_view View(const MDB_val& v) {
  return std::string_view(static_cast<const char*>(v.mv_data), v.mv_size);
}

std::string AddrBytes(const Addr& ip) {
  if (ip.Is4()) {
    auto b = ip.As4();
    return std::string(reinterpret_cast<const char*>(b.data()), b.size());
  }
  auto b = ip.As16();
  return std::string(reinterpret_cast<const char*>(b.data()), b.size());
}

}  // namespace

namespace detail {

struct Env {
  std::string path;
  MDB_env* env = nullptr;
  MDB_dbi dbi[kBucketCount] = {};
  int lock_fd = -1;
  // Transactions hold it shared; Close holds it exclusively.
  std::shared_mutex mu;
  bool closed = false;

  ~Env() { CloseNow(); }

  // The environment goes before the lock, so another process can't get in while LMDB still has the
  // file mapped. Resetting both fields lets the destructor run this again after Close.
  void CloseNow() {
    if (env != nullptr) mdb_env_close(env);
    env = nullptr;
    if (lock_fd >= 0) ::close(lock_fd);
    lock_fd = -1;
    closed = true;
  }

  // One write transaction; a failure is logged and dropped.
  void Update(const std::function<int(MDB_txn*)>& fn) {
    // Writers share this lock too, since LMDB itself admits one write transaction at a time. fn
    // must not call Update, View, Get or Put on the same Env: it would lock mu twice on one
    // thread.
    std::shared_lock lock(mu);
    if (closed) return;
    MDB_txn* txn = nullptr;
    int rc = mdb_txn_begin(env, nullptr, 0, &txn);
    if (rc == 0) {
      rc = fn(txn);
      if (rc == 0) {
        // Commit frees the transaction even when it fails, so the abort belongs to the other
        // branch alone.
        rc = mdb_txn_commit(txn);
      } else {
        mdb_txn_abort(txn);
      }
    }
    if (rc != 0) log::Warnln("[CacheFile] write cache to {} failed: {}", path, mdb_strerror(rc));
  }

  // The same for FlushFakeIP, which returns its error instead of logging it.
  Status UpdateReturning(const std::function<int(MDB_txn*)>& fn) {
    std::shared_lock lock(mu);
    if (closed) return {};
    MDB_txn* txn = nullptr;
    int rc = mdb_txn_begin(env, nullptr, 0, &txn);
    if (rc != 0) return Fail(LmdbError(rc));
    rc = fn(txn);
    if (rc != 0) {
      mdb_txn_abort(txn);
      return Fail(LmdbError(rc));
    }
    rc = mdb_txn_commit(txn);
    if (rc != 0) return Fail(LmdbError(rc));
    return {};
  }

  // One read-only transaction; false when the cache is closed or the
  // transaction could not start (both read as absent).
  bool View(const std::function<void(MDB_txn*)>& fn) {
    std::shared_lock lock(mu);
    if (closed) return false;
    MDB_txn* txn = nullptr;
    if (mdb_txn_begin(env, nullptr, MDB_RDONLY, &txn) != 0) return false;
    fn(txn);
    mdb_txn_abort(txn);
    return true;
  }

  std::optional<std::string> Get(int bucket, std::string_view key) {
    std::optional<std::string> out;
    View([&](MDB_txn* txn) {
      MDB_val k = Val(key), v;
      // The copy is made here, before View ends the transaction. Any mdb_get error, not just a
      // missing key, reads as absent.
      if (mdb_get(txn, dbi[bucket], &k, &v) == 0) out.emplace(cachefile::View(v));
    });
    return out;
  }

  void Put(int bucket, std::string_view key, std::string_view value) {
    Update([&](MDB_txn* txn) {
      MDB_val k = Val(key), v = Val(value);
      return mdb_put(txn, dbi[bucket], &k, &v, 0);
    });
  }
};

}  // namespace detail

namespace {

// Deleting what is not there is no failure.
int Del(MDB_txn* txn, MDB_dbi dbi, std::string_view key) {
  MDB_val k = Val(key);
  int rc = mdb_del(txn, dbi, &k, nullptr);
  return rc == MDB_NOTFOUND ? 0 : rc;
}

const Error& ErrLockTimeout() {
  static const auto e = Error::Sentinel("timeout", true);
  return e;
}

// The exclusive lock that keeps a second process away from the file. LMDB
// itself lets several processes share an environment; the cache file must
// not, so a lock of our own is taken on the data file before LMDB opens it.
Result<int> LockFile(const std::string& path, std::chrono::milliseconds wait) {
  // O_CREAT may leave an empty file, which LMDB then takes as a new store. O_CLOEXEC keeps a
  // program started by exec from inheriting the lock.
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return Fail(Error::FromErrno(errno));
  auto deadline = std::chrono::steady_clock::now() + wait;
  for (;;) {
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return fd;
    int err = errno;
    if (err != EWOULDBLOCK && err != EINTR) {
      ::close(fd);
      return Fail(Error::FromErrno(err));
    }
    // Checked after the attempt, so even a zero wait gets one try. A wait of 300 ms with 20 ms
    // sleeps gives at most about 16 tries.
    if (std::chrono::steady_clock::now() >= deadline) {
      ::close(fd);
      return Fail(ErrLockTimeout());
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

// The invalid flag is what allows Open to delete the file; a lock timeout or an I/O error leaves
// it false and the file untouched.
struct OpenError {
  Error err;
  bool invalid = false;  // the store does not recognise the file
};

// An early return drops env, whose destructor closes the LMDB environment and releases the lock,
// so error paths clean up only an unfinished transaction.
std::expected<std::shared_ptr<detail::Env>, OpenError> OpenEnv(const std::string& path,
                                                               std::chrono::milliseconds wait) {
  auto env = std::make_shared<detail::Env>();
  env->path = path;
  auto fd = LockFile(path, wait);
  if (!fd) return std::unexpected(OpenError{fd.error()});
  env->lock_fd = *fd;
  int rc = mdb_env_create(&env->env);
  if (rc != 0) return std::unexpected(OpenError{LmdbError(rc)});
  mdb_env_set_maxdbs(env->env, kBucketCount);
  mdb_env_set_mapsize(env->env, kMapSize);
  // MDB_NOMETASYNC keeps commits crash-safe (a system crash can only undo the
  // last transaction) at one flush per commit.
  rc = mdb_env_open(env->env, path.c_str(), MDB_NOSUBDIR | MDB_NOTLS | MDB_NOMETASYNC, 0600);
  if (rc != 0) {
    return std::unexpected(
        OpenError{LmdbError(rc), rc == MDB_INVALID || rc == MDB_VERSION_MISMATCH});
  }
  // Every bucket exists from the start, so the handles never change later
  // and readers need no lock of their own. An empty bucket reads like a
  // missing one.
  MDB_txn* txn = nullptr;
  rc = mdb_txn_begin(env->env, nullptr, 0, &txn);
  if (rc != 0) return std::unexpected(OpenError{LmdbError(rc)});
  for (int i = 0; i < kBucketCount; ++i) {
    rc = mdb_dbi_open(txn, kBucketNames[i], MDB_CREATE, &env->dbi[i]);
    if (rc != 0) {
      mdb_txn_abort(txn);
      return std::unexpected(OpenError{LmdbError(rc), rc == MDB_INCOMPATIBLE});
    }
  }
  rc = mdb_txn_commit(txn);
  if (rc != 0) return std::unexpected(OpenError{LmdbError(rc)});
  return env;
}

}  // namespace

std::string EncodeEtagWithHash(const EtagWithHash& e) {
  lib::msgpack::Writer w;
  w.MapHeader(3);
  w.Str("Hash");
  auto h = e.Hash.Bytes();
  w.Bin(h);
  w.Str("ETag");
  w.Str(e.ETag);
  w.Str("Time");
  w.Time(lib::msgpack::Timestamp::FromTimePoint(e.Time));
  return w.Take();
}

EtagWithHash DecodeEtagWithHash(std::string_view bytes) {
  EtagWithHash out;
  lib::msgpack::Reader r(bytes);
  auto n = r.ReadMapHeader();
  if (!n) return out;
  // Keys are matched by name, so their order is free and unknown ones are skipped. A field is
  // assigned after its value has decoded whole, so a damaged one keeps its default.
  for (uint32_t i = 0; i < *n; ++i) {
    auto key = r.ReadStr();
    if (!key) return out;
    if (*key == "Hash") {
      auto b = r.ReadBin();
      if (!b) return out;
      common::utils::HashType h;
      if (!h.UnmarshalBinary(*b)) return out;
      out.Hash = h;
    } else if (*key == "ETag") {
      auto s = r.ReadStr();
      if (!s) return out;
      out.ETag = std::move(*s);
    } else if (*key == "Time") {
      auto t = r.ReadTime();
      if (!t) return out;
      out.Time = t->ToTimePoint();
    } else if (!r.Skip()) {
      return out;
    }
  }
  return out;
}

std::shared_ptr<CacheFile> CacheFile::Open(std::string path, std::chrono::milliseconds lock_wait) {
  auto env = OpenEnv(path, lock_wait);
  Error err;
  if (!env && env.error().invalid) {
    err = env.error().err;
    if (::unlink(path.c_str()) != 0) {
      err = Error::FromErrno(errno);
      log::Warnln("[CacheFile] remove invalid cache file error: {}", err);
    } else {
      // The lock file belongs to the removed store.
      ::unlink((path + "-lock").c_str());
      log::Infoln("[CacheFile] remove invalid cache file and create new one");
      // The flock is tied to the file itself, not its name, so the new file needs a lock of its
      // own, which this call takes.
      env = OpenEnv(path, lock_wait);
    }
  }
  if (env) return std::shared_ptr<CacheFile>(new CacheFile(std::move(path), std::move(*env)));
  // Picks the error to report. A failure not marked invalid, such as a lock timeout, is taken from
  // env, whichever attempt it came from. A failed unlink, or a second invalid result, keeps the
  // err set above.
  if (!err || !env.error().invalid) err = env.error().err;
  log::Warnln("[CacheFile] can't open cache file: {}", err);
  return std::shared_ptr<CacheFile>(new CacheFile(std::move(path), nullptr));
}

CacheFile::CacheFile(std::string path, std::shared_ptr<detail::Env> env)
    : path_(std::move(path)), env_(std::move(env)) {}

CacheFile::~CacheFile() = default;

std::shared_ptr<detail::Env> CacheFile::LoadEnv() const { return std::atomic_load(&env_); }

// The lock is needed because Close changes closed under the exclusive one. The answer can be
// outdated on return, so transactions check closed again themselves.
bool CacheFile::IsOpen() const {
  auto env = LoadEnv();
  if (!env) return false;
  std::shared_lock lock(env->mu);
  return !env->closed;
}

void CacheFile::SetSelected(std::string_view group, std::string_view selected) {
  if (!StoreSelectedEnabled().Load()) return;
  if (auto env = LoadEnv()) env->Put(kSelected, group, selected);
}

std::map<std::string, std::string> CacheFile::SelectedMap() const {
  std::map<std::string, std::string> out;
  if (!StoreSelectedEnabled().Load()) return out;
  auto env = LoadEnv();
  if (!env) return out;
  env->View([&](MDB_txn* txn) {
    MDB_cursor* cur = nullptr;
    if (mdb_cursor_open(txn, env->dbi[kSelected], &cur) != 0) return;
    MDB_val k, v;
    // On an empty bucket MDB_FIRST gives MDB_NOTFOUND and the loop body never runs. Another error
    // ends the loop too, keeping the entries read so far.
    for (int rc = mdb_cursor_get(cur, &k, &v, MDB_FIRST); rc == 0;
         rc = mdb_cursor_get(cur, &k, &v, MDB_NEXT)) {
      out.emplace(std::string(View(k)), std::string(View(v)));
    }
    // LMDB doesn't close the cursors of a read-only transaction by itself.
    mdb_cursor_close(cur);
  });
  return out;
}

void CacheFile::SetETagWithHash(std::string_view url, common::utils::HashType hash,
                                std::string_view etag, std::chrono::system_clock::time_point time) {
  auto env = LoadEnv();
  if (!env) return;
  env->Put(kEtag, url, EncodeEtagWithHash(EtagWithHash{hash, std::string(etag), time}));
}

EtagWithHash CacheFile::GetETagWithHash(std::string_view url) const {
  auto env = LoadEnv();
  if (!env) return {};
  auto v = env->Get(kEtag, url);
  if (!v) return {};
  return DecodeEtagWithHash(*v);
}

void CacheFile::SetSubscriptionInfo(std::string_view name, std::string_view userinfo) {
  if (auto env = LoadEnv()) env->Put(kSubscriptionInfo, name, userinfo);
}

std::string CacheFile::GetSubscriptionInfo(std::string_view name) const {
  auto env = LoadEnv();
  if (!env) return "";
  return env->Get(kSubscriptionInfo, name).value_or("");
}

// Never returns null: without a store the table holds a null Env and finds nothing. The table
// shares Env, so one that outlives this CacheFile keeps the file open and locked.
std::shared_ptr<cachefile::FakeIpStore> CacheFile::FakeIpStore() const {
  return std::make_shared<cachefile::FakeIpStore>(LoadEnv(), kFakeIp);
}

std::shared_ptr<cachefile::FakeIpStore> CacheFile::FakeIpStore6() const {
  return std::make_shared<cachefile::FakeIpStore>(LoadEnv(), kFakeIp6);
}

Status CacheFile::Close() {
  auto env = LoadEnv();
  if (!env) return {};
  // Waits for running transactions, since mdb_env_close must not run under them. env_ stays set;
  // tables handed out earlier see the closed flag through the same Env.
  std::unique_lock lock(env->mu);
  env->CloseNow();
  return {};
}

std::optional<Addr> FakeIpStore::GetByHost(const std::string& host) {
  if (!env_) return std::nullopt;
  auto v = env_->Get(bucket_, host);
  // Names and raw addresses are keys in the same bucket, so the value under a key may be a name; a
  // five-byte "abcde" is turned away here.
  if (!v || (v->size() != 4 && v->size() != 16)) return std::nullopt;
  return Addr::FromSlice(std::span(reinterpret_cast<const uint8_t*>(v->data()), v->size()));
}

void FakeIpStore::PutByHost(const std::string& host, const Addr& ip) {
  if (env_) env_->Put(bucket_, host, AddrBytes(ip));
}

std::optional<std::string> FakeIpStore::GetByIP(const Addr& ip) {
  if (!env_) return std::nullopt;
  return env_->Get(bucket_, AddrBytes(ip));
}

void FakeIpStore::PutByIP(const Addr& ip, const std::string& host) {
  if (env_) env_->Put(bucket_, AddrBytes(ip), host);
}

void FakeIpStore::DelByIP(const Addr& ip) {
  if (!env_) return;
  const std::string key = AddrBytes(ip);
  // Read without the lock because OpenEnv sets the handles before Env is shared and nothing
  // changes them later, not even CloseNow.
  MDB_dbi dbi = env_->dbi[bucket_];
  env_->Update([&](MDB_txn* txn) {
    MDB_val k = Val(key), v;
    std::string host;
    // Copied because the deletion below may invalidate what v points to.
    if (mdb_get(txn, dbi, &k, &v) == 0) host = std::string(View(v));
    int rc = Del(txn, dbi, key);
    // An empty host means the address had no entry or an empty name. LMDB rejects an empty key,
    // and that error would abort the deletion just made.
    if (rc != 0 || host.empty()) return rc;
    // The name may have been given another address since this one was
    // assigned; its newer entry stays.
    MDB_val hk = Val(host), hv;
    if (mdb_get(txn, dbi, &hk, &hv) == 0 && View(hv) == key) return Del(txn, dbi, host);
    return 0;
  });
}

Status FakeIpStore::FlushFakeIP() {
  if (!env_) return {};
  MDB_dbi dbi = env_->dbi[bucket_];
  // The last argument 0 empties the bucket but keeps its handle; 1 would delete the bucket and
  // close the handle that later transactions use.
  return env_->UpdateReturning([dbi](MDB_txn* txn) { return mdb_drop(txn, dbi, 0); });
}

CacheFile& Cache() {
  static std::once_flag once;
  static std::shared_ptr<CacheFile> cache;
  std::call_once(once, [] {
    // The home directory is read on the first call alone, so it must be set before then.
    auto path = constant::detail::JoinPath({constant::EnginePath().HomeDir(), "cache.db"});
    cache = CacheFile::Open(std::move(path), std::chrono::seconds(1));
  });
  return *cache;
}

namespace {
// The fake-IP pool finds its persistent tables here.
const bool kFakeIpTablesInstalled = [] {
  fakeip::SetFakeIpTableProvider([](bool ipv6) -> std::shared_ptr<fakeip::FakeIpTable> {
    auto& c = Cache();
    // A closed or absent cache gives null here, whereas FakeIpStore() alone would give a table
    // that finds nothing.
    if (!c.IsOpen()) return nullptr;
    return ipv6 ? c.FakeIpStore6() : c.FakeIpStore();
  });
  return true;
}();
}  // namespace

}  // namespace tarvok::component::profile::cachefile

// The engine's small persistent store, "cache.db" in the home directory: the
// member chosen in each selector group, fake-IP assignments, the ETag and
// digest of every HTTP download and the last subscription header of every
// HTTP proxy provider.
//
//   auto& c = Cache();                        // opened on first use
//   c.SetSelected("Proxy", "node-1");
//   auto rec = c.GetETagWithHash(url);        // empty record when absent
//
// Opening never stops the engine: a file the store cannot read is replaced by
// a fresh one, and a file another process holds (or any other open failure)
// leaves the cache absent for the life of the process, so reads find nothing
// and writes do nothing. Write failures are logged, not returned. Every
// operation is a short store transaction that may touch the disk; it is
// thread-safe and never awaits. The first Cache() may wait up to 1 s for the
// file lock, so coroutines make that call through Offload.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/utils/hash.h"
#include "component/fakeip/store.h"
#include "lib/netip/netip.h"
#include "lib/runtime/error.h"

namespace tarvok::component::profile::cachefile {

using lib::runtime::Result;
using lib::runtime::Status;

// The "etag" bucket's record, stored as a MessagePack map {"Hash": bin16,
// "ETag": str, "Time": timestamp}.
struct EtagWithHash {
  common::utils::HashType Hash;
  std::string ETag;
  std::chrono::system_clock::time_point Time{};
};

std::string EncodeEtagWithHash(const EtagWithHash& e);
// Never fails: what decodes before a fault keeps its value, the rest stays
// empty.
EtagWithHash DecodeEtagWithHash(std::string_view bytes);

namespace detail {
struct Env;
}

// A view of one fake-IP bucket ("fakeip" or "fakeip6"). Addresses are keys
// and values of their natural length: 4 bytes for IPv4, 16 for IPv6
// (IPv4-mapped ones included).
class FakeIpStore final : public fakeip::FakeIpTable {
 public:
  FakeIpStore(std::shared_ptr<detail::Env> env, int bucket) : env_(std::move(env)), bucket_(bucket) {}

  // Found only when the stored value is 4 or 16 bytes long.
  std::optional<lib::netip::Addr> GetByHost(const std::string& host) override;
  void PutByHost(const std::string& host, const lib::netip::Addr& ip) override;
  std::optional<std::string> GetByIP(const lib::netip::Addr& ip) override;
  void PutByIP(const lib::netip::Addr& ip, const std::string& host) override;
  // Removes the address's entry, and the entry of the name it pointed to
  // only while that name still maps to this address (a name re-assigned
  // since keeps its new address).
  void DelByIP(const lib::netip::Addr& ip) override;
  // Empties the bucket; the store's error is returned, not logged. No error
  // when the cache is absent.
  Status FlushFakeIP() override;

 private:
  std::shared_ptr<detail::Env> env_;  // null when the cache is absent
  int bucket_;
};

class CacheFile {
 public:
  // Opens (or creates, mode 0600) the store at path, waiting up to lock_wait
  // for its exclusive lock, with the recovery and logging that Cache() does.
  // Always gives a CacheFile; IsOpen tells whether a store is behind it.
  static std::shared_ptr<CacheFile> Open(std::string path, std::chrono::milliseconds lock_wait);

  ~CacheFile();
  CacheFile(const CacheFile&) = delete;
  CacheFile& operator=(const CacheFile&) = delete;

  bool IsOpen() const;
  const std::string& Path() const { return path_; }

  // Does nothing while StoreSelectedEnabled is false.
  void SetSelected(std::string_view group, std::string_view selected);
  // Every stored choice; empty while StoreSelectedEnabled is false.
  std::map<std::string, std::string> SelectedMap() const;

  void SetETagWithHash(std::string_view url, common::utils::HashType hash, std::string_view etag,
                       std::chrono::system_clock::time_point time);
  // The empty record (zero digest, empty ETag) when absent.
  EtagWithHash GetETagWithHash(std::string_view url) const;

  void SetSubscriptionInfo(std::string_view name, std::string_view userinfo);
  // "" when absent.
  std::string GetSubscriptionInfo(std::string_view name) const;

  std::shared_ptr<cachefile::FakeIpStore> FakeIpStore() const;
  std::shared_ptr<cachefile::FakeIpStore> FakeIpStore6() const;

  // Closes the store; later operations act as on an absent cache.
  Status Close();

 private:
  CacheFile(std::string path, std::shared_ptr<detail::Env> env);
  std::shared_ptr<detail::Env> LoadEnv() const;

  std::string path_;
  std::shared_ptr<detail::Env> env_;  // guarded by the atomic accessors
};

// The process-wide cache file at <home>/cache.db, opened on the first call
// (exactly once, whichever thread comes first), with a 1 s lock wait. Also
// the source of the fake-IP pool's persistent tables.
CacheFile& Cache();

}  // namespace tarvok::component::profile::cachefile

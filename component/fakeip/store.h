// The two-way name <-> address tables behind a fake-IP pool.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "common/lru/lru.h"
#include "lib/netip/netip.h"
#include "lib/runtime/error.h"

namespace tarvok::component::fakeip {

using lib::netip::Addr;
using lib::runtime::Status;

class Store {
 public:
  virtual ~Store() = default;
  // Copies this store's content into target when both keep it in memory.
  virtual void CloneTo(Store& target) = 0;
  // Removes the address's entry and the entry of the name it pointed to.
  virtual void DelByIP(const Addr& ip) = 0;
  virtual bool Exist(const Addr& ip) = 0;
  virtual Status FlushFakeIP() = 0;
  virtual std::optional<Addr> GetByHost(const std::string& host) = 0;
  virtual std::optional<std::string> GetByIP(const Addr& ip) = 0;
  virtual void PutByHost(const std::string& host, const Addr& ip) = 0;
  virtual void PutByIP(const Addr& ip, const std::string& host) = 0;
};

// Two LRU caches of one bound. They drop entries independently, so a name can
// lose its address while the address still maps back to it until reused.
class MemoryStore final : public Store {
 public:
  explicit MemoryStore(int size);

  void CloneTo(Store& target) override;
  void DelByIP(const Addr& ip) override;
  bool Exist(const Addr& ip) override;
  Status FlushFakeIP() override;
  std::optional<Addr> GetByHost(const std::string& host) override;
  std::optional<std::string> GetByIP(const Addr& ip) override;
  void PutByHost(const std::string& host, const Addr& ip) override;
  void PutByIP(const Addr& ip, const std::string& host) override;

  int Size() const { return size_; }

 private:
  int size_;
  common::lru::LruCache<std::string, Addr> cache_ip_;    // name -> address
  common::lru::LruCache<Addr, std::string> cache_host_;  // address -> name
};

// The cache file's fake-IP table (one bucket): names map to addresses and
// addresses to names. Reads find nothing and writes do nothing while the
// database is closed; write failures are the table's to log.
class FakeIpTable {
 public:
  virtual ~FakeIpTable() = default;
  virtual std::optional<Addr> GetByHost(const std::string& host) = 0;
  virtual void PutByHost(const std::string& host, const Addr& ip) = 0;
  virtual std::optional<std::string> GetByIP(const Addr& ip) = 0;
  virtual void PutByIP(const Addr& ip, const std::string& host) = 0;
  virtual void DelByIP(const Addr& ip) = 0;
  virtual Status FlushFakeIP() = 0;
};

// Gives the table of the bucket "fakeip" (ipv6 false) or "fakeip6". The cache
// file installs it; without one, a persistent pool remembers nothing.
using FakeIpTableProvider = std::function<std::shared_ptr<FakeIpTable>(bool ipv6)>;
void SetFakeIpTableProvider(FakeIpTableProvider provider);
std::shared_ptr<FakeIpTable> CacheFileTable(bool ipv6);

class CachefileStore final : public Store {
 public:
  // table may be null (the cache file could not be opened).
  explicit CachefileStore(std::shared_ptr<FakeIpTable> table) : table_(std::move(table)) {}

  void CloneTo(Store&) override {}  // the file already holds the data
  void DelByIP(const Addr& ip) override;
  bool Exist(const Addr& ip) override;
  Status FlushFakeIP() override;
  std::optional<Addr> GetByHost(const std::string& host) override;
  std::optional<std::string> GetByIP(const Addr& ip) override;
  void PutByHost(const std::string& host, const Addr& ip) override;
  void PutByIP(const Addr& ip, const std::string& host) override;

 private:
  std::shared_ptr<FakeIpTable> table_;
};

}  // namespace tarvok::component::fakeip

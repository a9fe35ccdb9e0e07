/*
 * Implements both stores behind a fake-IP pool: one in two in-memory LRU caches, the other a thin
 * forwarder to the cache file's table. PutByHost and PutByIP each write a single direction, so a
 * caller needs both to record a full pair. The cache file's table is reached through a
 * process-wide provider guarded by a mutex, and CacheFileTable yields null until one is installed.
 * A CachefileStore holding a null table reads as empty and ignores writes.
 */
#include "component/fakeip/store.h"

#include <mutex>

namespace tarvok::component::fakeip {

MemoryStore::MemoryStore(int size)
    : size_(size),
      cache_ip_(common::lru::WithSize(size)),
      cache_host_(common::lru::WithSize(size)) {}

void MemoryStore::CloneTo(Store& target) {
  auto* other = dynamic_cast<MemoryStore*>(&target);
  if (other == nullptr) return;
  cache_ip_.CloneTo(other->cache_ip_);
  cache_host_.CloneTo(other->cache_host_);
}

void MemoryStore::DelByIP(const Addr& ip) {
  // The name may have moved on to another address since (the pool wrapped
  // round and handed it a new one): only its entry for this address goes.
  if (auto host = cache_host_.Get(ip)) {
    (void)cache_ip_.DeleteIf(*host, [&ip](const Addr& held) { return held == ip; });
  }
  cache_host_.Delete(ip);
}

bool MemoryStore::Exist(const Addr& ip) { return cache_host_.Exist(ip); }

Status MemoryStore::FlushFakeIP() {
  cache_ip_.Clear();
  cache_host_.Clear();
  return {};
}

std::optional<Addr> MemoryStore::GetByHost(const std::string& host) {
  auto ip = cache_ip_.Get(host);
  if (ip) cache_host_.Get(*ip);  // renews the reverse entry as well
  return ip;
}

std::optional<std::string> MemoryStore::GetByIP(const Addr& ip) {
  auto host = cache_host_.Get(ip);
  // Looked up only for its effect on recency: using the address keeps the name's forward entry as
  // fresh as the reverse one.
  if (host) cache_ip_.Get(*host);
  return host;
}

void MemoryStore::PutByHost(const std::string& host, const Addr& ip) { cache_ip_.Set(host, ip); }
void MemoryStore::PutByIP(const Addr& ip, const std::string& host) { cache_host_.Set(ip, host); }

namespace {
std::mutex g_provider_mu;
FakeIpTableProvider& Provider() {
  static FakeIpTableProvider p;
  return p;
}
}  // namespace

void SetFakeIpTableProvider(FakeIpTableProvider provider) {
  std::lock_guard lock(g_provider_mu);
  Provider() = std::move(provider);
}

std::shared_ptr<FakeIpTable> CacheFileTable(bool ipv6) {
  FakeIpTableProvider p;
  {
    std::lock_guard lock(g_provider_mu);
    // Copied under the lock and called after it is released, so a provider that is slow, or that
    // itself installs another, cannot block on this mutex.
    p = Provider();
  }
  return p ? p(ipv6) : nullptr;
}

void CachefileStore::DelByIP(const Addr& ip) {
  if (table_) table_->DelByIP(ip);
}
// The table has no existence query, so presence means that a name is found.
bool CachefileStore::Exist(const Addr& ip) { return table_ && table_->GetByIP(ip).has_value(); }
Status CachefileStore::FlushFakeIP() { return table_ ? table_->FlushFakeIP() : Status(); }
std::optional<Addr> CachefileStore::GetByHost(const std::string& host) {
  return table_ ? table_->GetByHost(host) : std::nullopt;
}
std::optional<std::string> CachefileStore::GetByIP(const Addr& ip) {
  return table_ ? table_->GetByIP(ip) : std::nullopt;
}
void CachefileStore::PutByHost(const std::string& host, const Addr& ip) {
  if (table_) table_->PutByHost(host, ip);
}
void CachefileStore::PutByIP(const Addr& ip, const std::string& host) {
  if (table_) table_->PutByIP(ip, host);
}

}  // namespace tarvok::component::fakeip

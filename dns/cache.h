// The resolver's answer cache. Each stored reply keeps its packed form and
// the layout of its records beside the decoded message, so that a hit can be
// served by rewriting a few bytes instead of packing again. Internal to dns/.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/arc/arc.h"
#include "common/lru/lru.h"
#include "lib/dns/message.h"
#include "lib/dns/wire.h"

namespace tarvok::dns {

using CacheTime = std::chrono::system_clock::time_point;
using CacheClock = std::function<CacheTime()>;

struct CachedReply {
  lib::dns::Message msg;
  // Empty when the reply could not be packed.
  std::vector<uint8_t> wire;
  lib::dns::WireLayout layout;

  static std::shared_ptr<const CachedReply> Make(lib::dns::Message msg);
};
using CacheValue = std::shared_ptr<const CachedReply>;

struct CacheHit {
  CacheValue value;
  CacheTime expires;
};

// Both kinds return an entry whatever its expiry; expiries are whole seconds.
class DnsCache {
 public:
  virtual ~DnsCache() = default;
  virtual void Clear() = 0;
  virtual std::optional<CacheHit> GetWithExpire(const std::string& key) = 0;
  virtual void SetWithExpire(const std::string& key, CacheValue value, CacheTime expires) = 0;
  virtual int Capacity() const = 0;
  virtual bool IsARC() const = 0;
};

// "arc" (exactly) gives the adaptive cache, anything else the LRU cache with
// stale returns; size 0 means 4096.
std::unique_ptr<DnsCache> NewCache(const std::string& algorithm, int size, CacheClock clock);

}  // namespace tarvok::dns

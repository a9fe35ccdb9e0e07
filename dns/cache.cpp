#include "dns/cache.h"

namespace tarvok::dns {

std::shared_ptr<const CachedReply> CachedReply::Make(lib::dns::Message msg) {
  auto r = std::make_shared<CachedReply>();
  r->msg = std::move(msg);
  if (auto wire = r->msg.Pack()) {
    if (auto layout = lib::dns::WireLayout::Scan(*wire)) {
      r->wire = std::move(*wire);
      r->layout = std::move(*layout);
    }
  }
  return r;
}

namespace {

class LruDnsCache final : public DnsCache {
 public:
  LruDnsCache(int size, CacheClock clock)
      : size_(size),
        cache_(common::lru::WithSize(size), common::lru::WithStale(true),
               common::lru::WithClock(clock ? common::lru::Clock(std::move(clock)) : common::lru::Clock())) {}
  void Clear() override { cache_.Clear(); }
  std::optional<CacheHit> GetWithExpire(const std::string& key) override {
    auto hit = cache_.GetWithExpire(key);
    if (!hit) return std::nullopt;
    return CacheHit{std::move(hit->first), hit->second};
  }
  void SetWithExpire(const std::string& key, CacheValue value, CacheTime expires) override {
    cache_.SetWithExpire(key, std::move(value), expires);
  }
  int Capacity() const override { return size_; }
  bool IsARC() const override { return false; }

 private:
  int size_;
  common::lru::LruCache<std::string, CacheValue> cache_;
};

class ArcDnsCache final : public DnsCache {
 public:
  explicit ArcDnsCache(int size) : size_(size), cache_(common::arc::WithSize(size)) {}
  void Clear() override { cache_.Clear(); }
  std::optional<CacheHit> GetWithExpire(const std::string& key) override {
    auto hit = cache_.GetWithExpire(key);
    if (!hit) return std::nullopt;
    return CacheHit{std::move(hit->first), hit->second};
  }
  void SetWithExpire(const std::string& key, CacheValue value, CacheTime expires) override {
    cache_.SetWithExpire(key, std::move(value), expires);
  }
  int Capacity() const override { return size_; }
  bool IsARC() const override { return true; }

 private:
  int size_;
  common::arc::ARC<std::string, CacheValue> cache_;
};

}  // namespace

std::unique_ptr<DnsCache> NewCache(const std::string& algorithm, int size, CacheClock clock) {
  if (size == 0) size = 4096;
  if (algorithm == "arc") return std::make_unique<ArcDnsCache>(size);
  return std::make_unique<LruDnsCache>(size, std::move(clock));
}

}  // namespace tarvok::dns

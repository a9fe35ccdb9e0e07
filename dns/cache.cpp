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

// Every answer the server gives from the cache passes one of these locks,
// so a large cache is split by key hash into shards, each an LRU of its own
// share of the size: the total stays the configured size and each lookup
// contends only with lookups of keys in the same shard. Small caches stay
// whole, where the order across all entries is what decides which goes.
class LruDnsCache final : public DnsCache {
 public:
  LruDnsCache(int size, CacheClock clock) : size_(size) {
    const size_t shards = ShardsFor(size);
    common::lru::Clock lru_clock =
        clock ? common::lru::Clock(std::move(clock)) : common::lru::Clock();
    for (size_t i = 0; i < shards; ++i) {
      // The remainder goes to the first shards, so the shares add up to size.
      const int share = shards == 1 ? size
                                    : size / static_cast<int>(shards) +
                                          (static_cast<int>(i) < size % static_cast<int>(shards));
      shards_.push_back(std::make_unique<Lru>(common::lru::WithSize(share),
                                              common::lru::WithStale(true),
                                              common::lru::WithClock(lru_clock)));
    }
  }
  void Clear() override {
    for (auto& s : shards_) s->Clear();
  }
  std::optional<CacheHit> GetWithExpire(const std::string& key) override {
    auto hit = ShardOf(key).GetWithExpire(key);
    if (!hit) return std::nullopt;
    return CacheHit{std::move(hit->first), hit->second};
  }
  void SetWithExpire(const std::string& key, CacheValue value, CacheTime expires) override {
    ShardOf(key).SetWithExpire(key, std::move(value), expires);
  }
  int Capacity() const override { return size_; }
  bool IsARC() const override { return false; }

  // Caches below this many entries stay one LRU; above, each shard holds at
  // least this many. Power-of-two shard counts keep the pick a mask.
  static constexpr int kShardFloor = 256;
  static constexpr size_t kMaxShards = 64;
  static size_t ShardsFor(int size) {
    size_t n = 1;
    while (n < kMaxShards && size / static_cast<int>(n * 2) >= kShardFloor) n *= 2;
    return n;
  }
  size_t ShardCount() const { return shards_.size(); }

 private:
  using Lru = common::lru::LruCache<std::string, CacheValue>;
  Lru& ShardOf(const std::string& key) {
    if (shards_.size() == 1) return *shards_[0];
    // The top bits: the shard's own table picks buckets by the low ones.
    const uint64_t h = std::hash<std::string>{}(key);
    return *shards_[(h >> 40) & (shards_.size() - 1)];
  }

  int size_;
  std::vector<std::unique_ptr<Lru>> shards_;
};

// ARC keeps one adaptive target across all its entries: shards would each
// adapt on their own share and no longer follow the published policy, so it
// stays whole behind its one lock.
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

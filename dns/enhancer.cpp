/*
 * Keeps the link between addresses and host names for the DNS modes: it tells fake addresses from
 * real ones and finds the host behind either. The constructor decides by mode which pools and
 * cache exist, and later methods read a null pointer as that part being off. Address lookups unmap
 * first, so an IPv4-mapped IPv6 address counts as its IPv4 form. The mapping is filled through
 * InsertHostByIP and by the DNS handlers that share it, and FindHostByIP drops an expired entry
 * when it meets one.
 */
#include "dns/enhancer.h"

namespace tarvok::dns {

using constant::DNSMode;
using lib::netip::Addr;

ResolverEnhancer::ResolverEnhancer(bool ipv6, DNSMode mode, std::shared_ptr<component::fakeip::Pool> pool,
                                   std::shared_ptr<component::fakeip::Pool> pool6,
                                   std::shared_ptr<const component::fakeip::Skipper> skipper,
                                   bool use_hosts, CacheClock clock)
    : mode_(mode), use_hosts_(use_hosts), clock_(std::move(clock)) {
  // Leaves the pools, skipper and mapping null, so FindHostByIP finds nothing and InsertHostByIP
  // and PatchFrom do nothing in this mode.
  if (mode == DNSMode::kDNSNormal) return;
  pool_ = std::move(pool);
  // Without ipv6 the member stays null even if a pool was passed, so PoolFor gives null for an
  // IPv6 address and IsFakeIP answers false.
  if (ipv6) pool6_ = std::move(pool6);
  skipper_ = std::move(skipper);
  mapping_ = std::make_shared<Mapping>(common::lru::WithSize(kMappingSize),
                                       common::lru::WithClock(clock_ ? common::lru::Clock(clock_) : common::lru::Clock()));
}

CacheTime ResolverEnhancer::Now() const { return clock_ ? clock_() : std::chrono::system_clock::now(); }

bool ResolverEnhancer::FakeIPEnabled() const { return mode_ == DNSMode::kDNSFakeIP; }

bool ResolverEnhancer::MappingEnabled() const {
  return mode_ == DNSMode::kDNSFakeIP || mode_ == DNSMode::kDNSRedirHost;
}

component::fakeip::Pool* ResolverEnhancer::PoolFor(const Addr& ip) const {
  // Each family has its own pool: asking the IPv4 pool about an IPv6 address
  // (or the other way round) answers nothing useful.
  return ip.Unmap().Is4() ? pool_.get() : pool6_.get();
}

bool ResolverEnhancer::IsFakeIP(const Addr& addr) const {
  if (!FakeIPEnabled()) return false;
  const Addr ip = addr.Unmap();
  const auto* pool = PoolFor(ip);
  if (pool == nullptr) return false;
  return pool->IPNet().Contains(ip) && ip != pool->Gateway() && ip != pool->Broadcast();
}

bool ResolverEnhancer::IsFakeBroadcastIP(const Addr& addr) const {
  if (!FakeIPEnabled()) return false;
  const Addr ip = addr.Unmap();
  const auto* pool = PoolFor(ip);
  return pool != nullptr && ip == pool->Broadcast();
}

std::optional<std::string> ResolverEnhancer::FindHostByIP(const Addr& addr) const {
  const Addr ip = addr.Unmap();
  if (pool_) {
    if (auto h = pool_->LookBack(ip)) return h;
  }
  if (pool6_) {
    if (auto h = pool6_->LookBack(ip)) return h;
  }
  if (mapping_) {
    auto hit = mapping_->GetWithExpire(ip);
    if (!hit) return std::nullopt;
    // A mapping holds only as long as the answer it came from.
    if (hit->second <= Now()) {
      // An expiry equal to now counts as passed: an entry stored at 0 s for 10 s is gone at
      // exactly 10 s.
      mapping_->Delete(ip);
      return std::nullopt;
    }
    return hit->first;
  }
  return std::nullopt;
}

Status ResolverEnhancer::FlushFakeIP() {
  if (pool_) return pool_->FlushFakeIP();
  if (pool6_) return pool6_->FlushFakeIP();
  return {};
}

void ResolverEnhancer::InsertHostByIP(const Addr& ip, const std::string& host) {
  // The key is the unmapped address because FindHostByIP searches by that form.
  if (mapping_) mapping_->SetWithExpire(ip.Unmap(), host, Now() + std::chrono::seconds(10));
}

bool ResolverEnhancer::IsExistFakeIP(const Addr& ip) const {
  if (!FakeIPEnabled()) return false;
  auto* pool = PoolFor(ip.Unmap());
  return pool != nullptr && pool->Exist(ip.Unmap());
}

void ResolverEnhancer::StoreFakePoolState() {
  if (pool_) pool_->StoreState();
  if (pool6_) pool6_->StoreState();
}

void ResolverEnhancer::PatchFrom(const ResolverEnhancer& old) {
  // Each part is carried over only when both sides have it, so a change from normal mode starts
  // with an empty mapping. The directions differ: the old mapping copies into this one, while the
  // pools copy from the old ones.
  if (mapping_ && old.mapping_) old.mapping_->CloneTo(*mapping_);
  if (pool_ && old.pool_) pool_->CloneFrom(*old.pool_);
  if (pool6_ && old.pool6_) pool6_->CloneFrom(*old.pool6_);
}

std::shared_ptr<ResolverEnhancer> NewEnhancer(bool ipv6, DNSMode mode,
                                              std::shared_ptr<component::fakeip::Pool> pool,
                                              std::shared_ptr<component::fakeip::Pool> pool6,
                                              std::shared_ptr<const component::fakeip::Skipper> skipper,
                                              bool use_hosts, CacheClock clock) {
  return std::make_shared<ResolverEnhancer>(ipv6, mode, std::move(pool), std::move(pool6),
                                            std::move(skipper), use_hosts, std::move(clock));
}

}  // namespace tarvok::dns

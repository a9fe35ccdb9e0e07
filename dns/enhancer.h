// The DNS mode's state: the fake-IP pools with their skip list and the
// mapping from real answers back to the names they were given for.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "common/lru/lru.h"
#include "component/fakeip/pool.h"
#include "component/resolver/resolver.h"
#include "constant/dns.h"
#include "dns/cache.h"

namespace tarvok::dns {

using Mapping = common::lru::LruCache<lib::netip::Addr, std::string>;

inline constexpr int kMappingSize = 4096;

class ResolverEnhancer final : public component::resolver::Enhancer {
 public:
  // In normal mode nothing but the mode and use_hosts is kept. Otherwise the
  // IPv4 pool and the skipper are kept, the IPv6 pool only with ipv6, and a
  // new mapping cache is made. clock (tests) is the mapping's wall clock.
  ResolverEnhancer(bool ipv6, constant::DNSMode mode, std::shared_ptr<component::fakeip::Pool> pool,
                   std::shared_ptr<component::fakeip::Pool> pool6,
                   std::shared_ptr<const component::fakeip::Skipper> skipper, bool use_hosts,
                   CacheClock clock = {});

  bool FakeIPEnabled() const override;
  // The host of an address: the IPv4 pool, the IPv6 pool, then the mapping,
  // whose entries count only until their expiry.
  std::optional<std::string> FindHostByIP(const lib::netip::Addr& ip) const override;
  Status FlushFakeIP() override;
  void InsertHostByIP(const lib::netip::Addr& ip, const std::string& host) override;
  bool IsExistFakeIP(const lib::netip::Addr& ip) const override;
  // Inside the prefix of the pool of the address's own family, and neither
  // its gateway nor its last address.
  bool IsFakeBroadcastIP(const lib::netip::Addr& ip) const override;
  bool IsFakeIP(const lib::netip::Addr& ip) const override;
  bool MappingEnabled() const override;
  void StoreFakePoolState() override;

  // Carries the old enhancer's mapping entries and fake-IP tables over.
  void PatchFrom(const ResolverEnhancer& old);

  constant::DNSMode Mode() const { return mode_; }
  bool UseHosts() const { return use_hosts_; }
  const std::shared_ptr<component::fakeip::Pool>& Pool() const { return pool_; }
  const std::shared_ptr<component::fakeip::Pool>& Pool6() const { return pool6_; }
  const std::shared_ptr<const component::fakeip::Skipper>& Skipper() const { return skipper_; }
  // May be null (normal mode).
  const std::shared_ptr<Mapping>& MappingCache() const { return mapping_; }
  CacheTime Now() const;

 private:
  component::fakeip::Pool* PoolFor(const lib::netip::Addr& ip) const;

  constant::DNSMode mode_;
  std::shared_ptr<component::fakeip::Pool> pool_;
  std::shared_ptr<component::fakeip::Pool> pool6_;
  std::shared_ptr<const component::fakeip::Skipper> skipper_;
  std::shared_ptr<Mapping> mapping_;
  bool use_hosts_;
  CacheClock clock_;
};

std::shared_ptr<ResolverEnhancer> NewEnhancer(bool ipv6, constant::DNSMode mode,
                                              std::shared_ptr<component::fakeip::Pool> pool,
                                              std::shared_ptr<component::fakeip::Pool> pool6,
                                              std::shared_ptr<const component::fakeip::Skipper> skipper,
                                              bool use_hosts, CacheClock clock = {});

}  // namespace tarvok::dns

// The resolver: answers DNS questions for the whole engine. For each question
// it picks the upstream clients (a name-server policy, the fallback servers
// alone for fallback-only domains, the main servers, and the fallback servers
// when the main answer is not trusted), races them, caches replies by their
// TTLs, answers expired entries at once while refreshing them behind, and lets
// identical concurrent questions share one upstream exchange.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/singleflight/singleflight.h"
#include "component/resolver/resolver.h"
#include "constant/matcher.h"
#include "dns/cache.h"
#include "dns/client.h"
#include "lib/dns/query.h"

namespace tarvok::dns {

using component::resolver::Addrs;
using lib::netip::Addr;

// One entry of the name-server policy. With a matcher it matches by the
// matcher, otherwise by its domain pattern (domain-trie syntax).
struct Policy {
  std::string Domain;
  std::shared_ptr<const constant::DomainMatcher> Matcher;
  std::vector<dns::NameServer> NameServers;
};

struct Config {
  std::vector<dns::NameServer> NameServer;
  std::vector<dns::NameServer> Fallback;
  std::vector<dns::NameServer> DefaultNameserver;
  std::vector<dns::NameServer> ProxyServerNameserver;
  std::vector<dns::NameServer> DirectNameServer;
  bool DirectFollowPolicy = false;
  bool IPv6 = false;
  uint32_t IPv6Timeout = 0;  // milliseconds
  std::vector<std::shared_ptr<const constant::IpMatcher>> FallbackIPFilter;
  std::vector<std::shared_ptr<const constant::DomainMatcher>> FallbackDomainFilter;
  std::vector<Policy> NameServerPolicy;
  std::string CacheAlgorithm;  // "arc", else LRU
  int CacheMaxSize = 0;        // 0: 4096
  // The wall clock the caches are kept by; empty: the system clock. For tests.
  CacheClock Clock;
};

// Maps a domain to the clients a policy names; empty when it does not match.
class DnsPolicy {
 public:
  virtual ~DnsPolicy() = default;
  virtual std::vector<Client> Match(std::string_view domain) const = 0;
};

class Resolver final : public component::resolver::Resolver,
                       public std::enable_shared_from_this<Resolver> {
 public:
  // Use NewResolver.
  Resolver() = default;

  void ClearCache() override;
  Awaitable<Result<Message>> ExchangeContext(Context ctx, Message request) override;
  bool Invalid() const override { return !main_.empty(); }
  Awaitable<Result<Addrs>> LookupIP(Context ctx, std::string host) override;
  Awaitable<Result<Addrs>> LookupIPv4(Context ctx, std::string host) override;
  Awaitable<Result<Addrs>> LookupIPv6(Context ctx, std::string host) override;
  void ResetConnection() override;
  Awaitable<Result<std::vector<uint8_t>>> ResolveECH(Context ctx, std::string host) override;

  // A cache hit of request served as packed bytes: the stored reply with its
  // TTLs aged, the request's id and reply flags (AA set). nullopt on a miss, or
  // when the stored reply cannot stand for this request. An expired entry
  // starts its background refresh as ExchangeContext does.
  std::optional<std::vector<uint8_t>> CachedWire(const Message& request);
  // The same bytes for a query read straight from its datagram, written
  // into out (its capacity reused): true for an entry that has not expired.
  // An expired entry gives false like a miss and changes nothing, so that
  // its refresh starts from the whole request through CachedWire.
  bool FreshCachedWire(const lib::dns::PlainQuery& query, std::vector<uint8_t>& out);

  bool IPv6() const { return ipv6_; }
  std::chrono::milliseconds IPv6Timeout() const { return ipv6_timeout_; }
  const std::vector<Client>& Main() const { return main_; }
  const std::vector<Client>& FallbackClients() const { return fallback_; }
  const std::shared_ptr<Resolver>& DefaultResolver() const { return default_resolver_; }
  const std::shared_ptr<const std::vector<std::shared_ptr<DnsPolicy>>>& Policies() const {
    return policy_;
  }
  DnsCache& Cache() { return *cache_; }
  // Stores reply under key as the exchange does: never for a TXT question of
  // an "_acme-challenge." name, 5 s for SERVFAIL, else the smallest TTL of its
  // records (OPT left out); a lifetime of 0 stores nothing.
  void PutMsgToCache(const std::string& key, const lib::dns::Question& q, const Message& reply);

 private:
  friend struct ResolverBuilder;
  struct Attempt;

  Awaitable<Result<Message>> ExchangeWithoutCache(Context ctx, Message request);
  static Awaitable<Result<Attempt>> RunAttempt(std::shared_ptr<Resolver> self, Message request,
                                               std::string key, std::shared_ptr<int> counter);
  static Awaitable<void> WaitInBackground(std::shared_ptr<Resolver> self,
                                          lib::runtime::Future<common::singleflight::Result<Attempt>> f,
                                          std::string key,
                                          std::function<Awaitable<Result<Attempt>>()> fn);
  static Awaitable<void> Refresh(std::shared_ptr<Resolver> self, Message request);
  void StartRefresh(const Message& request);
  void Retry(const common::singleflight::Result<Attempt>& r, const std::string& key,
             std::function<Awaitable<Result<Attempt>>()> fn);
  Awaitable<Result<Message>> IPExchange(Context ctx, Message request);
  std::vector<Client> MatchPolicy(const Message& request) const;
  bool ShouldOnlyQueryFallback(const Message& request) const;
  Awaitable<Result<Addrs>> LookupIPOfType(Context ctx, std::string host, uint16_t type);
  std::optional<CacheHit> Lookup(const std::string& key);
  // What a request's reply header takes from it.
  struct ReplyHeader {
    uint16_t id = 0;
    uint8_t opcode = 0;
    bool recursion_desired = false;
    bool checking_disabled = false;
  };
  enum class CachedFill { kMiss, kFresh, kExpired };
  // Writes the stored reply for q into out in the reply form of header,
  // TTLs aged (1 when expired); an expired entry is written only when
  // take_expired holds.
  CachedFill FillCachedWire(const lib::dns::Question& q, const ReplyHeader& header,
                            bool take_expired, std::vector<uint8_t>& out);

  bool ipv6_ = false;
  std::chrono::milliseconds ipv6_timeout_{0};
  std::vector<Client> main_;
  std::vector<Client> fallback_;
  std::vector<std::shared_ptr<const constant::DomainMatcher>> fallback_domain_filters_;
  std::vector<std::shared_ptr<const constant::IpMatcher>> fallback_ip_filters_;
  struct Attempt {
    std::optional<Message> msg;
    Error err;
    int number = 0;  // which failure of its exchange this was
  };
  common::singleflight::Group<Attempt> group_;
  std::unique_ptr<DnsCache> cache_;
  CacheClock clock_;
  std::shared_ptr<const std::vector<std::shared_ptr<DnsPolicy>>> policy_;
  std::shared_ptr<Resolver> default_resolver_;
};

// The main, proxy-server and direct resolvers of one configuration. As a
// resolver it acts on the main one, except that ClearCache and
// ResetConnection reach all three.
class Resolvers final : public component::resolver::Resolver {
 public:
  Resolvers(std::shared_ptr<dns::Resolver> main, std::shared_ptr<dns::Resolver> proxy,
            std::shared_ptr<dns::Resolver> direct)
      : main_(std::move(main)), proxy_(std::move(proxy)), direct_(std::move(direct)) {}

  void ClearCache() override;
  Awaitable<Result<Message>> ExchangeContext(Context ctx, Message request) override;
  bool Invalid() const override { return main_ && main_->Invalid(); }
  Awaitable<Result<Addrs>> LookupIP(Context ctx, std::string host) override;
  Awaitable<Result<Addrs>> LookupIPv4(Context ctx, std::string host) override;
  Awaitable<Result<Addrs>> LookupIPv6(Context ctx, std::string host) override;
  void ResetConnection() override;
  Awaitable<Result<std::vector<uint8_t>>> ResolveECH(Context ctx, std::string host) override;

  const std::shared_ptr<dns::Resolver>& Main() const { return main_; }
  const std::shared_ptr<dns::Resolver>& ProxyResolver() const { return proxy_; }
  const std::shared_ptr<dns::Resolver>& DirectResolver() const { return direct_; }

 private:
  std::shared_ptr<dns::Resolver> main_;
  std::shared_ptr<dns::Resolver> proxy_;
  std::shared_ptr<dns::Resolver> direct_;
};

std::shared_ptr<Resolvers> NewResolver(const Config& config);

// A resolver around clients made elsewhere: for clients that are not built
// from name-server records (the system client replaces the main ones) and
// for tests.
struct ResolverParts {
  bool ipv6 = false;
  uint32_t ipv6_timeout = 0;  // milliseconds
  std::vector<Client> main;
  std::vector<Client> fallback;
  std::vector<std::shared_ptr<const constant::IpMatcher>> fallback_ip_filters;
  std::vector<std::shared_ptr<const constant::DomainMatcher>> fallback_domain_filters;
  std::vector<std::shared_ptr<DnsPolicy>> policy;
  std::shared_ptr<Resolver> default_resolver;
  std::string cache_algorithm;
  int cache_max_size = 0;
  CacheClock clock;
};
std::shared_ptr<Resolver> NewResolverFromParts(ResolverParts parts);

// The race over clients; see the resolver's description. cacheable is false
// when a response-code client answered.
struct BatchResult {
  Result<Message> reply;
  bool cacheable = true;
};
Awaitable<BatchResult> BatchExchange(Context ctx, std::vector<Client> clients, Message request);

// Class IN and type A, AAAA or CNAME.
bool IsIPRequest(const lib::dns::Question& q);
// The A and AAAA addresses of the answer section, in order, unmapped.
Addrs MsgToIP(const Message& msg);

}  // namespace tarvok::dns

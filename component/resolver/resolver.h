// The one place through which the rest of the engine reaches DNS: the
// interfaces of the resolvers, the enhancer and the DNS service, the
// process-wide values the configuration installs, and the address lookups
// that ask the hosts table first and fall back to the system resolver when
// no usable resolver is given.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "common/atomic/typed.h"
#include "common/atomic/value.h"
#include "component/resolver/hosts_table.h"
#include "lib/dns/message.h"
#include "lib/netip/netip.h"
#include "lib/runtime/context.h"
#include "lib/runtime/error.h"

namespace tarvok::component::resolver {

using lib::netip::Addr;
using lib::runtime::Context;
using lib::runtime::Error;
using lib::runtime::Result;
using lib::runtime::Status;
template <typename T>
using Awaitable = boost::asio::awaitable<T>;
using Addrs = std::vector<Addr>;

// The shared errors. The dispatcher stops retrying a dial on them, testing by
// identity, so every layer wraps them (Errorf("{}: {}", ErrIPNotFound(), host))
// and never replaces them.
const Error& ErrIPNotFound();    // "couldn't find ip"
const Error& ErrIPVersion();     // "ip version error"
const Error& ErrIPv6Disabled();  // "ipv6 disabled"

// A resolver. Every operation may be called from any task at once.
class Resolver {
 public:
  virtual ~Resolver() = default;
  virtual void ClearCache() = 0;
  // One DNS exchange. The reply keeps the id and question of the answer it
  // came from; callers that answer a client set the reply form themselves.
  virtual Awaitable<Result<lib::dns::Message>> ExchangeContext(Context ctx,
                                                              lib::dns::Message request) = 0;
  // True when the resolver can be used (it has at least one main server).
  virtual bool Invalid() const = 0;
  virtual Awaitable<Result<Addrs>> LookupIP(Context ctx, std::string host) = 0;
  virtual Awaitable<Result<Addrs>> LookupIPv4(Context ctx, std::string host) = 0;
  virtual Awaitable<Result<Addrs>> LookupIPv6(Context ctx, std::string host) = 0;
  virtual void ResetConnection() = 0;
  // The raw value of the first "ech" parameter of the host's HTTPS records.
  virtual Awaitable<Result<std::vector<uint8_t>>> ResolveECH(Context ctx, std::string host) = 0;
};

// The DNS mode's state as the dispatcher and the rules ask for it.
class Enhancer {
 public:
  virtual ~Enhancer() = default;
  virtual bool FakeIPEnabled() const = 0;
  virtual std::optional<std::string> FindHostByIP(const Addr& ip) const = 0;
  virtual Status FlushFakeIP() = 0;
  virtual void InsertHostByIP(const Addr& ip, const std::string& host) = 0;
  virtual bool IsExistFakeIP(const Addr& ip) const = 0;
  virtual bool IsFakeBroadcastIP(const Addr& ip) const = 0;
  virtual bool IsFakeIP(const Addr& ip) const = 0;
  virtual bool MappingEnabled() const = 0;
  virtual void StoreFakePoolState() = 0;
};

// Answers one DNS request through the handler chain.
class Service {
 public:
  virtual ~Service() = default;
  virtual Awaitable<Result<lib::dns::Message>> ServeMsg(Context ctx, lib::dns::Message request) = 0;
};

// Process-wide values. Each is replaced whole; a reader sees the old or the
// new value, never a mix.
extern common::atomic::TypedValue<std::shared_ptr<Resolver>> DefaultResolver;
// The proxy-server resolver when usable, else the main one.
extern common::atomic::TypedValue<std::shared_ptr<Resolver>> ProxyServerHostResolver;
// The direct resolver when usable, else the main one.
extern common::atomic::TypedValue<std::shared_ptr<Resolver>> DirectHostResolver;
// The resolver over the system's DNS servers, installed at start.
extern common::atomic::TypedValue<std::shared_ptr<Resolver>> SystemResolver;
extern common::atomic::TypedValue<std::shared_ptr<Enhancer>> DefaultEnhancer;
extern common::atomic::TypedValue<std::shared_ptr<Service>> DefaultService;
// Never null once read through DefaultHostsTable().
extern common::atomic::TypedValue<std::shared_ptr<const Hosts>> DefaultHosts;
// The inverse of the general ipv6 setting.
extern common::atomic::Bool DisableIPv6;
// The DNS section's use-system-hosts setting.
extern common::atomic::Bool SystemHostsEnabled;
// "DISABLE_SYSTEM_HOSTS" read once at start (1, t, T, true, TRUE, True).
extern common::atomic::Bool DisableSystemHosts;
extern common::atomic::Bool IP4PEnabled;

// DefaultHosts, or an empty table when none was installed.
std::shared_ptr<const Hosts> DefaultHostsTable();

// Present and Invalid() true.
bool Usable(const std::shared_ptr<Resolver>& r);

Awaitable<Result<Addrs>> LookupIPv4WithResolver(Context ctx, std::string host,
                                                std::shared_ptr<Resolver> r);
Awaitable<Result<Addrs>> LookupIPv6WithResolver(Context ctx, std::string host,
                                                std::shared_ptr<Resolver> r);
Awaitable<Result<Addrs>> LookupIPWithResolver(Context ctx, std::string host,
                                              std::shared_ptr<Resolver> r);
// One address of the lookup, chosen at random; an empty list fails with
// "couldn't find ip: <host>".
Awaitable<Result<Addr>> ResolveIPv4WithResolver(Context ctx, std::string host,
                                                std::shared_ptr<Resolver> r);
Awaitable<Result<Addr>> ResolveIPv6WithResolver(Context ctx, std::string host,
                                                std::shared_ptr<Resolver> r);
// A random IPv4 address when there is one, else a random other one.
Awaitable<Result<Addr>> ResolveIPWithResolver(Context ctx, std::string host,
                                              std::shared_ptr<Resolver> r);
// The same preferring IPv6.
Awaitable<Result<Addr>> ResolveIPPrefer6WithResolver(Context ctx, std::string host,
                                                     std::shared_ptr<Resolver> r);
Awaitable<Result<Addr>> ResolveIP(Context ctx, std::string host);
Awaitable<Result<std::vector<uint8_t>>> ResolveECHWithResolver(Context ctx, std::string host,
                                                               std::shared_ptr<Resolver> r);

// The addresses that are IPv4 once unmapped, and the others, each in input
// order and unchanged.
std::pair<Addrs, Addrs> SortationAddr(const Addrs& ips);

// Clear the caches / reset the upstream connections of DefaultResolver and
// SystemResolver in background tasks; return at once.
void ClearCache();
void ResetConnection();

// DefaultService's answer; without a service the not-found error.
Awaitable<Result<lib::dns::Message>> ServeMsg(Context ctx, lib::dns::Message request);

// DefaultEnhancer's answers; false, nothing or no error without one.
std::optional<std::string> FindHostByIP(const Addr& ip);
bool FakeIPEnabled();
bool MappingEnabled();
bool IsFakeIP(const Addr& ip);
bool IsFakeBroadcastIP(const Addr& ip);
Status FlushFakeIP();
void StoreFakePoolState();

// IP4P: with the switch on, an address in 2001::/32 stands for the IPv4
// address in its bytes 12-15 and the port in bytes 10-11. Everything else is
// returned unchanged.
void SetIP4PEnable(bool on);
std::pair<Addr, std::string> LookupIP4P(const Addr& ip, std::string port);

// DNS server addresses the system DNS client must not use.
void AddSystemDnsBlacklist(const std::vector<std::string>& addrs);
void RemoveSystemDnsBlacklist(const std::vector<std::string>& addrs);
bool IsSystemDnsBlacklisted(const std::vector<std::string>& addrs);

}  // namespace tarvok::component::resolver

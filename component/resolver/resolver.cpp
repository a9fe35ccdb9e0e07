/*
 * Turns host names into addresses by trying the hosts table, IP literals and a resolver, and holds
 * the process-wide values those lookups read. The Lookup functions return whole lists; the Resolve
 * functions await them and pick one address at random, by family where both are possible. A
 * resolver that is missing or not usable is replaced by the system one. Installed objects are
 * loaded from atomic holders into local shared pointers, so replacing one does not destroy it
 * under a call in progress. The remaining functions pass requests on to the installed service or
 * enhancer, convert IP4P addresses, and keep a locked set of DNS server addresses.
 */
#include "component/resolver/resolver.h"

#include <cstdlib>
#include <mutex>
#include <set>
#include <string>

#include "common/utils/random.h"
#include "lib/runtime/runtime.h"
#include "log/log.h"

namespace tarvok::component::resolver {

using lib::dns::Message;
using lib::runtime::Errorf;
using lib::runtime::Fail;

namespace {

// An unset variable gives false, and so does any spelling outside the list, such as "yes" or
// "tRUE".
bool EnvBool(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr) return false;
  const std::string_view s(v);
  return s == "1" || s == "t" || s == "T" || s == "true" || s == "TRUE" || s == "True";
}

// The list must not be empty, because the modulo would divide by zero; callers check first. The
// result refers into the list and must be copied before the list goes away.
template <typename T>
const T& Pick(const std::vector<T>& list) {
  return list[common::utils::FastRandomUint64() % list.size()];
}

std::optional<Addr> Literal(std::string_view host) {
  auto ip = lib::netip::ParseAddr(host);
  if (!ip) return std::nullopt;
  return ip->Unmap();
}

// The system resolver is returned without a usability test and is null when none is installed, so
// callers must check the result.
std::shared_ptr<Resolver> UsableOrSystem(const std::shared_ptr<Resolver>& r) {
  return Usable(r) ? r : SystemResolver.Load();
}

Error NoSystemResolver() {
  return Errorf("{}: no system resolver", ErrIPNotFound());
}

// Taking fn by value moves it, with all it captures, into the coroutine frame. A reference would
// dangle once Background has returned.
Awaitable<void> RunDetached(std::function<void()> fn) {
  fn();
  co_return;
}

void Background(std::function<void()> fn) {
  // The fallback is an ordinary argument, so Next() is called even when there is a current
  // executor to use.
  auto ex = lib::runtime::CurrentExecutor().value_or(lib::runtime::Runtime::Default().Next());
  lib::runtime::Spawn(ex, RunDetached(std::move(fn)));
}

// Guards the set below; hold it for every access to Blacklist().
std::mutex g_blacklist_mu;
std::set<std::string>& Blacklist() {
  // Allocated once and not freed, so no destructor runs at exit while other code may still use the
  // set.
  static auto* s = new std::set<std::string>();
  return *s;
}

}  // namespace

const Error& ErrIPNotFound() {
  // The one instance is created on the first call and later calls return the same object, which
  // comparison by identity relies on. It is not destroyed at exit.
  static const Error& e = *new Error(Error::Sentinel("couldn't find ip"));
  return e;
}
const Error& ErrIPVersion() {
  static const Error& e = *new Error(Error::Sentinel("ip version error"));
  return e;
}
const Error& ErrIPv6Disabled() {
  static const Error& e = *new Error(Error::Sentinel("ipv6 disabled"));
  return e;
}

common::atomic::TypedValue<std::shared_ptr<Resolver>> DefaultResolver;
common::atomic::TypedValue<std::shared_ptr<Resolver>> ProxyServerHostResolver;
common::atomic::TypedValue<std::shared_ptr<Resolver>> DirectHostResolver;
common::atomic::TypedValue<std::shared_ptr<Resolver>> SystemResolver;
common::atomic::TypedValue<std::shared_ptr<Enhancer>> DefaultEnhancer;
common::atomic::TypedValue<std::shared_ptr<Service>> DefaultService;
common::atomic::TypedValue<std::shared_ptr<const Hosts>> DefaultHosts;
common::atomic::Bool DisableIPv6;
common::atomic::Bool SystemHostsEnabled;
common::atomic::Bool DisableSystemHosts{EnvBool("DISABLE_SYSTEM_HOSTS")};
common::atomic::Bool IP4PEnabled;

std::shared_ptr<const Hosts> DefaultHostsTable() {
  static const auto empty = std::make_shared<const Hosts>();
  // Loaded once, so the pointer tested is the pointer returned even if another thread stores a new
  // table in between.
  auto h = DefaultHosts.Load();
  return h ? h : empty;
}

bool Usable(const std::shared_ptr<Resolver>& r) { return r && r->Invalid(); }

Awaitable<Result<Addrs>> LookupIPv4WithResolver(Context ctx, std::string host,
                                                std::shared_ptr<Resolver> r) {
  if (auto hit = DefaultHostsTable()->Search(host, false); hit.found && hit.value) {
    Addrs v4;
    for (const auto& ip : hit.value->IPs) {
      if (ip.Is4()) v4.push_back(ip);
    }
    // An entry holding only IPv6 addresses does not end the lookup; the host goes on to the
    // literal check and the resolver.
    if (!v4.empty()) co_return v4;
  }
  // Literals are settled before a resolver is chosen, so they work with none installed. One of the
  // wrong family fails here instead of being sent out as a name.
  if (auto ip = Literal(host)) {
    if (ip->Is4()) co_return Addrs{*ip};
    co_return Fail(ErrIPVersion());
  }
  auto use = UsableOrSystem(r);
  if (!use) co_return Fail(NoSystemResolver());
  auto lookup_ipv4 = use->LookupIPv4(std::move(ctx), std::move(host));
  co_return co_await std::move(lookup_ipv4);
}

Awaitable<Result<Addrs>> LookupIPv6WithResolver(Context ctx, std::string host,
                                                std::shared_ptr<Resolver> r) {
  // This comes before the hosts table, so with IPv6 off even a hosts entry with IPv6 addresses is
  // not used.
  if (DisableIPv6.Load()) co_return Fail(ErrIPv6Disabled());
  if (auto hit = DefaultHostsTable()->Search(host, false); hit.found && hit.value) {
    Addrs v6;
    for (const auto& ip : hit.value->IPs) {
      if (!ip.Is4()) v6.push_back(ip);
    }
    if (!v6.empty()) co_return v6;
  }
  if (auto ip = Literal(host)) {
    if (!ip->Is4()) co_return Addrs{*ip};
    co_return Fail(ErrIPVersion());
  }
  auto use = UsableOrSystem(r);
  if (!use) co_return Fail(NoSystemResolver());
  auto lookup_ipv6 = use->LookupIPv6(std::move(ctx), std::move(host));
  co_return co_await std::move(lookup_ipv6);
}

Awaitable<Result<Addrs>> LookupIPWithResolver(Context ctx, std::string host,
                                              std::shared_ptr<Resolver> r) {
  if (auto hit = DefaultHostsTable()->Search(host, false); hit.found && hit.value) {
    // The entry's list is returned unfiltered, so IPv6 addresses from the hosts table are given
    // out even while DisableIPv6 is set.
    co_return hit.value->IPs;
  }
  // A usable resolver receives the host as it stands, literals included. The hosts table has
  // already missed, so its IPv4 lookup is called directly when IPv6 is off.
  if (Usable(r)) {
    if (DisableIPv6.Load()) {
      auto lookup_ipv4 = r->LookupIPv4(std::move(ctx), std::move(host));
      co_return co_await std::move(lookup_ipv4);
    }
    auto lookup = r->LookupIP(std::move(ctx), std::move(host));
    co_return co_await std::move(lookup);
  }
  if (DisableIPv6.Load()) {
    // The null resolver makes the callee fall back to the system one. It also handles literals
    // there, so an IPv6 literal fails with ErrIPVersion while IPv6 is off.
    auto lookup_ipv4_with_resolver = LookupIPv4WithResolver(std::move(ctx), std::move(host), nullptr);
    co_return co_await std::move(lookup_ipv4_with_resolver);
  }
  if (auto ip = Literal(host)) co_return Addrs{*ip};
  auto sys = SystemResolver.Load();
  if (!sys) co_return Fail(NoSystemResolver());
  auto sys_lookup = sys->LookupIP(std::move(ctx), std::move(host));
  co_return co_await std::move(sys_lookup);
}

namespace {
Result<Addr> PickOne(Result<Addrs> ips, const std::string& host) {
  if (!ips) return Fail(ips.error());
  // Guards Pick against an empty list and names the host in the error, while still wrapping
  // ErrIPNotFound.
  if (ips->empty()) return Fail(Errorf("{}: {}", ErrIPNotFound(), host));
  return Pick(*ips);
}

// The random choice stays within one family; the other is used only when the preferred one is
// empty. With one IPv4 and two IPv6 addresses, prefer6 picks between the two, and without it the
// IPv4 address is certain.
Result<Addr> PickPreferred(Result<Addrs> ips, const std::string& host, bool prefer6) {
  if (!ips) return Fail(ips.error());
  auto [v4, v6] = SortationAddr(*ips);
  const Addrs& first = prefer6 ? v6 : v4;
  const Addrs& second = prefer6 ? v4 : v6;
  if (!first.empty()) return Pick(first);
  if (!second.empty()) return Pick(second);
  return Fail(Errorf("{}: {}", ErrIPNotFound(), host));
}
}  // namespace

Awaitable<Result<Addr>> ResolveIPv4WithResolver(Context ctx, std::string host,
                                                std::shared_ptr<Resolver> r) {
  // The host is copied, not moved, because PickOne needs it for its error message after the
  // lookup.
  auto lookup_ipv4_with_resolver = LookupIPv4WithResolver(std::move(ctx), host, std::move(r));
  auto ips = co_await std::move(lookup_ipv4_with_resolver);
  co_return PickOne(std::move(ips), host);
}

Awaitable<Result<Addr>> ResolveIPv6WithResolver(Context ctx, std::string host,
                                                std::shared_ptr<Resolver> r) {
  auto lookup_ipv6_with_resolver = LookupIPv6WithResolver(std::move(ctx), host, std::move(r));
  auto ips = co_await std::move(lookup_ipv6_with_resolver);
  co_return PickOne(std::move(ips), host);
}

Awaitable<Result<Addr>> ResolveIPWithResolver(Context ctx, std::string host,
                                              std::shared_ptr<Resolver> r) {
  auto lookup_ip_with_resolver = LookupIPWithResolver(std::move(ctx), host, std::move(r));
  auto ips = co_await std::move(lookup_ip_with_resolver);
  co_return PickPreferred(std::move(ips), host, false);
}

Awaitable<Result<Addr>> ResolveIPPrefer6WithResolver(Context ctx, std::string host,
                                                     std::shared_ptr<Resolver> r) {
  auto lookup_ip_with_resolver = LookupIPWithResolver(std::move(ctx), host, std::move(r));
  auto ips = co_await std::move(lookup_ip_with_resolver);
  co_return PickPreferred(std::move(ips), host, true);
}

Awaitable<Result<Addr>> ResolveIP(Context ctx, std::string host) {
  auto resolve_ip_with_resolver = ResolveIPWithResolver(std::move(ctx), std::move(host), DefaultResolver.Load());
  co_return co_await std::move(resolve_ip_with_resolver);
}

Awaitable<Result<std::vector<uint8_t>>> ResolveECHWithResolver(Context ctx, std::string host,
                                                               std::shared_ptr<Resolver> r) {
  // Neither the hosts table nor the literal check is consulted here; the host goes straight to the
  // resolver.
  auto use = UsableOrSystem(r);
  if (!use) co_return Fail(NoSystemResolver());
  auto resolve_ech = use->ResolveECH(std::move(ctx), std::move(host));
  co_return co_await std::move(resolve_ech);
}

std::pair<Addrs, Addrs> SortationAddr(const Addrs& ips) {
  std::pair<Addrs, Addrs> out;
  // Unmapping only decides the side; the address is stored in its original form.
  for (const auto& ip : ips) (ip.Unmap().Is4() ? out.first : out.second).push_back(ip);
  return out;
}

void ClearCache() {
  // The lambda owns a reference, so the resolver stays alive until the task has run, even if
  // DefaultResolver is replaced meanwhile.
  if (auto r = DefaultResolver.Load()) Background([r] { r->ClearCache(); });
  if (auto s = SystemResolver.Load()) Background([s] { s->ClearCache(); });
}

void ResetConnection() {
  if (auto r = DefaultResolver.Load()) Background([r] { r->ResetConnection(); });
  if (auto s = SystemResolver.Load()) Background([s] { s->ResetConnection(); });
}

Awaitable<Result<Message>> ServeMsg(Context ctx, Message request) {
  // The local pointer lives in the coroutine frame and keeps the service alive across the await.
  auto service = DefaultService.Load();
  if (!service) co_return Fail(ErrIPNotFound());
  auto serve_msg = service->ServeMsg(std::move(ctx), std::move(request));
  co_return co_await std::move(serve_msg);
}

std::optional<std::string> FindHostByIP(const Addr& ip) {
  // One load serves both the test and the call, so storing null in between cannot cause a null
  // dereference. The functions below work the same way.
  auto e = DefaultEnhancer.Load();
  return e ? e->FindHostByIP(ip) : std::nullopt;
}
bool FakeIPEnabled() {
  auto e = DefaultEnhancer.Load();
  return e && e->FakeIPEnabled();
}
bool MappingEnabled() {
  auto e = DefaultEnhancer.Load();
  return e && e->MappingEnabled();
}
bool IsFakeIP(const Addr& ip) {
  auto e = DefaultEnhancer.Load();
  return e && e->IsFakeIP(ip);
}
bool IsFakeBroadcastIP(const Addr& ip) {
  auto e = DefaultEnhancer.Load();
  return e && e->IsFakeBroadcastIP(ip);
}
Status FlushFakeIP() {
  auto e = DefaultEnhancer.Load();
  return e ? e->FlushFakeIP() : Status();
}
void StoreFakePoolState() {
  if (auto e = DefaultEnhancer.Load()) e->StoreFakePoolState();
}

void SetIP4PEnable(bool on) { IP4PEnabled.Store(on); }

std::pair<Addr, std::string> LookupIP4P(const Addr& ip, std::string port) {
  // Plain and mapped IPv4 addresses are turned away before the prefix is compared, and the
  // caller's port is kept.
  if (!IP4PEnabled.Load() || !ip.Is6() || ip.Is4In6()) return {ip, std::move(port)};
  const auto b = ip.As16();
  if (b[0] != 0x20 || b[1] != 0x01 || b[2] != 0x00 || b[3] != 0x00) return {ip, std::move(port)};
  const Addr v4 = Addr::From4({b[12], b[13], b[14], b[15]});
  // For 2001::1f90:c000:207, bytes 10 and 11 are 1f 90, giving 0x1f90 = 8080, and the last four,
  // c0 00 02 07, give 192.0.2.7. The port passed in is dropped.
  const auto port_number = static_cast<uint16_t>((static_cast<unsigned>(b[10]) << 8) | b[11]);
  log::Debugln("Convert IP4P address {} to {}", ip, lib::netip::AddrPort(v4, port_number));
  return {v4, std::to_string(port_number)};
}

void AddSystemDnsBlacklist(const std::vector<std::string>& addrs) {
  std::lock_guard lock(g_blacklist_mu);
  for (const auto& a : addrs) Blacklist().insert(a);
}

void RemoveSystemDnsBlacklist(const std::vector<std::string>& addrs) {
  std::lock_guard lock(g_blacklist_mu);
  for (const auto& a : addrs) Blacklist().erase(a);
}

// A single listed address is enough, and an empty list gives false. Entries are compared as exact
// strings, so two spellings of one address are different entries.
bool IsSystemDnsBlacklisted(const std::vector<std::string>& addrs) {
  std::lock_guard lock(g_blacklist_mu);
  for (const auto& a : addrs) {
    if (Blacklist().contains(a)) return true;
  }
  return false;
}

}  // namespace tarvok::component::resolver

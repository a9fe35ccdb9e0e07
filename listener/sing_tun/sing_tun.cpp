/*
 * Turns a TUN configuration into a running listener. New fills in defaults, parses ranges and
 * hijack targets, then starts the interface monitor, publishes the interface finder, opens the
 * device and starts the packet stack, in that order. Several steps change process-wide state (the
 * finder, the bypass mark, the resolver's blacklist), and the listener records what it set so that
 * Close can undo just that. Once the listener object exists, a failing step goes through Close,
 * which therefore has to cope with a half-built listener.
 */
#include "listener/sing_tun/sing_tun.h"

#include <algorithm>
#include <cctype>
#include <fstream>
#include <sstream>

#include <fmt/format.h>

#include "component/dialer/options.h"
#include "component/iface/iface.h"
#include "component/resolver/resolver.h"
#include "component/tun/monitor.h"
#include "component/tun/stack.h"
#include "listener/sing/sing.h"
#include "listener/sing_tun/handler.h"
#include "log/log.h"

namespace tarvok::listener::sing_tun {

namespace {

using lib::netip::Addr;
using lib::netip::AddrPort;
using lib::netip::Prefix;
using lib::runtime::Errorf;
using lib::runtime::Fail;

// New uses each of these when the matching option is 0.
constexpr uint32_t kDefaultMTU = 9000;
constexpr uint32_t kDefaultGSOMaxSize = 65536;
constexpr int64_t kDefaultTable = 2022;
constexpr int64_t kDefaultRule = 9000;
constexpr uint32_t kDefaultOutputMark = 8228;
constexpr auto kDefaultUDPTimeout = std::chrono::seconds(300);

// Joins with spaces inside brackets, so an empty list prints as "[]".
std::string ListText(const std::vector<Prefix>& list) {
  std::string out = "[";
  for (size_t i = 0; i < list.size(); ++i) {
    if (i) out += " ";
    out += list[i].String();
  }
  return out + "]";
}

// Taking unsigned char matters: tolower is undefined for negative values, which a plain char above
// 127 can have.
std::string Lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

// Tells the dialer which interface an outbound socket binds to, so that the
// engine's own sockets stay off the device.
class InterfaceFinder final : public component::dialer::InterfaceFinder {
 public:
  InterfaceFinder(std::string tun_name, std::shared_ptr<component::tun::DefaultInterfaceMonitor> monitor)
      : tun_name_(std::move(tun_name)), monitor_(std::move(monitor)) {}

  // Tries the interface for the destination itself, then the IPv4 default, then the IPv6 default.
  // A result equal to the TUN device is skipped, since binding to it would send the engine's
  // traffic back into the device. If nothing is left, "<invalid>" is returned instead of an empty
  // name.
  std::string FindInterfaceName(const Addr& destination) override {
    for (const Addr& ip : {destination, Addr::IPv4Unspecified(), Addr::IPv6Unspecified()}) {
      std::string name = DefaultInterfaceName(ip);
      if (name == tun_name_) {
        log::Warnln("[TUN] Auto detect interface for {} get same name with tun", destination.String());
        continue;
      }
      if (name.empty() || name == "<nil>") {
        log::Warnln("[TUN] Auto detect interface for {} get empty name.", destination.String());
        continue;
      }
      log::Debugln("[TUN] Auto detect interface for {} --> {}", destination.String(), name);
      return name;
    }
    log::Warnln("[TUN] Auto detect interface for {} failed, return '<invalid>' to avoid lookback",
                destination.String());
    return "<invalid>";
  }

 private:
  // A specific address is first looked up in the interface table; only if that finds nothing does
  // the monitor's default route decide. Unspecified addresses go straight to the monitor.
  std::string DefaultInterfaceName(const Addr& ip) {
    if (!ip.IsUnspecified()) {
      if (auto i = component::iface::ResolveInterfaceByAddr(ip)) return i->Name;
    }
    // IPv4-mapped IPv6 addresses count as IPv4 here, so they follow the IPv4 default route.
    return monitor_->DefaultInterface(ip.Is4() || ip.Is4In6() ? 4 : 6);
  }
  std::string tun_name_;
  std::shared_ptr<component::tun::DefaultInterfaceMonitor> monitor_;
};

// The engine's sockets that follow the default interface (DNS upstreams
// above all) must be dialled again on the new one.
void OnDefaultInterface(const std::string& name) {
  // An empty name means that no default interface is left. The flush and the reset below run in
  // that case too.
  if (name.empty()) {
    log::Errorln("[TUN] default interface lost by monitor");
  } else {
    log::Warnln("[TUN] default interface changed by monitor, => {}", name);
  }
  // Flushed before the reset, so that upstreams dialled again look up their interface in a fresh
  // table.
  component::iface::FlushCache();
  component::resolver::ResetConnection();
}

// The loopback stub resolvers (systemd-resolved, a local dnsmasq) answer
// through the engine's own hijack when every query to port 53 is taken.
void WarnOnLoopbackOnlyResolver(const std::vector<AddrPort>& dns_adds) {
  // Only an entry with an unspecified address takes port 53 everywhere; with specific targets
  // there is nothing to warn about.
  const bool any = std::any_of(dns_adds.begin(), dns_adds.end(),
                               [](const AddrPort& a) { return a.Addr().IsUnspecified(); });
  if (!any) return;
  std::ifstream in("/etc/resolv.conf");
  std::string line;
  std::vector<std::string> servers;
  bool all_loopback = true;
  while (std::getline(in, line)) {
    std::istringstream words(line);
    std::string key, value;
    // Lines with fewer than two words, and keys other than nameserver, are passed over. If the
    // file cannot be read, the list stays empty and no warning follows.
    if (!(words >> key >> value) || key != "nameserver") continue;
    servers.push_back(value);
    auto ip = lib::netip::ParseAddr(value);
    if (!ip || !ip->Unmap().IsLoopback()) all_loopback = false;
  }
  if (!servers.empty() && all_loopback) {
    log::Warnln("[TUN] the only system name servers are loopback stubs ({}); with dns-hijack on every "
                "address, queries of the system resolver are answered by the engine itself",
                fmt::join(servers, ", "));
  }
}

// Owns the parts of one running TUN inbound. New fills the fields as each step succeeds, so a null
// pointer, a zero mark or an empty list means that the step was not reached or not needed.
class TunListener final : public Listener {
 public:
  explicit TunListener(config::Tun options) : options_(std::move(options)) {}
  ~TunListener() override { (void)Close(); }

  void OnReload() override {
    if (finder_ && !component::dialer::GlobalInterfaceFinder().Load()) {
      // Swapping only from null means that a finder published by another listener is never
      // replaced.
      component::dialer::GlobalInterfaceFinder().CompareAndSwap(nullptr, finder_);
    }
  }

  // Undoes the steps of New. A failing part does not stop the rest, and the last error is the one
  // returned. A second call returns success at once, so the destructor can call it again after an
  // explicit Close.
  Status Close() override {
    if (closed_) return {};
    closed_ = true;
    Status result;
    component::resolver::RemoveSystemDnsBlacklist(dns_server_ip_);
    // Clears the slot only if it still holds this listener's finder.
    if (finder_) component::dialer::GlobalInterfaceFinder().CompareAndSwap(finder_, nullptr);
    // The stack goes before the device because it holds a raw pointer to it.
    if (stack_) {
      if (auto s = stack_->Close(); !s) result = s;
      stack_.reset();
    }
    if (device_) {
      if (auto s = device_->Close(); !s) result = s;
      device_.reset();
    }
    // Cleared after the device is closed, so the engine's sockets carry the mark for as long as
    // the device may still attract traffic.
    if (bypass_mark_ != 0) component::dialer::TunBypassMark().CompareAndSwap(bypass_mark_, 0);
    if (monitor_) {
      if (auto s = monitor_->Close(); !s) result = s;
    }
    return result;
  }

  std::string Address() const override { return addr_str_; }
  const config::Tun& Config() const override { return options_; }

  config::Tun options_;
  std::string tun_name_;
  std::string addr_str_;
  std::vector<std::string> dns_server_ip_;
  std::shared_ptr<ListenerHandler> handler_;
  std::shared_ptr<component::dialer::InterfaceFinder> finder_;
  std::unique_ptr<component::tun::Device> device_;
  std::unique_ptr<component::tun::Stack> stack_;
  // The network-update and default-interface monitors are one object here.
  std::shared_ptr<component::tun::DefaultInterfaceMonitor> monitor_;
  // Nonzero only if this listener installed the global mark; otherwise Close leaves the mark
  // alone.
  int32_t bypass_mark_ = 0;
  bool closed_ = false;
};

// Sorts by the address itself and appends, so calling it for both option lists puts a prefix in
// the right family whichever list it came from.
void Split(const std::vector<Prefix>& in, std::vector<Prefix>& v4, std::vector<Prefix>& v6) {
  for (const auto& p : in) (p.Addr().Is4() ? v4 : v6).push_back(p);
}

}  // namespace

// Everything up to the listener object only reads and checks the options, so an error there
// returns directly with nothing to undo.
Result<std::shared_ptr<Listener>> New(config::Tun options, std::shared_ptr<constant::Tunnel> tunnel,
                                      adapter::inbound::Additions additions) {
  if (additions.empty()) {
    additions = {adapter::inbound::WithInName("DEFAULT-TUN"), adapter::inbound::WithSpecialRules("")};
  }
  if (options.GSOMaxSize == 0) options.GSOMaxSize = kDefaultGSOMaxSize;
  options.AutoRedirect = false;
  // A device passed in as a descriptor already has its name, so the option is left alone in that
  // case. Otherwise an empty or invalid name is replaced by a generated one.
  if (options.FileDescriptor == 0 && (options.Device.empty() || !checkTunName(options.Device))) {
    options.Device = CalculateInterfaceName(options.Device);
  }
  // The general list and the per-family lists are merged, because the device options have a single
  // list for routes and one for exclusions.
  std::vector<Prefix> route = options.RouteAddress;
  route.insert(route.end(), options.Inet4RouteAddress.begin(), options.Inet4RouteAddress.end());
  route.insert(route.end(), options.Inet6RouteAddress.begin(), options.Inet6RouteAddress.end());
  std::vector<Prefix> exclude = options.RouteExcludeAddress;
  exclude.insert(exclude.end(), options.Inet4RouteExcludeAddress.begin(), options.Inet4RouteExcludeAddress.end());
  exclude.insert(exclude.end(), options.Inet6RouteExcludeAddress.begin(), options.Inet6RouteExcludeAddress.end());

  const uint32_t mtu = options.MTU == 0 ? kDefaultMTU : options.MTU;
  // Below 1280 the kernel removes IPv6 from the device, which would leave
  // the configured IPv6 address unusable.
  if (!options.Inet6Address.empty() && mtu < 1280) {
    return Fail(fmt::format("mtu {} is below the IPv6 minimum of 1280 bytes", mtu));
  }
  // The option counts seconds, so 60 becomes 60 s held in nanoseconds.
  const auto udp_timeout = options.UDPTimeout == 0 ? std::chrono::nanoseconds(kDefaultUDPTimeout)
                                                   : std::chrono::nanoseconds(std::chrono::seconds(options.UDPTimeout));
  const int64_t table = options.IPRoute2TableIndex == 0 ? kDefaultTable : options.IPRoute2TableIndex;
  const int64_t rule = options.IPRoute2RuleIndex == 0 ? kDefaultRule : options.IPRoute2RuleIndex;
  const uint32_t output_mark = options.AutoRedirectOutputMark == 0 ? kDefaultOutputMark : options.AutoRedirectOutputMark;

  component::tun::Options dev;
  dev.include_uid = uidToRange(options.IncludeUID);
  // The single ids go in first and the ranges are appended: uid 1000 with "2000:3000" gives 1000
  // to 1000 and 2000 to 3000.
  auto r = parseRange(dev.include_uid, options.IncludeUIDRange);
  if (!r) return Fail(Errorf("parse include_uid_range: {}", r.error()));
  dev.include_uid = *r;
  r = parseRange(uidToRange(options.ExcludeUID), options.ExcludeUIDRange);
  if (!r) return Fail(Errorf("parse exclude_uid_range: {}", r.error()));
  dev.exclude_uid = *r;
  // Copied into 32-bit values because uidToRange takes that type.
  std::vector<uint32_t> ports(options.ExcludeSrcPort.begin(), options.ExcludeSrcPort.end());
  r = parseRange(uidToRange(ports), options.ExcludeSrcPortRange, true);
  if (!r) return Fail(Errorf("parse exclude_src_port_range: {}", r.error()));
  dev.exclude_src_port = *r;
  // assign replaces the source ports, so none of them leak into the destination list.
  ports.assign(options.ExcludeDstPort.begin(), options.ExcludeDstPort.end());
  r = parseRange(uidToRange(ports), options.ExcludeDstPortRange, true);
  if (!r) return Fail(Errorf("parse exclude_dst_port_range: {}", r.error()));
  dev.exclude_dst_port = *r;

  auto dns_adds = parseDnsHijack(options.DNSHijack);
  if (!dns_adds) return Fail(dns_adds.error());
  std::vector<std::string> dns_servers;
  for (const auto* list : {&options.Inet4Address, &options.Inet6Address}) {
    for (const auto& p : *list) {
      Addr next = p.Addr().Next();
      dns_servers.push_back(next.String());
      dns_adds->push_back(AddrPort(next, 53));
    }
  }

  auto shared = sing::NewListenerHandler({tunnel, constant::Type::kTUN, additions, {}, {}});
  if (!shared) return Fail(shared.error());
  auto l = std::make_shared<TunListener>(options);
  l->handler_ = std::make_shared<ListenerHandler>(*shared, *dns_adds, options.DisableICMPForwarding);
  l->tun_name_ = options.Device;
  // From here on errors must leave through this lambda, so that Close takes back whatever was
  // already installed.
  auto fail = [&l](lib::runtime::Error e) -> Result<std::shared_ptr<Listener>> {
    (void)l->Close();
    return Fail(std::move(e));
  };

  if (options.AutoRoute || options.AutoDetectInterface) {
    auto monitor = component::tun::NewNetworkUpdateMonitor();
    if (!monitor) return fail(Errorf("start NetworkUpdateMonitor: {}", monitor.error()));
    // Stored before Start, so that a failed start still closes the monitor.
    l->monitor_ = std::move(*monitor);
    if (auto st = l->monitor_->Start(OnDefaultInterface); !st) {
      return fail(Errorf("start DefaultInterfaceMonitor: {}", st.error()));
    }
  }
  if (options.AutoDetectInterface) {
    auto finder = std::make_shared<InterfaceFinder>(l->tun_name_, l->monitor_);
    std::shared_ptr<component::dialer::InterfaceFinder> as_base = finder;
    // The slot holds one finder for the whole process, so a second auto-detecting listener fails
    // here. finder_ is set only after the swap succeeds, which keeps that listener's Close away
    // from the first one's finder.
    if (!component::dialer::GlobalInterfaceFinder().CompareAndSwap(nullptr, as_base)) {
      return fail(lib::runtime::Error::New("not allowed two tun listener using auto-detect-interface"));
    }
    l->finder_ = as_base;
  }

  dev.name = options.Device;
  dev.mtu = mtu;
  dev.inet4_address = options.Inet4Address;
  dev.inet6_address = options.Inet6Address;
  dev.auto_route = options.AutoRoute;
  dev.table_index = static_cast<uint32_t>(table);
  dev.rule_index = static_cast<uint32_t>(rule);
  dev.strict_route = options.StrictRoute;
  dev.route_address = route;
  dev.route_exclude_address = exclude;
  dev.include_interface = options.IncludeInterface;
  dev.exclude_interface = options.ExcludeInterface;
  dev.file_descriptor = static_cast<int>(options.FileDescriptor);
  if (options.AutoRoute) {
    // The engine's own sockets must go around the device: with the routes
    // up and no interface binding they would enter it again, each flow
    // opening another.
    const int32_t configured = component::dialer::GlobalRoutingMark().Load();
    // A configured routing mark takes priority, since the engine's sockets carry it already: with
    // 100 configured the device bypasses 100 and the global bypass mark stays untouched. Without
    // one, both use the output mark, 8228 by default.
    dev.bypass_mark = configured != 0 ? static_cast<uint32_t>(configured) : output_mark;
    if (configured == 0 &&
        component::dialer::TunBypassMark().CompareAndSwap(0, static_cast<int32_t>(output_mark))) {
      // Recorded only when the swap from 0 succeeded, so Close will not clear a mark that another
      // listener installed.
      l->bypass_mark_ = static_cast<int32_t>(output_mark);
    }
    WarnOnLoopbackOnlyResolver(*dns_adds);
  }
  // Opened after the finder and the mark are in place, so that sockets created once the routes
  // exist already avoid the device.
  auto device = component::tun::Open(dev);
  if (!device) return fail(Errorf("configure tun interface: {}", device.error()));
  l->device_ = std::move(*device);
  // With a passed descriptor the real name is known only from the opened device.
  if (options.FileDescriptor > 0) l->tun_name_ = l->device_->Name();

  // Kept in the listener before it is registered, so that Close removes the same addresses.
  l->dns_server_ip_ = dns_servers;
  component::resolver::AddSystemDnsBlacklist(dns_servers);

  component::tun::StackOptions so;
  // Not owned: the device has to outlive the stack, which the order in Close provides.
  so.device = l->device_.get();
  Split(options.Inet4Address, so.inet4_address, so.inet6_address);
  Split(options.Inet6Address, so.inet4_address, so.inet6_address);
  so.udp_timeout = udp_timeout;
  so.handler = l->handler_;
  so.endpoint_independent_nat = options.EndpointIndependentNat;
  so.loopback_address = options.LoopbackAddress;
  auto stack = component::tun::NewStack(Lower(std::string(constant::String(options.Stack))), so);
  if (!stack) return fail(stack.error());
  // Stored before Start for the same reason as the monitor: a failed start is cleaned up by Close.
  l->stack_ = std::move(*stack);
  if (auto st = l->stack_->Start(); !st) return fail(st.error());

  // With auto-detection the monitor's callback does this reset; without it, upstream connections
  // made before the device came up are reset here.
  if (!options.AutoDetectInterface) component::resolver::ResetConnection();

  std::string name = options.FileDescriptor != 0
                         ? fmt::format("{}(fd={})", l->tun_name_, options.FileDescriptor)
                         : l->tun_name_;
  l->addr_str_ = fmt::format("{}({},{}), mtu: {}, auto route: {}, auto redir: {}, ip stack: {}", name,
                             ListText(options.Inet4Address), ListText(options.Inet6Address), mtu,
                             options.AutoRoute, false, constant::String(options.Stack));
  return std::shared_ptr<Listener>(l);
}

}  // namespace tarvok::listener::sing_tun

// Addresses, routes and policy rules of the device through rtnetlink.
#include "component/tun/netlink_linux.h"

#include <linux/fib_rules.h>
#include <linux/if.h>
#include <linux/rtnetlink.h>
#include <netlink/attr.h>
#include <netlink/msg.h>
#include <netlink/netlink.h>
#include <netlink/route/addr.h>
#include <netlink/route/link.h>
#include <netlink/route/route.h>
#include <netlink/route/rule.h>
#include <netlink/socket.h>
#include <sys/socket.h>

#include <fmt/format.h>

namespace tarvok::component::tun::detail {

namespace {

using lib::netip::Prefix;

// Lets libnl objects be freed on every return path. Functions that create an object through an out
// parameter are given &x.p, so the guard owns the result as soon as the call fills it in; after a
// failed call p stays null and the destructor does nothing.
template <typename T, void (*Free)(T*)>
struct Owned {
  T* p = nullptr;
  Owned() = default;
  explicit Owned(T* v) : p(v) {}
  // A copy would hold the same pointer and release the reference twice.
  Owned(const Owned&) = delete;
  Owned& operator=(const Owned&) = delete;
  ~Owned() {
    if (p) Free(p);
  }
};
using Rule = Owned<rtnl_rule, rtnl_rule_put>;
using Route = Owned<rtnl_route, rtnl_route_put>;
using NlAddr = Owned<nl_addr, nl_addr_put>;
using Link = Owned<rtnl_link, rtnl_link_put>;
using RtAddr = Owned<rtnl_addr, rtnl_addr_put>;
using Cache = Owned<nl_cache, nl_cache_free>;
using Msg = Owned<nl_msg, nlmsg_free>;

// libnl reports failures as negative NLE_ codes of its own, not errno values, so the text has to
// come from nl_geterror.
lib::runtime::Error NlError(std::string_view what, int err) {
  return lib::runtime::Error::New(fmt::format("{}: {}", what, nl_geterror(err)));
}

int Family(const Prefix& p) { return p.Addr().Is4() ? AF_INET : AF_INET6; }

nl_addr* ToNl(const Prefix& p) {
  if (p.Addr().Is4()) {
    auto b = p.Addr().As4();
    nl_addr* a = nl_addr_build(AF_INET, b.data(), 4);
    nl_addr_set_prefixlen(a, p.Bits());
    return a;
  }
  auto b = p.Addr().As16();
  nl_addr* a = nl_addr_build(AF_INET6, b.data(), 16);
  nl_addr_set_prefixlen(a, p.Bits());
  return a;
}

// The fallback destination for a family that has an address on the device but no configured
// routes.
Prefix DefaultRoute(int family) {
  return family == AF_INET ? *lib::netip::ParsePrefix("0.0.0.0/0") : *lib::netip::ParsePrefix("::/0");
}

}  // namespace

// A constructor cannot return the failure, so a socket that does not connect is freed and sk_
// stays null. Call Ready first: the other methods pass sk_ to libnl without checking it.
Netlink::Netlink() {
  sk_ = nl_socket_alloc();
  if (sk_ && nl_connect(sk_, NETLINK_ROUTE) != 0) {
    nl_socket_free(sk_);
    sk_ = nullptr;
  }
}

Netlink::~Netlink() {
  if (sk_) nl_socket_free(sk_);
}

Status Netlink::Ready() const {
  if (!sk_) return lib::runtime::Fail("rtnetlink: cannot open a socket");
  return {};
}

Result<int> Netlink::LinkUp(const std::string& name, uint32_t mtu) {
  Link link;
  // Index 0 makes the kernel look the link up by name.
  if (int err = rtnl_link_get_kernel(sk_, 0, name.c_str(), &link.p); err < 0) {
    return lib::runtime::Fail(NlError("find link " + name, err));
  }
  // Holds just the attributes to change, while link names the interface they apply to. MTU and
  // IFF_UP travel in one request, so the link does not come up with the old MTU first.
  Link change(rtnl_link_alloc());
  rtnl_link_set_mtu(change.p, mtu);
  rtnl_link_set_flags(change.p, IFF_UP);
  if (int err = rtnl_link_change(sk_, link.p, change.p, 0); err < 0) {
    return lib::runtime::Fail(NlError("set link " + name + " up", err));
  }
  return rtnl_link_get_ifindex(link.p);
}

Status Netlink::AddAddress(int ifindex, const Prefix& prefix) {
  RtAddr a(rtnl_addr_alloc());
  // Not masked, unlike a route's destination: the host bits are the device's own address and the
  // prefix length gives its subnet.
  NlAddr local(ToNl(prefix));
  rtnl_addr_set_ifindex(a.p, ifindex);
  rtnl_addr_set_family(a.p, Family(prefix));
  rtnl_addr_set_local(a.p, local.p);
  // Usable at once, without duplicate address detection on a point-to-point
  // device that has no neighbours.
  if (Family(prefix) == AF_INET6) rtnl_addr_set_flags(a.p, IFA_F_NODAD);
  if (int err = rtnl_addr_add(sk_, a.p, 0); err < 0) {
    return lib::runtime::Fail(NlError("add address " + prefix.String(), err));
  }
  return {};
}

Status Netlink::AddRoute(uint32_t table, int ifindex, const Prefix& prefix, bool exclude) {
  Route r(rtnl_route_alloc());
  NlAddr dst(ToNl(prefix.Masked()));
  rtnl_route_set_family(r.p, static_cast<uint8_t>(Family(prefix)));
  rtnl_route_set_table(r.p, table);
  rtnl_route_set_dst(r.p, dst.p);
  if (exclude) {
    // Leaves the table for the following rules: the normal routes.
    rtnl_route_set_type(r.p, RTN_THROW);
  } else {
    // There is no gateway: destinations count as directly reachable through the interface, and the
    // next hop consists of the index alone.
    rtnl_route_set_scope(r.p, RT_SCOPE_LINK);
    rtnl_nexthop* nh = rtnl_route_nh_alloc();
    rtnl_route_nh_set_ifindex(nh, ifindex);
    // The route takes ownership of nh and frees it with itself, which is why nh has no Owned
    // guard.
    rtnl_route_add_nexthop(r.p, nh);
  }
  // With NLM_F_REPLACE a second route for the same prefix takes the place of the first instead of
  // failing. InstallRoutes relies on it when an excluded prefix equals a routed one.
  if (int err = rtnl_route_add(sk_, r.p, NLM_F_CREATE | NLM_F_REPLACE); err < 0) {
    return lib::runtime::Fail(NlError("add route " + prefix.String(), err));
  }
  return {};
}

// Builds the request by hand instead of using rtnl_rule_add, because the uid range and the
// suppressed prefix length are appended as raw attributes between building and sending.
Status Netlink::AddRule(const RuleSpec& v) {
  Rule rule(rtnl_rule_alloc());
  rtnl_rule_set_family(rule.p, v.family);
  rtnl_rule_set_prio(rule.p, v.prio);
  rtnl_rule_set_action(rule.p, FR_ACT_TO_TBL);
  rtnl_rule_set_table(rule.p, v.table);
  // Mark 0 stands for no mark selector. The full mask makes the rule match the exact mark rather
  // than some of its bits.
  if (v.mark != 0) {
    rtnl_rule_set_mark(rule.p, v.mark);
    rtnl_rule_set_mask(rule.p, 0xffffffffu);
  }
  if (!v.iif.empty()) rtnl_rule_set_iif(rule.p, v.iif.c_str());
  if (!v.oif.empty()) rtnl_rule_set_oif(rule.p, v.oif.c_str());
  if (v.sport) rtnl_rule_set_sport_range(rule.p, static_cast<uint16_t>(v.sport->start), static_cast<uint16_t>(v.sport->end));
  if (v.dport) rtnl_rule_set_dport_range(rule.p, static_cast<uint16_t>(v.dport->start), static_cast<uint16_t>(v.dport->end));
  Msg msg;
  if (int err = rtnl_rule_build_add_request(rule.p, NLM_F_CREATE, &msg.p); err < 0) {
    return lib::runtime::Fail(NlError("build rule", err));
  }
  // Must follow the build call, which creates msg, and precede the send, which fixes the message's
  // final length.
  if (v.uid) {
    fib_rule_uid_range r{v.uid->start, v.uid->end};
    nla_put(msg.p, FRA_UID_RANGE, sizeof r, &r);
  }
  if (v.suppress_default) nla_put_u32(msg.p, FRA_SUPPRESS_PREFIXLEN, 0);
  if (int err = nl_send_auto(sk_, msg.p); err < 0) return lib::runtime::Fail(NlError("send rule", err));
  // The kernel's verdict arrives in the acknowledgement, so a rejected rule shows up here and not
  // in the send. Left unread, it would be taken for the answer to the next request on this socket.
  if (int err = nl_wait_for_ack(sk_); err < 0) {
    return lib::runtime::Fail(NlError(fmt::format("add rule {}", v.prio), err));
  }
  return {};
}

// A failure does not stop the work: the remaining priorities and the other family are still tried,
// and the last error is returned.
Status Netlink::RemoveRules(uint32_t first, uint32_t count) {
  Status result;
  for (int family : {AF_INET, AF_INET6}) {
    for (uint32_t prio = first; prio < first + count; ++prio) {
      // Several rules may share a priority; each request removes one. The
      // bound keeps a kernel that keeps answering success from looping us.
      for (int i = 0; i < 1024; ++i) {
        Rule rule(rtnl_rule_alloc());
        rtnl_rule_set_family(rule.p, family);
        rtnl_rule_set_prio(rule.p, prio);
        int err = rtnl_rule_delete(sk_, rule.p, 0);
        // These codes mean nothing is left at this priority, or the kernel lacks the family, for
        // example with IPv6 disabled. Either way the removal counts as done.
        if (err == -NLE_OBJ_NOTFOUND || err == -NLE_NOADDR || err == -NLE_AF_NOSUPPORT) break;
        if (err < 0) {
          result = lib::runtime::Fail(NlError(fmt::format("remove rule {}", prio), err));
          break;
        }
      }
    }
  }
  return result;
}

Status Netlink::RemoveTable(uint32_t table) {
  Cache cache;
  // The cache is a snapshot, so deleting routes in the kernel does not disturb the walk over it.
  // It owns its objects; r is borrowed and must not be released here.
  if (int err = rtnl_route_alloc_cache(sk_, AF_UNSPEC, 0, &cache.p); err < 0) {
    return lib::runtime::Fail(NlError("list routes", err));
  }
  Status result;
  for (nl_object* o = nl_cache_get_first(cache.p); o != nullptr; o = nl_cache_get_next(o)) {
    auto* r = reinterpret_cast<rtnl_route*>(o);
    if (rtnl_route_get_table(r) != table) continue;
    // A route that vanished since the snapshot was taken is no error.
    if (int err = rtnl_route_delete(sk_, r, 0); err < 0 && err != -NLE_OBJ_NOTFOUND) {
      result = lib::runtime::Fail(NlError("remove route", err));
    }
  }
  return result;
}

Result<int> Netlink::DefaultRouteIndex(int family) {
  Cache cache;
  if (int err = rtnl_route_alloc_cache(sk_, family, 0, &cache.p); err < 0) {
    return lib::runtime::Fail(NlError("list routes", err));
  }
  // Of several default routes the kernel uses the one of the lowest metric.
  int best = 0;
  uint32_t best_priority = 0;
  for (nl_object* o = nl_cache_get_first(cache.p); o != nullptr; o = nl_cache_get_next(o)) {
    auto* r = reinterpret_cast<rtnl_route*>(o);
    // Other types, such as an unreachable default, name no usable interface.
    if (rtnl_route_get_table(r) != RT_TABLE_MAIN || rtnl_route_get_type(r) != RTN_UNICAST) continue;
    nl_addr* dst = rtnl_route_get_dst(r);
    if (dst != nullptr && nl_addr_get_prefixlen(dst) != 0) continue;
    if (rtnl_route_get_nnexthops(r) < 1) continue;
    const uint32_t priority = rtnl_route_get_priority(r);
    // best == 0 means no candidate yet; best_priority cannot tell, since 0 is a real metric. With
    // metric 600 on index 3 and 100 on index 2 the result is 2, and on a tie the first one listed
    // stays.
    if (best == 0 || priority < best_priority) {
      best = rtnl_route_nh_get_ifindex(rtnl_route_nexthop_n(r, 0));
      best_priority = priority;
    }
  }
  return best;
}

// Stops at the first failure and leaves what was already installed in place. Rules take priorities
// rule_index to rule_index + 3, so RemoveRules needs a count of 4 to cover them.
Status InstallRoutes(Netlink& nl, int ifindex, const Options& o) {
  for (int family : {AF_INET, AF_INET6}) {
    const auto& own = family == AF_INET ? o.inet4_address : o.inet6_address;
    // A family without an address on the device gets neither routes nor rules.
    if (own.empty()) continue;
    std::vector<Prefix> routes;
    for (const auto& p : o.route_address) {
      if (Family(p) == family) routes.push_back(p);
    }
    if (routes.empty()) routes.push_back(DefaultRoute(family));
    for (const auto& p : routes) {
      if (auto s = nl.AddRoute(o.table_index, ifindex, p, false); !s) return s;
    }
    for (const auto& p : o.route_exclude_address) {
      if (Family(p) != family) continue;
      if (auto s = nl.AddRoute(o.table_index, ifindex, p, true); !s) return s;
    }
    const uint32_t base = o.rule_index;
    // Lower priorities are consulted first. With rule_index 9000 the bypass mark is tested at
    // 9000, exclusions at 9001, the main table without its defaults at 9002 and the device's table
    // at 9003.
    auto rule = [family](uint32_t prio, uint32_t table) {
      RuleSpec r;
      r.family = family;
      r.prio = prio;
      r.table = table;
      return r;
    };
    std::vector<RuleSpec> rules;
    // The engine's own sockets first, so nothing it sends loops back in.
    if (o.bypass_mark != 0) {
      rules.push_back(rule(base, RT_TABLE_MAIN));
      rules.back().mark = o.bypass_mark;
    }
    for (const auto& r : o.exclude_uid) {
      rules.push_back(rule(base + 1, RT_TABLE_MAIN));
      // Points into o, which outlives the rules. Binding r by value in this loop would leave the
      // pointer dangling by the time AddRule reads it.
      rules.back().uid = &r;
    }
    for (const auto& name : o.exclude_interface) {
      rules.push_back(rule(base + 1, RT_TABLE_MAIN));
      rules.back().oif = name;
    }
    for (const auto& r : o.exclude_src_port) {
      rules.push_back(rule(base + 1, RT_TABLE_MAIN));
      rules.back().sport = &r;
    }
    for (const auto& r : o.exclude_dst_port) {
      rules.push_back(rule(base + 1, RT_TABLE_MAIN));
      rules.back().dport = &r;
    }
    // Lets more specific main routes, such as the local subnet, win over the device. Under
    // strict_route the rule is absent and that traffic goes on to the device's table as well.
    if (!o.strict_route) {
      rules.push_back(rule(base + 2, RT_TABLE_MAIN));
      rules.back().suppress_default = true;
    }
    // Without include lists one rule without selectors captures everything that got this far.
    // Otherwise the rules below admit a packet that matches at least one uid range or interface.
    if (o.include_uid.empty() && o.include_interface.empty()) rules.push_back(rule(base + 3, o.table_index));
    for (const auto& r : o.include_uid) {
      rules.push_back(rule(base + 3, o.table_index));
      rules.back().uid = &r;
    }
    for (const auto& name : o.include_interface) {
      rules.push_back(rule(base + 3, o.table_index));
      rules.back().iif = name;
    }
    for (const auto& r : rules) {
      if (auto s = nl.AddRule(r); !s) return s;
    }
  }
  return {};
}

}  // namespace tarvok::component::tun::detail

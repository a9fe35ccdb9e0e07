// The per-address dial and the packet listen: everything that prepares one
// socket before the socket layer opens it.
#include <boost/asio/this_coro.hpp>

#include "common/sockopt/sockopt.h"
#include "component/dialer/bind.h"
#include "component/dialer/dialer.h"
#include "common/net/hostport.h"
#include "component/dialer/race.h"
#include "component/dialer/tfo.h"
#include "component/keepalive/keepalive.h"
#include "component/resolver/resolver.h"

// g++ 12 pairs the class-specific operator new of Asio's coroutine frames
// with the free() inside their aligned delete once both are inlined, and
// warns about a mismatch that is not there (the frame's own operator delete
// frees it).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace tarvok::component::dialer {

namespace asio = boost::asio;
namespace netip = lib::netip;
using lib::runtime::Fail;

namespace {

// The outgoing interface: the call's, else the process-wide default, else
// what the TUN inbound's finder says for ip.
std::string InterfaceFor(const detail::option& opt, const netip::Addr& ip) {
  if (!opt.interface_name.empty()) return opt.interface_name;
  std::string name = GlobalInterfaceName().Load();
  if (name.empty()) {
    if (auto finder = GlobalInterfaceFinder().Load()) name = finder->FindInterfaceName(ip);
  }
  return name;
}

int64_t MarkFor(const detail::option& opt) {
  return EffectiveRoutingMark(opt.routing_mark);
}

}  // namespace

namespace detail {

asio::awaitable<Result<ConnPtr>> DialAddr(Context ctx, std::string network, netip::Addr ip,
                                          std::string port, option opt) {
  auto [dst_ip, dst_port] = resolver::LookupIP4P(ip, std::move(port));
  std::string destination = common::net::JoinHostPort(dst_ip.String(), dst_port);

  SystemDialer base;
  if (opt.net_dialer) {
    auto* system = dynamic_cast<SystemDialer*>(opt.net_dialer.get());
    // Another stack (a user-space one) gets the address untouched: none of
    // the socket settings below mean anything to it.
    if (system == nullptr) {
      auto dialing = opt.net_dialer->DialContext(std::move(ctx), std::move(network),
                                                 std::move(destination));
      co_return co_await std::move(dialing);
    }
    base = *system;
  }
  keepalive::SetNetDialer(base);
  if (opt.mp_tcp) base.multipath = true;

  if (std::string name = InterfaceFor(opt, dst_ip); !name.empty()) {
    Status st = opt.fallback_bind ? FallbackBindIfaceToDialer(name, base, network, dst_ip)
                                  : BindIfaceToDialer(name, base);
    if (!st) co_return Fail(st.error());
  }
  if (int64_t mark = MarkFor(opt); mark != 0) BindMarkToDialer(mark, base);

  if (opt.tfo && network.starts_with("tcp")) {
    auto ex = co_await asio::this_coro::executor;
    FastOpenDialFn connect = [base, network, destination, ex](Context c,
                                                              std::span<const std::byte> first) {
      return base.DialFastOpen(ex, std::move(c), network, destination, first);
    };
    co_return NewFastOpenConn(ex, std::move(connect));
  }
  auto base_dialing = base.DialContext(std::move(ctx), std::move(network), std::move(destination));
  co_return co_await std::move(base_dialing);
}

}  // namespace detail

asio::awaitable<Result<PacketConnPtr>> ListenPacket(Context ctx, std::string network,
                                                    std::string address, netip::AddrPort remote,
                                                    std::vector<Option> options) {
  const detail::option opt = detail::ApplyOptions(options);
  ListenConfig lc;
  if (opt.addr_reuse) {
    lc.control = [](const Context&, std::string_view, std::string_view,
                    common::net::RawConn& raw) { return common::sockopt::RawConnReuseaddr(raw); };
  }
  const netip::Addr to = remote.Addr().Unmap();
  std::string name = InterfaceFor(opt, to);
  // Loopback peers are reachable only through the loopback interface.
  if (to.IsLoopback()) name.clear();
  if (!name.empty()) {
    if (opt.fallback_bind) {
      auto local = detail::FallbackBindIfaceToListenConfig(name, network, address);
      if (!local) co_return Fail(local.error());
      address = *local;
    } else if (auto st = detail::BindIfaceToListenConfig(name, lc); !st) {
      co_return Fail(st.error());
    }
  }
  if (int64_t mark = MarkFor(opt); mark != 0) detail::BindMarkToListenConfig(mark, lc);
  auto listening = lc.ListenPacket(std::move(ctx), std::move(network), std::move(address));
  co_return co_await std::move(listening);
}

}  // namespace tarvok::component::dialer

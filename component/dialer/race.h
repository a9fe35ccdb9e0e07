// The dial strategies and the per-address dial behind DialContext, with the
// seams the tests drive them through.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "component/dialer/options.h"
#include "lib/netip/netip.h"

namespace tarvok::component::dialer::detail {

using Addrs = std::vector<lib::netip::Addr>;

// The period of the fall-back ticker of a dual-stack race.
inline constexpr std::chrono::milliseconds kFallbackTick{300};

// One attempt: prepares and connects one socket to ip and port.
using AddrDialFn = std::function<boost::asio::awaitable<Result<ConnPtr>>(
    Context ctx, std::string network, lib::netip::Addr ip, std::string port, option opt)>;
// Starts the fall-back ticker of a dual-stack race on ex: calls tick every
// kFallbackTick (the first one kFallbackTick after the start) until ctx ends.
using TickerFn = std::function<void(boost::asio::any_io_executor ex, Context ctx,
                                    std::function<void()> tick)>;

struct DialHooks {
  AddrDialFn dial;
  TickerFn ticker;
};
// The per-address dial and the real-time ticker.
DialHooks DefaultHooks();

// The per-address dial (DefaultHooks().dial).
boost::asio::awaitable<Result<ConnPtr>> DialAddr(Context ctx, std::string network,
                                                 lib::netip::Addr ip, std::string port,
                                                 option opt);

using Strategy = boost::asio::awaitable<Result<ConnPtr>> (*)(Context ctx, std::string network,
                                                             Addrs ips, std::string port,
                                                             option opt, DialHooks hooks);

// One address after another; the first success wins.
boost::asio::awaitable<Result<ConnPtr>> SerialDialContext(Context ctx, std::string network,
                                                          Addrs ips, std::string port, option opt,
                                                          DialHooks hooks);
// All addresses at once; the first success wins.
boost::asio::awaitable<Result<ConnPtr>> ParallelDialContext(Context ctx, std::string network,
                                                            Addrs ips, std::string port,
                                                            option opt, DialHooks hooks);
// IPv4 and IPv6 raced against each other, serially within each family.
boost::asio::awaitable<Result<ConnPtr>> SerialDualStackDialContext(Context ctx,
                                                                   std::string network, Addrs ips,
                                                                   std::string port, option opt,
                                                                   DialHooks hooks);
// With a preferred family: the families raced, in parallel within each;
// without: every address at once.
boost::asio::awaitable<Result<ConnPtr>> ConcurrentDualStackDialContext(
    Context ctx, std::string network, Addrs ips, std::string port, option opt, DialHooks hooks);

// The strategies chosen by SetTcpConcurrent.
Strategy CurrentSingleStack();
Strategy CurrentDualStack();

// DialContext with its record built and its seams given.
boost::asio::awaitable<Result<ConnPtr>> DialContextWith(Context ctx, std::string network,
                                                        std::string address, option opt,
                                                        DialHooks hooks);

}  // namespace tarvok::component::dialer::detail

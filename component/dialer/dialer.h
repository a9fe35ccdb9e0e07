// The outbound dialer: every socket the engine itself opens towards the
// network. DialContext resolves the host through the engine's resolver,
// races the addresses (one after another, or all at once, with a head start
// for the preferred family) and prepares each socket: keep-alive, multipath
// TCP, binding to the outgoing interface, routing mark, TCP Fast Open.
//
//   auto conn = co_await DialContext(ctx, "tcp", "example.com:443", {WithTFO(true)});
//   Dialer d = NewDialer({WithInterface("eth0")});
//   auto pc = co_await d.ListenPacket(ctx, "udp", "", server);
//
// The connection lives on the executor of the coroutine that dials. Once a
// race has a winner, the attempts still running are cancelled and whatever
// they connect is closed.
#pragma once

#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "component/dialer/bind.h"
#include "component/dialer/net_dialer.h"
#include "component/dialer/options.h"
#include "constant/outbound.h"
#include "lib/netip/netip.h"

namespace tarvok::component::dialer {

// "invalided network stack": a network name other than tcp, udp, tcp4,
// udp4, tcp6, udp6.
const Error& ErrInvalidNetworkStack();
// "no ip address": nothing to dial.
const Error& ErrNoIPAddress();

// Dials address ("host:port", an IPv6 host in brackets) over network.
// Errors: the address split's, "dns resolve failed: <cause>",
// ErrInvalidNetworkStack() (examined after the resolution), or the joined
// failures of the attempts.
boost::asio::awaitable<Result<ConnPtr>> DialContext(Context ctx, std::string network,
                                                    std::string address,
                                                    std::vector<Option> options = {});

// Opens an unconnected packet socket on the local address text ("" for any)
// for packets to remote, which picks the outgoing interface (a loopback
// remote is never bound to one).
boost::asio::awaitable<Result<PacketConnPtr>> ListenPacket(Context ctx, std::string network,
                                                           std::string address,
                                                           lib::netip::AddrPort remote,
                                                           std::vector<Option> options = {});

// A configured dialer for the other parts of the engine: DialContext and
// ListenPacket above with Opt as the options.
class Dialer final : public constant::Dialer {
 public:
  Dialer() = default;
  explicit Dialer(detail::option opt) : Opt(std::move(opt)) {}

  detail::option Opt;

  boost::asio::awaitable<Result<ConnPtr>> DialContext(Context ctx, std::string network,
                                                      std::string address) override;
  boost::asio::awaitable<Result<PacketConnPtr>> ListenPacket(Context ctx, std::string network,
                                                             std::string address,
                                                             lib::netip::AddrPort remote) override;
};

Dialer NewDialer(std::vector<Option> options = {});

// Concurrent dialling on (all addresses at once) or off (one after another,
// the start value). A dial that has chosen its strategy finishes with it.
void SetTcpConcurrent(bool concurrent);
bool GetTcpConcurrent();

}  // namespace tarvok::component::dialer

// The TUN handler: what the TUN stack calls for every connection, datagram
// and ICMP echo flow. DNS to the hijack targets is answered by the engine's
// DNS service without the dispatcher; pings are relayed directly or answered
// by the stack; everything else goes to the shared protocol-server handler.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "component/tun/stack.h"
#include "lib/netip/netip.h"
#include "listener/sing/sing.h"

namespace tarvok::listener::sing_tun {

using lib::netip::AddrPort;

class ListenerHandler final : public component::tun::Handler,
                              public std::enable_shared_from_this<ListenerHandler> {
 public:
  // Hijacked datagrams answered at once per client address; the rest are
  // dropped (a flood of queries would otherwise start a task each).
  static constexpr size_t kMaxDnsRelaysPerFlow = 64;

  ListenerHandler(std::shared_ptr<sing::ListenerHandler> shared, std::vector<AddrPort> dns_adds,
                  bool disable_icmp_forwarding);

  // Port 53 of a loopback address, an entry of DnsAdds, or port 53 of any
  // address when an entry's address is unspecified.
  bool ShouldHijackDns(const AddrPort& destination) const;

  boost::asio::awaitable<void> NewConnection(std::shared_ptr<common::net::Conn> conn, AddrPort source,
                                             AddrPort destination) override;
  void NewPacket(std::vector<uint8_t> payload, AddrPort source, AddrPort destination,
                 std::shared_ptr<component::tun::PacketWriter> writer) override;
  Result<std::shared_ptr<component::tun::PingConn>> PrepareConnection(std::string_view network,
                                                                       const AddrPort& source,
                                                                       const AddrPort& destination) override;

  const std::vector<AddrPort>& DnsAdds() const { return dns_adds_; }

 private:
  static boost::asio::awaitable<void> RelayDnsPacket(std::shared_ptr<ListenerHandler> self,
                                                     std::vector<uint8_t> query, AddrPort source,
                                                     AddrPort destination,
                                                     std::shared_ptr<component::tun::PacketWriter> writer);
  bool TakeRelaySlot(const AddrPort& source);
  void ReleaseRelaySlot(const AddrPort& source);

  std::shared_ptr<sing::ListenerHandler> shared_;
  std::vector<AddrPort> dns_adds_;
  bool disable_icmp_forwarding_;
  std::mutex mu_;
  std::map<AddrPort, size_t> relays_;  // in flight per client address
};

// The size a hijacked query's answer is cut to: what the client announced
// (512 without EDNS), at most 2048.
size_t HijackAnswerLimit(std::span<const uint8_t> query);

}  // namespace tarvok::listener::sing_tun

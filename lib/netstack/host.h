// A host's own IP stack, sans-I/O: the tunnel's local addresses, TCP
// connections it opens, UDP sockets bound to a local address, ephemeral
// ports, and ICMP errors ending the flow they name. Inner IP packets and the
// time in; packets to send, readable data and the next timer out. Unlike a
// TUN stack, it answers only packets addressed to its own addresses.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <vector>

#include "lib/netstack/reassembly.h"
#include "lib/netstack/tcp.h"

namespace tarvok::lib::netstack {

inline constexpr uint32_t kHostDefaultMtu = 1408;
inline constexpr uint16_t kEphemeralFirst = 32768;
inline constexpr uint16_t kEphemeralLast = 60999;
// Datagrams kept per UDP socket before the oldest are dropped.
inline constexpr size_t kUdpQueueLimit = 512;

struct HostOptions {
  std::vector<netip::Prefix> local = {};  // their addresses are the host's (one per family used)
  uint32_t mtu = kHostDefaultMtu;
  TcpOptions tcp = {};               // mss is set from the MTU
  std::function<uint32_t()> random = nullptr;  // initial sequence numbers, port choice
};

struct UdpMessage {
  netip::AddrPort from;
  std::vector<uint8_t> payload;
};

class HostStack {
 public:
  using Id = uint32_t;

  explicit HostStack(HostOptions options);
  // Endpoints report changes to the stack that owns them.
  HostStack(const HostStack&) = delete;
  HostStack& operator=(const HostStack&) = delete;

  // The local address of a family (IPv4-mapped destinations count as IPv4);
  // invalid when the host has none.
  netip::Addr LocalAddr(const netip::Addr& remote) const;

  // Opens a TCP connection from an ephemeral port of the local address of
  // the destination's family. Fails without such an address or free port.
  Result<Id> Connect(const netip::AddrPort& remote, Time now);
  // The connection, while it exists (the caller reads, writes and closes
  // through it); nothing after Release and once it ended. What the caller
  // changes through it is sent by the next TakeOutput.
  TcpEndpoint* Tcp(Id id);
  // The caller is done: the connection closes (or is reset with unread
  // data) and is dropped once finished.
  void Release(Id id, Time now);

  // A UDP socket on an ephemeral port of the local address of family
  // (4 or 6).
  Result<Id> OpenUdp(int family);
  Status SendUdp(Id id, const netip::AddrPort& to, std::span<const uint8_t> payload);
  std::optional<UdpMessage> ReadUdp(Id id);
  netip::AddrPort UdpLocal(Id id) const;
  void CloseUdp(Id id);
  // Set when an ICMP error named a flow of the socket.
  std::optional<netip::AddrPort> UdpUnreachable(Id id) const;

  // An inner packet from the tunnel.
  void Input(std::span<const uint8_t> packet, Time now);
  void OnTimer(Time now);
  std::optional<Time> NextTimer() const;
  std::vector<std::vector<uint8_t>> TakeOutput(Time now);
  // The sockets (TCP and UDP ids) that packets or timers changed since the
  // last call: data or an ACK arrived, the state moved, a datagram or ICMP
  // error came in. Only their waiters need waking.
  std::vector<Id> TakeReady();

  // How many times the stack has run an endpoint (input, timer, output or
  // timer query) so far: the work done, for tests and benchmarks.
  uint64_t EndpointVisits() const { return visits_; }

  size_t TcpCount() const { return tcp_.size(); }
  size_t UdpCount() const { return udp_.size(); }

 private:
  struct TcpConn {
    std::unique_ptr<TcpEndpoint> ep;
    bool released = false;
    std::optional<Time> timer;  // its entry in timers_
  };
  struct UdpSock {
    netip::AddrPort local;
    std::deque<UdpMessage> queue;
    std::optional<netip::AddrPort> unreachable;
  };
  using FlowKey = std::pair<netip::AddrPort, netip::AddrPort>;  // local, remote

  std::optional<uint16_t> FreePort(const netip::Addr& local, bool tcp);
  void OnTcp(const IPPacket& ip, Time now);
  void OnUdp(const IPPacket& ip);
  void OnIcmpError(const IPPacket& ip, std::span<const uint8_t> inner);
  void Changed(Id id) { dirty_.insert(id); }
  // Moves the connection's entry in timers_ to where its timer is now.
  void Retime(Id id, TcpConn& c);

  HostOptions options_;
  netip::Addr v4_, v6_;
  Id next_id_ = 1;
  std::map<Id, TcpConn> tcp_;
  std::map<FlowKey, Id> tcp_flows_;
  std::map<Id, UdpSock> udp_;
  std::map<netip::AddrPort, Id> udp_ports_;
  // Connections changed since their last output pass; only they are run.
  std::set<Id> dirty_;
  // Sockets whose waiters are to be woken.
  std::set<Id> ready_;
  // Armed connection timers by deadline, so firing and finding the next one
  // touches only the connections that are due.
  std::set<std::pair<Time, Id>> timers_;
  mutable uint64_t visits_ = 0;
  std::vector<std::vector<uint8_t>> out_;
  Reassembler reassembler_;
  uint32_t ip_id_ = 1;
};

}  // namespace tarvok::lib::netstack

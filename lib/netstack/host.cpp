#include "lib/netstack/host.h"

#include <random>
#include <utility>

namespace tarvok::lib::netstack {
namespace {

uint16_t Load16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }

}  // namespace

HostStack::HostStack(HostOptions options) : options_(std::move(options)) {
  if (!options_.random) {
    options_.random = [] {
      static thread_local std::mt19937 gen{std::random_device{}()};
      return static_cast<uint32_t>(gen());
    };
  }
  if (options_.mtu == 0) options_.mtu = kHostDefaultMtu;
  for (const auto& p : options_.local) {
    netip::Addr a = p.Addr().Unmap();
    if (a.Is4() && !v4_.IsValid()) v4_ = a;
    if (a.Is6() && !v6_.IsValid()) v6_ = a;
  }
}

netip::Addr HostStack::LocalAddr(const netip::Addr& remote) const { return remote.Unmap().Is4() ? v4_ : v6_; }

std::optional<uint16_t> HostStack::FreePort(const netip::Addr& local, bool tcp) {
  constexpr uint32_t span = kEphemeralLast - kEphemeralFirst + 1;
  uint32_t start = options_.random() % span;
  for (uint32_t i = 0; i < span; ++i) {
    auto port = static_cast<uint16_t>(kEphemeralFirst + (start + i) % span);
    netip::AddrPort ap(local, port);
    if (tcp) {
      auto it = tcp_flows_.lower_bound(FlowKey{ap, netip::AddrPort()});
      if (it != tcp_flows_.end() && it->first.first == ap) continue;
    } else if (udp_ports_.count(ap)) {
      continue;
    }
    return port;
  }
  return std::nullopt;
}

Result<HostStack::Id> HostStack::Connect(const netip::AddrPort& remote_in, Time now) {
  netip::AddrPort remote(remote_in.Addr().Unmap(), remote_in.Port());
  netip::Addr local = LocalAddr(remote.Addr());
  if (!local.IsValid()) {
    return Fail(remote.Addr().Is4() ? "no local IPv4 address in the tunnel" : "no local IPv6 address in the tunnel");
  }
  auto port = FreePort(local, true);
  if (!port) return Fail("no free local port");
  TcpOptions opt = options_.tcp;
  opt.mss = MssForMtu(options_.mtu, remote.Addr());
  netip::AddrPort lap(local, *port);
  auto ep = std::make_unique<TcpEndpoint>(lap, remote, opt, options_.random());
  Id id = next_id_++;
  ep->SetChangeHook([this, id] { Changed(id); });
  ep->Connect(now);
  tcp_flows_[FlowKey{lap, remote}] = id;
  tcp_[id] = TcpConn{std::move(ep), false, std::nullopt};
  return id;
}

TcpEndpoint* HostStack::Tcp(Id id) {
  auto it = tcp_.find(id);
  return it == tcp_.end() || it->second.released ? nullptr : it->second.ep.get();
}

void HostStack::Release(Id id, Time now) {
  auto it = tcp_.find(id);
  if (it == tcp_.end()) return;
  it->second.released = true;
  Changed(id);
  if (!it->second.ep->Done()) it->second.ep->Close(now);
}

Result<HostStack::Id> HostStack::OpenUdp(int family) {
  netip::Addr local = family == 6 ? v6_ : v4_;
  if (!local.IsValid()) return Fail(family == 6 ? "no local IPv6 address in the tunnel" : "no local IPv4 address in the tunnel");
  auto port = FreePort(local, false);
  if (!port) return Fail("no free local port");
  Id id = next_id_++;
  netip::AddrPort ap(local, *port);
  udp_[id] = UdpSock{ap, {}, {}};
  udp_ports_[ap] = id;
  return id;
}

Status HostStack::SendUdp(Id id, const netip::AddrPort& to_in, std::span<const uint8_t> payload) {
  auto it = udp_.find(id);
  if (it == udp_.end()) return Fail(lib::runtime::ErrClosed());
  netip::AddrPort to(to_in.Addr().Unmap(), to_in.Port());
  if (to.Addr().Is4() != it->second.local.Addr().Is4()) return Fail("destination of the other address family");
  if (payload.size() > 65507) return Fail("message too long");
  auto packet = BuildUDP(it->second.local, to, payload);
  for (auto& f : FragmentIP(packet, options_.mtu, ip_id_++)) out_.push_back(std::move(f));
  return {};
}

std::optional<UdpMessage> HostStack::ReadUdp(Id id) {
  auto it = udp_.find(id);
  if (it == udp_.end() || it->second.queue.empty()) return std::nullopt;
  UdpMessage m = std::move(it->second.queue.front());
  it->second.queue.pop_front();
  return m;
}

netip::AddrPort HostStack::UdpLocal(Id id) const {
  auto it = udp_.find(id);
  return it == udp_.end() ? netip::AddrPort() : it->second.local;
}

std::optional<netip::AddrPort> HostStack::UdpUnreachable(Id id) const {
  auto it = udp_.find(id);
  return it == udp_.end() ? std::nullopt : it->second.unreachable;
}

void HostStack::CloseUdp(Id id) {
  auto it = udp_.find(id);
  if (it == udp_.end()) return;
  udp_ports_.erase(it->second.local);
  udp_.erase(it);
}

void HostStack::Input(std::span<const uint8_t> packet, Time now) {
  auto ip = ParseIP(packet);
  if (!ip) return;
  netip::Addr dst = ip->dst.Unmap();
  if (dst != v4_ && dst != v6_) return;  // not ours
  std::optional<std::vector<uint8_t>> whole;
  if (ip->fragment) {
    whole = reassembler_.Add(*ip, now);
    if (!whole) return;
    ip = ParseIP(*whole);
    if (!ip) return;
  }
  switch (ip->protocol) {
    case kProtoTCP: OnTcp(*ip, now); break;
    case kProtoUDP: OnUdp(*ip); break;
    case kProtoICMP:
      // Destination unreachable (3) and time exceeded (11) quote the header.
      if (ip->version == 4 && ip->payload.size() >= 8 && (ip->payload[0] == 3 || ip->payload[0] == 11))
        OnIcmpError(*ip, ip->payload.subspan(8));
      break;
    case kProtoICMPv6:
      if (ip->version == 6 && ip->payload.size() >= 8 && (ip->payload[0] == 1 || ip->payload[0] == 3))
        OnIcmpError(*ip, ip->payload.subspan(8));
      break;
    default: break;
  }
}

void HostStack::OnTcp(const IPPacket& ip, Time now) {
  auto seg = ParseTCP(ip);
  if (!seg) return;
  netip::AddrPort local(ip.dst.Unmap(), seg->dst_port), remote(ip.src.Unmap(), seg->src_port);
  auto it = tcp_flows_.find(FlowKey{local, remote});
  if (it != tcp_flows_.end()) {
    ++visits_;
    tcp_[it->second].ep->Input(*seg, now);
    ready_.insert(it->second);
    return;
  }
  if (seg->flags & kRST) return;
  // Nothing listens here: refuse as a host would.
  TCPHeader h;
  h.flags = kRST;
  if (seg->flags & kACK) {
    h.seq = seg->ack;
  } else {
    h.flags |= kACK;
    h.ack = seg->seq + static_cast<uint32_t>(seg->payload.size()) + ((seg->flags & kSYN) ? 1 : 0) +
            ((seg->flags & kFIN) ? 1 : 0);
  }
  out_.push_back(BuildTCP(local, remote, h, {}));
}

void HostStack::OnUdp(const IPPacket& ip) {
  auto d = ParseUDP(ip);
  if (!d) return;
  auto it = udp_ports_.find(netip::AddrPort(ip.dst.Unmap(), d->dst_port));
  if (it == udp_ports_.end()) return;
  auto& q = udp_[it->second].queue;
  ready_.insert(it->second);
  if (q.size() >= kUdpQueueLimit) q.pop_front();
  q.push_back(UdpMessage{netip::AddrPort(ip.src.Unmap(), d->src_port), {d->payload.begin(), d->payload.end()}});
}

void HostStack::OnIcmpError(const IPPacket& ip, std::span<const uint8_t> inner) {
  (void)ip;
  // The quoted packet is one we sent: its source is ours, its destination
  // the remote. Only its header and first 8 payload bytes are needed.
  if (inner.empty()) return;
  netip::AddrPort local, remote;
  uint8_t proto = 0;
  size_t off = 0;
  if ((inner[0] >> 4) == 4 && inner.size() >= 28) {
    off = (inner[0] & 15) * 4;
    if (inner.size() < off + 8) return;
    proto = inner[9];
    std::array<uint8_t, 4> s, d;
    std::copy(&inner[12], &inner[16], s.begin());
    std::copy(&inner[16], &inner[20], d.begin());
    local = netip::AddrPort(netip::Addr::From4(s), Load16(&inner[off]));
    remote = netip::AddrPort(netip::Addr::From4(d), Load16(&inner[off + 2]));
  } else if ((inner[0] >> 4) == 6 && inner.size() >= 48) {
    off = 40;
    proto = inner[6];
    std::array<uint8_t, 16> s, d;
    std::copy(&inner[8], &inner[24], s.begin());
    std::copy(&inner[24], &inner[40], d.begin());
    local = netip::AddrPort(netip::Addr::From16(s), Load16(&inner[off]));
    remote = netip::AddrPort(netip::Addr::From16(d), Load16(&inner[off + 2]));
  } else {
    return;
  }
  if (proto == kProtoTCP) {
    auto it = tcp_flows_.find(FlowKey{local, remote});
    // Only a connection still opening gives up on an ICMP error; an
    // established one rides out transient routing trouble.
    if (it != tcp_flows_.end() && tcp_[it->second].ep->State() == TcpState::kSynSent) {
      tcp_[it->second].ep->Abort();
      ready_.insert(it->second);
    }
  } else if (proto == kProtoUDP) {
    auto it = udp_ports_.find(local);
    if (it != udp_ports_.end()) {
      udp_[it->second].unreachable = remote;
      ready_.insert(it->second);
    }
  }
}

void HostStack::Retime(Id id, TcpConn& c) {
  ++visits_;
  auto t = c.ep->NextTimer();
  if (t == c.timer) return;
  if (c.timer) timers_.erase({*c.timer, id});
  c.timer = t;
  if (t) timers_.insert({*t, id});
}

void HostStack::OnTimer(Time now) {
  // Changed connections may have moved their timers since the last pass.
  for (Id id : dirty_) {
    auto it = tcp_.find(id);
    if (it != tcp_.end()) Retime(id, it->second);
  }
  while (!timers_.empty() && timers_.begin()->first <= now) {
    Id id = timers_.begin()->second;
    timers_.erase(timers_.begin());
    auto& c = tcp_[id];
    c.timer.reset();
    ++visits_;
    auto t = c.ep->NextTimer();
    if (t && *t <= now) c.ep->OnTimer(now);
    ready_.insert(id);
    Changed(id);  // rearmed in the next output pass
  }
  reassembler_.Expire(now);
}

std::optional<Time> HostStack::NextTimer() const {
  std::optional<Time> best;
  if (!timers_.empty()) best = timers_.begin()->first;
  for (Id id : dirty_) {
    auto it = tcp_.find(id);
    if (it == tcp_.end()) continue;
    ++visits_;
    auto t = it->second.ep->NextTimer();
    if (t && (!best || *t < *best)) best = t;
  }
  return best;
}

std::vector<std::vector<uint8_t>> HostStack::TakeOutput(Time now) {
  // An endpoint's output can change it again (its hook re-adds it): run
  // until the set stays empty.
  while (!dirty_.empty()) {
    std::set<Id> run = std::exchange(dirty_, {});
    for (Id id : run) {
      auto it = tcp_.find(id);
      if (it == tcp_.end()) continue;
      auto& c = it->second;
      ++visits_;
      for (auto& p : c.ep->TakeOutput(now)) out_.push_back(std::move(p));
      if (c.released && c.ep->Done()) {
        if (c.timer) timers_.erase({*c.timer, id});
        tcp_flows_.erase(FlowKey{c.ep->Local(), c.ep->Remote()});
        tcp_.erase(it);
        continue;
      }
      Retime(id, c);
    }
  }
  return std::exchange(out_, {});
}

std::vector<HostStack::Id> HostStack::TakeReady() {
  std::vector<Id> ids(ready_.begin(), ready_.end());
  ready_.clear();
  return ids;
}

}  // namespace tarvok::lib::netstack

// Packets per second through the host stack for one busy connection while
// others sit idle: a 100-byte segment in, the ACK out, the next timer asked
// for and the timer pass run, as the tunnel's pump does per datagram. With
// 10 idle connections as the baseline, the 2000-idle figure shows how much
// the idle ones cost each packet.
#include <benchmark/benchmark.h>

#include <map>
#include <memory>
#include <vector>

#include "lib/netstack/host.h"

namespace {

using namespace tarvok::lib;
using netstack::HostStack;
using netstack::TcpEndpoint;
using netstack::Time;

void OnePacketAmongIdle(benchmark::State& state) {
  const int idle = static_cast<int>(state.range(0));
  netstack::HostOptions o;
  o.local = {netip::MustParsePrefix("172.16.0.2/32")};
  HostStack host(o);
  Time now{};
  const auto remote = netip::MustParseAddrPort("198.51.100.7:80");
  std::vector<HostStack::Id> ids;
  for (int i = 0; i <= idle; ++i) ids.push_back(*host.Connect(remote, now));
  std::map<uint16_t, std::unique_ptr<TcpEndpoint>> far;
  auto deliver = [&](const std::vector<std::vector<uint8_t>>& packets) {
    for (auto& p : packets) {
      auto ip = netstack::ParseIP(p);
      auto seg = *netstack::ParseTCP(*ip);
      auto& ep = far[seg.src_port];
      if (!ep) {
        ep = std::make_unique<TcpEndpoint>(netip::AddrPort(ip->dst, 80), netip::AddrPort(ip->src, seg.src_port),
                                           netstack::TcpOptions{}, 7);
        ep->AcceptSyn(seg, now);
      } else {
        ep->Input(seg, now);
      }
    }
  };
  for (int round = 0; round < 10; ++round) {
    deliver(host.TakeOutput(now));
    for (auto& [port, ep] : far)
      for (auto& p : ep->TakeOutput(now)) host.Input(p, now);
  }
  TcpEndpoint* busy = host.Tcp(ids.front());
  if (!busy || !busy->Established()) {
    state.SkipWithError("connections did not open");
    return;
  }
  TcpEndpoint& peer = *far.at(busy->Local().Port());
  std::vector<uint8_t> data(100, 'x'), buf(4096);
  for (auto _ : state) {
    peer.Write(data);
    for (auto& p : peer.TakeOutput(now)) host.Input(p, now);
    auto acks = host.TakeOutput(now);
    benchmark::DoNotOptimize(host.NextTimer());
    host.OnTimer(now);
    host.Tcp(ids.front())->Read(buf);
    deliver(acks);
    now += std::chrono::microseconds(10);
  }
  state.SetItemsProcessed(state.iterations());
}

BENCHMARK(OnePacketAmongIdle)->Arg(10)->Arg(2000);

}  // namespace

BENCHMARK_MAIN();

// The listeners section of config.yaml:
//   ParseWithout     config::Parse of an ordinary configuration (200
//                    proxies, 10 groups, 2,000 rules) without listeners:
//                    the baseline;
//   ParseWith        the same text plus 500 named inbounds of six kinds, each
//                    parsed and built, not listening;
//   FirstApply       PatchInboundListeners opening 500 local inbounds on
//                    127.0.0.1 (TCP, and UDP where the kind has it), then
//                    closing them again outside the timed region;
//   ReApply          the same 500 entries parsed anew and applied over the
//                    running set: nothing changes, so no socket may open.
// Compare ParseWith with ParseWithout and ReApply with FirstApply of the
// same run; the counters "sockets" give the descriptors an apply left open.
#include <benchmark/benchmark.h>

#include <dirent.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "config/config.h"
#include "listener/http/testing.h"
#include "listener/listener.h"

namespace {

using namespace tarvok;

constexpr int kListeners = 500;
// Far from the ephemeral range, so a run never meets a client socket's port.
constexpr int kFirstPort = 21000;

// A subscription of ordinary size: 200 proxies, 10 groups, 2,000 rules.
std::string BaseConfig() {
  std::string out =
      "mixed-port: 0\nallow-lan: false\nbind-address: 127.0.0.1\nmode: rule\nlog-level: silent\n"
      "dns:\n  enable: false\n  nameserver: [127.0.0.1]\n"
      "proxies:\n";
  for (int i = 0; i < 200; ++i) {
    out += fmt::format("  - {{name: p{0}, type: socks5, server: 127.0.0.1, port: {1}}}\n", i,
                       10000 + i);
  }
  out += "proxy-groups:\n";
  for (int g = 0; g < 10; ++g) {
    out += fmt::format("  - {{name: G{}, type: select, proxies: [", g);
    for (int i = 0; i < 20; ++i) out += fmt::format("{}p{}", i ? ", " : "", g * 20 + i);
    out += "]}\n";
  }
  out += "rules:\n";
  for (int i = 0; i < 2000; ++i) out += fmt::format("  - DOMAIN-SUFFIX,s{}.example,G{}\n", i, i % 10);
  out += "  - MATCH,DIRECT\n";
  return out;
}

// Six kinds in turn; `listening` keeps to kinds this build serves on a bare
// loopback port, so an apply opens every one of them.
std::string ListenersSection(bool listening) {
  std::string out = "listeners:\n";
  for (int i = 0; i < kListeners; ++i) {
    const int port = kFirstPort + i;
    switch (listening ? i % 4 : i % 6) {
      case 0:
        out += fmt::format("  - {{name: in{}, type: http, listen: 127.0.0.1, port: {}}}\n", i, port);
        break;
      case 1:
        out += fmt::format("  - {{name: in{}, type: socks, listen: 127.0.0.1, port: {}, udp: true}}\n",
                           i, port);
        break;
      case 2:
        out += fmt::format("  - {{name: in{}, type: mixed, listen: 127.0.0.1, port: {}}}\n", i, port);
        break;
      case 3:
        out += fmt::format(
            "  - {{name: in{}, type: tunnel, listen: 127.0.0.1, port: {}, network: [tcp], "
            "target: 127.0.0.1:80}}\n",
            i, port);
        break;
      case 4:
        out += fmt::format(
            "  - {{name: in{}, type: shadowsocks, listen: 127.0.0.1, port: {}, cipher: aes-128-gcm, "
            "password: pw{}}}\n",
            i, port, i);
        break;
      default:
        out += fmt::format(
            "  - {{name: in{}, type: vmess, listen: 127.0.0.1, port: {}, users: [{{username: u, "
            "uuid: b831381d-6324-4d53-ad4f-8cda48b30811, alterId: 0}}]}}\n",
            i, port);
        break;
    }
  }
  return out;
}

std::shared_ptr<config::Config> MustParse(const std::string& text, benchmark::State& state) {
  auto cfg = config::Parse(text);
  if (!cfg) {
    state.SkipWithError(cfg.error().Message().c_str());
    return nullptr;
  }
  return *cfg;
}

int OpenDescriptors() {
  int n = 0;
  if (DIR* d = opendir("/proc/self/fd")) {
    while (readdir(d)) ++n;
    closedir(d);
  }
  return n;
}

// Accept loops take their per-worker shares of a listening socket on their
// workers, and closes finish there too, so the descriptor count settles a
// moment after an apply returns.
void Settle() {
  int last = OpenDescriptors();
  for (int stable = 0, i = 0; stable < 5 && i < 400; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    const int now = OpenDescriptors();
    stable = now == last ? stable + 1 : 0;
    last = now;
  }
}

void BM_ParseWithout(benchmark::State& state) {
  const std::string text = BaseConfig();
  for (auto _ : state) {
    auto cfg = MustParse(text, state);
    if (!cfg) return;
    benchmark::DoNotOptimize(cfg);
  }
}
BENCHMARK(BM_ParseWithout)->Unit(benchmark::kMillisecond);

void BM_ParseWith(benchmark::State& state) {
  const std::string text = BaseConfig() + ListenersSection(false);
  for (auto _ : state) {
    auto cfg = MustParse(text, state);
    if (!cfg) return;
    if (cfg->Listeners.size() != kListeners) {
      state.SkipWithError("not every listener was built");
      return;
    }
    benchmark::DoNotOptimize(cfg);
  }
}
BENCHMARK(BM_ParseWith)->Unit(benchmark::kMillisecond);

std::map<std::string, std::shared_ptr<constant::InboundListener>> Wanted(const config::Config& cfg) {
  return {cfg.Listeners.begin(), cfg.Listeners.end()};
}

void BM_FirstApply(benchmark::State& state) {
  const std::string text = BaseConfig() + ListenersSection(true);
  auto tunnel = std::make_shared<listener::testing::DirectTunnel>();
  int opened = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto cfg = MustParse(text, state);
    if (!cfg) return;
    const int before = OpenDescriptors();
    state.ResumeTiming();
    listener::PatchInboundListeners(Wanted(*cfg), tunnel, true);
    state.PauseTiming();
    Settle();
    opened = OpenDescriptors() - before;
    if (listener::InboundNames().size() != kListeners) {
      state.SkipWithError("not every listener started (a port in use?)");
      listener::PatchInboundListeners({}, tunnel, true);
      return;
    }
    listener::PatchInboundListeners({}, tunnel, true);
    cfg.reset();
    Settle();
    state.ResumeTiming();
  }
  state.counters["sockets"] = opened;
}
BENCHMARK(BM_FirstApply)->Unit(benchmark::kMillisecond);

void BM_ReApply(benchmark::State& state) {
  const std::string text = BaseConfig() + ListenersSection(true);
  auto tunnel = std::make_shared<listener::testing::DirectTunnel>();
  auto first = MustParse(text, state);
  if (!first) return;
  listener::PatchInboundListeners(Wanted(*first), tunnel, true);
  Settle();
  int opened = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto cfg = MustParse(text, state);
    if (!cfg) break;
    const int before = OpenDescriptors();
    state.ResumeTiming();
    listener::PatchInboundListeners(Wanted(*cfg), tunnel, true);
    state.PauseTiming();
    opened += OpenDescriptors() - before;
    cfg.reset();  // the configuration's own teardown is not the apply's cost
    state.ResumeTiming();
  }
  state.counters["sockets"] = opened;
  listener::PatchInboundListeners({}, tunnel, true);
  Settle();
}
BENCHMARK(BM_ReApply)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();

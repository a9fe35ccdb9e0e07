// Throughput of the copy routine between two loopback TCP pairs against the
// direct loopback path, measured in the same run:
//   Direct:  producer -> socket -> consumer
//   Relay:   producer -> socket -> [Relay: kernel copy] -> socket -> consumer
//   RelayUserCopy: the same with a wrapper that the copy routine may not
//            skip, so the bytes pass through user space (read/write loop).
// Each with 1 and 16 concurrent streams; every stream has its producer, its
// relay and its consumer on three different workers. After the table the
// program prints each path's ratio to Direct with the same stream count.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <future>
#include <map>
#include <string>

#include <boost/asio.hpp>

#include "bench/support.h"
#include "common/net/relay.h"
#include "common/net/tcp.h"
#include "common/net/wrapper.h"
#include "lib/runtime/runtime.h"

namespace {

namespace asio = boost::asio;
using tarvok::common::net::Address;
using tarvok::common::net::Conn;
using tarvok::common::net::ConnWrapper;
using tarvok::common::net::DialTCP;
using tarvok::common::net::ListenTCP;
using tarvok::common::net::Relay;
using tarvok::lib::runtime::Runtime;

constexpr size_t kWrite = 256 << 10;
constexpr uint64_t kBytesPerIteration = uint64_t(256) << 20;

Runtime& Pool() { return tarvok::bench::StartedRuntime(0); }

using tarvok::bench::Run;

struct Pair {
  std::shared_ptr<Conn> client, server;
};

Pair Connect(asio::any_io_executor client_ex, asio::any_io_executor server_ex) {
  auto ln = *ListenTCP(server_ex, Address::IP("tcp", "127.0.0.1", 0));
  auto accepted = asio::co_spawn(server_ex, ln->Accept(), asio::use_future);
  auto client = Run(client_ex, DialTCP(client_ex, ln->Addr()));
  auto server = accepted.get();
  (void)ln->Close();
  return Pair{*client, *server};
}

class Opaque : public ConnWrapper {
 public:
  using ConnWrapper::ConnWrapper;
};

enum class Path { kDirect, kRelay, kRelayUserCopy };

struct Stream {
  asio::any_io_executor producer_ex, consumer_ex;
  std::shared_ptr<Conn> source, sink;
  std::future<void> relay;
};

std::vector<Stream> Build(Path path, int streams) {
  auto& rt = Pool();
  std::vector<Stream> out;
  for (int i = 0; i < streams; ++i) {
    size_t base = size_t(3 * i);
    auto p = rt.Executor(base % rt.Size());
    auto m = rt.Executor((base + 1) % rt.Size());
    auto c = rt.Executor((base + 2) % rt.Size());
    Stream s{p, c, nullptr, nullptr, {}};
    if (path == Path::kDirect) {
      auto pair = Connect(p, c);
      s.source = pair.client;
      s.sink = pair.server;
    } else {
      auto in = Connect(p, m);
      auto outb = Connect(m, c);
      std::shared_ptr<Conn> left = in.server, right = outb.client;
      if (path == Path::kRelayUserCopy) {
        left = std::make_shared<Opaque>(left);
        right = std::make_shared<Opaque>(right);
      }
      s.source = in.client;
      s.sink = outb.server;
      s.relay = asio::co_spawn(m, Relay(left, right), asio::use_future);
    }
    out.push_back(std::move(s));
  }
  return out;
}

asio::awaitable<void> Produce(std::shared_ptr<Conn> c, uint64_t n) {
  std::vector<std::byte> buf(kWrite, std::byte{0x5a});
  while (n > 0) {
    size_t len = size_t(std::min<uint64_t>(n, buf.size()));
    auto writing = c->Write(std::span(buf).first(len));
    auto w = co_await std::move(writing);
    if (!w) throw std::runtime_error(w.error().Message());
    n -= len;
  }
}

asio::awaitable<void> Drain(std::shared_ptr<Conn> c, uint64_t n) {
  std::vector<std::byte> buf(kWrite);
  while (n > 0) {
    auto reading = c->Read(std::span(buf).first(size_t(std::min<uint64_t>(n, buf.size()))));
    auto r = co_await std::move(reading);
    if (!r) throw std::runtime_error(r.error().Message());
    n -= *r;
  }
}

void BM_Path(benchmark::State& state, Path path) {
  int streams = int(state.range(0));
  auto all = Build(path, streams);
  uint64_t per_stream = kBytesPerIteration / uint64_t(streams);
  for (auto _ : state) {
    std::vector<std::future<void>> done;
    for (auto& s : all) {
      done.push_back(asio::co_spawn(s.consumer_ex, Drain(s.sink, per_stream), asio::use_future));
      done.push_back(asio::co_spawn(s.producer_ex, Produce(s.source, per_stream), asio::use_future));
    }
    for (auto& f : done) f.get();
  }
  state.SetBytesProcessed(int64_t(state.iterations() * per_stream * uint64_t(streams)));
  for (auto& s : all) {
    (void)s.source->Close();
    (void)s.sink->Close();
    if (s.relay.valid()) s.relay.get();
  }
}

BENCHMARK_CAPTURE(BM_Path, Direct, Path::kDirect)->Arg(1)->Arg(16)->UseRealTime();
BENCHMARK_CAPTURE(BM_Path, Relay, Path::kRelay)->Arg(1)->Arg(16)->UseRealTime();
BENCHMARK_CAPTURE(BM_Path, RelayUserCopy, Path::kRelayUserCopy)->Arg(1)->Arg(16)->UseRealTime();

// Prints every path's throughput relative to Direct with the same stream
// count (and the same aggregate, when repetitions are reported).
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const auto& r : runs) {
      if (r.error_occurred) continue;
      auto it = r.counters.find("bytes_per_second");
      if (it != r.counters.end()) rates_[r.benchmark_name()] = it->second.value;
    }
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    std::printf("\nratio to Direct (same streams):\n");
    for (const auto& [name, rate] : rates_) {
      auto slash = name.find('/');
      if (slash == std::string::npos || name.find("Direct") != std::string::npos) continue;
      std::string base = "BM_Path/Direct" + name.substr(name.find('/', slash + 1));
      auto b = rates_.find(base);
      if (b == rates_.end() || b->second == 0) continue;
      constexpr double kGiB = double(1 << 30);
      std::printf("  %-48s %6.3f  (%.2f GiB/s vs %.2f GiB/s)\n", name.c_str(), rate / b->second,
                  rate / kGiB, b->second / kGiB);
    }
  }

 private:
  std::map<std::string, double> rates_;
};

}  // namespace

int main(int argc, char** argv) { return tarvok::bench::RunBenchmarks<RatioReporter>(argc, argv); }

// Short Snell connections over loopback against a Snell server in this
// process: each use writes the request header and 64 bytes, reads the reply
// and 1 KiB, and ends. Version 1 dials TCP and runs Argon2id for both
// directions every time; version 2 takes its connections from the pool.
// Eight client tasks share the pool (at most ten idle connections).
//   ShortConnections/1, ShortConnections/2: uses per second
// After the table the program prints version 2's rate over version 1's.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdio>
#include <future>
#include <map>
#include <string>
#include <vector>

#include <boost/asio.hpp>

#include "bench/support.h"
#include "common/net/tcp.h"
#include "lib/runtime/runtime.h"
#include "lib/runtime/sync.h"
#include "transport/shadowsocks/core/cipher.h"
#include "transport/snell/snell.h"

namespace {

namespace asio = boost::asio;
namespace net = tarvok::common::net;
namespace core = tarvok::transport::shadowsocks::core;
namespace snell = tarvok::transport::snell;
using tarvok::lib::runtime::Result;

constexpr int kTasks = 8;
constexpr int kUsesPerTask = 25;
// Both ends count on these sizes: the server waits for kRequest bytes before it replies, and the
// client for kReply bytes before it closes.
constexpr size_t kRequest = 64;
constexpr size_t kReply = 1024;
const char* const kPsk = "bench-psk";

tarvok::lib::runtime::Runtime& Pool() { return tarvok::bench::StartedRuntime(4); }

// Reads exactly n bytes and drops them; false when the stream fails or ends before that.
asio::awaitable<bool> ReadN(net::Conn& c, size_t n) {
  std::vector<std::byte> buf(n);
  auto reading = net::ReadFull(c, std::span(buf));
  auto st = co_await std::move(reading);
  co_return bool(st);
}

// Takes the bytes by value so that they live in the coroutine frame until the write is done, since
// callers pass temporaries.
asio::awaitable<bool> Send(net::Conn& c, std::vector<std::byte> data) {
  auto writing = c.Write(data);
  auto sent = co_await std::move(writing);
  co_return bool(sent);
}

// Uses one after another: header, request, reply, then (version 2) the
// client's zero chunk answered with the server's.
asio::awaitable<void> Serve(std::shared_ptr<net::Conn> s) {
  std::vector<std::byte> head(4);
  for (;;) {
    auto reading = net::ReadFull(*s, std::span(head));
    if (auto st = co_await std::move(reading); !st) break;
    const size_t host = size_t(head[3]);
    // head[3] is the host's length. For "origin.test" this reads 11 bytes of host, 2 of port and
    // 64 of request, 77 in all.
    auto rest = ReadN(*s, host + 2 + kRequest);
    if (!co_await std::move(rest)) break;
    std::vector<std::byte> reply(1 + kReply, std::byte{'r'});
    reply[0] = std::byte{snell::kReplyTunnel};
    auto replying = Send(*s, std::move(reply));
    if (!co_await std::move(replying)) break;
    // Without the version 2 connect command a connection serves one use and is closed.
    if (uint8_t(head[1]) != snell::kCommandConnectV2) break;
    std::vector<std::byte> sink(64);
    // The client's end of use arrives as a read that fails with ErrZeroChunk. Data here, or
    // another error, ends the connection instead.
    auto ending = s->Read(sink);
    auto ended = co_await std::move(ending);
    if (ended || !Is(ended.error(), core::ErrZeroChunk())) break;
    // The empty write is the server's zero chunk; the loop then waits for the next header on the
    // same connection.
    auto closing = Send(*s, {});
    if (!co_await std::move(closing)) break;
  }
  (void)s->Close();
}

asio::awaitable<void> Accept(std::shared_ptr<net::Listener> ln, int version) {
  for (;;) {
    auto accepting = ln->Accept();
    auto c = co_await std::move(accepting);
    if (!c) co_return;
    // The cipher is fixed per listener, so each version needs a listener of its own.
    auto method = version == 1 ? snell::NewChacha20Poly1305(kPsk) : snell::NewAES128GCM(kPsk);
    auto served = Serve(core::NewAeadConn(*c, method, nullptr, core::ZeroChunk::kMarker));
    tarvok::lib::runtime::Spawn(Pool().Executor(0), std::move(served));
  }
}

struct Server {
  std::shared_ptr<net::Listener> ln;
  net::Address addr;
};

// Starts a version's listener on first use and keeps it for later runs of the benchmark. The map
// has no lock: call this from the benchmark's thread only.
const Server& ServerFor(int version) {
  static std::map<int, Server> servers;
  auto it = servers.find(version);
  if (it != servers.end()) return it->second;
  // Port 0 lets the system pick a free port, which ln->Addr() then reports.
  auto ln = *net::ListenTCP(Pool().Executor(0), net::Address::IP("tcp", "127.0.0.1", 0));
  tarvok::lib::runtime::Spawn(Pool().Executor(0), Accept(ln, version));
  return servers[version] = Server{ln, ln->Addr()};
}

asio::awaitable<Result<std::shared_ptr<snell::Snell>>> Dial(net::Address to, int version) {
  auto ex = co_await asio::this_coro::executor;
  auto dialing = net::DialTCP(ex, to);
  auto c = co_await std::move(dialing);
  if (!c) co_return tarvok::lib::runtime::Fail(c.error());
  co_return snell::StreamConn(*c, kPsk, version);
}

// One use; false when any step failed.
asio::awaitable<bool> Use(std::shared_ptr<net::Conn> c, int version) {
  auto header = snell::WriteHeader(c, "origin.test", 80, version);
  if (auto st = co_await std::move(header); !st) co_return false;
  auto request = Send(*c, std::vector<std::byte>(kRequest, std::byte{'q'}));
  if (!co_await std::move(request)) co_return false;
  auto reading = ReadN(*c, kReply);
  const bool ok = co_await std::move(reading);
  (void)c->Close();
  co_return ok;
}

// A null pool means a fresh dial for each use. A failure is counted and the loop goes on, so a
// task makes all its 25 tries.
asio::awaitable<int> Client(int version, std::shared_ptr<snell::Pool> pool, net::Address to) {
  int failed = 0;
  for (int i = 0; i < kUsesPerTask; ++i) {
    std::shared_ptr<net::Conn> c;
    if (pool) {
      auto getting = pool->Get();
      auto got = co_await std::move(getting);
      if (got) c = *got;
    } else {
      auto dialing = Dial(to, version);
      auto got = co_await std::move(dialing);
      if (got) c = *got;
    }
    if (!c) {
      ++failed;
      continue;
    }
    auto using_it = Use(c, version);
    if (!co_await std::move(using_it)) ++failed;
  }
  co_return failed;
}

void BM_ShortConnections(benchmark::State& state) {
  const int version = int(state.range(0));
  const auto to = ServerFor(version).addr;
  std::shared_ptr<snell::Pool> pool;
  if (version == 2) {
    // Made outside the timed loop, so idle connections carry over between iterations. The address
    // is captured by value because the pool dials later.
    pool = snell::Pool::New([to](tarvok::lib::runtime::Context) { return Dial(to, 2); });
  }
  int failed = 0;
  for (auto _ : state) {
    std::vector<std::future<int>> tasks;
    for (int t = 0; t < kTasks; ++t) {
      // Tasks 0 to 7 go to workers 1, 2, 3, 1, 2, 3, 1, 2, which leaves worker 0 to the server.
      tasks.push_back(asio::co_spawn(Pool().Executor(1 + t % 3), Client(version, pool, to),
                                     asio::use_future));
    }
    for (auto& f : tasks) failed += f.get();
  }
  // Failed uses still count as items below, so a single one marks the run as an error.
  if (failed) state.SkipWithError(("failed uses: " + std::to_string(failed)).c_str());
  state.SetItemsProcessed(state.iterations() * kTasks * kUsesPerTask);
}
// The work happens on the runtime's workers, so wall time sets the rate. UseRealTime also adds the
// "/real_time" suffix that Finalize looks up.
BENCHMARK(BM_ShortConnections)->Arg(1)->Arg(2)->UseRealTime();

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& r : runs) {
      const auto it = r.counters.find("items_per_second");
      // Runs stopped by an error carry no rate and are passed over.
      if (it == r.counters.end()) continue;
      // The median when repetitions are aggregated, else the run itself.
      std::string name = r.benchmark_name();
      if (r.run_type == Run::RT_Aggregate) {
        if (r.aggregate_name != "median") continue;
        // "BM_ShortConnections/2/real_time_median" is stored without "_median", under the name a
        // single run has.
        name.resize(name.size() - std::string("_median").size());
      }
      // Aggregates are reported after the single runs, so the median replaces their rates.
      rates_[name] = it->second.value;
    }
    ConsoleReporter::ReportRuns(runs);
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    // operator[] gives 0 for a version that was filtered out or failed; the check below then
    // avoids dividing by zero.
    const double v1 = rates_["BM_ShortConnections/1/real_time"];
    const double v2 = rates_["BM_ShortConnections/2/real_time"];
    if (v1 > 0) std::printf("\nversion 2 / version 1 short-connection rate: %.2fx (>= 3)\n", v2 / v1);
  }

 private:
  std::map<std::string, double> rates_;
};

}  // namespace

int main(int argc, char** argv) { return tarvok::bench::RunBenchmarks<RatioReporter>(argc, argv); }

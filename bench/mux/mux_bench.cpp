// Multiplexed streams against plain loopback TCP, measured in the same run:
//   Plain/N:        N TCP connections, each carrying its share of the bytes
//   Mux/<proto>/N:  N streams of one multiplexing session over one TCP
//                   connection (our client against our server)
//   OpenTCP, OpenStream/<proto>: connection set-up against stream set-up
//                   (open, one byte there and back, close)
//   IdleStreams/<proto>/K: resident bytes per open, idle stream (both ends)
// After the table the program prints each multiplexed figure's ratio to
// Plain with the same stream count, and the open rates' ratio.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <future>
#include <map>
#include <string>
#include <thread>

#include <boost/asio.hpp>

#include "bench/support.h"
#include "common/net/tcp.h"
#include "lib/runtime/runtime.h"
#include "transport/mux/client.h"
#include "transport/mux/server.h"

namespace {

namespace asio = boost::asio;
namespace mux = tarvok::transport::mux;
using tarvok::common::net::Address;
using tarvok::common::net::Conn;
using tarvok::common::net::DialTCP;
using tarvok::common::net::ListenTCP;
using tarvok::common::net::Listener;
using tarvok::common::net::PacketConn;
using tarvok::lib::runtime::Context;
using tarvok::lib::runtime::Result;
using tarvok::lib::runtime::Runtime;

constexpr size_t kWrite = 64 << 10;
// Total per iteration, shared by all streams: 64 MiB is 4 MiB each for 16 streams and 256 KiB each
// for 256. A stream count that doesn't divide it evenly would make the reported bytes slightly too
// high.
constexpr uint64_t kBytesPerIteration = uint64_t(64) << 20;

Runtime& Pool() { return tarvok::bench::StartedRuntime(0); }

// Reads everything, answers the first byte, then waits for the end.
asio::awaitable<void> Drain(std::shared_ptr<Conn> c) {
  std::vector<std::byte> buf(kWrite);
  bool answered = false;
  for (;;) {
    auto reading = c->Read(buf);
    auto n = co_await std::move(reading);
    if (!n) break;
    if (!answered) {
      // Only the first read is answered, which gives Push its one byte without any traffic back
      // for the rest.
      answered = true;
      auto writing = c->Write(std::span(buf).first(1));
      (void)co_await std::move(writing);
    }
  }
  (void)c->Close();
}

// Gives multiplexed streams the same sink as plain connections, so both sides of the comparison do
// equal work above the transport. Draining is awaited, not spawned, so NewConnection lasts as long
// as its stream.
class DrainHandler final : public mux::ServerHandler {
 public:
  asio::awaitable<void> NewConnection(Context, std::shared_ptr<Conn> c, Address, Address) override {
    auto draining = Drain(std::move(c));
    co_await std::move(draining);
  }
  asio::awaitable<void> NewPacketConnection(Context, std::shared_ptr<PacketConn>, Address,
                                            Address) override {
    co_return;
  }
};

// Holds each stream open after its first byte, reading into one byte, as an
// idle relayed stream would wait.
class HoldHandler final : public mux::ServerHandler {
 public:
  asio::awaitable<void> NewConnection(Context, std::shared_ptr<Conn> c, Address, Address) override {
    // A single byte of buffer keeps the handler's own memory out of the per-stream figure; a
    // buffer like Drain's would add 64 KiB to each stream.
    std::byte one[1];
    for (;;) {
      auto reading = c->Read(one);
      auto n = co_await std::move(reading);
      if (!n) break;
      // Counts reads, not streams. The two agree because OpenIdle writes exactly one byte per
      // stream.
      held_.fetch_add(1);
    }
    (void)c->Close();
  }
  asio::awaitable<void> NewPacketConnection(Context, std::shared_ptr<PacketConn>, Address,
                                            Address) override {
    co_return;
  }
  // Raised on pool threads while the benchmark thread polls it, hence atomic.
  std::atomic<int64_t> held_{0};
};

// One listener; with a server its connections are multiplexing sessions.
struct Endpoint {
  // Lets the caller close the listener, as BM_IdleStreams does. Dropping this pointer alone
  // doesn't stop accepting, because the Accept coroutine holds another reference.
  std::shared_ptr<Listener> ln;
  Address addr;
};

// Both pointers are taken by value, so the coroutine frame keeps server and connection alive while
// the session is served.
asio::awaitable<void> Serve(std::shared_ptr<mux::Server> s, std::shared_ptr<Conn> c) {
  auto serving = s->NewConnection(Context(), c, c->RemoteAddr());
  (void)co_await std::move(serving);
}

asio::awaitable<void> Accept(std::shared_ptr<Listener> ln, std::shared_ptr<mux::Server> server) {
  for (;;) {
    auto accepting = ln->Accept();
    auto conn = co_await std::move(accepting);
    if (!conn) co_return;
    auto ex = (*conn)->Executor();
    // A null server marks a plain endpoint, whose connections are drained directly; otherwise each
    // connection becomes a session whose streams reach the handler.
    if (server) {
      asio::co_spawn(ex, Serve(server, *conn), asio::detached);
    } else {
      asio::co_spawn(ex, Drain(*conn), asio::detached);
    }
  }
}

// The handler matters only when multiplexed is true; if it is null, DrainHandler is used. Port 0
// picks a free port, so the returned address is the one to dial.
Endpoint Listen(bool multiplexed, std::shared_ptr<mux::ServerHandler> handler = nullptr) {
  auto ex = Pool().Next();
  auto ln = *ListenTCP(ex, Address::IP("tcp", "127.0.0.1", 0));
  std::shared_ptr<mux::Server> server;
  if (multiplexed) {
    mux::ServerOptions o;
    o.handler = handler ? handler : std::make_shared<DrainHandler>();
    server = mux::Server::New(o);
  }
  asio::co_spawn(ex, Accept(ln, server), asio::detached);
  return {ln, ln->Addr()};
}

// Sends bytes on c, reads the one-byte answer, closes.
asio::awaitable<bool> Push(std::shared_ptr<Conn> c, uint64_t bytes) {
  std::vector<std::byte> buf(kWrite, std::byte{'m'});
  // Bytes must be at least 1: with 0 nothing is written, and the peer answers only after it has
  // read something, so the read below would have nothing to wait for.
  for (uint64_t sent = 0; sent < bytes; sent += kWrite) {
    // The last write is cut to what remains: 100 KiB goes out as 64 KiB and then 36 KiB, and a
    // count of 1 as a single byte.
    auto writing = c->Write(std::span(buf).first(std::min<uint64_t>(kWrite, bytes - sent)));
    auto w = co_await std::move(writing);
    if (!w) co_return false;
  }
  std::byte one[1];
  auto reading = c->Read(one);
  auto r = co_await std::move(reading);
  (void)c->Close();
  co_return bool(r);
}

// Dials a connection of its own for each call, so N calls mean N TCP connections. A failed dial
// gives false, which the benchmark reports as an error.
asio::awaitable<bool> PlainOne(Address addr, uint64_t bytes) {
  auto dialing = DialTCP(Pool().Next(), addr);
  auto c = co_await std::move(dialing);
  if (!c) co_return false;
  auto pushing = Push(*c, bytes);
  co_return co_await std::move(pushing);
}

// The counterpart of PlainOne: it opens a stream on the shared client instead of a connection. The
// target name is only a placeholder, since the handlers here ignore the addresses they receive.
asio::awaitable<bool> MuxOne(std::shared_ptr<mux::Client> client, uint64_t bytes) {
  auto dialing = client->DialContext(Context(), Address::Domain("tcp", "bench.test", 80));
  auto c = co_await std::move(dialing);
  if (!c) co_return false;
  auto pushing = Push(*c, bytes);
  co_return co_await std::move(pushing);
}

std::shared_ptr<mux::Client> NewClient(Address addr, std::string protocol) {
  mux::ClientOptions o;
  o.protocol = std::move(protocol);
  o.max_connections = 1;  // one session carries every stream
  // The address is copied into the callback, which the client may call after NewClient has
  // returned.
  o.dial = [addr](Context) { return DialTCP(Pool().Next(), addr); };
  return *mux::Client::New(o);
}

void Report(benchmark::State& state, uint64_t bytes) {
  state.SetBytesProcessed(int64_t(state.iterations() * bytes));
}

void BM_Plain(benchmark::State& state) {
  // Static because the library calls this function repeatedly, for each argument and while it
  // settles on an iteration count; all those calls share one listener.
  static Endpoint ep = Listen(false);
  const int n = int(state.range(0));
  for (auto _ : state) {
    std::vector<std::future<bool>> all;
    for (int i = 0; i < n; ++i) {
      // All transfers are started before any is waited for, so they run side by side.
      all.push_back(asio::co_spawn(Pool().Next(), PlainOne(ep.addr, kBytesPerIteration / n),
                                   asio::use_future));
    }
    // Waiting on each future makes the iteration last until the slowest transfer is done.
    for (auto& f : all) {
      if (!f.get()) state.SkipWithError("plain stream failed");
    }
  }
  Report(state, kBytesPerIteration);
}

void BM_Mux(benchmark::State& state, std::string protocol) {
  // One endpoint serves all protocols: the server options name none, only the client's do.
  static Endpoint ep = Listen(true);
  // Created outside the loop, so the iterations share one client and its single connection.
  auto client = NewClient(ep.addr, protocol);
  const int n = int(state.range(0));
  for (auto _ : state) {
    std::vector<std::future<bool>> all;
    for (int i = 0; i < n; ++i) {
      all.push_back(asio::co_spawn(Pool().Next(), MuxOne(client, kBytesPerIteration / n),
                                   asio::use_future));
    }
    for (auto& f : all) {
      if (!f.get()) state.SkipWithError("multiplexed stream failed");
    }
  }
  client->Close();
  Report(state, kBytesPerIteration);
}

void BM_OpenTCP(benchmark::State& state) {
  static Endpoint ep = Listen(false);
  for (auto _ : state) {
    // One byte out and one back prove that the connection works both ways before the next one is
    // opened; iterations run strictly one after another.
    if (!asio::co_spawn(Pool().Next(), PlainOne(ep.addr, 1), asio::use_future).get()) {
      state.SkipWithError("dial failed");
    }
  }
  state.SetItemsProcessed(int64_t(state.iterations()));
}

void BM_OpenStream(benchmark::State& state, std::string protocol) {
  static Endpoint ep = Listen(true);
  auto client = NewClient(ep.addr, protocol);
  for (auto _ : state) {
    // Same exchange as BM_OpenTCP, but on a stream of the shared client, so the difference lies in
    // how the path is set up.
    if (!asio::co_spawn(Pool().Next(), MuxOne(client, 1), asio::use_future).get()) {
      state.SkipWithError("open failed");
    }
  }
  client->Close();
  state.SetItemsProcessed(int64_t(state.iterations()));
}

int64_t ResidentBytes() {
  long pages = 0, resident = 0;
  if (FILE* f = std::fopen("/proc/self/statm", "r")) {
    // The second field of statm is the resident size in pages: 2560 pages of 4096 bytes make
    // 10485760 bytes. If the file can't be opened or parsed, the result is 0.
    if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
    std::fclose(f);
  }
  return int64_t(resident) * sysconf(_SC_PAGESIZE);
}

asio::awaitable<std::shared_ptr<Conn>> OpenIdle(std::shared_ptr<mux::Client> client) {
  auto dialing = client->DialContext(Context(), Address::Domain("tcp", "bench.test", 80));
  auto c = co_await std::move(dialing);
  if (!c) co_return nullptr;
  // The byte makes the server side visible: HoldHandler counts the stream once it has read it. The
  // stream is returned open, and the caller must hold and close it; a failed dial or write gives
  // null.
  std::byte one[1] = {std::byte{1}};
  auto writing = (*c)->Write(one);
  auto w = co_await std::move(writing);
  if (!w) co_return nullptr;
  co_return *c;
}

void BM_IdleStreams(benchmark::State& state, std::string protocol) {
  const int n = int(state.range(0));
  for (auto _ : state) {
    // A new handler per iteration starts the count at zero, so the waits below see only this
    // iteration's streams.
    auto hold = std::make_shared<HoldHandler>();
    Endpoint ep = Listen(true, hold);
    auto client = NewClient(ep.addr, protocol);
    // One stream first, so the session's own buffers are not counted.
    auto first = asio::co_spawn(Pool().Next(), OpenIdle(client), asio::use_future).get();
    while (hold->held_.load() < 1) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // Taken after the first stream has been counted by the server, so the baseline already
    // includes the session on both ends.
    const int64_t before = ResidentBytes();
    std::vector<std::shared_ptr<Conn>> open;
    for (int i = 0; i < n; ++i) {
      auto c = asio::co_spawn(Pool().Next(), OpenIdle(client), asio::use_future).get();
      if (!c) {
        state.SkipWithError("open failed");
        break;
      }
      open.push_back(std::move(c));
    }
    while (hold->held_.load() < n + 1) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // Client and server live in this process, so the growth covers both ends. A rise of 40000000
    // bytes over 2000 streams gives 20000 per stream. The first stream is part of the baseline and
    // is not in the divisor.
    state.counters["bytes_per_stream"] = double(ResidentBytes() - before) / n;
    // Streams are closed before the client that carries them, and the listener goes last. This
    // endpoint is not static, so it has to be shut down here.
    for (auto& c : open) (void)c->Close();
    (void)first->Close();
    client->Close();
    (void)ep.ln->Close();
  }
}

BENCHMARK(BM_Plain)->Arg(1)->Arg(16)->Arg(256)->UseRealTime();
BENCHMARK_CAPTURE(BM_Mux, smux, std::string("smux"))->Arg(1)->Arg(16)->Arg(256)->UseRealTime();
BENCHMARK_CAPTURE(BM_Mux, yamux, std::string("yamux"))->Arg(1)->Arg(16)->Arg(256)->UseRealTime();
BENCHMARK_CAPTURE(BM_Mux, h2mux, std::string("h2mux"))->Arg(1)->Arg(16)->Arg(256)->UseRealTime();
BENCHMARK(BM_OpenTCP)->UseRealTime();
BENCHMARK_CAPTURE(BM_OpenStream, smux, std::string("smux"))->UseRealTime();
BENCHMARK_CAPTURE(BM_OpenStream, yamux, std::string("yamux"))->UseRealTime();
BENCHMARK_CAPTURE(BM_OpenStream, h2mux, std::string("h2mux"))->UseRealTime();
// A single iteration is enough, as it already averages over 2000 streams; the counter is
// overwritten, not summed, on each pass.
BENCHMARK_CAPTURE(BM_IdleStreams, smux, std::string("smux"))->Arg(2000)->Iterations(1);
BENCHMARK_CAPTURE(BM_IdleStreams, yamux, std::string("yamux"))->Arg(2000)->Iterations(1);
BENCHMARK_CAPTURE(BM_IdleStreams, h2mux, std::string("h2mux"))->Arg(2000)->Iterations(1);

// Collects the rates to print the ratios after the table.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& r : runs) {
      const auto it = r.counters.find("bytes_per_second");
      const auto items = r.counters.find("items_per_second");
      // A benchmark here reports bytes or items, not both, so one map can hold either rate.
      // Idle-stream runs set neither and leave no entry.
      if (it != r.counters.end()) rates_[r.benchmark_name()] = it->second.value;
      if (items != r.counters.end()) rates_[r.benchmark_name()] = items->second.value;
    }
    ConsoleReporter::ReportRuns(runs);
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    std::printf("\nratio to the plain path with the same stream count:\n");
    for (const auto& [name, rate] : rates_) {
      if (name.rfind("BM_Mux/", 0) != 0) continue;
      const std::string streams = name.substr(name.rfind('/'));
      const auto base = rates_.find("BM_Plain" + streams + "/real_time");
      const std::string plain = base == rates_.end() ? "BM_Plain" + streams : base->first;
      auto b = rates_.find(plain);
      if (b != rates_.end() && b->second > 0) std::printf("  %-40s %.2fx\n", name.c_str(), rate / b->second);
    }
    const auto tcp = rates_.find("BM_OpenTCP/real_time");
    for (const auto& [name, rate] : rates_) {
      // Without a usable TCP baseline no line is printed, which also prevents a division by zero.
      // For example, 50000 streams per second against 10000 connections prints as 5.00x.
      if (name.rfind("BM_OpenStream/", 0) != 0 || tcp == rates_.end() || tcp->second <= 0) continue;
      std::printf("  %-40s %.2fx of new TCP connections\n", name.c_str(), rate / tcp->second);
    }
  }

 private:
  // Filled by ReportRuns over the whole run and read in Finalize. Being keyed by full benchmark
  // name, it yields its lines in name order, not in the order of the runs.
  std::map<std::string, double> rates_;
};

}  // namespace

int main(int argc, char** argv) { return tarvok::bench::RunBenchmarks<RatioReporter>(argc, argv); }

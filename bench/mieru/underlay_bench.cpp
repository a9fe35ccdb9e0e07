// The mieru underlays in one process against plain loopback TCP, measured in
// the same run (run.sh measures whole programs against an anchor; this
// covers the UDP underlay, which the client adapter does not speak):
//   Plain:            one TCP connection carrying the bytes
//   Mieru/tcp|udp:    one session of our client against our server over the
//                     TCP or the UDP underlay
//   OpenTCP, OpenSession/tcp|udp: connection set-up against session set-up
//                     (open, the reply, one byte there and back, close)
// After the table the program prints each figure's ratio to its plain one.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>

#include <boost/asio.hpp>

#include "bench/support.h"
#include "common/net/tcp.h"
#include "lib/runtime/runtime.h"
#include "transport/mieru/mieru.h"

namespace {

namespace asio = boost::asio;
namespace mieru = tarvok::transport::mieru;
namespace socks5 = tarvok::transport::socks5;
using tarvok::common::net::Address;
using tarvok::common::net::Conn;
using tarvok::common::net::Listener;
using tarvok::common::net::PacketConn;
using tarvok::lib::runtime::Result;
using tarvok::lib::runtime::Runtime;

// Size of a bulk write and of the drain buffer: 65536 bytes, so a 64 MiB push takes 1024 writes.
constexpr size_t kWrite = 64 << 10;

Runtime& Pool() { return tarvok::bench::StartedRuntime(0); }

// Reads everything, answers the first byte, then waits for the end.
asio::awaitable<void> Drain(std::shared_ptr<Conn> c, bool reply) {
  // Sessions get the success reply before any payload is read; the plain path passes false, as it
  // has no such handshake.
  if (reply) {
    const auto r = mieru::SuccessReply();
    auto writing = c->Write(std::as_bytes(std::span(r)));
    (void)co_await std::move(writing);
  }
  std::vector<std::byte> buf(kWrite);
  bool answered = false;
  for (;;) {
    auto reading = c->Read(buf);
    auto n = co_await std::move(reading);
    if (!n) break;
    // The flag limits the answer to one byte per connection, however many reads follow, which
    // matches the single byte Push waits for.
    if (!answered) {
      answered = true;
      auto writing = c->Write(std::span(buf).first(1));
      (void)co_await std::move(writing);
    }
  }
  (void)c->Close();
}

asio::awaitable<void> AcceptPlain(std::shared_ptr<Listener> ln) {
  for (;;) {
    auto accepting = ln->Accept();
    auto conn = co_await std::move(accepting);
    if (!conn) co_return;
    asio::co_spawn((*conn)->Executor(), Drain(*conn, false), asio::detached);
  }
}

// Only feeds TCP connections to the server. The sessions they carry come out of Server::Accept and
// are handled in AcceptSessions.
asio::awaitable<void> AcceptUnderlays(std::shared_ptr<Listener> ln, std::shared_ptr<mieru::Server> s) {
  for (;;) {
    auto accepting = ln->Accept();
    auto conn = co_await std::move(accepting);
    if (!conn) co_return;
    s->Serve(*conn);
  }
}

// One loop takes the sessions of both underlays, since they share a server. It uses only the
// connection of what it accepts, so the requested target has no effect here.
asio::awaitable<void> AcceptSessions(std::shared_ptr<mieru::Server> s) {
  for (;;) {
    auto accepting = s->Accept();
    auto a = co_await std::move(accepting);
    if (!a) co_return;
    asio::co_spawn(a->conn->Executor(), Drain(a->conn, true), asio::detached);
  }
}

Address PlainServer() {
  // Runs on the first call only; later calls return the same address. The accept coroutine holds
  // its own reference to the listener, which keeps it alive after this lambda returns.
  static Address addr = [] {
    auto ex = Pool().Next();
    auto ln = *tarvok::common::net::ListenTCP(ex, Address::IP("tcp", "127.0.0.1", 0));
    asio::co_spawn(ex, AcceptPlain(ln), asio::detached);
    return ln->Addr();
  }();
  return addr;
}

// One server with both underlays, and one client per underlay.
std::shared_ptr<mieru::Client> MieruClient(bool udp) {
  // The order of these statics matters: the server comes first because both address initialisers
  // use it, and the clients come last because they need the bound ports. The first call sets up
  // both underlays, whichever one is asked for.
  static auto server = [] {
    auto s = std::make_shared<mieru::Server>(std::vector<mieru::ServerUser>{{"bench", "bench-pw"}});
    asio::co_spawn(Pool().Next(), AcceptSessions(s), asio::detached);
    return s;
  }();
  static Address tcp_addr = [] {
    auto ex = Pool().Next();
    auto ln = *tarvok::common::net::ListenTCP(ex, Address::IP("tcp", "127.0.0.1", 0));
    asio::co_spawn(ex, AcceptUnderlays(ln, server), asio::detached);
    return ln->Addr();
  }();
  static Address udp_addr = [] {
    auto pc = *tarvok::common::net::ListenUDP(Pool().Next(), Address::IP("udp", "127.0.0.1", 0));
    // The UDP underlay has no accept loop: the server is given the socket itself.
    server->ServePacket(pc);
    return pc->LocalAddr();
  }();
  auto make = [](bool u) {
    mieru::ClientConfig c;
    c.Username = "bench";
    c.Password = "bench-pw";
    c.Host = "127.0.0.1";
    c.Port = u ? udp_addr.Port() : tcp_addr.Port();
    c.UDP = u;
    // Both callbacks ignore the string passed in and use the static addresses. Statics need no
    // capture, so nothing here depends on the lifetime of make or its arguments.
    c.Dial = [](std::string) -> asio::awaitable<Result<std::shared_ptr<Conn>>> {
      auto dialing = tarvok::common::net::DialTCP(Pool().Next(), tcp_addr);
      co_return co_await std::move(dialing);
    };
    c.ListenPacket = [](std::string) -> asio::awaitable<
        Result<std::pair<std::shared_ptr<PacketConn>, Address>>> {
      // Each call binds a new loopback socket on a free port and pairs it with the server's
      // address as the destination; a bind error goes back to the client as a result.
      auto pc = tarvok::common::net::ListenUDP(Pool().Next(), Address::IP("udp", "127.0.0.1", 0));
      if (!pc) co_return tarvok::lib::runtime::Fail(pc.error());
      co_return std::pair{std::move(*pc), udp_addr};
    };
    auto client = std::make_shared<mieru::Client>();
    (void)client->Store(std::move(c));
    (void)client->Start();
    return client;
  };
  static auto tcp_client = make(false);
  static auto udp_client = make(true);
  return udp ? udp_client : tcp_client;
}

// Maps the kind used throughout this benchmark: 0 is plain TCP, 1 a session over TCP, 2 a session
// over UDP. The result is a Conn in each case, so Push can treat them alike.
asio::awaitable<Result<std::shared_ptr<Conn>>> Open(int kind) {
  if (kind == 0) {
    auto dialing = tarvok::common::net::DialTCP(Pool().Next(), PlainServer());
    co_return co_await std::move(dialing);
  }
  auto dialing = MieruClient(kind == 2)->Dial(mieru::kCommandConnect, socks5::ParseAddr("bench.test:80"));
  co_return co_await std::move(dialing);
}

// Sends bytes (0: one byte) on a new connection, reads the one-byte answer, closes.
asio::awaitable<bool> Push(int kind, uint64_t bytes) {
  auto opening = Open(kind);
  auto c = co_await std::move(opening);
  if (!c) co_return false;
  // With bytes 0 the buffer holds one byte and the do-while still runs once. Otherwise whole
  // buffers are sent, so bytes should be a multiple of kWrite: 100 KiB would go out as 128 KiB,
  // while the 16 and 64 MiB used here come out exact.
  std::vector<std::byte> buf(bytes == 0 ? 1 : kWrite, std::byte{'m'});
  uint64_t sent = 0;
  do {
    auto writing = (*c)->Write(buf);
    auto w = co_await std::move(writing);
    if (!w) co_return false;
    sent += buf.size();
  } while (sent < bytes);
  std::byte b{};
  auto reading = (*c)->Read(std::span(&b, 1));
  auto r = co_await std::move(reading);
  (void)(*c)->Close();
  co_return r.has_value();
}

void BM_Stream(benchmark::State& state, int kind) {
  // UDP moves 16 MiB per iteration and the others 64 MiB. The figures stay comparable because the
  // reported value is a rate, not a time.
  const uint64_t bytes = uint64_t(kind == 2 ? 16 : 64) << 20;
  for (auto _ : state) {
    // Each iteration opens its own connection or session, so set-up is part of the measured time,
    // spread over the whole transfer.
    if (!tarvok::bench::Run(Pool().Next(), Push(kind, bytes))) state.SkipWithError("stream failed");
  }
  state.SetBytesProcessed(int64_t(state.iterations() * bytes));
}

void BM_Open(benchmark::State& state, int kind) {
  for (auto _ : state) {
    if (!tarvok::bench::Run(Pool().Next(), Push(kind, 0))) state.SkipWithError("open failed");
  }
  state.SetItemsProcessed(int64_t(state.iterations()));
}

// Real time is used because the transfer runs on the pool's threads, not just the benchmark
// thread. Finalize finds the baselines by full reported name, including min_time:0.500 and
// real_time, so a change to these settings needs the same change in its strings.
BENCHMARK_CAPTURE(BM_Stream, Plain, 0)->UseRealTime()->MinTime(0.5);
BENCHMARK_CAPTURE(BM_Stream, Mieru/tcp, 1)->UseRealTime()->MinTime(0.5);
BENCHMARK_CAPTURE(BM_Stream, Mieru/udp, 2)->UseRealTime()->MinTime(0.5);
BENCHMARK_CAPTURE(BM_Open, OpenTCP, 0)->UseRealTime()->MinTime(0.5);
BENCHMARK_CAPTURE(BM_Open, OpenSession/tcp, 1)->UseRealTime()->MinTime(0.5);
BENCHMARK_CAPTURE(BM_Open, OpenSession/udp, 2)->UseRealTime()->MinTime(0.5);

// Keeps the normal console table and remembers one rate per benchmark, so that ratios can be
// printed once all runs are in.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& r : runs) {
      // BM_Stream sets only the byte rate and BM_Open only the item rate, so the two never compete
      // for one map entry.
      for (const char* k : {"bytes_per_second", "items_per_second"}) {
        if (auto it = r.counters.find(k); it != r.counters.end()) rates_[r.benchmark_name()] = it->second.value;
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    std::printf("\nratio to the plain path:\n");
    for (const auto& [name, rate] : rates_) {
      const bool stream = name.find("BM_Stream/Mieru") == 0;
      const bool open = name.find("BM_Open/OpenSession") == 0;
      // Baselines are skipped here; they serve only as divisors.
      if (!stream && !open) continue;
      auto b = rates_.find(stream ? "BM_Stream/Plain/min_time:0.500/real_time"
                                  : "BM_Open/OpenTCP/min_time:0.500/real_time");
      // Without a baseline, for instance when a filter left it out, no ratio is printed. A session
      // rate of 500 against a plain rate of 2000 prints as 0.25x.
      if (b != rates_.end() && b->second > 0) std::printf("  %-50s %.2fx\n", name.c_str(), rate / b->second);
    }
  }

 private:
  std::map<std::string, double> rates_;
};

}  // namespace

int main(int argc, char** argv) { return tarvok::bench::RunBenchmarks<RatioReporter>(argc, argv); }

// Connections per second through the dispatcher to DIRECT, against dialling
// the same loopback server directly; and the memory an idle tracked
// connection costs.
#include <benchmark/benchmark.h>

#include <fstream>
#include <future>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "adapter/adapter.h"
#include "adapter/outbound/builtin.h"
#include "common/net/tcp.h"
#include "common/net/wrappers.h"
#include "lib/runtime/runtime.h"
#include "log/log.h"
#include "tunnel/statistic/manager.h"
#include "tunnel/tunnel.h"

namespace {

using namespace tarvok;
namespace net = common::net;

// Runs an echo server, the dispatcher and the clients in one process, on the default runtime's
// executors. TheServer starts the listener and sets up the tunnel's global state on first use, so
// each benchmark asks it for the port before opening connections. RunConns then drives one ping
// exchange per pass, either over a dialled socket or over a pipe whose far end is handed to the
// dispatcher. The memory benchmark opens the same kind of pipe, leaves it silent, and watches the
// global connection count to know when set-up and teardown are done.
const std::string kPing = "ping";

boost::asio::awaitable<void> Echo(std::shared_ptr<net::Conn> c) {
  std::array<std::byte, 64> buf;
  for (;;) {
    auto read = c->Read(buf);
    auto r = co_await std::move(read);
    if (!r) break;
    auto write = c->Write(std::span(buf).first(*r));
    if (!(co_await std::move(write))) break;
  }
  (void)c->Close();
}

boost::asio::awaitable<void> EchoLoop(std::shared_ptr<net::Listener> ln) {
  for (;;) {
    auto accept = ln->Accept();
    auto c = co_await std::move(accept);
    if (!c) co_return;
    auto ex = co_await boost::asio::this_coro::executor;
    // Each connection gets a coroutine of its own, so the loop returns to accepting at once; with
    // thousands of silent connections open, awaiting Echo here would block at the first.
    lib::runtime::Spawn(ex, Echo(*c));
  }
}

struct Server {
  std::shared_ptr<net::Listener> ln;
  Server() {
    auto ex = lib::runtime::Runtime::Default().Next();
    // Port 0 lets the system pick a free port, which Port() reads back from the listener.
    ln = *net::ListenTCP(ex, net::Address::IP("tcp", "127.0.0.1", 0));
    lib::runtime::Spawn(ex, EchoLoop(ln));
    tunnel::ProxyTable t;
    t["DIRECT"] = adapter::NewProxy(adapter::outbound::NewDirect());
    tunnel::UpdateProxiesForTest(std::move(t), {});
    tunnel::UpdateRulesForTest({}, {}, {});
    tunnel::OnRunning();
    log::SetLevel(log::LogLevel::kError);
  }
  uint16_t Port() const { return ln->Addr().Port(); }
};

Server& TheServer() {
  static Server s;
  return s;
}

boost::asio::awaitable<bool> PingPong(std::shared_ptr<net::Conn> c) {
  auto write = c->Write(std::as_bytes(std::span(kPing.data(), kPing.size())));
  if (!(co_await std::move(write))) co_return false;
  std::array<std::byte, 16> buf;
  size_t got = 0;
  // A stream may deliver the four bytes in pieces, say 3 and then 1, so reading goes on until the
  // full length has arrived.
  while (got < kPing.size()) {
    auto read = c->Read(std::span(buf).subspan(got));
    auto r = co_await std::move(read);
    if (!r) co_return false;
    got += *r;
  }
  (void)c->Close();
  co_return true;
}

std::shared_ptr<constant::Metadata> Record(uint16_t port) {
  auto m = std::make_shared<constant::Metadata>();
  m->Type = constant::Type::kTUNNEL;
  m->SrcIP = lib::netip::MustParseAddr("127.0.0.1");
  m->SrcPort = 1;
  m->DstIP = lib::netip::MustParseAddr("127.0.0.1");
  m->DstPort = port;
  return m;
}

boost::asio::awaitable<bool> ThroughDispatcher(uint16_t port) {
  auto ex = co_await boost::asio::this_coro::executor;
  auto [client, inbound] = net::Pipe(ex);
  // The handler is spawned and not awaited because it has to run alongside PingPong, which
  // supplies the bytes it relays. The result tells that the echo came back, not that the handler
  // has finished.
  lib::runtime::Spawn(ex, tunnel::HandleTCPConn(inbound, Record(port)));
  auto pp = PingPong(client);
  co_return co_await std::move(pp);
}

boost::asio::awaitable<bool> Direct(uint16_t port) {
  auto ex = co_await boost::asio::this_coro::executor;
  auto dst = net::Address::IP("tcp", "127.0.0.1", port);
  auto dial = net::DialTCP(ex, dst);
  auto c = co_await std::move(dial);
  if (!c) co_return false;
  auto pp = PingPong(*c);
  co_return co_await std::move(pp);
}

template <typename F>
void RunConns(benchmark::State& state, F f) {
  uint16_t port = TheServer().Port();
  auto ex = lib::runtime::Runtime::Default().Next();
  for (auto _ : state) {
    auto fut = boost::asio::co_spawn(ex, f(port), boost::asio::use_future);
    // get() blocks the benchmark thread until the coroutine ends, so connections run strictly one
    // after another.
    if (!fut.get()) state.SkipWithError("connection failed");
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_DirectLoopbackBaseline(benchmark::State& state) { RunConns(state, Direct); }
void BM_HandleTCPConnToDirect(benchmark::State& state) { RunConns(state, ThroughDispatcher); }
// The work happens in coroutines while the benchmark thread waits, so wall time is used in place
// of that thread's CPU time.
BENCHMARK(BM_DirectLoopbackBaseline)->UseRealTime();
BENCHMARK(BM_HandleTCPConnToDirect)->UseRealTime();

long RssBytes() {
  std::ifstream f("/proc/self/statm");
  long size = 0, rss = 0;
  f >> size >> rss;
  // The second field of statm is the resident size in pages: 5000 pages of 4096 bytes give
  // 20480000.
  return rss * sysconf(_SC_PAGESIZE);
}

boost::asio::awaitable<std::shared_ptr<net::Conn>> OpenIdle(uint16_t port) {
  auto ex = co_await boost::asio::this_coro::executor;
  auto [client, inbound] = net::Pipe(ex);
  lib::runtime::Spawn(ex, tunnel::HandleTCPConn(inbound, Record(port)));
  co_return client;
}

// Opens n idle connections through the dispatcher and reports the resident
// memory they add, per connection (the dispatcher's task, tracker, outbound
// socket and the echo server's side).
void BM_IdleTrackedConnMemory(benchmark::State& state) {
  uint16_t port = TheServer().Port();
  auto ex = lib::runtime::Runtime::Default().Next();
  const int n = static_cast<int>(state.range(0));
  for (auto _ : state) {
    long before = RssBytes();
    std::vector<std::shared_ptr<net::Conn>> clients;
    for (int i = 0; i < n; ++i) {
      // OpenIdle returns as soon as the handler is spawned, possibly before the connection is
      // tracked. That is why the count is polled before memory is read again. The vector keeps the
      // client ends until they are closed below.
      clients.push_back(boost::asio::co_spawn(ex, OpenIdle(port), boost::asio::use_future).get());
    }
    while (tunnel::statistic::GlobalManager().Count() < n) usleep(1000);
    long after = RssBytes();
    // Growth of 16384000 bytes over 2000 connections would give 8192 each.
    state.counters["bytes_per_conn"] = static_cast<double>(after - before) / n;
    for (auto& c : clients) (void)c->Close();
    while (tunnel::statistic::GlobalManager().Count() > 0) usleep(1000);
  }
}
// A single pass, because a second could reuse memory the first had released and would show less
// growth.
BENCHMARK(BM_IdleTrackedConnMemory)->Arg(2000)->Iterations(1)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();

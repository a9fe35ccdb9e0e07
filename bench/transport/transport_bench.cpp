// One stream echoed through each carrier over loopback, against bare TCP in
// the same run, and the memory an idle carrier connection or stream holds.
//   Echo/<carrier>:  one connection; the client writes 16 MiB in 64 KiB
//                    writes while it reads the echo back (bytes one way)
//     tcp            bare TCP
//     tls_ours       the engine's TLS on both ends (component/tls UClient, UServer)
//     tls_openssl    the carriers' plain TLS client (StreamTLSConn, OpenSSL)
//                    against the front ends' OpenSSL server (component/tls Server)
//     ws, ws_tls     the WebSocket carrier, bare and over tls_openssl's pair
//     h2             the HTTP/2 PUT stream, cleartext
//     gun            one gun stream on its own HTTP/2 connection, cleartext
//   IdleConns/<tcp|ws>/N: resident bytes per idle connection (both ends),
//                    after one byte there and back
//   IdleGunStreams/N: resident bytes per idle gun stream (both ends), N
//                    streams on one HTTP/2 connection
// After the table the program prints the ratios the goals are set in.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <future>
#include <map>
#include <string>
#include <thread>

#include <boost/asio.hpp>

#include "bench/support.h"
#include "bench/tls/engine_configs.h"
#include "common/net/tcp.h"
#include "component/ca/keypair.h"
#include "component/tls/conn.h"
#include "component/tls/fingerprint.h"
#include "component/tls/h2_session.h"
#include "component/tls/http.h"
#include "component/tls/uconn.h"
#include "lib/runtime/runtime.h"
#include "transport/gun/gun.h"
#include "transport/vmess/h2.h"
#include "transport/vmess/http1.h"
#include "transport/vmess/tls.h"
#include "transport/vmess/websocket.h"

namespace {

namespace asio = boost::asio;
namespace net = tarvok::common::net;
namespace ca = tarvok::component::ca;
namespace ctls = tarvok::component::tls;
namespace ltls = tarvok::lib::tls;
namespace vmess = tarvok::transport::vmess;
namespace gun = tarvok::transport::gun;
using net::Address;
using net::Conn;
using tarvok::lib::runtime::Context;
using tarvok::lib::runtime::Result;
using tarvok::lib::runtime::Runtime;

// One iteration of 16 MiB is therefore 256 writes of this size.
constexpr size_t kWrite = 64 << 10;
constexpr uint64_t kPerIteration = uint64_t(16) << 20;

Runtime& Pool() { return tarvok::bench::StartedRuntime(0); }

using tarvok::bench::Run;

// Generated on first use and kept for the life of the process, so all connections of the OpenSSL
// server present the same certificate.
const ca::RandomKeyPair& Pki() {
  static const auto* p = new ca::RandomKeyPair(*ca::NewRandomTLSKeyPair("p256"));
  return *p;
}

// Runs once per accepted connection and parses the PEM pair each time. BM_Echo connects before its
// timed loop, so this does not weigh on the throughput figures.
std::shared_ptr<const ca::Config> ServerTLS(std::vector<std::string> protos) {
  auto c = std::make_shared<ca::Config>();
  c->certificates = {*ca::X509KeyPair(Pki().cert_pem, Pki().key_pem)};
  c->next_protos = std::move(protos);
  return c;
}

std::shared_ptr<const ca::Config> ClientTLS(std::vector<std::string> protos) {
  auto c = std::make_shared<ca::Config>();
  c->insecure_skip_verify = true;
  c->next_protos = std::move(protos);
  return c;
}

using tarvok::bench::OurClientCfg;
using tarvok::bench::OurServerCfg;

// What the server does with a stream once its carrier is unwrapped.
enum class Serving { kEcho, kHold };

// Sends back whatever arrives until a read or a write fails, then closes the stream. The buffer
// lives as long as the stream does: held at 64 KiB it could add up to 65536 bytes to an idle
// connection's figure, four times the 16384 that the ws goal allows, which is why kHold uses a
// single byte.
asio::awaitable<void> EchoStream(std::shared_ptr<Conn> c, Serving how) {
  // An idle relay waits with a small read; the echo reads in big ones.
  std::vector<std::byte> buf(how == Serving::kEcho ? kWrite : 1);
  for (;;) {
    auto reading = c->Read(buf);
    auto n = co_await std::move(reading);
    if (!n) break;
    // A read of zero bytes is not taken as the end of the stream; only a failed read is.
    if (*n == 0) continue;
    auto writing = c->Write(std::span(buf).first(*n));
    auto w = co_await std::move(writing);
    if (!w) break;
  }
  (void)c->Close();
}

// The server end of each carrier: takes an accepted TCP connection.
using ServerSide = std::function<asio::awaitable<void>(std::shared_ptr<Conn>, Serving)>;

asio::awaitable<void> ServeRaw(std::shared_ptr<Conn> c, Serving how) {
  auto echoing = EchoStream(std::move(c), how);
  co_await std::move(echoing);
}

// Wraps an accepted connection in TLS and completes the handshake before handing it on. Returns
// null when either step fails, and the callers then simply end, which drops their hold on the
// connection. protos is the ALPN list: empty for plain TLS, http/1.1 under WebSocket.
asio::awaitable<std::shared_ptr<Conn>> OpenSSLAccept(std::shared_ptr<Conn> c,
                                                     std::vector<std::string> protos) {
  auto tc = ctls::Server(c, ServerTLS(std::move(protos)));
  if (!tc) co_return nullptr;
  auto handshake = (*tc)->Handshake({});
  auto shook = co_await std::move(handshake);
  if (!shook) co_return nullptr;
  co_return std::shared_ptr<Conn>(*tc);
}

asio::awaitable<void> ServeOursTLS(std::shared_ptr<Conn> c, Serving how) {
  auto made = ctls::NewUServer(c, OurServerCfg());
  if (!made) co_return;
  auto tc = *made;
  auto handshake = tc->Handshake({});
  auto shook = co_await std::move(handshake);
  if (!shook) co_return;
  auto echoing = EchoStream(tc, how);
  co_await std::move(echoing);
}

asio::awaitable<void> ServeOpenSSL(std::shared_ptr<Conn> c, Serving how) {
  auto accepting = OpenSSLAccept(std::move(c), {});
  auto tc = co_await std::move(accepting);
  if (!tc) co_return;
  auto echoing = EchoStream(tc, how);
  co_await std::move(echoing);
}

// Works on any Conn, so the ws carrier runs it on the TCP connection and ws_tls on the TLS stream
// that OpenSSLAccept returns.
asio::awaitable<void> UpgradeWebsocket(std::shared_ptr<Conn> c, Serving how) {
  auto reading = vmess::ReadRequestHead(c);
  auto req = co_await std::move(reading);
  if (!req) co_return;
  // Answers on req->conn, the connection handed back with the parsed head, rather than on c.
  auto w = vmess::NewHTTP1ResponseWriter(req->conn);
  auto upgrading = vmess::StreamUpgradedWebsocketConn(w, req->head);
  auto ws = co_await std::move(upgrading);
  if (!ws) co_return;
  auto echoing = EchoStream(*ws, how);
  co_await std::move(echoing);
}

asio::awaitable<void> ServeWebsocketTLS(std::shared_ptr<Conn> c, Serving how) {
  auto accepting = OpenSSLAccept(std::move(c), {"http/1.1"});
  auto tc = co_await std::move(accepting);
  if (!tc) co_return;
  auto upgrading = UpgradeWebsocket(tc, how);
  co_await std::move(upgrading);
}

asio::awaitable<void> H2Echo(std::shared_ptr<ctls::ResponseWriter> w, std::shared_ptr<ctls::Request> r) {
  w->WriteHeader(200);
  // Sends the status before the first body read, so the client can have its response while its own
  // request body is still open. The echo needs both directions running at once.
  auto flushing = w->Flush();
  (void)co_await std::move(flushing);
  std::vector<std::byte> buf(kWrite);
  for (;;) {
    auto reading = r->body->Read(buf);
    auto n = co_await std::move(reading);
    // Ends on a finished body as well as on an error; returning from the handler then ends the
    // response.
    if (!n) break;
    auto writing = w->Write(std::span(buf).first(*n));
    auto written = co_await std::move(writing);
    if (!written) break;
  }
}

// Ignores its Serving argument and echoes with full-size buffers, so h2 would need a holding mode
// before it could be used in an idle benchmark. The server object holds no per-connection state
// and is shared by all connections.
asio::awaitable<void> ServeH2(std::shared_ptr<Conn> c, Serving) {
  static const auto server = [] {
    auto s = std::make_shared<ctls::HttpServer>();
    s->handler = H2Echo;
    return std::shared_ptr<const ctls::HttpServer>(s);
  }();
  auto serving = ctls::ServeHTTP2(std::move(c), server, std::chrono::seconds(30));
  co_await std::move(serving);
}

asio::awaitable<void> ServeGun(std::shared_ptr<Conn> c, Serving how) {
  // The handler runs once per gun stream, not per connection: in BM_IdleGunStreams one ServeGun
  // call carries 101 of them, the first plus the 100 measured. It captures how, so the server is
  // built per call here and is not static as in ServeH2.
  auto handler = gun::NewServerHandler(
      "", [how](std::shared_ptr<Conn> s) { return EchoStream(std::move(s), how); }, nullptr);
  auto server = std::make_shared<ctls::HttpServer>();
  server->handler = std::move(handler);
  auto serving = ctls::ServeHTTP2(std::move(c), std::move(server), std::chrono::seconds(30));
  co_await std::move(serving);
}

// The client end: wraps a dialled TCP connection; the wrapped stream or null.
using ClientSide = std::function<asio::awaitable<std::shared_ptr<Conn>>(std::shared_ptr<Conn>)>;

// Lets bare TCP pass through the same Dial path as the wrapped carriers, so the baseline differs
// only in the missing layers.
asio::awaitable<std::shared_ptr<Conn>> Bare(std::shared_ptr<Conn> c) { co_return c; }

asio::awaitable<std::shared_ptr<Conn>> OursTLSClient(std::shared_ptr<Conn> c) {
  auto made = ctls::UClient(c, OurClientCfg(), {});
  if (!made) co_return nullptr;
  auto tc = *made;
  auto handshake = tc->Handshake({});
  auto shook = co_await std::move(handshake);
  if (!shook) co_return nullptr;
  co_return std::shared_ptr<Conn>(tc);
}

asio::awaitable<std::shared_ptr<Conn>> OpenSSLClient(std::shared_ptr<Conn> c) {
  vmess::TLSConfig cfg;
  cfg.Host = "bench.test";
  cfg.SkipCertVerify = true;
  auto handshake = vmess::StreamTLSConn(Context(), std::move(c), std::move(cfg));
  auto tc = co_await std::move(handshake);
  co_return tc ? *tc : nullptr;
}

asio::awaitable<std::shared_ptr<Conn>> WebsocketClient(std::shared_ptr<Conn> c, bool tls) {
  vmess::WebsocketConfig cfg;
  cfg.Host = "bench.test";
  cfg.Port = "80";
  cfg.Path = "/ws";
  // c is still the bare TCP connection here: TLS is set up inside StreamWebsocketConn from this
  // config, and the ALPN entry matches the one ServeWebsocketTLS offers.
  if (tls) {
    cfg.TLS = true;
    cfg.TLSConfig = ClientTLS({"http/1.1"});
  }
  auto upgrade = vmess::StreamWebsocketConn(Context(), std::move(c), std::move(cfg));
  auto ws = co_await std::move(upgrade);
  co_return ws ? *ws : nullptr;
}

// ClientSide takes the connection alone, so this and WsTLSClient exist to fix the tls flag.
asio::awaitable<std::shared_ptr<Conn>> WsClient(std::shared_ptr<Conn> c) {
  auto upgrading = WebsocketClient(std::move(c), false);
  co_return co_await std::move(upgrading);
}

asio::awaitable<std::shared_ptr<Conn>> WsTLSClient(std::shared_ptr<Conn> c) {
  auto upgrading = WebsocketClient(std::move(c), true);
  co_return co_await std::move(upgrading);
}

asio::awaitable<std::shared_ptr<Conn>> H2Client(std::shared_ptr<Conn> c) {
  vmess::H2Config cfg{{"bench.test"}, "/h2"};
  auto starting = vmess::StreamH2Conn(Context(), std::move(c), std::move(cfg));
  auto h2 = co_await std::move(starting);
  co_return h2 ? *h2 : nullptr;
}

asio::awaitable<std::shared_ptr<Conn>> GunClient(std::shared_ptr<Conn> c) {
  co_return gun::StreamGunWithConn(std::move(c), nullptr, gun::Config{"", "bench.test", ""}, nullptr,
                                   nullptr);
}

// The two halves must match: server has to unwrap exactly the layers that client puts on, or the
// set-up fails before anything is measured.
struct Carrier {
  ServerSide server;
  ClientSide client;
};

// BM_Echo and BM_IdleConns look carriers up with at(), which throws on an unknown name. A new
// carrier needs an entry here, a BENCHMARK_CAPTURE line below and, to show up in the ratios, a
// line in RatioReporter::Finalize.
const std::map<std::string, Carrier>& Carriers() {
  static const auto* m = new std::map<std::string, Carrier>{
      {"tcp", {ServeRaw, Bare}},
      {"tls_ours", {ServeOursTLS, OursTLSClient}},
      {"tls_openssl", {ServeOpenSSL, OpenSSLClient}},
      {"ws", {UpgradeWebsocket, WsClient}},
      {"ws_tls", {ServeWebsocketTLS, WsTLSClient}},
      {"h2", {ServeH2, H2Client}},
      {"gun", {ServeGun, GunClient}},
  };
  return *m;
}

// Runs until Accept fails, which is how closing the listener ends it. Failed handshakes do not
// stop it, since they end inside the connection's own coroutine.
asio::awaitable<void> AcceptLoop(std::shared_ptr<net::Listener> ln, ServerSide serve, Serving how) {
  for (;;) {
    auto accepting = ln->Accept();
    auto conn = co_await std::move(accepting);
    if (!conn) co_return;
    // Detached and on the connection's own executor, so a connection held open by kHold does not
    // keep the next one from being accepted.
    asio::co_spawn((*conn)->Executor(), serve(*conn, how), asio::detached);
  }
}

std::shared_ptr<net::Listener> Listen(const ServerSide& serve, Serving how) {
  auto ex = Pool().Next();
  // Port 0 lets the kernel pick a free port; callers learn it from ln->Addr().
  auto ln = *net::ListenTCP(ex, Address::IP("tcp", "127.0.0.1", 0));
  // The loop holds its own reference to the listener, so dropping the returned pointer does not
  // stop it. The caller has to call Close.
  asio::co_spawn(ex, AcceptLoop(ln, serve, how), asio::detached);
  return ln;
}

asio::awaitable<std::shared_ptr<Conn>> Dial(Address addr, ClientSide wrap) {
  // Connects on whatever executor the caller was started on, so the argument given to Run decides
  // which worker the connection belongs to.
  auto ex = co_await asio::this_coro::executor;
  auto dialing = net::DialTCP(ex, addr);
  auto raw = co_await std::move(dialing);
  if (!raw) co_return nullptr;
  auto wrapping = wrap(*raw);
  co_return co_await std::move(wrapping);
}

// Counts the echoed bytes without comparing their content. False means that a read failed before
// the full amount had arrived.
asio::awaitable<bool> ReadExactly(std::shared_ptr<Conn> c, uint64_t bytes) {
  std::vector<std::byte> buf(kWrite);
  for (uint64_t got = 0; got < bytes;) {
    // Never asks for more than is still owed: with 10 bytes missing the span is 10 bytes long, so
    // nothing that belongs to a later read is swallowed.
    auto reading = c->Read(std::span(buf).first(std::min<uint64_t>(kWrite, bytes - got)));
    auto n = co_await std::move(reading);
    if (!n) co_return false;
    got += *n;
  }
  co_return true;
}

asio::awaitable<bool> WriteAll(std::shared_ptr<Conn> c, uint64_t bytes) {
  std::vector<std::byte> buf(kWrite, std::byte{'t'});
  // sent moves by a full kWrite even when the last write is shorter, which still ends the loop
  // correctly: for 100 KiB it writes 64 KiB, then 36 KiB, and stops with sent at 128 KiB.
  for (uint64_t sent = 0; sent < bytes; sent += kWrite) {
    auto writing = c->Write(std::span(buf).first(std::min<uint64_t>(kWrite, bytes - sent)));
    auto w = co_await std::move(writing);
    if (!w) co_return false;
  }
  co_return true;
}

void BM_Echo(benchmark::State& state, std::string name) {
  const Carrier& carrier = Carriers().at(name);
  auto ln = Listen(carrier.server, Serving::kEcho);
  // The dial, the reader and the writer all use this one executor, so both directions of the
  // client's end run where its connection lives.
  auto ex = Pool().Next();
  auto c = Run(ex, Dial(ln->Addr(), carrier.client));
  if (!c) {
    state.SkipWithError("set-up failed");
    (void)ln->Close();
    return;
  }
  for (auto _ : state) {
    // Reading has to run alongside the writing. If the client sent all 16 MiB first, the echo
    // could fill the buffers on the way back, the server would block in its write and stop
    // reading, and the client's own write would then never finish.
    auto echo = asio::co_spawn(ex, ReadExactly(c, kPerIteration), asio::use_future);
    auto sent = asio::co_spawn(ex, WriteAll(c, kPerIteration), asio::use_future);
    if (!sent.get() || !echo.get()) {
      state.SkipWithError("echo failed");
      break;
    }
  }
  (void)c->Close();
  (void)ln->Close();
  // Counts each echoed byte once, though it crosses loopback in both directions.
  state.SetBytesProcessed(int64_t(state.iterations() * kPerIteration));
}

// The second field of statm is the resident set in pages, so 25 pages of 4096 bytes give 102400.
// It covers the whole process, which is why the idle figures include both ends. A file that cannot
// be opened or parsed gives 0.
int64_t ResidentBytes() {
  long pages = 0, resident = 0;
  if (FILE* f = std::fopen("/proc/self/statm", "r")) {
    if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
    std::fclose(f);
  }
  return int64_t(resident) * sysconf(_SC_PAGESIZE);
}

// One byte there and back on c; c when it came back.
asio::awaitable<std::shared_ptr<Conn>> Ping(std::shared_ptr<Conn> c) {
  // Passes a failed dial straight through, so DialAndPing and GunPing need no check of their own.
  if (!c) co_return nullptr;
  std::byte one[1] = {std::byte{1}};
  auto writing = c->Write(one);
  auto w = co_await std::move(writing);
  if (!w) co_return nullptr;
  // The byte coming back shows that the carrier is set up on both sides and the server has reached
  // EchoStream, so memory allocated during set-up or on first use is in place before it is
  // measured.
  auto reading = c->Read(one);
  auto r = co_await std::move(reading);
  co_return r ? c : nullptr;
}

asio::awaitable<std::shared_ptr<Conn>> DialAndPing(Address addr, ClientSide wrap) {
  auto dialing = Dial(addr, std::move(wrap));
  auto c = co_await std::move(dialing);
  auto pinging = Ping(std::move(c));
  co_return co_await std::move(pinging);
}

// Settles for a moment, so tasks still finishing on other workers are done.
void Settle() { std::this_thread::sleep_for(std::chrono::milliseconds(200)); }

// Opens n connections, holds them all and divides the growth in resident memory by n.
void BM_IdleConns(benchmark::State& state, std::string name) {
  const Carrier& carrier = Carriers().at(name);
  const int n = int(state.range(0));
  for (auto _ : state) {
    auto ln = Listen(carrier.server, Serving::kHold);
    // One first, so what is made once per process is not counted.
    auto first = Run(Pool().Next(), DialAndPing(ln->Addr(), carrier.client));
    Settle();
    // Read while first is still open, so that connection and the one-time allocations it caused
    // are part of the baseline.
    const int64_t before = ResidentBytes();
    std::vector<std::shared_ptr<Conn>> open;
    for (int i = 0; i < n; ++i) {
      // Takes the next executor for each connection instead of keeping one as BM_Echo does, since
      // here only the memory counts.
      auto c = Run(Pool().Next(), DialAndPing(ln->Addr(), carrier.client));
      if (!c) {
        state.SkipWithError("set-up failed");
        break;
      }
      open.push_back(std::move(c));
    }
    Settle();
    // Growth of 5,000,000 bytes over 500 connections reads as 10000. It must be taken before the
    // closes below, while every connection in open is still held.
    state.counters["bytes_per_conn"] = double(ResidentBytes() - before) / n;
    for (auto& c : open) (void)c->Close();
    if (first) (void)first->Close();
    (void)ln->Close();
    // Gives the server's coroutines time to notice the closes and free their buffers before
    // another benchmark reads its baseline.
    Settle();
  }
}

// Each call opens a further stream on the transport it is given and proves it with one byte there
// and back.
asio::awaitable<std::shared_ptr<Conn>> GunPing(std::shared_ptr<gun::TransportWrap> t) {
  auto pinging = Ping(gun::StreamGunWithTransport(t, gun::Config{"", "bench.test", ""}));
  co_return co_await std::move(pinging);
}

void BM_IdleGunStreams(benchmark::State& state) {
  const int n = int(state.range(0));
  for (auto _ : state) {
    auto ln = Listen(ServeGun, Serving::kHold);
    const Address addr = ln->Addr();
    // Goes to addr whatever host it is asked for. The capture lives in the lambda object and not
    // in the coroutine's frame, so that object has to outlive a dial in progress.
    auto dial = [addr](Context, std::string, std::string) -> asio::awaitable<Result<std::shared_ptr<Conn>>> {
      auto ex = co_await asio::this_coro::executor;
      auto dialing = net::DialTCP(ex, addr);
      co_return co_await std::move(dialing);
    };
    auto t = gun::NewHTTP2Client(dial, nullptr, "", nullptr, nullptr);
    auto ex = Pool().Next();
    // The first stream brings the connection up; only the later ones count.
    auto first = Run(ex, GunPing(t));
    Settle();
    // The shared HTTP/2 connection already exists at this point, so its own cost stays out of the
    // per-stream figure.
    const int64_t before = ResidentBytes();
    std::vector<std::shared_ptr<Conn>> open;
    // Without a first stream the loop does not run; open then stays empty and the check below
    // reports the failure.
    for (int i = 0; i < n && first; ++i) {
      auto c = Run(ex, GunPing(t));
      if (!c) break;
      open.push_back(std::move(c));
    }
    if (!first || int(open.size()) != n) state.SkipWithError("stream failed");
    Settle();
    state.counters["bytes_per_stream"] = double(ResidentBytes() - before) / n;
    for (auto& c : open) (void)c->Close();
    if (first) (void)first->Close();
    (void)gun::CloseTransport(t);
    (void)ln->Close();
    Settle();
  }
}

// UseRealTime matters twice. The transfer runs on the pool's threads while the benchmark thread
// mostly waits, so a rate based on that thread's CPU time would come out far too high; and it adds
// /real_time to the row's name, which Finalize looks up.
BENCHMARK_CAPTURE(BM_Echo, tcp, std::string("tcp"))->UseRealTime();
BENCHMARK_CAPTURE(BM_Echo, tls_ours, std::string("tls_ours"))->UseRealTime();
BENCHMARK_CAPTURE(BM_Echo, tls_openssl, std::string("tls_openssl"))->UseRealTime();
BENCHMARK_CAPTURE(BM_Echo, ws, std::string("ws"))->UseRealTime();
BENCHMARK_CAPTURE(BM_Echo, ws_tls, std::string("ws_tls"))->UseRealTime();
BENCHMARK_CAPTURE(BM_Echo, h2, std::string("h2"))->UseRealTime();
BENCHMARK_CAPTURE(BM_Echo, gun, std::string("gun"))->UseRealTime();
// The argument and the iteration count are part of the row's name, as in
// BM_IdleConns/tcp/500/iterations:1, so changing either means changing the lookup in Finalize. A
// single pass also avoids a baseline that contains memory the allocator kept from an earlier one.
BENCHMARK_CAPTURE(BM_IdleConns, tcp, std::string("tcp"))->Arg(500)->Iterations(1);
BENCHMARK_CAPTURE(BM_IdleConns, ws, std::string("ws"))->Arg(500)->Iterations(1);
BENCHMARK(BM_IdleGunStreams)->Arg(100)->Iterations(1);

// Collects the figures to print the goals' ratios after the table.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  // Run here is the benchmark library's result type, inherited from the base class, and hides the
  // tarvok::bench::Run used above. The usual table is still printed by the base call.
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& r : runs) {
      for (const char* key : {"bytes_per_second", "bytes_per_conn", "bytes_per_stream"}) {
        const auto it = r.counters.find(key);
        // Each kind of row sets one of the three counters, so a single figure per name is enough.
        // If a name is reported again, the later value replaces the earlier.
        if (it != r.counters.end()) figures_[r.benchmark_name()] = it->second.value;
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    auto get = [this](const std::string& name) {
      const auto it = figures_.find(name);
      // A row that was filtered out or left no figure counts as 0.
      return it == figures_.end() ? 0.0 : it->second;
    };
    const double tcp = get("BM_Echo/tcp/real_time");
    const double tls = get("BM_Echo/tls_openssl/real_time");
    std::printf("\nratios (goal):\n");
    auto ratio = [](const char* what, double v, double base, const char* goal) {
      // Skips the line when the baseline is missing; a missing numerator prints 0.00x instead. For
      // example, 2.4 GB/s over 3.0 GB/s prints 0.80x. The goal is only shown beside the ratio, not
      // checked.
      if (base > 0) std::printf("  %-28s %.2fx   (%s)\n", what, v / base, goal);
    };
    ratio("tls_ours / tcp", get("BM_Echo/tls_ours/real_time"), tcp, "-");
    ratio("tls_openssl / tcp", tls, tcp, "-");
    ratio("ws / tcp", get("BM_Echo/ws/real_time"), tcp, ">= 0.8");
    ratio("ws_tls / tls_openssl", get("BM_Echo/ws_tls/real_time"), tls, ">= 0.8");
    ratio("h2 / tcp", get("BM_Echo/h2/real_time"), tcp, ">= 0.5");
    ratio("gun / tcp", get("BM_Echo/gun/real_time"), tcp, ">= 0.5");
    const double ws_idle = get("BM_IdleConns/ws/500/iterations:1");
    const double tcp_idle = get("BM_IdleConns/tcp/500/iterations:1");
    // Subtracts the bare TCP figure because the goal is for what the WebSocket layer adds: 20000
    // bytes against 9000 would print 11000 beyond. Both idle lines print even when their rows did
    // not run, with zeros.
    std::printf("  idle ws connection: %.0f bytes, %.0f beyond bare TCP's %.0f (<= 16384)\n", ws_idle,
                ws_idle - tcp_idle, tcp_idle);
    std::printf("  idle gun stream: %.0f bytes (<= 8192)\n",
                get("BM_IdleGunStreams/100/iterations:1"));
  }

 private:
  // Keyed by the full row name, including suffixes such as /real_time. Filled by ReportRuns as
  // results come in and read once in Finalize.
  std::map<std::string, double> figures_;
};

}  // namespace

int main(int argc, char** argv) { return tarvok::bench::RunBenchmarks<RatioReporter>(argc, argv); }

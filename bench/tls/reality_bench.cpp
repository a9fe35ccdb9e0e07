// The REALITY pair (listener/reality and component/tls GetRealityConn)
// against our plain TLS 1.3 pair (UServer with a certificate, UClient) on
// loopback, both measured in the same run with the same browser hello
// (Chrome without the post-quantum share, as REALITY greets by default):
//   Handshake/reality:0|1  TCP connect, the TLS 1.3 handshake, then one
//                          byte from the server, so both sides are done.
//   Bulk/reality:0|1       one established connection; each iteration the
//                          client writes 4 MiB in 1 MiB writes and the
//                          server answers one byte when it has all of it.
//   PassThrough/through:0|1
//                          a client that is not ours sends 4 MiB per
//                          iteration to a loopback sink that answers one
//                          byte: straight to the sink (0), or relayed by the
//                          REALITY listener to its Dest (the sink) through
//                          the inner inbound and a DIRECT dispatcher (1), no
//                          fallback rate limit set.
#include <benchmark/benchmark.h>

#include <memory>
#include <vector>

#include <boost/asio.hpp>

#include "bench/conn_bytes.h"
#include "bench/support.h"
#include "common/convert/base64.h"
#include "common/net/tcp.h"
#include "component/ca/keypair.h"
#include "component/tls/fingerprint.h"
#include "component/tls/reality.h"
#include "component/tls/uconn.h"
#include "lib/crypto/kex.h"
#include "lib/runtime/runtime.h"
#include "listener/http/testing.h"
#include "listener/tls/reality/reality.h"

namespace {

namespace asio = boost::asio;
namespace net = tarvok::common::net;
namespace ctls = tarvok::component::tls;
namespace ltls = tarvok::lib::tls;
namespace reality = tarvok::listener::tls::reality;

constexpr size_t kPerIteration = 4 << 20;
constexpr const char* kName = "bench.test";

tarvok::lib::runtime::Runtime& Pool() { return tarvok::bench::StartedRuntime(2); }

using tarvok::bench::Run;

net::Address Loopback(uint16_t port) { return net::Address::IP("tcp", "127.0.0.1", port); }

const ltls::HelloID& Hello() {
  static const auto* id = new ltls::HelloID(ctls::detail::RealityHelloID(ctls::HelloChromeAuto(), false));
  return *id;
}

// --- the byte exchange both pairs run after their handshakes ----------------

using tarvok::bench::ReceiveBytes;
using tarvok::bench::SendBytes;

asio::awaitable<bool> Ack(std::shared_ptr<net::Conn> c) {
  static const std::byte one[1] = {std::byte{1}};
  auto writing = c->Write(std::span(one));
  auto wrote = co_await std::move(writing);
  co_return wrote.has_value();
}

// One byte when ready, then one byte per kPerIteration received.
asio::awaitable<void> Answer(std::shared_ptr<net::Conn> c, bool greet) {
  if (greet) {
    auto greeting = Ack(c);
    if (!co_await std::move(greeting)) {
      (void)c->Close();
      co_return;
    }
  }
  for (;;) {
    auto receiving = ReceiveBytes(c, kPerIteration);
    if (!co_await std::move(receiving)) break;
    auto acking = Ack(c);
    if (!co_await std::move(acking)) break;
  }
  (void)c->Close();
}

// --- servers ----------------------------------------------------------------

std::shared_ptr<const ltls::Config> PlainServerConfig() {
  static auto cfg = [] {
    auto pair = tarvok::component::ca::NewRandomTLSKeyPair("p256");
    tarvok::component::ca::Config base;
    base.certificates = {*tarvok::component::ca::X509KeyPair(pair->cert_pem, pair->key_pem)};
    auto c = *ctls::UConfig(base);
    c->session_tickets_disabled = true;
    return std::shared_ptr<const ltls::Config>(c);
  }();
  return cfg;
}

asio::awaitable<void> ServePlain(std::shared_ptr<net::Conn> raw) {
  auto made = ctls::NewUServer(raw, PlainServerConfig());
  if (!made) co_return;
  auto handshake = (*made)->Handshake({});
  if (auto shaken = co_await std::move(handshake); !shaken) {
    (void)raw->Close();
    co_return;
  }
  auto answering = Answer(*made, true);
  co_await std::move(answering);
}

// Accepts until the listener closes; each connection in its own task.
asio::awaitable<void> AcceptLoop(std::shared_ptr<net::Listener> ln, int kind) {
  for (;;) {
    auto accepting = ln->Accept();
    auto c = co_await std::move(accepting);
    if (!c) co_return;
    auto ex = (*c)->Executor();
    if (kind == 0) asio::co_spawn(ex, ServePlain(*c), asio::detached);
    if (kind == 1) asio::co_spawn(ex, Answer(*c, true), asio::detached);
    if (kind == 2) asio::co_spawn(ex, Answer(*c, false), asio::detached);
  }
}

struct Servers {
  std::shared_ptr<net::Listener> plain, reality, sink;
  std::shared_ptr<tarvok::listener::testing::DirectTunnel> tunnel =
      std::make_shared<tarvok::listener::testing::DirectTunnel>();
  ctls::RealityConfig client;

  Servers() {
    auto ex = Pool().Executor(1);
    plain = *net::ListenTCP(ex, Loopback(0));
    sink = *net::ListenTCP(ex, Loopback(0));
    auto key = tarvok::lib::crypto::X25519GenerateKey();
    reality::Config cfg;
    cfg.Dest = "127.0.0.1:" + std::to_string(sink->Addr().Port());
    cfg.PrivateKey = tarvok::common::convert::EncodeBase64URLRaw(
        std::string(reinterpret_cast<const char*>(key->private_key.data()), key->private_key.size()));
    cfg.ServerNames = std::vector<std::string>{kName};
    cfg.ShortID = std::vector<std::string>{"abcd"};
    auto builder = reality::Build(cfg, tunnel);
    reality = (*builder)->NewListener(*net::ListenTCP(ex, Loopback(0)));
    client.PublicKey = key->public_key;
    client.ShortID = {0xab, 0xcd};
    asio::co_spawn(ex, AcceptLoop(plain, 0), asio::detached);
    asio::co_spawn(ex, AcceptLoop(reality, 1), asio::detached);
    asio::co_spawn(ex, AcceptLoop(sink, 2), asio::detached);
  }
};

Servers& S() {
  static auto* s = new Servers();
  return *s;
}

// --- clients ----------------------------------------------------------------

asio::awaitable<std::shared_ptr<net::Conn>> DialTLS(bool use_reality) {
  auto ex = co_await asio::this_coro::executor;
  net::Address to = use_reality ? S().reality->Addr() : S().plain->Addr();
  auto dialing = net::DialTCP(ex, to);
  auto raw = co_await std::move(dialing);
  if (!raw) co_return nullptr;
  auto cfg = std::make_shared<ltls::Config>();
  cfg->server_name = kName;
  cfg->insecure_skip_verify = !use_reality;
  cfg->session_tickets_disabled = true;
  std::shared_ptr<net::Conn> conn;
  if (use_reality) {
    auto handshake = ctls::GetRealityConn({}, *raw, Hello(), cfg, S().client);
    auto shaken = co_await std::move(handshake);
    if (!shaken) co_return nullptr;
    conn = *shaken;
  } else {
    auto made = ctls::NewUClient(*raw, cfg, Hello());
    if (!made) co_return nullptr;
    auto handshake = (*made)->Handshake({});
    if (auto shaken = co_await std::move(handshake); !shaken) co_return nullptr;
    conn = *made;
  }
  auto greeting = ReceiveBytes(conn, 1);
  if (!co_await std::move(greeting)) co_return nullptr;
  co_return conn;
}

asio::awaitable<bool> HandshakeOnce(bool use_reality) {
  auto dialing = DialTLS(use_reality);
  auto c = co_await std::move(dialing);
  if (!c) co_return false;
  (void)c->Close();
  co_return true;
}

asio::awaitable<bool> RoundTrip(std::shared_ptr<net::Conn> c) {
  auto sending = SendBytes(c, kPerIteration);
  if (!co_await std::move(sending)) co_return false;
  auto acked = ReceiveBytes(c, 1);
  co_return co_await std::move(acked);
}

asio::awaitable<std::shared_ptr<net::Conn>> DialPlainTCP(net::Address to) {
  auto ex = co_await asio::this_coro::executor;
  auto dialing = net::DialTCP(ex, to);
  auto raw = co_await std::move(dialing);
  if (!raw) co_return nullptr;
  co_return *raw;
}

void BM_Handshake(benchmark::State& state) {
  bool use_reality = state.range(0) != 0;
  auto ex = Pool().Executor(0);
  for (auto _ : state) {
    if (!Run(ex, HandshakeOnce(use_reality))) {
      state.SkipWithError("handshake failed");
      return;
    }
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Handshake)->ArgName("reality")->Arg(0)->Arg(1)->UseRealTime();

void BM_Bulk(benchmark::State& state) {
  bool use_reality = state.range(0) != 0;
  auto ex = Pool().Executor(0);
  auto c = Run(ex, DialTLS(use_reality));
  if (!c) {
    state.SkipWithError("handshake failed");
    return;
  }
  for (auto _ : state) {
    if (!Run(ex, RoundTrip(c))) {
      state.SkipWithError("transfer failed");
      break;
    }
  }
  (void)c->Close();
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kPerIteration));
}
BENCHMARK(BM_Bulk)->ArgName("reality")->Arg(0)->Arg(1)->UseRealTime();

void BM_PassThrough(benchmark::State& state) {
  bool through = state.range(0) != 0;
  auto ex = Pool().Executor(0);
  auto c = Run(ex, DialPlainTCP(through ? S().reality->Addr() : S().sink->Addr()));
  if (!c) {
    state.SkipWithError("dial failed");
    return;
  }
  for (auto _ : state) {
    if (!Run(ex, RoundTrip(c))) {
      state.SkipWithError("transfer failed");
      break;
    }
  }
  (void)c->Close();
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kPerIteration));
}
BENCHMARK(BM_PassThrough)->ArgName("through")->Arg(0)->Arg(1)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();

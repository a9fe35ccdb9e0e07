// Vision's direct mode against our plain TLS path, in one process over
// loopback TCP, both ends on the engine's OpenSSL connections:
//   TLS:    inner TLS records (16 KiB application data) written through
//           the outer TLS connection, as VLESS without a flow carries them.
//   Vision: the same records through Vision at both ends, after an inner
//           TLS 1.3 hello exchange has switched both to direct mode, so
//           the records travel on the raw connection under the outer TLS.
// Each iteration the client sends 512 records (8 MiB) and the server reads
// all of them.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <future>
#include <memory>
#include <vector>

#include <boost/asio.hpp>

#include "bench/support.h"
#include "bench/tls/pki.h"
#include "common/net/tcp.h"
#include "component/ca/keypair.h"
#include "component/tls/conn.h"
#include "lib/runtime/runtime.h"
#include "transport/vless/vision/conn.h"

namespace {

namespace asio = boost::asio;
namespace net = tarvok::common::net;
namespace ctls = tarvok::component::tls;
namespace vision = tarvok::transport::vless::vision;

constexpr size_t kRecord = 16384;
// Counts the 5-byte record headers too, so the total is an exact multiple of one record from
// InnerRecord: 512 * 16389 = 8391168 bytes. WriteN stops on whole records, and a surplus would
// stay unread and be counted in the next iteration.
constexpr size_t kPerIteration = 512 * (kRecord + 5);  // about 8 MiB of whole records

tarvok::lib::runtime::Runtime& Pool() { return tarvok::bench::StartedRuntime(2); }

using tarvok::bench::Run;

asio::awaitable<tarvok::lib::runtime::Status> Shake(std::shared_ptr<ctls::TLSConn> c) {
  auto handshake = c->Handshake({});
  co_return co_await std::move(handshake);
}

// Repeats data until at least total bytes are out, which rounds total up to a multiple of
// data.size(); an empty data would loop forever. Taking the vector by value keeps its bytes in the
// coroutine frame while a write is suspended.
asio::awaitable<bool> WriteN(std::shared_ptr<net::Conn> c, std::vector<uint8_t> data, size_t total) {
  for (size_t sent = 0; sent < total; sent += data.size()) {
    auto writing = c->Write(std::as_bytes(std::span(data)));
    if (!co_await std::move(writing)) co_return false;
  }
  co_return true;
}

// A failed read ends the loop early, so an error shows up as a count below total.
asio::awaitable<size_t> ReadN(std::shared_ptr<net::Conn> c, size_t total) {
  std::vector<std::byte> buf(64 * 1024);
  size_t got = 0;
  while (got < total) {
    // Capped at what is still missing, so bytes beyond total stay in the connection for the next
    // reader.
    auto reading = c->Read(std::span(buf).first(std::min(buf.size(), total - got)));
    auto n = co_await std::move(reading);
    if (!n) break;
    got += *n;
  }
  co_return got;
}

// The length follows type and version in big-endian order: n = 16384 gives 0x40 0x00. It has two
// bytes, so n must stay below 65536.
std::vector<uint8_t> InnerRecord(uint8_t type, size_t n, uint8_t fill) {
  std::vector<uint8_t> b = {type, 0x03, 0x03, static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n)};
  b.resize(5 + n, fill);
  return b;
}

std::vector<uint8_t> ServerHello13() {
  std::vector<uint8_t> body = {0x02, 0, 0, 0, 0x03, 0x03};
  body.resize(body.size() + 32, 0x11);
  body.push_back(32);
  body.resize(body.size() + 32, 0x22);
  // Cipher suite 0x1301, null compression, then 6 bytes of extensions: supported_versions (0x002B)
  // carrying 0x0304. That extension is what selects TLS 1.3, since the version fields stay at
  // 0x0303.
  body.insert(body.end(), {0x13, 0x01, 0x00, 0x00, 0x06, 0x00, 0x2B, 0x00, 0x02, 0x03, 0x04});
  std::vector<uint8_t> rec = {0x16, 0x03, 0x03, 0, static_cast<uint8_t>(body.size())};
  rec.insert(rec.end(), body.begin(), body.end());
  return rec;
}

struct Ends {
  std::shared_ptr<net::Conn> client, server;
};

Ends Open(bool with_vision) {
  const auto& pki = tarvok::bench::ThePki();
  auto cex = Pool().Executor(0), sex = Pool().Executor(1);
  // Port 0 lets the system pick a free port; the dial below learns it from ln->Addr().
  auto ln = *net::ListenTCP(sex, net::Address::IP("tcp", "127.0.0.1", 0));
  auto accepted = asio::co_spawn(sex, ln->Accept(), asio::use_future);
  auto raw_client = *Run(cex, net::DialTCP(cex, ln->Addr()));
  auto raw_server = *accepted.get();
  (void)ln->Close();
  auto ccfg = std::make_shared<tarvok::component::ca::Config>();
  ccfg->server_name = "bench.test";
  ccfg->insecure_skip_verify = true;
  auto scfg = std::make_shared<tarvok::component::ca::Config>();
  scfg->certificates = {*tarvok::component::ca::X509KeyPair(pki.cert_pem, pki.key_pem)};
  auto client = *ctls::Client(raw_client, ccfg);
  auto server = *ctls::Server(raw_server, scfg);
  // Each side of a handshake waits for the other's messages, so the server's half has to be in
  // progress while the client's runs.
  auto s = asio::co_spawn(sex, Shake(server), asio::use_future);
  (void)Run(cex, Shake(client));
  (void)s.get();
  if (!with_vision) return {client, server};
  vision::UUID id{1, 2, 3};
  std::shared_ptr<net::Conn> vc = *vision::NewConn(client, client.get(), id);
  std::shared_ptr<net::Conn> vs = *vision::NewConn(server, server.get(), id);
  auto hello = InnerRecord(0x16, 200, 1);
  hello[5] = 1;
  auto sh = ServerHello13();
  // The hello must be through in full before the server answers, and each direction has its reader
  // spawned before the writer runs.
  auto got = asio::co_spawn(sex, ReadN(vs, hello.size()), asio::use_future);
  (void)Run(cex, WriteN(vc, hello, hello.size()));
  got.get();
  auto back = asio::co_spawn(cex, ReadN(vc, sh.size()), asio::use_future);
  (void)Run(sex, WriteN(vs, sh, sh.size()));
  back.get();
  return {vc, vs};
}

void Bulk(benchmark::State& state, bool with_vision) {
  Ends e = Open(with_vision);
  auto rec = InnerRecord(0x17, kRecord, 0x5A);
  for (auto _ : state) {
    // The reader has to run alongside the writer: with nobody draining 8 MiB, the writes would
    // stall once the socket buffers filled.
    auto reading = asio::co_spawn(Pool().Executor(1), ReadN(e.server, kPerIteration), asio::use_future);
    bool ok = Run(Pool().Executor(0), WriteN(e.client, rec, kPerIteration));
    size_t got = reading.get();
    if (!ok || got < kPerIteration) {
      state.SkipWithError("transfer failed");
      break;
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kPerIteration));
  if (with_vision) {
    auto* v = dynamic_cast<vision::Conn*>(e.client.get());
    // Reports 1 if the sending end had really switched to direct mode, so a run that stayed on the
    // outer TLS path can be told apart.
    state.counters["direct"] = v != nullptr && v->WritesDirect() ? 1 : 0;
  }
  (void)e.client->Close();
  (void)e.server->Close();
}

void BM_TLS(benchmark::State& state) { Bulk(state, false); }
void BM_VisionDirect(benchmark::State& state) { Bulk(state, true); }

// Wall time is used because the transfer runs on the pool's executors, which the benchmark
// thread's CPU time would miss.
BENCHMARK(BM_TLS)->UseRealTime();
BENCHMARK(BM_VisionDirect)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();

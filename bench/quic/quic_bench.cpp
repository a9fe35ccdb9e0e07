// One-stream HTTP/3 bulk transfer through the QUIC driver, the ends as
// separate processes so bench/quic/run.sh can time them beside another
// QUIC pair and put them on either side of a shaped link:
//
//   bench_quic serve ADDR PORT KEY CERT  answers GET /<n> with n bytes (ALPN
//                                        h3), and a stream naming n (8 bytes,
//                                        ALPN "bench") with n bytes
//   bench_quic get ADDR PORT /<n> [CONTROLLER]    HTTP/3, the body in memory
//   bench_quic pull ADDR PORT <n> [CONTROLLER]    one raw stream, read and dropped
//
// get and pull print one line "bytes=<n> seconds=<s> cpu=<s> lost=<packets>":
// the time from the request to the last byte and the client's own CPU time
// over it. CONTROLLER is a name for SetCongestionController ("cubic",
// "new_reno", "bbr", "bbr_quenzo_v1") or "brutal:<bytes per second>";
// "serve" takes the same as a third argument for its own sending side.
#include <sys/resource.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>

#include "common/net/tcp.h"
#include "common/quic/http3.h"
#include "common/quic/stream.h"
#include "common/quic/transport.h"
#include "lib/crypto/sign.h"
#include "transport/hysteria/congestion/brutal.h"
#include "transport/tuic/common/congestion.h"

namespace {

namespace asio = boost::asio;
namespace net = tarvok::common::net;
namespace q = tarvok::lib::quic;
namespace tls = tarvok::lib::tls;
using namespace tarvok::common::quic;

// RUSAGE_SELF adds up every thread of the process, so the transfer thread counts even though main
// only waits. The value runs from process start; callers take one reading before and one after and
// subtract. User and system time are summed, and the 1e6 divisor turns the microseconds into a
// fraction.
double CPUSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_utime.tv_sec + u.ru_stime.tv_sec + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// A path that cannot be opened gives an empty vector and no error here, so the failure shows only
// when the contents are used.
std::vector<uint8_t> ReadFile(const char* path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

// Takes the engine itself, so it is called from inside WithEngine. An empty name leaves the
// connection's default controller in place.
void UseController(q::Connection& c, const std::string& name) {
  if (name.empty()) return;
  // rfind with position 0 tests for a prefix. "brutal:12500000" leaves "12500000" after the first
  // 7 characters, which is 12,500,000 bytes per second (100 Mbit/s). stoull throws if no number
  // follows the colon.
  if (name.rfind("brutal:", 0) == 0) {
    const uint64_t bps = std::stoull(name.substr(7));
    c.Congestion().Replace(tarvok::transport::hysteria::congestion::NewBrutalSender(bps));
    return;
  }
  tarvok::transport::tuic::common::SetCongestionController(c.Congestion(), name, 0);
}

// The driver's defaults: windows auto-tuned up to 6 MiB per stream.
std::shared_ptr<q::Config> Base() { return std::make_shared<q::Config>(); }

// Writes the n bytes the stream's first 8 name, then ends it.
asio::awaitable<void> ServeRaw(std::shared_ptr<Connection> c) {
  auto accept = c->AcceptStream(true);
  auto s = co_await std::move(accept);
  if (!s) co_return;
  uint8_t ask[8];
  auto read = net::ReadFull(**s, std::span<uint8_t>(ask));
  auto got = co_await std::move(read);
  if (!got) co_return;
  uint64_t n = 0;
  // The count is big-endian, the same order Pull writes: the bytes 0 0 0 0 0 1 0 0 give 65536.
  for (uint8_t b : ask) n = n << 8 | b;
  // One constant 256 KiB block is shared by all streams, so serving a large n needs no buffer of
  // that size.
  static const std::vector<std::byte> chunk(256 << 10, std::byte{'x'});
  while (n > 0) {
    // The last write is cut to what remains: n = 300000 goes out as 262144 bytes and then 37856.
    const size_t take = std::min<uint64_t>(n, chunk.size());
    auto write = (*s)->Write(std::span(chunk).first(take));
    auto written = co_await std::move(write);
    if (!written) co_return;
    n -= take;
  }
  (void)(*s)->CloseWrite();
  // Waiting here keeps this coroutine, and with it the references to the connection and the
  // stream, alive after the last byte has been handed over.
  auto done = c->Done();
  (void)co_await std::move(done);
}

// Accepts until the listener fails. A connection whose handshake fails is dropped and the loop
// goes on. Each accepted connection is served by its own detached coroutine on that connection's
// executor.
asio::awaitable<void> ServeConnections(std::shared_ptr<Listener> ln, std::string controller) {
  for (;;) {
    auto accept = ln->Accept();
    auto c = co_await std::move(accept);
    if (!c) co_return;
    // The controller is put in place before the handshake is awaited, so the response data is sent
    // under it from the first byte. The lambda owns a copy of the name.
    auto set = (*c)->WithEngine([controller](q::Connection& e) { UseController(e, controller); });
    co_await std::move(set);
    auto handshake = (*c)->Handshake(net::DeadlineClock::now() + std::chrono::seconds(10));
    if (auto hs = co_await std::move(handshake); !hs) continue;
    // The ALPN result picks the protocol: "bench" gets the raw byte stream, anything else that
    // completed the handshake is served as HTTP/3.
    if ((*c)->NegotiatedProtocol() == "bench") {
      asio::co_spawn((*c)->Executor(), ServeRaw(*c), asio::detached);
      continue;
    }
    asio::co_spawn((*c)->Executor(), ServeH3(*c, [](const H3Message& req) {
      size_t n = 0;
      for (const auto& h : req.headers) {
        // The path carries the size: "/1000" gives a 1000-byte body. A bare "/" is skipped by the
        // length check and gives an empty one.
        if (h.name == ":path" && h.value.size() > 1) n = std::stoull(h.value.substr(1));
      }
      return H3Message{{{":status", "200"}}, std::vector<uint8_t>(n, 'x')};
    }), asio::detached);
  }
}

// Returns 2 when the key, the socket or the listener cannot be set up; otherwise it stays in
// ioc.run(), where all connections share this one thread.
int Serve(const std::string& addr, uint16_t port, const char* key_pem, const char* cert_der,
          const std::string& controller) {
  const auto pem = ReadFile(key_pem);
  auto key = tarvok::lib::crypto::PrivateKey::FromPem(std::string(pem.begin(), pem.end()));
  if (!key) return 2;
  auto t = std::make_shared<tls::Config>();
  // The key is read as PEM, while the certificate file goes in as raw DER bytes, so the two
  // arguments cannot be swapped.
  t->certificates = {tls::Certificate{
      {ReadFile(cert_der)}, std::make_shared<const tarvok::lib::crypto::PrivateKey>(*key), {}, {}, {}}};
  t->next_protos = {"h3", "bench"};
  auto cfg = Base();
  cfg->tls = t;
  asio::io_context ioc;
  auto pc = net::ListenUDP(ioc.get_executor(), net::Address::IP("udp", addr, port));
  if (!pc) return 2;
  auto tr = Transport::Make(*pc);
  auto ln = tr->Listen(cfg);
  if (!ln) return 2;
  asio::co_spawn(ioc, ServeConnections(*ln, controller), asio::detached);
  // Printed only once the listener exists, so a script may start its client on seeing it. The
  // flush matters when stdout is a pipe, where the line would otherwise sit in the buffer.
  std::printf("listening\n");
  std::fflush(stdout);
  ioc.run();
  return 0;
}

// An empty err means success; Get prints the other fields only then.
struct Got {
  size_t bytes = 0;
  double seconds = 0, cpu = 0;
  uint64_t lost = 0;
  std::string err;
};

// One raw stream: asks for n bytes, reads them and drops them.
asio::awaitable<void> Pull(std::shared_ptr<Connection> c, uint64_t n, Got* out) {
  auto open = c->OpenStream();
  auto s = co_await std::move(open);
  if (!s) {
    out->err = "open: " + s.error().Message();
    co_return;
  }
  uint8_t ask[8];
  // Most significant byte first: for n = 65536 only i = 5, with a shift of 16, yields a nonzero
  // byte.
  for (int i = 0; i < 8; ++i) ask[i] = static_cast<uint8_t>(n >> (56 - 8 * i));
  auto write = (*s)->Write(std::as_bytes(std::span(ask)));
  auto written = co_await std::move(write);
  if (!written) {
    out->err = "write: " + written.error().Message();
    co_return;
  }
  (void)(*s)->CloseWrite();
  std::vector<std::byte> buf(256 << 10);
  // Reads reuse the one buffer and only the count is kept. The loop stops at the first Read that
  // returns no value.
  for (;;) {
    auto read = (*s)->Read(buf);
    auto got = co_await std::move(read);
    if (!got) break;
    out->bytes += *got;
  }
}

asio::awaitable<Got> Download(std::shared_ptr<Transport> tr, net::Address to, std::string path,
                              std::string controller) {
  Got out;
  // The form of the argument, not the mode word, selects the protocol: "/1000" means HTTP/3 and
  // "1000" a raw stream. The ALPN name offered below follows from it, and the server branches on
  // that.
  const bool raw = path.empty() || path[0] != '/';
  auto t = std::make_shared<tls::Config>();
  t->server_name = "localhost";
  t->insecure_skip_verify = true;
  t->next_protos = {raw ? "bench" : "h3"};
  auto cfg = Base();
  cfg->tls = t;
  auto dial = tr->Dial(to, cfg);
  auto c = co_await std::move(dial);
  if (!c) {
    out.err = "dial: " + c.error().Message();
    co_return out;
  }
  auto set = (*c)->WithEngine([controller](q::Connection& e) { UseController(e, controller); });
  co_await std::move(set);
  if (raw) {
    // Both clocks start after the dial and the controller change, so handshake cost stays out of
    // the figures. Opening the stream is included.
    const double cpu0 = CPUSeconds();
    const auto t0 = std::chrono::steady_clock::now();
    auto pull = Pull(*c, std::stoull(path), &out);
    co_await std::move(pull);
    out.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    out.cpu = CPUSeconds() - cpu0;
    // The loss count is read through the engine before Close, while the connection is still up.
    auto stats = (*c)->WithEngine([](q::Connection& e) { return e.GetStats().packets_lost; });
    out.lost = co_await std::move(stats);
    (*c)->Close(0, "");
    co_return out;
  }
  auto make = H3Client::Make(*c);
  auto client = co_await std::move(make);
  if (!client) {
    out.err = "http3: " + client.error().Message();
    co_return out;
  }
  // Here the HTTP/3 client setup is also done before the clocks start, leaving only the request
  // and its response to be measured.
  const double cpu0 = CPUSeconds();
  const auto t0 = std::chrono::steady_clock::now();
  H3Message req{{{":method", "GET"}, {":scheme", "https"}, {":authority", "localhost"}, {":path", path}}, {}};
  auto trip = (*client)->RoundTrip(req, net::DeadlineClock::now() + std::chrono::minutes(5));
  auto resp = co_await std::move(trip);
  out.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  out.cpu = CPUSeconds() - cpu0;
  if (!resp) {
    out.err = "get: " + resp.error().Message();
    co_return out;
  }
  out.bytes = resp->body.size();
  auto stats = (*c)->WithEngine([](q::Connection& e) { return e.GetStats().packets_lost; });
  out.lost = co_await std::move(stats);
  (*c)->Close(0x100, "");
  co_return out;
}

// Runs the download on a second thread while this one waits for the result. Returns 2 if no socket
// can be opened, 1 if the transfer reports an error and 0 after printing the result line.
int Get(const std::string& addr, uint16_t port, const std::string& path, const std::string& controller) {
  asio::io_context ioc;
  // Port 0 lets the system choose a free local port.
  auto pc = net::ListenUDP(ioc.get_executor(), net::Address::IP("udp", "0.0.0.0", 0));
  if (!pc) return 2;
  auto tr = Transport::Make(*pc);
  // Spawned before the thread starts, so run() finds work waiting; with none it would return at
  // once.
  auto fut = asio::co_spawn(ioc, Download(tr, net::Address::IP("udp", addr, port), path, controller),
                            asio::use_future);
  std::thread run([&ioc] { ioc.run(); });
  Got g = fut.get();
  (void)tr->Close();
  // The loop is still running during this pause and can finish what the close started; stop() then
  // abandons whatever is left.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ioc.stop();
  run.join();
  if (!g.err.empty()) {
    std::fprintf(stderr, "%s\n", g.err.c_str());
    return 1;
  }
  std::printf("bytes=%zu seconds=%.4f cpu=%.4f lost=%llu\n", g.bytes, g.seconds, g.cpu,
              static_cast<unsigned long long>(g.lost));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  // Six arguments include the program name and the mode, so the controller, if given, is argv[6].
  // For get and pull the size takes the place of key and certificate, which puts it at argv[5].
  if (mode == "serve" && argc >= 6) return Serve(argv[2], std::stoi(argv[3]), argv[4], argv[5], argc > 6 ? argv[6] : "");
  if ((mode == "get" || mode == "pull") && argc >= 5) return Get(argv[2], std::stoi(argv[3]), argv[4], argc > 5 ? argv[5] : "");
  std::fprintf(stderr,
               "usage: bench_quic serve ADDR PORT KEY.pem CERT.der [CONTROLLER]\n"
               "       bench_quic get ADDR PORT /<bytes> [CONTROLLER]\n"
               "       bench_quic pull ADDR PORT <bytes> [CONTROLLER]\n");
  return 2;
}

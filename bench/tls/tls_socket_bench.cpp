// The engine's TLS connections (component/tls UClient and UServer over the
// engine's TCP connections) against OpenSSL over plain blocking sockets, on
// loopback, with the OpenSSL pair measured in the same run:
//   Handshake: TCP connect, TLS 1.3 handshake (X25519, AES-128-GCM, an
//              ECDSA P-256 certificate, no tickets, no certificate checks),
//              then one byte from the server, so both sides are done.
//   Bulk:      one established connection; each iteration the sender
//              writes 4 MiB in 1 MiB writes and the receiver answers one
//              byte when it has all of it. sender_server says which end of
//              the handshake sends.
// Each row also counts the process's CPU time per iteration (cpu_us), both
// ends together. run_socket.sh runs the bulk rows under strace to count bytes per write
// system call of the sending side.
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <future>
#include <memory>
#include <thread>
#include <vector>

#include <boost/asio.hpp>

#include "bench/conn_bytes.h"
#include "bench/support.h"
#include "bench/tls/engine_configs.h"
#include "bench/tls/pki.h"
#include "common/net/tcp.h"
#include "component/ca/keypair.h"
#include "component/tls/fingerprint.h"
#include "component/tls/uconn.h"
#include "lib/runtime/runtime.h"

namespace {

namespace asio = boost::asio;
namespace net = tarvok::common::net;
namespace ctls = tarvok::component::tls;
namespace ltls = tarvok::lib::tls;

constexpr size_t kWrite = 1 << 20;
constexpr size_t kPerIteration = 4 << 20;

tarvok::lib::runtime::Runtime& Pool() { return tarvok::bench::StartedRuntime(2); }

using tarvok::bench::Run;

using tarvok::bench::OurClientCfg;
using tarvok::bench::OurServerCfg;

using tarvok::bench::OpenSSLCtx;

SSL_CTX* ClientCtx() {
  static SSL_CTX* c = OpenSSLCtx(false);
  return c;
}
SSL_CTX* ServerCtx() {
  static SSL_CTX* c = OpenSSLCtx(true);
  return c;
}

int ListenFd(uint16_t* port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  listen(fd, 128);
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  *port = ntohs(a.sin_port);
  return fd;
}

int DialFd(uint16_t port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// CPU time of the whole process (every thread, both ends), in
// microseconds: a handshake's wall time on a busy machine is mostly waiting
// for threads to be scheduled, its CPU time is not.
double ProcessCPUMicros() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  auto us = [](const timeval& t) { return static_cast<double>(t.tv_sec) * 1e6 + static_cast<double>(t.tv_usec); };
  return us(u.ru_utime) + us(u.ru_stime);
}

// --- one established end, ours or OpenSSL's --------------------------------

class End {
 public:
  virtual ~End() = default;
  // Sends n bytes in writes of kWrite.
  virtual bool Send(size_t n) = 0;
  // Receives exactly n bytes.
  virtual bool Receive(size_t n) = 0;
  virtual void Close() = 0;
};

class OpenSSLEnd final : public End {
 public:
  OpenSSLEnd(SSL* ssl, int fd) : ssl_(ssl), fd_(fd), buf_(1 << 18) {}
  ~OpenSSLEnd() override { Close(); }
  bool Send(size_t n) override {
    static const std::vector<uint8_t> data(kWrite, 0x5a);
    while (n > 0) {
      size_t chunk = std::min(n, data.size());
      if (SSL_write(ssl_, data.data(), static_cast<int>(chunk)) <= 0) return false;
      n -= chunk;
    }
    return true;
  }
  bool Receive(size_t n) override {
    while (n > 0) {
      int got = SSL_read(ssl_, buf_.data(), static_cast<int>(std::min(n, buf_.size())));
      if (got <= 0) return false;
      n -= static_cast<size_t>(got);
    }
    return true;
  }
  void Close() override {
    if (ssl_) {
      SSL_free(ssl_);
      ssl_ = nullptr;
    }
    if (fd_ >= 0) {
      close(fd_);
      fd_ = -1;
    }
  }

 private:
  SSL* ssl_;
  int fd_;
  std::vector<uint8_t> buf_;
};

class OurEnd final : public End {
 public:
  explicit OurEnd(std::shared_ptr<ctls::UConn> c) : c_(std::move(c)), ex_(c_->Executor()) {}
  ~OurEnd() override { Close(); }
  bool Send(size_t n) override { return Run(ex_, tarvok::bench::SendBytes(c_, n)); }
  bool Receive(size_t n) override { return Run(ex_, tarvok::bench::ReceiveBytes(c_, n)); }
  void Close() override {
    if (c_) {
      (void)c_->Close();
      c_.reset();
    }
  }

 private:
  std::shared_ptr<ctls::UConn> c_;
  asio::any_io_executor ex_;
};

// --- handshakes --------------------------------------------------------------

// OpenSSL writes each record with its own write(2) call: without
// TCP_NODELAY, Nagle's algorithm holds every record shorter than loopback's
// 64 KiB segment until the previous one is acknowledged, which caps a
// stream at a fraction of what OpenSSL does. Servers built on OpenSSL turn
// it on, so the baseline does too.
std::unique_ptr<End> OpenSSLHandshake(int fd, bool server) {
  if (fd < 0) return nullptr;
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  SSL* ssl = SSL_new(server ? ServerCtx() : ClientCtx());
  SSL_set_fd(ssl, fd);
  int rc;
  if (server) {
    rc = SSL_accept(ssl);
  } else {
    SSL_set_tlsext_host_name(ssl, "bench.test");
    rc = SSL_connect(ssl);
  }
  auto end = std::make_unique<OpenSSLEnd>(ssl, fd);
  if (rc != 1) {
    ERR_clear_error();
    return nullptr;
  }
  return end;
}

asio::awaitable<std::shared_ptr<ctls::UConn>> OursShake(std::shared_ptr<net::Conn> raw, bool server) {
  auto made = server ? ctls::NewUServer(raw, OurServerCfg()) : ctls::UClient(raw, OurClientCfg(), {});
  if (!made) co_return nullptr;
  auto c = *made;
  auto handshake = c->Handshake({});
  auto shook = co_await std::move(handshake);
  if (!shook) {
    (void)c->Close();
    co_return nullptr;
  }
  co_return c;
}

asio::awaitable<std::shared_ptr<ctls::UConn>> OursDial(uint16_t port) {
  auto ex = co_await asio::this_coro::executor;
  auto dialing = net::DialTCP(ex, net::Address::IP("tcp", "127.0.0.1", port));
  auto raw = co_await std::move(dialing);
  if (!raw) co_return nullptr;
  auto shaking = OursShake(*raw, false);
  co_return co_await std::move(shaking);
}

asio::awaitable<std::shared_ptr<ctls::UConn>> OursAccept(std::shared_ptr<net::Listener> ln) {
  auto accepting = ln->Accept();
  auto raw = co_await std::move(accepting);
  if (!raw) co_return nullptr;
  auto shaking = OursShake(*raw, true);
  co_return co_await std::move(shaking);
}

// A listening server of either kind that hands out its established ends.
class Server {
 public:
  explicit Server(bool ours) : ours_(ours) {
    if (ours_) {
      ln_ = *net::ListenTCP(Pool().Executor(1), net::Address::IP("tcp", "127.0.0.1", 0));
      port_ = ln_->Addr().Port();
    } else {
      fd_ = ListenFd(&port_);
    }
  }
  ~Server() {
    if (ln_) (void)ln_->Close();
    if (fd_ >= 0) close(fd_);
  }
  uint16_t Port() const { return port_; }
  const std::shared_ptr<net::Listener>& Listener() const { return ln_; }
  // Ends an accept in progress and every later one.
  void Stop() {
    if (ln_) (void)ln_->Close();
    if (fd_ >= 0) shutdown(fd_, SHUT_RDWR);
  }
  // Accepts one connection: in the background, or when the result is
  // asked for (the serving thread's own accept).
  std::future<std::unique_ptr<End>> Accept(bool background = true) {
    if (ours_) {
      auto accepted = asio::co_spawn(Pool().Executor(1), OursAccept(ln_), asio::use_future);
      return std::async(std::launch::deferred, [f = std::move(accepted)]() mutable -> std::unique_ptr<End> {
        auto c = f.get();
        if (!c) return nullptr;
        return std::make_unique<OurEnd>(std::move(c));
      });
    }
    int lfd = fd_;
    return std::async(background ? std::launch::async : std::launch::deferred, [lfd] {
      int fd = accept(lfd, nullptr, nullptr);
      return fd < 0 ? nullptr : OpenSSLHandshake(fd, true);
    });
  }

 private:
  bool ours_;
  std::shared_ptr<net::Listener> ln_;
  int fd_ = -1;
  uint16_t port_ = 0;
};

std::unique_ptr<End> Dial(bool ours, uint16_t port) {
  if (!ours) return OpenSSLHandshake(DialFd(port), false);
  auto c = Run(Pool().Executor(0), OursDial(port));
  if (!c) return nullptr;
  return std::make_unique<OurEnd>(std::move(c));
}

// Serves handshakes one after another: accept, shake, one byte, wait for
// the client to close. OpenSSL's on a thread of its own with blocking
// calls; ours as one coroutine on its worker, so neither side pays for
// hops between threads that a server of its kind would not make.
void ServeHandshakes(Server* server, std::atomic<bool>* stop) {
  while (!stop->load()) {
    auto end = server->Accept(false).get();
    if (!end) continue;
    if (!end->Send(1)) continue;
    (void)end->Receive(1);  // fails when the client closes
  }
}

asio::awaitable<void> OursServeHandshakes(std::shared_ptr<net::Listener> ln) {
  for (;;) {
    auto accepting = ln->Accept();
    auto raw = co_await std::move(accepting);
    if (!raw) co_return;
    auto shaking = OursShake(*raw, true);
    auto c = co_await std::move(shaking);
    if (!c) continue;
    auto sending = tarvok::bench::SendBytes(c, 1);
    if (co_await std::move(sending)) {
      auto waiting = tarvok::bench::ReceiveBytes(c, 1);
      (void)co_await std::move(waiting);
    }
    (void)c->Close();
  }
}

// One client handshake of ours in one coroutine: dial, shake, the byte.
asio::awaitable<bool> OursHandshakeOnce(uint16_t port) {
  auto dialing = OursDial(port);
  auto c = co_await std::move(dialing);
  if (!c) co_return false;
  auto receiving = tarvok::bench::ReceiveBytes(c, 1);
  bool ok = co_await std::move(receiving);
  (void)c->Close();
  co_return ok;
}

bool HandshakeOnce(bool ours, uint16_t port) {
  if (ours) return Run(Pool().Executor(0), OursHandshakeOnce(port));
  auto c = Dial(false, port);
  return c && c->Receive(1);
}

void BM_SocketHandshake(benchmark::State& state) {
  bool client_ours = state.range(0) == 0;
  bool server_ours = state.range(1) == 0;
  Server server(server_ours);
  std::atomic<bool> stop{false};
  std::thread serving;
  std::future<void> served;
  if (server_ours) {
    served = asio::co_spawn(Pool().Executor(1), OursServeHandshakes(server.Listener()), asio::use_future);
  } else {
    serving = std::thread(ServeHandshakes, &server, &stop);
  }
  double cpu_start = ProcessCPUMicros();
  for (auto _ : state) {
    if (!HandshakeOnce(client_ours, server.Port())) {
      state.SkipWithError("handshake failed");
      break;
    }
  }
  state.counters["cpu_us"] =
      benchmark::Counter(ProcessCPUMicros() - cpu_start, benchmark::Counter::kAvgIterations);
  stop = true;
  server.Stop();
  if (serving.joinable()) serving.join();
  if (served.valid()) served.get();
  state.SetItemsProcessed(state.iterations());
}
// Args: client (0 ours, 1 OpenSSL), server (0 ours, 1 OpenSSL).
BENCHMARK(BM_SocketHandshake)
    ->ArgNames({"client_openssl", "server_openssl"})
    ->Args({0, 0})
    ->Args({0, 1})
    ->Args({1, 0})
    ->Args({1, 1})
    ->UseRealTime();

void BM_SocketBulk(benchmark::State& state) {
  bool client_ours = state.range(0) == 0;
  bool server_ours = state.range(1) == 0;
  bool sender_server = state.range(2) == 1;
  Server server(server_ours);
  auto accepted = server.Accept();
  auto client = Dial(client_ours, server.Port());
  auto served = accepted.get();
  if (!client || !served) {
    state.SkipWithError("handshake failed");
    return;
  }
  End* sender = sender_server ? served.get() : client.get();
  End* receiver = sender_server ? client.get() : served.get();
  size_t rounds = 0;
  // The receiver runs on its own thread for every kind, so both ends always
  // work at once; it answers each 4 MiB until the sender's end closes.
  std::thread receiving([receiver] {
    while (receiver->Receive(kPerIteration) && receiver->Send(1)) {
    }
  });
  double cpu_start = ProcessCPUMicros();
  for (auto _ : state) {
    if (!sender->Send(kPerIteration) || !sender->Receive(1)) {
      state.SkipWithError("transfer failed");
      break;
    }
    ++rounds;
  }
  state.counters["cpu_us"] =
      benchmark::Counter(ProcessCPUMicros() - cpu_start, benchmark::Counter::kAvgIterations);
  // The receiver's thread may still be reading: close the sender's end
  // first, which ends that read, and the receiver's only after the join.
  sender->Close();
  receiving.join();
  receiver->Close();
  state.SetBytesProcessed(static_cast<int64_t>(rounds * kPerIteration));
}
// Args: client, server (0 ours, 1 OpenSSL), sender (0 client, 1 server).
BENCHMARK(BM_SocketBulk)
    ->ArgNames({"client_openssl", "server_openssl", "sender_server"})
    ->Args({0, 0, 0})
    ->Args({0, 1, 0})
    ->Args({1, 0, 0})
    ->Args({1, 1, 0})
    ->Args({0, 0, 1})
    ->Args({0, 1, 1})
    ->Args({1, 0, 1})
    ->Args({1, 1, 1})
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();

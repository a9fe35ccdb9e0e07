// Inbound front-end benchmark: SOCKS5 CONNECT through a local proxy to a
// loopback origin, against the same origin reached directly, all in one run.
//
//   bench_inbound                              our mixed port in this process
//   bench_inbound --serve=127.0.0.1:7890       only serve our mixed port (to
//                                              be measured from another run)
//   bench_inbound --serve-sniff=127.0.0.1:7890 the same with TLS sniffing on
//   bench_inbound --target=NAME=HOST:PORT[@PID[+PID...]] ... [--baseline=NAME] [--echo=tls]
//                 [--dest-host=NAME] [--origin=IP] [--stream-mib=N]
//                                              the named SOCKS5 ports; PID is
//                                              the proxy process whose
//                                              memory and CPU per short
//                                              connection are measured, with
//                                              its descendants (a chain of
//                                              processes: the sum of them)
//
// Per target: one-stream and 16-stream download throughput, one-stream
// upload throughput, the rate of
// short connections (handshake, a 64-byte request, a 1 KiB reply, close)
// from 8 client threads (--rate-threads=N) with their median
// connect-to-reply time (with --rate-per-sec=R the threads together start R
// connections a second on a fixed schedule instead of each one right after
// the last, so that proxies of different speeds are compared at one load),
// and the proportional set size that each idle relayed connection adds to the
// proxy process and its children (measured first, on the fresh proxy). The client and the origin use plain
// blocking sockets, so every proxy is measured with the same load. A ratio
// table against the direct path and the baseline target closes the output.
// Every throughput, upload and connection-rate run also reports steal_pct,
// the share of the machine's CPU time that a virtual host ran elsewhere
// while it lasted.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/core.h>

#include "bench/inbound/serve.h"

namespace {

using Clock = std::chrono::steady_clock;

// --stream-mib=N sets both to N MiB, for paths too slow for the defaults
// (a KCP link runs at a few MiB/s).
uint64_t g_stream_bytes = 512ull << 20;  // one stream, per iteration
uint64_t g_parallel_bytes = 64ull << 20;  // each of 16 streams
int g_rate_threads = 8;  // --rate-threads=N
double g_rate_per_sec = 0;  // --rate-per-sec=R; 0: as fast as each thread can
int g_idle_conns = 2000;

struct Target {
  std::string name;
  uint32_t ip = 0;  // host order
  uint16_t port = 0;
  pid_t pid = 0;    // 0: no process to measure
  std::vector<pid_t> more_pids;  // further processes of a chain, summed with pid
  bool direct = false;
  // Results of the last (longest) run of each benchmark.
  double tput1 = 0, tput16 = 0, rate = 0, idle_bytes = -1, up1 = 0;
  // CPU seconds the target's processes spent per GiB moved by the last
  // throughput runs (-1: not measured).
  double cpu_per_gib1 = -1, cpu_per_gib16 = -1;
  std::atomic<uint64_t> conns{0};
  Clock::time_point rate_start;
  // CPU per connection of the last connection-rate run (microseconds; -1:
  // not measured).
  double cpu_per_conn = -1;
  // Connect-to-reply times of the last connection-rate run, in microseconds.
  std::mutex latency_mu;
  std::vector<double> latencies;
};

[[noreturn]] void Die(const std::string& what) {
  std::fprintf(stderr, "bench_inbound: %s: %s\n", what.c_str(), std::strerror(errno));
  std::exit(1);
}

sockaddr_in Sock(uint32_t ip, uint16_t port) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(ip);
  sa.sin_port = htons(port);
  return sa;
}

bool ReadFull(int fd, void* p, size_t n) {
  auto* b = static_cast<char*>(p);
  while (n > 0) {
    ssize_t r = read(fd, b, n);
    if (r <= 0) {
      if (r < 0 && errno == EINTR) continue;
      return false;
    }
    b += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}

bool WriteFull(int fd, const void* p, size_t n) {
  const auto* b = static_cast<const char*>(p);
  while (n > 0) {
    ssize_t r = write(fd, b, n);
    if (r <= 0) {
      if (r < 0 && errno == EINTR) continue;
      return false;
    }
    b += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}

// --- the origin ---------------------------------------------------------------

// Where the origins listen and what the proxies are asked for: 127.0.0.1,
// or with --origin=IP an address of this host that the proxies reach
// another way (through a tunnel).
uint32_t g_origin_ip = INADDR_LOOPBACK;  // host order

int ListenLoopback() {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  auto sa = Sock(g_origin_ip, 0);
  if (bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || listen(fd, 4096) != 0) {
    Die("origin listen");
  }
  return fd;
}

uint16_t PortOf(int fd) {
  sockaddr_in sa{};
  socklen_t len = sizeof sa;
  getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  return ntohs(sa.sin_port);
}

// Echoes every byte on every connection: one epoll thread, so thousands of
// idle connections cost it nothing.
// The reply of the short-connection run's origin.
constexpr size_t kRateReply = 1024;

// Echoes what it reads; with answer_once it answers the first read with
// kRateReply bytes instead and closes first, so that the origin, not a
// proxy's outgoing socket, keeps the closed connection's TIME_WAIT entry and
// a long run does not use up the loopback's ephemeral ports.
uint16_t StartEcho(bool answer_once = false) {
  int lfd = ListenLoopback();
  std::thread([lfd, answer_once] {
    static const std::vector<char> reply(kRateReply, 'r');
    int ep = epoll_create1(EPOLL_CLOEXEC);
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.fd = lfd;
    epoll_ctl(ep, EPOLL_CTL_ADD, lfd, &ev);
    std::vector<epoll_event> evs(256);
    char buf[4096];
    for (;;) {
      int n = epoll_wait(ep, evs.data(), static_cast<int>(evs.size()), -1);
      for (int i = 0; i < n; ++i) {
        int fd = evs[i].data.fd;
        if (fd == lfd) {
          int c = accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
          if (c < 0) continue;
          int one = 1;
          setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
          epoll_event cev{};
          cev.events = EPOLLIN;
          cev.data.fd = c;
          epoll_ctl(ep, EPOLL_CTL_ADD, c, &cev);
          continue;
        }
        ssize_t r = read(fd, buf, sizeof buf);
        if (answer_once) {
          if (r > 0) (void)WriteFull(fd, reply.data(), reply.size());
          epoll_ctl(ep, EPOLL_CTL_DEL, fd, nullptr);
          close(fd);
          continue;
        }
        if (r <= 0 || !WriteFull(fd, buf, static_cast<size_t>(r))) {
          epoll_ctl(ep, EPOLL_CTL_DEL, fd, nullptr);
          close(fd);
        }
      }
    }
  }).detach();
  return PortOf(lfd);
}

// Serves every connection to a fresh loopback port on a thread of its own,
// closing it after serve returns.
uint16_t ServeEach(void (*serve)(int)) {
  int lfd = ListenLoopback();
  std::thread([lfd, serve] {
    for (;;) {
      int c = accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      std::thread([c, serve] {
        serve(c);
        close(c);
      }).detach();
    }
  }).detach();
  return PortOf(lfd);
}

// Sends as many bytes as the client asks for (8 bytes, big-endian), then
// waits for the client to close.
uint16_t StartSource() {
  return ServeEach([](int c) {
    static const std::vector<char> block(256 << 10, 'x');
    uint8_t req[8];
    if (ReadFull(c, req, sizeof req)) {
      uint64_t n = 0;
      for (uint8_t b : req) n = n << 8 | b;
      while (n > 0) {
        size_t take = static_cast<size_t>(std::min<uint64_t>(n, block.size()));
        if (!WriteFull(c, block.data(), take)) break;
        n -= take;
      }
      char sink;
      while (read(c, &sink, 1) > 0) {
      }
    }
  });
}

// Reads as many bytes as the client announces (8 bytes, big-endian), then
// answers one byte so the client knows every byte crossed.
uint16_t StartSink() {
  return ServeEach([](int c) {
    std::vector<char> buf(256 << 10);
    uint8_t req[8];
    if (ReadFull(c, req, sizeof req)) {
      uint64_t n = 0;
      for (uint8_t b : req) n = n << 8 | b;
      while (n > 0) {
        ssize_t r = read(c, buf.data(), std::min<uint64_t>(n, buf.size()));
        if (r <= 0) break;
        n -= static_cast<uint64_t>(r);
      }
      if (n == 0) (void)WriteFull(c, "k", 1);
    }
  });
}

uint16_t g_echo_port = 0;
uint16_t g_once_port = 0;
uint16_t g_source_port = 0;
uint16_t g_sink_port = 0;

// --- the client ---------------------------------------------------------------

// With --dest-host=NAME the proxies are asked for NAME:port instead of
// 127.0.0.1:port (NAME must lead each of them to 127.0.0.1), so that their
// domain rules have a name to walk.
std::string g_dest_host;

// A connection to 127.0.0.1:dst_port through t (SOCKS5, no authentication);
// -1 on any failure.
int Open(const Target& t, uint16_t dst_port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  auto sa = t.direct ? Sock(g_origin_ip, dst_port) : Sock(t.ip, t.port);
  if (connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    close(fd);
    return -1;
  }
  if (t.direct) return fd;
  const uint8_t hello[] = {5, 1, 0};
  uint8_t reply[32];
  std::vector<uint8_t> req = {5, 1, 0, 1, static_cast<uint8_t>(g_origin_ip >> 24), static_cast<uint8_t>(g_origin_ip >> 16),
                              static_cast<uint8_t>(g_origin_ip >> 8), static_cast<uint8_t>(g_origin_ip)};
  if (!g_dest_host.empty()) {
    req = {5, 1, 0, 3, static_cast<uint8_t>(g_dest_host.size())};
    req.insert(req.end(), g_dest_host.begin(), g_dest_host.end());
  }
  req.push_back(static_cast<uint8_t>(dst_port >> 8));
  req.push_back(static_cast<uint8_t>(dst_port));
  bool ok = WriteFull(fd, hello, sizeof hello) && ReadFull(fd, reply, 2) && reply[1] == 0 &&
            WriteFull(fd, req.data(), req.size()) && ReadFull(fd, reply, 4) && reply[1] == 0;
  if (ok) {
    size_t rest = reply[3] == 1 ? 6 : reply[3] == 4 ? 18 : 0;
    if (reply[3] == 3) ok = ReadFull(fd, reply, 1) && (rest = reply[0] + 2u, true);
    ok = ok && rest > 0 && rest <= sizeof reply && ReadFull(fd, reply, rest);
  }
  if (!ok) {
    close(fd);
    return -1;
  }
  return fd;
}

// What each short connection sends and reads back: "ping", or with
// --echo=tls a TLS ClientHello record naming bench.test, so that a sniffing
// proxy has a server name to find.
std::string g_echo_payload = "ping";
// The short-connection run's request.
std::string g_rate_request(64, 'q');

std::string ClientHelloRecord() {
  const std::string name = "bench.test";
  std::string body = {3, 3};
  body.append(32, '\x11');      // random
  body += '\x20';
  body.append(32, '\x22');      // session id
  body += std::string("\x00\x02\x13\x01\x01\x00", 6);
  std::string sni;
  auto put16 = [](std::string& b, size_t v) {
    b += static_cast<char>(v >> 8);
    b += static_cast<char>(v);
  };
  put16(sni, name.size() + 3);
  sni += '\x00';
  put16(sni, name.size());
  sni += name;
  std::string ext;
  put16(ext, 0);
  put16(ext, sni.size());
  ext += sni;
  put16(body, ext.size());
  body += ext;
  std::string msg = {1, 0, static_cast<char>(body.size() >> 8), static_cast<char>(body.size())};
  msg += body;
  std::string rec = {22, 3, 1};
  put16(rec, msg.size());
  return rec + msg;
}

// One request and its reply from the answer-once origin, then a close
// without TIME_WAIT on the client's side.
bool RequestOnce(int fd) {
  std::vector<char> buf(kRateReply);
  bool ok = WriteFull(fd, g_rate_request.data(), g_rate_request.size()) &&
            ReadFull(fd, buf.data(), buf.size());
  linger no_linger{1, 0};
  setsockopt(fd, SOL_SOCKET, SO_LINGER, &no_linger, sizeof no_linger);
  return ok;
}

bool EchoOnce(int fd) {
  const std::string& p = g_echo_payload;
  std::vector<char> buf(p.size());
  return WriteFull(fd, p.data(), p.size()) && ReadFull(fd, buf.data(), buf.size()) &&
         std::memcmp(buf.data(), p.data(), p.size()) == 0;
}

// Downloads n bytes through one connection.
bool Download(const Target& t, uint64_t n) {
  int fd = Open(t, g_source_port);
  if (fd < 0) return false;
  uint8_t req[8];
  for (int i = 0; i < 8; ++i) req[i] = static_cast<uint8_t>(n >> (56 - 8 * i));
  bool ok = WriteFull(fd, req, sizeof req);
  std::vector<char> buf(256 << 10);
  while (ok && n > 0) {
    ssize_t r = read(fd, buf.data(), std::min<uint64_t>(n, buf.size()));
    if (r <= 0) {
      ok = false;
      break;
    }
    n -= static_cast<uint64_t>(r);
  }
  close(fd);
  return ok;
}

bool Upload(const Target& t, uint64_t n) {
  int fd = Open(t, g_sink_port);
  if (fd < 0) return false;
  uint8_t req[8];
  for (int i = 0; i < 8; ++i) req[i] = static_cast<uint8_t>(n >> (56 - 8 * i));
  bool ok = WriteFull(fd, req, sizeof req);
  static const std::vector<char> block(256 << 10, 'x');
  while (ok && n > 0) {
    size_t take = static_cast<size_t>(std::min<uint64_t>(n, block.size()));
    ok = WriteFull(fd, block.data(), take);
    n -= take;
  }
  char ack = 0;
  ok = ok && ReadFull(fd, &ack, 1) && ack == 'k';
  close(fd);
  return ok;
}

// The machine's CPU time so far, all of it and the part the virtual host
// ran elsewhere (steal), in clock ticks from /proc/stat. A run with much
// steal measures the host's other guests as much as the targets, so every
// run reports its share.
struct HostTicks {
  unsigned long long steal = 0;
  unsigned long long total = 0;
};

HostTicks ReadHostTicks() {
  HostTicks h;
  std::ifstream stat("/proc/stat");
  std::string cpu;
  stat >> cpu;
  // user nice system idle iowait irq softirq steal
  for (int i = 0; i < 8; ++i) {
    unsigned long long v = 0;
    if (!(stat >> v)) return {};
    h.total += v;
    if (i == 7) h.steal = v;
  }
  return h;
}

void ReportSteal(benchmark::State& state, const HostTicks& before) {
  const HostTicks after = ReadHostTicks();
  if (after.total > before.total) {
    state.counters["steal_pct"] =
        100.0 * static_cast<double>(after.steal - before.steal) / static_cast<double>(after.total - before.total);
  }
}

// One stream client to origin: the proxy's receive path of the client side.
void BM_Upload(benchmark::State& state, Target* t) {
  uint64_t total = 0;
  const HostTicks host_before = ReadHostTicks();
  auto start = Clock::now();
  for (auto _ : state) {
    if (!Upload(*t, g_stream_bytes)) {
      state.SkipWithError("upload failed");
      return;
    }
    total += g_stream_bytes;
  }
  double secs = std::chrono::duration<double>(Clock::now() - start).count();
  state.SetBytesProcessed(static_cast<int64_t>(total));
  t->up1 = static_cast<double>(total) / secs;
  ReportSteal(state, host_before);
}

// CPU time (µs) and context switches (voluntary and involuntary, over all
// threads) that a process has used so far; zeros for a process that is gone.
struct ProcessCost {
  double cpu_us = 0;
  double switches = 0;
};
ProcessCost CostOf(const Target& t);

void BM_Throughput(benchmark::State& state, Target* t) {
  const int streams = static_cast<int>(state.range(0));
  const uint64_t each = streams == 1 ? g_stream_bytes : g_parallel_bytes;
  uint64_t total = 0;
  const ProcessCost cost_before = CostOf(*t);
  const HostTicks host_before = ReadHostTicks();
  auto start = Clock::now();
  for (auto _ : state) {
    std::atomic<bool> ok{true};
    std::vector<std::thread> ts;
    for (int i = 0; i < streams; ++i) {
      ts.emplace_back([&] {
        if (!Download(*t, each)) ok = false;
      });
    }
    for (auto& th : ts) th.join();
    if (!ok) {
      state.SkipWithError("download failed");
      return;
    }
    total += each * static_cast<uint64_t>(streams);
  }
  double secs = std::chrono::duration<double>(Clock::now() - start).count();
  state.SetBytesProcessed(static_cast<int64_t>(total));
  (streams == 1 ? t->tput1 : t->tput16) = static_cast<double>(total) / secs;
  if (t->pid != 0 && total > 0) {
    double per_gib = (CostOf(*t).cpu_us - cost_before.cpu_us) / 1e6 /
                     (static_cast<double>(total) / static_cast<double>(1ull << 30));
    (streams == 1 ? t->cpu_per_gib1 : t->cpu_per_gib16) = per_gib;
    state.counters["cpu_s_per_gib"] = per_gib;
  }
  ReportSteal(state, host_before);
}

// pid and every descendant (dante serves from child processes, and a
// pair's scripts start both of its processes under one).
std::vector<pid_t> ProcessTree(pid_t root) {
  std::map<pid_t, pid_t> parent;
  for (const auto& e : std::filesystem::directory_iterator("/proc")) {
    pid_t p = static_cast<pid_t>(std::atol(e.path().filename().c_str()));
    if (p <= 0) continue;
    std::ifstream f(e.path() / "stat");
    std::string line;
    if (!std::getline(f, line)) continue;
    auto close_paren = line.rfind(')');
    if (close_paren == std::string::npos) continue;
    char state_char;
    pid_t pp = 0;
    if (std::sscanf(line.c_str() + close_paren + 1, " %c %d", &state_char, &pp) == 2) parent[p] = pp;
  }
  std::vector<pid_t> out;
  for (const auto& [p, pp] : parent) {
    for (pid_t q = p; q > 1; q = parent.count(q) ? parent[q] : 0) {
      if (q == root) {
        out.push_back(p);
        break;
      }
    }
  }
  return out;
}

// Proportional set size of pid and every descendant, in bytes.
double PssTree(pid_t root) {
  double total = 0;
  for (pid_t p : ProcessTree(root)) {
    std::ifstream f(fmt::format("/proc/{}/smaps_rollup", p));
    std::string key;
    double kb = 0;
    while (f >> key) {
      if (key == "Pss:") {
        f >> kb;
        total += kb * 1024;
        break;
      }
      f.ignore(1 << 20, '\n');
    }
  }
  return total;
}

ProcessCost CostOf(pid_t pid) {
  ProcessCost c;
  std::ifstream stat(fmt::format("/proc/{}/stat", pid));
  std::string line;
  if (!std::getline(stat, line)) return c;
  auto close_paren = line.rfind(')');
  if (close_paren == std::string::npos) return c;
  // Fields after the name: state is the 3rd of the line, utime the 14th.
  std::istringstream fields(line.substr(close_paren + 2));
  std::string field;
  unsigned long long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && fields >> field; ++i) {
    if (i == 14) utime = std::stoull(field);
    if (i == 15) stime = std::stoull(field);
  }
  c.cpu_us = static_cast<double>(utime + stime) * 1e6 / static_cast<double>(sysconf(_SC_CLK_TCK));
  std::error_code ec;
  for (const auto& task :
       std::filesystem::directory_iterator(fmt::format("/proc/{}/task", pid), ec)) {
    std::ifstream status(task.path() / "status");
    while (std::getline(status, line)) {
      if (line.rfind("voluntary_ctxt_switches:", 0) == 0 ||
          line.rfind("nonvoluntary_ctxt_switches:", 0) == 0) {
        c.switches += std::atof(line.c_str() + line.find(':') + 1);
      }
    }
  }
  return c;
}
// The target's processes and their descendants (a pair started under one
// shell, a core under its corectl).
ProcessCost CostOf(const Target& t) {
  ProcessCost sum;
  if (t.pid == 0) return sum;
  std::vector<pid_t> roots{t.pid};
  roots.insert(roots.end(), t.more_pids.begin(), t.more_pids.end());
  for (pid_t root : roots) {
    for (pid_t p : ProcessTree(root)) {
      auto c = CostOf(p);
      sum.cpu_us += c.cpu_us;
      sum.switches += c.switches;
    }
  }
  return sum;
}

void BM_ConnRate(benchmark::State& state, Target* t) {
  ProcessCost cost_before;
  HostTicks host_before;
  if (state.thread_index() == 0) {
    cost_before = CostOf(*t);
    host_before = ReadHostTicks();
    t->conns = 0;
    t->rate_start = Clock::now();
    std::lock_guard lock(t->latency_mu);
    t->latencies.clear();
  }
  std::vector<double> mine;
  // A paced thread starts its connections on a fixed schedule, offset from
  // the other threads', and starts the next one at once when a slow connection
  // made it late.
  const auto interval = std::chrono::duration_cast<Clock::duration>(
      std::chrono::duration<double>(g_rate_per_sec > 0 ? state.threads() / g_rate_per_sec : 0));
  auto next = Clock::now() + interval * state.thread_index() / state.threads();
  for (auto _ : state) {
    if (g_rate_per_sec > 0) {
      std::this_thread::sleep_until(next);
      next += interval;
    }
    auto start = Clock::now();
    int fd = Open(*t, g_once_port);
    if (fd < 0 || !RequestOnce(fd)) {
      if (fd >= 0) close(fd);
      state.SkipWithError("connection failed");
      break;
    }
    mine.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    close(fd);
    t->conns.fetch_add(1, std::memory_order_relaxed);
  }
  {
    std::lock_guard lock(t->latency_mu);
    t->latencies.insert(t->latencies.end(), mine.begin(), mine.end());
  }
  state.SetItemsProcessed(state.iterations());
  if (state.thread_index() == 0) {
    double secs = std::chrono::duration<double>(Clock::now() - t->rate_start).count();
    t->rate = static_cast<double>(t->conns.load()) / secs;
    // What the proxy's processes spent per connection.
    auto cost_after = CostOf(*t);
    if (t->pid != 0 && t->conns.load() > 0) {
      double n = static_cast<double>(t->conns.load());
      t->cpu_per_conn = (cost_after.cpu_us - cost_before.cpu_us) / n;
      state.counters["cpu_us_per_conn"] = t->cpu_per_conn;
      state.counters["switches_per_conn"] = (cost_after.switches - cost_before.switches) / n;
    }
    ReportSteal(state, host_before);
  }
}

void BM_IdleMemory(benchmark::State& state, Target* t) {
  for (auto _ : state) {
    // One connection first, so lazily started parts are not counted.
    if (int fd = Open(*t, g_echo_port); fd >= 0) {
      EchoOnce(fd);
      close(fd);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    auto pss = [t] {
      double total = PssTree(t->pid);
      for (pid_t p : t->more_pids) total += PssTree(p);
      return total;
    };
    double before = pss();
    std::vector<int> fds;
    for (int i = 0; i < g_idle_conns; ++i) {
      int fd = Open(*t, g_echo_port);
      if (fd < 0 || !EchoOnce(fd)) {
        state.SkipWithError("connection failed");
        break;
      }
      fds.push_back(fd);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    double after = pss();
    if (!fds.empty()) t->idle_bytes = (after - before) / static_cast<double>(fds.size());
    state.counters["bytes_per_conn"] = t->idle_bytes;
    for (int fd : fds) close(fd);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
}

void RaiseFileLimit() {
  rlimit rl{};
  getrlimit(RLIMIT_NOFILE, &rl);
  rl.rlim_cur = rl.rlim_max;
  setrlimit(RLIMIT_NOFILE, &rl);
}

// NAME=HOST:PORT[@PID[+PID...]]
Target* ParseTarget(const std::string& text) {
  auto eq = text.find('=');
  auto colon = text.rfind(':');
  if (eq == std::string::npos || colon == std::string::npos || colon < eq) return nullptr;
  in_addr a{};
  if (inet_pton(AF_INET, text.substr(eq + 1, colon - eq - 1).c_str(), &a) != 1) return nullptr;
  auto* t = new Target;
  t->name = text.substr(0, eq);
  t->ip = ntohl(a.s_addr);
  auto at = text.find('@', colon);
  t->port = static_cast<uint16_t>(std::atoi(text.substr(colon + 1, at - colon - 1).c_str()));
  if (at != std::string::npos) {
    t->pid = static_cast<pid_t>(std::atoi(text.c_str() + at + 1));
    for (auto plus = text.find('+', at); plus != std::string::npos; plus = text.find('+', plus + 1)) {
      t->more_pids.push_back(static_cast<pid_t>(std::atoi(text.c_str() + plus + 1)));
    }
  }
  return t;
}

std::string Ratio(double a, double b) { return b > 0 && a > 0 ? fmt::format("{:.2f}", a / b) : "-"; }

void PrintSummary(const std::vector<Target*>& targets, const std::string& baseline) {
  const Target* direct = targets.front();
  const Target* base = nullptr;
  for (auto* t : targets) {
    if (t->name == baseline) base = t;
  }
  std::printf("\n| target | 1 stream (MiB/s) | 16 streams (MiB/s) | conn/s | p50 us | idle KiB/conn |"
              " 1 stream vs direct | 16 vs direct | 1 stream vs %s | 16 vs %s | conn/s vs %s |"
              " idle memory vs %s |\n|---|---|---|---|---|---|---|---|---|---|---|---|\n",
              baseline.c_str(), baseline.c_str(), baseline.c_str(), baseline.c_str());
  for (auto* t : targets) {
    std::string idle = t->idle_bytes >= 0 ? fmt::format("{:.1f}", t->idle_bytes / 1024) : "-";
    double p50 = 0;
    if (!t->latencies.empty()) {
      auto mid = t->latencies.begin() + t->latencies.size() / 2;
      std::nth_element(t->latencies.begin(), mid, t->latencies.end());
      p50 = *mid;
    }
    std::printf("| %s | %.0f | %.0f | %.0f | %.0f | %s | %s | %s | %s | %s | %s | %s |\n",
                t->name.c_str(), t->tput1 / (1 << 20), t->tput16 / (1 << 20), t->rate, p50,
                idle.c_str(),
                Ratio(t->tput1, direct->tput1).c_str(), Ratio(t->tput16, direct->tput16).c_str(),
                base ? Ratio(t->tput1, base->tput1).c_str() : "-",
                base ? Ratio(t->tput16, base->tput16).c_str() : "-",
                base ? Ratio(t->rate, base->rate).c_str() : "-",
                base && t->idle_bytes >= 0 ? Ratio(t->idle_bytes, base->idle_bytes).c_str() : "-");
  }
  std::printf("\n| target | upload 1 stream (MiB/s) | upload vs direct | upload vs %s |\n|---|---|---|---|\n",
              baseline.c_str());
  for (auto* t : targets) {
    std::printf("| %s | %.0f | %s | %s |\n", t->name.c_str(), t->up1 / (1 << 20),
                Ratio(t->up1, direct->up1).c_str(), base ? Ratio(t->up1, base->up1).c_str() : "-");
  }
  std::printf("\n| target | CPU s per GiB, 1 stream | 16 streams | 1 stream vs %s | 16 vs %s |\n"
              "|---|---|---|---|---|\n",
              baseline.c_str(), baseline.c_str());
  for (auto* t : targets) {
    if (t->cpu_per_gib1 < 0 && t->cpu_per_gib16 < 0) continue;
    auto cell = [](double v) { return v >= 0 ? fmt::format("{:.2f}", v) : std::string("-"); };
    std::printf("| %s | %s | %s | %s | %s |\n", t->name.c_str(), cell(t->cpu_per_gib1).c_str(),
                cell(t->cpu_per_gib16).c_str(),
                base ? Ratio(t->cpu_per_gib1, base->cpu_per_gib1).c_str() : "-",
                base ? Ratio(t->cpu_per_gib16, base->cpu_per_gib16).c_str() : "-");
  }
  std::printf("\n| target | CPU us per short connection (its processes) | CPU vs %s |\n|---|---|---|\n",
              baseline.c_str());
  for (auto* t : targets) {
    if (t->cpu_per_conn < 0) continue;
    std::printf("| %s | %.0f | %s |\n", t->name.c_str(), t->cpu_per_conn,
                base && base->cpu_per_conn >= 0 ? Ratio(t->cpu_per_conn, base->cpu_per_conn).c_str() : "-");
  }
}

}  // namespace

int main(int argc, char** argv) {
  RaiseFileLimit();
  std::vector<Target*> targets;
  auto* direct = new Target;
  direct->name = "direct";
  direct->direct = true;
  targets.push_back(direct);
  std::string baseline = "v2ray";
  std::vector<char*> rest{argv[0]};
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a.rfind("--serve=", 0) == 0 || a.rfind("--serve-sniff=", 0) == 0) {
      const bool sniff = a.rfind("--serve-sniff=", 0) == 0;
      auto addr = tarvok::bench::StartMixedToDirect(a.substr(a.find('=') + 1), sniff);
      std::printf("listening %s\n", addr.c_str());
      std::fflush(stdout);
      for (;;) pause();
    } else if (a.rfind("--target=", 0) == 0) {
      auto* t = ParseTarget(a.substr(9));
      if (t == nullptr) {
        std::fprintf(stderr, "bad --target %s (NAME=HOST:PORT[@PID[+PID...]])\n", a.c_str());
        return 2;
      }
      targets.push_back(t);
    } else if (a == "--echo=tls") {
      g_echo_payload = ClientHelloRecord();
      g_rate_request = g_echo_payload;
    } else if (a.rfind("--baseline=", 0) == 0) {
      baseline = a.substr(11);
    } else if (a.rfind("--rate-threads=", 0) == 0) {
      g_rate_threads = std::max(1, std::atoi(a.c_str() + 15));
    } else if (a.rfind("--rate-per-sec=", 0) == 0) {
      g_rate_per_sec = std::max(0.0, std::atof(a.c_str() + 15));
    } else if (a.rfind("--dest-host=", 0) == 0) {
      g_dest_host = a.substr(12);
    } else if (a.rfind("--stream-mib=", 0) == 0) {
      g_stream_bytes = g_parallel_bytes = std::max(1ull, std::strtoull(a.c_str() + 13, nullptr, 10)) << 20;
    } else if (a.rfind("--origin=", 0) == 0) {
      in_addr o{};
      if (inet_pton(AF_INET, a.c_str() + 9, &o) != 1) {
        std::fprintf(stderr, "bad --origin %s (an IPv4 address)\n", a.c_str());
        return 2;
      }
      g_origin_ip = ntohl(o.s_addr);
    } else if (a.rfind("--idle-conns=", 0) == 0) {
      g_idle_conns = std::atoi(a.c_str() + 13);
    } else {
      rest.push_back(argv[i]);
    }
  }
  if (targets.size() == 1) {
    auto addr = tarvok::bench::StartMixedToDirect("127.0.0.1:0");
    targets.push_back(ParseTarget("tarvok=" + addr + "@" + std::to_string(getpid())));
  }
  g_echo_port = StartEcho();
  g_once_port = StartEcho(true);
  g_source_port = StartSource();
  g_sink_port = StartSink();

  for (auto* t : targets) {
    // Memory first, while the proxy is fresh: memory that the other runs
    // leave in its allocator would otherwise hide what idle connections add.
    if (t->pid != 0) {
      benchmark::RegisterBenchmark((t->name + "/idle_memory").c_str(), BM_IdleMemory, t)
          ->Iterations(1)
          ->UseRealTime();
    }
    benchmark::RegisterBenchmark((t->name + "/throughput").c_str(), BM_Throughput, t)
        ->Arg(1)
        ->Arg(16)
        ->UseRealTime();
    benchmark::RegisterBenchmark((t->name + "/upload").c_str(), BM_Upload, t)->UseRealTime();
    benchmark::RegisterBenchmark((t->name + "/conn_rate").c_str(), BM_ConnRate, t)
        ->Threads(g_rate_threads)
        ->UseRealTime();
  }
  int rargc = static_cast<int>(rest.size());
  benchmark::Initialize(&rargc, rest.data());
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  PrintSummary(targets, baseline);
  return 0;
}

#include "common/testutil/peer.h"

#include <map>
#include <memory>
#include <mutex>
#include <unordered_set>
#include <utility>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>

extern char** environ;

namespace tarvok::common::testutil {

namespace fs = std::filesystem;

namespace {

sockaddr_in Loopback(uint16_t port, const char* host = "127.0.0.1") {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  inet_pton(AF_INET, host, &sa.sin_addr);
  return sa;
}

uint16_t AnyFreePort(int type) {
  int fd = socket(AF_INET, type | SOCK_CLOEXEC, 0);
  if (fd < 0) return 0;
  auto sa = Loopback(0);
  socklen_t len = sizeof sa;
  uint16_t port = 0;
  if (bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len) == 0) {
    port = ntohs(sa.sin_port);
  }
  close(fd);
  return port;
}

// The kernel hands out ports of its local range by itself: to a bind on
// port 0 and to every outgoing connection. A port drawn from there and
// released can be taken by any connection the machine makes (a parallel
// test's client, say) before the test's program binds it. So ports are drawn
// below that range, where only an explicit bind lands; the whole range is
// the fallback when nothing lies outside it.
std::pair<uint16_t, uint16_t> DrawRange() {
  unsigned low = 32768, high = 60999;
  std::ifstream range("/proc/sys/net/ipv4/ip_local_port_range");
  range >> low >> high;
  if (low > 12000) return {10000, static_cast<uint16_t>(low - 1)};
  if (high < 63000) return {static_cast<uint16_t>(high + 1), 65535};
  return {0, 0};
}

// Whether a socket of this type can be bound to 127.0.0.1:port; the socket
// stays open in *held when held is given.
bool Bindable(int type, uint16_t port, int* held = nullptr) {
  int fd = socket(AF_INET, type | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  auto sa = Loopback(port);
  const bool ok = bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
  if (ok && held != nullptr) {
    *held = fd;
  } else {
    close(fd);
  }
  return ok;
}

// A test that asks for several ports (two cores with a listener each) must
// never get one twice: the second listener would fail while a port check
// still found the first one listening. So no port is handed out twice in one
// process.
bool Claim(uint16_t port) {
  static std::mutex mu;
  static std::unordered_set<uint16_t> given;
  std::lock_guard lock(mu);
  return given.insert(port).second;
}

uint16_t Draw(uint16_t from, uint16_t to) {
  static std::mutex mu;
  static std::mt19937 gen{std::random_device{}()};
  std::lock_guard lock(mu);
  return std::uniform_int_distribution<unsigned>(from, to)(gen);
}

// A port free for TCP, for UDP, or for both at once.
uint16_t FreePort(bool tcp, bool udp) {
  const auto [from, to] = DrawRange();
  for (int attempt = 0; attempt < 256; ++attempt) {
    uint16_t port = 0;
    int held = -1;
    if (from == 0) {
      port = AnyFreePort(tcp ? SOCK_STREAM : SOCK_DGRAM);
      if (port == 0) return 0;
    } else {
      port = Draw(from, to);
    }
    // The TCP socket stays bound while the UDP one tries the same port.
    bool ok = !tcp || Bindable(SOCK_STREAM, port, &held);
    ok = ok && (!udp || Bindable(SOCK_DGRAM, port));
    if (held >= 0) close(held);
    if (ok && Claim(port)) return port;
  }
  return 0;
}

// Spawns argv in its own process group with the given descriptor for
// stdout, and for stderr too unless it keeps the test's own; -1 when it
// cannot start.
pid_t Spawn(const std::vector<std::string>& argv, int out_fd, const fs::path* log,
            bool merge_stderr = true) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  if (log != nullptr) {
    posix_spawn_file_actions_addopen(&fa, 1, log->c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  } else {
    posix_spawn_file_actions_adddup2(&fa, out_fd, 1);
  }
  if (merge_stderr) posix_spawn_file_actions_adddup2(&fa, 1, 2);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attr, 0);
  pid_t pid = -1;
  if (posix_spawnp(&pid, args[0], &fa, &attr, args.data(), environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  return pid;
}

}  // namespace

uint16_t FreeTCPPort() { return FreePort(true, false); }
uint16_t FreeUDPPort() { return FreePort(false, true); }
uint16_t FreeTCPAndUDPPort() { return FreePort(true, true); }

bool TCPPortOpen(uint16_t port, const char* host) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  auto sa = Loopback(port, host);
  bool ok = connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
  close(fd);
  return ok;
}

namespace {

// Whether the kernel's table of UDP sockets (/proc/net/udp, udp6) lists a
// socket bound to 127.0.0.1, ::1, a wildcard address or an IPv4-mapped one on
// port; nothing when neither table can be read.
std::optional<bool> ListedUDPPort(uint16_t port) {
  char want[8];
  snprintf(want, sizeof want, ":%04X", port);
  bool readable = false;
  for (const char* table : {"/proc/net/udp", "/proc/net/udp6"}) {
    std::ifstream in(table);
    if (!in) continue;
    readable = true;
    std::string line;
    std::getline(in, line);  // the column names
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string slot, local;
      fields >> slot >> local;
      const auto colon = local.rfind(':');
      if (colon == std::string::npos || local.compare(colon, std::string::npos, want) != 0) continue;
      const std::string addr = local.substr(0, colon);
      if (addr == "0100007F" || addr == "00000000" || addr == "00000000000000000000000000000000" ||
          addr == "00000000000000000000000001000000" || addr == "0000000000000000FFFF00000100007F") {
        return true;
      }
    }
  }
  if (!readable) return std::nullopt;
  return false;
}

}  // namespace

bool UDPPortBound(uint16_t port) {
  // Reading the table leaves the port alone: a probe that binds it holds the
  // port for a moment, and a program binding it just then fails to start.
  if (auto listed = ListedUDPPort(port)) return *listed;
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  auto sa = Loopback(port);
  bool bound = bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 && errno == EADDRINUSE;
  close(fd);
  return bound;
}

std::string FindProgram(std::string_view name) {
  std::string dirs = getenv("PATH") ? getenv("PATH") : "";
  dirs += ":/usr/sbin:/sbin:/usr/bin:/bin";
  std::stringstream ss(dirs);
  std::string dir;
  while (std::getline(ss, dir, ':')) {
    if (dir.empty()) continue;
    fs::path p = fs::path(dir) / name;
    if (access(p.c_str(), X_OK) == 0) return p.string();
  }
  return "";
}

bool IsRoot() { return geteuid() == 0; }

std::string ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TempDir::TempDir(std::string_view prefix) {
  std::string tmpl = (fs::temp_directory_path() / (std::string(prefix) + "-XXXXXX")).string();
  if (mkdtemp(tmpl.data()) != nullptr) path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  if (!path_.empty()) fs::remove_all(path_, ec);
}

fs::path TempDir::Write(std::string_view name, std::string_view text) const {
  auto p = File(name);
  std::ofstream(p, std::ios::binary) << text;
  return p;
}

PeerProcess::PeerProcess(std::vector<std::string> argv, fs::path log) : log_(std::move(log)) {
  pid_ = Spawn(argv, -1, &log_);
}

PeerProcess::~PeerProcess() { Stop(); }

std::optional<int> PeerProcess::Wait(std::chrono::milliseconds bound) {
  auto until = std::chrono::steady_clock::now() + bound;
  while (pid_ > 0) {
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      status_ = status;
      break;
    }
    if (std::chrono::steady_clock::now() >= until) return std::nullopt;
    std::this_thread::sleep_for(10ms);
  }
  return status_;
}

bool WaitUntil(const std::function<bool()>& cond, std::chrono::milliseconds bound,
               std::chrono::milliseconds step) {
  const auto until = std::chrono::steady_clock::now() + bound;
  for (;;) {
    if (cond()) return true;
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(step);
  }
}

bool PeerProcess::WaitForTCPPort(uint16_t port, std::chrono::milliseconds bound, const char* host) {
  bool open = false;
  WaitUntil([&] { return (open = TCPPortOpen(port, host)) || Wait(0ms).has_value(); }, bound, 20ms);
  return open;
}

bool PeerProcess::WaitForUDPPort(uint16_t port, std::chrono::milliseconds bound) {
  bool bound_now = false;
  WaitUntil([&] { return (bound_now = UDPPortBound(port)) || Wait(0ms).has_value(); }, bound, 20ms);
  return bound_now;
}

void PeerProcess::Stop() {
  if (pid_ <= 0) return;
  kill(-pid_, SIGTERM);
  if (!Wait(5s)) {
    kill(-pid_, SIGKILL);
    int status = 0;
    waitpid(pid_, &status, 0);
    status_ = status;
    pid_ = -1;
  }
}

CommandResult RunCommand(std::vector<std::string> argv, std::chrono::milliseconds bound,
                         Capture capture) {
  CommandResult r;
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return r;
  pid_t pid = Spawn(argv, fds[1], nullptr, capture == Capture::kStdoutAndStderr);
  close(fds[1]);
  if (pid < 0) {
    close(fds[0]);
    r.output = "cannot start " + argv[0];
    return r;
  }
  // Output is gathered while waiting, so a full pipe never stops the
  // program; a daemon it left behind holding the pipe does not keep this
  // waiting once the program itself has ended.
  auto until = std::chrono::steady_clock::now() + bound;
  int status = 0;
  bool ended = false;
  char buf[4096];
  for (;;) {
    pollfd p{fds[0], POLLIN, 0};
    if (poll(&p, 1, 5) > 0) {
      ssize_t n = read(fds[0], buf, sizeof buf);
      if (n > 0) {
        r.output.append(buf, static_cast<size_t>(n));
        continue;
      }
      if (n == 0 && ended) break;
      if (n == 0) std::this_thread::sleep_for(5ms);
    }
    if (ended) break;
    if (waitpid(pid, &status, WNOHANG) == pid) {
      ended = true;
      continue;  // drain what is already there
    }
    if (std::chrono::steady_clock::now() >= until) {
      kill(-pid, SIGKILL);
      waitpid(pid, &status, 0);
      break;
    }
  }
  close(fds[0]);
  if (ended && WIFEXITED(status)) r.exit_code = WEXITSTATUS(status);
  return r;
}

CommandResult RunShell(const std::string& command, std::chrono::milliseconds bound) {
  return RunCommand({"/bin/sh", "-c", command}, bound);
}

std::vector<std::string> QuietChromium(std::vector<std::string> head,
                                       const std::filesystem::path& profile,
                                       const std::vector<std::string>& tail) {
  auto argv = std::move(head);
  argv.insert(argv.end(), {"--disable-gpu", "--user-data-dir=" + profile.string(), "--no-first-run",
                           "--disable-background-networking", "--disable-component-update",
                           "--disable-sync", "--disable-default-apps", "--disable-extensions",
                           "--no-pings", "--disable-domain-reliability", "--disable-breakpad"});
  if (::geteuid() == 0) argv.push_back("--no-sandbox");
  argv.insert(argv.end(), tail.begin(), tail.end());
  return argv;
}

const GoPeer& BuildGoPeer(const std::string& name, const std::string& src) {
  static std::mutex mu;
  static std::map<std::string, GoPeer>& built = *new std::map<std::string, GoPeer>();
  // Each build is about 10 MB: the folders go when the test program exits,
  // so repeated runs do not fill the temporary directory.
  static std::vector<std::unique_ptr<TempDir>> dirs;
  std::lock_guard lock(mu);
  if (auto it = built.find(name); it != built.end()) return it->second;
  GoPeer& out = built[name];
  if (FindProgram("go").empty()) return out;
  dirs.push_back(std::make_unique<TempDir>(name));
  const TempDir& dir = *dirs.back();
  const auto cache = std::filesystem::read_symlink("/proc/self/exe").parent_path() / "gocache";
  const std::string bin = (dir.Path() / name).string();
  auto r = RunShell("cd " + dir.Path().string() + " && GO111MODULE=off GOFLAGS= GOPATH=/usr/share/gocode GOPROXY=off " +
                        "GOCACHE=" + cache.string() + " HOME=" + dir.Path().string() + " go build -o " + bin + " " + src,
                    std::chrono::seconds(240));
  if (r.exit_code != 0) {
    out.error = "go build: " + r.output;
    return out;
  }
  out.path = bin;
  return out;
}

}  // namespace tarvok::common::testutil

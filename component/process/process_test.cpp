/*
 * Tests mode parsing, the parsing of socket table rows, and the process lookup against real
 * sockets. For the lookup, SocketChild forks a process that opens one socket and reports its port
 * over a pipe; the parent then searches for that port and compares the process id, user id and
 * executable path. The child stays alive until its SocketChild is destroyed, because the lookup
 * reads the live tables under /proc.
 */
#include "component/process/process.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <bit>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace tarvok::component::process {
namespace {

using lib::netip::Addr;
using lib::netip::MustParseAddr;

TEST(FindProcessModeText, ParseAndPrint) {
  EXPECT_EQ(*ParseFindProcessMode("ALWAYS"), FindProcessMode::kAlways);
  EXPECT_EQ(*ParseFindProcessMode("strict"), FindProcessMode::kStrict);
  EXPECT_EQ(*ParseFindProcessMode("Off"), FindProcessMode::kOff);
  auto bad = ParseFindProcessMode("auto");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "invalid find process mode");
  // Starts at a value other than the default, so the check below shows that a failed parse left it
  // alone.
  FindProcessMode m = FindProcessMode::kOff;
  EXPECT_FALSE(UnmarshalText(m, "auto"));
  EXPECT_EQ(m, FindProcessMode::kOff);
  EXPECT_EQ(String(static_cast<FindProcessMode>(7)), "strict");
  EXPECT_EQ(String(FindProcessMode::kAlways), "always");
  EXPECT_EQ(fmt::format("{}", FindProcessMode::kOff), "off");
}

TEST(SocketTable, ParsesRows) {
  // The rows below are as a little-endian kernel prints them. The parser stores each word in
  // native order, so a big-endian machine would read other addresses from them.
  if constexpr (std::endian::native != std::endian::little) GTEST_SKIP();
  detail::SocketRecord r;
  EXPECT_FALSE(detail::ParseSocketRecord(
      "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  "
      "timeout inode",
      r));
  ASSERT_TRUE(detail::ParseSocketRecord(
      "   0: 0100007F:1F90 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1000  "
      "      0 20043 1 0000000000000000 100 0 0 10 0",
      r));
  EXPECT_EQ(r.local, MustParseAddr("127.0.0.1"));
  EXPECT_EQ(r.port, 8080);
  EXPECT_EQ(r.uid, 1000u);
  EXPECT_EQ(r.inode, 20043u);
  ASSERT_TRUE(detail::ParseSocketRecord(
      "   1: 00000000000000000000000001000000:0035 00000000000000000000000000000000:0000 07 "
      "00000000:00000000 00:00000000 00000000     0        0 777 2 0000000000000000 0",
      r));
  // The last word, 01000000, becomes the bytes 00 00 00 01, which gives ::1; port 0035 is 53.
  EXPECT_EQ(r.local, MustParseAddr("::1"));
  EXPECT_EQ(r.port, 53);
  ASSERT_TRUE(detail::ParseSocketRecord(
      "   2: 0000000000000000FFFF00000100007F:0050 00000000000000000000000000000000:0000 01 "
      "00000000:00000000 00:00000000 00000000     0        0 778 2 0000000000000000 0",
      r));
  // The third word, FFFF0000, becomes 00 00 FF FF, the prefix of a mapped address, so the address
  // has to be unmapped before it equals the IPv4 one.
  EXPECT_EQ(r.local.Unmap(), MustParseAddr("127.0.0.1"));
  EXPECT_FALSE(detail::ParseSocketRecord("   3: 0100007F 00000000:0000 0A", r));
  // This row has the ten fields the parser needs, so it is the X in the address that makes it
  // fail, not the length.
  EXPECT_FALSE(detail::ParseSocketRecord(
      "   4: 0100007X:1F90 00000000:0000 0A 00000000:00000000 00:00000000 00000000 0 0 1", r));
}

TEST(FindProcessName, RejectsUnknownNetwork) {
  auto r = FindProcessName("sctp", MustParseAddr("127.0.0.1"), 80);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "invalid network");
}

TEST(FindProcessName, PackageNamesAreNotSupported) {
  auto r = FindPackageName(constant::Metadata{});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "not support on this platform");
}

// A forked child that owns one loopback socket until the test ends.
class SocketChild {
 public:
  struct Options {
    int family;
    int type;
    std::string bind_addr;
    // For TCP: connect here (else listen); for UDP: ignored.
    std::optional<sockaddr_storage> connect_to = std::nullopt;
    // Read for AF_INET6 sockets only; false lets the socket carry IPv4 traffic as well.
    bool v6only = true;
  };

  // Uses two pipes: report brings the port from the child, and hold keeps the child waiting until
  // the parent closes its end. The result is empty when a pipe or the fork fails; a failure inside
  // the child shows as port 0 instead.
  static std::optional<SocketChild> Start(const Options& opts) {
    int report[2];
    int hold[2];
    if (pipe(report) != 0 || pipe(hold) != 0) return std::nullopt;
    pid_t pid = fork();
    if (pid < 0) return std::nullopt;
    if (pid == 0) {
      close(report[0]);
      // The child must drop its copy of the write end, or its read on hold would never see end of
      // file and the parent would wait for it forever.
      close(hold[1]);
      uint16_t port = Child(opts);
      (void)!write(report[1], &port, sizeof(port));
      char c;
      (void)!read(hold[0], &c, 1);  // until the parent closes its end
      // Leaves without running exit handlers or flushing stdio buffers, both of which the child
      // inherited from the test process.
      _exit(0);
    }
    // With the parent's copy of the write end closed, a child that dies before reporting makes the
    // read below return 0 instead of blocking.
    close(report[1]);
    close(hold[0]);
    uint16_t port = 0;
    ssize_t n = read(report[0], &port, sizeof(port));
    close(report[0]);
    SocketChild child(pid, hold[1], n == sizeof(port) ? port : 0);
    return child;
  }

  // The source is reset to -1 so that its destructor neither closes the pipe nor waits for the
  // child; Start relies on this when it returns its local object inside an optional.
  SocketChild(SocketChild&& o) noexcept : pid_(o.pid_), hold_(o.hold_), port_(o.port_) {
    o.pid_ = -1;
    o.hold_ = -1;
  }
  ~SocketChild() {
    // Closing comes before waiting: it ends the child's blocking read, and without it waitpid
    // would not return.
    if (hold_ >= 0) close(hold_);
    if (pid_ > 0) {
      int status;
      waitpid(pid_, &status, 0);
    }
  }
  pid_t Pid() const { return pid_; }
  // 0 when the child could not set its socket up.
  uint16_t Port() const { return port_; }

 private:
  SocketChild(pid_t pid, int hold, uint16_t port) : pid_(pid), hold_(hold), port_(port) {}

  // Runs in the child: only plain system calls.
  static uint16_t Child(const Options& opts) {
    // Not closed in this function: the child keeps the descriptor until it exits, so the socket
    // stays in the kernel's table while the parent looks it up.
    int fd = socket(opts.family, opts.type, 0);
    if (fd < 0) return 0;
    if (opts.family == AF_INET6) {
      int v = opts.v6only ? 1 : 0;
      setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &v, sizeof(v));
    }
    sockaddr_storage ss{};
    socklen_t len;
    if (opts.family == AF_INET) {
      auto* sa = reinterpret_cast<sockaddr_in*>(&ss);
      sa->sin_family = AF_INET;
      inet_pton(AF_INET, opts.bind_addr.c_str(), &sa->sin_addr);
      len = sizeof(sockaddr_in);
    } else {
      auto* sa = reinterpret_cast<sockaddr_in6*>(&ss);
      sa->sin6_family = AF_INET6;
      inet_pton(AF_INET6, opts.bind_addr.c_str(), &sa->sin6_addr);
      len = sizeof(sockaddr_in6);
    }
    // The port in the zeroed address is 0, so the kernel picks a free one, which getsockname reads
    // back below.
    if (bind(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0) return 0;
    if (opts.type == SOCK_STREAM) {
      if (opts.connect_to) {
        const auto& to = *opts.connect_to;
        socklen_t tl = to.ss_family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
        if (connect(fd, reinterpret_cast<const sockaddr*>(&to), tl) != 0) return 0;
      } else if (listen(fd, 4) != 0) {
        return 0;
      }
    }
    socklen_t got = sizeof(ss);
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &got) != 0) return 0;
    // Converted to host order, the form in which the lookup compares ports.
    return ntohs(opts.family == AF_INET ? reinterpret_cast<sockaddr_in*>(&ss)->sin_port
                                        : reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port);
  }

  pid_t pid_;
  // Write end of the hold pipe, or -1 once moved from.
  int hold_;
  uint16_t port_;
};

// A listening TCP socket of this process for children to connect to.
struct Listener {
  int fd = -1;
  sockaddr_storage addr{};
  ~Listener() {
    if (fd >= 0) close(fd);
  }
  bool Open(int family, const char* ip) {
    fd = socket(family, SOCK_STREAM, 0);
    if (fd < 0) return false;
    socklen_t len;
    if (family == AF_INET) {
      auto* sa = reinterpret_cast<sockaddr_in*>(&addr);
      sa->sin_family = AF_INET;
      inet_pton(AF_INET, ip, &sa->sin_addr);
      len = sizeof(sockaddr_in);
    } else {
      auto* sa = reinterpret_cast<sockaddr_in6*>(&addr);
      sa->sin6_family = AF_INET6;
      inet_pton(AF_INET6, ip, &sa->sin6_addr);
      len = sizeof(sockaddr_in6);
    }
    // Nothing in these tests accepts a connection; the kernel completes the handshakes within the
    // backlog, which is enough for a child's connect to succeed.
    if (bind(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0 || listen(fd, 8) != 0) return false;
    // Overwrites addr with the bound address including the port the kernel chose, so children can
    // connect to it.
    return getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0;
  }
};

// Binds to ::1 rather than only creating a socket, because a system can support the address family
// and still have no loopback address configured.
bool HaveIPv6Loopback() {
  int fd = socket(AF_INET6, SOCK_DGRAM, 0);
  if (fd < 0) return false;
  sockaddr_in6 sa{};
  sa.sin6_family = AF_INET6;
  sa.sin6_addr = in6addr_loopback;
  bool ok = bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) == 0;
  close(fd);
  return ok;
}

// The children are forked without an exec, so this path is also the one expected for them. It is
// empty when the link cannot be read.
std::string SelfExe() {
  char buf[4096];
  ssize_t n = readlink("/proc/self/exe", buf, sizeof(buf));
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

TEST(FindProcessName, FindsSpawnedChildren) {
  bool v6 = HaveIPv6Loopback();
  Listener l4;
  ASSERT_TRUE(l4.Open(AF_INET, "127.0.0.1"));
  Listener l6;
  if (v6) {
    ASSERT_TRUE(l6.Open(AF_INET6, "::1"));
  }
  sockaddr_storage mapped{};
  {
    auto* sa = reinterpret_cast<sockaddr_in6*>(&mapped);
    sa->sin6_family = AF_INET6;
    inet_pton(AF_INET6, "::ffff:127.0.0.1", &sa->sin6_addr);
    // Both fields are in network order, so the port is copied unconverted. A dual-stack child
    // connecting to this address reaches the IPv4 listener.
    sa->sin6_port = reinterpret_cast<sockaddr_in*>(&l4.addr)->sin_port;
  }

  struct Case {
    const char* name;
    bool needs_v6;
    SocketChild::Options opts;
    const char* network;
    const char* query;
    bool want_found;
  };
  // Without an IPv6 loopback l6.addr stays zeroed; the case that uses it has needs_v6 set and is
  // skipped then.
  const Case cases[] = {
      {"tcp4", false, {AF_INET, SOCK_STREAM, "127.0.0.1", l4.addr}, "tcp", "127.0.0.1", true},
      {"tcp6", true, {AF_INET6, SOCK_STREAM, "::1", l6.addr}, "tcp", "::1", true},
      // A dual-stack socket talking IPv4 sits in the IPv6 table in mapped form.
      {"tcp4 over dual-stack socket", false,
       {AF_INET6, SOCK_STREAM, "::", mapped, false}, "tcp", "127.0.0.1", true},
      {"udp4", false, {AF_INET, SOCK_DGRAM, "127.0.0.1"}, "udp", "127.0.0.1", true},
      {"udp6", true, {AF_INET6, SOCK_DGRAM, "::1"}, "udp", "::1", true},
      {"udp4 mapped query", false, {AF_INET, SOCK_DGRAM, "127.0.0.1"}, "udp",
       "::ffff:127.0.0.1", true},
      // Unconnected UDP sockets bound to the wildcard still name their owner.
      {"udp4 wildcard", false, {AF_INET, SOCK_DGRAM, "0.0.0.0"}, "udp", "127.0.0.1", true},
      {"udp6 wildcard", true, {AF_INET6, SOCK_DGRAM, "::"}, "udp", "::1", true},
      {"udp4 via dual-stack wildcard", false, {AF_INET6, SOCK_DGRAM, "::", {}, false}, "udp",
       "127.0.0.1", true},
      // TCP never falls back to a wildcard-bound socket.
      {"tcp4 wildcard listener", false, {AF_INET, SOCK_STREAM, "0.0.0.0"}, "tcp", "127.0.0.1",
       false},
      // An IPv4 socket is not an IPv6 one.
      {"udp4 socket, udp6 query", true, {AF_INET, SOCK_DGRAM, "127.0.0.1"}, "udp", "::1", false},
  };
  const std::string exe = SelfExe();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.needs_v6 && !v6) continue;
    auto child = SocketChild::Start(c.opts);
    ASSERT_TRUE(child);
    ASSERT_NE(child->Port(), 0) << "child socket set-up failed";
    auto owner = detail::FindSocketOwner(c.network, MustParseAddr(c.query), child->Port());
    if (!c.want_found) {
      ASSERT_FALSE(owner);
      EXPECT_TRUE(Is(owner.error(), ErrNotFound())) << owner.error().Message();
      continue;
    }
    ASSERT_TRUE(owner) << owner.error().Message();
    EXPECT_EQ(owner->pid, child->Pid());
    EXPECT_EQ(owner->uid, static_cast<uint32_t>(getuid()));
    // Repeats the search through the public function, which adds the step from process id to
    // executable path.
    auto found = FindProcessName(c.network, MustParseAddr(c.query), child->Port());
    ASSERT_TRUE(found) << found.error().Message();
    EXPECT_EQ(found->path, exe);
  }
}

TEST(FindProcessName, NobodyOnThePort) {
  // Bind then close to get a port that nothing holds.
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)), 0);
  socklen_t len = sizeof(sa);
  // Reads the chosen port before the close; afterwards the socket is gone and can no longer be
  // asked.
  getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  close(fd);
  auto r = FindProcessName("udp", MustParseAddr("127.0.0.1"), ntohs(sa.sin_port));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "process not found");
}

}  // namespace
}  // namespace tarvok::component::process

/*
 * Checks socket reuse against real kernel sockets and, where the kernel cannot be made to fail on
 * demand, against fake setters. Small fakes stand in for connections: one without a socket, and
 * one that hands out a descriptor-backed handle or a chosen error. The Fd wrapper owns the
 * descriptors, while the fakes only borrow them.
 */
#include "common/sockopt/sockopt.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "common/sockopt/detail.h"

namespace tarvok::common::sockopt {
namespace {

using lib::runtime::Error;
using lib::runtime::Result;
using lib::runtime::Status;

// A packet connection with nothing behind it, as in-memory ones are.
class MemoryPacketConn : public net::PacketConn {
 public:
  boost::asio::awaitable<Result<net::PacketInfo>> ReadFrom(std::span<std::byte>) override {
    co_return lib::runtime::Fail(lib::runtime::ErrClosed());
  }
  boost::asio::awaitable<Result<size_t>> WriteTo(std::span<const std::byte>, net::Address) override {
    co_return lib::runtime::Fail(lib::runtime::ErrClosed());
  }
  Status Close() override { return {}; }
  net::Address LocalAddr() const override { return {}; }
  Status SetReadDeadline(net::Deadline) override { return {}; }
  Status SetWriteDeadline(net::Deadline) override { return {}; }
  boost::asio::any_io_executor Executor() const override { return {}; }
};

// A descriptor-backed handle; fd -1 behaves like a closed socket.
class FdRawConn : public net::RawConn {
 public:
  explicit FdRawConn(int fd) : fd_(fd) {}
  Status Control(const std::function<void(int)>& fn) override {
    if (fd_ < 0) return lib::runtime::Fail(lib::runtime::ErrClosed());
    fn(fd_);
    return {};
  }

 private:
  int fd_;
};

// Lends raw_ out by pointer, so the connection has to outlive any use of the handle. Setting fail_
// makes SyscallConn fail before the handle is reached.
class SocketPacketConn : public MemoryPacketConn, public net::RawConnAccessor {
 public:
  explicit SocketPacketConn(int fd) : raw_(fd) {}
  Result<net::RawConn*> SyscallConn() override {
    if (fail_) return lib::runtime::Fail(fail_);
    return &raw_;
  }
  Error fail_;

 private:
  FdRawConn raw_;
};

// Owns one descriptor and closes it at scope end; a negative value, as from a failed socket call,
// is left alone.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

int IntOption(int fd, int option) {
  // Starts at -1 so that a failed getsockopt cannot look like an option that is 0 or 1.
  int v = -1;
  socklen_t len = sizeof v;
  EXPECT_EQ(getsockopt(fd, SOL_SOCKET, option, &v, &len), 0);
  return v;
}

// Port 0 lets the kernel pick a free port, which LocalPort then reads back. On failure errno is
// left for the caller to examine.
bool BindLoopback(int fd, uint16_t port) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
}

uint16_t LocalPort(int fd) {
  sockaddr_in sa{};
  socklen_t len = sizeof sa;
  EXPECT_EQ(getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len), 0);
  return ntohs(sa.sin_port);
}

TEST(SockoptReuse, TwoUdpSocketsShareOnePort) {
  Fd a(socket(AF_INET, SOCK_DGRAM, 0));
  Fd b(socket(AF_INET, SOCK_DGRAM, 0));
  Fd plain(socket(AF_INET, SOCK_DGRAM, 0));
  ASSERT_GE(a.get(), 0);
  SocketPacketConn pa(a.get()), pb(b.get());
  // The options go on before bind, because the kernel compares them when a second socket asks for
  // a port already in use.
  ASSERT_TRUE(UDPReuseaddr(pa));
  ASSERT_TRUE(UDPReuseaddr(pb));
  EXPECT_EQ(IntOption(a.get(), SO_REUSEADDR), 1);
  EXPECT_EQ(IntOption(a.get(), SO_REUSEPORT), 1);

  ASSERT_TRUE(BindLoopback(a.get(), 0));
  uint16_t port = LocalPort(a.get());
  EXPECT_TRUE(BindLoopback(b.get(), port)) << strerror(errno);
  // Without the options the port stays taken.
  EXPECT_FALSE(BindLoopback(plain.get(), port));
  EXPECT_EQ(errno, EADDRINUSE);
}

TEST(SockoptReuse, ConnectionsWithoutASocketAreLeftAlone) {
  MemoryPacketConn mem;
  // MemoryPacketConn is no RawConnAccessor, so the cast yields null and the call succeeds without
  // touching anything.
  EXPECT_TRUE(UDPReuseaddr(mem));
}

TEST(SockoptReuse, HandleFailuresAreReturned) {
  SocketPacketConn refusing(-1);
  refusing.fail_ = Error::New("no raw socket here");
  Status st = UDPReuseaddr(refusing);
  ASSERT_FALSE(st);
  // The accessor's error arrives unchanged, with no prefix added.
  EXPECT_EQ(st.error().Message(), "no raw socket here");

  // Here the handle is handed out, but its Control fails without running the callback, so the
  // error comes from the run and not from an option.
  SocketPacketConn closed(-1);
  st = UDPReuseaddr(closed);
  ASSERT_FALSE(st);
  EXPECT_TRUE(Is(st.error(), lib::runtime::ErrClosed()));

  // Not a socket at all: the first option's error comes back.
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  Fd r(fds[0]), w(fds[1]);
  FdRawConn pipe_end(r.get());
  st = RawConnReuseaddr(pipe_end);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "setsockopt SO_REUSEADDR: " + Error::FromErrno(ENOTSOCK).Message());
  // The errno code survives the wrapping in the prefixed message.
  EXPECT_EQ(st.error().Code(), std::errc::not_a_socket);
}

TEST(SockoptReuse, BothOptionsAreAttemptedAndTheFirstErrorWins) {
  // A local socket takes address reuse but refuses port reuse.
  Fd local(socket(AF_UNIX, SOCK_DGRAM, 0));
  FdRawConn raw(local.get());
  Status st = RawConnReuseaddr(raw);
  EXPECT_EQ(IntOption(local.get(), SO_REUSEADDR), 1);
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().Message().find("SO_REUSEPORT"), std::string::npos) << st.error().Message();

  // Refusing address reuse does not stop port reuse from being set.
  static std::vector<int> seen;
  seen.clear();
  // The 7 is only a marker to check that fd is passed through; the fake never uses it as a
  // descriptor.
  st = detail::ReuseControlWith(7, [](int fd, int option, int) {
    EXPECT_EQ(fd, 7);
    seen.push_back(option);
    return option == SO_REUSEADDR ? EINVAL : 0;
  });
  EXPECT_EQ(seen, (std::vector<int>{SO_REUSEADDR, SO_REUSEPORT}));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Code(), std::errc::invalid_argument);
  EXPECT_NE(st.error().Message().find("SO_REUSEADDR"), std::string::npos);

  // Both refused: still the first.
  st = detail::ReuseControlWith(7, [](int, int option, int) {
    return option == SO_REUSEADDR ? EINVAL : EPERM;
  });
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Code(), std::errc::invalid_argument);
}

TEST(SockoptReuse, WarningText) {
  EXPECT_EQ(ReuseWarning(Error::New("boom")), "Failed to Reuse UDP Address: boom");
}

}  // namespace
}  // namespace tarvok::common::sockopt

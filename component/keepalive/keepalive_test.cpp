/*
 * Checks the keep-alive settings from the stored values down to the socket options. Real TCP
 * sockets are read back with getsockopt, both directly and through a connection's raw descriptor,
 * while a fake connection records the calls made on it. The settings are global to the process, so
 * the fixture puts them back after each test.
 */
#include "component/keepalive/keepalive.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>

#include <gtest/gtest.h>

#include "common/net/rawconn.h"
#include "common/net/testing.h"
#include "common/net/wrapper.h"

namespace tarvok::component::keepalive {
namespace {

using std::chrono::seconds;

// -1 marks a value that was never read; Get returns -2 when getsockopt fails, so the two can be
// told apart.
struct KeepAliveSeen {
  int on = -1, idle = -1, interval = -1, count = -1;
};

int Get(int fd, int level, int option) {
  int v = -1;
  socklen_t len = sizeof v;
  if (::getsockopt(fd, level, option, &v, &len) != 0) return -2;
  return v;
}

KeepAliveSeen Read(int fd) {
  return {Get(fd, SOL_SOCKET, SO_KEEPALIVE), Get(fd, IPPROTO_TCP, TCP_KEEPIDLE),
          Get(fd, IPPROTO_TCP, TCP_KEEPINTVL), Get(fd, IPPROTO_TCP, TCP_KEEPCNT)};
}

// Reads the options inside Control, where the descriptor is lent to the callback.
KeepAliveSeen ReadConn(common::net::Conn& c) {
  KeepAliveSeen seen;
  auto* accessor = dynamic_cast<common::net::RawConnAccessor*>(&c);
  EXPECT_NE(accessor, nullptr);
  auto raw = accessor->SyscallConn();
  EXPECT_TRUE(raw.has_value());
  (void)(*raw)->Control([&seen](int fd) { seen = Read(fd); });
  return seen;
}

class KeepAlive : public ::testing::Test {
 protected:
  void TearDown() override {
    SetKeepAliveIdle(Nanos(0));
    SetKeepAliveInterval(Nanos(0));
    SetDisableKeepAlive(false);
  }
};

// A period of 0 becomes kDefaultPeriod, 15 s, and 1500 ms rounds up to 2 s. Each socket is then
// switched off again, to check that a negative period clears SO_KEEPALIVE.
TEST_F(KeepAlive, SocketValues) {
  struct Case {
    Nanos period;
    KeepAliveSeen want;
  } cases[] = {
      {seconds(30), {1, 30, 30, kProbeCount}},
      {Nanos(0), {1, 15, 15, kProbeCount}},
      {std::chrono::milliseconds(1500), {1, 2, 2, kProbeCount}},
  };
  for (const auto& c : cases) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(ApplyKeepAlive(fd, c.period).has_value());
    auto seen = Read(fd);
    EXPECT_EQ(seen.on, c.want.on);
    EXPECT_EQ(seen.idle, c.want.idle);
    EXPECT_EQ(seen.interval, c.want.interval);
    EXPECT_EQ(seen.count, c.want.count);
    ASSERT_TRUE(ApplyKeepAlive(fd, Nanos(-1)).has_value());
    EXPECT_EQ(Get(fd, SOL_SOCKET, SO_KEEPALIVE), 0);
    ::close(fd);
  }
}

TEST_F(KeepAlive, SettingsGiveThePeriod) {
  struct FakeDialer {
    // A starting value that no expected result equals, so a call that sets nothing is noticed.
    Nanos keep_alive{123};
  } d;
  SetKeepAliveIdle(seconds(600));
  SetKeepAliveInterval(seconds(30));
  SetNetDialer(d);
  EXPECT_EQ(d.keep_alive, seconds(30)) << "the idle period is not used by sockets";
  EXPECT_EQ(KeepAliveIdle(), seconds(600));
  SetDisableKeepAlive(true);
  SetNetListenConfig(d);
  EXPECT_LT(d.keep_alive, Nanos(0));
  EXPECT_TRUE(DisableKeepAlive());
}

// The callback adds "!" if the stored switch differs from the announced value, so a plain "off"
// proves that the store came first.
TEST_F(KeepAlive, OffSwitchIsAnnouncedAfterItIsStored) {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> seen;
  auto closer = DisableKeepAliveCallback().Register([&](bool off) {
    std::lock_guard lock(mu);
    // The stored value is already the announced one.
    seen.push_back(std::string(off ? "off" : "on") + (DisableKeepAlive() == off ? "" : "!"));
    cv.notify_all();
  });
  SetDisableKeepAlive(true);
  {
    // The callback runs in a task of its own, so the test has to wait for it before going on.
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, seconds(10), [&] { return seen.size() == 1; }));
  }
  (void)closer.Close();
  // The registration is closed by now, so this change must not add an "on".
  SetDisableKeepAlive(false);
  EXPECT_EQ(seen, (std::vector<std::string>{"off"}));
}

// Being a TCPConn, it takes TCPKeepAlive's first path; the recorded calls show both what was asked
// for and in which order.
class FakeTCPConn : public common::net::ConnWrapper, public TCPConn {
 public:
  using ConnWrapper::ConnWrapper;
  Status SetKeepAlive(bool on) override {
    calls.push_back(on ? "on" : "off");
    return {};
  }
  Status SetKeepAlivePeriod(Nanos period) override {
    calls.push_back(std::to_string(std::chrono::duration_cast<seconds>(period).count()) + "s");
    return {};
  }
  std::vector<std::string> calls;
};

// The server end goes through its descriptor: on with 40 s, then off once the switch is set.
TEST_F(KeepAlive, AcceptedConnections) {
  common::net::testing::Worker a;
  common::net::testing::Worker b;
  auto pair = common::net::testing::TcpPair(a.ex(), b.ex());
  SetKeepAliveInterval(seconds(40));
  TCPKeepAlive(*pair.server);
  auto seen = ReadConn(*pair.server);
  EXPECT_EQ(seen.on, 1);
  EXPECT_EQ(seen.idle, 40);
  EXPECT_EQ(seen.interval, 40);
  SetDisableKeepAlive(true);
  TCPKeepAlive(*pair.server);
  EXPECT_EQ(ReadConn(*pair.server).on, 0);

  // Keep-alive is still switched off here, so the first call records just "off", with no period.
  // After the switch is cleared, "on" and "40s" follow.
  FakeTCPConn fake(pair.client);
  TCPKeepAlive(fake);
  SetDisableKeepAlive(false);
  TCPKeepAlive(fake);
  EXPECT_EQ(fake.calls, (std::vector<std::string>{"off", "on", "40s"}));
  (void)pair.client->Close();
  (void)pair.server->Close();
}

}  // namespace
}  // namespace tarvok::component::keepalive

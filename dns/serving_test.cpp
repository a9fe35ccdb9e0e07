#include "dns/serving.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include <boost/asio/ip/udp.hpp>
#include <gtest/gtest.h>

#include "common/net/rawconn.h"
#include "common/net/socket.h"
#include "common/net/tcp.h"
#include "common/sockopt/sockopt.h"
#include "lib/runtime/test_util.h"

namespace tarvok::dns::detail {
namespace {

namespace net = common::net;
using lib::runtime::testing::SharedRuntime;

TEST(WantedServing, FollowsHowOftenTheLoopsAreBehind) {
  struct Case {
    const char* what;
    size_t serving, total;
    ServingLoad load;
    size_t want;
  };
  const Case cases[] = {
      {"behind half the time and busy doubles", 1, 15, {100, 50, 0.9}, 2},
      {"behind nearly always doubles though starved", 4, 15, {100, 80, 0.4}, 8},
      {"behind half the time but starved stays", 4, 15, {100, 60, 1.2}, 4},
      {"growth stops at the group", 8, 15, {100, 100, 8.0}, 15},
      {"the whole group behind stays", 15, 15, {100, 100, 15.0}, 15},
      {"sometimes behind stays", 4, 15, {100, 20, 4.0}, 4},
      {"hardly ever behind gives up a quarter", 8, 15, {100, 10, 2.0}, 6},
      {"hardly ever behind gives up at least one", 3, 15, {100, 0, 1.0}, 2},
      {"idle gives up one of two", 2, 15, {0, 0, 0.0}, 1},
      {"one serves at the least", 1, 15, {0, 0, 0.0}, 1},
      {"a group of one is one", 1, 1, {100, 100, 1.0}, 1},
      {"a count past the group is read as the group", 20, 15, {100, 0, 0.0}, 12},
  };
  for (const Case& c : cases) EXPECT_EQ(WantedServing(c.serving, c.total, c.load), c.want) << c.what;
}

// A reuse group of three sockets on one loopback port, and a plain client.
class Group : public ::testing::Test {
 protected:
  void SetUp() override {
    auto ex = SharedRuntime().Next();
    auto first = net::ListenUDP(ex, net::Address::IP("udp", "127.0.0.1", 0));
    ASSERT_TRUE(first);
    ASSERT_TRUE(common::sockopt::UDPReuseaddr(**first));
    sockets.push_back(*first);
    const auto port = (*first)->LocalAddr().Port();
    const boost::asio::ip::udp::endpoint ep(boost::asio::ip::make_address_v4("127.0.0.1"), port);
    for (int i = 0; i < 2; ++i) {
      boost::asio::ip::udp::socket sock(ex, ep.protocol());
      sock.set_option(boost::asio::detail::socket_option::boolean<SOL_SOCKET, SO_REUSEPORT>(true));
      sock.bind(ep);
      sockets.push_back(net::NewUDPConn(std::move(sock)));
    }
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(port);
    client = socket(AF_INET, SOCK_DGRAM, 0);
    ASSERT_GE(client, 0);
  }
  void TearDown() override {
    if (client >= 0) close(client);
    for (auto& s : sockets) (void)s->Close();
  }

  // Sends one datagram per id, its first two bytes the id.
  void Send(uint16_t first, uint16_t count) {
    for (uint16_t id = first; id < first + count; ++id) {
      const uint8_t bytes[12] = {static_cast<uint8_t>(id >> 8), static_cast<uint8_t>(id & 0xff)};
      ASSERT_EQ(sendto(client, bytes, sizeof bytes, 0, reinterpret_cast<sockaddr*>(&to), sizeof to),
                static_cast<ssize_t>(sizeof bytes));
    }
  }
  // The ids queued on each socket, taken until `count` came in (a bounded
  // number of rounds).
  std::vector<std::vector<uint16_t>> Take(size_t count) {
    std::vector<std::vector<uint16_t>> got(sockets.size());
    size_t total = 0;
    for (int round = 0; round < 500 && total < count; ++round) {
      for (size_t i = 0; i < sockets.size(); ++i) {
        auto* raw = *dynamic_cast<net::RawConnAccessor&>(*sockets[i]).SyscallConn();
        (void)raw->Control([&](int fd) {
          uint8_t buf[64];
          for (ssize_t n; (n = recv(fd, buf, sizeof buf, MSG_DONTWAIT)) >= 2;) {
            got[i].push_back(static_cast<uint16_t>(buf[0] << 8 | buf[1]));
            ++total;
          }
        });
      }
      if (total < count) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return got;
  }

  std::vector<std::shared_ptr<net::PacketConn>> sockets;
  sockaddr_in to{};
  int client = -1;
};

TEST_F(Group, ServingSocketsFollowTheLoopsAndKeepWhatWasQueued) {
  ServingSockets serving(sockets);
  ASSERT_TRUE(serving.Steering());
  EXPECT_EQ(serving.Serving(), 1u);
  const auto start = ServingSockets::Clock::now();
  const auto window = ServingSockets::kWindow;

  Send(0, 40);
  auto got = Take(40);
  EXPECT_EQ(got[0].size(), 40u) << "one serving socket takes every query";

  // Two windows in which the serving loop was always behind: one alone
  // may be a moment without the CPU.
  serving.Took(0, 10, 10);
  serving.Tick(start + window);
  EXPECT_EQ(serving.Serving(), 1u);
  serving.Took(0, 10, 10);
  serving.Tick(start + 2 * window);
  ASSERT_EQ(serving.Serving(), 2u);
  Send(100, 40);
  got = Take(40);
  ASSERT_EQ(got[0].size() + got[1].size(), 40u);
  EXPECT_TRUE(got[2].empty());
  for (size_t i = 0; i < 2; ++i) {
    for (uint16_t id : got[i]) EXPECT_EQ(id % 2, i) << "spread by the id: " << id;
  }

  // Queued on the second socket, then the load falls away: one serves
  // again only after the loops kept up for a while, and the second still
  // holds what it had.
  Send(200, 40);
  serving.Tick(start + 3 * window + std::chrono::milliseconds(1));
  EXPECT_EQ(serving.Serving(), 2u) << "one quiet window is not enough";
  serving.Tick(start + 2 * window + ServingSockets::kShrinkAfter + window);
  ASSERT_EQ(serving.Serving(), 1u);
  Send(300, 40);
  got = Take(80);
  for (uint16_t id : got[1]) EXPECT_LT(id, 300) << "steered to the first after the change";
  EXPECT_EQ(got[1].size(), 20u);
  EXPECT_EQ(got[0].size(), 60u);
}

TEST_F(Group, AGrowthThatAnswersNoMoreIsTakenBackAndHeldOff) {
  ServingSockets serving(sockets);
  ASSERT_TRUE(serving.Steering());
  const auto w = ServingSockets::kWindow;
  auto at = ServingSockets::Clock::now();
  // One window of the serving loop: always behind, `answered` queries in it
  // (its sockets' loops all report on socket 0 here; the rate counts all).
  const auto window = [&](uint32_t answered) {
    serving.Took(0, 10, 10, answered);
    at += w;
    serving.Tick(at);
    return serving.Serving();
  };
  // Behind at 1,000 queries a window: two windows grow the count, and two
  // more judge it (the first of them drains what was queued).
  EXPECT_EQ(window(1000), 1u);
  EXPECT_EQ(window(1000), 2u);
  EXPECT_EQ(window(1500), 2u) << "the window after a growth is not judged";
  EXPECT_EQ(window(1200), 1u) << "a fifth more is not worth a second socket";
  // Held off while the rate stays where it was, however far behind.
  for (int i = 0; i < 10; ++i) ASSERT_EQ(window(1000), 1u) << i;
  // A rate that stays a quarter above the one held lets it grow before the
  // hold has passed, and a growth that answers more stays.
  const auto rose = at;
  while (window(1300) == 1u) ASSERT_LT(at - rose, std::chrono::milliseconds(500)) << "not let grow";
  EXPECT_EQ(window(2000), 2u);
  EXPECT_EQ(window(2000), 2u);
  EXPECT_EQ(window(2000), 3u) << "behind again at two, and grows on";

  // Once the hold has passed, growth is tried again at the old rate.
  ServingSockets again(sockets);
  at = ServingSockets::Clock::now();
  const auto window2 = [&](uint32_t answered) {
    again.Took(0, 10, 10, answered);
    at += w;
    again.Tick(at);
    return again.Serving();
  };
  window2(1000);
  window2(1000);
  window2(1000);
  ASSERT_EQ(window2(1000), 1u);
  at += ServingSockets::kHoldGrowth;
  EXPECT_EQ(window2(1000), 1u);
  EXPECT_EQ(window2(1000), 2u) << "tried again after the hold";
}

TEST_F(Group, GrowthsThatKeepFailingAreHeldOffLongerAndNoisyWindowsDoNotPay) {
  ServingSockets serving(sockets);
  ASSERT_TRUE(serving.Steering());
  const auto w = ServingSockets::kWindow;
  auto at = ServingSockets::Clock::now();
  // Always behind at a steady 1,000 queries a window, read as 800, 1,000
  // and 1,200 in turn: a trial judged on a high window against the low one
  // it grew in would look paid (+50 %).
  const uint32_t noisy[] = {800, 1000, 1200};
  size_t n = 0;
  const auto window = [&] {
    serving.Took(0, 10, 10, noisy[n++ % std::size(noisy)]);
    at += w;
    serving.Tick(at);
    return serving.Serving();
  };
  // Grows within a bound of windows; the trial is then judged and taken
  // back, and the time of that is returned.
  const auto trial = [&](ServingSockets::Clock::time_point not_before) {
    for (int i = 0; window() == 1u; ++i) {
      if (i > 2000) {
        ADD_FAILURE() << "never grew";
        return at;
      }
    }
    EXPECT_GE(at, not_before) << "grew while held off";
    EXPECT_LT(at, not_before + 4 * w) << "held off too long";
    EXPECT_EQ(window(), 2u) << "the window after a growth is not judged";
    EXPECT_EQ(window(), 1u) << "answers no more: taken back";
    return at;
  };
  const std::chrono::seconds holds[] = {std::chrono::seconds(1), std::chrono::seconds(2),
                                        std::chrono::seconds(4),  std::chrono::seconds(8),
                                        ServingSockets::kMaxHoldGrowth, ServingSockets::kMaxHoldGrowth};
  auto failed = trial(at);
  for (const auto hold : holds) {
    SCOPED_TRACE(hold.count());
    failed = trial(failed + hold);
  }
  // A growth that pays ends the doubling: the next failure holds off for
  // the shortest while again.
  while (window() == 1u) {
  }
  serving.Took(0, 10, 10, 4000);
  at += w;
  serving.Tick(at);
  serving.Took(0, 10, 10, 4000);
  at += w;
  serving.Tick(at);
  ASSERT_EQ(serving.Serving(), 2u) << "answers four times as many: stays";
  // Fewer serve again once the loops keep up with ease.
  for (int i = 0; serving.Serving() == 2u; ++i) {
    ASSERT_LT(i, 100);
    serving.Took(0, 10, 0, 4000);
    at += w;
    serving.Tick(at);
  }
  // At the new rate, always behind again: tried at once, and held off for
  // the shortest while after it fails.
  const auto high = [&] {
    serving.Took(0, 10, 10, 4000);
    at += w;
    serving.Tick(at);
    return serving.Serving();
  };
  for (int i = 0; high() == 1u; ++i) ASSERT_LT(i, 4);
  EXPECT_EQ(high(), 2u);
  EXPECT_EQ(high(), 1u);
  const auto again = at;
  for (int i = 0; high() == 1u; ++i) ASSERT_LT(i, 200);
  EXPECT_GE(at, again + ServingSockets::kHoldGrowth);
  EXPECT_LT(at, again + ServingSockets::kHoldGrowth + 4 * w);
}

}  // namespace
}  // namespace tarvok::dns::detail

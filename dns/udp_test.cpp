/*
 * Checks that sending a batch of UDP replies carries on past partial sends and refused datagrams,
 * and reports the indices of the ones that did not go out. SendEach is driven first through a
 * scripted send function, so that each errno and count can be chosen freely. NoWaitSocket is then
 * run against real loopback sockets with a ReplyBatch. In both halves the result is the vector of
 * indices left over.
 */
#include "dns/udp.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <thread>
#include <utility>

#include <boost/asio/ip/udp.hpp>
#include <gtest/gtest.h>

#include "common/net/rawconn.h"
#include "common/net/socket.h"
#include "common/net/tcp.h"
#include "lib/runtime/test_util.h"

namespace tarvok::dns::detail {
namespace {

namespace net = common::net;
using lib::runtime::testing::SharedRuntime;

// A stand-in for sendmmsg: each call takes the next scripted result (a
// count, or -errno) and records which messages it was offered.
struct Script {
  std::vector<int> results;
  size_t next = 0;
  std::vector<std::pair<size_t, size_t>> offered;

  // Keeps to the sendmmsg convention: a count of messages sent, or -1 with errno set. The state
  // comes in through arg, since a plain function pointer can't capture it.
  static int Send(void* arg, size_t first, size_t count) {
    auto* s = static_cast<Script*>(arg);
    s->offered.emplace_back(first, count);
    // A call beyond the script fails the test and returns an error, instead of reading past the
    // end of results.
    if (s->next >= s->results.size()) {
      ADD_FAILURE() << "called again after the script ended";
      errno = EIO;
      return -1;
    }
    const int r = s->results[s->next++];
    if (r >= 0) return r;
    // A scripted -EAGAIN turns into errno EAGAIN and a return of -1.
    errno = -r;
    return -1;
  }
};

TEST(SendEach, SendsTheRestAfterAPartOrARefusalAndLeavesWhatWouldWait) {
  struct Case {
    const char* what;
    size_t count;
    std::vector<int> results;
    std::vector<std::pair<size_t, size_t>> offered;
    std::vector<size_t> left;
  };
  // In "refusals first and last", the offer {0, 4} fails with EACCES, so index 0 is left and {1,
  // 3} is offered. Two go out, {3, 1} fails with EMSGSIZE, and left is {0, 3}. EAGAIN differs from
  // a refusal in that it ends the calls and leaves all remaining indices.
  const Case cases[] = {
      {"all in one call", 4, {4}, {{0, 4}}, {}},
      {"nothing to send makes no call", 0, {}, {}, {}},
      {"a partial send goes on with the rest", 5, {2, 1, 2}, {{0, 5}, {2, 3}, {3, 2}}, {}},
      {"full mid-batch leaves the rest to wait", 5, {2, -EAGAIN}, {{0, 5}, {2, 3}}, {2, 3, 4}},
      {"full at once leaves all", 3, {-EWOULDBLOCK}, {{0, 3}}, {0, 1, 2}},
      {"a refused destination among good ones", 5, {2, -EINVAL, 2}, {{0, 5}, {2, 3}, {3, 2}}, {2}},
      {"refusals first and last", 4, {-EACCES, 2, -EMSGSIZE}, {{0, 4}, {1, 3}, {3, 1}}, {0, 3}},
      {"a refusal then full", 4, {-ENETUNREACH, -EAGAIN}, {{0, 4}, {1, 3}}, {0, 1, 2, 3}},
      {"every one refused", 2, {-EINVAL, -EINVAL}, {{0, 2}, {1, 1}}, {0, 1}},
  };
  for (const Case& c : cases) {
    Script script;
    script.results = c.results;
    std::vector<size_t> left;
    SendEach(c.count, &Script::Send, &script, left);
    EXPECT_EQ(script.offered, c.offered) << c.what;
    EXPECT_EQ(left, c.left) << c.what;
    EXPECT_EQ(script.next, c.results.size()) << c.what;
  }
}

// Plain sockets on loopback that receive replies.
int BoundReceiver(uint16_t& port) {
  const int fd = socket(AF_INET, SOCK_DGRAM, 0);
  // The zeroed address has port 0, so the system picks a free port and getsockname reads it back.
  // The caller owns the returned descriptor; -1 means failure, with port untouched.
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof sa;
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len) != 0) {
    return -1;
  }
  port = ntohs(sa.sin_port);
  return fd;
}

// What fd received within a bounded wait, each datagram as a string.
std::vector<std::string> Drain(int fd, size_t want) {
  std::vector<std::string> got;
  // At most 200 rounds with 2 ms pauses, so a missing datagram costs about 0.4 s before the
  // comparison fails.
  for (int round = 0; round < 200 && got.size() < want; ++round) {
    char buf[256];
    // Takes everything queued, even beyond want, so a duplicate that has already arrived shows up
    // in the result. An empty datagram gives 0 and is kept; an empty queue gives -1 and ends the
    // loop.
    for (ssize_t n; (n = recv(fd, buf, sizeof buf, MSG_DONTWAIT)) >= 0;) got.emplace_back(buf, static_cast<size_t>(n));
    if (got.size() < want) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return got;
}

TEST(NoWaitSocket, ABatchReachesEachDestinationAndLeavesOnlyTheRefusedOne) {
  auto pc = net::ListenUDP(SharedRuntime().Next(), net::Address::IP("udp", "127.0.0.1", 0));
  ASSERT_TRUE(pc);
  uint16_t port_a = 0, port_b = 0;
  const int a = BoundReceiver(port_a);
  const int b = BoundReceiver(port_b);
  ASSERT_GE(a, 0);
  ASSERT_GE(b, 0);
  const auto loopback = boost::asio::ip::make_address_v4("127.0.0.1");
  // Port 0 is no destination: the system refuses that one datagram alone.
  const std::pair<std::string, Peer> replies[] = {
      {"a1", Peer(loopback, port_a)}, {"b1", Peer(loopback, port_b)}, {"nowhere", Peer(loopback, 0)},
      {"a2", Peer(loopback, port_a)}, {"b2", Peer(loopback, port_b)},
  };
  {
    NoWaitSocket socket(**pc);
    ReplyBatch batch;
    for (const auto& [text, to] : replies) {
      // Next gives the buffer to fill and Add then ties it to a destination, so the two calls go
      // in pairs. Indices in left follow this order, which makes "nowhere" index 2.
      batch.Next().assign(text.begin(), text.end());
      batch.Add(to);
    }
    std::vector<size_t> left;
    socket.Send(batch, left);
    EXPECT_EQ(left, std::vector<size_t>{2});
    EXPECT_EQ(Drain(a, 2), (std::vector<std::string>{"a1", "a2"}));
    EXPECT_EQ(Drain(b, 2), (std::vector<std::string>{"b1", "b2"}));

    // The batch's buffers are used again, each reply its own bytes.
    batch.Clear();
    batch.Next().assign({'x'});
    batch.Add(Peer(loopback, port_b));
    // Cleared here so that anything found in it afterwards comes from the second Send.
    left.clear();
    socket.Send(batch, left);
    EXPECT_TRUE(left.empty());
    EXPECT_EQ(Drain(b, 1), std::vector<std::string>{"x"});
  }
  // Closed, the socket sends nothing and leaves every reply to the caller.
  (void)(*pc)->Close();
  NoWaitSocket closed(**pc);
  ReplyBatch batch;
  batch.Next().assign({'y'});
  batch.Add(Peer(loopback, port_a));
  batch.Next().assign({'z'});
  batch.Add(Peer(loopback, port_a));
  std::vector<size_t> left;
  closed.Send(batch, left);
  EXPECT_EQ(left, (std::vector<size_t>{0, 1}));
  close(a);
  close(b);
}

}  // namespace
}  // namespace tarvok::dns::detail

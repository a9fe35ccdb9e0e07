// Test support for the front ends: loopback echo origins on plain threads
// and blocking sockets, so a test's origin shares no executor with the
// server under test, the record of a flow to one of them, an exchange
// through a connection to it, one UDP flow to two of them, a one-page HTTP
// origin, and the check
// that a server that cannot bind all its addresses releases the ones it
// bound.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "common/net/conn.h"
#include "common/net/tcp.h"
#include "common/testutil/peer.h"
#include "constant/metadata.h"
#include "constant/outbound.h"

namespace tarvok::listener::testing {

// A loopback echo server of the given socket type (SOCK_STREAM or
// SOCK_DGRAM) on a free port. The UDP one prefixes its replies with tag, so
// a test sees which server answered.
class Echo {
 public:
  explicit Echo(int type, std::string tag = "") : type_(type), tag_(std::move(tag)) {
    fd_ = ::socket(AF_INET, type, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    socklen_t len = sizeof(a);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    if (type == SOCK_STREAM) ::listen(fd_, 64);
    thread_ = std::thread([this] { type_ == SOCK_STREAM ? Stream() : Datagrams(); });
  }
  ~Echo() {
    stop_ = true;
    // The shutdown wakes the thread's accept or receive; the descriptor
    // closes only once the thread is gone, so its number cannot be reused
    // under a call still in flight.
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
    for (auto& t : workers_) t.join();
  }
  Echo(const Echo&) = delete;
  Echo& operator=(const Echo&) = delete;

  uint16_t port() const { return port_; }
  common::net::Address Addr(std::string network) const {
    return common::net::Address::IP(std::move(network), "127.0.0.1", port_);
  }

 private:
  void Stream() {
    for (;;) {
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0 || stop_) {
        if (c >= 0) ::close(c);
        return;
      }
      workers_.emplace_back([c] {
        char buf[4096];
        for (ssize_t n; (n = ::recv(c, buf, sizeof(buf), 0)) > 0;) ::send(c, buf, n, MSG_NOSIGNAL);
        ::close(c);
      });
    }
  }
  void Datagrams() {
    char buf[65536];
    for (;;) {
      sockaddr_in from{};
      socklen_t len = sizeof(from);
      ssize_t n = ::recvfrom(fd_, buf, sizeof(buf), 0, reinterpret_cast<sockaddr*>(&from), &len);
      if (n < 0 || stop_) return;
      std::string reply = tag_ + std::string(buf, n);
      ::sendto(fd_, reply.data(), reply.size(), 0, reinterpret_cast<sockaddr*>(&from), len);
    }
  }

  int type_;
  std::string tag_;
  int fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::vector<std::thread> workers_;
};

// An HTTP origin that answers each connection's first read with one page,
// "hello world", and closes it; until ln closes.
inline boost::asio::awaitable<void> OnePagePerConnection(std::shared_ptr<common::net::Listener> ln) {
  for (;;) {
    auto accepting = ln->Accept();
    auto c = co_await std::move(accepting);
    if (!c) co_return;
    std::byte buf[4096];
    auto reading = (*c)->Read(buf);
    (void)co_await std::move(reading);
    static constexpr std::string_view kReply =
        "HTTP/1.1 200 OK\r\nContent-Length: 11\r\nConnection: close\r\n\r\nhello world";
    auto writing = (*c)->Write(std::as_bytes(std::span(kReply.data(), kReply.size())));
    (void)co_await std::move(writing);
    (void)(*c)->Close();
  }
}

// A flow of network to 127.0.0.1:port.
inline std::shared_ptr<constant::Metadata> Target(constant::NetWork network, uint16_t port) {
  auto m = std::make_shared<constant::Metadata>();
  m->NetWork = network;
  m->DstIP = lib::netip::MustParseAddr("127.0.0.1");
  m->DstPort = port;
  return m;
}

// Reads until want bytes came; when a read fails first: what came, "|" and
// the error.
inline boost::asio::awaitable<std::string> ReadN(common::net::Conn& c, size_t want) {
  std::string got;
  std::vector<std::byte> buf(4096);
  while (got.size() < want) {
    auto reading = c.Read(buf);
    auto n = co_await std::move(reading);
    if (!n) co_return got + "|" + n.error().Message();
    got.append(reinterpret_cast<const char*>(buf.data()), *n);
  }
  co_return got;
}

// Writes data and reads as many bytes back (ReadN); "write failed: <error>"
// when the write fails.
inline boost::asio::awaitable<std::string> Exchange(std::shared_ptr<common::net::Conn> c,
                                                    std::string data) {
  auto writing = c->Write(std::as_bytes(std::span(data)));
  auto wrote = co_await std::move(writing);
  if (!wrote) co_return "write failed: " + wrote.error().Message();
  auto reading = ReadN(*c, data.size());
  auto got = co_await std::move(reading);
  co_return got;
}

// Through one association of client, whose record names a: "x" to a and
// "y" to b; the two replies as "<sender> <text>", sorted, or what failed.
inline boost::asio::awaitable<std::vector<std::string>> TwoDestinations(
    std::shared_ptr<constant::ProxyAdapter> client, common::net::Address a, common::net::Address b) {
  std::vector<std::string> out;
  auto listen = client->ListenPacketContext({}, Target(constant::NetWork::kUDP, a.Port()));
  auto pc = co_await std::move(listen);
  if (!pc) co_return std::vector<std::string>{pc.error().Message()};
  (void)(*pc)->SetReadDeadline(common::net::DeadlineClock::now() + std::chrono::seconds(10));
  std::string x = "x", y = "y";
  auto wa = (*pc)->WriteTo(std::as_bytes(std::span(x)), a);
  (void)co_await std::move(wa);
  auto wb = (*pc)->WriteTo(std::as_bytes(std::span(y)), b);
  (void)co_await std::move(wb);
  std::vector<std::byte> buf(2048);
  for (int i = 0; i < 2; ++i) {
    auto reading = (*pc)->ReadFrom(buf);
    auto got = co_await std::move(reading);
    if (!got) {
      out.push_back(got.error().Message());
      break;
    }
    out.push_back(got->from.String() + " " +
                  std::string(reinterpret_cast<const char*>(buf.data()), got->size));
  }
  (void)(*pc)->Close();
  std::sort(out.begin(), out.end());
  co_return out;
}

// What TwoDestinations gives when a and b are UDP echoes tagged "A:" and
// "B:".
inline std::vector<std::string> TwoDestinationsAnswered(const Echo& a, const Echo& b) {
  std::vector<std::string> want = {a.Addr("udp").String() + " A:x", b.Addr("udp").String() + " B:y"};
  std::sort(want.begin(), want.end());
  return want;
}

// A configuration change that must make a server's start fail, and the
// error's text.
template <typename Config>
struct StartError {
  std::function<void(Config&)> change;
  std::string error;
};

// Each case's change applied to a fresh base() must make start(config)
// fail with exactly its error.
template <typename Config, typename Base, typename Start>
void ExpectStartErrors(const std::vector<StartError<Config>>& cases, Base base, Start start) {
  for (const auto& c : cases) {
    Config cfg = base();
    c.change(cfg);
    auto s = start(cfg);
    ASSERT_FALSE(s) << c.error;
    EXPECT_EQ(s.error().Message(), c.error);
  }
}

// start(listen) starts a server on listen, a list of addresses; given a free
// address and then one that is taken, it must fail and, within 5 s, leave
// the free one unbound.
template <typename Start>
void ExpectFailedStartReleasesEarlierAddress(Start start) {
  Echo busy(SOCK_STREAM);
  uint16_t first = common::testutil::FreeTCPPort();
  auto s = start(fmt::format("127.0.0.1:{},127.0.0.1:{}", first, busy.port()));
  ASSERT_FALSE(s);
  bool released = false;
  for (int i = 0; i < 500 && !(released = !common::testutil::TCPPortOpen(first)); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(released);
}

}  // namespace tarvok::listener::testing

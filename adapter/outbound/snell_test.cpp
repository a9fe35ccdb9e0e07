/*
 * Runs the Snell outbound against a small server written here, over loopback connections. Server
 * listens on a free port and starts one Serve coroutine per accepted connection, counting them;
 * Serve reads requests and echoes data until the peer ends. That count is the main evidence: it
 * tells reuse of a pooled connection from a new dial. Client and server use separate workers, so
 * tests poll, with a limit, for effects that the client's own result does not guarantee.
 */
#include "adapter/outbound/snell.h"

#include <gtest/gtest.h>

#include "adapter/outbound/testing.h"
#include "common/net/tcp.h"
#include "component/dialer/dialer.h"
#include "common/net/testing.h"
#include "transport/shadowsocks/core/cipher.h"

namespace tarvok::adapter::outbound {
namespace {

namespace asio = boost::asio;
namespace net = common::net;
namespace core = transport::shadowsocks::core;
namespace snell = transport::snell;
using net::testing::Await;
using net::testing::Worker;

// Takes the bytes by value so that they outlive the suspended write. A call with {0} sends a
// single zero byte, the server's go-ahead in Serve; a call with {} sends an empty write, which
// marks the end of a use.
asio::awaitable<Status> Send(std::shared_ptr<net::Conn> c, std::vector<uint8_t> data) {
  auto writing = c->Write(std::as_bytes(std::span(data)));
  auto sent = co_await std::move(writing);
  if (!sent) co_return lib::runtime::Fail(sent.error());
  co_return Status();
}

// A Snell server of its own request parsing over our chunk layer: TCP uses
// echo until the client ends them (several per connection with version
// 2), UDP packets come back from the address they were sent to.
asio::awaitable<void> Serve(std::shared_ptr<net::Conn> raw, int version) {
  // The key text has to equal the Psk set in Option, and the cipher depends on the version:
  // ChaCha20-Poly1305 for 1, AES-128-GCM for the others.
  auto method = version == 1 ? snell::NewChacha20Poly1305("key") : snell::NewAES128GCM("key");
  auto s = core::NewAeadConn(raw, method, nullptr, core::ZeroChunk::kMarker);
  // One pass serves one TCP request. Only version 2 comes back for another; the UDP branch never
  // leaves its inner loop except by ending the coroutine.
  for (;;) {
    std::array<std::byte, 3> head;
    auto reading = net::ReadFull(*s, head);
    if (auto st = co_await std::move(reading); !st) co_return;
    if (uint8_t(head[1]) == snell::kCommandUDP) {
      auto replying = Send(s, {0});
      if (auto st = co_await std::move(replying); !st) co_return;
      std::vector<std::byte> buf(20000);
      for (;;) {
        auto next = s->Read(buf);
        // One read is treated as one whole packet, since the reply is built from exactly the bytes
        // it returned.
        auto got = co_await std::move(next);
        if (!got) co_return;
        // 1, 0, 4, a b c d, port, payload -> 4, a b c d, port, payload.
        std::vector<uint8_t> out;
        for (size_t i = 2; i < *got; ++i) out.push_back(uint8_t(buf[i]));
        auto answering = Send(s, out);
        if (auto st = co_await std::move(answering); !st) co_return;
      }
    }
    std::array<std::byte, 1> len;
    auto reading_len = net::ReadFull(*s, len);
    if (auto st = co_await std::move(reading_len); !st) co_return;
    std::vector<std::byte> rest(static_cast<size_t>(len[0]) + 2);
    auto reading_rest = net::ReadFull(*s, rest);
    if (auto st = co_await std::move(reading_rest); !st) co_return;
    auto replying = Send(s, {0});
    if (auto st = co_await std::move(replying); !st) co_return;
    std::vector<std::byte> buf(16384);
    for (;;) {
      auto next = s->Read(buf);
      auto got = co_await std::move(next);
      if (!got) {
        // A zero chunk is the client's normal end of a use and leads on to the answer below;
        // another error means that the connection is finished.
        if (!Is(got.error(), core::ErrZeroChunk())) co_return;
        break;
      }
      auto echo = s->Write(std::span(buf).first(*got));
      if (auto st = co_await std::move(echo); !st) co_return;
    }
    // The server answers with its own end marker, which lets a version 2 client take the
    // connection back for its next request.
    auto ending = Send(s, {});
    if (auto st = co_await std::move(ending); !st) co_return;
    if (version != 2) co_return;
  }
}

struct Server {
  Worker w;
  std::shared_ptr<net::Listener> ln;
  // Shared with the Accept coroutine, which runs on the worker's thread and may still touch the
  // counter after this member is destroyed. The worker is declared first and so destroyed last.
  std::shared_ptr<std::atomic<int>> accepted = std::make_shared<std::atomic<int>>(0);

  explicit Server(int version) {
    // Port 0 lets the system choose a free port; tests read it back through ln->Addr().
    ln = *net::ListenTCP(w.ex(), net::Address::IP("tcp", "127.0.0.1", 0));
    lib::runtime::Spawn(w.ex(), Accept(ln, version, accepted));
  }
  // Closing the listener makes the pending Accept fail, which ends the accept loop.
  ~Server() { (void)ln->Close(); }
  static asio::awaitable<void> Accept(std::shared_ptr<net::Listener> ln, int version,
                                      std::shared_ptr<std::atomic<int>> accepted) {
    for (;;) {
      auto accepting = ln->Accept();
      auto c = co_await std::move(accepting);
      if (!c) co_return;
      ++*accepted;
      // Serving in a separate coroutine leaves the loop free to accept the next connection while
      // this one is still in use.
      lib::runtime::Spawn((*c)->Executor(), Serve(*c, version));
    }
  }
};

SnellOption Option(int port, int version, bool udp = false) {
  SnellOption o;
  o.Name = "s";
  o.Server = "127.0.0.1";
  o.Port = port;
  o.Psk = "key";
  o.Version = version;
  o.UDP = udp;
  return o;
}

TEST(SnellClient, StreamsOfEachVersion) {
  Worker w;
  const auto origin = net::Address::IP("tcp", "127.0.0.1", 9);
  for (int v : {0, 1, 2, 3}) {
    // Version 0 is an unset option that NewSnell turns into 1, so its server has to speak version
    // 1.
    Server server(v == 0 ? 1 : v);
    auto s = NewSnell(Option(server.ln->Addr().Port(), v));
    ASSERT_TRUE(s) << s.error().Message();
    for (int i = 0; i < 3; ++i) {
      EXPECT_EQ(Await(w.ex(), testing::Stream(*s, origin, 50000)), "ok") << v;
      // Version 2 gets the connection back once the server has ended the
      // use, one loopback round trip after the close.
      for (int k = 0; v == 2 && k < 400 && (*s)->ReturnedForTest() < size_t(i + 1); ++k) {
        // At most 400 waits of 5 ms, about 2 seconds. Without them the next stream could find the
        // pool still empty and dial again, and the count of 1 expected below would fail.
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    }
    // Three streams share one connection with version 2 and need three with each of the others.
    EXPECT_EQ(server.accepted->load(), v == 2 ? 1 : 3) << v;
  }
}

// Version 2 is used on purpose, as it is the one with a pool: two dials with a given dialer still
// have to reach the server as two connections.
TEST(SnellClient, DialWithDialerAlwaysOpensAConnection) {
  Worker w;
  Server server(2);
  auto s = NewSnell(Option(server.ln->Addr().Port(), 2));
  ASSERT_TRUE(s);
  auto once = [&]() {
    // The adapter is passed as a parameter, not captured, so the coroutine's frame holds its own
    // reference.
    return Await(w.ex(), [](std::shared_ptr<Snell> s) -> asio::awaitable<std::string> {
      auto d = std::make_shared<component::dialer::Dialer>(
          component::dialer::NewDialer(s->DialOptions()));
      auto m = testing::To(net::Address::IP("tcp", "127.0.0.1", 9), constant::NetWork::kTCP);
      auto dialing = s->DialContextWithDialer({}, d, m);
      auto c = co_await std::move(dialing);
      if (!c) co_return c.error().Message();
      (void)(*c)->Close();
      co_return "ok";
    }(*s));
  };
  EXPECT_EQ(once(), "ok");
  EXPECT_EQ(once(), "ok");
  // A dial can succeed before the server's accept loop has counted it, so the test waits up to 200
  // times 5 ms, about 1 second, for the second one.
  for (int k = 0; k < 200 && server.accepted->load() < 2; ++k) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(server.accepted->load(), 2);
}

TEST(SnellClient, UdpOnlyWithVersionThree) {
  Worker w;
  Server server(3);
  auto s = NewSnell(Option(server.ln->Addr().Port(), 3, true));
  ASSERT_TRUE(s);
  EXPECT_TRUE((*s)->SupportUDP());
  const auto target = net::Address::IP("udp", "127.0.0.1", 5353);
  EXPECT_EQ(Await(w.ex(), testing::Datagram(*s, target, "hello", 1)), "hello");
  for (int v : {1, 2}) {
    Server old(v);
    // UDP stays off in these options because NewSnell would refuse it for versions 1 and 2.
    // Calling the packet path anyway shows that the request itself is refused too.
    auto a = NewSnell(Option(old.ln->Addr().Port(), v));
    ASSERT_TRUE(a);
    EXPECT_EQ(Await(w.ex(), testing::Datagram(*a, target, "x", 1)), "unsupport UDP version");
  }
}

// Needs no server, as nothing is dialled. The IPv6 address checks that the joined form has
// brackets, without which the port could not be told from the address.
TEST(SnellClient, AddressAndInfo) {
  auto o = Option(443, 3);
  o.Server = "::1";
  o.DialerProxy = "front";
  auto s = NewSnell(o);
  ASSERT_TRUE(s);
  EXPECT_EQ((*s)->Addr(), "[::1]:443");
  EXPECT_EQ((*s)->ProxyInfo().DialerProxy, "front");
  EXPECT_TRUE((*s)->SupportUOT());
  EXPECT_EQ((*s)->SupportWithDialer(), constant::NetWork::kAllNet);
}

}  // namespace
}  // namespace tarvok::adapter::outbound

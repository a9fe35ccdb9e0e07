/*
 * Checks the two packet connections of this package over real loopback UDP sockets: ObfsUDPConn,
 * which transforms the bytes of a datagram, and HopPacketConn, which moves to a fresh local socket
 * on a hop. LoopbackDialer stands in for the dialer and records what a hop connection opens, so a
 * test can count sockets or inspect them one by one. The coroutine helpers ReadText and Send run
 * through Await on the executor of a Worker, while the test body itself blocks. Most hop tests set
 * a one-hour interval through MakeHop and call Hop() by hand, which keeps the order of sockets
 * predictable.
 */
#include "transport/hysteria/conns/conns.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <atomic>

#include "common/net/tcp.h"
#include "common/net/testing.h"

namespace tarvok::transport::hysteria::conns {
namespace {

namespace asio = boost::asio;
using common::net::testing::Await;
using common::net::testing::Worker;

// Port 0 lets the system pick a free port, so tests never collide on a fixed number; the real port
// is read back through LocalAddr().
std::shared_ptr<PacketConn> UDP(asio::any_io_executor ex) {
  return common::net::ListenUDP(ex, Address::IP("udp", "127.0.0.1", 0)).value();
}

// Opens plain loopback sockets; counts them.
class LoopbackDialer final : public utils::PacketDialer {
 public:
  explicit LoopbackDialer(asio::any_io_executor ex) : ex_(std::move(ex)) {}
  asio::awaitable<Result<std::shared_ptr<PacketConn>>> ListenPacket(Address) override {
    // Counted before the failure check, so a refused attempt raises opened too, while sockets
    // grows only on success.
    ++opened;
    if (fail_next) {
      // The flag clears itself: one failure per setting, and the hop after it gets a socket again.
      fail_next = false;
      co_return lib::runtime::Fail("no socket");
    }
    sockets.push_back(UDP(ex_));
    co_return sockets.back();
  }
  asio::awaitable<Result<Address>> RemoteAddr(std::string host_port) override {
    auto hp = utils::SplitHostPort(host_port);
    if (!hp) co_return lib::runtime::Fail(hp.error());
    co_return Address::IP("udp", hp->first, hp->second);
  }
  // Atomic because a test thread polls it while hops on the worker's executor raise it.
  std::atomic<int> opened{0};
  bool fail_next = false;
  std::vector<std::shared_ptr<PacketConn>> sockets;  // every one opened, in order

 private:
  asio::any_io_executor ex_;
};

std::span<const std::byte> B(std::string_view s) { return std::as_bytes(std::span(s)); }

std::string Str(std::span<const std::byte> b) { return {reinterpret_cast<const char*>(b.data()), b.size()}; }

// Turns a failed read into the text "error: ...", so a test can compare success and failure with
// the same string check. The source address is stored only on success.
asio::awaitable<std::string> ReadText(PacketConn& pc, Address* from = nullptr) {
  std::vector<std::byte> buf(2000);
  auto read = pc.ReadFrom(buf);
  auto got = co_await std::move(read);
  if (!got) co_return "error: " + got.error().Message();
  if (from) *from = got->from;
  co_return Str(std::span(buf).first(got->size));
}

// Takes text by value: the coroutine frame then owns the bytes that B(text) points into until the
// write has finished.
asio::awaitable<void> Send(PacketConn& pc, std::string text, Address to) {
  auto write = pc.WriteTo(B(text), std::move(to));
  auto sent = co_await std::move(write);
  EXPECT_TRUE(sent) << sent.error().Message();
}

TEST(ObfsUDPConn, XPlusBothWaysAndGarbageSkipped) {
  Worker w;
  auto key = std::make_shared<obfs::XPlusObfuscator>(std::vector<uint8_t>{'k'});
  auto a = std::make_shared<ObfsUDPConn>(UDP(w.ex()), key);
  auto b_raw = UDP(w.ex());
  auto b = std::make_shared<ObfsUDPConn>(b_raw, key);
  Await(w.ex(), Send(*a, "hello", b->LocalAddr()));
  EXPECT_EQ(Await(w.ex(), ReadText(*b)), "hello");
  // A datagram of only 16 bytes (nothing after the salt) is skipped; the
  // read goes on to the next one.
  auto raw = UDP(w.ex());
  Await(w.ex(), Send(*raw, std::string(16, 'x'), b->LocalAddr()));
  Await(w.ex(), Send(*a, "second", b->LocalAddr()));
  Address from;
  EXPECT_EQ(Await(w.ex(), ReadText(*b, &from)), "second");
  // The reported source belongs to the sender of "second", which shows that the skipped datagram
  // left no trace in the result.
  EXPECT_EQ(from, a->LocalAddr());
}

TEST(ObfsUDPConn, WeChatHeaderCountsAndShortDatagramEndsRead) {
  Worker w;
  auto pc = NewObfsWeChatUDPConn(UDP(w.ex()), nullptr);
  auto* wc = static_cast<ObfsUDPConn*>(pc.get());
  EXPECT_LT(wc->Counter(), 65536u);
  auto sink = UDP(w.ex());
  // Taken before the first write: the starting value differs between connections, so the test
  // compares against it rather than a constant.
  const uint32_t n = wc->Counter();
  Await(w.ex(), Send(*pc, "ab", sink->LocalAddr()));
  Await(w.ex(), Send(*pc, "cd", sink->LocalAddr()));
  std::string one = Await(w.ex(), ReadText(*sink)), two = Await(w.ex(), ReadText(*sink));
  // 13 bytes of header plus the 2 bytes of payload.
  ASSERT_EQ(one.size(), 15u);
  ASSERT_EQ(two.size(), 15u);
  auto counter = [](const std::string& s) {
    // Reads bytes 2 to 5 as a big-endian number: 00 00 01 02 gives 258. The inner uint8_t cast
    // matters where char is signed, since a byte such as 0xff would otherwise widen to a negative
    // value and spill into the higher bits.
    return (uint32_t(uint8_t(s[2])) << 24) | (uint32_t(uint8_t(s[3])) << 16) | (uint32_t(uint8_t(s[4])) << 8) |
           uint8_t(s[5]);
  };
  EXPECT_EQ(counter(one), n);
  EXPECT_EQ(counter(two), n + 1);
  // Bytes 6 to 12 do not change between two packets of one connection; of the header, just the
  // counter moves.
  EXPECT_EQ(one.substr(6, 7), two.substr(6, 7));
  EXPECT_EQ(one.substr(0, 2), "\xa1\x08");
  EXPECT_EQ(one.substr(13), "ab");
  // 13 bytes or fewer: the read returns nothing rather than skipping.
  Await(w.ex(), Send(*sink, std::string(13, 'h'), pc->LocalAddr()));
  EXPECT_EQ(Await(w.ex(), ReadText(*pc)), "");
  Await(w.ex(), Send(*sink, std::string(13, 'h') + "payload", pc->LocalAddr()));
  EXPECT_EQ(Await(w.ex(), ReadText(*pc)), "payload");
}

asio::awaitable<Result<std::shared_ptr<HopPacketConn>>> MakeHop(std::string server, std::string ports,
                                                                std::shared_ptr<LoopbackDialer> d,
                                                                std::shared_ptr<const Obfuscator> o = nullptr) {
  // One hour is far longer than a test runs, so no timed hop can disturb the socket order.
  auto made = HopPacketConn::New(std::move(server), std::move(ports), std::chrono::hours(1), std::move(o), d);
  co_return co_await std::move(made);
}

// A QUIC handshake is answered on the path it began on: no hop runs until
// the client starts hopping, however short the interval.
TEST(HopPacketConn, HopsOnlyOnceStarted) {
  Worker w;
  auto server = UDP(w.ex());
  auto d = std::make_shared<LoopbackDialer>(w.ex());
  auto made = Await(w.ex(), HopPacketConn::New("127.0.0.1:1", std::to_string(server->LocalAddr().Port()),
                                               std::chrono::milliseconds(1), nullptr, d));
  ASSERT_TRUE(made) << made.error().Message();
  auto hop = *made;
  // Fifty times the interval: were the timer already running, opened would have passed 1 by now.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(d->opened, 1);
  hop->StartHopping();
  // A repeated start must be harmless.
  hop->StartHopping();
  // Waits up to 200 x 10 ms for the first socket and two hops, and leaves as soon as the count is
  // reached.
  for (int i = 0; i < 200 && d->opened < 3; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_GE(d->opened, 3);
  (void)hop->Close();
  // Lets a hop that was under way at Close finish before the count is taken as final.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  const int after_close = d->opened;
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  EXPECT_EQ(d->opened, after_close);
}

TEST(HopPacketConn, HopsKeepsPreviousSocketAndFiltersSources) {
  Worker w;
  auto s1 = UDP(w.ex()), s2 = UDP(w.ex());
  const uint16_t p1 = s1->LocalAddr().Port(), p2 = s2->LocalAddr().Port();
  auto d = std::make_shared<LoopbackDialer>(w.ex());
  auto made = Await(w.ex(), MakeHop("127.0.0.1:1", fmt::format("{},{}", p1, p2), d));
  ASSERT_TRUE(made) << made.error().Message();
  auto hop = *made;
  // The connection may choose either port, so the test looks up which socket to read from instead
  // of assuming one.
  auto server_of = [&](uint16_t port) { return port == p1 ? s1 : s2; };

  // A write leaves from the current socket to the chosen port.
  const Address first_local = hop->LocalAddr();
  Await(w.ex(), Send(*hop, "one", Address{}));
  // The server text names port 1, yet the data lands on s1 or s2: the destination port comes from
  // the port list.
  auto target = server_of(hop->CurrentServer().Port());
  Address seen;
  EXPECT_EQ(Await(w.ex(), ReadText(*target, &seen)), "one");
  EXPECT_EQ(seen, first_local);

  Await(w.ex(), hop->Hop());
  EXPECT_EQ(d->opened, 2);
  EXPECT_NE(hop->LocalAddr().Port(), first_local.Port());
  Await(w.ex(), Send(*hop, "two", Address{}));
  target = server_of(hop->CurrentServer().Port());
  EXPECT_EQ(Await(w.ex(), ReadText(*target, &seen)), "two");
  EXPECT_EQ(seen, hop->LocalAddr());

  // The socket before the hop still delivers, under the pseudo address.
  Await(w.ex(), Send(*s2, "late", first_local));
  Address from;
  EXPECT_EQ(Await(w.ex(), ReadText(*hop, &from)), "late");
  // Callers see one stable source address, whichever server port the datagram came from.
  EXPECT_EQ(from, hop->PseudoAddr());

  // A stranger's datagram on our port is dropped; the server's passes.
  auto stranger = UDP(w.ex());
  Await(w.ex(), Send(*stranger, "forged", hop->LocalAddr()));
  Await(w.ex(), Send(*s1, "real", hop->LocalAddr()));
  EXPECT_EQ(Await(w.ex(), ReadText(*hop)), "real");

  // A failed re-dial keeps the sockets; after the next hop the oldest one
  // is closed.
  d->fail_next = true;
  const Address before = hop->LocalAddr();
  Await(w.ex(), hop->Hop());
  EXPECT_EQ(hop->LocalAddr(), before);
  // With sockets numbered by opening, the first hop went from 0 to 1 and the failed one changed
  // nothing. This one makes 2 current and 1 (before) previous, so 0 (first_local) is closed and
  // "to-closed" can't be what the next read returns.
  Await(w.ex(), hop->Hop());
  Await(w.ex(), Send(*s1, "to-closed", first_local));
  Await(w.ex(), Send(*s1, "to-prev", before));
  EXPECT_EQ(Await(w.ex(), ReadText(*hop)), "to-prev");
}

TEST(HopPacketConn, CloseTwiceAndPendingReadFails) {
  Worker w;
  auto s1 = UDP(w.ex());
  auto d = std::make_shared<LoopbackDialer>(w.ex());
  auto o = std::make_shared<obfs::XPlusObfuscator>(std::vector<uint8_t>{'k'});
  auto made = Await(w.ex(), MakeHop("127.0.0.1:9", std::to_string(s1->LocalAddr().Port()), d, o));
  ASSERT_TRUE(made);
  auto hop = *made;
  // With an obfuscator every socket is wrapped.
  ObfsUDPConn server(s1, o);
  Await(w.ex(), Send(*hop, "x", Address{}));
  EXPECT_EQ(Await(w.ex(), ReadText(server)), "x");

  auto pending = asio::co_spawn(w.ex(), ReadText(*hop), asio::use_future);
  // Gives the read time to start waiting, so that Close has to wake it rather than meet it on the
  // way in.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_TRUE(hop->Close());
  // The bounded wait turns a read that never wakes into a test failure instead of a hang.
  ASSERT_EQ(pending.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_EQ(pending.get(), "error: " + lib::runtime::ErrClosed().Message());
  EXPECT_TRUE(hop->Close());
  // The connection is passed as a parameter, not captured, so the coroutine frame holds its own
  // reference.
  auto write = Await(w.ex(), [](std::shared_ptr<HopPacketConn> h) -> asio::awaitable<Result<size_t>> {
    auto wr = h->WriteTo(B("y"), Address{});
    co_return co_await std::move(wr);
  }(hop));
  EXPECT_FALSE(write);
}

// A socket option of the system socket under pc, through its own handle.
int SocketOption(PacketConn& pc, int opt) {
  auto* accessor = common::net::FindCapability<common::net::RawConnAccessor>(&pc);
  if (!accessor) return -1;
  // Stays -1 if getsockopt fails, a value that no expected buffer size equals.
  int v = -1;
  socklen_t len = sizeof v;
  auto raw = accessor->SyscallConn();
  if (!raw || !(*raw)->Control([&](int fd) { (void)::getsockopt(fd, SOL_SOCKET, opt, &v, &len); })) return -1;
  return v;
}

// The local port of the socket the raw handle reaches now.
int HandlePort(common::net::RawConn& raw) {
  int port = -1;
  auto run = raw.Control([&](int fd) {
    sockaddr_in sa{};
    socklen_t len = sizeof sa;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len) == 0) port = ntohs(sa.sin_port);
  });
  // -1 tells that the handle no longer reaches a socket, which is what the test expects after
  // Close.
  return run ? port : -1;
}

TEST(HopPacketConn, SocketBuffersHoldOnSocketsOfLaterHops) {
  // Small sizes stand out from the defaults whatever rmem_max is; Linux
  // keeps twice what was asked.
  constexpr int kRead = 8192, kWrite = 12288;
  for (bool obfuscated : {false, true}) {
    SCOPED_TRACE(obfuscated ? "obfuscated" : "plain");
    Worker w;
    auto d = std::make_shared<LoopbackDialer>(w.ex());
    std::shared_ptr<const Obfuscator> o;
    if (obfuscated) o = std::make_shared<obfs::XPlusObfuscator>(std::vector<uint8_t>{'k'});
    auto made = Await(w.ex(), MakeHop("127.0.0.1:9", "9", d, o));
    ASSERT_TRUE(made) << made.error().Message();
    auto hop = *made;

    // A reference, so sockets added by later hops show up here; sock[1] exists once the first hop
    // is done.
    const auto& sock = d->sockets;
    EXPECT_TRUE(hop->SetReadBuffer(kRead));
    EXPECT_EQ(SocketOption(*sock[0], SO_RCVBUF), 2 * kRead);
    Await(w.ex(), hop->Hop());
    ASSERT_EQ(sock.size(), 2u);
    EXPECT_EQ(SocketOption(*sock[1], SO_RCVBUF), 2 * kRead);
    // A size set after a hop reaches the socket before it too.
    EXPECT_TRUE(hop->SetWriteBuffer(kWrite));
    EXPECT_EQ(SocketOption(*sock[0], SO_SNDBUF), 2 * kWrite);
    EXPECT_EQ(SocketOption(*sock[1], SO_SNDBUF), 2 * kWrite);
    Await(w.ex(), hop->Hop());
    ASSERT_EQ(sock.size(), 3u);
    // Both sizes were set before this socket existed, so the connection must remember them and
    // apply them on a hop: 16384 and 24576 as read back.
    EXPECT_EQ(SocketOption(*sock[2], SO_RCVBUF), 2 * kRead);
    EXPECT_EQ(SocketOption(*sock[2], SO_SNDBUF), 2 * kWrite);

    auto raw = hop->SyscallConn();
    if (obfuscated) {
      // The descriptor would let bytes skip the obfuscation.
      ASSERT_FALSE(raw);
      EXPECT_EQ(raw.error().Message(), "not supported");
      continue;
    }
    ASSERT_TRUE(raw) << raw.error().Message();
    // One handle, always on the socket current at the call.
    EXPECT_EQ(HandlePort(**raw), hop->LocalAddr().Port());
    Await(w.ex(), hop->Hop());
    EXPECT_EQ(HandlePort(**raw), hop->LocalAddr().Port());
    EXPECT_EQ(hop->LocalAddr().Port(), sock.back()->LocalAddr().Port());
    EXPECT_TRUE(hop->Close());
    EXPECT_EQ(HandlePort(**raw), -1);
    EXPECT_FALSE(hop->SetReadBuffer(kRead));
  }
}

TEST(HopPacketConn, RefusesBadPortsAndInterval) {
  Worker w;
  auto d = std::make_shared<LoopbackDialer>(w.ex());
  auto bad = Await(w.ex(), MakeHop("127.0.0.1:1", "1-2-3", d));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "invalid port range");
  // Calls New directly because MakeHop fixes the interval at one hour.
  auto zero = Await(w.ex(), [](std::shared_ptr<LoopbackDialer> d) -> asio::awaitable<Result<std::shared_ptr<HopPacketConn>>> {
    auto made = HopPacketConn::New("127.0.0.1:1", "5", std::chrono::nanoseconds(0), nullptr, d);
    co_return co_await std::move(made);
  }(d));
  EXPECT_FALSE(zero);
  // Both refusals come before a socket is opened, so a bad configuration costs nothing to clean
  // up.
  EXPECT_EQ(d->opened, 0);
}

}  // namespace
}  // namespace tarvok::transport::hysteria::conns

/*
 * Runs the kcptun client and server against each other in one process, over real UDP sockets on
 * loopback. EchoServer sends back what a stream carries, UdpDial gives the client a fresh socket
 * for a session, and RoundTrip writes a Pattern and collects the echo so that a test can compare
 * the two. The tests vary the settings, rotate and expire sessions, put a lossy relay in the path
 * and read options back from the sockets. The snappy framing and the keep-alive are checked on
 * their own, without a server. RunOn runs a coroutine on an executor of the shared runtime and
 * hands its result to the test body.
 */
#include "transport/kcptun/kcptun.h"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>

#include "common/net/rawconn.h"
#include "common/net/tcp.h"
#include "lib/runtime/test_util.h"
#include "common/net/deadline/pipe.h"
#include "transport/kcptun/compstream.h"
#include "transport/kcptun/keepalive.h"

namespace tarvok::transport::kcptun {
namespace {

namespace net = common::net;
using lib::runtime::testing::RunOn;
using lib::runtime::testing::SharedRuntime;

// Echoes until a read fails, then closes the stream. A write may take fewer bytes than offered, so
// the inner loop goes on from done until the piece is out; reading again before that would
// overwrite the unsent rest of buf.
boost::asio::awaitable<void> Echo(std::shared_ptr<Conn> c) {
  std::vector<std::byte> buf(70000);
  for (;;) {
    auto reading = c->Read(buf);
    auto n = co_await std::move(reading);
    if (!n) break;
    size_t done = 0;
    while (done < *n) {
      auto writing = c->Write(std::span<const std::byte>(buf).subspan(done, *n - done));
      auto w = co_await std::move(writing);
      if (!w) co_return;
      done += *w;
    }
  }
  (void)c->Close();
}

// Ties a UDP socket on loopback to a Server whose streams are echoed. addr is what a client dials,
// and streams counts the streams that reached the handler, so 0 means that none was accepted.
struct EchoServer {
  std::shared_ptr<PacketConn> socket;
  std::shared_ptr<Server> server;
  // Shared: handlers may still run after the server object is gone.
  std::shared_ptr<std::atomic<int>> streams = std::make_shared<std::atomic<int>>(0);
  net::Address addr;

  explicit EchoServer(Config config) {
    auto ex = SharedRuntime().Next();
    // Port 0 lets the kernel pick a free port. The real one exists only after the bind, which is
    // why addr is taken from the socket.
    socket = *net::ListenUDP(ex, net::Address::IP("udp", "127.0.0.1", 0));
    addr = socket->LocalAddr();
    server = *Server::New(config);
    lib::runtime::Spawn(ex, Run(server, socket, streams));
  }
  ~EchoServer() { (void)socket->Close(); }

  // Static, with shared pointers passed by value: the coroutine may still be running when the
  // EchoServer is destroyed and must not refer to its members.
  static boost::asio::awaitable<void> Run(std::shared_ptr<Server> s, std::shared_ptr<PacketConn> pc,
                                          std::shared_ptr<std::atomic<int>> count) {
    // The handler only counts the stream and spawns Echo, so it returns at once however long the
    // stream lives.
    auto serving = s->Serve(pc, [count](std::shared_ptr<Conn> c) {
      count->fetch_add(1);
      lib::runtime::Spawn(c->Executor(), Echo(c));
    });
    co_await std::move(serving);
  }
};

// Builds a dial function that binds a new socket on each call and pairs it with the server's
// address. The counter goes up before the bind, so a failed bind counts too. dials is a plain
// pointer and must outlive the function.
DialFunc UdpDial(net::Address server, std::atomic<int>* dials = nullptr) {
  return [server, dials](Context) -> boost::asio::awaitable<Result<Dialed>> {
    if (dials) dials->fetch_add(1);
    auto ex = co_await boost::asio::this_coro::executor;
    auto pc = net::ListenUDP(ex, net::Address::IP("udp", "127.0.0.1", 0));
    if (!pc) co_return lib::runtime::Fail(pc.error());
    co_return Dialed{*pc, server};
  };
}

// Writes all of data, then reads until as many bytes came back. data is taken by value because the
// span given to Write must stay valid across the suspension; a caller may therefore pass a
// temporary.
boost::asio::awaitable<Result<std::vector<uint8_t>>> RoundTrip(std::shared_ptr<Conn> c, std::vector<uint8_t> data) {
  auto writing = c->Write(std::as_bytes(std::span<const uint8_t>(data)));
  auto w = co_await std::move(writing);
  if (!w) co_return lib::runtime::Fail(w.error());
  std::vector<uint8_t> got;
  std::vector<std::byte> buf(65536);
  while (got.size() < data.size()) {
    auto reading = c->Read(buf);
    auto n = co_await std::move(reading);
    if (!n) co_return lib::runtime::Fail(n.error());
    auto* p = reinterpret_cast<const uint8_t*>(buf.data());
    // The last read may bring more than was missing. The surplus is kept, so the caller's
    // comparison with data fails instead of hiding it.
    got.insert(got.end(), p, p + *n);
  }
  co_return got;
}

// The low byte of i * 7 repeats every 256 bytes; mixing in i >> 9 changes the sequence every 512,
// so swapped or repeated blocks show up. For example v[0] is 0, while v[512] is (3584 ^ 1) cut to
// a byte, which is 1.
std::vector<uint8_t> Pattern(size_t n) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>((i * 7) ^ (i >> 9));
  return v;
}

TEST(Kcptun, OurClientThroughOurServerAcrossSettings) {
  // Each setter changes a default Config, and the same Config then goes to the server and the
  // client, since both ends have to agree on the cipher and the framing.
  struct Case {
    const char* name;
    void (*set)(Config&);
  } cases[] = {
      {"defaults", [](Config&) {}},
      {"salsa20 nocomp smux 2", [](Config& c) { c.Crypt = "salsa20"; c.NoComp = true; c.SmuxVer = 2; }},
      {"null, no fec, fast3", [](Config& c) { c.Crypt = "null"; c.DataShard = -0; c.ParityShard = 0; c.Mode = "fast3"; }},
      {"tea conn 3 acknodelay", [](Config& c) { c.Crypt = "tea"; c.Conn = 3; c.AckNodelay = true; }},
  };
  for (const auto& k : cases) {
    Config config;
    k.set(config);
    EchoServer server(config);
    auto client = *Client::New(config);
    auto dial = UdpDial(server.addr);
    auto ex = SharedRuntime().Next();
    // One byte, both sides of the 65536 limit, and a transfer of several such blocks. The client
    // is shared by the sizes, so with Conn = 3 the fourth stream comes back to the first session.
    for (size_t size : {size_t(1), size_t(65536), size_t(65537), size_t(300000)}) {
      // The lambda captures nothing and takes its inputs as parameters: those are copied into the
      // coroutine frame, whereas captures would stay in the closure object, a temporary here.
      auto result = RunOn(ex, [](std::shared_ptr<Client> c, DialFunc d, size_t n) -> boost::asio::awaitable<Result<bool>> {
        auto opening = c->OpenStream(Context::Background(), d);
        auto stream = co_await std::move(opening);
        if (!stream) co_return lib::runtime::Fail(stream.error());
        auto data = Pattern(n);
        auto trip = RoundTrip(*stream, data);
        auto got = co_await std::move(trip);
        (void)(*stream)->Close();
        if (!got) co_return lib::runtime::Fail(got.error());
        co_return *got == data;
      }(client, dial, size), std::chrono::seconds(30));
      // Must be an ASSERT, since the next line dereferences result. The streamed error is
      // evaluated only when the assertion fails, so it isn't touched on success.
      ASSERT_TRUE(result) << k.name << " " << size << ": " << result.error().Message();
      EXPECT_TRUE(*result) << k.name << " " << size;
    }
    client->Close();
    EXPECT_EQ(client->LiveSessions(), 0u) << k.name;
  }
}

// With three slots, opens go to 0, 1, 2 and 0 again. A failed open leaves the rotation where it
// was, so the slot is tried again, and dials shows which opens needed a new session.
TEST(Kcptun, RotationRetriesAFailedSlotAndCloseEndsEverything) {
  Config config;
  config.Conn = 3;
  config.Crypt = "none";
  EchoServer server(config);
  auto client = *Client::New(config);
  std::atomic<int> dials{0};
  std::atomic<bool> fail_next{false};
  auto good = UdpDial(server.addr, &dials);
  DialFunc dial = [&fail_next, good](Context ctx) -> boost::asio::awaitable<Result<Dialed>> {
    // exchange clears the flag, so one refusal is spent on one dial. It comes before the call to
    // good, which is why a refused dial leaves the counter alone.
    if (fail_next.exchange(false)) co_return lib::runtime::Fail("dial refused");
    auto inner = good(ctx);
    co_return co_await std::move(inner);
  };
  auto ex = SharedRuntime().Next();
  auto open = [&](bool fail) {
    fail_next = fail;
    return RunOn(ex, [](std::shared_ptr<Client> c, DialFunc d) -> boost::asio::awaitable<Result<std::shared_ptr<Conn>>> {
      auto opening = c->OpenStream(Context::Background(), d);
      co_return co_await std::move(opening);
    }(client, dial));
  };
  ASSERT_TRUE(open(false));  // slot 0
  EXPECT_FALSE(open(true));  // slot 1 fails ...
  // Still 1 from slot 0. The retry and slot 2 then bring it to 3, and the second visit to slot 0
  // reuses its session.
  EXPECT_EQ(dials.load(), 1);
  ASSERT_TRUE(open(false));  // ... and is retried
  ASSERT_TRUE(open(false));  // slot 2
  EXPECT_EQ(dials.load(), 3);
  ASSERT_TRUE(open(false));  // slot 0 again: no dial
  EXPECT_EQ(dials.load(), 3);
  EXPECT_EQ(client->LiveSessions(), 3u);

  client->Close();
  EXPECT_EQ(client->LiveSessions(), 0u);
  // After Close an open has to fail with the client's own error and without dialing, so the
  // counter stays at 3.
  auto after = open(false);
  ASSERT_FALSE(after);
  EXPECT_TRUE(Is(after.error(), ErrClientClosed()));
  EXPECT_EQ(dials.load(), 3);
}

// A stream buffer of 2000 over a receive buffer of 1000 gets through Client::New and is refused
// only when a session is set up. The multiplexer's message must reach the caller unchanged, and
// the failed session must not be counted as live. No server is needed for this.
TEST(Kcptun, MultiplexerRefusalFailsTheClient) {
  Config config;
  config.SmuxBuf = 1000;
  config.StreamBuf = 2000;
  auto client = *Client::New(config);
  std::atomic<int> dials{0};
  auto ex = SharedRuntime().Next();
  auto r = RunOn(ex, [](std::shared_ptr<Client> c, DialFunc d) -> boost::asio::awaitable<Result<std::shared_ptr<Conn>>> {
    auto opening = c->OpenStream(Context::Background(), d);
    co_return co_await std::move(opening);
  }(client, UdpDial(net::Address::IP("udp", "127.0.0.1", 9), &dials)));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "max stream buffer must not be larger than max receive buffer");
  EXPECT_EQ(client->LiveSessions(), 0u);
  client->Close();
}

// Walks a hand-driven clock over both limits, one second at a time around each: expiry at 60, and
// 60 + 600 = 660 for the scavenger.
TEST(Kcptun, ExpiredSessionsAreReplacedAndScavengedOnTheirTime) {
  Config config;
  config.AutoExpire = 60;
  config.ScavengeTTL = 600;
  config.Crypt = "none";
  EchoServer server(config);
  auto base = std::chrono::steady_clock::now();
  auto offset = std::make_shared<std::atomic<int64_t>>(0);
  // The clock is base plus an offset in seconds, so the test moves time without sleeping. The
  // offset is shared with the lambda, as the client keeps a clock of its own.
  auto client = *Client::New(config, [base, offset] { return base + std::chrono::seconds(offset->load()); });
  std::atomic<int> dials{0};
  auto dial = UdpDial(server.addr, &dials);
  auto ex = SharedRuntime().Next();
  auto open = [&] {
    return RunOn(ex, [](std::shared_ptr<Client> c, DialFunc d) -> boost::asio::awaitable<Result<std::shared_ptr<Conn>>> {
      auto opening = c->OpenStream(Context::Background(), d);
      co_return co_await std::move(opening);
    }(client, dial));
  };
  ASSERT_TRUE(open());
  *offset = 60;
  // At exactly 60 the session is still reused, so the count of dials stays at 1; at 61 a new open
  // dials a second one.
  ASSERT_TRUE(open());  // not yet past the expiry
  EXPECT_EQ(dials.load(), 1);
  *offset = 61;
  ASSERT_TRUE(open());  // replaced; the old one waits for the scavenger
  EXPECT_EQ(dials.load(), 2);
  EXPECT_EQ(client->LiveSessions(), 2u);
  *offset = 660;
  client->Scavenge();
  // At 660 both sessions remain. At 661 the first is dropped, while the second, opened at 61, is
  // still within its own time.
  EXPECT_EQ(client->LiveSessions(), 2u);
  *offset = 661;
  client->Scavenge();
  EXPECT_EQ(client->LiveSessions(), 1u);
  client->Close();
  EXPECT_EQ(client->LiveSessions(), 0u);
}

TEST(SnappyFrame, RoundTripsAcrossChunkBoundariesAndRefusesCorruption) {
  std::vector<uint8_t> wire;
  // 131075 bytes: two full chunks of 65536, the most a snappy frame chunk may hold uncompressed,
  // and a third of 3 bytes.
  auto big = Pattern(65536 * 2 + 3);
  snappyframe::AppendChunks(big, true, wire);
  // false leaves out the stream identifier, which belongs once at the start; this call continues
  // the same stream.
  snappyframe::AppendChunks(std::vector<uint8_t>(10, 'a'), false, wire);
  // The identifier is a 4-byte chunk header, with type 0xff and length 6, and six letters. The
  // parentheses around the expected vector keep the macro from splitting its braces at the commas.
  EXPECT_EQ(std::vector<uint8_t>(wire.begin(), wire.begin() + 10),
            (std::vector<uint8_t>{0xff, 6, 0, 0, 's', 'N', 'a', 'P', 'p', 'Y'}));
  snappyframe::Reader r;
  // Fed in odd pieces: chunks straddle every boundary.
  for (size_t i = 0; i < wire.size(); i += 777) {
    // The last piece is shorter than 777, hence the min; subspan must not reach past the end of
    // wire.
    ASSERT_TRUE(r.Feed(std::span<const uint8_t>(wire).subspan(i, std::min<size_t>(777, wire.size() - i))));
  }
  std::vector<uint8_t> out(r.Ready());
  r.Take(out);
  auto want = big;
  want.insert(want.end(), 10, 'a');
  EXPECT_EQ(out, want);

  auto bad = wire;
  // Offset 14 follows from the layout: 10 bytes of identifier, then a type byte and three length
  // bytes at 10 to 13, then the checksum from 14 on.
  bad[14] ^= 1;  // the first chunk's checksum
  snappyframe::Reader r2;
  EXPECT_FALSE(r2.Feed(bad));
  snappyframe::Reader r3;
  EXPECT_FALSE(r3.Feed(std::span<const uint8_t>(wire).subspan(10)));  // no stream identifier
}

}  // namespace
}  // namespace tarvok::transport::kcptun

namespace tarvok::transport::kcptun {
namespace {

// Pings are due every 50 ms and the time-out is 400 ms. The far end never writes, so the silence
// counts from the creation of the keep-alive.
TEST(KcptunKeepAlive, SpeaksWhenIdleAndClosesOnSilence) {
  auto ex = SharedRuntime().Next();
  auto [near, far] = common::net::deadline::Pipe(ex);
  auto conn = NewKeepAlive(near, 2, std::chrono::milliseconds(50), std::chrono::milliseconds(400));
  // The far end reads NOP frames (version 2, command 3, no payload), then
  // stays silent: the keep-alive gives up and closes.
  auto frames = RunOn(ex, [](std::shared_ptr<Conn> f) -> boost::asio::awaitable<std::vector<uint8_t>> {
    std::vector<uint8_t> got;
    std::vector<std::byte> buf(64);
    while (got.size() < 16) {
      auto reading = f->Read(buf);
      auto n = co_await std::move(reading);
      if (!n) break;
      auto* p = reinterpret_cast<const uint8_t*>(buf.data());
      got.insert(got.end(), p, p + *n);
    }
    co_return got;
  }(far));
  // Two frames of 8 bytes: version, command, two bytes of length and four of stream id, the last
  // six all zero.
  EXPECT_EQ(frames, (std::vector<uint8_t>{2, 3, 0, 0, 0, 0, 0, 0, 2, 3, 0, 0, 0, 0, 0, 0}));
  // No data can arrive here, so this read ends only when the keep-alive closes the connection
  // under it.
  auto ended = RunOn(ex, [](std::shared_ptr<Conn> c) -> boost::asio::awaitable<bool> {
    std::vector<std::byte> buf(8);
    auto reading = c->Read(buf);
    auto n = co_await std::move(reading);
    co_return !n;
  }(conn), std::chrono::seconds(10));
  EXPECT_TRUE(ended);
}

}  // namespace
}  // namespace tarvok::transport::kcptun

namespace tarvok::transport::kcptun {
namespace {

// Forwards datagrams between one client and the server, dropping every
// nth one in each direction.
boost::asio::awaitable<void> LossyRelay(std::shared_ptr<PacketConn> front, net::Address server, int nth) {
  auto ex = co_await boost::asio::this_coro::executor;
  auto back = *net::ListenUDP(ex, net::Address::IP("udp", "127.0.0.1", 0));
  // Holds the sender last seen on front, so that answers find their way. The server can answer
  // only to back, after something was forwarded, and by then the address is filled in.
  auto client = std::make_shared<net::Address>();
  // Takes all it uses as parameters, because the spawned coroutine can outlast this frame and the
  // closure in it.
  auto backward = [](std::shared_ptr<PacketConn> b, std::shared_ptr<PacketConn> f,
                     std::shared_ptr<net::Address> to, int n) -> boost::asio::awaitable<void> {
    std::vector<std::byte> buf(65536);
    for (uint64_t i = 0;; ++i) {
      auto reading = b->ReadFrom(buf);
      auto got = co_await std::move(reading);
      if (!got) co_return;
      if (i % n == static_cast<uint64_t>(n - 1)) continue;
      auto writing = f->WriteTo(std::span<const std::byte>(buf).first(got->size), *to);
      if (!co_await std::move(writing)) co_return;
    }
  };
  lib::runtime::Spawn(ex, backward(back, front, client, nth));
  std::vector<std::byte> buf(65536);
  for (uint64_t i = 0;; ++i) {
    auto reading = front->ReadFrom(buf);
    auto got = co_await std::move(reading);
    if (!got) break;
    *client = got->from;
    if (i % nth == static_cast<uint64_t>(nth - 1)) continue;
    auto writing = back->WriteTo(std::span<const std::byte>(buf).first(got->size), server);
    if (!co_await std::move(writing)) break;
  }
  (void)back->Close();
}

// The first round repairs loss with parity shards as well as retransmission. The second sets both
// shard counts to 0, which leaves the repair to KCP's retransmission alone.
TEST(Kcptun, StreamsSurviveLossWithAndWithoutFec) {
  for (int64_t parity : {3, 0}) {
    Config config;
    config.Crypt = "aes-128";
    config.ParityShard = parity;
    if (parity == 0) config.DataShard = 0;
    EchoServer server(config);
    auto ex = SharedRuntime().Next();
    auto front = *net::ListenUDP(ex, net::Address::IP("udp", "127.0.0.1", 0));
    lib::runtime::Spawn(ex, LossyRelay(front, server.addr, 7));
    auto client = *Client::New(config);
    // The client dials the relay's front socket, not the server, so all traffic passes through the
    // loss.
    auto dial = UdpDial(front->LocalAddr());
    auto result = RunOn(ex, [](std::shared_ptr<Client> c, DialFunc d) -> boost::asio::awaitable<Result<bool>> {
      auto opening = c->OpenStream(Context::Background(), d);
      auto stream = co_await std::move(opening);
      if (!stream) co_return lib::runtime::Fail(stream.error());
      auto data = Pattern(500000);
      auto trip = RoundTrip(*stream, data);
      auto got = co_await std::move(trip);
      if (!got) co_return lib::runtime::Fail(got.error());
      co_return *got == data;
    }(client, dial), std::chrono::seconds(60));
    ASSERT_TRUE(result) << "parity " << parity << ": " << result.error().Message();
    EXPECT_TRUE(*result) << "parity " << parity;
    client->Close();
    (void)front->Close();
  }
}

}  // namespace
}  // namespace tarvok::transport::kcptun

namespace tarvok::transport::kcptun {
namespace {

// Opening and writing succeed on the client's side, as its own settings are fine. The server sets
// up no stream, so the client sees silence until its read deadline.
TEST(Kcptun, ServerSessionWhoseMultiplexerRefusesItsSettingsServesNothing) {
  Config bad;
  bad.Crypt = "none";
  bad.SmuxBuf = 1000;
  bad.StreamBuf = 2000;  // passes the record's check, refused by the multiplexer
  EchoServer server(bad);
  Config good;
  good.Crypt = "none";
  auto client = *Client::New(good);
  auto ex = SharedRuntime().Next();
  auto r = RunOn(ex, [](std::shared_ptr<Client> c, DialFunc d) -> boost::asio::awaitable<Result<size_t>> {
    auto opening = c->OpenStream(Context::Background(), d);
    auto stream = co_await std::move(opening);
    if (!stream) co_return lib::runtime::Fail(stream.error());
    auto data = Pattern(100);
    auto writing = (*stream)->Write(std::as_bytes(std::span<const uint8_t>(data)));
    if (auto w = co_await std::move(writing); !w) co_return lib::runtime::Fail(w.error());
    (void)(*stream)->SetReadDeadline(std::chrono::steady_clock::now() + std::chrono::milliseconds(1500));
    std::vector<std::byte> buf(100);
    auto reading = (*stream)->Read(buf);
    co_return co_await std::move(reading);
  }(client, UdpDial(server.addr)));
  ASSERT_FALSE(r);
  // A time-out is the proof of silence: a failed open or write would also make r an error, but not
  // this kind.
  EXPECT_TRUE(r.error().Timeout()) << r.error().Message();
  EXPECT_EQ(server.streams->load(), 0);
  client->Close();
}

}  // namespace
}  // namespace tarvok::transport::kcptun

namespace tarvok::transport::kcptun {
namespace {

// -1 marks an option that was not read. It fails each of the checks below, so a failed lookup
// can't pass as a valid setting.
struct SocketOptions {
  int tos = -1, rcvbuf = -1, sndbuf = -1;
};

// Asks the kernel for the values in force, through the socket's raw descriptor. gtest's ASSERT
// macros need a void function, so the null case is an EXPECT with an early return.
SocketOptions Read(PacketConn& pc) {
  SocketOptions o;
  auto* accessor = common::net::FindCapability<common::net::RawConnAccessor>(&pc);
  EXPECT_NE(accessor, nullptr);
  if (accessor == nullptr) return o;
  auto raw = accessor->SyscallConn();
  EXPECT_TRUE(raw);
  (void)(*raw)->Control([&o](int fd) {
    socklen_t n = sizeof(int);
    ::getsockopt(fd, IPPROTO_IP, IP_TOS, &o.tos, &n);
    // getsockopt also writes the length back, so n is set again before each call.
    n = sizeof(int);
    ::getsockopt(fd, SOL_SOCKET, SO_RCVBUF, &o.rcvbuf, &n);
    n = sizeof(int);
    ::getsockopt(fd, SOL_SOCKET, SO_SNDBUF, &o.sndbuf, &n);
  });
  return o;
}

// The kernel doubles what it is given and starts far above 8 KiB, so a
// buffer near 16 KiB shows the setting reached the socket.
TEST(Kcptun, DscpAndSocketBuffersReachBothSidesSockets) {
  Config config;
  config.DSCP = 46;
  config.SockBuf = 8192;
  EchoServer server(config);
  auto client = *Client::New(config);
  // Keeps the client's socket within reach of the test, as the client otherwise owns it after the
  // dial.
  std::shared_ptr<PacketConn> dialed;
  DialFunc dial = [&dialed, addr = server.addr](Context) -> boost::asio::awaitable<Result<Dialed>> {
    auto ex = co_await boost::asio::this_coro::executor;
    auto pc = net::ListenUDP(ex, net::Address::IP("udp", "127.0.0.1", 0));
    if (!pc) co_return lib::runtime::Fail(pc.error());
    dialed = *pc;
    co_return Dialed{*pc, addr};
  };
  auto ok = RunOn(SharedRuntime().Next(), [](std::shared_ptr<Client> c, DialFunc d) -> boost::asio::awaitable<Result<bool>> {
    auto opening = c->OpenStream(Context::Background(), d);
    auto stream = co_await std::move(opening);
    if (!stream) co_return lib::runtime::Fail(stream.error());
    auto trip = RoundTrip(*stream, Pattern(1000));
    auto got = co_await std::move(trip);
    (void)(*stream)->Close();
    if (!got) co_return lib::runtime::Fail(got.error());
    co_return *got == Pattern(1000);
  }(client, dial), std::chrono::seconds(30));
  ASSERT_TRUE(ok) << ok.error().Message();
  EXPECT_TRUE(*ok);
  ASSERT_NE(dialed, nullptr);
  // Runs before client->Close(), while the client's session and its socket are still in use.
  for (auto* pc : {dialed.get(), server.socket.get()}) {
    SCOPED_TRACE(pc == dialed.get() ? "client" : "server");
    auto o = Read(*pc);
    // DSCP is the upper six bits of the TOS byte, so 46 is read back as 184.
    EXPECT_EQ(o.tos, 46 << 2);
    EXPECT_GE(o.rcvbuf, 8192);
    // The range leaves room for a kernel that doubles 8192 to 16384 and for one that doesn't, yet
    // stays below the usual default sizes.
    EXPECT_LT(o.rcvbuf, 65536);
    EXPECT_GE(o.sndbuf, 8192);
    EXPECT_LT(o.sndbuf, 65536);
  }
  client->Close();
}

}  // namespace
}  // namespace tarvok::transport::kcptun

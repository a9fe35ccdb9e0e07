/*
 * Runs QUIC transports over loopback UDP and checks what arrives, what fails and what gets cleaned
 * up. In the echo tests, server coroutines accept connections and send back their streams and
 * datagrams, so a client coroutine can compare the returned bytes with what it sent. Test bodies
 * stay on the gtest thread, hand coroutines to a client or server worker, and block on the result
 * through Await or a future. Where echoes are served, teardown closes the listener and both
 * transports, waits for the connection counts to fall, and only then lets the workers go. The last
 * test runs without echoes: it puts several waiters on one operation and cancels one of them.
 */
#include "common/quic/transport.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_future.hpp>

#include <functional>
#include <future>

#include "common/net/tcp.h"
#include "common/net/testing.h"
#include "common/quic/stream.h"
#include "common/quic/testing.h"
#include "common/testutil/peer.h"
#include "lib/quic/connection_testing.h"

namespace tarvok::common::quic {
namespace {

namespace asio = boost::asio;
using net::testing::Await;
using net::testing::Worker;

std::shared_ptr<q::Config> ServerConfig() {
  auto c = std::make_shared<q::Config>();
  c->tls = q::testing::ServerTLS();
  // QUIC datagrams are an extension that an endpoint may send only if its peer announced support,
  // so both configs must turn this on for echoes to flow in both directions.
  c->datagrams = true;
  return c;
}

// Each call builds a fresh object, so a test can change its own copy, as the handshake timeout
// test does, without affecting other dials.
std::shared_ptr<q::Config> ClientConfig() {
  auto c = std::make_shared<q::Config>();
  c->tls = q::testing::ClientTLS();
  c->datagrams = true;
  return c;
}

// Port 0 lets the system pick a free port, so several sockets can coexist in one test; callers
// learn the real port from the bound socket or listener. A failed bind throws from value().
std::shared_ptr<net::PacketConn> UDP(asio::any_io_executor ex) {
  return net::ListenUDP(ex, net::Address::IP("udp", "127.0.0.1", 0)).value();
}

// Echoes every stream of every accepted connection until it ends.
asio::awaitable<void> EchoConnection(std::shared_ptr<Connection> c) {
  for (;;) {
    auto accept = c->AcceptStream();
    auto s = co_await std::move(accept);
    if (!s) break;
    // Each stream gets its own coroutine, so the loop goes straight back to accepting and a slow
    // stream does not hold up the others. The loop ends when AcceptStream fails, which is how
    // closing the connection stops it.
    asio::co_spawn(c->Executor(), testing::EchoStream(*s, 7000), asio::detached);
  }
}

// Handles one datagram at a time. A failed receive ends the loop, while a failed send is ignored,
// because to the client it looks the same as a lost datagram.
asio::awaitable<void> EchoDatagrams(std::shared_ptr<Connection> c) {
  for (;;) {
    auto receive = c->ReceiveDatagram();
    auto d = co_await std::move(receive);
    if (!d) break;
    auto send = c->SendDatagram(*d);
    (void)co_await std::move(send);
  }
}

// Runs until Accept fails, which happens once the listener is closed. Both echo loops take their
// own shared_ptr to the connection, so it stays alive until they have seen its end.
asio::awaitable<void> Serve(std::shared_ptr<Listener> ln) {
  for (;;) {
    auto accept = ln->Accept();
    auto c = co_await std::move(accept);
    if (!c) break;
    asio::co_spawn((*c)->Executor(), EchoConnection(*c), asio::detached);
    asio::co_spawn((*c)->Executor(), EchoDatagrams(*c), asio::detached);
  }
}

std::vector<std::byte> Pattern(size_t n, uint8_t seed) {
  std::vector<std::byte> v(n);
  // Since 131 is odd, i * 131 alone repeats every 256 bytes, and a block lost or duplicated at
  // such a boundary could go unnoticed. Adding i >> 10 shifts the values by one every 1024 bytes:
  // with seed 0, byte 0 is 0 and byte 1024 is 1.
  for (size_t i = 0; i < n; ++i) v[i] = std::byte(static_cast<uint8_t>(i * 131 + seed + (i >> 10)));
  return v;
}

// The data is taken by value because callers start this detached: the spans given to Write point
// into the coroutine's own copy. There must be at least one chunk size, and not all of them zero,
// or the loop could not advance. Empty data goes straight to the FIN.
asio::awaitable<void> WriteChunks(std::shared_ptr<Stream> s, std::vector<std::byte> data, std::vector<size_t> chunks) {
  size_t off = 0;
  for (size_t i = 0; off < data.size(); ++i) {
    // The last write is cut to what is left. For 65537 bytes in chunks of 4096, 1 and 1500, eleven
    // full cycles cover 61567 bytes, and the next 4096 becomes 3970.
    const size_t n = std::min(chunks[i % chunks.size()], data.size() - off);
    auto write = s->Write(std::span(data).subspan(off, n));
    auto written = co_await std::move(write);
    EXPECT_TRUE(written.has_value());
    if (!written) co_return;
    off += n;
  }
  (void)s->CloseWrite();
}

// Reads the stream to its end in reads of up to `chunk` bytes, handing each
// read's bytes to `take`.
asio::awaitable<void> ReadToEnd(std::shared_ptr<Stream> s, size_t chunk,
                                std::function<void(std::span<const std::byte>)> take) {
  std::vector<std::byte> buf(chunk);
  for (;;) {
    auto read = s->Read(buf);
    auto n = co_await std::move(read);
    if (!n) {
      // End of stream also arrives as an error, so EOF is the expected way out; another error
      // fails the test but still ends the loop.
      EXPECT_TRUE(Is(n.error(), lib::runtime::ErrEOF())) << n.error().Message();
      break;
    }
    take(std::span(buf).first(*n));
  }
}

// Writes data in chunks of the given sizes (cycling), then the FIN, and
// reads back everything until the end.
asio::awaitable<std::vector<std::byte>> RoundTrip(std::shared_ptr<Stream> s, std::vector<std::byte> data,
                                                  std::vector<size_t> chunks) {
  // The writer must run beside the reader. Large transfers exceed what the stream windows and send
  // buffer hold, so writing everything before reading the echo could leave both sides waiting for
  // room.
  asio::co_spawn(s->Executor(), WriteChunks(s, data, chunks), asio::detached);
  std::vector<std::byte> got;
  // Capturing got by reference works because this coroutine stays suspended, with got in its
  // frame, until ReadToEnd has finished.
  auto read = ReadToEnd(s, 5000, [&got](std::span<const std::byte> b) { got.insert(got.end(), b.begin(), b.end()); });
  co_await std::move(read);
  co_return got;
}

// A failure is recorded here and returned as a null pointer, so callers that go on to use the
// stream can check it with ASSERT_TRUE first.
asio::awaitable<std::shared_ptr<Stream>> Open(std::shared_ptr<Connection> c) {
  auto open = c->OpenStream();
  auto s = co_await std::move(open);
  EXPECT_TRUE(s.has_value());
  co_return s.value_or(nullptr);
}

// Member order matters. The workers come first, so they exist before the sockets that use their
// executors and are destroyed after the transports. The listener needs server, and addr needs the
// listener.
struct Fixture {
  Worker server_worker, client_worker;
  std::shared_ptr<Transport> server, client;
  std::shared_ptr<Listener> ln;
  net::Address addr;

  explicit Fixture(TransportOptions opts = {})
      : server(Transport::Make(UDP(server_worker.ex()), opts)),
        client(Transport::Make(UDP(client_worker.ex()), opts)),
        ln(server->Listen(ServerConfig()).value()),
        addr(ln->Addr()) {
    asio::co_spawn(server->Executor(), Serve(ln), asio::detached);
  }
  ~Fixture() {
    (void)ln->Close();
    (void)client->Close();
    (void)server->Close();
    // Let the coroutines see the end before the workers stop.
    for (int i = 0; i < 200 && (client->ConnectionCount() > 0 || server->ConnectionCount() > 0); ++i) {
      // Closing does not remove connections at once, so this polls for at most 200 times 10 ms, or
      // 2 seconds, and then goes on regardless so that a stuck connection cannot hang the test
      // run.
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  std::shared_ptr<Connection> Dial() {
    auto c = Await(client_worker.ex(), client->Dial(net::Address::IP("udp", addr.AddrPort()), ClientConfig()));
    EXPECT_TRUE(c.has_value()) << c.error().Message();
    return *c;
  }
};

TEST(Transport, StreamsEchoAcrossChunkBoundaries) {
  Fixture f;
  auto c = f.Dial();
  EXPECT_EQ(c->NegotiatedProtocol(), "test");
  struct Case {
    size_t size;
    std::vector<size_t> chunks;
  };
  // All cases use new streams on the same connection, so later ones also run on flow-control state
  // left by earlier ones. The 3 MiB case takes five writes: 1048576, 777, 1048576, 777 and a last
  // one of 1047022.
  const Case cases[] = {
      {1, {1}},
      {1200, {1199, 1}},          // around one packet
      {65537, {4096, 1, 1500}},   // past the initial stream window
      {3 << 20, {1 << 20, 777}},  // several flow-control rounds and a full send buffer
  };
  for (const auto& tc : cases) {
    auto s = Await(f.client_worker.ex(), Open(c));
    ASSERT_TRUE(s);
    auto data = Pattern(tc.size, static_cast<uint8_t>(tc.size));
    auto got = Await(f.client_worker.ex(), RoundTrip(s, data, tc.chunks));
    EXPECT_EQ(got.size(), data.size()) << tc.size;
    EXPECT_TRUE(got == data) << tc.size;
  }
  c->Close(0, "done");
}

// The same bytes arrive whether sends are coalesced with GSO, sent one
// datagram per message, or left unmarked.
TEST(Transport, SendPathsCarryTheSameBytes) {
  struct Case {
    const char* name;
    bool gso, gro, ecn;
  } cases[] = {{"gso, gro and ecn", true, true, true},
               {"no gso", false, true, true},
               {"no gro", true, false, true},
               {"neither gso nor gro", false, false, true},
               {"no ecn", true, true, false}};
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    TransportOptions opts;
    opts.gso = tc.gso;
    opts.gro = tc.gro;
    opts.ecn = tc.ecn;
    // The options are handed over when the transports are made, so each case needs its own pair;
    // the fixture is torn down at the end of the iteration, before the next one starts.
    Fixture f(opts);
    auto c = f.Dial();
    auto s = Await(f.client_worker.ex(), Open(c));
    ASSERT_TRUE(s);
    auto data = Pattern(1 << 20, 9);
    // The braces make a list with the single chunk size 65536, not a list of that many zeros, so 1
    // MiB goes out in 16 writes.
    auto got = Await(f.client_worker.ex(), RoundTrip(s, data, {1 << 16}));
    EXPECT_TRUE(got == data);
  }
}

// Opens all 16 streams before writing, then lets 16 writers run together while the echoes are
// collected one stream after another. Lengths from 20000 to 35000 bytes and separate seeds make
// data that strays between streams show up. Returns how many came back intact.
asio::awaitable<int> ParallelStreams(std::shared_ptr<Connection> c) {
  std::vector<std::shared_ptr<Stream>> streams;
  for (int i = 0; i < 16; ++i) {
    auto open = Open(c);
    auto opened = co_await std::move(open);
    streams.push_back(std::move(opened));
  }
  std::vector<std::vector<std::byte>> sent;
  for (int i = 0; i < 16; ++i) {
    sent.push_back(Pattern(20000 + i * 1000, static_cast<uint8_t>(i)));
    // sent.back() is copied into the coroutine's parameter here, so later growth of sent cannot
    // invalidate what a running writer reads.
    asio::co_spawn(c->Executor(), WriteChunks(streams[i], sent.back(), {3000}), asio::detached);
  }
  int ok = 0;
  for (int i = 0; i < 16; ++i) {
    auto all = net::testing::ReadAll(streams[i]);
    auto got = co_await std::move(all);
    // The size check comes first because std::equal with three iterators trusts that the second
    // range is as long as the first.
    ok += got.data.size() == sent[i].size() &&
          std::equal(got.data.begin(), got.data.end(), reinterpret_cast<const char*>(sent[i].data()));
  }
  co_return ok;
}

TEST(Transport, StreamsInParallelOnOneConnection) {
  Fixture f;
  auto c = f.Dial();
  EXPECT_EQ(Await(f.client_worker.ex(), ParallelStreams(c)), 16);
}

asio::awaitable<int> DatagramEchoes(std::shared_ptr<Connection> c) {
  auto payload = c->MaxDatagramPayload();
  const size_t max = co_await std::move(payload);
  // The payloads below grow from 1 to 951 bytes, so with a maximum above 1000 none of them can be
  // refused for its size.
  EXPECT_GT(max, 1000u);
  int echoed = 0;
  for (int i = 0; i < 20; ++i) {
    std::vector<uint8_t> d(1 + i * 50, static_cast<uint8_t>(i));
    auto send = c->SendDatagram(d);
    auto sent = co_await std::move(send);
    EXPECT_TRUE(sent.has_value());
    // The deadline turns a lost datagram into a miss after half a second; without it the round
    // would wait forever for an echo that never comes.
    auto receive = c->ReceiveDatagram(net::DeadlineClock::now() + std::chrono::milliseconds(500));
    auto back = co_await std::move(receive);
    if (back && *back == d) ++echoed;
  }
  std::vector<uint8_t> big(1500);  // more than any packet carries, whatever the path MTU became
  auto send_big = c->SendDatagram(big);
  auto refused = co_await std::move(send_big);
  EXPECT_FALSE(refused.has_value());
  co_return echoed;
}

TEST(Transport, DatagramsBothWays) {
  Fixture f;
  auto c = f.Dial();
  // Datagrams are unreliable even on loopback; allow a rare miss.
  EXPECT_GE(Await(f.client_worker.ex(), DatagramEchoes(c)), 18);
}

asio::awaitable<int> EchoEach(std::vector<std::shared_ptr<Connection>> conns) {
  int ok = 0;
  for (size_t i = 0; i < conns.size(); ++i) {
    auto open = Open(conns[i]);
    auto s = co_await std::move(open);
    // The seed differs per connection, so bytes delivered to the wrong connection on the shared
    // socket would not match.
    auto data = Pattern(50000, static_cast<uint8_t>(i));
    auto trip = RoundTrip(s, data, {1300});
    auto got = co_await std::move(trip);
    ok += got == data;
  }
  co_return ok;
}

TEST(Transport, ManyConnectionsShareOneSocketEachWay) {
  Fixture f;
  std::vector<std::shared_ptr<Connection>> conns;
  for (int i = 0; i < 8; ++i) conns.push_back(f.Dial());
  EXPECT_EQ(f.client->ConnectionCount(), 8u);
  EXPECT_EQ(f.server->ConnectionCount(), 8u);
  EXPECT_EQ(Await(f.client_worker.ex(), EchoEach(conns)), 8);
  for (auto& c : conns) c->Close(0, "");
  // The counts need not drop by the time Close returns, so they are polled for up to 3 seconds
  // before the final checks.
  for (int i = 0; i < 300 && (f.server->ConnectionCount() > 0 || f.client->ConnectionCount() > 0); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(f.server->ConnectionCount(), 0u);
  EXPECT_EQ(f.client->ConnectionCount(), 0u);
}

// One stream passes through three states: a read that times out, a full echo once the deadline is
// lifted, and a write refused because its deadline has already passed. The echo in the middle
// shows that a timeout leaves the stream usable and takes no bytes with it.
asio::awaitable<void> DeadlineRound(std::shared_ptr<Connection> c) {
  auto open = Open(c);
  auto s = co_await std::move(open);
  std::vector<std::byte> buf(100);
  (void)s->SetReadDeadline(net::DeadlineClock::now() + std::chrono::milliseconds(50));
  auto early = s->Read(buf);  // nothing was sent: the echo has nothing to say
  auto r = co_await std::move(early);
  EXPECT_FALSE(r.has_value());
  EXPECT_TRUE(!r && r.error().Timeout());
  (void)s->SetReadDeadline(net::kNoDeadline);
  const std::string msg = "after the deadline";
  auto write = s->Write(std::as_bytes(std::span(msg)));
  auto written = co_await std::move(write);
  EXPECT_TRUE(written.has_value());
  auto read = net::testing::ReadN(s, msg.size());
  auto back = co_await std::move(read);
  EXPECT_EQ(back, msg);
  (void)s->SetWriteDeadline(net::kDeadlinePassed);
  auto late = s->Write(std::as_bytes(std::span(msg)));
  auto refused = co_await std::move(late);
  EXPECT_FALSE(refused.has_value());
  EXPECT_TRUE(!refused && refused.error().Timeout());
  (void)s->Close();
}

TEST(Transport, DeadlinesFailOperationsAndLoseNothing) {
  Fixture f;
  auto c = f.Dial();
  Await(f.client_worker.ex(), DeadlineRound(c));
}

asio::awaitable<void> CloseRound(std::shared_ptr<Connection> c) {
  auto open = Open(c);
  auto s = co_await std::move(open);
  // The operations below start after the close, so each must fail by itself rather than wait. Done
  // also reports an error here, although this side closed the connection.
  c->Close(7, "bye");
  std::vector<std::byte> buf(100);
  auto read = s->Read(buf);
  auto r = co_await std::move(read);
  EXPECT_FALSE(r.has_value());
  auto accept = c->AcceptStream();
  auto a = co_await std::move(accept);
  EXPECT_FALSE(a.has_value());
  auto done = c->Done();
  auto err = co_await std::move(done);
  EXPECT_FALSE(err.Ok());
}

TEST(Transport, ClosedConnectionFailsPendingOperations) {
  Fixture f;
  auto c = f.Dial();
  Await(f.client_worker.ex(), CloseRound(c));
}

// Serves as a probe for whether the socket is closed: it sends one byte and reports true once
// WriteTo fails.
asio::awaitable<bool> WriteFails(std::shared_ptr<net::PacketConn> pc, net::Address to) {
  std::vector<std::byte> b(1);
  auto write = pc->WriteTo(b, to);
  auto r = co_await std::move(write);
  co_return !r.has_value();
}

TEST(Transport, OwnedSocketClosesWithItsConnection) {
  // Declared before the fixture so that it outlives it: the fixture's destructor waits for the
  // server's connections to go while this worker can still run the client side.
  Worker w;
  Fixture f;
  auto pc = UDP(w.ex());
  auto c = Await(w.ex(), Transport::DialOwned(pc, net::Address::IP("udp", f.addr.AddrPort()), ClientConfig()));
  ASSERT_TRUE(c.has_value()) << c.error().Message();
  (*c)->Close(0, "");
  bool closed = false;
  for (int i = 0; i < 200 && !closed; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    closed = Await(w.ex(), WriteFails(pc, f.addr));
  }
  EXPECT_TRUE(closed);
}

TEST(Transport, HandshakeToNobodyTimesOut) {
  Worker w;
  // Having a bound socket here keeps the system from answering with a port-unreachable error, so
  // the dial has to end by its own timeout.
  auto silent = UDP(w.ex());  // bound, never answers
  auto t = Transport::Make(UDP(w.ex()));
  auto cfg = ClientConfig();
  cfg->handshake_timeout = 300 * q::kMillisecond;
  auto c = Await(w.ex(), t->Dial(net::Address::IP("udp", silent->LocalAddr().AddrPort()), cfg));
  EXPECT_FALSE(c.has_value());
  (void)t->Close();
  (void)silent->Close();
}

// The first Initials find nobody; the retransmitted ones reach a listener
// that opened late.
TEST(Transport, HandshakeReachesALateListener) {
  Worker sw, cw;
  // The client needs the address before anything listens there, so the port is chosen up front
  // instead of being left to the bind.
  const uint16_t port = common::testutil::FreeUDPPort();
  ASSERT_NE(port, 0);
  const auto addr = net::Address::IP("udp", "127.0.0.1", port);
  auto client = Transport::Make(UDP(cw.ex()));
  auto dial = asio::co_spawn(cw.ex(), client->Dial(addr, ClientConfig()),
                             asio::use_future);
  std::this_thread::sleep_for(std::chrono::milliseconds(700));
  auto server = Transport::Make(net::ListenUDP(sw.ex(), addr).value());
  auto ln = server->Listen(ServerConfig()).value();
  asio::co_spawn(server->Executor(), Serve(ln), asio::detached);
  // Waiting with a limit before get() turns a handshake that never completes into a test failure
  // instead of a hang.
  ASSERT_EQ(dial.wait_for(std::chrono::seconds(15)), std::future_status::ready);
  auto c = dial.get();
  EXPECT_TRUE(c.has_value()) << c.error().Message();
  if (c) (*c)->Close(0, "");
  (void)ln->Close();
  (void)client->Close();
  (void)server->Close();
  for (int i = 0; i < 200 && (client->ConnectionCount() > 0 || server->ConnectionCount() > 0); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
}

// Several coroutines may wait on one connection operation at once: each one
// is served (every waiter of a broadcast condition, one item per waiter of
// a queue), and cancelling one leaves the others waiting.
using WaitOp = std::function<asio::awaitable<Status>(std::shared_ptr<Connection>)>;
using Trigger = std::function<asio::awaitable<void>(std::shared_ptr<Connection>, std::shared_ptr<std::atomic<int>>)>;

// Reduces the accepted stream to a Status so that all wait operations share one signature; the
// stream handle itself is dropped.
asio::awaitable<Status> AcceptOne(std::shared_ptr<Connection> c, bool bidi) {
  auto accept = c->AcceptStream(bidi);
  auto s = co_await std::move(accept);
  if (!s) co_return std::unexpected(s.error());
  co_return Status{};
}

asio::awaitable<void> OpenTwo(std::shared_ptr<Connection> c, bool bidi) {
  for (int i = 0; i < 2; ++i) {
    auto open = c->OpenStream(bidi);
    auto s = co_await std::move(open);
    EXPECT_TRUE(s.has_value());
    if (!s) co_return;
    // In QUIC a peer learns of a new stream only from a frame that belongs to it, so without this
    // byte or a FIN the accepting side would have nothing to wake for.
    const std::string one = "x";
    auto write = (*s)->Write(std::as_bytes(std::span(one)));
    auto written = co_await std::move(write);
    EXPECT_TRUE(written.has_value());
    // The stream stays open: it is released with the connection.
    (void)(*s)->CloseWrite();
  }
}

// Which reader gets which bytes is not fixed, so the totals must not depend on order: the count
// exposes lost or repeated bytes, and the sum exposes swapped ones. The fields have no lock, which
// relies on both readers and the checking round sharing one executor.
struct SharedReads {
  size_t bytes = 0;
  uint64_t sum = 0;
  int ended = 0;
};

// Reads the stream to its end; the two readers share one client worker.
asio::awaitable<void> ReadShare(std::shared_ptr<Stream> s, std::shared_ptr<SharedReads> out) {
  auto read = ReadToEnd(s, 1000, [out](std::span<const std::byte> b) {
    out->bytes += b.size();
    for (auto x : b) out->sum += static_cast<uint8_t>(x);
  });
  co_await std::move(read);
  ++out->ended;
}

asio::awaitable<void> TwoReadersRound(std::shared_ptr<Connection> c) {
  auto open = Open(c);
  auto s = co_await std::move(open);
  auto out = std::make_shared<SharedReads>();
  auto ex = co_await asio::this_coro::executor;
  asio::co_spawn(ex, ReadShare(s, out), asio::detached);
  asio::co_spawn(ex, ReadShare(s, out), asio::detached);
  // Both are waiting on the empty stream before anything comes.
  asio::steady_timer pause(ex);
  pause.expires_after(std::chrono::milliseconds(50));
  auto paused = pause.async_wait(asio::use_awaitable);
  co_await std::move(paused);
  const auto data = Pattern(30000, 5);
  auto write = WriteChunks(s, data, {1, 999, 7001});
  co_await std::move(write);
  // WriteChunks ends with the FIN, and the echo's end must then reach both readers. The wait is
  // capped at 10 seconds; out is shared, so a reader still running after that has valid memory.
  for (int i = 0; i < 1000 && out->ended < 2; ++i) {
    pause.expires_after(std::chrono::milliseconds(10));
    auto waited = pause.async_wait(asio::use_awaitable);
    co_await std::move(waited);
  }
  EXPECT_EQ(out->ended, 2);
  EXPECT_EQ(out->bytes, data.size());
  uint64_t sum = 0;
  for (auto b : data) sum += static_cast<uint8_t>(b);
  EXPECT_EQ(out->sum, sum);
  (void)s->Close();
}

// Two reads waiting on one stream each get a share of the bytes, none twice,
// and both see the end.
TEST(Transport, TwoConcurrentReadsShareAStream) {
  Fixture f;
  auto c = f.Dial();
  Await(f.client_worker.ex(), TwoReadersRound(c));
}

// wait runs on the server's connection and trigger on the client's; the trigger must cause enough
// events to release two waiters.
struct WaitCase {
  const char* name;
  WaitOp wait;
  Trigger trigger;
};

asio::awaitable<void> Outcome(WaitOp op, std::shared_ptr<Connection> c, std::shared_ptr<std::promise<Status>> p,
                              std::shared_ptr<std::atomic<int>> finished) {
  auto wait = op(c);
  auto st = co_await std::move(wait);
  // Counted before the result is published, so whoever sees the future ready also sees this waiter
  // in the count.
  finished->fetch_add(1);
  p->set_value(st);
}

TEST(Transport, ConcurrentWaitersAreAllServed) {
  const WaitCase cases[] = {
      {"handshake", [](std::shared_ptr<Connection> c) { return c->Handshake(); },
       [](std::shared_ptr<Connection>, std::shared_ptr<std::atomic<int>>) -> asio::awaitable<void> { co_return; }},
      {"bidi streams", [](std::shared_ptr<Connection> c) { return AcceptOne(c, true); },
       [](std::shared_ptr<Connection> c, std::shared_ptr<std::atomic<int>>) { return OpenTwo(c, true); }},
      {"uni streams", [](std::shared_ptr<Connection> c) { return AcceptOne(c, false); },
       [](std::shared_ptr<Connection> c, std::shared_ptr<std::atomic<int>>) { return OpenTwo(c, false); }},
      {"datagrams",
       [](std::shared_ptr<Connection> c) -> asio::awaitable<Status> {
         auto receive = c->ReceiveDatagram();
         auto d = co_await std::move(receive);
         if (!d) co_return std::unexpected(d.error());
         co_return Status{};
       },
       // Datagrams may be lost: send until both waiters got one.
       [](std::shared_ptr<Connection> c, std::shared_ptr<std::atomic<int>> finished) -> asio::awaitable<void> {
         auto ex = co_await asio::this_coro::executor;
         asio::steady_timer pause(ex);
         // The count is atomic because the waiters finish on the server worker while this loop
         // runs on the client's. It gives up after 200 rounds of at least 20 ms, about 4 seconds.
         for (int i = 0; i < 200 && finished->load() < 2; ++i) {
           const std::vector<uint8_t> d(10, static_cast<uint8_t>(i));
           auto send = c->SendDatagram(d);
           (void)co_await std::move(send);
           pause.expires_after(std::chrono::milliseconds(20));
           auto paused = pause.async_wait(asio::use_awaitable);
           co_await std::move(paused);
         }
       }},
      {"done",
       [](std::shared_ptr<Connection> c) -> asio::awaitable<Status> {
         auto done = c->Done();
         auto err = co_await std::move(done);
         // Done yields an error when a connection closes too, so only a cancellation counts as
         // failure here.
         if (Is(err, lib::runtime::ErrCanceled())) co_return std::unexpected(err);
         co_return Status{};
       },
       [](std::shared_ptr<Connection> c, std::shared_ptr<std::atomic<int>>) -> asio::awaitable<void> {
         c->Close(0, "bye");
         co_return;
       }},
  };
  // The signals outlive the workers: a cancelled waiter that ends late still detaches
  // its handler from the signal it was bound to.
  std::vector<std::unique_ptr<asio::cancellation_signal>> signals;
  Worker sw, cw;
  auto server = Transport::Make(UDP(sw.ex()));
  auto client = Transport::Make(UDP(cw.ex()));
  auto ln = server->Listen(ServerConfig()).value();
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto dial = asio::co_spawn(cw.ex(), client->Dial(net::Address::IP("udp", ln->Addr().AddrPort()), ClientConfig()),
                               asio::use_future);
    auto sc = Await(sw.ex(), ln->Accept());
    ASSERT_TRUE(sc.has_value());
    // Three waiters on the server side; the first is cancelled.
    auto finished = std::make_shared<std::atomic<int>>(0);
    std::vector<std::shared_ptr<std::promise<Status>>> results;
    std::vector<std::future<Status>> futures;
    // Holding each signal by pointer keeps its address fixed as the vector grows, which the slots
    // bound in earlier cases and this reference depend on.
    auto& cancel = *signals.emplace_back(std::make_unique<asio::cancellation_signal>());
    for (int i = 0; i < 3; ++i) {
      results.push_back(std::make_shared<std::promise<Status>>());
      futures.push_back(results.back()->get_future());
      // The cancelled waiter gets a counter of its own. If it shared finished, the datagram
      // trigger would see 2 after one real delivery and stop sending while the last waiter still
      // had nothing.
      auto counter = i == 0 ? std::make_shared<std::atomic<int>>(0) : finished;
      auto run = Outcome(tc.wait, *sc, results.back(), counter);
      if (i == 0) {
        asio::co_spawn(sw.ex(), std::move(run), asio::bind_cancellation_slot(cancel.slot(), asio::detached));
      } else {
        asio::co_spawn(sw.ex(), std::move(run), asio::detached);
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    std::promise<void> emitted;
    // A cancellation signal is not thread-safe, so it is emitted on the executor where the waiter
    // runs. Waiting for emitted afterwards keeps the captured references valid.
    asio::post(sw.ex(), [&cancel, &emitted] {
      cancel.emit(asio::cancellation_type::terminal);
      emitted.set_value();
    });
    emitted.get_future().wait();
    // The cancelled waiter has to finish before the trigger starts, so its result cannot come from
    // an event meant for the other two.
    ASSERT_EQ(futures[0].wait_for(std::chrono::seconds(10)), std::future_status::ready);
    const Status first = futures[0].get();
    // A handshake may well have completed before the cancellation.
    if (std::string(tc.name) != "handshake") {
      EXPECT_TRUE(!first && Is(first.error(), lib::runtime::ErrCanceled()));
    }
    ASSERT_EQ(dial.wait_for(std::chrono::seconds(15)), std::future_status::ready);
    auto cc = dial.get();
    ASSERT_TRUE(cc.has_value()) << cc.error().Message();
    auto trigger = asio::co_spawn(cw.ex(), tc.trigger(*cc, finished), asio::use_future);
    for (int i = 1; i < 3; ++i) {
      ASSERT_EQ(futures[i].wait_for(std::chrono::seconds(10)), std::future_status::ready) << i;
      const Status st = futures[i].get();
      EXPECT_TRUE(st.has_value()) << i << ": " << st.error().Message();
    }
    ASSERT_EQ(trigger.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    (*cc)->Close(0, "");
    (*sc)->Close(0, "");
  }
  (void)ln->Close();
  testing::CloseBoth(*client, *server);
}

}  // namespace
}  // namespace tarvok::common::quic

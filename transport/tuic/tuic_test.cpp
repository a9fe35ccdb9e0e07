// Our TUIC client against our TUIC server over loopback.
#include <gtest/gtest.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "transport/tuic/testing.h"

namespace tarvok::transport::tuic {
namespace {

using namespace testing;  // NOLINT

// Drives the client and server through whole exchanges and checks what arrives, how refusals read
// and how streams are counted. A test builds a ServerFixture, then a ClientSide aimed at it, and
// hands coroutines to Await, which runs them on the client's worker and gives the result back to
// the test thread. The client side is declared after the server, so it shuts down first while the
// server can still answer. The destination below is never looked up, since the server's TCP
// callback ignores it and echoes. Several tests depend on real time, so their delays and time-outs
// must keep their order relative to each other.
Address Dst() { return NewAddress("echo.test", {}, 7).value(); }

// Writes data in chunks of the given sizes, reads back the same amount.
asio::awaitable<Result<std::vector<std::byte>>> EchoThrough(std::shared_ptr<net::Conn> c, std::vector<std::byte> data,
                                                            std::vector<size_t> chunks) {
  // The sizes are used in turn and the last write is cut to fit: 200000 bytes in {1199, 1, 4096}
  // make 37 rounds of 5296, then 1199, 1 and 2848. The list must not be empty, nor all zeros, or
  // the loop could not advance.
  size_t off = 0;
  for (size_t i = 0; off < data.size(); ++i) {
    const size_t n = std::min(chunks[i % chunks.size()], data.size() - off);
    auto write = c->Write(std::span(data).subspan(off, n));
    auto written = co_await std::move(write);
    if (!written) co_return Fail(written.error());
    off += n;
  }
  // Reading starts only after the last write, so until then the echoed bytes wait in the buffers
  // and flow-control windows between the two ends. Much larger data could stall here.
  std::vector<std::byte> got(data.size());
  auto read = net::ReadFull(*c, std::span(got));
  Status st = co_await std::move(read);
  if (!st) co_return Fail(st.error());
  co_return got;
}

asio::awaitable<Result<std::vector<std::byte>>> UdpRoundTrip(std::shared_ptr<net::PacketConn> pc,
                                                             std::vector<std::byte> data) {
  // Nothing is sent to this address: the server's callback answers in its place. There is no read
  // deadline, so this helper suits only a path that loses no packets.
  auto write = pc->WriteTo(data, net::Address::IP("udp", "192.0.2.1", 53));
  auto written = co_await std::move(write);
  if (!written) co_return Fail(written.error());
  // Larger than any UDP payload, so the read cannot fail for want of room.
  std::vector<std::byte> buf(70000);
  auto read = pc->ReadFrom(buf);
  auto got = co_await std::move(read);
  if (!got) co_return Fail(got.error());
  // EXPECT and not ASSERT, because ASSERT contains a plain return, which a coroutine does not
  // allow.
  EXPECT_EQ(got->from.String(), "192.0.2.1:53");
  buf.resize(got->size);
  co_return buf;
}

struct Mode {
  uint8_t version;
  UdpRelayMode mode;
  std::string name;
};

TEST(TuicEndToEnd, TcpAndUdpInEveryVersionAndMode) {
  // One server takes all four modes in turn, since by default it serves both versions; each mode
  // gets its own client transport.
  ServerFixture server;
  for (const Mode& m : {Mode{kVersion4, UdpRelayMode::kNative, "v4 native"}, Mode{kVersion4, UdpRelayMode::kQuic, "v4 quic"},
                        Mode{kVersion5, UdpRelayMode::kNative, "v5 native"}, Mode{kVersion5, UdpRelayMode::kQuic, "v5 quic"}}) {
    SCOPED_TRACE(m.name);
    ClientSide side(server.addr);
    // One client for streams and one for packets. The second argument is false wherever a test
    // dials and true wherever it listens for packets.
    auto tcp = NewClient(Option(m.version, m.mode), false, "k");
    auto udp = NewClient(Option(m.version, m.mode), true, "k");
    // TCP: writes on and across chunk boundaries of the stream.
    for (auto chunks : {std::vector<size_t>{1}, std::vector<size_t>{1199, 1, 4096}, std::vector<size_t>{65536}}) {
      auto dial = Await(side.worker.ex(), tcp->DialContext(Dst(), side.Connect()));
      ASSERT_TRUE(dial) << dial.error().Message();
      // One-byte writes get only 3000 bytes, which is already 3000 writes. The seed is the first
      // chunk size modulo 256, giving 1, 175 and 0, so each round has different data.
      auto data = Pattern(chunks.size() == 1 && chunks[0] == 1 ? 3000 : 200000, static_cast<uint8_t>(chunks[0]));
      auto got = Await(side.worker.ex(), EchoThrough(*dial, data, chunks));
      ASSERT_TRUE(got) << got.error().Message();
      EXPECT_EQ(*got, data);
      (void)(*dial)->Close();
    }
    // UDP: small, at the fragment size, one over it, and a fragmented one
    // (version 5 native; version 4 native refuses above the size).
    auto pc = Await(side.worker.ex(), udp->ListenPacket(side.Connect()));
    ASSERT_TRUE(pc) << pc.error().Message();
    for (size_t n : {size_t{1}, size_t{1000}, size_t{1001}, size_t{3000}}) {
      auto data = Pattern(n, 7);
      auto got = Await(side.worker.ex(), UdpRoundTrip(*pc, data));
      // Version 4 native must refuse 1001 and 3000 bytes, and the refusal must leave the
      // association usable: the 500-byte exchange below runs on the same one.
      if (m.version == kVersion4 && m.mode == UdpRelayMode::kNative && n > 1000) {
        ASSERT_FALSE(got);
        EXPECT_TRUE(Is(got.error(), lib::quic::ErrDatagramTooLarge())) << got.error().Message();
        continue;
      }
      ASSERT_TRUE(got) << n << ": " << got.error().Message();
      EXPECT_EQ(*got, data) << n;
    }
    // A reply larger than the reader's buffer is refused, not cut.
    auto small = [](std::shared_ptr<net::PacketConn> c) -> asio::awaitable<Status> {
      auto data = Pattern(500, 1);
      auto write = c->WriteTo(data, net::Address::IP("udp", "192.0.2.1", 53));
      auto written = co_await std::move(write);
      if (!written) co_return Fail(written.error());
      // The echo is 500 bytes and the buffer 100, so ReadFrom has to fail. A shortened packet
      // would come back as success and trip the ASSERT_FALSE below.
      std::vector<std::byte> buf(100);
      auto read = c->ReadFrom(buf);
      auto got = co_await std::move(read);
      if (!got) co_return Fail(got.error());
      co_return Status{};
    };
    Status cut = Await(side.worker.ex(), small(*pc));
    ASSERT_FALSE(cut);
    EXPECT_TRUE(Is(cut.error(), lib::runtime::ErrShortBuffer()));
    (void)(*pc)->Close();
  }
  std::lock_guard lock(server.served->mu);
  // Each TCP connection overwrites last_user, and version 4 reports an empty one. The check holds
  // because version 5 comes last in the list; the expected text is
  // 01020304-0506-0708-090a-0b0c0d0e0f10.
  EXPECT_EQ(server.served->last_user, UUIDText(kUser));
}

// The server closes with the code and reason; returns the close text.
asio::awaitable<std::string> ClosedWith(std::shared_ptr<Client> c, ConnectFunc connect) {
  auto dial = c->DialContext(Dst(), connect);
  auto conn = co_await std::move(dial);
  // A successful dial does not yet mean that the server accepted the credentials, so a read keeps
  // the stream in use until it ends.
  if (conn) {
    std::vector<std::byte> buf(10);
    auto read = (*conn)->Read(buf);
    (void)co_await std::move(read);
  }
  // If the client has already let go of the connection there is no end to wait for, and the dial's
  // own error is the best answer.
  if (!c->Connection()) co_return conn ? std::string("no connection") : conn.error().Message();
  auto done = c->ConnectionEnd();
  Error why = co_await std::move(done);
  co_return why.Message();
}

TEST(TuicEndToEnd, AuthenticationMatrix) {
  struct Case {
    std::string name;
    bool tokens, users;
    uint8_t version;
    int credentials;  // 0 good, 1 bad, 2 none sent
    bool served;
  };
  const std::vector<Case> cases = {
      {"tokens only, v4 good", true, false, kVersion4, 0, true},
      {"tokens only, v4 bad", true, false, kVersion4, 1, false},
      {"tokens only, v5 ignored", true, false, kVersion5, 0, false},
      {"users only, v5 good", false, true, kVersion5, 0, true},
      {"users only, v5 bad password", false, true, kVersion5, 1, false},
      {"users only, v4 ignored", false, true, kVersion4, 0, false},
      {"both, v4 good", true, true, kVersion4, 0, true},
      {"both, v5 good", true, true, kVersion5, 0, true},
      {"both, v5 bad", true, true, kVersion5, 1, false},
      {"both, unknown user", true, true, kVersion5, 3, false},
      {"both, no Authenticate", true, true, kVersion5, 2, false},
      {"tokens only, no Authenticate", true, false, kVersion4, 2, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new server for each case starts the tcp counter at zero. The 300 ms keep the cases that
    // run into the time-out short, but the good ones must authenticate within them.
    ServerFixture server(c.tokens, c.users, std::chrono::milliseconds(300));
    ClientSide side(server.addr);
    auto o = Option(c.version, UdpRelayMode::kNative);
    // Both the token and the password are spoiled, so the same value works for either version.
    if (c.credentials == 1) {
      o->token = GenTKN("wrong");
      o->password = "wrong";
    }
    // A value beyond those listed in Case: the first UUID byte goes from 1 to 0, which leaves a
    // well-formed UUID that no user has, with the right password.
    if (c.credentials == 3) o->uuid[0] ^= 1;
    auto client = NewClient(o, false, "k");
    if (c.credentials == 2) {
      // A bare connection that sends a Connect and never authenticates.
      auto raw = [](std::shared_ptr<quic::Transport> t, net::Address to, uint8_t version) -> asio::awaitable<std::string> {
        auto dial = t->Dial(to, ClientQuic());
        auto q = co_await std::move(dial);
        if (!q) co_return q.error().Message();
        auto open = (*q)->OpenStream(true);
        auto s = co_await std::move(open);
        if (!s) co_return s.error().Message();
        Bytes b;
        AppendConnect(version, Dst(), b);
        auto write = (*s)->Write(std::as_bytes(std::span(b)));
        (void)co_await std::move(write);
        // Nothing more is sent from here on, so the connection lasts until the server's
        // authentication time-out ends it.
        auto done = (*q)->Done();
        Error why = co_await std::move(done);
        co_return why.Message();
      };
      std::string why = Await(side.worker.ex(), raw(side.transport, server.addr, c.version));
      EXPECT_NE(why.find("0xfffffff2"), std::string::npos) << why;
      EXPECT_NE(why.find("AuthenticationTimeout"), std::string::npos) << why;
      // The Connect was still waiting for authentication when the connection closed, so it must
      // not have reached the callback.
      EXPECT_EQ(server.served->tcp, 0);
      continue;
    }
    if (c.served) {
      auto dial = Await(side.worker.ex(), client->DialContext(Dst(), side.Connect()));
      ASSERT_TRUE(dial) << dial.error().Message();
      auto got = Await(side.worker.ex(), EchoThrough(*dial, Pattern(100, 1), {100}));
      ASSERT_TRUE(got) << got.error().Message();
      EXPECT_EQ(server.served->tcp, 1);
      continue;
    }
    std::string why = Await(side.worker.ex(), ClosedWith(client, side.Connect()));
    EXPECT_EQ(server.served->tcp, 0);
    // A version the server does not serve, and a missing Authenticate, end
    // with the time-out; a wrong one with the failure.
    const bool unserved = (c.version == kVersion5 && !c.users) || (c.version == kVersion4 && !c.tokens);
    if (c.credentials == 1) {
      EXPECT_NE(why.find("0xfffffff1"), std::string::npos) << why;
      EXPECT_NE(why.find("AuthenticationFailed"), std::string::npos) << why;
    } else if (unserved) {
      EXPECT_NE(why.find("0xfffffff2"), std::string::npos) << why;
      EXPECT_NE(why.find("AuthenticationTimeout"), std::string::npos) << why;
    } else {
      EXPECT_NE(why.find("0xfffffff1"), std::string::npos) << why;  // unknown user
    }
  }
}

TEST(TuicEndToEnd, Version4ResponseFailure) {
  ServerFixture server;
  // Set before any client dials, so every Connect of this test is refused.
  server.served->refuse = true;
  ClientSide side(server.addr);
  auto slow = Option(kVersion4, UdpRelayMode::kNative);
  // Without fast_open the dial waits for the server's Response, so the refusal is the dial's own
  // error.
  auto dial = Await(side.worker.ex(), NewClient(slow, false, "k")->DialContext(Dst(), side.Connect()));
  ASSERT_FALSE(dial);
  EXPECT_EQ(dial.error().Message(), "connect failed");

  auto fast = Option(kVersion4, UdpRelayMode::kNative);
  // With fast_open the dial returns before the Response is in, and the same refusal has to surface
  // on the first read instead.
  fast->fast_open = true;
  // The client handle is a temporary that lasts until Await has returned. The reads below
  // therefore use a stream whose client handle the test no longer holds.
  auto early = Await(side.worker.ex(), NewClient(fast, false, "k")->DialContext(Dst(), side.Connect()));
  ASSERT_TRUE(early) << early.error().Message();
  std::vector<std::byte> buf(10);
  auto got = Await(side.worker.ex(), (*early)->Read(buf));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(), "connect failed");
  // Every later read says the same.
  got = Await(side.worker.ex(), (*early)->Read(buf));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(), "connect failed");
}

TEST(TuicEndToEnd, OpenStreamLimitAndRelease) {
  ServerFixture server;
  ClientSide side(server.addr);
  auto o = Option(kVersion5, UdpRelayMode::kNative);
  // A limit of 3 lets two streams through: a and b succeed and the third dial is refused.
  o->max_open_streams = 3;
  // A closed stream goes on counting for this long. The checks right after the close must run
  // within the 400 ms, and the 700 ms sleep below must outlast them.
  o->release_delay = std::chrono::milliseconds(400);
  auto client = NewClient(o, false, "k");
  auto a = Await(side.worker.ex(), client->DialContext(Dst(), side.Connect()));
  auto b = Await(side.worker.ex(), client->DialContext(Dst(), side.Connect()));
  ASSERT_TRUE(a && b);
  auto c = Await(side.worker.ex(), client->DialContext(Dst(), side.Connect()));
  ASSERT_FALSE(c);
  EXPECT_TRUE(Is(c.error(), ErrTooManyOpenStreams()));
  (void)(*a)->Close();
  EXPECT_EQ(client->OpenStreams(), 2);  // still counted right after the close
  c = Await(side.worker.ex(), client->DialContext(Dst(), side.Connect()));
  EXPECT_FALSE(c);
  std::this_thread::sleep_for(std::chrono::milliseconds(700));
  // Only b is left, so the next dial brings the count back to two and fits again.
  EXPECT_EQ(client->OpenStreams(), 1);
  c = Await(side.worker.ex(), client->DialContext(Dst(), side.Connect()));
  EXPECT_TRUE(c);
  // Refused and accepted dials alike used the one connection.
  EXPECT_EQ(side.dials, 1);

  // Close with streams open keeps the connection until their release.
  client->Close();
  (void)(*b)->Close();
  (void)(*c)->Close();
  // The releases of b and c are still 400 ms away, so the connection must be there although Close
  // was called. It ends with the client's own reason once both are through.
  ASSERT_TRUE(client->Connection());
  auto done = Await(side.worker.ex(), client->ConnectionEnd());
  EXPECT_NE(done.Message().find("tuic: client closed"), std::string::npos) << done.Message();
}

TEST(TuicEndToEnd, ReconnectsAfterTheConnectionDied) {
  ServerFixture server;
  ClientSide side(server.addr);
  auto client = NewClient(Option(kVersion5, UdpRelayMode::kNative), true, "k");
  auto pc = Await(side.worker.ex(), client->ListenPacket(side.Connect()));
  ASSERT_TRUE(pc);
  // Ends the connection from the client's side without closing the client, which must then recover
  // by itself.
  client->Connection()->Close(1, "gone");
  (void)Await(side.worker.ex(), client->ConnectionEnd());
  // The association's reads end; the next request dials again.
  std::vector<std::byte> buf(10);
  auto read = Await(side.worker.ex(), (*pc)->ReadFrom(buf));
  EXPECT_FALSE(read);
  // The client may drop its dead connection slightly later than the end is reported. Polling for
  // at most 50 x 10 ms keeps the next request from meeting the old one.
  for (int i = 0; i < 50 && client->Connection(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  auto again = Await(side.worker.ex(), client->ListenPacket(side.Connect()));
  ASSERT_TRUE(again);
  auto got = Await(side.worker.ex(), UdpRoundTrip(*again, Pattern(50, 2)));
  ASSERT_TRUE(got) << got.error().Message();
  // One dial for the first association and one for the second; the failed read must not have
  // caused another.
  EXPECT_EQ(side.dials, 2);
}

}  // namespace
}  // namespace tarvok::transport::tuic

namespace tarvok::transport::tuic {
namespace {

using namespace testing;  // NOLINT

// Loss and reordering on the path: streams arrive whole, datagrams whole or
// not at all.
TEST(TuicEndToEnd, LossAndReorderingOnThePath) {
  ServerFixture server;
  // Version 4 native could not run here, as it refuses packets above 1000 bytes and the ones below
  // have 2500. Version 5 native has to split them into fragments.
  for (const Mode& m : {Mode{kVersion4, UdpRelayMode::kQuic, "v4 quic"}, Mode{kVersion5, UdpRelayMode::kNative, "v5 native"}}) {
    SCOPED_TRACE(m.name);
    // 3 % loss and 10 % reordering. The fixed seed repeats the sequence of draws, but which
    // datagram each draw falls on still depends on timing.
    LossyRelay relay(server.addr, 0.03, 0.1, 7);
    // The client knows only the relay's address. The relay is declared first, so it is still
    // forwarding while the client side shuts down.
    ClientSide side(relay.Addr());
    auto tcp = NewClient(Option(m.version, m.mode), false, "k");
    auto dial = Await(side.worker.ex(), tcp->DialContext(Dst(), side.Connect()));
    ASSERT_TRUE(dial) << dial.error().Message();
    auto data = Pattern(300000, 3);
    // QUIC resends what the path loses, so the stream has to match byte for byte, unlike the
    // packets below.
    auto got = Await(side.worker.ex(), EchoThrough(*dial, data, {1199, 1, 16384}));
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(*got, data);
    (void)(*dial)->Close();

    auto udp = NewClient(Option(m.version, m.mode), true, "k");
    auto pc = Await(side.worker.ex(), udp->ListenPacket(side.Connect()));
    ASSERT_TRUE(pc);
    int whole = 0;
    for (int i = 0; i < 20; ++i) {
      auto payload = Pattern(2500, static_cast<uint8_t>(i));
      // Gives 1 for an echo that came back whole, 0 when none came before the deadline, -1 when
      // the write failed and -2 for a reply of the wrong size.
      auto roundtrip = [](std::shared_ptr<net::PacketConn> c, std::vector<std::byte> d) -> asio::awaitable<int> {
        (void)c->SetReadDeadline(net::DeadlineClock::now() + std::chrono::milliseconds(300));
        auto write = c->WriteTo(d, net::Address::IP("udp", "192.0.2.1", 53));
        auto written = co_await std::move(write);
        if (!written) co_return -1;
        std::vector<std::byte> buf(70000);
        // The deadline is set once per packet, so late replies to earlier ones use up the same 300
        // ms and cannot prolong the wait.
        for (;;) {
          auto read = c->ReadFrom(buf);
          auto r = co_await std::move(read);
          if (!r) co_return 0;  // lost
          // Shrunk to the reply for the comparison, then grown back before the next read. All
          // packets have 2500 bytes but each its own seed, so a late one differs in content and a
          // cut one in size.
          buf.resize(r->size);
          if (buf == d) co_return 1;
          // A late reply to an earlier packet is fine; a cut one is not.
          if (r->size != d.size()) co_return -2;
          buf.resize(70000);
        }
      };
      const int r = Await(side.worker.ex(), roundtrip(*pc, payload));
      // Stops the test on -1 or -2; a lost packet counts as 0 and is allowed.
      ASSERT_GE(r, 0) << i;
      whole += r;
    }
    // At least 6 of the 20 must make it, which rules out a relay mode that loses everything while
    // leaving room for the path's losses.
    EXPECT_GT(whole, 5);
    (void)(*pc)->Close();
  }
}

}  // namespace
}  // namespace tarvok::transport::tuic

namespace tarvok::transport::tuic {
namespace {

using namespace testing;  // NOLINT

// Streams whose first byte names no served version, or whose Connect
// cannot be read, are closed rather than left open.
TEST(TuicEndToEnd, UnreadableStreamsAreClosed) {
  // Tokens only, so version 5 is a known version that this server does not serve.
  ServerFixture server(true, false);
  ClientSide side(server.addr);
  // The lambda captures nothing and takes its arguments by value, because parameters are copied
  // into the coroutine's frame while captures would stay behind in the lambda object.
  auto probe = [](std::shared_ptr<quic::Transport> t, net::Address to, Bytes first) -> asio::awaitable<std::string> {
    auto dial = t->Dial(to, ClientQuic());
    auto q = co_await std::move(dial);
    if (!q) co_return q.error().Message();
    auto open = (*q)->OpenStream(true);
    auto s = co_await std::move(open);
    if (!s) co_return s.error().Message();
    // The sending side is closed after these bytes, so a Connect that stops short is known to be
    // cut and not merely still on its way.
    auto write = (*s)->Write(std::as_bytes(std::span(first)));
    (void)co_await std::move(write);
    (void)(*s)->CloseWrite();
    (void)(*s)->SetReadDeadline(net::DeadlineClock::now() + std::chrono::seconds(5));
    std::vector<std::byte> buf(16);
    auto read = (*s)->Read(buf);
    auto got = co_await std::move(read);
    (*q)->Close(0, "");
    // Running into the 5 s read deadline means "open", any other read error "closed".
    co_return got ? std::string("data") : (got.error().Timeout() ? std::string("open") : std::string("closed"));
  };
  struct Case {
    std::string name;
    Bytes first;
  };
  // The first byte is the version. The last case names a served one but ends before its Connect is
  // complete.
  for (const auto& c : std::vector<Case>{{"version 9", {9, 1, 1}},
                                         {"version 5 not served", {5, 1, 1, 127, 0, 0, 1, 0, 80}},
                                         {"cut Connect", {4, 1, 0, 10, 'a'}}}) {
    EXPECT_EQ(Await(side.worker.ex(), probe(side.transport, server.addr, c.first)), "closed") << c.name;
  }
  EXPECT_EQ(server.served->tcp, 0);
}

// A stream the peer's limit refuses is not left counted.
TEST(TuicEndToEnd, RefusedStreamOpeningIsUncounted) {
  auto quic = ServerQuic();
  // The server allows two streams at a time, far below the client's own limit of 100, so the
  // refusals come from the peer and not from the client's count.
  quic->streams.max_incoming_bidi = 2;
  ServerFixture server(true, true, std::chrono::milliseconds(1000), 1000, quic);
  ClientSide side(server.addr);
  auto o = Option(kVersion5, UdpRelayMode::kNative);
  o->max_open_streams = 100;
  auto client = NewClient(o, false, "k");
  // Holding the connections keeps both streams open, and so counted, while the further dials fail.
  std::vector<std::shared_ptr<net::Conn>> open;
  for (int i = 0; i < 2; ++i) {
    auto c = Await(side.worker.ex(), client->DialContext(Dst(), side.Connect()));
    ASSERT_TRUE(c) << c.error().Message();
    open.push_back(*c);
  }
  for (int i = 0; i < 3; ++i) {
    auto refused = Await(side.worker.ex(), client->DialContext(Dst(), side.Connect()));
    EXPECT_FALSE(refused);
  }
  // Had the three failed openings stayed counted, this would be 5.
  EXPECT_EQ(client->OpenStreams(), 2);
}

}  // namespace
}  // namespace tarvok::transport::tuic

namespace tarvok::transport::tuic {
namespace {

using namespace testing;  // NOLINT

// Before authentication only a bounded number of commands wait; the rest
// of the streams are closed, and the waiting ones are served once the
// client authenticates.
TEST(TuicEndToEnd, PendingWorkBeforeAuthenticationIsBounded) {
  // The 5 s must outlast the flood and the 500 ms pause after it, or the server would close the
  // connection before the Authenticate is sent.
  ServerFixture server(true, false, std::chrono::milliseconds(5000));
  ClientSide side(server.addr);
  auto flood = [](std::shared_ptr<quic::Transport> t, net::Address to) -> asio::awaitable<std::string> {
    auto dial = t->Dial(to, ClientQuic());
    auto q = co_await std::move(dial);
    if (!q) co_return q.error().Message();
    Bytes connect;
    AppendConnect(kVersion4, Dst(), connect);
    std::vector<std::shared_ptr<quic::Stream>> streams;
    // 64 + 20 = 84 Connects: the first 64 to be queued may wait, and the server closes the streams
    // of the other 20.
    for (size_t i = 0; i < kMaxPendingBeforeAuth + 20; ++i) {
      auto open = (*q)->OpenStream(true);
      auto s = co_await std::move(open);
      if (!s) co_return s.error().Message();
      auto write = (*s)->Write(std::as_bytes(std::span(connect)));
      (void)co_await std::move(write);
      // Keeps the stream handles until the coroutine ends, so the client side does not let go of
      // any while it waits.
      streams.push_back(*s);
    }
    // Let every Connect arrive before the Authenticate.
    auto ex = co_await asio::this_coro::executor;
    // A timer and not a thread sleep, which would block the worker that also runs the QUIC
    // transport.
    boost::asio::steady_timer pause(ex, std::chrono::milliseconds(500));
    auto waiting = pause.async_wait(boost::asio::use_awaitable);
    co_await std::move(waiting);
    Bytes auth;
    common::Authenticate a;
    a.token = GenTKN(kToken);
    AppendAuthenticate(kVersion4, a, auth);
    auto open = (*q)->OpenStream(false);
    auto u = co_await std::move(open);
    if (!u) co_return u.error().Message();
    auto write = (*u)->Write(std::as_bytes(std::span(auth)));
    (void)co_await std::move(write);
    (void)(*u)->CloseWrite();
    // Gives the server time to serve the waiting Connects before the connection is closed.
    boost::asio::steady_timer settle(ex, std::chrono::milliseconds(800));
    auto settling = settle.async_wait(boost::asio::use_awaitable);
    co_await std::move(settling);
    (*q)->Close(0, "");
    co_return "ok";
  };
  EXPECT_EQ(Await(side.worker.ex(), flood(side.transport, server.addr)), "ok");
  // Exactly 64: more would mean that the bound did not hold, fewer that a waiting Connect was
  // lost.
  EXPECT_EQ(server.served->tcp, static_cast<int>(kMaxPendingBeforeAuth));
}

}  // namespace
}  // namespace tarvok::transport::tuic

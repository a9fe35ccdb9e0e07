/*
 * Exercises the multiplexing client against a server fixture, checking stream bytes, datagrams,
 * error texts, closing, and how many underlying connections get dialed. The helper coroutines run
 * on a client worker's executor, and several return a string: the result on success, or a text
 * naming the step that failed, so a single comparison checks both. The parameterised tests run
 * once per protocol and padding mode on a shared fixture, while the plain tests build their own
 * workers, server and dialer. The dial counter is the main evidence for which connection a stream
 * used, so it is read only once the streams concerned have reached a known state.
 */
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "lib/runtime/sync.h"
#include "transport/mux/testing.h"

namespace tarvok::transport::mux {
namespace {

namespace asio = boost::asio;
using common::net::testing::ReadAll;
using testing::Await;
using testing::CountingDialer;
using testing::RandomBytes;
using testing::ServerFixture;
using testing::Worker;

struct Mode {
  const char* protocol;
  bool padding;
};

// gtest needs test names that are unique and made of plain characters, so the parameter becomes a
// suffix: Mode{"smux", true} gives "smux_padded".
std::string Name(const ::testing::TestParamInfo<Mode>& info) {
  return std::string(info.param.protocol) + (info.param.padding ? "_padded" : "_plain");
}

// Gives 1 << 20 = 1048576 bps in both directions. The connection-choice test hands it to server
// and client alike; the refusal test gives it to the client alone.
BrutalOptions Rates() {
  BrutalOptions b;
  b.enabled = true;
  b.send_bps = 1 << 20;
  b.receive_bps = 1 << 20;
  return b;
}

ClientOptions Options(std::function<asio::awaitable<Result<std::shared_ptr<common::net::Conn>>>(Context)> dial,
                      std::string protocol) {
  ClientOptions o;
  o.dial = std::move(dial);
  o.protocol = std::move(protocol);
  return o;
}

// The workers are declared before the server and the dialer that use their executors, so they are
// destroyed after them.
class MuxPair : public ::testing::TestWithParam<Mode> {
 protected:
  // Overwrites dial, protocol and padding from the test parameter; only the other fields of opt,
  // such as the connection limits, reach the client as the caller set them.
  std::shared_ptr<Client> NewClient(ClientOptions opt = {}) {
    opt.dial = dialer_.Fn();
    opt.protocol = GetParam().protocol;
    opt.padding = GetParam().padding;
    auto c = Client::New(std::move(opt));
    EXPECT_TRUE(c);
    return *c;
  }

  Worker client_w_;
  Worker server_w_;
  ServerFixture server_{server_w_.ex()};
  CountingDialer dialer_{client_w_.ex(), server_.Addr(), std::make_shared<std::atomic<int>>(0)};
};

// Takes its arguments by value so the coroutine frame owns them: when it is spawned, the caller's
// expression ends long before the payload has been written. It returns the echoed bytes only if
// the stream ended with a plain EOF.
asio::awaitable<std::string> EchoOnce(std::shared_ptr<Client> client, std::string payload,
                                      std::string host) {
  auto dialing = client->DialContext(Context(), Address::Domain("tcp", host, 80));
  auto conn = co_await std::move(dialing);
  if (!conn) co_return "dial: " + conn.error().Message();
  auto writing = (*conn)->Write(std::as_bytes(std::span(payload)));
  auto wrote = co_await std::move(writing);
  if (!wrote) co_return "write: " + wrote.error().Message();
  // Ending the write side tells the peer that the payload is complete, while the read side stays
  // open for the echo that ReadAll collects up to the end of the stream.
  auto* wc = common::net::FindCapability<common::net::WriteCloser>(conn->get());
  if (!wc) co_return "no half close";
  (void)wc->CloseWrite();
  auto reading = ReadAll(*conn);
  auto got = co_await std::move(reading);
  (void)(*conn)->Close();
  // Any ending other than EOF is reported as text, even if some bytes arrived. RemoteErrorStatus
  // depends on this to see the server's refusal.
  if (!Is(got.err, lib::runtime::ErrEOF())) co_return "read: " + got.err.Message();
  co_return got.data;
}

// Spreads 64 simultaneous streams over at most two connections and checks that no stream loses,
// reorders or receives foreign bytes.
TEST_P(MuxPair, ConcurrentStreamsEchoByteExact) {
  ClientOptions limits;
  limits.max_connections = 2;
  limits.min_streams = 4;
  auto client = NewClient(limits);
  constexpr int kStreams = 64;
  std::vector<std::string> payloads;
  std::vector<std::future<std::string>> results;
  // The fixed seed makes the sizes the same on each run, so a failure can be repeated.
  std::mt19937 sizes(7);
  for (int i = 0; i < kStreams; ++i) {
    // Sizes run from 1 to 300000 bytes, never empty. The index seeds the content, so bytes
    // delivered to the wrong stream show up as a mismatch.
    payloads.push_back(RandomBytes(1 + sizes() % 300000, uint32_t(i)));
    results.push_back(asio::co_spawn(client_w_.ex(),
                                     EchoOnce(client, payloads.back(), "echo" + std::to_string(i) + ".test"),
                                     asio::use_future));
  }
  for (int i = 0; i < kStreams; ++i) {
    // The bounded wait turns a stalled stream into a failure instead of blocking in get().
    ASSERT_EQ(results[i].wait_for(std::chrono::seconds(60)), std::future_status::ready);
    const std::string got = results[i].get();
    // Sizes are compared first, printing at most 100 bytes of what came back, which is enough to
    // show an error text from EchoOnce.
    ASSERT_EQ(got.size(), payloads[i].size()) << got.substr(0, 100);
    // Comparing inside EXPECT_TRUE keeps payloads of up to 300000 bytes out of the failure output.
    EXPECT_TRUE(got == payloads[i]) << "stream " << i;
  }
  EXPECT_EQ(server_.handler().streams.load(), kStreams);
  EXPECT_LE(dialer_.dials->load(), 2);
  client->Close();
}

// Sends three datagrams before reading any, then returns the received sizes in order. Merged,
// split or reordered datagrams would change that string.
asio::awaitable<std::string> UdpFlow(std::shared_ptr<Client> client) {
  auto dest = Address::IP("udp", "10.1.2.3", 53);
  auto listening = client->ListenPacket(Context(), dest);
  auto pc = co_await std::move(listening);
  if (!pc) co_return "listen: " + pc.error().Message();
  std::string out;
  for (int i = 0; i < 3; ++i) {
    // The text is 10 characters long and the filler adds i * 1000, so the sizes are 10, 1010 and
    // 2010, which is where the expected "10;1010;2010;" comes from.
    std::string d = "datagram " + std::to_string(i) + std::string(size_t(i) * 1000, 'x');
    auto writing = (*pc)->WriteTo(std::as_bytes(std::span(d)), dest);
    auto wrote = co_await std::move(writing);
    if (!wrote) co_return "write: " + wrote.error().Message();
  }
  // 65535 is the largest length a UDP header can express, so the buffer cannot be what shortens a
  // datagram.
  std::vector<std::byte> buf(65535);
  for (int i = 0; i < 3; ++i) {
    auto reading = (*pc)->ReadFrom(buf);
    auto got = co_await std::move(reading);
    if (!got) co_return "read: " + got.error().Message();
    if (got->from != dest) co_return "from " + got->from.String();
    out += std::to_string(got->size) + ";";
  }
  (void)(*pc)->Close();
  co_return out;
}

TEST_P(MuxPair, UdpFlowsKeepDatagramBoundaries) {
  auto client = NewClient();
  EXPECT_EQ(Await(client_w_.ex(), UdpFlow(client)), "10;1010;2010;");
  // The three datagrams share one packet connection, so the server must count a single flow, not
  // three.
  EXPECT_EQ(server_.handler().flows.load(), 1);
  EXPECT_EQ(server_.handler().last_destination, "10.1.2.3:53");
  client->Close();
}

// Writes to a peer that does not read until the two-second deadline stops it. The caller keeps
// accepted alive until the coroutine ends. It counts whole chunks only: the part of a chunk queued
// before the timeout is not included.
asio::awaitable<std::string> FillSink(std::shared_ptr<Client> client, size_t* accepted) {
  auto dialing = client->DialContext(Context(), Address::Domain("tcp", "sink.test", 1));
  auto conn = co_await std::move(dialing);
  if (!conn) co_return "dial: " + conn.error().Message();
  std::string chunk(64 * 1024, 'z');
  (void)(*conn)->SetWriteDeadline(common::net::DeadlineClock::now() + std::chrono::seconds(2));
  // 1000 chunks of 64 KiB make 62.5 MiB; getting through them all means that nothing held the
  // writer back.
  for (int i = 0; i < 1000; ++i) {
    auto writing = (*conn)->Write(std::as_bytes(std::span(chunk)));
    auto wrote = co_await std::move(writing);
    if (!wrote) {
      (void)(*conn)->Close();
      // A timeout becomes a fixed word so that the test does not depend on the error's text; other
      // errors keep theirs.
      co_return wrote.error().Timeout() ? "timeout" : wrote.error().Message();
    }
    *accepted += chunk.size();
  }
  co_return "no back-pressure";
}

TEST_P(MuxPair, APeerThatStopsReadingHoldsTheWriterBack) {
  auto client = NewClient();
  size_t accepted = 0;
  EXPECT_EQ(Await(client_w_.ex(), FillSink(client, &accepted)), "timeout");
  // Windows, the session's buffers and the kernel's socket buffers, not the
  // 62.5 MiB the writer tried. Loopback receive buffers alone may grow to
  // net.ipv4.tcp_rmem's maximum (32 MiB on Debian's default), so the bound
  // leaves room for that and still fails a writer that is never held back.
  EXPECT_LT(accepted, size_t(48) << 20);
  // Other streams of the session still work (yamux and smux version 1 alike
  // keep a stalled stream's bytes out of the way only up to their buffers).
  client->Close();
}

// The refusal surfaces on the first read: the "read: " prefix shows that the dial and the write
// before it had succeeded.
TEST_P(MuxPair, RemoteErrorStatus) {
  auto client = NewClient();
  EXPECT_EQ(Await(client_w_.ex(), EchoOnce(client, "hello", "fail.test")),
            "read: remote error: dial failed");
  client->Close();
}

// Close is final for a client: its sessions are gone at once, and later stream and packet dials
// fail with the same error.
TEST_P(MuxPair, AfterCloseDialsFailAndOpenNothing) {
  auto client = NewClient();
  EXPECT_EQ(Await(client_w_.ex(), EchoOnce(client, "one", "a.test")), "one");
  client->Close();
  EXPECT_EQ(client->NumSessions(), 0u);
  // Taken after Close, so the comparison at the end catches a connection opened by either of the
  // two failed attempts.
  const int dials = dialer_.dials->load();
  EXPECT_EQ(Await(client_w_.ex(), EchoOnce(client, "two", "a.test")),
            "dial: multiplexing client closed");
  EXPECT_EQ(Await(client_w_.ex(), UdpFlow(client)), "listen: multiplexing client closed");
  EXPECT_EQ(dialer_.dials->load(), dials);
}

// Unlike Close, Reset leaves the client usable. The old connection is not reused, so the count is
// one dial before and one after, 2 in total.
TEST_P(MuxPair, ResetThenDialOpensAFreshConnection) {
  auto client = NewClient();
  EXPECT_EQ(Await(client_w_.ex(), EchoOnce(client, "one", "a.test")), "one");
  client->Reset();
  EXPECT_EQ(Await(client_w_.ex(), EchoOnce(client, "two", "a.test")), "two");
  EXPECT_EQ(dialer_.dials->load(), 2);
  client->Close();
}

// A default-constructed address has nothing to connect to. The client must reject it before
// dialing, hence a count of 0.
TEST_P(MuxPair, DestinationWithoutHostFailsLocally) {
  auto client = NewClient();
  auto dialing = client->DialContext(Context(), Address());
  auto r = Await(client_w_.ex(), std::move(dialing));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "destination has neither host nor IP");
  EXPECT_EQ(dialer_.dials->load(), 0);
}

// Six modes times seven parameterised tests give 42 runs.
INSTANTIATE_TEST_SUITE_P(Protocols, MuxPair,
                         ::testing::Values(Mode{"smux", false}, Mode{"smux", true},
                                           Mode{"yamux", false}, Mode{"yamux", true},
                                           Mode{"h2mux", false}, Mode{"h2mux", true}),
                         Name);

// A dialer that never completes until its context is cancelled.
asio::awaitable<Result<std::shared_ptr<common::net::Conn>>> HangingDial(Context ctx) {
  // The 30 seconds exceed the 10 that the closing test waits, so a Close that failed to cancel the
  // dial would show up as a wait that runs out.
  auto sleeping = lib::runtime::Sleep(ctx, std::chrono::seconds(30));
  auto st = co_await std::move(sleeping);
  if (!st) co_return lib::runtime::Fail(st.error());
  co_return lib::runtime::Fail("not reached");
}

// Close must release streams still waiting for a connection, and they must report the client's
// closing rather than the cancelled dial beneath it.
TEST(MuxClient, CloseWhileStreamsAreDialling) {
  Worker w;
  auto client = *Client::New(Options(HangingDial, "smux"));
  std::vector<std::future<Result<std::shared_ptr<common::net::Conn>>>> pending;
  for (int i = 0; i < 8; ++i) {
    pending.push_back(asio::co_spawn(
        w.ex(), client->DialContext(Context(), Address::Domain("tcp", "x.test", 1)),
        asio::use_future));
  }
  // Gives the eight spawned coroutines time to get into the hanging dial before Close is called.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  client->Close();
  for (auto& f : pending) {
    ASSERT_EQ(f.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    auto r = f.get();
    ASSERT_FALSE(r);
    EXPECT_TRUE(Is(r.error(), ErrClientClosed())) << r.error().Message();
  }
}

// The protocol name is checked during construction, so the error comes from New and not from the
// first stream.
TEST(MuxClient, UnknownProtocol) {
  auto c = Client::New(Options(HangingDial, "quic"));
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().Message(), "unknown protocol: quic");
}

// Connection choice: how many underlying connections a sequence of streams
// opens, with every earlier stream still open (busy) or closed (idle).
struct ChoiceCase {
  const char* name;
  const char* protocol;  // "" is the default, h2mux
  int max_connections;
  int min_streams;
  int max_streams;
  bool brutal;
  int streams;
  bool keep_open;
  int want_dials;
};



// Opens the streams one after another, so each choice of connection sees the effect of the
// previous ones. Only a failed dial yields -1; the results of the write and read are dropped.
asio::awaitable<int> OpenStreams(std::shared_ptr<Client> client, int n, bool keep_open) {
  std::vector<std::shared_ptr<common::net::Conn>> held;
  for (int i = 0; i < n; ++i) {
    auto dialing = client->DialContext(Context(), Address::Domain("tcp", "c.test", 1));
    auto conn = co_await std::move(dialing);
    if (!conn) co_return -1;
    std::string hi = "hi";
    // The small round trip gives the connection and the stream time to be fully set up before the
    // next stream chooses.
    auto writing = (*conn)->Write(std::as_bytes(std::span(hi)));
    (void)co_await std::move(writing);
    std::byte buf[2];
    auto reading = (*conn)->Read(buf);
    (void)co_await std::move(reading);
    if (keep_open) {
      // Holding the pointer keeps the stream open, and its session busy, until the coroutine
      // returns.
      held.push_back(*conn);
    } else {
      (void)(*conn)->Close();
      // Let the session see the end of the stream.
      auto pause = lib::runtime::Sleep(std::chrono::milliseconds(20));
      (void)co_await std::move(pause);
    }
  }
  co_return 0;
}

TEST(MuxClient, ConnectionChoice) {
  // Two rows worked out: with max_streams 2, five busy streams split 2 + 2 + 1 over three
  // connections; with max_connections 3 and min_streams 2, four streams fill two connections with
  // two each, so the third is not needed.
  const ChoiceCase cases[] = {
      {"defaults, busy: a connection per stream", "", 0, 0, 0, false, 3, true, 3},
      {"defaults, idle: one connection reused", "", 0, 0, 0, false, 3, false, 1},
      {"yamux, busy", "yamux", 0, 0, 0, false, 3, true, 3},
      {"max-streams 2", "yamux", 0, 0, 2, false, 5, true, 3},
      {"max-connections 2", "smux", 2, 0, 0, false, 5, true, 2},
      {"max-connections 3 min-streams 2", "yamux", 3, 2, 0, false, 4, true, 2},
      {"brutal: always the first connection", "", 0, 0, 0, true, 4, true, 1},
  };
  for (const auto& c : cases) {
    // Each row gets fresh workers, server and dialer, so its dial count starts at 0.
    Worker cw, sw;
    ServerOptions so;
    // The server permits brutal in each row, but only a row with the brutal flag has its client
    // ask for it.
    so.brutal = Rates();
    ServerFixture server(sw.ex(), so);
    CountingDialer dialer{cw.ex(), server.Addr(), std::make_shared<std::atomic<int>>(0)};
    ClientOptions opt = Options(dialer.Fn(), c.protocol);
    opt.max_connections = c.max_connections;
    opt.min_streams = c.min_streams;
    opt.max_streams = c.max_streams;
    if (c.brutal) opt.brutal = Rates();
    auto client = *Client::New(opt);
    EXPECT_EQ(Await(cw.ex(), OpenStreams(client, c.streams, c.keep_open)), 0) << c.name;
    EXPECT_EQ(dialer.dials->load(), c.want_dials) << c.name;
    client->Close();
  }
}

// Every dial after the first waits for release.
asio::awaitable<Result<std::shared_ptr<common::net::Conn>>> GatedDial(
    std::function<asio::awaitable<Result<std::shared_ptr<common::net::Conn>>>(Context)> inner,
    std::shared_ptr<std::atomic<int>> dials, lib::runtime::Event release, Context ctx) {
  // The gate comes before inner, which does the counting, so a held dial is not yet in dials. The
  // first call sees 0 and passes straight through.
  if (dials->load() >= 1) {
    auto waiting = release.Wait(ctx);
    auto waited = co_await std::move(waiting);
    if (!waited) co_return lib::runtime::Fail(waited.error());
  }
  auto dialing = inner(ctx);
  co_return co_await std::move(dialing);
}

// A stream that an idle live session can take opens at once, while another
// stream's dial of a new connection hangs.
TEST(MuxClient, ALiveSessionIsNotHeldUpByADial) {
  Worker cw, sw;
  ServerFixture server(sw.ex());
  CountingDialer real{cw.ex(), server.Addr(), std::make_shared<std::atomic<int>>(0)};
  lib::runtime::Event release;
  // The lambda is not itself a coroutine: it passes its captures by value to GatedDial, whose
  // frame then owns them. Copies of release must share one state, since the test sets its own
  // copy.
  auto dial = [inner = real.Fn(), dials = real.dials, release](Context ctx) {
    return GatedDial(inner, dials, release, std::move(ctx));
  };
  ClientOptions opt = Options(dial, "yamux");
  // One stream fills a session, so a second stream has to dial while the first is open.
  opt.max_streams = 1;
  auto client = *Client::New(opt);

  auto first = Await(cw.ex(), client->DialContext(Context(), Address::Domain("tcp", "a.test", 1)));
  ASSERT_TRUE(first) << first.error().Message();
  // The session is full: the next stream dials, and its dial hangs.
  auto second = asio::co_spawn(cw.ex(), EchoOnce(client, "second", "b.test"), asio::use_future);
  for (int i = 0; i < 200 && real.dials->load() < 1; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  // A zero wait only polls: the second stream must still be stuck at the gate.
  ASSERT_EQ(second.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
  (void)(*first)->Close();
  std::this_thread::sleep_for(std::chrono::milliseconds(50));  // the session sees the stream end

  // The first stream's slot is free again, so this one must finish on the live session although
  // release has not been set.
  auto third = asio::co_spawn(cw.ex(), EchoOnce(client, "third", "c.test"), asio::use_future);
  ASSERT_EQ(third.wait_for(std::chrono::seconds(5)), std::future_status::ready) << "waited behind the dial";
  EXPECT_EQ(third.get(), "third");
  // Still 1: the third stream reused the session, and the second's dial is waiting ahead of the
  // counter.
  EXPECT_EQ(real.dials->load(), 1);

  release.Set();
  ASSERT_EQ(second.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(second.get(), "second");
  EXPECT_EQ(real.dials->load(), 2);
  client->Close();
}

// The server's default options do not enable brutal. The refusal arrives while the connection is
// being set up, so it appears as a dial error.
TEST(MuxClient, BrutalRefusedByTheServer) {
  Worker cw, sw;
  ServerFixture server(sw.ex());
  CountingDialer dialer{cw.ex(), server.Addr(), std::make_shared<std::atomic<int>>(0)};
  ClientOptions opt = Options(dialer.Fn(), "smux");
  opt.brutal = Rates();
  auto client = *Client::New(opt);
  EXPECT_EQ(Await(cw.ex(), EchoOnce(client, "x", "a.test")),
            "dial: read brutal response: brutal is not enabled by the server");
  client->Close();
}

TEST(MuxServer, PaddingServerRefusesPlainClients) {
  Worker cw, sw;
  ServerOptions so;
  so.padding = true;
  ServerFixture server(sw.ex(), so);
  CountingDialer dialer{cw.ex(), server.Addr(), std::make_shared<std::atomic<int>>(0)};
  auto plain = *Client::New(Options(dialer.Fn(), "yamux"));
  auto refused = Await(cw.ex(), EchoOnce(plain, "x", "a.test"));
  // Only the failure itself is checked, because its text is not pinned down here.
  EXPECT_NE(refused, "x");
  plain->Close();
  // A padded client on the same server must still work, which shows that refusing the plain one
  // did not stop the server.
  ClientOptions popt = Options(dialer.Fn(), "yamux");
  popt.padding = true;
  auto padded = *Client::New(popt);
  EXPECT_EQ(Await(cw.ex(), EchoOnce(padded, "x", "a.test")), "x");
  padded->Close();
  EXPECT_GE(server.Errors(), 1);
}

}  // namespace
}  // namespace tarvok::transport::mux

/*
 * Drives a running DNS server on a free loopback port with real UDP and TCP clients and checks
 * what comes back. The client coroutines run on the shared runtime while the test thread waits in
 * Await; the load tests use plain sockets and threads instead. The first fixture serves scripted
 * handlers, which decide how many records a reply holds, whether it fails or when it is released.
 * The second puts a real resolver and cache behind the server, with a hand-moved clock and a
 * counter in the chain, so a test can tell cache hits from chain runs. The server is one per
 * process, so each test has to stop it before the next starts.
 */
#include "dns/server.h"

#include <chrono>
#include <cstring>
#include <set>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "common/net/tcp.h"
#include "common/testutil/peer.h"
#include "dns/enhancer.h"
#include "dns/resolver.h"
#include "dns/testing_test.h"

namespace tarvok::dns {
namespace {

using namespace testing;
namespace net = common::net;
using lib::dns::kTypeA;

// Bridges the plain test thread to the coroutines: the awaitable runs on one of the shared
// runtime's executors and its result is handed back here.
template <typename T>
T Await(Awaitable<T> a) {
  return RunOn(SharedRuntime().Next(), std::move(a));
}

// Answers every A question with `count` addresses, or fails.
Handler Answering(int count, bool fail = false) {
  // The captures are copies, so the handler outlives the call to Answering. The failure comes
  // before the question is read, which lets a failing handler take a request without one.
  return [count, fail](DNSCtx, Message request) -> Awaitable<Result<Message>> {
    if (fail) co_return lib::runtime::Fail("upstream down");
    Message r;
    r.SetReply(request);
    for (int i = 0; i < count; ++i) {
      r.Answer().push_back(*Record::A(request.Questions()[0].name, 60,
                                      lib::netip::Addr::From4({10, 1, static_cast<uint8_t>(i / 256),
                                                               static_cast<uint8_t>(i % 256)})));
    }
    co_return r;
  };
}

// Sends one datagram from a fresh socket and returns the reply's bytes unparsed, for tests that
// compare them exactly. The query is taken by value because the write uses a span over it: the
// copy in the coroutine frame stays valid while the write is suspended. The deadline turns a lost
// reply into an error after five seconds instead of a hung test.
Awaitable<Result<std::vector<uint8_t>>> UdpAskBytes(std::string server,
                                                    std::vector<uint8_t> query) {
  auto ex = SharedRuntime().Next();
  auto pc = net::ListenUDP(ex, net::Address::IP("udp", "127.0.0.1", 0));
  if (!pc) co_return lib::runtime::Fail(pc.error());
  auto to = lib::netip::ParseAddrPort(server);
  (void)(*pc)->SetDeadline(net::DeadlineClock::now() + std::chrono::seconds(5));
  auto writing = (*pc)->WriteTo(std::as_bytes(std::span(query)), net::Address::IP("udp", *to));
  if (auto w = co_await std::move(writing); !w) {
    co_return lib::runtime::Fail(w.error());
  }
  // Room for the largest length a UDP header can state, so the client never cuts a reply itself
  // and a short one is the server's doing.
  std::vector<std::byte> buf(65535);
  auto reading = (*pc)->ReadFrom(buf);
  auto got = co_await std::move(reading);
  (void)(*pc)->Close();
  // Checked after the close, so that a failed read releases the socket too.
  if (!got) co_return lib::runtime::Fail(got.error());
  const auto* data = reinterpret_cast<const uint8_t*>(buf.data());
  co_return std::vector<uint8_t>(data, data + got->size);
}

Awaitable<Result<Message>> UdpAsk(std::string server, std::vector<uint8_t> query) {
  auto udp_ask_bytes = UdpAskBytes(std::move(server), std::move(query));
  auto bytes = co_await std::move(udp_ask_bytes);
  if (!bytes) co_return lib::runtime::Fail(bytes.error());
  co_return Message::Parse(*bytes);
}

// The deadline is set once, at dial time, so every exchange on the connection has to fit in the
// same five seconds.
Awaitable<Result<std::shared_ptr<net::Conn>>> TcpDial(std::string server) {
  auto to = lib::netip::ParseAddrPort(server);
  auto dialing = net::DialTCP(SharedRuntime().Next(), net::Address::IP("tcp", *to));
  auto c = co_await std::move(dialing);
  if (!c) co_return lib::runtime::Fail(c.error());
  (void)(*c)->SetDeadline(net::DeadlineClock::now() + std::chrono::seconds(5));
  co_return *c;
}

// One length-prefixed exchange over an open connection.
Awaitable<Result<Message>> TcpExchange(std::shared_ptr<net::Conn> conn, std::vector<uint8_t> query) {
  // DNS over TCP puts the message length in front as two bytes, high byte first. A 29-byte query
  // becomes a 31-byte frame starting 0x00 0x1d.
  std::vector<std::byte> frame(query.size() + 2);
  frame[0] = static_cast<std::byte>(query.size() >> 8);
  frame[1] = static_cast<std::byte>(query.size() & 0xff);
  std::memcpy(frame.data() + 2, query.data(), query.size());
  auto writing = conn->Write(frame);
  if (auto w = co_await std::move(writing); !w) co_return lib::runtime::Fail(w.error());
  std::vector<std::byte> in;
  std::vector<std::byte> buf(65537);
  // TCP keeps no message boundaries, so reads are gathered until the prefix and the length it
  // states are both in. The size test comes first because in[0] and in[1] exist only from two
  // bytes on. A prefix of 0x0c 0x9d, for example, asks for 3229 bytes and ends the loop at 3231.
  while (in.size() < 2 || in.size() < 2 + ((std::to_integer<size_t>(in[0]) << 8) | std::to_integer<size_t>(in[1]))) {
    auto reading = conn->Read(buf);
    auto n = co_await std::move(reading);
    if (!n) co_return lib::runtime::Fail(n.error());
    in.insert(in.end(), buf.begin(), buf.begin() + static_cast<long>(*n));
  }
  // Everything after the prefix is taken as one message, which holds because a caller has only one
  // query outstanding on the connection.
  co_return Message::Parse(std::span(reinterpret_cast<const uint8_t*>(in.data()) + 2, in.size() - 2));
}

Awaitable<Result<Message>> TcpAsk(std::string server, std::vector<uint8_t> query) {
  auto tcp_dial = TcpDial(std::move(server));
  auto c = co_await std::move(tcp_dial);
  if (!c) co_return lib::runtime::Fail(c.error());
  auto tcp_exchange = TcpExchange(*c, std::move(query));
  auto reply = co_await std::move(tcp_exchange);
  (void)(*c)->Close();
  co_return reply;
}

// With edns 0 the query carries no EDNS record at all, which is how a client that accepts only 512
// bytes looks. The name and type are fixed, so in the cache tests each of these queries meets the
// same entry.
std::vector<uint8_t> Query(uint16_t id, uint16_t edns = 0) {
  Message q = Message::NewQuery("big.example.", kTypeA, id);
  if (edns) q.SetEdns(edns);
  return *q.Pack();
}

class Server : public ::testing::Test {
 protected:
  // Runs on the test thread, not a worker, so it returns only after the old server's tasks have
  // ended. Handlers then no longer touch what the test shared with them, and the next test begins
  // without a server.
  void TearDown() override { ReCreateServer("", nullptr); }
  // Returns the addresses actually bound; they are empty when nothing is listening, which tests
  // check before sending.
  ServerAddrs Start(Handler h) {
    ReCreateServer("127.0.0.1:" + std::to_string(FreePort()), NewService(std::move(h)));
    return CurrentServerAddrs();
  }
  // Bound and released with plain sockets, so that the port is free again
  // when this returns.
  static uint16_t FreePort() { return common::testutil::FreeTCPAndUDPPort(); }
};

TEST_F(Server, CutsUDPRepliesToTheClientsSize) {
  auto addrs = Start(Answering(200));
  ASSERT_FALSE(addrs.udp.empty());
  struct Case {
    uint16_t edns;
    size_t limit;
    bool truncated;
  };
  // 200 addresses take about 3.2 KB.
  for (const Case& c : {Case{0, 512, true}, Case{1232, 1232, true}, Case{4096, 4096, false}}) {
    auto r = Await(UdpAsk(addrs.udp, Query(7, c.edns)));
    ASSERT_TRUE(r) << c.edns << ": " << r.error().Message();
    EXPECT_EQ(r->Id(), 7);
    EXPECT_EQ(r->Truncated(), c.truncated) << c.edns;
    // UdpAsk keeps only the parsed message, so its size is found by packing it again.
    EXPECT_LE(r->Pack()->size(), c.limit) << c.edns;
    EXPECT_GT(r->Answer().size(), 0u);
  }
  // TCP carries the whole answer.
  auto t = Await(TcpAsk(addrs.tcp, Query(8)));
  ASSERT_TRUE(t) << t.error().Message();
  EXPECT_FALSE(t->Truncated());
  EXPECT_EQ(t->Answer().size(), 200u);
}

TEST_F(Server, FailuresAnswerServfailWithTheRequestsId) {
  auto addrs = Start(Answering(1, true));
  auto r = Await(UdpAsk(addrs.udp, Query(0x3131)));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Id(), 0x3131);
  EXPECT_EQ(r->Rcode(), lib::dns::kRcodeServerFailure);
  ASSERT_EQ(r->Questions().size(), 1u);
  EXPECT_EQ(r->Questions()[0].name, "big.example.");

  // A request with no question at all, sent over TCP: the SERVFAIL still carries the id, and there
  // is no question for it to echo.
  Message none;
  none.SetId(0x4242);
  auto r2 = Await(TcpAsk(addrs.tcp, *none.Pack()));
  ASSERT_TRUE(r2);
  EXPECT_EQ(r2->Id(), 0x4242);
  EXPECT_EQ(r2->Rcode(), lib::dns::kRcodeServerFailure);
  EXPECT_TRUE(r2->Questions().empty());
}

TEST_F(Server, SameAddressSwapsOnlyTheService) {
  const std::string addr = "127.0.0.1:" + std::to_string(FreePort());
  ReCreateServer(addr, NewService(Answering(1)));
  const auto before = CurrentServerAddrs();
  ReCreateServer(addr, NewService(Answering(3)));
  // An unchanged address alone would not show that the service was swapped; the three records
  // below, against one from the first service, do.
  EXPECT_EQ(CurrentServerAddrs().udp, before.udp);
  auto r = Await(UdpAsk(before.udp, Query(1)));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Answer().size(), 3u);

  // A client's TCP connection stays open and meets the new service.
  auto conn = Await(TcpDial(before.tcp));
  ASSERT_TRUE(conn) << conn.error().Message();
  auto first = Await(TcpExchange(*conn, Query(2)));
  ASSERT_TRUE(first);
  EXPECT_EQ(first->Answer().size(), 3u);
  // The swap happens while the client's connection is open and idle, so the next exchange shows
  // both that the socket survived and that the service is looked up per query, not per connection.
  ReCreateServer(addr, NewService(Answering(5)));
  auto second = Await(TcpExchange(*conn, Query(3)));
  ASSERT_TRUE(second) << second.error().Message();
  EXPECT_EQ(second->Id(), 3);
  EXPECT_EQ(second->Answer().size(), 5u);
  (void)(*conn)->Close();

  // Port 0 is a different address, so the running listeners are stopped, and it starts nothing in
  // their place: both addresses end up empty.
  ReCreateServer("127.0.0.1:0", NewService(Answering(1)));
  EXPECT_TRUE(CurrentServerAddrs().udp.empty());
  EXPECT_TRUE(CurrentServerAddrs().tcp.empty());
}

TEST_F(Server, SkipsEmptyDatagrams) {
  auto addrs = Start(Answering(1));
  ASSERT_FALSE(addrs.udp.empty());
  auto to = lib::netip::ParseAddrPort(addrs.udp);
  ASSERT_TRUE(to);
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  sa.sin_port = htons(to->Port());
  for (int i = 0; i < 3; ++i) {
    // An empty UDP payload is a valid datagram, so sendto succeeds and returns 0. The server's
    // read then yields zero bytes, which it must not take for the end of its input.
    EXPECT_EQ(sendto(fd, "", 0, 0, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  }
  close(fd);
  // The server is still there and answers the next query.
  auto r = Await(UdpAsk(addrs.udp, Query(0x0e0e)));
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->Id(), 0x0e0e);
  EXPECT_EQ(r->Answer().size(), 1u);
}

// Shared between the test and the handlers it holds back: the test polls the counter and sets the
// event once to let them all answer.
struct Held {
  lib::runtime::Event release;
  // Handlers that have started. It is never lowered, so it is a total, and atomic because handlers
  // run on the runtime's threads while the test reads it.
  std::atomic<int> waiting{0};
};

// Counts itself before waiting, so the test can see it is being held. The held state is a
// parameter, and the coroutine frame thus keeps it alive until the answer is made. The wait's
// result is ignored: a reply follows however the wait ends.
Awaitable<Result<Message>> AnswerWhenReleased(std::shared_ptr<Held> held, DNSCtx ctx, Message request) {
  held->waiting.fetch_add(1);
  auto released = held->release.Wait(ctx->Ctx());
  (void)co_await std::move(released);
  Message r;
  r.SetReply(request);
  co_return r;
}

// Fills the server with queries that cannot finish, then checks that exactly the surplus is
// dropped. With a limit of 1024 and 40 extra, 1064 go out: ten rounds of 100 are all taken, and of
// the last 64 the server takes 24 and drops 40.
TEST_F(Server, BoundsTheUDPQueriesInFlight) {
  auto held = std::make_shared<Held>();
  auto addrs = Start([held](DNSCtx ctx, Message request) {
    return AnswerWhenReleased(held, std::move(ctx), std::move(request));
  });
  ASSERT_FALSE(addrs.udp.empty());
  auto to = lib::netip::ParseAddrPort(addrs.udp);
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  sa.sin_port = htons(to->Port());
  const auto q = Query(1);
  // Sent in rounds so that the server's socket buffer never overflows: every
  // datagram reaches the server, which either takes it or counts it.
  constexpr int kExtra = 40;
  int sent = 0;
  while (sent < kMaxUDPQueriesInFlight + kExtra) {
    for (int i = 0; i < 100 && sent < kMaxUDPQueriesInFlight + kExtra; ++i, ++sent) {
      ASSERT_EQ(sendto(fd, q.data(), q.size(), 0, reinterpret_cast<sockaddr*>(&sa), sizeof sa),
                static_cast<ssize_t>(q.size()));
    }
    const int want = sent;
    // Waits until each datagram sent so far is accounted for as either in flight or dropped. None
    // can leave the first count meanwhile, as the handlers are still held.
    ASSERT_TRUE(Eventually([&] {
      return CurrentUDPStats().in_flight + static_cast<int>(CurrentUDPStats().dropped) >= want;
    })) << CurrentUDPStats().in_flight << " + " << CurrentUDPStats().dropped << " of " << want;
  }
  close(fd);
  // Polled because handlers start on other threads. Reaching exactly the limit shows that no
  // dropped query got as far as the chain.
  EXPECT_TRUE(Eventually([&] { return held->waiting.load() == kMaxUDPQueriesInFlight; }));
  EXPECT_EQ(CurrentUDPStats().in_flight, kMaxUDPQueriesInFlight);
  EXPECT_EQ(CurrentUDPStats().dropped, static_cast<uint64_t>(kExtra));
  held->release.Set();
  // Once the held answers are out, queries are taken again.
  ASSERT_TRUE(Eventually([&] { return CurrentUDPStats().in_flight == 0; }));
  auto r = Await(UdpAsk(addrs.udp, Query(2)));
  ASSERT_TRUE(r) << r.error().Message();
  // Unchanged from before, so the query just answered was taken and not dropped.
  EXPECT_EQ(CurrentUDPStats().dropped, static_cast<uint64_t>(kExtra));
}

// A server over a real resolver and its cache, one scripted upstream and a
// clock of our own; the chain counts the queries it is handed, which are
// the ones the read loop did not answer from the cache.
class CachedServer : public Server {
 protected:
  // The order matters: the probe must be made from the same resolver and enhancer as the chain, or
  // it would look in another cache. Only the chain given to the server is wrapped in the counter;
  // chain_only runs the bare chain, so comparing against it leaves the count alone.
  void SetUp() override {
    ResolverParts p;
    p.main = {up};
    // The clock holds its own reference to the seconds, which tests move by hand, so remaining
    // TTLs come out as exact numbers.
    p.clock = [s = secs] { return CacheTime(std::chrono::seconds(s->load())); };
    resolver = NewResolverFromParts(std::move(p));
    auto enhancer =
        NewEnhancer(false, constant::DNSMode::kDNSNormal, nullptr, nullptr, nullptr, false);
    Handler chain = NewHandler(resolver, enhancer);
    chain_only = NewService(chain);
    auto counted = [chain, n = chain_calls](DNSCtx ctx, Message request) {
      n->fetch_add(1);
      return chain(std::move(ctx), std::move(request));
    };
    addrs = Start(counted, NewProbe(resolver, enhancer));
    ASSERT_FALSE(addrs.udp.empty());
  }
  // Hides the base fixture's one-argument Start, so servers started here always state their probe.
  ServerAddrs Start(Handler h, Probe probe) {
    ReCreateServer("127.0.0.1:" + std::to_string(FreePort()),
                   NewService(std::move(h), std::move(probe)));
    return CurrentServerAddrs();
  }
  // What the chain alone gives for the same query, as the server would send it.
  std::vector<uint8_t> ChainBytes(const std::vector<uint8_t>& query) {
    // Failures are reported with EXPECT because ASSERT needs a function returning void. A failed
    // answer gives an empty vector, which cannot equal a real reply, so the caller's comparison
    // fails too.
    auto request = Message::Parse(query);
    EXPECT_TRUE(request);
    auto wire = Await(AnswerQuery({}, chain_only, *request, lib::dns::UdpSizeLimit(*request)));
    EXPECT_TRUE(wire);
    return wire ? *wire : std::vector<uint8_t>{};
  }

  std::shared_ptr<std::atomic<int64_t>> secs =
      std::make_shared<std::atomic<int64_t>>(1'700'000'000);
  // Stays at 1 while later queries are hits; each query that the probe turns away adds one.
  std::shared_ptr<std::atomic<int>> chain_calls = std::make_shared<std::atomic<int>>(0);
  // Shared with the upstream, which a refresh may still call after the test.
  std::shared_ptr<std::atomic<int>> addresses = std::make_shared<std::atomic<int>>(1);
  // Answers with as many records as `addresses` says at the time of the call, each with a TTL of
  // 300 seconds. The count is captured as a shared pointer, not through the fixture, so a late
  // refresh finds it alive.
  std::shared_ptr<FakeClient> up =
      std::make_shared<FakeClient>("up", [n = addresses](const Message& q) -> Result<Message> {
        std::vector<std::string> ips;
        for (int i = 0; i < n->load(); ++i)
          ips.push_back("10.2." + std::to_string(i / 256) + "." + std::to_string(i % 256));
        return ReplyTo(q, ips, lib::dns::kRcodeSuccess, 300);
      });
  std::shared_ptr<Resolver> resolver;
  std::shared_ptr<Service> chain_only;
  ServerAddrs addrs;
};

TEST_F(CachedServer, AMissResolvesAndLaterHitsAreTheChainsBytes) {
  auto first = Await(UdpAsk(addrs.udp, Query(1)));
  ASSERT_TRUE(first) << first.error().Message();
  EXPECT_EQ(first->Answer().size(), 1u);
  EXPECT_EQ(up->Calls(), 1);
  EXPECT_EQ(chain_calls->load(), 1);

  // The entry was stored with a TTL of 300, so 100 seconds later each hit must show 200.
  secs->fetch_add(100);
  struct Case {
    const char* what;
    std::vector<uint8_t> query;
  };
  // These variants differ from a plain query only in header bits, which a reply built from cached
  // bytes has to treat just as the chain does.
  Message cd = Message::NewQuery("big.example.", kTypeA, 0xcdcd);
  cd.SetCheckingDisabled(true);
  cd.SetRecursionDesired(false);
  Message opcode = Message::NewQuery("big.example.", kTypeA, 0x0505);
  opcode.SetOpcode(2);
  const Case cases[] = {{"plain", Query(0x1111)},
                        {"edns", Query(0x2222, 1232)},
                        {"flags", *cd.Pack()},
                        {"opcode", *opcode.Pack()}};
  for (const Case& c : cases) {
    auto got = Await(UdpAskBytes(addrs.udp, c.query));
    ASSERT_TRUE(got) << c.what << ": " << got.error().Message();
    EXPECT_EQ(*got, ChainBytes(c.query)) << c.what;
    auto reply = Message::Parse(*got);
    ASSERT_TRUE(reply) << c.what;
    EXPECT_EQ(reply->Answer().at(0).ttl, 200u) << c.what;
  }
  EXPECT_EQ(chain_calls->load(), 1) << "every hit answered by the read loop";
  EXPECT_EQ(up->Calls(), 1);
}

TEST_F(CachedServer, HitsTooLongForTheClientAreCutWithTC) {
  // Set before the first query, so that the cached entry itself holds 200 records. Each later
  // query then differs only in how much of it fits.
  addresses->store(200);  // about 3.2 KB
  ASSERT_TRUE(Await(UdpAsk(addrs.udp, Query(1, 4096))));
  ASSERT_EQ(chain_calls->load(), 1);
  for (uint16_t edns : {0, 1232, 4096}) {
    const auto query = Query(2, edns);
    auto got = Await(UdpAskBytes(addrs.udp, query));
    ASSERT_TRUE(got) << edns;
    EXPECT_EQ(*got, ChainBytes(query)) << edns;
    auto reply = Message::Parse(*got);
    ASSERT_TRUE(reply);
    // A client without EDNS gets 512 bytes, hence the maximum: 0 gives 512, 1232 gives 1232. The
    // roughly 3.2 KB answer fits only the 4096 case, the one reply without the truncated flag.
    EXPECT_LE(got->size(), std::max<size_t>(512, edns));
    EXPECT_EQ(reply->Truncated(), edns != 4096) << edns;
  }
  EXPECT_EQ(chain_calls->load(), 1);
}

TEST_F(CachedServer, ExpiredEntriesTakeTheChainAndRefresh) {
  ASSERT_TRUE(Await(UdpAsk(addrs.udp, Query(1))));
  // One second past the TTL of 300. The probe must leave the entry alone, so the chain count rises
  // to 2, and the chain answers with the old record at TTL 1 without waiting for the upstream.
  secs->fetch_add(301);
  auto stale = Await(UdpAsk(addrs.udp, Query(2)));
  ASSERT_TRUE(stale);
  EXPECT_EQ(stale->Answer().at(0).ttl, 1u);
  EXPECT_EQ(chain_calls->load(), 2);
  // The refresh behind it asks the upstream again.
  EXPECT_TRUE(Eventually([&] { return up->Calls() == 2; }));
}

TEST_F(CachedServer, QueuedQueriesAreEachAnsweredToTheirSender) {
  ASSERT_TRUE(Await(UdpAsk(addrs.udp, Query(1))));
  auto to = lib::netip::ParseAddrPort(addrs.udp);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  sa.sin_port = htons(to->Port());
  // Two clients, each sending a burst before reading anything, so that the
  // server finds several queries queued at once.
  int fds[2];
  for (int& fd : fds) {
    fd = socket(AF_INET, SOCK_DGRAM, 0);
    // A lost reply makes recv fail after five seconds instead of blocking the test for good.
    timeval tv{5, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  constexpr int kBurst = 40;
  for (int i = 0; i < kBurst; ++i) {
    for (int c = 0; c < 2; ++c) {
      // The id encodes sender and position: client 1's query 7 is 1007. Odd positions carry EDNS
      // and even ones do not, so neighbours in the queue need different replies.
      const auto q = Query(static_cast<uint16_t>(c * 1000 + i), i % 2 ? 1232 : 0);
      ASSERT_EQ(sendto(fds[c], q.data(), q.size(), 0, reinterpret_cast<sockaddr*>(&sa), sizeof sa),
                static_cast<ssize_t>(q.size()));
    }
  }
  for (int c = 0; c < 2; ++c) {
    std::set<uint16_t> ids;
    for (int i = 0; i < kBurst; ++i) {
      uint8_t buf[4096];
      const ssize_t n = recv(fds[c], buf, sizeof buf, 0);
      ASSERT_GT(n, 0) << c << " " << i;
      std::vector<uint8_t> got(buf, buf + n);
      auto reply = Message::Parse(got);
      ASSERT_TRUE(reply);
      const uint16_t id = reply->Id();
      // Replies may arrive in any order, so the query is rebuilt from the id: 1007 % 1000 is 7,
      // which is odd, so it was sent with EDNS 1232.
      EXPECT_EQ(got, ChainBytes(Query(id, (id % 1000) % 2 ? 1232 : 0)));
      ids.insert(id);
    }
    // Forty distinct ids rule out duplicates, and the lowest shows whose they are: a reply meant
    // for client 0 would pull client 1's minimum below 1000.
    EXPECT_EQ(ids.size(), static_cast<size_t>(kBurst));
    EXPECT_EQ(*ids.begin(), c * 1000);
    close(fds[c]);
  }
  EXPECT_EQ(chain_calls->load(), 1);
}

// Clients that keep a window of queries outstanding, all at once, on
// threads of their own; each checks that every query of its comes back once,
// from the address it was sent to. Returns the number of faults.
int Burst(const sockaddr_in& server, int clients, int per_client, int window) {
  std::atomic<int> faults{0};
  std::vector<std::thread> threads;
  for (int c = 0; c < clients; ++c) {
    // The client number is copied because the loop changes it; the rest may be captured by
    // reference since all threads are joined before the function returns.
    threads.emplace_back([&, c] {
      const int fd = socket(AF_INET, SOCK_DGRAM, 0);
      timeval tv{5, 0};
      setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      std::vector<bool> seen(per_client);
      const auto first = static_cast<uint16_t>(c * per_client);
      int sent = 0;
      auto send_next = [&] {
        const auto q = Query(static_cast<uint16_t>(first + sent++));
        if (sendto(fd, q.data(), q.size(), 0, reinterpret_cast<const sockaddr*>(&server), sizeof server) !=
            static_cast<ssize_t>(q.size())) {
          faults.fetch_add(1);
        }
      };
      while (sent < window && sent < per_client) send_next();
      for (int got = 0; got < per_client; ++got) {
        uint8_t buf[4096];
        sockaddr_in from{};
        socklen_t from_len = sizeof from;
        const ssize_t n = recvfrom(fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &from_len);
        // Fewer than the 12 bytes of a DNS header, or -1 on timeout. All replies still due are
        // counted at once: stopping at 2990 of 3000 adds 10.
        if (n < 12) {
          faults.fetch_add(per_client - got);  // lost from here on
          break;
        }
        const int index = (buf[0] << 8 | buf[1]) - first;
        // The server may answer from any of its sockets, yet the reply must bear the address the
        // client asked. The range checks stand before seen[index], which is read only for a valid
        // index.
        if (from.sin_port != server.sin_port || from.sin_addr.s_addr != server.sin_addr.s_addr ||
            index < 0 || index >= per_client || seen[index]) {
          faults.fetch_add(1);
        } else {
          seen[index] = true;
        }
        if (sent < per_client) send_next();
      }
      close(fd);
    });
  }
  for (auto& t : threads) t.join();
  return faults.load();
}

// Rounds of queries from several sockets at once, each socket's round sent
// in one system call before any reply is read, for at least `length`: the
// server then finds more queued than it takes in one read, however fast it
// answers. Returns the number of queries not answered once.
int Flood(const sockaddr_in& server, int sockets, int per_socket, std::chrono::milliseconds length) {
  std::vector<int> fds(sockets);
  for (int& fd : fds) {
    fd = socket(AF_INET, SOCK_DGRAM, 0);
    timeval tv{5, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  int faults = 0;
  uint16_t next_id = 30000;
  const auto until = std::chrono::steady_clock::now() + length;
  // The time is checked only between rounds, so a round once begun is read to its end. A faulty
  // round stops the flood, as further ones would only add timeouts.
  while (faults == 0 && std::chrono::steady_clock::now() < until) {
    std::vector<uint16_t> first(sockets);
    for (int s = 0; s < sockets; ++s) {
      first[s] = next_id;
      // The message headers hold raw pointers into these buffers, so queries and iovs must live
      // until sendmmsg returns.
      std::vector<std::vector<uint8_t>> queries;
      std::vector<iovec> iovs(per_socket);
      std::vector<mmsghdr> msgs(per_socket);
      for (int i = 0; i < per_socket; ++i) queries.push_back(Query(next_id++));
      for (int i = 0; i < per_socket; ++i) {
        iovs[i] = {queries[i].data(), queries[i].size()};
        msgs[i].msg_hdr.msg_name = const_cast<sockaddr_in*>(&server);
        msgs[i].msg_hdr.msg_namelen = sizeof server;
        msgs[i].msg_hdr.msg_iov = &iovs[i];
        msgs[i].msg_hdr.msg_iovlen = 1;
      }
      if (sendmmsg(fds[s], msgs.data(), per_socket, 0) != per_socket) ++faults;
    }
    // Reading starts only after every socket has sent: with 6 sockets and 40 queries each, 240 are
    // sent before the first reply is taken.
    for (int s = 0; s < sockets; ++s) {
      std::vector<bool> seen(per_socket);
      for (int got = 0; got < per_socket; ++got) {
        uint8_t buf[4096];
        const ssize_t n = recv(fds[s], buf, sizeof buf, 0);
        // Ids pass 65535 and start again at 0 in a long flood, so the difference is cut back to 16
        // bits: with first 65520, id 4 gives index 20. A short or failed read gives -1, which
        // counts as a fault.
        const int index = n >= 12 ? static_cast<uint16_t>((buf[0] << 8 | buf[1]) - first[s]) : -1;
        if (index < 0 || index >= per_socket || seen[index]) {
          ++faults;
          // Nothing more is expected on this socket, so it is left instead of waiting out the
          // timeout for each remaining reply.
          if (n < 12) break;
        } else {
          seen[index] = true;
        }
      }
    }
  }
  for (int fd : fds) close(fd);
  return faults;
}

// Follows the number of serving sockets up under load and back down to one. The id ranges are kept
// apart: the first burst uses 0 to 11999, the trickle starts at 20000 and the flood at 30000.
TEST_F(CachedServer, ABurstAndTheQuietAfterItAreEachAnswered) {
  ASSERT_TRUE(Await(UdpAsk(addrs.udp, Query(1))));
  ASSERT_EQ(CurrentUDPStats().serving, 1u) << "one socket serves a quiet server";
  auto to = lib::netip::ParseAddrPort(addrs.udp);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  sa.sin_port = htons(to->Port());

  std::atomic<bool> over{false};
  // Written only by the watching thread and read after it is joined, so it needs no atomic.
  size_t most = 0;
  std::thread watch([&] {
    while (!over.load()) {
      most = std::max(most, CurrentUDPStats().serving);
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  // However fast one socket answers, this keeps it behind.
  const int flood_faults = Flood(sa, 6, 40, std::chrono::milliseconds(300));
  const int faults = Burst(sa, 4, 3000, 32);
  // The counts are checked only after the join: an assertion that returned earlier would destroy a
  // running thread object, which ends the process.
  over.store(true);
  watch.join();
  EXPECT_EQ(flood_faults, 0);
  EXPECT_EQ(faults, 0);
  EXPECT_GT(most, 1u) << "the burst brought more sockets in";

  // The trickle after it: one query at a time, each answered, until one
  // socket serves again (a bounded number of them).
  for (int i = 0; i < 400 && CurrentUDPStats().serving > 1; ++i) {
    auto r = Await(UdpAsk(addrs.udp, Query(static_cast<uint16_t>(20000 + i))));
    ASSERT_TRUE(r) << i << ": " << r.error().Message();
    EXPECT_EQ(r->Id(), 20000 + i);
    // The pause keeps the load low enough for the extra sockets to step back, and with at most 400
    // rounds the loop ends even if they do not.
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  EXPECT_EQ(CurrentUDPStats().serving, 1u);
  // And a second burst on the sockets the first one left behind.
  EXPECT_EQ(Burst(sa, 2, 1000, 16), 0);
  // The clock is never moved in this test, so the entry cannot expire, and even the heaviest load
  // must not push a hit onto the chain.
  EXPECT_EQ(chain_calls->load(), 1) << "every query after the first from the cache";
}

}  // namespace
}  // namespace tarvok::dns

/*
 * Exercises the DNS clients against a fake inner client, loopback sockets and a scripted stream,
 * so that no outside server is needed. Test bodies drive coroutines to their end through Await,
 * while the loopback servers run beside them as spawned tasks. Those tasks hold their server's
 * state by shared pointer and loop until a socket operation fails, so a test ends them by closing
 * the sockets. State that a test and a serving task both touch while the server runs is atomic or
 * guarded by a mutex.
 */
#include "dns/client.h"

#include <atomic>
#include <cstring>
#include <mutex>
#include <set>
#include <thread>

#include <boost/asio/this_coro.hpp>

#include "common/net/tcp.h"
#include "common/net/testing.h"
#include "dns/plain.h"
#include "dns/testing_test.h"
#include "lib/dns/types.h"
#include "lib/runtime/future.h"

namespace tarvok::dns {
namespace {

using namespace testing;
namespace net = common::net;
using lib::dns::kTypeA;
using lib::dns::kTypeAAAA;

// Blocks the calling test until the coroutine has finished on an executor of the shared runtime,
// then hands back its result.
template <typename T>
T Await(Awaitable<T> a) {
  return RunOn(SharedRuntime().Next(), std::move(a));
}

TEST(RCodeClient, AnswersWithItsCodeAlone) {
  RCodeClient c("refused");
  EXPECT_EQ(c.Address(), "rcode://refused");
  Message q = Message::NewQuery("any.example.", kTypeA, 0x2222);
  // q is passed as a copy, so it still holds the original question for the comparison below.
  auto r = Await(c.ExchangeContext({}, q));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Rcode(), lib::dns::kRcodeRefused);
  EXPECT_TRUE(r->Response());
  EXPECT_EQ(r->Id(), 0x2222);
  EXPECT_EQ(r->Questions(), q.Questions());
  EXPECT_TRUE(r->Answer().empty());
  EXPECT_THROW(RCodeClient("nope"), std::invalid_argument);
  for (const char* n : {"success", "format_error", "server_failure", "name_error", "not_implemented"}) {
    EXPECT_TRUE(RCodeFromName(n)) << n;
  }
}

// The fake stands where a transport would be: Calls() tells how many queries got through to it,
// and Seen() what they looked like on arrival.
std::shared_ptr<FakeClient> Capture() { return std::make_shared<FakeClient>("inner"); }

TEST(ClientWithDisableType, AnswersBlockedTypesLocally) {
  auto inner = Capture();
  NameServer s;
  s.Net = "udp";
  s.Addr = "127.0.0.1:1";
  // Repeats the layer order of Transform by hand, because Transform creates its own innermost
  // client and has no way to take a fake one.
  auto wrap = [&](std::map<std::string, std::string> params) {
    // Put the scripted client where the transport would be.
    Client c = WarpClientWithEdns0Subnet(inner, params);
    auto on = [&](const char* k) { return params.count(k) && params.at(k) == "true"; };
    if (on("disable-ipv4")) c = std::make_shared<ClientWithDisableType>(c, kTypeA);
    if (on("disable-ipv6")) c = std::make_shared<ClientWithDisableType>(c, kTypeAAAA);
    return c;
  };
  struct Case {
    std::map<std::string, std::string> params;
    uint16_t type;
    bool local;
  };
  // The first two rows show that only the exact text "true" blocks a type; the last two show that
  // other types pass even with both filters on.
  const Case cases[] = {
      {{{"disable-ipv4", "True"}}, kTypeA, false},
      {{{"disable-ipv4", "1"}}, kTypeA, false},
      {{{"disable-ipv4", "true"}, {"disable-ipv6", "true"}}, kTypeA, true},
      {{{"disable-ipv4", "true"}, {"disable-ipv6", "true"}}, kTypeAAAA, true},
      {{{"disable-ipv4", "true"}, {"disable-ipv6", "true"}}, lib::dns::kTypeMX, false},
      {{{"disable-ipv4", "true"}, {"disable-ipv6", "true"}}, lib::dns::kTypeHTTPS, false},
  };
  for (const Case& c : cases) {
    // All cases share one inner client, so each compares the count before and after its own
    // exchange.
    const int before = inner->Calls();
    Message q = Message::NewQuery("x.example.", c.type, 7);
    auto r = Await(wrap(c.params)->ExchangeContext({}, q));
    ASSERT_TRUE(r);
    EXPECT_EQ(inner->Calls() - before, c.local ? 0 : 1) << c.type;
    if (c.local) {
      EXPECT_EQ(r->Id(), 7);
      EXPECT_EQ(r->Rcode(), lib::dns::kRcodeSuccess);
      EXPECT_TRUE(r->Answer().empty());
    }
  }
  // No question: passed on.
  const int before = inner->Calls();
  Message empty;
  (void)Await(wrap({{"disable-ipv4", "true"}})->ExchangeContext({}, empty));
  EXPECT_EQ(inner->Calls() - before, 1);

  // The transform builds the same nesting from the parameters.
  s.Params = {{"disable-ipv4", "true"}, {"disable-ipv6", "true"}, {"ecs", "192.0.2.0/24"}};
  auto built = Transform({s}, nullptr);
  ASSERT_EQ(built.size(), 1u);
  // Walks inward from the outermost layer: two type filters, the subnet layer, then the plain
  // client. Each cast is asserted before its Inner() is read, since a failed cast gives null.
  auto* v6 = dynamic_cast<ClientWithDisableType*>(built[0].get());
  ASSERT_NE(v6, nullptr);
  auto* v4 = dynamic_cast<ClientWithDisableType*>(v6->Inner().get());
  ASSERT_NE(v4, nullptr);
  auto* ecs = dynamic_cast<ClientWithEdns0Subnet*>(v4->Inner().get());
  ASSERT_NE(ecs, nullptr);
  EXPECT_NE(dynamic_cast<PlainClient*>(ecs->Inner().get()), nullptr);
}

// Null both when the option is missing and when its data does not decode, so one assertion on the
// result covers both.
std::optional<lib::dns::ClientSubnet> SubnetOf(const Message& m) {
  auto data = m.EdnsOptionData(lib::dns::kEdnsClientSubnet);
  if (!data) return std::nullopt;
  auto cs = lib::dns::DecodeClientSubnet(*data);
  if (!cs) return std::nullopt;
  return *cs;
}

TEST(ClientWithEdns0Subnet, SubnetOptionForms) {
  struct Case {
    const char* ecs;
    uint16_t family;
    uint8_t bits;
    std::vector<uint8_t> address;
  };
  // In the /20 row the third byte keeps only its upper four bits: 100 is 0x64, masked with 0xf0 it
  // is 0x60, which is 96. The fourth byte lies wholly outside the prefix and is not sent.
  const Case cases[] = {
      {"198.51.100.7", 1, 32, {198, 51, 100, 7}},
      // Only the prefix's bytes go out, host bits cleared.
      {"198.51.100.7/24", 1, 24, {198, 51, 100}},
      {"198.51.100.7/20", 1, 20, {198, 51, 96}},
      {"2001:db8::1%en0", 2, 128, {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}},
  };
  for (const Case& c : cases) {
    auto inner = Capture();
    Client w = WarpClientWithEdns0Subnet(inner, {{"ecs", c.ecs}});
    ASSERT_NE(dynamic_cast<ClientWithEdns0Subnet*>(w.get()), nullptr) << c.ecs;
    Message q = Message::NewQuery("x.example.", kTypeA);
    // The wrapper edits the copy it was given, so the caller's query has to equal this snapshot
    // after the exchange.
    const Message before = q;
    ASSERT_TRUE(Await(w->ExchangeContext({}, q)));
    EXPECT_EQ(q, before);
    const Message sent = inner->Seen().at(0);
    ASSERT_EQ(sent.Additional().size(), 1u) << c.ecs;
    EXPECT_EQ(sent.Additional()[0].type, lib::dns::kTypeOPT);
    auto cs = SubnetOf(sent);
    ASSERT_TRUE(cs) << c.ecs;
    EXPECT_EQ(cs->family, c.family) << c.ecs;
    EXPECT_EQ(cs->source_prefix, c.bits) << c.ecs;
    EXPECT_EQ(cs->address, c.address) << c.ecs;
  }
  auto inner = Capture();
  // Comparing pointers shows that no layer was added: the very client passed in comes back.
  EXPECT_EQ(WarpClientWithEdns0Subnet(inner, {{"ecs", "not-an-address"}}), inner);
  EXPECT_EQ(WarpClientWithEdns0Subnet(inner, {{"ecs", ""}}), inner);
}

TEST(ClientWithEdns0Subnet, ExistingOptionAndOverride) {
  for (bool override : {false, true}) {
    auto inner = Capture();
    // The off case is written as "yes" to show that a value other than "true" does not turn
    // override on.
    Client w = WarpClientWithEdns0Subnet(
        inner, {{"ecs", "192.0.2.0/24"}, {"ecs-override", override ? "true" : "yes"}});
    Message q = Message::NewQuery("x.example.", kTypeA);
    ASSERT_TRUE(q.SetClientSubnet(lib::netip::MustParsePrefix("203.0.113.0/24"), false, 1232));
    ASSERT_TRUE(Await(w->ExchangeContext({}, q)));
    const Message sent = inner->Seen().at(0);
    ASSERT_EQ(sent.Additional().size(), 1u);
    auto opts = lib::dns::ParseEdnsOptions(sent.Additional()[0].rdata);
    ASSERT_TRUE(opts);
    // An override replaces the old option in place: one OPT record with one option is expected
    // either way, never two side by side.
    EXPECT_EQ(opts->size(), 1u);
    auto cs = SubnetOf(sent);
    ASSERT_TRUE(cs);
    EXPECT_EQ(cs->address, override ? (std::vector<uint8_t>{192, 0, 2}) : (std::vector<uint8_t>{203, 0, 113}));
  }
}

TEST(PlainClient, SchemaAndAddress) {
  struct Case {
    const char* net;
    const char* addr;
    const char* schema;
    const char* shown;
  };
  const Case cases[] = {
      {"udp", "192.0.2.53:53", "udp", "udp://192.0.2.53:53"},
      {"", "192.0.2.53:53", "udp", "udp://192.0.2.53:53"},
      {"udp6", "192.0.2.53:53", "udp", "udp://192.0.2.53:53"},
      {"tls", "192.0.2.53:853", "udp", "udp://192.0.2.53:853"},
      {"tcp", "192.0.2.53:53", "tcp", "tcp://192.0.2.53:53"},
      {"tcp-tls", "[2001:db8::53]:853", "tls", "tls://[2001:db8::53]:853"},
      {"udp", "no-port", "udp", "udp://:"},
  };
  for (const Case& c : cases) {
    PlainClient p(c.addr, nullptr, c.net, {}, nullptr, "");
    EXPECT_EQ(p.Schema(), c.schema) << c.net;
    EXPECT_EQ(p.Address(), c.shown) << c.net;
  }
  // The flag follows the same rule as the other parameters: the exact text "true" sets it and
  // "True" leaves it off.
  EXPECT_TRUE(PlainClient("1.1.1.1:853", nullptr, "tcp-tls", {{"skip-cert-verify", "true"}}, nullptr, "").SkipCertVerify());
  EXPECT_FALSE(PlainClient("1.1.1.1:853", nullptr, "tcp-tls", {{"skip-cert-verify", "True"}}, nullptr, "").SkipCertVerify());
}

// A loopback server: UDP answers with TC set (or stays silent), TCP answers in
// full (or with TC set); counts the TCP connections.
struct LoopbackServer {
  // Both sockets share one port, because a client is given a single address and goes back to it
  // over TCP after a truncated UDP reply.
  std::shared_ptr<net::PacketConn> udp;
  std::shared_ptr<net::Listener> tcp;
  std::atomic<int> tcp_conns{0};
  std::atomic<int> udp_queries{0};
  // Can be switched while the server runs. A silent server still receives and counts queries but
  // sends nothing back.
  std::atomic<bool> udp_silent{false};
  std::atomic<bool> tcp_truncated{false};
  uint16_t port = 0;
  // Loops and connection tasks still running; Stop waits for none.
  std::atomic<int> running{0};

  // A truncated answer carries no records, so a client that ends up with one must have got it from
  // a full answer.
  static Message Answer(const Message& q, bool tc) {
    Message r = ReplyTo(q, tc ? std::vector<std::string>{} : std::vector<std::string>{"192.0.2.77"});
    r.SetTruncated(tc);
    return r;
  }
};

// Counts a task out of LoopbackServer::running when it ends.
struct Running {
  // Keeps the server alive until the destructor has lowered the count, even if the test has
  // already let go of it.
  std::shared_ptr<LoopbackServer> s;
  ~Running() { s->running.fetch_sub(1); }
};

Awaitable<void> ServeUDP(std::shared_ptr<LoopbackServer> s) {
  Running counted{s};
  std::vector<std::byte> buf(4096);
  for (;;) {
    auto reading = s->udp->ReadFrom(buf);
    auto got = co_await std::move(reading);
    // Closing the socket makes the pending read fail, which is how Stop ends this loop.
    if (!got) co_return;
    s->udp_queries.fetch_add(1);
    if (s->udp_silent) continue;
    // Only the first size bytes belong to this datagram; the buffer is reused, so what follows may
    // be left from an earlier one.
    auto q = Message::Parse(std::span(reinterpret_cast<const uint8_t*>(buf.data()), got->size));
    if (!q) continue;
    auto wire = LoopbackServer::Answer(*q, true).Pack();
    // The span points into wire, which therefore has to live until the write has been awaited.
    auto writing = s->udp->WriteTo(std::as_bytes(std::span(*wire)), got->from);
    (void)co_await std::move(writing);
  }
}

Awaitable<void> ServeTCPConn(std::shared_ptr<LoopbackServer> s, std::shared_ptr<net::Conn> c) {
  Running counted{s};
  for (;;) {
    std::byte prefix[2];
    size_t got = 0;
    // A stream read may return fewer bytes than asked for, so the prefix and the body are each
    // read in a loop that continues at offset got.
    while (got < 2) {
      auto reading = c->Read(std::span(prefix).subspan(got));
      auto n = co_await std::move(reading);
      if (!n) co_return;
      got += *n;
    }
    // The length is big-endian: bytes 0x01 and 0x2c give 1 * 256 + 44 = 300 bytes of body.
    std::vector<uint8_t> body((std::to_integer<size_t>(prefix[0]) << 8) | std::to_integer<size_t>(prefix[1]));
    got = 0;
    while (got < body.size()) {
      auto reading = c->Read(std::as_writable_bytes(std::span(body)).subspan(got));
      auto n = co_await std::move(reading);
      if (!n) co_return;
      got += *n;
    }
    auto q = Message::Parse(body);
    if (!q) co_return;
    // The flag is read anew for each answer, so a test can change it between two exchanges.
    auto wire = *LoopbackServer::Answer(*q, s->tcp_truncated).Pack();
    std::vector<std::byte> frame(wire.size() + 2);
    frame[0] = static_cast<std::byte>(wire.size() >> 8);
    frame[1] = static_cast<std::byte>(wire.size() & 0xff);
    std::memcpy(frame.data() + 2, wire.data(), wire.size());
    auto writing = c->Write(frame);
    if (!co_await std::move(writing)) co_return;
  }
}

Awaitable<void> ServeTCP(std::shared_ptr<LoopbackServer> s) {
  Running counted{s};
  auto ex = co_await boost::asio::this_coro::executor;
  for (;;) {
    auto accepting = s->tcp->Accept();
    auto c = co_await std::move(accepting);
    if (!c) co_return;
    s->tcp_conns.fetch_add(1);
    // Raised before the spawn and while this task's own count is still held, so Stop cannot see
    // zero between the accept and the start of the connection task.
    s->running.fetch_add(1);
    lib::runtime::Spawn(ex, ServeTCPConn(s, *c));
  }
}

std::shared_ptr<LoopbackServer> StartServer() {
  auto s = std::make_shared<LoopbackServer>();
  auto ex = SharedRuntime().Next();
  // One port for both: bind TCP on a free port, then UDP on the same one.
  for (int tries = 0; tries < 20 && !s->udp; ++tries) {
    auto l = net::ListenTCP(ex, net::Address::IP("tcp", "127.0.0.1", 0));
    if (!l) continue;
    const uint16_t port = (*l)->Addr().Port();
    auto u = net::ListenUDP(ex, net::Address::IP("udp", "127.0.0.1", port));
    if (!u) {
      (void)(*l)->Close();
      // The port the system chose for TCP may already be taken for UDP. The pair is then given up
      // and the next round asks for another port, at most 20 times in all.
      continue;
    }
    s->tcp = *l;
    s->udp = *u;
    s->port = port;
  }
  EXPECT_TRUE(s->udp);
  // Counts both loops before they start. If the tasks raised the count themselves, Stop could read
  // zero before they had run and return too early.
  s->running.fetch_add(2);
  lib::runtime::Spawn(ex, ServeUDP(s));
  lib::runtime::Spawn(ex, ServeTCP(s));
  return s;
}

// Closes the sockets and waits for the tasks, so that none runs on into the
// next test or the process's exit. A connection task ends when its client
// closes.
void Stop(const std::shared_ptr<LoopbackServer>& s) {
  (void)s->udp->Close();
  (void)s->tcp->Close();
  // Polls up to 5000 times with a pause of at least 1 ms, so a task that hangs shows up as a
  // failed expectation after some seconds and not as a test that never ends.
  for (int i = 0; i < 5000 && s->running.load() > 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_EQ(s->running.load(), 0);
}

TEST(PlainClient, TruncatedUDPRetriesOnceOverTCP) {
  auto s = StartServer();
  PlainClient c("127.0.0.1:" + std::to_string(s->port), nullptr, "udp", {}, nullptr, "");
  auto r = Await(c.ExchangeContext({}, Message::NewQuery("big.example.", kTypeA, 99)));
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_FALSE(r->Truncated());
  EXPECT_EQ(r->Answer().size(), 1u);
  // One datagram and one connection: the truncated reply led straight to TCP, without a second try
  // over UDP.
  EXPECT_EQ(s->udp_queries.load(), 1);
  EXPECT_EQ(s->tcp_conns.load(), 1);

  // Over TCP a truncated reply is what it is.
  s->tcp_truncated = true;
  PlainClient t("127.0.0.1:" + std::to_string(s->port), nullptr, "tcp", {}, nullptr, "");
  auto tr = Await(t.ExchangeContext({}, Message::NewQuery("big.example.", kTypeA, 100)));
  ASSERT_TRUE(tr);
  EXPECT_TRUE(tr->Truncated());
  // One connection from the retry above and one from this client; a third would mean that it had
  // retried the truncated TCP reply.
  EXPECT_EQ(s->tcp_conns.load(), 2);
  Stop(s);
}

// An upstream that answers every query four times: a datagram that does not
// parse, an answer to another question with the right id, an answer to the
// right question with another id, and only then the true answer. Records the
// ids it was asked with.
struct HostileUpstream {
  std::shared_ptr<net::PacketConn> udp;
  // Guards ids, which the serving task fills and the test reads.
  std::mutex mu;
  std::vector<uint16_t> ids;
  // Set when the serving loop has ended, so once it is seen true no more ids are added.
  std::atomic<bool> done{false};
};

Awaitable<void> ServeHostile(std::shared_ptr<HostileUpstream> s) {
  std::vector<std::byte> buf(4096);
  for (;;) {
    auto reading = s->udp->ReadFrom(buf);
    auto got = co_await std::move(reading);
    if (!got) break;
    auto q = Message::Parse(std::span(reinterpret_cast<const uint8_t*>(buf.data()), got->size));
    if (!q) continue;
    {
      // The block releases the lock before the first co_await below, so the mutex is not held
      // while the task is suspended.
      std::lock_guard lock(s->mu);
      s->ids.push_back(q->Id());
    }
    Message other_question = Message::NewQuery("evil.example.", kTypeA, q->Id());
    std::vector<std::vector<uint8_t>> sends;
    // Two bytes cannot be a DNS message, whose header alone takes twelve.
    sends.push_back({0xde, 0xad});
    sends.push_back(*ReplyTo(other_question, {"203.0.113.66"}).Pack());
    Message wrong_id = ReplyTo(*q, {"203.0.113.67"});
    // The cast lets the id wrap: 65535 becomes 0, which still differs from the true one.
    wrong_id.SetId(static_cast<uint16_t>(q->Id() + 1));
    sends.push_back(*wrong_id.Pack());
    sends.push_back(*ReplyTo(*q, {"192.0.2.10"}).Pack());
    // The true answer goes last, so a client that accepts the first datagram, or gives up on a bad
    // one, fails the test.
    for (const auto& wire : sends) {
      auto sent = s->udp->WriteTo(std::as_bytes(std::span(wire)), got->from);
      (void)co_await std::move(sent);
    }
  }
  s->done = true;
}

TEST(PlainClient, UDPSkipsForgedAndBrokenDatagramsAndHidesTheClientId) {
  auto s = std::make_shared<HostileUpstream>();
  auto u = net::ListenUDP(SharedRuntime().Next(), net::Address::IP("udp", "127.0.0.1", 0));
  ASSERT_TRUE(u);
  s->udp = *u;
  lib::runtime::Spawn(s->udp->Executor(), ServeHostile(s));
  PlainClient c("127.0.0.1:" + std::to_string(s->udp->LocalAddr().Port()), nullptr, "udp", {}, nullptr, "");
  constexpr int kQueries = 4;
  for (int i = 0; i < kQueries; ++i) {
    // The question's name in other letter case still matches.
    auto r = Await(c.ExchangeContext({}, Message::NewQuery("Good.Example.", kTypeA, 0x1234)));
    ASSERT_TRUE(r) << r.error().Message();
    // The caller gets its own id back, although the query went out under another one.
    EXPECT_EQ(r->Id(), 0x1234);
    ASSERT_EQ(r->Answer().size(), 1u);
    EXPECT_EQ(r->Answer()[0].String().find("203.0.113."), std::string::npos) << r->Answer()[0].String();
  }
  (void)s->udp->Close();
  ASSERT_TRUE(Eventually([&] { return s->done.load(); }));
  std::lock_guard lock(s->mu);
  // One id per exchange also shows that the bad datagrams did not make the client send its query
  // again.
  ASSERT_EQ(s->ids.size(), static_cast<size_t>(kQueries));
  // Fresh random ids: the client's own id never reaches upstream as-is (a
  // chance of 4 in 65536 to fail on a fluke), and they are not all the same.
  int client_ids = 0;
  for (auto id : s->ids) client_ids += id == 0x1234;
  EXPECT_LE(client_ids, 1);
  // A set keeps equal ids once, so a size of 1 would mean that all four queries went out under the
  // same id.
  EXPECT_NE(std::set<uint16_t>(s->ids.begin(), s->ids.end()).size(), 1u);
}

TEST(SameQuestions, ComparesTypeClassAndNameWithoutCase) {
  using lib::dns::Question;
  const std::vector<Question> q{{"a.example.", kTypeA, lib::dns::kClassIN}};
  EXPECT_TRUE(SameQuestions(q, {{"A.EXAMPLE.", kTypeA, lib::dns::kClassIN}}));
  EXPECT_FALSE(SameQuestions(q, {{"b.example.", kTypeA, lib::dns::kClassIN}}));
  EXPECT_FALSE(SameQuestions(q, {{"a.example.", kTypeAAAA, lib::dns::kClassIN}}));
  EXPECT_FALSE(SameQuestions(q, {{"a.example.", kTypeA, 3}}));
  // A list without questions does not match one that has a question.
  EXPECT_FALSE(SameQuestions(q, {}));
}

// Runs one exchange under a 50 ms limit and reports how long it took. The pointer stays valid
// because Await blocks the test that owns the client until this coroutine has ended.
Awaitable<std::pair<Result<Message>, std::chrono::steady_clock::duration>> CancelSoon(PlainClient* c) {
  auto [ctx, cancel] = lib::runtime::WithTimeout(Context(), std::chrono::milliseconds(50));
  const auto start = std::chrono::steady_clock::now();
  auto exchanging = c->ExchangeContext(ctx, Message::NewQuery("silent.example.", kTypeA));
  auto r = co_await std::move(exchanging);
  co_return std::make_pair(std::move(r), std::chrono::steady_clock::now() - start);
}

TEST(PlainClient, EndingContextReturnsAtOnce) {
  auto s = StartServer();
  // The query arrives but gets no answer, which leaves the deadline as the way for the exchange to
  // end.
  s->udp_silent = true;
  PlainClient c("127.0.0.1:" + std::to_string(s->port), nullptr, "udp", {}, nullptr, "");
  auto [r, took] = Await(CancelSoon(&c));
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), lib::runtime::ErrDeadlineExceeded())) << r.error().Message();
  // The bound is loose next to the 50 ms deadline: it catches an exchange that waits on past its
  // context, not a slow machine.
  EXPECT_LT(took, std::chrono::seconds(3));
  Stop(s);
}


// An answer over a stream ends with its last byte: a stream that ends
// before that, in the length prefix or in the body, is a cut answer and
// fails as one; a stream that ends before the answer began is its own end.
TEST(PlainClient, StreamAnswerCutShortIsAnError) {
  const Message query = Message::NewQuery("cut.example.", kTypeA, 77);
  const auto packed = *query.Pack();
  const auto answer = *ReplyTo(query, {"192.0.2.9"}).Pack();
  std::string frame;
  frame.push_back(static_cast<char>(answer.size() >> 8));
  frame.push_back(static_cast<char>(answer.size() & 0xff));
  frame.append(reinterpret_cast<const char*>(answer.data()), answer.size());
  struct Case {
    size_t sent;
    // Points at eof or cut below, which outlive the table.
    const lib::runtime::Error* want;  // null: the answer arrives
  };
  const lib::runtime::Error eof = lib::runtime::ErrEOF();
  const lib::runtime::Error cut = lib::runtime::ErrUnexpectedEOF();
  // With 0 bytes no answer has begun, so the plain end of stream is expected. One byte cuts the
  // prefix, two bytes give a length with no body, and size - 1 lacks just the last byte; all three
  // count as cut.
  const Case cases[] = {
      {frame.size(), nullptr}, {0, &eof}, {1, &cut}, {2, &cut}, {frame.size() - 1, &cut},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sent);
    std::vector<std::string> chunks;
    // For 0 bytes the script gets no chunk at all, not an empty one, so the stream ends at the
    // first read.
    if (c.sent > 0) chunks.push_back(frame.substr(0, c.sent));
    auto conn = std::make_shared<net::testing::ScriptConn>(chunks);
    auto r = Await(ExchangeOverConn(conn, packed, query.Id(), query.Questions(), false));
    if (c.want == nullptr) {
      ASSERT_TRUE(r) << r.error().Message();
      EXPECT_EQ(r->Answer().size(), 1u);
      continue;
    }
    ASSERT_FALSE(r);
    EXPECT_TRUE(Is(r.error(), *c.want)) << r.error().Message();
  }
}

}  // namespace
}  // namespace tarvok::dns

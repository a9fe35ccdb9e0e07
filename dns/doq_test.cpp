/*
 * Checks DnsOverQuic from both ends: what the caller gets back, and what a scripted DoQServer
 * recorded of connections, streams and raw requests. Most tests start a server, point a client at
 * its address and send queries through Ask, one after another. The connection counts matter as
 * much as the answers, since a retry or a reconnect inside the client does not show in a
 * successful reply. Scripts choose the server's behaviour by connection and stream index, both
 * counted from zero. The last two tests need no server: they cover construction through Transform
 * and the retry rule by itself.
 */
#include "dns/doq.h"

#include <gtest/gtest.h>

#include "dns/doq_testing_test.h"
#include "lib/quic/errors.h"
#include "lib/runtime/future.h"

#include <boost/asio/this_coro.hpp>

namespace tarvok::dns {
namespace {

using namespace testing;

const std::map<std::string, std::string> kSkipVerify{{"skip-cert-verify", "true"}};

// Returns once the exchange is over, so queries sent through it never overlap. The five seconds
// cover the whole exchange, retries included. Errors are returned rather than asserted, because
// many cases expect one.
Result<Message> Ask(DnsClient& c, uint16_t id = 0x1234, std::string name = "doq.example.") {
  Message q = Message::NewQuery(name, lib::dns::kTypeA);
  q.SetId(id);
  auto [ctx, cancel] = lib::runtime::WithTimeout(Context(), std::chrono::seconds(5));
  auto r = RunOn(SharedRuntime().Next(), c.ExchangeContext(ctx, std::move(q)));
  cancel();
  return r;
}

TEST(DoQ, StreamCarriesLengthAndIdZeroAndTheCallerGetsItsId) {
  DoQServer srv;
  DnsOverQuic c(srv.Addr(), nullptr, kSkipVerify, nullptr, "");
  EXPECT_TRUE(c.SkipCertVerify());
  for (uint16_t id : {0xbeef, 0x0001}) {
    auto r = Ask(c, id);
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(r->Id(), id);
    ASSERT_EQ(r->Answer().size(), 1u);
    EXPECT_EQ(r->Answer()[0].Address()->String(), "192.0.2.53");
  }
  // One connection, one stream per query (client bidi streams 0 and 4).
  EXPECT_EQ(srv.Conns(), 1);
  std::lock_guard lock(srv.st->mu);
  ASSERT_EQ(srv.st->requests.size(), 2u);
  // The low two bits of a QUIC stream id tell who opened it and its direction, so a client's
  // bidirectional streams go up in steps of 4. A second connection would have shown 0 again.
  EXPECT_EQ(srv.st->stream_ids, (std::vector<uint64_t>{0, 4}));
  EXPECT_EQ(srv.st->alpns, std::vector<std::string>{"doq"});
  for (const auto& raw : srv.st->requests) {
    ASSERT_GE(raw.size(), 2u);
    // The prefix is big-endian and does not count itself: bytes 01 2c announce 300 bytes, in a
    // request of 302.
    const size_t said = (size_t{raw[0]} << 8) | raw[1];
    EXPECT_EQ(said, raw.size() - 2);
    auto q = Message::Parse(std::span(raw).subspan(2));
    ASSERT_TRUE(q);
    EXPECT_EQ(q->Id(), 0);
    EXPECT_EQ(q->Questions()[0].name, "doq.example.");
  }
}

TEST(DoQ, RepliesAcrossFramesAndMalformedFraming) {
  struct Case {
    const char* name;
    DoQAct act;
    // Offsets into the framed reply, prefix included: 1 falls between the two length bytes, 2 just
    // before the message.
    std::vector<size_t> cuts;
    const char* error;  // empty: answered
  };
  // The wording of the error tells which read in ReadReply failed. A prefix that is too long ends
  // the stream inside the body, and one that is too short leaves a byte for the extra read; both
  // say "unpacking". A stream that ends before the prefix gives a plain end-of-file and says
  // "reading".
  const Case cases[] = {
      {"split inside the prefix", DoQAct::kSplit, {1}, ""},
      {"split after the prefix", DoQAct::kSplit, {2}, ""},
      {"split in three", DoQAct::kSplit, {2, 9, 20}, ""},
      {"prefix longer than the reply", DoQAct::kLongPrefix, {}, "unpacking response from "},
      {"bytes after the reply", DoQAct::kShortPrefix, {}, "unpacking response from "},
      {"end without data", DoQAct::kFinOnly, {}, "reading response from "},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    DoQServer srv;
    srv.st->cuts = tc.cuts;
    const DoQAct act = tc.act;
    // The second query of each connection is the scripted one.
    srv.st->script = [act](int, int stream) { return stream == 1 ? act : DoQAct::kAnswer; };
    DnsOverQuic c(srv.Addr(), nullptr, kSkipVerify, nullptr, "");
    ASSERT_TRUE(Ask(c));
    auto r = Ask(c, 0x77);
    if (std::string(tc.error).empty()) {
      ASSERT_TRUE(r) << r.error().Message();
      EXPECT_EQ(r->Id(), 0x77);
      EXPECT_EQ(r->Answer().size(), 1u);
      EXPECT_EQ(srv.Conns(), 1);
      continue;
    }
    // A retry would have gone out on stream 0 of a new connection and been answered, so the
    // failure itself shows that malformed replies are not retried.
    ASSERT_FALSE(r);
    const std::string want = std::string(tc.error) + srv.Addr() + ": ";
    EXPECT_TRUE(r.error().Message().starts_with(want)) << r.error().Message();
    if (tc.act == DoQAct::kFinOnly) {
      EXPECT_TRUE(Is(r.error(), lib::runtime::ErrEOF())) << r.error().Message();
    }
    // The failed connection is closed with code 1 and the next query shakes
    // hands anew.
    auto next = Ask(c);
    ASSERT_TRUE(next) << next.error().Message();
    EXPECT_EQ(srv.Conns(), 2);
    auto ends = srv.Ends();
    ASSERT_FALSE(ends.empty());
    EXPECT_NE(ends[0].find("application error 0x1 (remote)"), std::string::npos) << ends[0];
  }
}

TEST(DoQ, RetriesOnlyReusedConnectionsForRetryableCloses) {
  struct Case {
    const char* name;
    // What the server does with a query on a connection that has answered
    // before (first: with every query of a connection).
    DoQAct act;
    bool first;
    bool ok;
    int conns;  // connections the server saw for both queries
  };
  const Case cases[] = {
      {"clean close on reuse: retried", DoQAct::kCloseNoError, false, true, 2},
      {"idle time-out on reuse: retried", DoQAct::kSilent, false, true, 2},
      {"close with an error: not retried", DoQAct::kCloseError, false, false, 1},
      {"clean close on every query: two retries", DoQAct::kCloseNoError, true, false, 4},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // The idle time-out must run out well before Ask's five seconds: a query that ends by its own
    // deadline is not retried, and the silent case would fail.
    DoQServer srv(300 * lib::quic::kMillisecond);
    const DoQAct act = tc.act;
    if (tc.first) {
      // The first query of the client is on a new connection: not retried.
      srv.st->script = [act](int, int) { return act; };
      DnsOverQuic fresh(srv.Addr(), nullptr, kSkipVerify, nullptr, "");
      auto r = Ask(fresh);
      ASSERT_FALSE(r);
      EXPECT_TRUE(Is(r.error(), lib::quic::ErrApplicationNoError())) << r.error().Message();
      EXPECT_EQ(srv.Conns(), 1);
      // Reused from now on: the first stream of the second connection is
      // answered, everything after it closed.
      srv.st->script = [act](int conn, int stream) { return conn == 1 && stream == 0 ? DoQAct::kAnswer : act; };
      // The failed exchange has already dropped its connection, so this query opens connection 1
      // and leaves it in place as a reused one.
      ASSERT_TRUE(Ask(fresh));
      // Fails on stream 1 of connection 1; the two retries then open connections 2 and 3, each
      // closed on its first query. With connection 0 from above the server has seen 4.
      auto again = Ask(fresh);
      ASSERT_FALSE(again);
      EXPECT_EQ(srv.Conns(), tc.conns);
      continue;
    }
    // Every connection answers its first stream, so one retry is enough to succeed: 2 connections
    // when retried, 1 when not.
    srv.st->script = [act](int, int stream) { return stream == 0 ? DoQAct::kAnswer : act; };
    DnsOverQuic c(srv.Addr(), nullptr, kSkipVerify, nullptr, "");
    ASSERT_TRUE(Ask(c));
    auto r = Ask(c, 0x99);
    EXPECT_EQ(r.has_value(), tc.ok) << (r ? "" : r.error().Message());
    if (r) {
      EXPECT_EQ(r->Id(), 0x99);
    }
    EXPECT_EQ(srv.Conns(), tc.conns);
  }
}

TEST(DoQ, ManyQueriesOutlastTheServersStreamLimit) {
  // The server lets 100 streams be open at once and reads only the
  // prefixed length: a stream is done for it, and given back, only when the
  // end of the request came with the query.
  DoQServer srv;
  srv.st->read_exact = true;
  DnsOverQuic c(srv.Addr(), nullptr, kSkipVerify, nullptr, "");
  // One query runs at a time, so the limit of 100 is reached only if finished streams are not
  // given back. Query 101 would then wait in OpenStreamWaiting until its deadline.
  for (int i = 0; i < 250; ++i) {
    auto r = Ask(c, static_cast<uint16_t>(i));
    ASSERT_TRUE(r) << i << ": " << r.error().Message();
  }
  EXPECT_EQ(srv.Conns(), 1);
}

TEST(DoQ, ConcurrentFirstQueriesOpenOneConnection) {
  DoQServer srv;
  DnsOverQuic c(srv.Addr(), nullptr, kSkipVerify, nullptr, "");
  constexpr int kQueries = 8;
  auto all = [&]() -> Awaitable<int> {
    auto ex = co_await boost::asio::this_coro::executor;
    std::vector<lib::runtime::Future<Result<Message>>> running;
    // All queries are spawned before the first is awaited; awaiting each in turn would leave
    // nothing to race for the connection.
    for (int i = 0; i < kQueries; ++i) {
      Message q = Message::NewQuery("doq.example.", lib::dns::kTypeA);
      q.SetId(static_cast<uint16_t>(i + 1));
      running.push_back(lib::runtime::SpawnFuture(ex, c.ExchangeContext(Context(), std::move(q))));
    }
    int ok = 0;
    for (int i = 0; i < kQueries; ++i) {
      auto wait = running[i].Get();
      auto r = co_await std::move(wait);
      // The outer result is the future's, the inner one the exchange's. Ids start at 1 because 0
      // is what travels on the wire and would hide an id that was not restored.
      ok += r && *r && (*r)->Id() == i + 1;
    }
    co_return ok;
  };
  EXPECT_EQ(RunOn(SharedRuntime().Next(), all()), kQueries);
  EXPECT_EQ(srv.Conns(), 1);
}

// Resolves one name to 127.0.0.1 and records it, around the direct dialer.
struct NameDialer final : DNSDialer {
  std::shared_ptr<DNSDialer> inner = NewDirectDNSDialer(nullptr, nullptr, "");
  std::string name;
  std::vector<std::string> dialed;
  std::string Map(std::string address) {
    dialed.push_back(address);
    if (address.starts_with(name + ":")) address = "127.0.0.1" + address.substr(name.size());
    return address;
  }
  Awaitable<Result<std::shared_ptr<common::net::Conn>>> DialContext(Context ctx, std::string network,
                                                                    std::string address) override {
    auto dial = inner->DialContext(std::move(ctx), std::move(network), Map(std::move(address)));
    co_return co_await std::move(dial);
  }
  Awaitable<Result<std::shared_ptr<common::net::PacketConn>>> ListenPacket(Context ctx, std::string network,
                                                                           std::string address) override {
    dialed.push_back("listen " + address);
    auto listen = inner->ListenPacket(std::move(ctx), std::move(network), std::move(address));
    co_return co_await std::move(listen);
  }
};

TEST(DoQ, AddressKeepsTheHostNameAndSocketsComeFromTheDialer) {
  DoQServer srv;
  auto d = std::make_shared<NameDialer>();
  d->name = "doq.test";
  auto saved = DNSDialerFactoryFunc;
  DNSDialerFactoryFunc = [d](auto, auto, auto) { return std::shared_ptr<DNSDialer>(d); };
  const std::string addr = "doq.test:" + std::to_string(srv.Port());
  DnsOverQuic c(addr, nullptr, kSkipVerify, nullptr, "");
  // The constructor has called the factory and keeps the dialer, so the global can be put back
  // before any query runs.
  DNSDialerFactoryFunc = saved;
  EXPECT_EQ(c.Address(), addr);
  auto r = Ask(c);
  ASSERT_TRUE(r) << r.error().Message();
  // The name is resolved through the dialer; the QUIC socket is opened for
  // the address it resolved to.
  EXPECT_EQ(d->dialed, (std::vector<std::string>{addr, "listen " + srv.Addr()}));
}

TEST(DoQ, TransformBuildsQuicServersWithTheirSwitches) {
  NameServer ns;
  ns.Net = "quic";
  ns.Addr = "dns.example:853";
  ns.Params = {{"skip-cert-verify", "true"}};
  auto built = Transform({ns}, nullptr);
  ASSERT_EQ(built.size(), 1u);
  auto* doq = dynamic_cast<DnsOverQuic*>(built[0].get());
  ASSERT_NE(doq, nullptr);
  EXPECT_EQ(doq->Address(), "dns.example:853");
  EXPECT_TRUE(doq->SkipCertVerify());
  // Only the exact string "true" turns the check off; other values leave it on.
  ns.Params = {{"skip-cert-verify", "yes"}};
  auto strict = Transform({ns}, nullptr);
  EXPECT_FALSE(dynamic_cast<DnsOverQuic*>(strict[0].get())->SkipCertVerify());
}

TEST(DoQ, RetryRuleTable) {
  using lib::quic::CloseReason;
  using K = CloseReason::Kind;
  struct Case {
    CloseReason reason;
    bool retry;
  };
  const Case cases[] = {
      {CloseReason(K::kApplication, true, 0), true},  {CloseReason(K::kApplication, true, 1), false},
      {CloseReason(K::kTransport, true, 0), true},    {CloseReason(K::kTransport, false, 0xa), false},
      {CloseReason(K::kIdleTimeout), true},           {CloseReason(K::kStatelessReset), true},
      {CloseReason(K::kHandshakeTimeout), false},     {CloseReason(K::kLocal), false},
  };
  for (const auto& tc : cases) {
    const Error e = lib::quic::CloseError(tc.reason);
    EXPECT_EQ(IsQUICRetryError(e), tc.retry) << e.Message();
    // Wrapping keeps the answer.
    EXPECT_EQ(IsQUICRetryError(lib::runtime::Errorf("reading response from x: {}", e)), tc.retry);
  }
  // A plain time-out, such as the one StopOnCancel's deadlines cause, says nothing about the
  // connection being stale.
  EXPECT_FALSE(IsQUICRetryError(lib::runtime::ErrTimeout()));
}

}  // namespace
}  // namespace tarvok::dns

/*
 * Checks the resolver's behaviour against scripted upstreams, from cache lifetimes to the clients
 * built out of a configuration. A test typically fills a ResolverParts, turns it into a resolver
 * and waits in plain blocking style for the reply. What happened behind that reply is then read
 * from the upstreams' call counters, which show whether the cache, a shared exchange, the fallback
 * or a retry was at work. Upstreams can be held, so that a test decides when their answers come.
 * Work that goes on after the caller has its reply is polled for with Eventually.
 */
#include "dns/resolver.h"

#include <boost/asio/this_coro.hpp>

#include "dns/testing_test.h"
#include "lib/runtime/future.h"

namespace tarvok::dns {
namespace {

using namespace testing;
using lib::dns::kTypeA;
using lib::dns::kTypeAAAA;

Message Query(const std::string& name, uint16_t type) { return Message::NewQuery(name, type); }

// Sets the main clients and the clock and leaves the rest at its defaults. Tests that need a
// fallback, policies or IPv6 add them to the result before the resolver is built.
ResolverParts Parts(std::vector<Client> main, CacheClock clock = {}) {
  ResolverParts p;
  p.main = std::move(main);
  p.clock = std::move(clock);
  return p;
}

// Runs the coroutine on an executor of the shared runtime and hands back its finished value, so
// the test body needs no coroutine of its own. Exchanges the resolver started behind the caller
// may still be running when this returns.
template <typename T>
T Await(Awaitable<T> a) {
  return RunOn(SharedRuntime().Next(), std::move(a));
}

// A clock the test moves by hand.
struct FakeClock {
  // Shared, so that copies of the clock and the functions made by Fn() read one counter. Atomic,
  // because the test thread moves it while resolver code may read it on a runtime thread.
  std::shared_ptr<std::atomic<int64_t>> secs = std::make_shared<std::atomic<int64_t>>(1'700'000'000);
  CacheClock Fn() const {
    // Holds the counter itself and not the FakeClock, so the function stays valid even if it
    // outlives the object it came from.
    return [s = secs] { return CacheTime(std::chrono::seconds(s->load())); };
  }
  void Advance(int64_t d) { secs->fetch_add(d); }
};

std::vector<uint32_t> Ttls(const std::vector<Record>& rrs) {
  std::vector<uint32_t> out;
  for (const auto& r : rrs) out.push_back(r.ttl);
  return out;
}

// Follows one cached answer through its life with a hand-moved clock, so the expected TTLs are
// exact.
TEST(ResolverCache, TtlsAgeBySectionAndExpire) {
  FakeClock clock;
  auto up = std::make_shared<FakeClient>("up", [](const Message& q) -> Result<Message> {
    Message r = ReplyTo(q, {"192.0.2.1"}, 0, 60);
    // The TTLs 60, 300 and 3600 differ on purpose: they show which one sets the entry's lifetime
    // and how the others age beside it.
    r.Answer().push_back(*Record::A(q.Questions()[0].name, 300, MustParseAddr("192.0.2.2")));
    r.Authority().push_back(*Record::NS("example.", 3600, "ns.example."));
    return r;
  });
  auto r = NewResolverFromParts(Parts({up}, clock.Fn()));

  auto first = Await(r->ExchangeContext({}, Query("www.example.", kTypeA)));
  ASSERT_TRUE(first);
  // The first reply comes straight from the upstream and keeps its TTLs as sent.
  EXPECT_EQ(Ttls(first->Answer()), (std::vector<uint32_t>{60, 300}));

  struct Step {
    int64_t advance;
    std::vector<uint32_t> answer;
    std::vector<uint32_t> authority;
  };
  // The advances add up, to 0, 30, 59 and 61 seconds after storing. At 59 the answers have 60-59=1
  // and 300-59=241 left. At 61 the entry is over, and the second record is also given as 1
  // although 239 of its own seconds remain. The authority record's 3600 is cut to the entry's 60
  // from the first hit on.
  const Step steps[] = {
      {0, {60, 300}, {60}},  // the answer section's smallest TTL is what is left: kept
      {30, {30, 270}, {30}},
      {29, {1, 241}, {1}},
      {2, {1, 1}, {1}},  // expired: TTL 1, refreshed behind
  };
  for (const Step& s : steps) {
    clock.Advance(s.advance);
    auto hit = Await(r->ExchangeContext({}, Query("www.example.", kTypeA)));
    ASSERT_TRUE(hit);
    EXPECT_EQ(Ttls(hit->Answer()), s.answer) << "after +" << s.advance;
    EXPECT_EQ(Ttls(hit->Authority()), s.authority) << "after +" << s.advance;
  }
  // Served from the cache every time; the expired hit started one refresh.
  EXPECT_TRUE(Eventually([&] { return up->Calls() == 2; }));
  // The clock has not moved since the refresh, so the new entry shows full TTLs again. A count
  // still at 2 means this question was a cache hit.
  auto fresh = Await(r->ExchangeContext({}, Query("www.example.", kTypeA)));
  ASSERT_TRUE(fresh);
  EXPECT_EQ(Ttls(fresh->Answer()), (std::vector<uint32_t>{60, 300}));
  EXPECT_EQ(up->Calls(), 2);
}

// Stores replies directly and reads back their expiry, with no exchange involved.
TEST(ResolverCache, WhatIsStoredAndForHowLong) {
  FakeClock clock;
  auto r = NewResolverFromParts(Parts({std::make_shared<FakeClient>("up")}, clock.Fn()));
  // Taken once for the whole table: this test never advances the clock, so expires - now is
  // exactly the lifetime given at storing.
  const CacheTime now = clock.Fn()();
  struct Case {
    const char* name;
    uint16_t type;
    uint16_t rcode;
    std::vector<std::string> addrs;
    std::optional<int> lifetime;  // nullopt: not stored
  };
  // A server failure is kept for 5 seconds, while a success without records is not kept at all.
  // The last two rows differ only in letter case: the lower-case challenge name is left out of the
  // cache and the upper-case one is stored, so that check is case-sensitive.
  const Case cases[] = {
      {"servfail.example.", kTypeA, lib::dns::kRcodeServerFailure, {}, 5},
      {"empty.example.", kTypeA, lib::dns::kRcodeSuccess, {}, std::nullopt},
      {"one.example.", kTypeA, lib::dns::kRcodeSuccess, {"192.0.2.1"}, 60},
      {"_acme-challenge.x.example.", lib::dns::kTypeTXT, lib::dns::kRcodeSuccess, {"192.0.2.1"}, std::nullopt},
      {"_ACME-CHALLENGE.x.example.", lib::dns::kTypeTXT, lib::dns::kRcodeSuccess, {"192.0.2.1"}, 60},
  };
  for (const Case& c : cases) {
    Message q = Query(c.name, c.type);
    // A reference into q, which therefore has to live until the lookup below is done.
    const auto& question = q.Questions()[0];
    // The question's text is the cache key, so storing and looking up must both build it with
    // String().
    r->PutMsgToCache(question.String(), question, ReplyTo(q, c.addrs, c.rcode));
    auto hit = r->Cache().GetWithExpire(question.String());
    ASSERT_EQ(hit.has_value(), c.lifetime.has_value()) << c.name;
    if (hit) {
      EXPECT_EQ(hit->expires - now, std::chrono::seconds(*c.lifetime)) << c.name;
    }
  }
}

// The same rule as the empty row above, seen through a whole exchange: two questions in a row cost
// two upstream calls.
TEST(ResolverCache, EmptyNoerrorIsAskedAgain) {
  auto up = std::make_shared<FakeClient>("up", [](const Message& q) -> Result<Message> {
    return ReplyTo(q, {});
  });
  auto r = NewResolverFromParts(Parts({up}));
  for (int i = 0; i < 2; ++i) ASSERT_TRUE(Await(r->ExchangeContext({}, Query("e.example.", kTypeA))));
  EXPECT_EQ(up->Calls(), 2);
}

// The algorithm name is compared as written, so "ARC" does not select ARC and "arc" does. A size
// of 0 stands for the default of 4096.
TEST(ResolverCache, ChoiceAndSize) {
  auto lru0 = NewCache("ARC", 0, {});
  EXPECT_FALSE(lru0->IsARC());
  EXPECT_EQ(lru0->Capacity(), 4096);
  auto arc = NewCache("arc", 10, {});
  EXPECT_TRUE(arc->IsARC());
  EXPECT_EQ(arc->Capacity(), 10);
}

// Keeps whole Results, since the tests compare shared failures as well as shared replies.
struct Pair {
  Result<Message> a;
  Result<Message> b;
};

// Asks the same question twice concurrently. The caller must have called Hold() on the upstream,
// otherwise the first exchange could be over before the second question joins it. The pointers are
// taken by value so that they live across the suspensions.
Awaitable<Pair> TwoAtOnce(std::shared_ptr<Resolver> r, std::shared_ptr<FakeClient> up, Message q) {
  auto ex = co_await boost::asio::this_coro::executor;
  // Both start on this one thread before either can finish, so the second
  // finds the first's exchange in flight.
  auto f1 = lib::runtime::SpawnFuture(ex, r->ExchangeContext({}, q));
  auto f2 = lib::runtime::SpawnFuture(ex, r->ExchangeContext({}, q));
  // Waits until the exchange has reached the held upstream. The pause has to be an awaited one: a
  // blocking sleep would stop the very thread both questions need to run on.
  while (up->Calls() == 0) {
    auto pausing = lib::runtime::Sleep(std::chrono::milliseconds(1));
    (void)co_await std::move(pausing);
  }
  up->Open();
  auto first = f1.Get();
  auto a = co_await std::move(first);
  auto second = f2.Get();
  auto b = co_await std::move(second);
  // The layer unwrapped here is the future's own. The Result inside, reply or failure, goes to the
  // test untouched.
  co_return Pair{std::move(*a), std::move(*b)};
}

TEST(ResolverSingleFlight, IdenticalQuestionsShareOneExchange) {
  auto up = std::make_shared<FakeClient>("up");
  up->Hold();
  auto r = NewResolverFromParts(Parts({up}));
  auto p = RunOn(SharedRuntime().Next(), TwoAtOnce(r, up, Query("same.example.", kTypeA)));
  ASSERT_TRUE(p.a);
  ASSERT_TRUE(p.b);
  EXPECT_EQ(MsgToIP(*p.a), MsgToIP(*p.b));
  EXPECT_EQ(up->Calls(), 1);
}

// Counterpart of the next test: when a second caller was waiting on the failed exchange, no retry
// is started behind them.
TEST(ResolverSingleFlight, SharedFailureStartsNoFollowUp) {
  auto up = std::make_shared<FakeClient>("up", [](const Message&) -> Result<Message> {
    return lib::runtime::Fail("boom");
  });
  up->Hold();
  auto r = NewResolverFromParts(Parts({up}));
  auto p = RunOn(SharedRuntime().Next(), TwoAtOnce(r, up, Query("fail.example.", kTypeA)));
  ASSERT_FALSE(p.a);
  ASSERT_FALSE(p.b);
  EXPECT_NE(p.a.error().Message().find("all DNS requests failed, first error: boom"), std::string::npos)
      << p.a.error().Message();
  // That something does not happen cannot be polled for, so an unwanted retry gets 50 ms to show
  // up in the counter.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(up->Calls(), 1);
}

// With a single caller the failure is returned at once and the question is tried once more in the
// background, which makes two calls.
TEST(ResolverSingleFlight, UnsharedFailureRetriesOnceBehind) {
  auto up = std::make_shared<FakeClient>("up", [](const Message&) -> Result<Message> {
    return lib::runtime::Fail("boom");
  });
  auto r = NewResolverFromParts(Parts({up}));
  ASSERT_FALSE(Await(r->ExchangeContext({}, Query("f.example.", kTypeA))));
  EXPECT_TRUE(Eventually([&] { return up->Calls() == 2; }));
  // The retry fails as well; the pause shows that its failure does not start a third call.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(up->Calls(), 2);
}

// Serves as a fallback IP filter, where a match means that the main servers' answer is not
// accepted.
class AddrIn : public constant::IpMatcher {
 public:
  explicit AddrIn(const char* p) : p_(lib::netip::MustParsePrefix(p)) {}
  bool MatchIp(const Addr& a) const override { return p_.Contains(a); }

 private:
  lib::netip::Prefix p_;
};
// Compares plain text and knows nothing of labels, so the leading dot in the tests' suffixes
// matters: ".lan" matches "nas.lan" but neither "lan" nor "wlan".
class Suffix : public constant::DomainMatcher {
 public:
  explicit Suffix(std::string s) : s_(std::move(s)) {}
  bool MatchDomain(std::string_view d) const override { return d.ends_with(s_); }

 private:
  std::string s_;
};

// Each row gives the servers' behaviour and the question, then the side that must answer and the
// calls each side receives.
TEST(ResolverFallback, DecisionTable) {
  enum class Main { kGood, kMatched, kEmpty, kError };
  struct Case {
    const char* what;
    Main main;
    bool fallback_fails;
    uint16_t type;
    const char* name;
    bool with_fallback;
    // Expected: the answering side ("main", "fallback"), or "" for an error.
    const char* answer;
    int main_calls;
    int fallback_calls;
  };
  // One filtered address is enough to reject a reply, even beside a good one. Once the main answer
  // is rejected, the fallback's outcome counts even if it is an error. The question's type decides
  // whether filters apply: MX gets the same matched addresses as CNAME, yet stays with main.
  const Case cases[] = {
      {"trusted main answer", Main::kGood, false, kTypeA, "a.example.", true, "main", 1, 0},
      {"address matched by the filter", Main::kMatched, false, kTypeA, "a.example.", true, "fallback", 1, 1},
      {"main failed", Main::kError, false, kTypeA, "a.example.", true, "fallback", 1, 1},
      {"main without addresses", Main::kEmpty, false, kTypeA, "a.example.", true, "fallback", 1, 1},
      // The failed exchange is tried once more behind the caller.
      {"worse fallback answer wins", Main::kMatched, true, kTypeA, "a.example.", true, "", 2, 2},
      {"fallback-only domain", Main::kGood, false, kTypeA, "x.only-fallback", true, "fallback", 0, 1},
      {"MX ignores fallback", Main::kMatched, false, lib::dns::kTypeMX, "a.example.", true, "main", 1, 0},
      {"CNAME takes the IP path", Main::kMatched, false, lib::dns::kTypeCNAME, "a.example.", true, "fallback", 1, 1},
      {"filters without fallback servers", Main::kMatched, false, kTypeA, "x.only-fallback", false, "main", 1, 0},
  };
  // Clients and resolver are made anew for each row, so counters and cache start empty although
  // names repeat.
  for (const Case& c : cases) {
    auto main = std::make_shared<FakeClient>("main", [m = c.main](const Message& q) -> Result<Message> {
      switch (m) {
        case Main::kGood: return ReplyTo(q, {"198.51.100.1"});
        case Main::kMatched: return ReplyTo(q, {"198.51.100.1", "10.0.0.1"});
        case Main::kEmpty: return ReplyTo(q, {});
        case Main::kError: return lib::runtime::Fail("main down");
      }
      return lib::runtime::Fail("unreachable");
    });
    auto fb = std::make_shared<FakeClient>("fallback", [fails = c.fallback_fails](const Message& q) -> Result<Message> {
      if (fails) return lib::runtime::Fail("fallback down");
      return ReplyTo(q, {"203.0.113.9"});
    });
    ResolverParts parts = Parts({main});
    // The filters below are set in either case, so the row without fallback servers shows that
    // filters alone change nothing.
    if (c.with_fallback) parts.fallback = {fb};
    parts.fallback_ip_filters = {std::make_shared<AddrIn>("10.0.0.0/8")};
    parts.fallback_domain_filters = {std::make_shared<Suffix>(".only-fallback")};
    auto r = NewResolverFromParts(std::move(parts));
    auto reply = Await(r->ExchangeContext({}, Query(c.name, c.type)));
    if (std::string(c.answer).empty()) {
      EXPECT_FALSE(reply) << c.what;
    } else {
      ASSERT_TRUE(reply) << c.what << ": " << reply.error().Message();
      const bool from_fallback = MsgToIP(*reply) == Addrs{MustParseAddr("203.0.113.9")};
      EXPECT_EQ(from_fallback ? "fallback" : "main", std::string(c.answer)) << c.what;
    }
    EXPECT_TRUE(Eventually([&] { return main->Calls() == c.main_calls && fb->Calls() == c.fallback_calls; }))
        << c.what << ": main " << main->Calls() << ", fallback " << fb->Calls();
  }
}

// Gives its clients for names with the suffix. An empty list means the policy does not apply, and
// the resolver goes on to its main clients.
class FixedPolicy : public DnsPolicy {
 public:
  FixedPolicy(std::string suffix, std::vector<Client> c) : suffix_(std::move(suffix)), clients_(std::move(c)) {}
  std::vector<Client> Match(std::string_view d) const override {
    return d.ends_with(suffix_) ? clients_ : std::vector<Client>{};
  }

 private:
  std::string suffix_;
  std::vector<Client> clients_;
};

TEST(ResolverPolicy, RcodeClientAfterOthersAnswersUncached) {
  auto slow1 = std::make_shared<FakeClient>("slow1");
  auto slow2 = std::make_shared<FakeClient>("slow2");
  // These two are never opened, so a reply can only come from the third client, and the resolver
  // must not wait for the first two.
  slow1->Hold();
  slow2->Hold();
  auto main = std::make_shared<FakeClient>("main");
  auto refused = std::make_shared<RCodeClient>("refused");
  ResolverParts parts = Parts({main});
  // The suffix has no final dot while the question's name has one: the match relies on the
  // resolver dropping that dot before it asks the policy.
  parts.policy = {std::make_shared<FixedPolicy>("blocked.example", std::vector<Client>{slow1, slow2, refused})};
  auto r = NewResolverFromParts(std::move(parts));
  for (int i = 0; i < 2; ++i) {
    auto reply = Await(r->ExchangeContext({}, Query("www.blocked.example.", lib::dns::kTypeMX)));
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->Rcode(), lib::dns::kRcodeRefused);
  }
  // Not cached: both questions went to the policy's clients.
  EXPECT_TRUE(Eventually([&] { return slow1->Calls() == 2 && slow2->Calls() == 2; }));
  EXPECT_EQ(main->Calls(), 0);
  auto other = Await(r->ExchangeContext({}, Query("www.other.example.", lib::dns::kTypeMX)));
  ASSERT_TRUE(other);
  EXPECT_EQ(main->Calls(), 1);
}

TEST(ResolverBatch, ServfailAndRefusedCountAsFailures) {
  // The client itself succeeds here; it is the reply's rcode that makes the batch count it as a
  // failure.
  auto bad = std::make_shared<FakeClient>("bad", [](const Message& q) -> Result<Message> {
    return ReplyTo(q, {}, lib::dns::kRcodeServerFailure);
  });
  auto r = Await(BatchExchange({}, {bad}, Query("x.example.", kTypeA)));
  ASSERT_FALSE(r.reply);
  EXPECT_EQ(r.reply.error().Message(), "all DNS requests failed, first error: server failure: SERVFAIL");
  // Without clients there is no first error to quote, so the message ends early.
  auto none = Await(BatchExchange({}, {}, Query("x.example.", kTypeA)));
  EXPECT_EQ(none.reply.error().Message(), "all DNS requests failed");
}

// Asks for both address families and varies how each half ends. One usable half is enough, and
// with both the IPv4 address comes first.
TEST(ResolverLookupIP, RaceOfTheTwoHalves) {
  enum class Half { kOk, kFail, kSlow };
  struct Case {
    Half a;
    Half aaaa;
    bool ok;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {Half::kOk, Half::kOk, true, {"192.0.2.1", "2001:db8::1"}},
      {Half::kOk, Half::kFail, true, {"192.0.2.1"}},
      {Half::kFail, Half::kOk, true, {"2001:db8::1"}},
      {Half::kOk, Half::kSlow, true, {"192.0.2.1"}},
      {Half::kFail, Half::kSlow, false, {}},
      {Half::kFail, Half::kFail, false, {}},
  };
  for (const Case& c : cases) {
    auto up = std::make_shared<FakeClient>("up", [c](const Message& q) -> Result<Message> {
      const bool v6 = q.Questions()[0].type == kTypeAAAA;
      // A failing half is a reply without addresses, not an error. A slow half is answered
      // normally here; its delay comes from Hold() below.
      if ((v6 ? c.aaaa : c.a) == Half::kFail) return ReplyTo(q, {});
      return ReplyTo(q, {v6 ? "2001:db8::1" : "192.0.2.1"});
    });
    if (c.aaaa == Half::kSlow) up->Hold(kTypeAAAA);
    ResolverParts parts = Parts({up});
    parts.ipv6 = true;  // IPv6 wait 0: 100 ms
    auto r = NewResolverFromParts(std::move(parts));
    auto got = Await(r->LookupIP({}, "host.example"));
    // Releases a held AAAA exchange, and does so before the assertions, which could leave the test
    // early.
    up->Open();
    ASSERT_EQ(got.has_value(), c.ok);
    if (!c.ok) {
      EXPECT_TRUE(Is(got.error(), component::resolver::ErrIPNotFound()));
      continue;
    }
    Addrs want;
    for (const auto& w : c.want) want.push_back(MustParseAddr(w));
    EXPECT_EQ(*got, want);
  }
}

// An address given as the host is its own result, provided its family fits the call. An
// IPv4-mapped IPv6 literal counts as IPv4 and equals the plain IPv4 address.
TEST(ResolverLookupIP, Literals) {
  auto r = NewResolverFromParts(Parts({std::make_shared<FakeClient>("up")}));
  auto v4 = Await(r->LookupIP({}, "192.0.2.8"));
  ASSERT_TRUE(v4);
  EXPECT_EQ(*v4, Addrs{MustParseAddr("192.0.2.8")});
  auto bad = Await(r->LookupIPv6({}, "192.0.2.8"));
  ASSERT_FALSE(bad);
  EXPECT_TRUE(Is(bad.error(), component::resolver::ErrIPVersion()));
  auto mapped = Await(r->LookupIPv4({}, "::ffff:192.0.2.8"));
  ASSERT_TRUE(mapped);
  EXPECT_EQ(*mapped, Addrs{MustParseAddr("192.0.2.8")});
}

TEST(ResolverECH, FirstEchParameter) {
  auto up = std::make_shared<FakeClient>("up", [](const Message& q) -> Result<Message> {
    Message r;
    r.SetReply(q);
    // priority 1, target ".", alpn (key 1) "h2", ech (key 5) = 0xAB 0xCD
    std::vector<uint8_t> rdata = {0, 1, 0, 0, 1, 0, 3, 2, 'h', '2', 0, 5, 0, 2, 0xAB, 0xCD};
    // In the record data each parameter is a two-byte key, a two-byte length and the value. The
    // parser has to skip the 3 bytes of alpn (a length byte and "h2") to arrive at key 5, whose 2
    // bytes are the expected result.
    r.Answer().push_back(Record{q.Questions()[0].name, lib::dns::kTypeHTTPS, lib::dns::kClassIN, 60, rdata});
    return r;
  });
  auto r = NewResolverFromParts(Parts({up}));
  auto ech = Await(r->ResolveECH({}, "svc.example"));
  ASSERT_TRUE(ech) << ech.error().Message();
  EXPECT_EQ(*ech, (std::vector<uint8_t>{0xAB, 0xCD}));
  auto none = NewResolverFromParts(Parts({std::make_shared<FakeClient>("up", [](const Message& q) -> Result<Message> {
    return ReplyTo(q, {});
  })}));
  EXPECT_EQ(Await(none->ResolveECH({}, "svc.example")).error().Message(), "no ECH config found in DNS records");
}

// Clients are compared as pointers below, so equality means one shared client and not merely equal
// settings.
TEST(NewResolver, SharesEqualServersAndBuildsResolvers) {
  NameServer a;
  a.Net = "udp";
  a.Addr = "127.0.0.1:53";
  a.Params = {{"x", "1"}, {"y", "2"}};
  NameServer a_again = a;
  // Differs from a in this one flag, which must be enough to get a client of its own.
  NameServer h3 = a;
  h3.PreferH3 = true;
  Config cfg;
  cfg.NameServer = {a, h3};
  cfg.Fallback = {a_again};
  cfg.DirectNameServer = {a_again};
  // The entry with the malformed pattern yields no policy and does not stop the others from being
  // built.
  cfg.NameServerPolicy = {Policy{"+.corp.example", nullptr, {a}}, Policy{"bad..pattern", nullptr, {a}},
                          Policy{"", std::make_shared<Suffix>(".lan"), {h3}},
                          Policy{"x.example", nullptr, {h3}}};
  cfg.DirectFollowPolicy = true;
  auto rs = NewResolver(cfg);
  ASSERT_TRUE(rs->Main());
  // True here, with servers configured, and false at the end for an empty Config, so the name must
  // not be read as a sign of a broken resolver.
  EXPECT_TRUE(rs->Invalid());
  EXPECT_FALSE(rs->ProxyResolver());
  ASSERT_TRUE(rs->DirectResolver());
  const auto& m = rs->Main()->Main();
  ASSERT_EQ(m.size(), 2u);
  EXPECT_NE(m[0], m[1]);
  EXPECT_EQ(rs->Main()->FallbackClients().at(0), m[0]);
  EXPECT_EQ(rs->DirectResolver()->Main().at(0), m[0]);
  ASSERT_TRUE(rs->Main()->Policies());
  // trie, matcher, trie: runs of domain entries merge into one trie each.
  ASSERT_EQ(rs->Main()->Policies()->size(), 3u);
  EXPECT_EQ(rs->DirectResolver()->Policies(), rs->Main()->Policies());
  EXPECT_EQ((*rs->Main()->Policies())[0]->Match("a.corp.example"), std::vector<Client>{m[0]});
  EXPECT_EQ((*rs->Main()->Policies())[1]->Match("nas.lan"), std::vector<Client>{m[1]});
  // This name belongs to the entry after the matcher. Had the domain entries been merged across
  // it, the first trie would know the name and the configured order would be lost.
  EXPECT_TRUE((*rs->Main()->Policies())[0]->Match("x.example").empty());
  ASSERT_TRUE(rs->Main()->DefaultResolver());
  EXPECT_FALSE(rs->Main()->DefaultResolver()->Invalid());

  EXPECT_FALSE(NewResolver(Config{})->Invalid());
}

}  // namespace
}  // namespace tarvok::dns

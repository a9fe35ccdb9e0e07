/*
 * Sends queries through the handler chain of an enhancer and a resolver, and checks the replies,
 * the type left in the context and how many questions reach a scripted upstream. The fixture
 * stores a hosts table in the process-wide DefaultHosts; Make then builds resolver, enhancer and
 * handler from the current upstream and clock, and Ask puts one query through that handler. A test
 * that wants other upstream replies must therefore replace the upstream before it calls Make. The
 * final test compares replies taken straight from the cache with those of the full chain, byte for
 * byte.
 */
#include "dns/middleware.h"

#include "component/resolver/hosts_table.h"
#include "dns/server.h"
#include "dns/testing_test.h"

namespace tarvok::dns {
namespace {

using namespace testing;
using component::resolver::HostValue;
using constant::DNSMode;
using lib::dns::kTypeA;
using lib::dns::kTypeAAAA;
using lib::dns::kTypeCNAME;

// Turns a coroutine into a plain call: it runs on an executor of the shared runtime, and the test
// goes on with its result.
template <typename T>
T Await(Awaitable<T> a) {
  return RunOn(SharedRuntime().Next(), std::move(a));
}

// Time that stands still until a test adds to secs, so expiry can be checked without sleeping.
struct FakeClock {
  std::shared_ptr<std::atomic<int64_t>> secs = std::make_shared<std::atomic<int64_t>>(1'700'000'000);
  CacheClock Fn() const {
    // The lambda holds its own reference to the counter, so it stays valid after the FakeClock is
    // gone and still sees later steps.
    return [s = secs] { return CacheTime(std::chrono::seconds(s->load())); };
  }
};

class Chain : public ::testing::Test {
 protected:
  void SetUp() override {
    component::trie::DomainTrie<HostValue> t;
    // Resolving a.example takes two steps through the table: first to b.example, then to that
    // entry's addresses, one of each family.
    ASSERT_TRUE(t.Insert("a.example", *component::resolver::NewHostValueByDomain("b.example")));
    ASSERT_TRUE(t.Insert("b.example", *component::resolver::NewHostValueByIPs(
                                          {MustParseAddr("192.0.2.2"), MustParseAddr("2001:db8::2")})));
    ASSERT_TRUE(t.Insert("v4only.example", *component::resolver::NewHostValueByIPs({MustParseAddr("192.0.2.4")})));
    ASSERT_TRUE(t.Insert("alias.example", *component::resolver::NewHostValueByDomain("c.upstream")));
    // These two aliases name each other, so following them never reaches an address.
    ASSERT_TRUE(t.Insert("loop1.example", *component::resolver::NewHostValueByDomain("loop2.example")));
    ASSERT_TRUE(t.Insert("loop2.example", *component::resolver::NewHostValueByDomain("loop1.example")));
    component::resolver::DefaultHosts.Store(std::make_shared<const component::resolver::Hosts>(std::move(t)));
  }
  // DefaultHosts outlives the fixture; without this the table would leak into tests that run later
  // in the process.
  void TearDown() override { component::resolver::DefaultHosts.Store(nullptr); }

  // A chain over one scripted upstream.
  Handler Make(DNSMode mode, bool ipv6 = true, bool use_hosts = true) {
    ResolverParts p;
    p.ipv6 = ipv6;
    // The upstream is read here, once per call: assigning up afterwards does not change a chain
    // already made.
    p.main = {up};
    resolver = NewResolverFromParts(std::move(p));
    std::shared_ptr<component::fakeip::Pool> pool, pool6;
    if (mode == DNSMode::kDNSFakeIP) {
      pool = *component::fakeip::New(lib::netip::MustParsePrefix("198.18.0.0/16"), 1000, false);
      // Without IPv6 pool6 stays null, and the enhancer has no addresses to invent for AAAA
      // questions.
      if (ipv6) pool6 = *component::fakeip::New(lib::netip::MustParsePrefix("fc00::/64"), 1000, false);
    }
    auto skipper = std::make_shared<component::fakeip::Skipper>();
    skipper->Host.push_back(std::make_shared<SkipSuffix>());
    // Resolver and enhancer are kept as members so that a test can question them directly, or
    // build a probe on the same pair the handler uses.
    enhancer = NewEnhancer(ipv6, mode, pool, pool6, skipper, use_hosts, clock.Fn());
    return NewHandler(resolver, enhancer);
  }

  Result<Message> Ask(const Handler& h, const char* name, uint16_t type, std::string* tp = nullptr) {
    // Each query gets a context of its own, so the type read below was set by this query and not
    // by an earlier one.
    auto ctx = std::make_shared<context::DNSContext>(Context());
    auto r = Await(h(ctx, Message::NewQuery(name, type, 0x5150)));
    if (tp) *tp = ctx->Type();
    return r;
  }

  class SkipSuffix : public constant::DomainMatcher {
   public:
    // The name is expected without its closing dot: "nas.skip" matches, "nas.skip." would not.
    bool MatchDomain(std::string_view d) const override { return d.ends_with(".skip"); }
  };

  FakeClock clock;
  // Answers an AAAA question with an IPv6 address and any other type, MX included, with an IPv4
  // one; the call count matters more to most checks than the content.
  std::shared_ptr<FakeClient> up = std::make_shared<FakeClient>("up", [](const Message& q) -> Result<Message> {
    return ReplyTo(q, {q.Questions()[0].type == kTypeAAAA ? "2001:db8::99" : "203.0.113.99"});
  });
  std::shared_ptr<Resolver> resolver;
  std::shared_ptr<ResolverEnhancer> enhancer;
};

TEST_F(Chain, HostsAnswersAndAliases) {
  auto h = Make(DNSMode::kDNSNormal);
  std::string tp;
  auto a = Ask(h, "a.example.", kTypeA, &tp);
  ASSERT_TRUE(a);
  EXPECT_EQ(tp, "host");
  EXPECT_EQ(a->Id(), 0x5150);
  EXPECT_TRUE(a->Authoritative());
  ASSERT_EQ(a->Answer().size(), 1u);
  // The address is that of b.example, but the record carries the name that was asked, and no CNAME
  // precedes it.
  EXPECT_EQ(a->Answer()[0].name, "a.example.");
  EXPECT_EQ(a->Answer()[0].ttl, 10u);
  EXPECT_EQ(a->Answer()[0].Address(), MustParseAddr("192.0.2.2"));

  auto aaaa = Ask(h, "a.example.", kTypeAAAA);
  ASSERT_TRUE(aaaa);
  ASSERT_EQ(aaaa->Answer().size(), 1u);
  EXPECT_EQ(aaaa->Answer()[0].Address(), MustParseAddr("2001:db8::2"));

  // Asked for the CNAME itself, the table gives the alias's direct target instead of walking on to
  // the addresses.
  auto cname = Ask(h, "a.example.", kTypeCNAME);
  ASSERT_TRUE(cname);
  ASSERT_EQ(cname->Answer().size(), 1u);
  EXPECT_EQ(cname->Answer()[0].Target(), "b.example.");

  // A name the table knows, but not in this family, gets an empty success. Passing it upstream
  // could return an address that contradicts the table.
  auto none = Ask(h, "v4only.example.", kTypeAAAA);
  ASSERT_TRUE(none);
  EXPECT_EQ(none->Rcode(), lib::dns::kRcodeSuccess);
  EXPECT_TRUE(none->Answer().empty());
  // Covers the four questions so far: the table alone answered them.
  EXPECT_EQ(up->Calls(), 0);

  // An alias whose target the table lacks: the target is asked upstream and
  // answered under the alias's id and question, behind a CNAME.
  auto up_alias = Ask(h, "alias.example.", kTypeA);
  ASSERT_TRUE(up_alias);
  EXPECT_EQ(up_alias->Id(), 0x5150);
  EXPECT_EQ(up_alias->Questions()[0].name, "alias.example.");
  ASSERT_EQ(up_alias->Answer().size(), 2u);
  EXPECT_EQ(up_alias->Answer()[0].type, kTypeCNAME);
  EXPECT_EQ(up_alias->Answer()[0].name, "alias.example.");
  EXPECT_EQ(up_alias->Answer()[0].Target(), "c.upstream.");
  EXPECT_EQ(up_alias->Answer()[1].name, "c.upstream.");
  EXPECT_EQ(up->Seen().back().Questions()[0].name, "c.upstream.");

  // A loop ends the walk; the question goes upstream as it is.
  auto loop = Ask(h, "loop1.example.", kTypeA);
  ASSERT_TRUE(loop);
  EXPECT_EQ(up->Seen().back().Questions()[0].name, "loop1.example.");
}

TEST_F(Chain, FakeIPMode) {
  auto h = Make(DNSMode::kDNSFakeIP);
  std::string tp;
  auto a = Ask(h, "www.example.", kTypeA, &tp);
  ASSERT_TRUE(a);
  EXPECT_EQ(tp, "fakeip");
  ASSERT_EQ(a->Answer().size(), 1u);
  EXPECT_EQ(a->Answer()[0].ttl, 1u);
  const auto fake = *a->Answer()[0].Address();
  // The first address a new pool of this prefix hands out; PatchFromCarriesState relies on the
  // same value.
  EXPECT_EQ(fake, MustParseAddr("198.18.0.4"));
  EXPECT_TRUE(enhancer->IsFakeIP(fake));
  EXPECT_EQ(enhancer->FindHostByIP(fake), "www.example");

  auto a6 = Ask(h, "www.example.", kTypeAAAA);
  ASSERT_TRUE(a6);
  const auto fake6 = *a6->Answer()[0].Address();
  // Each family's own pool decides.
  EXPECT_TRUE(enhancer->IsFakeIP(fake6));
  // Outside fc00::/64, whose fourth group must be zero and whose first must be fc00.
  EXPECT_FALSE(enhancer->IsFakeIP(MustParseAddr("fc01::5")));
  // The last address of the /64, with all 64 host bits set.
  EXPECT_TRUE(enhancer->IsFakeBroadcastIP(MustParseAddr("fc00::ffff:ffff:ffff:ffff")));
  EXPECT_FALSE(enhancer->IsFakeIP(MustParseAddr("198.18.0.1")));
  EXPECT_FALSE(enhancer->IsFakeIP(MustParseAddr("198.18.255.255")));
  EXPECT_EQ(enhancer->FindHostByIP(fake6), "www.example");

  // These records can carry address hints, which would let a client go around the fake address, so
  // the reply is empty and upstream is not asked.
  for (uint16_t t : {lib::dns::kTypeHTTPS, lib::dns::kTypeSVCB}) {
    auto r = Ask(h, "www.example.", t);
    ASSERT_TRUE(r);
    EXPECT_TRUE(r->Answer().empty());
  }
  EXPECT_EQ(up->Calls(), 0);
  // Two ways past the fake pool, one upstream call each: a name the skipper matches, and a type
  // that is not an address question.
  ASSERT_TRUE(Ask(h, "nas.skip.", kTypeA));
  ASSERT_TRUE(Ask(h, "www.example.", lib::dns::kTypeMX));
  EXPECT_EQ(up->Calls(), 2);
}

TEST_F(Chain, FakeIPWithoutIPv6) {
  auto h = Make(DNSMode::kDNSFakeIP, false);
  auto r = Ask(h, "www.example.", kTypeAAAA);
  ASSERT_TRUE(r);
  // With no IPv6 pool the AAAA reply is empty; a real address from upstream would bypass the fake
  // IPv4 one.
  EXPECT_TRUE(r->Answer().empty());
  EXPECT_EQ(up->Calls(), 0);
}

TEST_F(Chain, MappingHoldsUntilTheTTL) {
  // Replaced before Make, which copies the pointer into the resolver's parts.
  up = std::make_shared<FakeClient>("up", [](const Message& q) -> Result<Message> {
    Message r = ReplyTo(q, {"203.0.113.5"}, 0, 0);
    r.Answer().push_back(*Record::A(q.Questions()[0].name, 30, MustParseAddr("127.0.0.1")));
    r.Answer().push_back(*Record::A(q.Questions()[0].name, 30, MustParseAddr("169.254.1.1")));
    r.Answer().push_back(*Record::A(q.Questions()[0].name, 30, MustParseAddr("203.0.113.6")));
    return r;
  });
  auto h = Make(DNSMode::kDNSRedirHost);
  ASSERT_TRUE(Ask(h, "map.example.", kTypeA));
  EXPECT_EQ(enhancer->FindHostByIP(MustParseAddr("203.0.113.5")), "map.example");
  // Loopback and link-local answers are left out of the mapping although their TTL of 30 has not
  // run out.
  EXPECT_FALSE(enhancer->FindHostByIP(MustParseAddr("127.0.0.1")));
  EXPECT_FALSE(enhancer->FindHostByIP(MustParseAddr("169.254.1.1")));
  // TTL 0 counts as one second.
  clock.secs->fetch_add(1);
  EXPECT_FALSE(enhancer->FindHostByIP(MustParseAddr("203.0.113.5")));
  EXPECT_EQ(enhancer->FindHostByIP(MustParseAddr("203.0.113.6")), "map.example");
  // 31 seconds have now passed in total, beyond the 30 of the last record.
  clock.secs->fetch_add(30);
  EXPECT_FALSE(enhancer->FindHostByIP(MustParseAddr("203.0.113.6")));
}

TEST_F(Chain, ResolverHandlerAndIPv6Off) {
  auto h = Make(DNSMode::kDNSNormal, false, false);
  std::string tp;
  auto r = Ask(h, "x.example.", kTypeAAAA, &tp);
  ASSERT_TRUE(r);
  // The type says the resolver's handler took the question, even though its reply is empty and
  // upstream saw nothing.
  EXPECT_EQ(tp, "raw");
  EXPECT_TRUE(r->Answer().empty());
  EXPECT_EQ(up->Calls(), 0);
  auto a = Ask(h, "a.example.", kTypeA);  // hosts off: upstream answers
  ASSERT_TRUE(a);
  EXPECT_EQ(a->Id(), 0x5150);
  EXPECT_TRUE(a->Authoritative());
  EXPECT_EQ(MsgToIP(*a), Addrs{MustParseAddr("203.0.113.99")});
}

TEST_F(Chain, PatchFromCarriesState) {
  auto h = Make(DNSMode::kDNSFakeIP);
  ASSERT_TRUE(Ask(h, "kept.example.", kTypeA));
  // Holds the old enhancer, and with it the pool that knows kept.example.
  auto old = enhancer;
  auto pool = *component::fakeip::New(lib::netip::MustParsePrefix("198.18.0.0/16"), 1000, false);
  auto fresh = NewEnhancer(true, DNSMode::kDNSFakeIP, pool, nullptr, nullptr, false);
  // The new pool has handed out nothing, so the lookup below can succeed only through state taken
  // from the old enhancer.
  fresh->PatchFrom(*old);
  EXPECT_EQ(fresh->FindHostByIP(MustParseAddr("198.18.0.4")), "kept.example");
  // Outside fake-IP mode the enhancer exposes no pool, even when it is given one.
  EXPECT_FALSE(NewEnhancer(true, DNSMode::kDNSNormal, pool, nullptr, nullptr, false)->Pool());
}

TEST(ServiceTest, RefusesRequestsWithoutQuestion) {
  // This handler would succeed, so the failure below must come from the service's own check before
  // it is called.
  auto s = NewService([](DNSCtx, Message) -> Awaitable<Result<Message>> { co_return Message(); });
  auto r = Await(s->ServeMsg({}, Message()));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "at least one question is required");
}

}  // namespace
}  // namespace tarvok::dns

namespace tarvok::dns {
namespace {

using namespace testing;
using constant::DNSMode;

// The probe answers only what the chain would hand to the resolver's cache,
// and then with the chain's very bytes.
TEST_F(Chain, ProbeGivesTheChainsBytesOrNothing) {
  struct Mode {
    DNSMode mode;
    bool ipv6;
    bool use_hosts;
  };
  const Mode modes[] = {{DNSMode::kDNSNormal, true, true},
                        {DNSMode::kDNSNormal, false, false},
                        {DNSMode::kDNSFakeIP, true, true},
                        {DNSMode::kDNSFakeIP, true, false},
                        {DNSMode::kDNSRedirHost, true, false}};
  // Three names from the hosts table, one known only upstream, and one the skipper keeps out of
  // the fake pool.
  const char* names[] = {"a.example.", "b.example.", "v4only.example.", "up.example.", "x.skip."};
  const uint16_t types[] = {lib::dns::kTypeA, lib::dns::kTypeAAAA, lib::dns::kTypeCNAME,
                            lib::dns::kTypeTXT, lib::dns::kTypeHTTPS};
  int hits = 0;
  int misses = 0;
  for (const Mode& m : modes) {
    auto handler = Make(m.mode, m.ipv6, m.use_hosts);
    auto chain = NewService(handler);
    // Both services share one handler and so one cache; only this one has the probe. It must be
    // built after Make, which replaces resolver and enhancer.
    auto probed = NewService(handler, NewProbe(resolver, enhancer));
    for (const char* name : names) {
      for (uint16_t type : types) {
        SCOPED_TRACE(::testing::Message()
                     << static_cast<int>(m.mode) << " ipv6 " << m.ipv6 << " hosts " << m.use_hosts
                     << " " << name << " " << type);
        Message request = Message::NewQuery(name, type, 0x7171);
        request.SetCheckingDisabled(true);
        // The same 1232 bytes are passed to AnswerQuery as its limit.
        request.SetEdns(1232);
        const auto datagram = *request.Pack();
        // Through the chain once, to fill the cache where it would be filled.
        ASSERT_TRUE(Await(AnswerQuery({}, chain, request, 1232)));
        lib::dns::PlainQuery plain;
        std::vector<uint8_t> fast;
        const bool hit = AnswerCachedQuery(*probed, datagram, plain, fast);
        auto slow = Await(AnswerQuery({}, chain, request, 1232));
        ASSERT_TRUE(slow);
        if (hit && fast != *slow) {
          // Both replies age their TTLs by whole seconds of the clock: a
          // second that turns between the two reads shows in the TTL bytes.
          fast.clear();
          ASSERT_TRUE(AnswerCachedQuery(*probed, datagram, plain, fast));
          slow = Await(AnswerQuery({}, chain, request, 1232));
          ASSERT_TRUE(slow);
        }
        if (hit) {
          EXPECT_EQ(fast, *slow);
        }
        // Whether the chain itself answers with the cache's stored bytes.
        auto ctx = std::make_shared<context::DNSContext>(Context());
        // Asks the chain to hand over stored bytes when it has them; a probe hit must coincide
        // exactly with such a reply.
        ctx->SetWantWire(true);
        auto reply = Await(handler(ctx, request));
        EXPECT_EQ(hit, reply && ctx->Wire().has_value());
        ++(hit ? hits : misses);
      }
    }
  }
  // There are 5 x 5 x 5 = 125 combinations. The two floors keep the test from passing with a probe
  // that always declines or always answers.
  EXPECT_GT(hits, 10);
  EXPECT_GT(misses, 10);
}

}  // namespace
}  // namespace tarvok::dns

/*
 * Tests the fake-IP pool, its memory store and the skipper through concrete prefixes whose
 * addresses can be worked out by hand. Pools come from MustNew and are driven by Lookup and
 * LookBack, so the expected addresses follow from the order of lookups. Persistence is tested by
 * building a second pool over the same in-memory FakeTable, which stands for a restart. The table
 * provider is global, so the PersistentPool fixture installs it before each of its tests and
 * clears it afterwards.
 */
#include "component/fakeip/pool.h"
#include "component/fakeip/store.h"

#include <map>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace tarvok::component::fakeip {
namespace {

using lib::netip::MustParseAddr;
using lib::netip::MustParsePrefix;

// Asks for a memory store of 1000 entries, a number MemoryStoreHoldsTheWholePool relies on. A
// failure is recorded but does not stop the test, and the caller then gets a null pool.
std::shared_ptr<Pool> MustNew(std::string_view prefix, bool persistence = false) {
  auto p = New(MustParsePrefix(prefix), 1000, persistence);
  EXPECT_TRUE(p) << prefix;
  return p ? *p : nullptr;
}

TEST(FakeIPPool, SlashSixteenLayout) {
  auto pool = MustNew("198.18.0.1/16");
  EXPECT_EQ(pool->Gateway(), MustParseAddr("198.18.0.1"));
  EXPECT_EQ(pool->Broadcast(), MustParseAddr("198.18.255.255"));
  EXPECT_EQ(pool->IPNet().String(), "198.18.0.1/16");
  EXPECT_EQ(pool->Lookup("a.example"), MustParseAddr("198.18.0.4"));
  EXPECT_EQ(pool->Lookup("b.example"), MustParseAddr("198.18.0.5"));
  EXPECT_EQ(pool->Lookup("a.example"), MustParseAddr("198.18.0.4"));
  EXPECT_EQ(pool->LookBack(MustParseAddr("198.18.0.5")), "b.example");
  EXPECT_FALSE(pool->LookBack(MustParseAddr("198.18.0.2")));
}

// The bound on each side of validity: a /29 has network + 4 to network + 6 to hand out, while in a
// /30 network + 4 already lies outside. IPv6 has the same three host bits at /125.
TEST(FakeIPPool, PrefixValidity) {
  struct Case {
    const char* prefix;
    bool ok;
  };
  for (const Case& c : {Case{"10.0.0.0/29", true}, Case{"10.0.0.0/30", false},
                        Case{"10.0.0.0/32", false}, Case{"fd00::/125", true},
                        Case{"fd00::/126", false}}) {
    auto p = New(MustParsePrefix(c.prefix), 1000, false);
    EXPECT_EQ(p.has_value(), c.ok) << c.prefix;
    if (!p) {
      EXPECT_EQ(p.error().Message(), "ipnet don't have valid ip");
    }
  }
  EXPECT_FALSE(New(lib::netip::Prefix(), 1000, false));
}

// Only .4, .5 and .6 can be handed out, since .7 is the last address. The step from .6 reaches .7,
// which turns the offset back to .4 and starts the eviction of earlier names.
TEST(FakeIPPool, SlashTwentyNineWrapsToFirst) {
  auto pool = MustNew("10.0.0.0/29");
  EXPECT_EQ(pool->Lookup("n1"), MustParseAddr("10.0.0.4"));
  EXPECT_EQ(pool->Lookup("n2"), MustParseAddr("10.0.0.5"));
  EXPECT_EQ(pool->Lookup("n3"), MustParseAddr("10.0.0.6"));
  // The fourth name takes over the oldest address.
  EXPECT_EQ(pool->Lookup("n4"), MustParseAddr("10.0.0.4"));
  EXPECT_EQ(pool->LookBack(MustParseAddr("10.0.0.4")), "n4");
  // n1 lost its address: its next lookup takes the next one in turn.
  EXPECT_EQ(pool->Lookup("n1"), MustParseAddr("10.0.0.5"));
  EXPECT_EQ(pool->LookBack(MustParseAddr("10.0.0.5")), "n1");
  // A repeated lookup neither moves the offset nor renews an entry; n4 keeps .4 because the offset
  // has only reached .5 since.
  EXPECT_EQ(pool->Lookup("n4"), MustParseAddr("10.0.0.4"));
}

// The address is stored under the lower-case name, so LookBack returns that and not the spelling
// first asked for. After the flush the numbering starts again at network + 4.
TEST(FakeIPPool, FoldsCaseAndFlushes) {
  auto pool = MustNew("fd00::/120");
  const Addr a = pool->Lookup("WWW.Example.COM");
  EXPECT_EQ(a, MustParseAddr("fd00::4"));
  EXPECT_EQ(pool->Lookup("www.example.com"), a);
  EXPECT_EQ(pool->LookBack(a), "www.example.com");
  EXPECT_EQ(pool->Lookup("other"), MustParseAddr("fd00::5"));
  ASSERT_TRUE(pool->FlushFakeIP());
  EXPECT_FALSE(pool->LookBack(a));
  EXPECT_EQ(pool->Lookup("third"), MustParseAddr("fd00::4"));
}

TEST(FakeIPPool, MemoryStoreHoldsTheWholePool) {
  // The caller asks for 1000 entries; a /20 hands out 4091 addresses, and
  // every one of them must still lead back to its name.
  auto pool = MustNew("10.1.0.0/20");
  auto* mem = dynamic_cast<MemoryStore*>(&pool->StoreForTest());
  ASSERT_NE(mem, nullptr);
  // A /20 has 4096 addresses, less the 5 that are never handed out; this exceeds the 1000 asked
  // for and so decides the size.
  EXPECT_EQ(mem->Size(), 4091);
  for (int i = 0; i < 4091; ++i) pool->Lookup(fmt::format("h{}", i));
  EXPECT_EQ(pool->LookBack(MustParseAddr("10.1.0.4")), "h0");
  EXPECT_EQ(pool->Lookup("h0"), MustParseAddr("10.1.0.4"));

  // A /16 gives 65536 - 5 = 65531, a /8 is cut to the maximum, and a /29 needs only 3, so the
  // requested 1000 stands.
  EXPECT_EQ(dynamic_cast<MemoryStore*>(&MustNew("198.18.0.0/16")->StoreForTest())->Size(), 65531);
  EXPECT_EQ(dynamic_cast<MemoryStore*>(&MustNew("10.0.0.0/8")->StoreForTest())->Size(),
            kMaxMemoryStoreSize);
  EXPECT_EQ(dynamic_cast<MemoryStore*>(&MustNew("10.0.0.0/29")->StoreForTest())->Size(), 1000);
}

// An address whose name has since moved to another address: deleting the
// old address must not take the name's new entry with it.
TEST(MemoryStore, DelByIPKeepsANameThatMovedOn) {
  MemoryStore store(16);
  const Addr old_ip = MustParseAddr("198.18.0.4");
  const Addr new_ip = MustParseAddr("198.18.0.9");
  store.PutByIP(old_ip, "moved.example");
  store.PutByHost("moved.example", old_ip);
  store.PutByIP(new_ip, "moved.example");
  store.PutByHost("moved.example", new_ip);
  // By now the old address still names moved.example, but the name points to the new address.
  // Deletion has to compare the two before it touches the name's entry.
  store.DelByIP(old_ip);
  EXPECT_FALSE(store.Exist(old_ip));
  EXPECT_EQ(store.GetByHost("moved.example"), new_ip);
  EXPECT_EQ(store.GetByIP(new_ip), "moved.example");
  // While the name still points here, both entries go.
  store.DelByIP(new_ip);
  EXPECT_EQ(store.GetByHost("moved.example"), std::nullopt);
  EXPECT_FALSE(store.Exist(new_ip));
}

// The fresh pool has handed out nothing itself, so both answers can only come from the copied
// table.
TEST(FakeIPPool, CloneFromCopiesMemoryTable) {
  auto old_pool = MustNew("10.0.0.0/24");
  const Addr a = old_pool->Lookup("kept.example");
  auto fresh = MustNew("10.0.0.0/24");
  fresh->CloneFrom(*old_pool);
  EXPECT_EQ(fresh->LookBack(a), "kept.example");
  EXPECT_EQ(fresh->Lookup("kept.example"), a);
}

// The cache file's table, kept in memory.
class FakeTable : public FakeIpTable {
 public:
  std::optional<Addr> GetByHost(const std::string& host) override {
    auto it = by_host.find(host);
    if (it == by_host.end()) return std::nullopt;
    return it->second;
  }
  void PutByHost(const std::string& host, const Addr& ip) override { by_host[host] = ip; }
  std::optional<std::string> GetByIP(const Addr& ip) override {
    auto it = by_ip.find(ip);
    if (it == by_ip.end()) return std::nullopt;
    return it->second;
  }
  void PutByIP(const Addr& ip, const std::string& host) override { by_ip[ip] = host; }
  void DelByIP(const Addr& ip) override {
    auto it = by_ip.find(ip);
    if (it == by_ip.end()) return;
    // Dropping the name as well is what lets CycleAndUnsavedState see that b lost its address.
    by_host.erase(it->second);
    by_ip.erase(it);
  }
  Status FlushFakeIP() override {
    ++flushes;
    by_host.clear();
    by_ip.clear();
    return {};
  }
  std::map<std::string, Addr> by_host;
  std::map<Addr, std::string> by_ip;
  int flushes = 0;
};

// Serves one shared table to every IPv4 pool made during a test, so a later pool finds what an
// earlier one stored. IPv6 pools get no table.
class PersistentPool : public ::testing::Test {
 protected:
  void SetUp() override {
    SetFakeIpTableProvider([t = table](bool ipv6) -> std::shared_ptr<FakeIpTable> {
      return ipv6 ? nullptr : t;
    });
  }
  // Without this the provider would keep answering in later tests, and
  // PersistentWithoutCacheFileRemembersNothing would find a table.
  void TearDown() override { SetFakeIpTableProvider(nullptr); }
  std::shared_ptr<FakeTable> table = std::make_shared<FakeTable>();
};

// "one" and "two" take .4 and .5, and .5 is saved as the offset. The second pool therefore gives
// .6 to a new name and still knows "one", without a flush.
TEST_F(PersistentPool, ContinuesAfterSavedOffset) {
  auto pool = MustNew("10.0.0.0/24", true);
  const Addr a = pool->Lookup("one");
  pool->Lookup("two");
  pool->StoreState();
  EXPECT_EQ(table->by_host.count(std::string(kCycleKey)), 0u);

  auto again = MustNew("10.0.0.0/24", true);
  EXPECT_EQ(again->Offset(), MustParseAddr("10.0.0.5"));
  EXPECT_EQ(again->Lookup("one"), a);
  EXPECT_EQ(again->Lookup("three"), MustParseAddr("10.0.0.6"));
  EXPECT_EQ(table->flushes, 0);
}

TEST_F(PersistentPool, RangeChangeStartsFresh) {
  auto pool = MustNew("10.0.0.0/24", true);
  pool->Lookup("one");
  pool->StoreState();
  auto moved = MustNew("10.9.0.0/24", true);
  EXPECT_EQ(table->flushes, 1);
  EXPECT_FALSE(table->GetByHost("one"));
  EXPECT_EQ(moved->Lookup("one"), MustParseAddr("10.9.0.4"));
}

TEST_F(PersistentPool, CycleAndUnsavedState) {
  auto pool = MustNew("10.0.0.0/29", true);
  // a, b and c fill .4 to .6, and d wraps round to take .4 from a. The saved state is thus offset
  // .4 with the cycle key present.
  for (const char* n : {"a", "b", "c", "d"}) pool->Lookup(n);
  pool->StoreState();
  EXPECT_EQ(table->by_host.count(std::string(kCycleKey)), 1u);
  auto again = MustNew("10.0.0.0/29", true);
  // Still cycling: the next name takes over the next address from its owner.
  EXPECT_EQ(again->Lookup("e"), MustParseAddr("10.0.0.5"));
  EXPECT_FALSE(table->GetByHost("b"));

  // A table that knows the first address but has no saved offset is stale.
  table->by_host.erase(std::string(kOffsetKey));
  table->by_host.erase(std::string(kCycleKey));
  // The pool itself is discarded; making it is enough, because New restores at once. The table
  // still holds d at the first address, which triggers the flush.
  MustNew("10.0.0.0/29", true);
  EXPECT_EQ(table->flushes, 1);
}

// With no table behind the store nothing written is found again, so the same name gets a new
// address each time. Lookup still answers instead of failing.
TEST(FakeIPPool, PersistentWithoutCacheFileRemembersNothing) {
  auto pool = MustNew("10.0.0.0/24", true);
  EXPECT_EQ(pool->Lookup("x"), MustParseAddr("10.0.0.4"));
  EXPECT_EQ(pool->Lookup("x"), MustParseAddr("10.0.0.5"));
  EXPECT_FALSE(pool->LookBack(MustParseAddr("10.0.0.4")));
}

class Suffix : public constant::DomainMatcher {
 public:
  explicit Suffix(std::string s) : s_(std::move(s)) {}
  bool MatchDomain(std::string_view d) const override { return d.ends_with(s_); }

 private:
  std::string s_;
};

// Covers both modes with a hit, a miss and an empty matcher list. The last two cases show the
// empty list: nothing matches, so a blacklist skips nothing and a whitelist skips the name.
TEST(FakeIPSkipper, Modes) {
  using constant::FilterMode;
  const auto lan = std::make_shared<Suffix>(".lan");
  struct Case {
    FilterMode mode;
    bool with_matcher;
    const char* name;
    bool skipped;
  };
  const Case cases[] = {
      {FilterMode::kFilterBlackList, true, "nas.lan", true},
      {FilterMode::kFilterBlackList, true, "example.com", false},
      {FilterMode::kFilterWhiteList, true, "nas.lan", false},
      {FilterMode::kFilterWhiteList, true, "example.com", true},
      {FilterMode::kFilterBlackList, false, "example.com", false},
      {FilterMode::kFilterWhiteList, false, "example.com", true},
  };
  for (const Case& c : cases) {
    Skipper s;
    s.Mode = c.mode;
    if (c.with_matcher) s.Host.push_back(lan);
    EXPECT_EQ(s.ShouldSkipped(c.name), c.skipped) << c.name;
  }
}

}  // namespace
}  // namespace tarvok::component::fakeip

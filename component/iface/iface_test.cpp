/*
 * Checks interface lookup, address picking and the caching of the interface table against a
 * made-up listing. The fixture installs FakeTable as the lister and resets its counters, so each
 * test can tell from g_loads how often the table was really read. A gated variant holds a load
 * open to show that concurrent callers share it. Mask conversion is tested on plain values, and
 * the last test runs outside the fixture, against the machine's own interfaces.
 */
#include "component/iface/iface.h"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

namespace tarvok::component::iface {
namespace {

using detail::SystemAddress;
using detail::SystemInterface;
using lib::netip::Addr;
using lib::netip::MustParseAddr;
using lib::netip::MustParsePrefix;
using lib::netip::Prefix;

SystemAddress Net(std::string_view ip, std::vector<uint8_t> mask) {
  return SystemAddress{MustParseAddr(ip), std::move(mask), true};
}
// No mask and is_network false: the entry takes the single-address path and ends up as a
// full-length prefix.
SystemAddress Bare(std::string_view ip) { return SystemAddress{MustParseAddr(ip), {}, false}; }

// Sets the leading bits, highest bit of each byte first: 15 fills byte 0 and seven bits of byte 1,
// giving {255, 254, 0, 0}. bits must not exceed 32, or the write runs past the vector.
std::vector<uint8_t> Mask4(int bits) {
  std::vector<uint8_t> m(4, 0);
  for (int i = 0; i < bits; ++i) m[i / 8] |= uint8_t(0x80 >> (i % 8));
  return m;
}
// The IPv6 counterpart, for at most 128 bits; 64 sets the first eight bytes.
std::vector<uint8_t> Mask16(int bits) {
  std::vector<uint8_t> m(16, 0);
  for (int i = 0; i < bits; ++i) m[i / 8] |= uint8_t(0x80 >> (i % 8));
  return m;
}

SystemInterface Sys(int64_t index, std::string name, uint32_t flags,
                    std::vector<SystemAddress> addrs) {
  SystemInterface s;
  s.index = index;
  s.mtu = 1500;
  s.name = std::move(name);
  s.hardware_addr = {0x02, 0, 0, 0, 0, uint8_t(index)};
  s.flags = flags;
  s.addresses = std::move(addrs);
  return s;
}

// Atomic because a load can run on one of the caller threads in CallersDuringALoadShareIt while
// the test thread owns the check.
std::atomic<int> g_loads{0};
std::atomic<bool> g_fail_next{false};

// The load is counted before the failure check, so a failed load counts too.
Result<std::vector<SystemInterface>> FakeTable() {
  ++g_loads;
  // exchange disarms the flag as it reads it, so exactly one load fails and the next succeeds.
  if (g_fail_next.exchange(false)) return std::unexpected(Error::New("netlink dump failed"));
  std::vector<SystemInterface> out;
  out.push_back(Sys(1, "lo", kFlagUp | kFlagLoopback, {Net("127.0.0.1", Mask4(8))}));
  out.push_back(Sys(2, "en0", kFlagUp,
                    {Net("192.168.1.10", Mask4(24)), Net("fe80::1%2", Mask16(64)),
                     Net("2001:db8::5", Mask16(64)),
                     // An IPv4-mapped address with an IPv4 mask is plain IPv4.
                     Net("::ffff:172.16.0.1", Mask4(16)),
                     // A bare mapped address becomes a plain /32.
                     Bare("::ffff:198.51.100.1")}));
  out.push_back(Sys(3, "en1", 0,
                    {Net("10.9.9.9", Mask4(8)),
                     // A mask that is not a run of leading ones gives length 0.
                     Net("203.0.113.7", {0xff, 0x00, 0xff, 0x00})}));
  // The address list itself holds an error here, unlike an interface that merely has no addresses.
  SystemInterface broken = Sys(4, "broken", kFlagUp, {});
  broken.addresses = std::unexpected(Error::New("no addresses"));
  out.push_back(std::move(broken));
  out.push_back(Sys(5, "v6only", kFlagUp, {Net("fe80::1", Mask16(64))}));
  return out;
}

// Counters are reset before the lister goes in, and TearDown removes it again so that later tests
// do not see the made-up table.
class IfaceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g_loads = 0;
    g_fail_next = false;
    detail::SetListerForTesting(&FakeTable);
  }
  void TearDown() override { detail::SetListerForTesting(nullptr); }
};

// The prefixes must come out in listing order, and the zone is dropped on the way: fe80::1%2
// becomes fe80::1/64.
TEST_F(IfaceTest, BuildsPrefixesFromTheListing) {
  auto en0 = ResolveInterface("en0");
  ASSERT_TRUE(en0.has_value());
  EXPECT_EQ(en0->Index, 2);
  EXPECT_EQ(en0->MTU, 1500);
  EXPECT_EQ(en0->HardwareAddr.size(), 6u);
  std::vector<std::string> got;
  for (const auto& p : en0->Addresses) got.push_back(p.String());
  EXPECT_EQ(got, (std::vector<std::string>{"192.168.1.10/24", "fe80::1/64", "2001:db8::5/64",
                                           "172.16.0.1/16", "198.51.100.1/32"}));
  EXPECT_EQ(ResolveInterface("en1")->Addresses.back().String(), "203.0.113.7/0");
  // An interface whose addresses cannot be read is left out entirely.
  auto broken = ResolveInterface("broken");
  ASSERT_FALSE(broken.has_value());
  EXPECT_TRUE(Is(broken.error(), ErrIfaceNotFound()));
  EXPECT_EQ(broken.error().Message(), "interface not found");
  auto all = Interfaces();
  ASSERT_TRUE(all.has_value());
  // Five interfaces are listed and "broken" is dropped, which leaves 4; the down en1 still counts.
  EXPECT_EQ((*all)->size(), 4u);
}

TEST_F(IfaceTest, DownInterfaceIsFoundByNameOnly) {
  EXPECT_TRUE(ResolveInterface("en1").has_value());
  EXPECT_FALSE(ResolveInterfaceByAddr(MustParseAddr("10.9.9.9")).has_value());
  auto local = IsLocalIp(MustParseAddr("10.9.9.9"));
  ASSERT_TRUE(local.has_value());
  EXPECT_FALSE(*local);
}

TEST_F(IfaceTest, ResolveByAddress) {
  struct Case {
    const char* addr;
    const char* want;  // "" for not found
  } cases[] = {
      {"192.168.1.10", "en0"},       // exact address
      {"192.168.1.77", "en0"},       // through the prefix
      {"127.0.0.9", "lo"},
      {"10.0.0.1", ""},
      {"::ffff:192.168.1.10", ""},   // not converted
      {"2001:db8::1234", "en0"},
  };
  for (const auto& c : cases) {
    auto r = ResolveInterfaceByAddr(MustParseAddr(c.addr));
    if (*c.want == 0) {
      ASSERT_FALSE(r.has_value()) << c.addr;
      EXPECT_TRUE(Is(r.error(), ErrIfaceNotFound()));
    } else {
      ASSERT_TRUE(r.has_value()) << c.addr;
      EXPECT_EQ(r->Name, c.want) << c.addr;
    }
  }
  // IsLocalIp wants an interface's exact address: .77 is inside en0's /24, which is enough for
  // ResolveInterfaceByAddr but not here.
  EXPECT_TRUE(*IsLocalIp(MustParseAddr("192.168.1.10")));
  EXPECT_FALSE(*IsLocalIp(MustParseAddr("192.168.1.77")));
}

// Works on hand-built Interface values, so the cached table plays no part.
TEST_F(IfaceTest, PickAddresses) {
  Interface v6;
  v6.Addresses = {MustParsePrefix("fe80::1/64"), MustParsePrefix("2001:db8::5/64")};
  Interface ll_only;
  ll_only.Addresses = {MustParsePrefix("fe80::1/64")};
  Interface mixed;
  mixed.Addresses = {MustParsePrefix("10.0.0.2/8"), MustParsePrefix("169.254.3.3/16"),
                     MustParsePrefix("192.168.7.7/24")};
  struct Case {
    const Interface* iface;
    bool v4;
    const char* dst;   // "" for none
    const char* want;  // "" for addr not found
  } cases[] = {
      {&v6, false, "", "2001:db8::5/64"},
      {&v6, false, "fe80::9", "fe80::1/64"},
      {&ll_only, false, "2001:db8::9", ""},
      {&ll_only, false, "fe80::2", "fe80::1/64"},
      {&v6, true, "", ""},
      {&mixed, true, "", "10.0.0.2/8"},
      {&mixed, true, "192.168.7.1", "192.168.7.7/24"},
      {&mixed, true, "169.254.3.1", "169.254.3.3/16"},
      {&mixed, true, "8.8.8.8", "10.0.0.2/8"},
      {&mixed, false, "", ""},
  };
  for (const auto& c : cases) {
    // A default Addr means that no destination is given.
    Addr dst = *c.dst ? MustParseAddr(c.dst) : Addr();
    auto r = c.v4 ? c.iface->PickIPv4Addr(dst) : c.iface->PickIPv6Addr(dst);
    if (*c.want == 0) {
      ASSERT_FALSE(r.has_value()) << c.dst;
      EXPECT_TRUE(Is(r.error(), ErrAddrNotFound()));
      EXPECT_EQ(r.error().Message(), "addr not found");
    } else {
      ASSERT_TRUE(r.has_value()) << c.dst << " " << c.want;
      EXPECT_EQ(r->String(), c.want);
    }
  }
}

// Three different entry points share one load; only FlushCache forces the second.
TEST_F(IfaceTest, TableIsReusedUntilFlushed) {
  ASSERT_TRUE(ResolveInterface("en0").has_value());
  ASSERT_TRUE(IsLocalIp(MustParseAddr("127.0.0.1")).has_value());
  ASSERT_TRUE(Interfaces().has_value());
  EXPECT_EQ(g_loads.load(), 1);
  FlushCache();
  ASSERT_TRUE(ResolveInterface("en0").has_value());
  EXPECT_EQ(g_loads.load(), 2);
}

// Two loads are expected: the failed one and the retry made by the next caller.
TEST_F(IfaceTest, FailedLoadIsNotKept) {
  g_fail_next = true;
  auto first = ResolveInterface("en0");
  ASSERT_FALSE(first.has_value());
  EXPECT_EQ(first.error().Message(), "netlink dump failed");
  auto local = IsLocalIp(MustParseAddr("127.0.0.1"));
  ASSERT_TRUE(local.has_value()) << "a failed load must not be handed to later callers";
  EXPECT_TRUE(*local);
  EXPECT_EQ(g_loads.load(), 2);
}

// A listing that waits until the test lets it finish, to hold a load open.
std::mutex g_gate_mu;
std::condition_variable g_gate_cv;
// Guarded by g_gate_mu; g_gate_entered is atomic instead because the test polls it without the
// lock.
bool g_gate_open = false;
std::atomic<int> g_gate_entered{0};

// Counts itself before blocking, so that the test can see a load is under way while the gate is
// still shut.
Result<std::vector<SystemInterface>> GatedTable() {
  ++g_gate_entered;
  std::unique_lock lock(g_gate_mu);
  g_gate_cv.wait(lock, [] { return g_gate_open; });
  return FakeTable();
}

// The gate opens only once a load has begun. Callers that come during it wait for its result and
// later ones find the table stored, so one load must serve all 8 either way.
TEST_F(IfaceTest, CallersDuringALoadShareIt) {
  g_gate_open = false;
  g_gate_entered = 0;
  detail::SetListerForTesting(&GatedTable);
  std::atomic<int> found{0};
  std::vector<std::thread> callers;
  for (int i = 0; i < 8; ++i) {
    callers.emplace_back([&found] {
      if (ResolveInterface("lo").has_value()) ++found;
    });
  }
  while (g_gate_entered.load() == 0) std::this_thread::yield();
  {
    // Changing the flag under the mutex keeps a waiter from missing the wake-up between checking
    // the flag and going to sleep.
    std::lock_guard lock(g_gate_mu);
    g_gate_open = true;
  }
  g_gate_cv.notify_all();
  for (auto& t : callers) t.join();
  EXPECT_EQ(found.load(), 8);
  EXPECT_EQ(g_gate_entered.load(), 1);
  EXPECT_EQ(g_loads.load(), 1);
}

// {255, 254, 0, 0} is 8 + 7 = 15 leading ones. 253 is 11111101 in binary, with a one after a zero,
// so that mask gives 0 and not 14.
TEST(IfaceMask, MaskBits) {
  struct Case {
    std::vector<uint8_t> mask;
    int bits;
  } cases[] = {
      {{255, 255, 255, 0}, 24}, {{255, 255, 255, 255}, 32}, {{0, 0, 0, 0}, 0},
      {{255, 254, 0, 0}, 15},   {{255, 0, 255, 0}, 0},      {{255, 253, 0, 0}, 0},
      {Mask16(64), 64},         {Mask16(128), 128},         {{}, 0},
  };
  for (const auto& c : cases) EXPECT_EQ(detail::MaskBits(c.mask), c.bits);
}

// Needs a running loopback interface that holds 127.0.0.1. An MTU of 0, the listing's value for a
// failed query, fails the test.
TEST(IfaceSystem, ListsTheLoopbackInterface) {
  auto all = Interfaces();
  ASSERT_TRUE(all.has_value()) << all.error().Message();
  // Points into the table that all refers to, so all must stay in scope while lo is used.
  const Interface* lo = nullptr;
  for (const auto& [name, iface] : **all) {
    if (iface.Flags & kFlagLoopback) lo = &iface;
  }
  ASSERT_NE(lo, nullptr);
  EXPECT_GT(lo->Index, 0);
  EXPECT_GT(lo->MTU, 0);
  EXPECT_TRUE(lo->Up());
  auto by_addr = ResolveInterfaceByAddr(MustParseAddr("127.0.0.1"));
  ASSERT_TRUE(by_addr.has_value());
  EXPECT_EQ(by_addr->Name, lo->Name);
  EXPECT_TRUE(*IsLocalIp(MustParseAddr("127.0.0.1")));
}

}  // namespace
}  // namespace tarvok::component::iface

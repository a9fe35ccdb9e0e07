/*
 * Checks the parts of the TUN inbound that can be judged without opening a device: parsing of
 * ranges and hijack entries, device names, the choice of which DNS traffic to hijack, the size and
 * number of hijacked answers, and the ways New fails early. The relay test sends datagrams into a
 * ListenerHandler, which asks the process-wide DefaultService and answers through a packet writer;
 * both ends are fakes that count. DefaultService and the dialer's interface finder are shared by
 * the whole process, so the tests that set them store null again at their end.
 */
#include "listener/sing_tun/sing_tun.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "component/dialer/options.h"
#include "component/resolver/resolver.h"
#include "lib/dns/message.h"
#include "listener/sing_tun/handler.h"

namespace tarvok::listener::sing_tun {
namespace {

using lib::netip::MustParseAddrPort;

// Rows worth tracing: "0x10:0o20" is 16 to 16 and "0b11:010" is 3 to 8, as a leading 0 means
// octal. With ports set, 65536 is cut to 0 and 70000 to 4464. A start above its end, as in
// "4294967295:1", is kept as written, and 4294967296 is the first number too large for 32 bits.
TEST(TunParseRange, TextsAndErrors) {
  struct Case {
    std::vector<std::string> texts;
    bool ports;
    std::vector<Range> want;
    std::string error;
  } cases[] = {
      {{"1000:2000"}, false, {{1000, 2000}}, ""},
      {{"0x10:0o20", "0b11:010"}, false, {{16, 16}, {3, 8}}, ""},
      {{"65536:70000"}, true, {{0, 70000 & 0xffff}}, ""},
      {{"4294967295:1"}, false, {{4294967295u, 1}}, ""},
      {{"1000"}, false, {}, "missing ':' in range: 1000"},
      {{":5"}, false, {}, "missing range start: :5"},
      {{"5:"}, false, {}, "missing range end: 5:"},
      {{"x:5"}, false, {}, "parse range start: strconv.ParseUint: parsing \"x\": invalid syntax"},
      {{"5:4294967296"}, false, {}, "parse range end: strconv.ParseUint: parsing \"4294967296\": value out of range"},
  };
  for (const auto& c : cases) {
    // The range {7, 7} passed in must still lead the result, which shows that parsed ranges are
    // appended and do not replace what was there.
    auto r = parseRange({{7, 7}}, c.texts, c.ports);
    if (!c.error.empty()) {
      ASSERT_FALSE(r) << c.texts[0];
      EXPECT_EQ(r.error().Message(), c.error);
      continue;
    }
    ASSERT_TRUE(r) << r.error().Message();
    std::vector<Range> want = {{7, 7}};
    want.insert(want.end(), c.want.begin(), c.want.end());
    EXPECT_EQ(*r, want) << c.texts[0];
  }
  // Each uid becomes a range that starts and ends at itself.
  EXPECT_EQ(uidToRange({5, 9}), (std::vector<Range>{{5, 5}, {9, 9}}));
}

TEST(TunDnsHijack, EntryForms) {
  auto ok = parseDnsHijack({"any:53", "tcp://1.2.3.4:5353", "udp://[2001:db8::1]:53", "10.0.0.1:53"});
  ASSERT_TRUE(ok) << ok.error().Message();
  std::vector<std::string> texts;
  for (const auto& a : *ok) texts.push_back(a.String());
  EXPECT_EQ(texts, (std::vector<std::string>{"0.0.0.0:53", "1.2.3.4:5353", "[2001:db8::1]:53", "10.0.0.1:53"}));
  // A host name is not resolved, a port is required even after a scheme, and 99999 exceeds the
  // largest port, 65535.
  for (const char* bad : {"dns.example:53", "tcp://1.2.3.4", "1.2.3.4:99999"}) {
    auto r = parseDnsHijack({bad});
    ASSERT_FALSE(r) << bad;
    // rfind with position 0 matches only at the start, so just the prefix is fixed and the
    // parser's own wording after it may vary.
    EXPECT_EQ(r.error().Message().rfind("parse dns-hijack url error: ", 0), 0u) << r.error().Message();
  }
}

TEST(TunShouldHijackDns, LoopbackEntriesAndUnspecified) {
  ListenerHandler exact(nullptr, {MustParseAddrPort("1.2.3.4:5353"), MustParseAddrPort("198.18.0.2:53")}, false);
  ListenerHandler any(nullptr, {MustParseAddrPort("0.0.0.0:1")}, false);
  struct Case {
    const ListenerHandler* h;
    const char* dst;
    bool want;
  } cases[] = {
      {&exact, "127.0.0.1:53", true},    {&exact, "127.8.9.1:53", true},  {&exact, "[::1]:53", true},
      {&exact, "127.0.0.1:54", false},   {&exact, "1.2.3.4:5353", true},  {&exact, "1.2.3.4:53", false},
      {&exact, "198.18.0.2:53", true},   {&exact, "198.18.0.3:53", false}, {&any, "203.0.113.9:53", true},
      {&any, "[2001:db8::9]:53", true},  {&any, "203.0.113.9:5353", false}, {&any, "0.0.0.0:1", true},
  };
  for (const auto& c : cases) EXPECT_EQ(c.h->ShouldHijackDns(MustParseAddrPort(c.dst)), c.want) << c.dst;
}

TEST(TunDnsHijack, AnswersAreCutToWhatTheClientAnnounced) {
  lib::dns::Message q;
  q.Questions().push_back({"example.com.", lib::dns::kTypeA, 1});
  auto plain = q.Pack();
  ASSERT_TRUE(plain);
  EXPECT_EQ(HijackAnswerLimit(*plain), 512u);
  // The announced size is held between 512 and 2048: 1232 passes unchanged, 4096 is cut to 2048
  // and 100 is raised to 512. A query without EDNS, as above, gets 512.
  for (auto [announced, want] : {std::pair{1232, 1232}, std::pair{4096, 2048}, std::pair{100, 512}}) {
    lib::dns::Message e = q;
    e.SetEdns(static_cast<uint16_t>(announced));
    auto packed = e.Pack();
    ASSERT_TRUE(packed);
    EXPECT_EQ(HijackAnswerLimit(*packed), static_cast<size_t>(want)) << announced;
  }
}

// Holds every query until released, counting those that reached it.
class HeldService final : public component::resolver::Service {
 public:
  std::atomic<int> seen{0};
  std::atomic<bool> released{false};
  boost::asio::awaitable<Result<lib::dns::Message>> ServeMsg(Context, lib::dns::Message request) override {
    // Counted before the wait, so the number covers relays that are still in flight.
    ++seen;
    auto executor = co_await boost::asio::this_coro::executor;
    boost::asio::steady_timer timer(executor);
    // Gives up after 1000 waits of 10 ms, about ten seconds, so that a failed test cannot leave
    // the coroutine waiting for ever.
    for (int i = 0; i < 1000 && !released.load(); ++i) {
      timer.expires_after(std::chrono::milliseconds(10));
      auto tick = timer.async_wait(boost::asio::use_awaitable);
      co_await std::move(tick);
    }
    lib::dns::Message reply;
    reply.SetReply(request);
    co_return reply;
  }
};

class CountingWriter final : public component::tun::PacketWriter {
 public:
  Status WritePacket(std::span<const std::byte>, const AddrPort&) override {
    ++written;
    return {};
  }
  std::atomic<int> written{0};
};

// Polls for about five seconds, 500 times 10 ms. The check after the loop still counts a condition
// that came true during the last sleep.
bool WaitUntil(const std::function<bool()>& done) {
  for (int i = 0; i < 500; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return done();
}

// A flood of hijacked datagrams from one client starts at most the cap of
// relays; other clients keep their own share, and answered queries free
// their slots.
TEST(TunDnsHijack, RelaysInFlightAreCappedPerClient) {
  auto service = std::make_shared<HeldService>();
  component::resolver::DefaultService.Store(service);
  auto handler = std::make_shared<ListenerHandler>(nullptr, std::vector<AddrPort>{MustParseAddrPort("0.0.0.0:53")},
                                                   false);
  auto writer = std::make_shared<CountingWriter>();
  auto query = *lib::dns::Message::NewQuery("example.com.", lib::dns::kTypeA, 7).Pack();
  const auto flooder = MustParseAddrPort("198.18.0.1:40000");
  // Same address as the flooder and another port, so a client is told apart by address and port
  // together.
  const auto other = MustParseAddrPort("198.18.0.1:40001");
  const auto dst = MustParseAddrPort("192.0.2.53:53");
  const int cap = static_cast<int>(ListenerHandler::kMaxDnsRelaysPerFlow);
  // Sends 36 datagrams more than the cap while no answer can free a slot. The other client sends
  // only after that, when the flooder's share is used up.
  for (int i = 0; i < cap + 36; ++i) handler->NewPacket(query, flooder, dst, writer);
  handler->NewPacket(query, other, dst, writer);
  EXPECT_TRUE(WaitUntil([&] { return service->seen.load() == cap + 1; })) << service->seen.load();
  // The count may pass through cap + 1 on its way up, so surplus relays get time to appear before
  // it is checked again.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(service->seen.load(), cap + 1) << "the rest of the flood is dropped";
  service->released = true;
  EXPECT_TRUE(WaitUntil([&] { return writer->written.load() == cap + 1; })) << writer->written.load();
  // released stays true, so this query is answered without being held; it gets through only if the
  // flooder's slots were freed.
  handler->NewPacket(query, flooder, dst, writer);
  EXPECT_TRUE(WaitUntil([&] { return writer->written.load() == cap + 2; })) << "slots are given back";
  // Later tests must not reach the held service through the global.
  component::resolver::DefaultService.Store(nullptr);
}

TEST(TunNames, KeptOrRegenerated) {
  EXPECT_TRUE(checkTunName("tarvok0"));
  EXPECT_TRUE(checkTunName("utun3"));
  EXPECT_FALSE(checkTunName(""));
  EXPECT_FALSE(checkTunName("a/b"));
  // Linux allows 15 characters in an interface name plus the closing NUL; this one has 21.
  EXPECT_FALSE(checkTunName("a-name-longer-than-15"));
  auto name = CalculateInterfaceName("");
  ASSERT_EQ(name.rfind("utun", 0), 0u);
  auto names = component::tun::InterfaceNames();
  ASSERT_TRUE(names);
  EXPECT_EQ(std::find(names->begin(), names->end(), name), names->end());
}

// Plays the finder of a listener that is already running.
class HeldFinder : public component::dialer::InterfaceFinder {
 public:
  std::string FindInterfaceName(const lib::netip::Addr&) override { return "held"; }
};

TEST(TunNew, RefusedBeforeTheDeviceOpensLeavesNothing) {
  struct Case {
    std::function<void(config::Tun&)> edit;
    std::string error;
  } cases[] = {
      {[](config::Tun& t) { t.IncludeUIDRange = {"5"}; }, "parse include_uid_range: missing ':' in range: 5"},
      {[](config::Tun& t) { t.ExcludeDstPortRange = {":1"}; }, "parse exclude_dst_port_range: missing range start: :1"},
      {[](config::Tun& t) { t.DNSHijack = {"udp://nowhere"}; }, "parse dns-hijack url error: "},
      {[](config::Tun& t) {
         t.MTU = 1200;
         t.Inet6Address = {lib::netip::MustParsePrefix("fdfe:dcba:9876::1/126")};
       },
       "mtu 1200 is below the IPv6 minimum of 1280 bytes"},
      {[](config::Tun& t) { t.AutoDetectInterface = true; }, "not allowed two tun listener using auto-detect-interface"},
  };
  auto held = std::shared_ptr<component::dialer::InterfaceFinder>(std::make_shared<HeldFinder>());
  // Makes the auto-detect case fail. For the other cases it shows that a failing New leaves a
  // finder it did not install in place.
  component::dialer::GlobalInterfaceFinder().Store(held);
  for (const auto& c : cases) {
    config::Tun t;
    t.Enable = true;
    t.Inet4Address = {lib::netip::MustParsePrefix("198.18.0.1/30")};
    c.edit(t);
    auto l = New(t, nullptr, {});
    ASSERT_FALSE(l) << c.error;
    EXPECT_EQ(l.error().Message().rfind(c.error, 0), 0u) << l.error().Message();
    // These checks look at global state New may touch: the DNS blacklist, the finder and the
    // bypass mark, where 0 means that no mark is set.
    EXPECT_FALSE(component::resolver::IsSystemDnsBlacklisted({"198.18.0.2"}));
    EXPECT_EQ(component::dialer::GlobalInterfaceFinder().Load(), held);
    EXPECT_EQ(component::dialer::TunBypassMark().Load(), 0);
  }
  component::dialer::GlobalInterfaceFinder().Store(nullptr);
}

}  // namespace
}  // namespace tarvok::listener::sing_tun

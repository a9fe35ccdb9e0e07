// The TUN inbound following the default route: two veths lead to two peer
// namespaces that both hold the DNS server's address, each answering with a
// different address. A host route keeps unbound sockets on the first veth,
// so only a socket bound to the interface the monitor reports reaches the
// second peer after the default route moves there.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "common/testutil/netns.h"
#include "component/dialer/dialer.h"
#include "component/dialer/options.h"
#include "component/iface/iface.h"
#include "component/resolver/resolver.h"
#include "lib/runtime/runtime.h"
#include "listener/sing_tun/sing_tun.h"
#include "log/log.h"

namespace tarvok::listener::sing_tun {
namespace {

namespace tu = common::testutil;
namespace asio = boost::asio;
using namespace std::chrono_literals;

// Counts the resets the monitor's callback asks for.
class CountingResolver final : public component::resolver::Resolver {
 public:
  // Like the lookups below, this only satisfies the interface; the test looks at ResetConnection
  // alone.
  void ClearCache() override {}
  asio::awaitable<Result<lib::dns::Message>> ExchangeContext(lib::runtime::Context, lib::dns::Message) override {
    co_return lib::runtime::Fail("not used");
  }
  bool Invalid() const override { return true; }
  asio::awaitable<Result<component::resolver::Addrs>> LookupIP(lib::runtime::Context, std::string) override {
    co_return lib::runtime::Fail("not used");
  }
  asio::awaitable<Result<component::resolver::Addrs>> LookupIPv4(lib::runtime::Context, std::string) override {
    co_return lib::runtime::Fail("not used");
  }
  asio::awaitable<Result<component::resolver::Addrs>> LookupIPv6(lib::runtime::Context, std::string) override {
    co_return lib::runtime::Fail("not used");
  }
  void ResetConnection() override { resets.fetch_add(1); }
  asio::awaitable<Result<std::vector<uint8_t>>> ResolveECH(lib::runtime::Context, std::string) override {
    co_return lib::runtime::Fail("not used");
  }
  // Atomic because the test polls it while the monitor's callback may be incrementing it on
  // another thread.
  std::atomic<int> resets{0};
};

// One A query for probe.test, id 0x4242.
std::vector<std::byte> ProbeQuery() {
  // A 12-byte header (id, recursion desired, one question), then the labels 5 "probe" and 4 "test"
  // with a closing zero, type 1 (A) and class 1 (IN): 28 bytes. No EDNS record is sent, which
  // AskOnce relies on.
  const uint8_t q[] = {0x42, 0x42, 0x01, 0x00, 0, 1, 0, 0, 0, 0, 0, 0, 5, 'p', 'r', 'o', 'b', 'e',
                       4,    't',  'e',  's',  't', 0, 0, 1, 0, 1};
  return std::vector<std::byte>(reinterpret_cast<const std::byte*>(q),
                                reinterpret_cast<const std::byte*>(q) + sizeof q);
}

// Failures come back as text naming the step, so a failed comparison in the test shows where the
// exchange stopped.
asio::awaitable<std::string> AskOnce() {
  auto dialing = component::dialer::DialContext(lib::runtime::Context::Background(), "udp", "10.201.9.9:53");
  auto conn = co_await std::move(dialing);
  if (!conn) co_return "dial: " + conn.error().Message();
  auto query = ProbeQuery();
  auto writing = (*conn)->Write(query);
  auto wrote = co_await std::move(writing);
  if (!wrote) co_return "write: " + wrote.error().Message();
  (void)(*conn)->SetReadDeadline(common::net::DeadlineClock::now() + 2s);
  // 512 bytes is the most a DNS server sends over UDP to a client without EDNS.
  std::vector<std::byte> reply(512);
  auto reading = (*conn)->Read(reply);
  auto got = co_await std::move(reading);
  (void)(*conn)->Close();
  if (!got) co_return "read: " + got.error().Message();
  if (*got < 4) co_return "short reply";
  const auto* a = reinterpret_cast<const uint8_t*>(reply.data()) + *got - 4;
  co_return fmt::format("{}.{}.{}.{}", a[0], a[1], a[2], a[3]);
}

// The answer through the engine's dialer, as a DNS upstream dials it.
std::string Ask() {
  // The exchange runs on a runtime executor while the test thread blocks on the future, so this
  // must not be called from that executor.
  auto f = asio::co_spawn(lib::runtime::Runtime::Default().Next(), AskOnce(), asio::use_future);
  // Longer than the 2 s read deadline, so a silent server normally shows up as a read error and
  // not as this text.
  if (f.wait_for(10s) != std::future_status::ready) return "no answer in time";
  return f.get();
}

// Members are destroyed in reverse order, so the server process goes before the namespace it runs
// in.
struct Peer {
  std::unique_ptr<tu::NetNamespace> ns;
  std::unique_ptr<tu::PeerProcess> dns;
};

// A namespace behind veth <ours>0/<ours>1 at 10.201.<net>.1, serving
// probe.test = answer on 10.201.9.9.
void MakePeer(Peer& p, const tu::TempDir& dir, const std::string& link, int net, const std::string& answer) {
  std::string why;
  p.ns = tu::NetNamespace::Create("tunmon", &why);
  // A failed ASSERT only returns from this function; the test wraps the call in
  // ASSERT_NO_FATAL_FAILURE to stop as well.
  ASSERT_TRUE(p.ns) << why;
  const std::string ours = link + "0", theirs = link + "1";
  ASSERT_EQ(tu::RunCommand({"ip", "link", "add", ours, "type", "veth", "peer", "name", theirs, "netns",
                            p.ns->Name()}).exit_code, 0);
  ASSERT_EQ(tu::RunCommand({"ip", "addr", "add", fmt::format("10.201.{}.2/24", net), "dev", ours}).exit_code, 0);
  ASSERT_EQ(tu::RunCommand({"ip", "link", "set", ours, "up"}).exit_code, 0);
  ASSERT_EQ(p.ns->Run({"ip", "addr", "add", fmt::format("10.201.{}.1/24", net), "dev", theirs}).exit_code, 0);
  ASSERT_EQ(p.ns->Run({"ip", "link", "set", theirs, "up"}).exit_code, 0);
  // On the peer's loopback the address belongs to neither veth subnet, so the host reaches it only
  // through a route, and both peers can hold it at once.
  ASSERT_EQ(p.ns->Run({"ip", "addr", "add", "10.201.9.9/32", "dev", "lo"}).exit_code, 0);
  p.dns = std::make_unique<tu::PeerProcess>(
      p.ns->Command({"/usr/sbin/dnsmasq", "--no-daemon", "--conf-file=/dev/null", "--port=53",
                     "--listen-address=10.201.9.9", "--bind-interfaces", "--no-resolv", "--no-hosts",
                     "--address=/probe.test/" + answer, "--pid-file=", "--user=root"}),
      dir.Path() / (link + ".log"));
  // Says only that the process was started; the test polls ss for the listening socket.
  ASSERT_TRUE(p.dns->Started());
}

// Waits (bounded) for a log line of the level holding text.
bool SawLine(const log::Subscription& sub, log::LogLevel level, const std::string& text,
             std::chrono::milliseconds bound = 5s) {
  const auto end = std::chrono::steady_clock::now() + bound;
  while (std::chrono::steady_clock::now() < end) {
    // Lines that do not match are consumed, so successive calls must look for lines in the order
    // they are logged. The payload has to equal the text exactly.
    while (auto e = sub.TryReceive()) {
      if (e->log_level == level && e->payload == text) return true;
    }
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

template <typename F>
bool Eventually(F f, std::chrono::milliseconds bound = 5s) {
  const auto end = std::chrono::steady_clock::now() + bound;
  while (std::chrono::steady_clock::now() < end) {
    if (f()) return true;
    std::this_thread::sleep_for(20ms);
  }
  // One last try after the deadline, so the condition is checked at least once even if the thread
  // was held up past the bound.
  return f();
}

TEST(TunMonitorPeer, FollowsTheDefaultRouteFromOneVethToTheOther) {
  if (tu::FindProgram("dnsmasq").empty() && ::access("/usr/sbin/dnsmasq", X_OK) != 0) {
    GTEST_SKIP() << "dnsmasq not installed";
  }
  tu::TempDir dir("tunmon");
  Peer a, b;
  ASSERT_NO_FATAL_FAILURE(MakePeer(a, dir, "tma", 1, "192.0.2.1"));
  ASSERT_NO_FATAL_FAILURE(MakePeer(b, dir, "tmb", 2, "192.0.2.2"));
  ASSERT_TRUE(Eventually([&] { return a.ns->Run({"ss", "-lun"}).output.find("10.201.9.9:53") != std::string::npos; }));
  ASSERT_TRUE(Eventually([&] { return b.ns->Run({"ss", "-lun"}).output.find("10.201.9.9:53") != std::string::npos; }));
  // Both routes start on tma0. Only the default route moves later; the host route stays and would
  // keep an unbound socket on the first peer.
  ASSERT_EQ(tu::RunCommand({"ip", "route", "add", "default", "via", "10.201.1.1", "dev", "tma0"}).exit_code, 0);
  ASSERT_EQ(tu::RunCommand({"ip", "route", "add", "10.201.9.9/32", "via", "10.201.1.1", "dev", "tma0"}).exit_code, 0);
  ASSERT_EQ(Ask(), "192.0.2.1") << "without the TUN inbound the host route decides";

  auto resolver = std::make_shared<CountingResolver>();
  // The counter and the log subscription are in place before New, because the monitor can report
  // its first interface while the listener is still starting.
  component::resolver::DefaultResolver.Store(resolver);
  auto sub = log::Subscribe();
  ASSERT_TRUE(sub);
  config::Tun t;
  t.Enable = true;
  t.Device = "tvkmon0";
  t.Stack = constant::TUNStack::kTunSystem;
  t.Inet4Address = {lib::netip::MustParsePrefix("198.18.12.1/30")};
  // AutoRoute is not set, so the test's own routes stay the ones that decide.
  t.AutoDetectInterface = true;
  auto l = New(t, nullptr, {});
  ASSERT_TRUE(l) << l.error().Message();

  EXPECT_TRUE(SawLine(*sub, log::LogLevel::kWarning, "[TUN] default interface changed by monitor, => tma0"));
  EXPECT_TRUE(Eventually([&] { return resolver->resets.load() >= 1; }));
  EXPECT_EQ(Ask(), "192.0.2.1");

  // The interface table is cached; an address added now is not seen until
  // the cache is flushed.
  ASSERT_TRUE(component::iface::ResolveInterface("tmb0"));
  ASSERT_EQ(tu::RunCommand({"ip", "addr", "add", "10.201.3.2/24", "dev", "tmb0"}).exit_code, 0);
  auto has_new_address = [] {
    auto i = component::iface::ResolveInterface("tmb0");
    if (!i) return false;
    for (const auto& p : i->Addresses) {
      if (p.Addr().String() == "10.201.3.2") return true;
    }
    return false;
  };
  std::this_thread::sleep_for(300ms);  // the monitor has seen the address and kept the cache
  EXPECT_FALSE(has_new_address());

  // Taken just before the route moves, so the check below counts only later resets.
  const int resets_before = resolver->resets.load();
  ASSERT_EQ(tu::RunCommand({"ip", "route", "replace", "default", "via", "10.201.2.1", "dev", "tmb0"}).exit_code, 0);
  EXPECT_TRUE(SawLine(*sub, log::LogLevel::kWarning, "[TUN] default interface changed by monitor, => tmb0"));
  EXPECT_TRUE(Eventually([&] { return resolver->resets.load() > resets_before; }));
  EXPECT_TRUE(has_new_address()) << "the interface cache was flushed";
  EXPECT_EQ(Ask(), "192.0.2.2") << "the next upstream socket is bound to the new default interface";

  ASSERT_EQ(tu::RunCommand({"ip", "route", "del", "default"}).exit_code, 0);
  EXPECT_TRUE(SawLine(*sub, log::LogLevel::kError, "[TUN] default interface lost by monitor"));

  EXPECT_TRUE((*l)->Close());
  // Close swaps its own finder out of the global slot, which leaves it empty for the next
  // listener.
  EXPECT_EQ(component::dialer::GlobalInterfaceFinder().Load(), nullptr);
  log::UnSubscribe(*sub);
  // The default resolver is global to the process, so the counter is removed before the test ends.
  component::resolver::DefaultResolver.Store(nullptr);
  (void)tu::RunCommand({"ip", "link", "del", "tma0"});
  (void)tu::RunCommand({"ip", "link", "del", "tmb0"});
}

}  // namespace
}  // namespace tarvok::listener::sing_tun

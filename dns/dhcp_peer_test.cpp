// Name servers learned from dnsmasq's DHCP server over a veth pair between
// two namespaces the test makes: the client side (veth0) runs a runtime of
// its own inside its namespace, so every socket it opens lives there; the
// server side (veth1) runs dnsmasq, which also answers the DNS queries sent
// to the server it offers. Before that, a discovery that nobody answers and
// one answered without name servers fail as such. Nothing leaves the two
// namespaces.
#include <functional>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "common/testutil/netns.h"
#include "component/dhcp/dhcp.h"
#include "component/iface/iface.h"
#include "dns/client.h"
#include "dns/peer_testing_test.h"
#include "dns/testing_test.h"
#include "lib/runtime/runtime.h"

namespace tarvok::dns {
namespace {

using namespace std::chrono_literals;
using common::testutil::NetNamespace;

TEST(DhcpPeer, DnsmasqOffersItsServersForDhcpVeth0) {
  if (common::testutil::FindProgram("dnsmasq").empty()) GTEST_SKIP() << "dnsmasq is not installed";
  // Threads inherit their namespace: the process-wide pool, which the code
  // below may be the first to ask for, must start out here.
  (void)lib::runtime::Runtime::Default().Next();
  std::string why;
  auto srv = NetNamespace::Create("dhcps", &why);
  if (!srv) GTEST_SKIP() << why;
  auto cli = NetNamespace::Create("dhcpc", &why);
  if (!cli) GTEST_SKIP() << why;
  auto run = [](const NetNamespace& ns, std::vector<std::string> argv) {
    auto r = ns.Run(argv);
    EXPECT_EQ(r.exit_code, 0) << argv[0] << " " << argv[1] << ": " << r.output;
  };
  run(*cli, {"ip", "link", "add", "veth0", "type", "veth", "peer", "name", "veth1", "netns", srv->Name()});
  run(*cli, {"ip", "addr", "add", "10.77.0.2/24", "dev", "veth0"});
  run(*cli, {"ip", "link", "set", "veth0", "up"});
  run(*srv, {"ip", "addr", "add", "10.77.0.1/24", "dev", "veth1"});
  run(*srv, {"ip", "link", "set", "veth1", "up"});

  common::testutil::TempDir dir("dhcp-peer");
  auto start_dnsmasq = [&](const std::string& dns_option) {
    auto p = std::make_unique<peer::Child>(
        srv->Command({"dnsmasq", "--no-daemon", "--conf-file=/dev/null", "--user=root", "--interface=veth1",
                      "--bind-interfaces", "--except-interface=lo", "--no-resolv", "--no-hosts",
                      "--dhcp-range=10.77.0.50,10.77.0.60,255.255.255.0,1h", "--dhcp-option=" + dns_option,
                      "--dhcp-leasefile=" + dir.File("leases").string(),
                      "--pid-file=" + dir.File("pid").string(), "--address=/doh.example/192.0.2.80"}),
        dir.File("dnsmasq.log"));
    EXPECT_TRUE(srv->WaitForTCPPort(53, p.get(), 10s, "10.77.0.1")) << p->Log();
    return p;
  };
  // Runs fn on a runtime of its own inside the client's namespace.
  auto inside = [&](const std::function<void(lib::runtime::Runtime&)>& fn) {
    ASSERT_TRUE(cli->Within([&] {
      lib::runtime::Runtime rt(2);
      rt.Start();
      component::iface::FlushCache();
      fn(rt);
      rt.Stop();
      component::iface::FlushCache();
    }));
  };
  auto discover = [&](std::chrono::seconds bound) {
    Result<std::vector<lib::netip::Addr>> got = lib::runtime::Fail("not run");
    inside([&](lib::runtime::Runtime& rt) {
      auto [ctx, cancel] = lib::runtime::WithTimeout(Context(), bound);
      got = testing::RunOn(rt.Next(), component::dhcp::ResolveDNSFromDHCP(ctx, "veth0"));
      cancel();
    });
    return got;
  };

  // Nobody answers; then a server that offers no name server.
  auto silent = discover(1s);
  ASSERT_FALSE(silent);
  EXPECT_EQ(silent.error().Message(), "DHCP not responding");
  auto dnsmasq = start_dnsmasq("6");
  auto none = discover(10s);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Message(), "DNS option not found") << dnsmasq->Log();
  dnsmasq.reset();

  dnsmasq = start_dnsmasq("6,10.77.0.1,10.77.0.9");
  auto learned = discover(15s);
  Result<Message> answer = lib::runtime::Fail("not run");
  std::string address;
  inside([&](lib::runtime::Runtime& rt) {
    NameServer ns;
    ns.Net = "dhcp";
    ns.Addr = "veth0";
    auto clients = Transform({ns}, nullptr);
    Message q = Message::NewQuery("doh.example.", lib::dns::kTypeA);
    answer = testing::RunOn(rt.Next(), clients[0]->ExchangeContext(Context(), q));
    address = clients[0]->Address();
  });
  dnsmasq.reset();

  ASSERT_TRUE(learned) << learned.error().Message() << "\n" << common::testutil::ReadFile(dir.File("dnsmasq.log"));
  ASSERT_EQ(learned->size(), 2u);
  EXPECT_EQ((*learned)[0].String(), "10.77.0.1");
  EXPECT_EQ((*learned)[1].String(), "10.77.0.9");
  ASSERT_TRUE(answer) << answer.error().Message();
  ASSERT_EQ(answer->Answer().size(), 1u);
  EXPECT_EQ(answer->Answer()[0].Address()->String(), "192.0.2.80");
  EXPECT_EQ(address, "udp://10.77.0.1:53,udp://10.77.0.9:53");
}

}  // namespace
}  // namespace tarvok::dns

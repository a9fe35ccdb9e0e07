// redsocks, a transparent redirector, using our SOCKS5 and HTTP CONNECT front
// ends as its upstream. Everything runs in a network namespace the test
// makes: curl asks for a documentation address, an nftables rule hands the
// connection to redsocks, redsocks asks our front end, and the front end's
// dispatcher (a test double) records the destination and answers from a
// loopback origin, so no packet leaves the machine.
#include <gtest/gtest.h>

#include <fmt/core.h>

#include "adapter/inbound/inbound.h"
#include "common/testutil/netns.h"
#include "listener/auth/auth.h"
#include "listener/http/server.h"
#include "listener/http/testing.h"
#include "listener/socks/socks.h"

namespace tarvok::listener {
namespace {

namespace tu = common::testutil;

// Polls Serving() after Close() for at most 500 x 10 ms, about 5 seconds, because the accept loop
// may still be winding down when Close() returns. Running out of time is not reported: the
// function returns either way.
void CloseAndWait(const std::shared_ptr<http::Listener>& l) {
  (void)l->Close();
  for (int i = 0; i < 500 && l->Serving(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

TEST(RedsocksPeer, SocksAndHttpConnectFrontEndsAsUpstream) {
  for (const char* tool : {"redsocks", "nft", "curl"}) {
    // GTEST_SKIP returns from the test body, so a machine without one of the tools reports a skip
    // and not a failure.
    if (tu::FindProgram(tool).empty()) GTEST_SKIP() << tool << " not installed";
  }
  std::string why;
  auto ns = tu::NetNamespace::Create("redsocks", &why);
  if (!ns) GTEST_SKIP() << why;

  adapter::inbound::SetAllowedIPs({*lib::netip::ParsePrefix("0.0.0.0/0")});
  testing::HelloOrigin origin;
  auto tunnel = std::make_shared<testing::FixedOriginTunnel>(origin.Port());
  http::AuthServer open{true, "127.0.0.1:0", auth::NilAuthStore()};
  lib::runtime::Result<std::shared_ptr<http::Listener>> s = lib::runtime::Fail("not started");
  lib::runtime::Result<std::shared_ptr<http::Listener>> h = lib::runtime::Fail("not started");
  // A socket stays in the network namespace it was created in, so both listeners must be opened
  // inside Within to be reachable from redsocks later. The results are declared outside as
  // failures, so they stay false unless the lambda assigns them.
  ASSERT_TRUE(ns->Within([&] {
    s = socks::NewWithConfig(open, tunnel, {adapter::inbound::WithInName("rs-socks")});
    h = http::NewWithConfig(open, tunnel, {adapter::inbound::WithInName("rs-http")});
  }));
  ASSERT_TRUE(s && h);

  // 192.0.2.0/24 is routed over the namespace's own loopback.
  for (std::vector<std::string> cmd : {
           // Without this route curl's connect would fail before the output hook saw a packet to
           // redirect.
           std::vector<std::string>{"ip", "addr", "add", "192.0.2.2/24", "dev", "lo"},
       }) {
    auto r = ns->Run(cmd);
    ASSERT_EQ(r.exit_code, 0) << r.output;
  }

  tu::TempDir dir("redsocks-peer");
  auto instance = [](uint16_t local, const std::string& upstream, const char* type) {
    auto ap = lib::netip::MustParseAddrPort(upstream);
    return fmt::format("redsocks {{\n local_ip = 127.0.0.1;\n local_port = {};\n ip = 127.0.0.1;\n"
                       " port = {};\n type = {};\n}}\n",
                       local, ap.Port(), type);
  };
  auto conf = dir.Write("redsocks.conf",
                        "base {\n log_debug = off;\n log_info = on;\n log = stderr;\n"
                        " daemon = off;\n redirector = iptables;\n}\n" +
                            instance(12345, (*s)->Address(), "socks5") +
                            instance(12346, (*h)->Address(), "http-connect"));
  tu::PeerProcess redsocks(ns->Command({"redsocks", "-c", conf.string()}), dir.File("redsocks.log"));
  ASSERT_TRUE(redsocks.Started());
  // Both ports must accept before curl runs, or a redirected connection would be refused.
  ASSERT_TRUE(ns->WaitForTCPPort(12345, &redsocks)) << redsocks.Log();
  ASSERT_TRUE(ns->WaitForTCPPort(12346, &redsocks)) << redsocks.Log();

  auto rules = dir.Write("rules.nft",
                         "table ip tvk {\n chain out {\n  type nat hook output priority -100;\n"
                         "  ip daddr 192.0.2.1 tcp dport 80 redirect to :12345\n"
                         "  ip daddr 192.0.2.1 tcp dport 81 redirect to :12346\n }\n}\n");
  auto nft = ns->Run({"nft", "-f", rules.string()});
  ASSERT_EQ(nft.exit_code, 0) << nft.output;

  struct Case {
    const char* url;
    constant::Type type;
    uint16_t port;
    const char* in_name;
  } cases[] = {
      {"http://192.0.2.1/", constant::Type::kSOCKS5, 80, "rs-socks"},
      {"http://192.0.2.1:81/", constant::Type::kHTTPS, 81, "rs-http"},
  };
  for (const auto& c : cases) {
    size_t before = tunnel->Records().size();
    // With --noproxy "*" curl ignores proxy settings in the environment, which would otherwise
    // change the address it connects to.
    auto r = ns->Run({"curl", "-sS", "--noproxy", "*", "--max-time", "10", c.url}, std::chrono::seconds(20));
    EXPECT_EQ(r.output, "hello") << c.url << "\n" << redsocks.Log();
    auto records = tunnel->Records();
    // Exactly one new record per request: the second case starts at 1 and expects 2. It has to be
    // an ASSERT, as back() on an empty list is undefined.
    ASSERT_EQ(records.size(), before + 1) << c.url;
    const auto& m = records.back();
    EXPECT_EQ(m->Type, c.type) << c.url;
    EXPECT_EQ(m->DstIP, lib::netip::MustParseAddr("192.0.2.1")) << c.url;
    EXPECT_EQ(m->DstPort, c.port) << c.url;
    EXPECT_EQ(m->InName, c.in_name) << c.url;
  }
  redsocks.Stop();
  CloseAndWait(*s);
  CloseAndWait(*h);
}

}  // namespace
}  // namespace tarvok::listener

// The redirect front end behind an nftables redirect rule, for IPv4 and IPv6,
// in a network namespace the test makes: curl asks for documentation
// addresses, the rule turns the connections to our listener, and the test
// dispatcher records the destination the kernel kept and answers from a
// loopback origin, so no packet leaves the machine.
#include <gtest/gtest.h>

#include <fmt/core.h>

#include "common/testutil/netns.h"
#include "listener/http/testing.h"
#include "listener/redir/redir.h"

namespace tarvok::listener::redir {
namespace {

namespace tu = common::testutil;

TEST(RedirPeer, BehindAnNftablesRedirectRule) {
  for (const char* tool : {"nft", "curl"}) {
    if (tu::FindProgram(tool).empty()) GTEST_SKIP() << tool << " not installed";
  }
  std::string why;
  auto ns = tu::NetNamespace::Create("redir", &why);
  if (!ns) GTEST_SKIP() << why;

  testing::HelloOrigin origin;
  auto tunnel = std::make_shared<testing::FixedOriginTunnel>(origin.Port());
  lib::runtime::Result<std::shared_ptr<Listener>> l = lib::runtime::Fail("not started");
  // All addresses of both families inside the namespace.
  ASSERT_TRUE(ns->Within([&] { l = New(":0", tunnel, {}); }));
  ASSERT_TRUE(l) << l.error().Message();
  uint16_t port = lib::netip::MustParseAddrPort((*l)->Address()).Port();

  for (std::vector<std::string> cmd : {
           std::vector<std::string>{"ip", "addr", "add", "192.0.2.2/24", "dev", "lo"},
           std::vector<std::string>{"ip", "-6", "addr", "add", "2001:db8::2/64", "dev", "lo", "nodad"},
       }) {
    auto r = ns->Run(cmd);
    ASSERT_EQ(r.exit_code, 0) << r.output;
  }
  tu::TempDir dir("redir-peer");
  auto rules = dir.Write(
      "rules.nft",
      fmt::format("table inet tvk {{\n chain out {{\n  type nat hook output priority -100;\n"
                  "  ip daddr 192.0.2.0/24 tcp dport 80 redirect to :{0}\n"
                  "  ip6 daddr 2001:db8::/64 tcp dport 80 redirect to :{0}\n }}\n}}\n",
                  port));
  auto nft = ns->Run({"nft", "-f", rules.string()});
  ASSERT_EQ(nft.exit_code, 0) << nft.output;

  struct Case {
    const char* url;
    const char* dst;
  } cases[] = {
      {"http://192.0.2.7/", "192.0.2.7"},
      {"http://[2001:db8::7]/", "2001:db8::7"},
  };
  for (const auto& c : cases) {
    size_t before = tunnel->Records().size();
    auto r = ns->Run({"curl", "-sS", "-g", "--noproxy", "*", "--max-time", "10", c.url},
                     std::chrono::seconds(20));
    EXPECT_EQ(r.output, "hello") << c.url;
    auto records = tunnel->Records();
    ASSERT_EQ(records.size(), before + 1) << c.url;
    const auto& m = records.back();
    EXPECT_EQ(m->Type, constant::Type::kREDIR);
    EXPECT_EQ(m->InName, "DEFAULT-REDIR");
    EXPECT_EQ(m->DstIP, lib::netip::MustParseAddr(c.dst));
    EXPECT_EQ(m->DstPort, 80);
  }
  (void)(*l)->Close();
  for (int i = 0; i < 500 && (*l)->Serving(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace
}  // namespace tarvok::listener::redir

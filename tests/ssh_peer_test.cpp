// core as an SSH client: an "ssh" proxy (sshd in namespaces of its own, see
// adapter/outbound/ssh_testing.h) in a select group, curl through the mixed
// port to the HTTP server behind the sshd, and getProxies' view of it.
#include <gtest/gtest.h>

#include "adapter/outbound/ssh_testing.h"
#include "tests/engine_testing.h"

namespace tarvok::tests {
namespace {

namespace sshtest = adapter::outbound::testing;

TEST(Engine, SshProxyInASelectGroup) {
  sshtest::SshWorld world;
  if (!world.Start()) GTEST_SKIP() << world.why;
  TempDir home;
  Ports p;
  WriteConfig(home, fmt::format(R"(
mixed-port: {}
bind-address: 127.0.0.1
ipv6: false
proxies:
  - {{name: ssh-out, type: ssh, server: 127.0.0.1, port: {}, username: peer, password: {},
     host-key: ['{}']}}
proxy-groups:
  - {{name: Sel, type: select, proxies: [ssh-out, DIRECT]}}
rules:
  - MATCH,Sel
)",
                                p.mixed, world.bridge->port(), sshtest::kPassword, world.host_ed25519));
  Core core(home);
  StartEngine(core, home);
  ASSERT_TRUE(WaitPort(p.mixed, true)) << core.Log();

  // The page exists only inside the sshd's namespace.
  const std::string url = fmt::format("http://127.0.0.1:{}/hello.txt", sshtest::kHttpPort);
  EXPECT_EQ(Curl(fmt::format("-x http://127.0.0.1:{} {}", p.mixed, url)), sshtest::kPage)
      << core.Log() << world.sshd->Log();
  EXPECT_EQ(Curl(fmt::format("--socks5-hostname 127.0.0.1:{} http://localhost:{}/hello.txt", p.mixed,
                             sshtest::kHttpPort)),
            sshtest::kPage)
      << core.Log();

  auto proxies = core.Call("getProxies");
  ASSERT_TRUE(proxies.is_object()) << proxies;
  const auto& ssh = proxies.at("ssh-out");
  EXPECT_EQ(ssh.at("type"), json::value("Ssh")) << ssh;
  EXPECT_EQ(ssh.at("udp"), json::value(false)) << ssh;
  EXPECT_EQ(proxies.at("Sel").at("now"), json::value("ssh-out"));
}

}  // namespace
}  // namespace tarvok::tests

// core with a "quic" name server and a "prefer-h3" "https" one, inside a
// network namespace whose only link is its loopback, where a name server on
// the reference QUIC, HTTP/3 and DNS libraries (quic-go and miekg/dns, built
// offline in GOPATH mode) serves DNS-over-QUIC and DNS-over-HTTPS on HTTP/3
// and HTTP/2. kdig asks core's DNS port for names that the policy sends to
// one server or the other; the peer's log shows both carried queries.
#include <algorithm>
#include <string>

#include "tests/engine_testing.h"

namespace tarvok::tests {
namespace {

namespace tu = common::testutil;

// Built once per run; empty when the toolchain or a library is missing.
const std::string& QuicPeerBinary() {
  const auto& built = tu::BuildGoPeer("doqpeer", std::string(TARVOK_SOURCE_DIR) + "/dns/testdata/doqpeer.go");
  if (!built.error.empty()) ADD_FAILURE() << built.error;
  return built.path;
}

TEST(QuicDns, AnswersThroughQuicAndHttp3Servers) {
  for (const char* tool : {"kdig", "ip"}) {
    if (tu::FindProgram(tool).empty()) GTEST_SKIP() << tool << " is not installed";
  }
  if (QuicPeerBinary().empty()) GTEST_SKIP() << "no Go toolchain with quic-go and miekg/dns";
  std::string why;
  auto ns = tu::NetNamespace::Create("doqe2e", &why);
  if (!ns) GTEST_SKIP() << why;

  tu::TempDir dir("doq-e2e");
  const uint16_t doq = 8853, doh = 8443;
  tu::PeerProcess peer(ns->Command({QuicPeerBinary(), "-doq", "127.0.0.1:" + std::to_string(doq), "-doh",
                                    "127.0.0.1:" + std::to_string(doh)}),
                       dir.File("peer.log"));
  ASSERT_TRUE(ns->WaitForTCPPort(doh, &peer)) << peer.Log();
  auto checked = ns->Run({"kdig", "@127.0.0.1", "-p", std::to_string(doq), "+quic", "+time=3", "+retry=0",
                          "check.example", "A"});
  ASSERT_NE(checked.output.find("192.0.2.99"), std::string::npos) << checked.output;

  const uint16_t dns_port = FreePort(SOCK_DGRAM);
  TempDir home;
  WriteConfig(home, fmt::format("log-level: debug\n"
                                "dns:\n  enable: true\n  listen: 127.0.0.1:{0}\n  prefer-h3: true\n"
                                "  default-nameserver: ['quic://127.0.0.1:{1}#skip-cert-verify=true']\n"
                                "  nameserver: ['quic://127.0.0.1:{1}#skip-cert-verify=true']\n"
                                "  nameserver-policy:\n"
                                "    '+.h3.example': 'https://127.0.0.1:{2}/dns-query#skip-cert-verify=true'\n",
                                dns_port, doq, doh));
  {
    Core core(home, ns.get());
    StartEngine(core, home);
    auto ask = [&](const char* name) { return KdigUntilAnswered(*ns, dns_port, name); };
    EXPECT_EQ(ask("quic.example"), "192.0.2.99\n") << core.Log();
    const std::string before = peer.Log();
    EXPECT_NE(before.find("doq\n"), std::string::npos) << before;
    EXPECT_EQ(before.find("doh "), std::string::npos) << before;
    EXPECT_EQ(ask("www.h3.example"), "192.0.2.99\n") << core.Log();
    const std::string after = peer.Log();
    EXPECT_TRUE(after.find("doh HTTP/3.0") != std::string::npos || after.find("doh HTTP/2.0") != std::string::npos)
        << after;
  }
  peer.Stop();
}

}  // namespace
}  // namespace tarvok::tests

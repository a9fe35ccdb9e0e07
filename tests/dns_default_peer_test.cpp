// core with the default DNS section switched on, inside a network namespace
// whose only link is its loopback. The loopback carries the default
// servers' addresses, where two dnsdist instances with a certificate of the
// test's own stand in for them: one over DNS-over-HTTPS, one over
// DNS-over-TLS, each answering one name of its own and refusing the rest.
// kdig asks core's DNS port; both names resolve, so both kinds of upstream
// carried queries, and nothing could leave the namespace.
#include <algorithm>
#include <string>

#include "tests/engine_testing.h"

namespace tarvok::tests {
namespace {

namespace tu = common::testutil;

TEST(DefaultDns, AnswersThroughTheDefaultHttpsAndTlsServers) {
  for (const char* tool : {"kdig", "dnsdist", "openssl", "ip"}) {
    if (tu::FindProgram(tool).empty()) GTEST_SKIP() << tool << " is not installed";
  }
  std::string why;
  auto ns = tu::NetNamespace::Create("dnse2e", &why);
  if (!ns) GTEST_SKIP() << why;
  // The addresses of the default name servers (DoH 1.1.1.1, DoT 9.9.9.9),
  // on this namespace's loopback only.
  for (const char* a : {"1.1.1.1/32", "9.9.9.9/32"}) {
    auto r = ns->Run({"ip", "addr", "add", a, "dev", "lo"});
    ASSERT_EQ(r.exit_code, 0) << r.output;
  }
  auto links = ns->Run({"ip", "-o", "link", "show"});
  ASSERT_EQ(std::count(links.output.begin(), links.output.end(), '\n'), 1) << links.output;

  tu::TempDir dir("dns-e2e");
  const auto key = dir.File("key.pem"), cert = dir.File("cert.pem");
  auto made = tu::RunCommand({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                              "-nodes", "-keyout", key.string(), "-out", cert.string(), "-days", "1", "-subj",
                              "/CN=default dns", "-addext", "subjectAltName=IP:1.1.1.1,IP:9.9.9.9"});
  ASSERT_TRUE(fs::exists(cert)) << made.output;

  auto dnsdist = [&](const std::string& name, const std::string& local, const std::string& answered,
                     const std::string& address) {
    // No security polling: dnsdist would otherwise ask a public name.
    auto conf = dir.Write(name + ".conf",
                          "setSecurityPollSuffix('')\n"
                          // Clients come from the namespace's own addresses.
                          "setACL({'0.0.0.0/0'})\n"
                          "setLocal('127.0.0.1:" + std::to_string(FreePort()) + "')\n" + local +
                              "\naddAction(QNameRule('" + answered + "'), SpoofAction('" + address + "'))\n"
                              "addAction(AllRule(), RCodeAction(DNSRCode.REFUSED))\n");
    return std::make_unique<tu::PeerProcess>(
        ns->Command({"dnsdist", "--supervised", "--disable-syslog", "-C", conf.string()}),
        dir.File(name + ".log"));
  };
  auto doh = dnsdist("doh", "addDOHLocal('1.1.1.1:443', '" + cert.string() + "', '" + key.string() + "', '/dns-query')",
                     "doh.example.", "192.0.2.80");
  auto dot = dnsdist("dot", "addTLSLocal('9.9.9.9:853', '" + cert.string() + "', '" + key.string() + "')",
                     "dot.example.", "192.0.2.81");
  ASSERT_TRUE(ns->WaitForTCPPort(443, doh.get(), 10s, "1.1.1.1")) << doh->Log();
  ASSERT_TRUE(ns->WaitForTCPPort(853, dot.get(), 10s, "9.9.9.9")) << dot->Log();
  auto checked = ns->Run({"kdig", "@1.1.1.1", "+https=/dns-query", "+time=3", "+retry=0", "doh.example", "A"});
  ASSERT_NE(checked.output.find("192.0.2.80"), std::string::npos) << checked.output;

  const uint16_t dns_port = FreePort(SOCK_DGRAM);
  std::string pem = tu::ReadFile(cert);
  std::string indented;
  for (size_t at = 0; at < pem.size();) {
    size_t nl = pem.find('\n', at);
    indented += "      " + pem.substr(at, nl - at) + "\n";
    at = nl == std::string::npos ? pem.size() : nl + 1;
  }
  TempDir home;
  WriteConfig(home, fmt::format("log-level: debug\n"
                                "dns:\n  enable: true\n  listen: 127.0.0.1:{}\n"
                                "tls:\n  custom-certifactes:\n    - |\n{}",
                                dns_port, indented));
  {
    Core core(home, ns.get());
    StartEngine(core, home);
    auto ask = [&](const char* name) { return KdigUntilAnswered(*ns, dns_port, name); };
    EXPECT_EQ(ask("doh.example"), "192.0.2.80\n") << core.Log();
    EXPECT_EQ(ask("dot.example"), "192.0.2.81\n") << core.Log();
  }
  links = ns->Run({"ip", "-o", "link", "show"});
  EXPECT_EQ(std::count(links.output.begin(), links.output.end(), '\n'), 1) << links.output;
}

}  // namespace
}  // namespace tarvok::tests

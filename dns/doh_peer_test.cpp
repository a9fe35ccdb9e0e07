// The DNS-over-HTTPS client against Debian's DoH servers on 127.0.0.1:
// dnsdist over HTTP/2 with TLS and over cleartext HTTP/1.1, and unbound's
// https-port (HTTP/2 through nghttp2). Each server is checked with kdig
// +https first, so a failure of ours is told apart from a server that did
// not come up. The servers answer from local data and never ask anyone.
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "component/ca/ca.h"
#include "dns/doh.h"
#include "dns/peer_testing_test.h"
#include "dns/testing_test.h"

namespace tarvok::dns {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace peer;

// Gives each test its own directory, key and certificate, and stops the server afterwards. A test
// writes its configuration, starts server_, waits for the port, checks with kdig and only then
// uses our client.
class DoHPeer : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::make_unique<common::testutil::TempDir>("doh-peer");
    key_ = dir_->File("key.pem");
    cert_ = dir_->File("cert.pem");
    auto made = Tool({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                      "-nodes", "-keyout", key_.string(), "-out", cert_.string(), "-days", "1", "-subj",
                      "/CN=doh.test", "-addext", "subjectAltName=DNS:doh.test,IP:127.0.0.1"});
    // Looks for the file instead of an exit status, and prints the tool's output if it is absent.
    ASSERT_TRUE(fs::exists(cert_)) << made;
  }
  void TearDown() override {
    // The server stops before its directory goes away. The certificate pool is shared by the
    // process, so it is reset to keep this test's certificate from being trusted in the next one.
    server_.reset();
    component::ca::ResetCertificate();
  }

  // Polls up to 500 times, 20 ms apart, so for about 10 seconds. It gives up early once the server
  // process has exited. server_ must be set before the call.
  bool Wait(uint16_t port) {
    for (int i = 0; i < 500; ++i) {
      if (PortOpen(port)) return true;
      if (server_->Wait(0ms)) return false;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }

  std::string KdigHttps(uint16_t port) {
    // One attempt of 3 seconds without retries. The output is returned as text, and the callers
    // search it for the expected address.
    return Tool({"kdig", "@127.0.0.1", "-p", std::to_string(port), "+https=/dns-query", "+time=3", "+retry=0",
                 "doh.example", "A"});
  }

  Result<Message> Ask(const std::string& url, std::map<std::string, std::string> params) {
    // Each call makes its own client, so a connection or TLS setting from an earlier call cannot
    // affect the result.
    DnsOverHttps client(url, nullptr, false, params, nullptr, "");
    Message q = Message::NewQuery("doh.example.", lib::dns::kTypeA);
    q.SetId(0x4242);
    auto r = testing::RunOn(testing::SharedRuntime().Next(), client.ExchangeContext(Context(), std::move(q)));
    // A failed first query is returned without a second one, because the Dnsdist test expects a
    // failure in one case.
    if (r) {
      // A second query on the same client rides the pooled connection.
      Message again = Message::NewQuery("doh.example.", lib::dns::kTypeA);
      auto second = testing::RunOn(testing::SharedRuntime().Next(), client.ExchangeContext(Context(), again));
      EXPECT_TRUE(second) << second.error().Message();
    }
    return r;
  }

  // The ASSERT macros need a function returning void, and they leave only this function, so the
  // test goes on after a failure. The id is the one Ask sets on its first query.
  static void ExpectAnswer(const Result<Message>& r) {
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(r->Id(), 0x4242);
    ASSERT_EQ(r->Answer().size(), 1u);
    EXPECT_EQ(r->Answer()[0].Address()->String(), "192.0.2.80");
  }

  std::unique_ptr<common::testutil::TempDir> dir_;
  fs::path key_, cert_;
  std::unique_ptr<Child> server_;
};

TEST_F(DoHPeer, Dnsdist) {
  if (common::testutil::FindProgram("dnsdist").empty()) GTEST_SKIP() << "dnsdist is not installed";
  // Three ports: one for plain DNS through setLocal, one for DoH with the certificate, and one for
  // DoH without it, which is served as cleartext HTTP.
  const uint16_t udp = FreePort(), tls = FreePort(), clear = FreePort();
  // No security polling: dnsdist would otherwise ask a public name for it.
  auto conf = dir_->Write("dnsdist.conf",
                          "setSecurityPollSuffix('')\n"
                          "setLocal('127.0.0.1:" + std::to_string(udp) + "')\n"
                          "addDOHLocal('127.0.0.1:" + std::to_string(tls) + "', '" + cert_.string() + "', '" +
                              key_.string() + "', '/dns-query')\n"
                          "addDOHLocal('127.0.0.1:" + std::to_string(clear) + "', nil, nil, '/dns-query')\n"
                          "addAction(QNameRule('doh.example.'), SpoofAction('192.0.2.80'))\n"
                          "addAction(AllRule(), RCodeAction(DNSRCode.REFUSED))\n");
  // The rules in the configuration apply in order: doh.example gets the fixed address, and other
  // names reach the second rule and are refused.
  server_ = std::make_unique<Child>(
      std::vector<std::string>{"dnsdist", "--supervised", "--disable-syslog", "-C", conf.string()},
      dir_->File("dnsdist.log"));
  // Both DoH listeners must be up, as the test uses each of them. The server's log is printed if
  // either is not.
  ASSERT_TRUE(Wait(tls) && Wait(clear)) << server_->Log();
  auto checked = KdigHttps(tls);
  ASSERT_NE(checked.find("192.0.2.80"), std::string::npos) << checked;

  const std::string https = "https://127.0.0.1:" + std::to_string(tls) + "/dns-query";
  ExpectAnswer(Ask(https, {{"skip-cert-verify", "true"}}));
  // Verified against the engine's pool once the certificate is in it.
  EXPECT_FALSE(Ask(https, {}));
  // The same query failed just before without the certificate in the pool, so its success now
  // shows that verification really took place.
  ASSERT_TRUE(component::ca::AddCertificate(common::testutil::ReadFile(cert_)));
  ExpectAnswer(Ask(https, {}));
  // No parameters are needed here, as a plain http URL involves no certificate.
  ExpectAnswer(Ask("http://127.0.0.1:" + std::to_string(clear) + "/dns-query", {}));
}

TEST_F(DoHPeer, UnboundHttpsPort) {
  // One port number serves as both interface and https-port, because unbound speaks DoH on an
  // interface whose port equals https-port.
  const uint16_t port = FreePort();
  auto conf = dir_->Write("unbound.conf",
                          "server:\n"
                          "  interface: 127.0.0.1@" + std::to_string(port) + "\n"
                          "  https-port: " + std::to_string(port) + "\n"
                          "  tls-service-key: \"" + key_.string() + "\"\n"
                          "  tls-service-pem: \"" + cert_.string() + "\"\n"
                          "  do-daemonize: no\n  username: \"\"\n  chroot: \"\"\n"
                          "  directory: \"" + dir_->Path().string() + "\"\n"
                          "  pidfile: \"\"\n  use-syslog: no\n  do-ip6: no\n"
                          "  access-control: 127.0.0.0/8 allow\n"
                          "  local-zone: \"doh.example.\" static\n"
                          "  local-data: \"doh.example. 60 IN A 192.0.2.80\"\n"
                          // Anything else goes nowhere.
                          "  do-not-query-localhost: no\n"
                          "forward-zone:\n  name: \".\"\n  forward-addr: 127.0.0.1@9\n"
                          "remote-control:\n  control-enable: no\n");
  // The -d option keeps unbound in the foreground, so the Child object holds the server itself and
  // can stop it.
  server_ = std::make_unique<Child>(std::vector<std::string>{"unbound", "-d", "-c", conf.string()},
                                    dir_->File("unbound.log"));
  ASSERT_TRUE(Wait(port)) << server_->Log();
  auto checked = KdigHttps(port);
  ASSERT_NE(checked.find("192.0.2.80"), std::string::npos) << checked << server_->Log();
  // Certificate checking is off here; this test is about the HTTP/2 exchange, and Dnsdist covers
  // verification.
  ExpectAnswer(Ask("https://127.0.0.1:" + std::to_string(port) + "/dns-query", {{"skip-cert-verify", "true"}}));
}

}  // namespace
}  // namespace tarvok::dns

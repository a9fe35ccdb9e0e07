// The DNS server against Debian's DNS tools: dnsmasq as the upstream, kdig and
// dig as clients, everything on 127.0.0.1 with free ports.
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "dns/resolver.h"
#include "dns/peer_testing_test.h"
#include "dns/server.h"

namespace tarvok::dns {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace peer;

class DnsPeer : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("dns_peer_" + std::to_string(getpid()));
    fs::create_directories(dir_);
    upstream_port_ = FreePort();
    ASSERT_NE(upstream_port_, 0);
    std::vector<std::string> argv = {
        "dnsmasq", "--no-daemon", "--conf-file=/dev/null", "--port=" + std::to_string(upstream_port_),
        "--listen-address=127.0.0.1", "--bind-interfaces", "--no-resolv", "--no-hosts",
        "--pid-file=" + (dir_ / "dnsmasq.pid").string(), "--user=root",
        "--address=/example.test/192.0.2.1",
        // Four strings of 250 bytes: too big for 512 bytes, fine for 4096.
        "--txt-record=big.test," + std::string(250, 'a') + "," + std::string(250, 'b') + "," +
            std::string(250, 'c') + "," + std::string(250, 'd')};
    upstream_ = std::make_unique<Child>(argv, dir_ / "dnsmasq.log");
    ASSERT_TRUE(upstream_->Started());
    bool up = false;
    for (int i = 0; i < 500 && !up; ++i) {
      up = PortOpen(upstream_port_);
      if (!up) {
        ASSERT_FALSE(upstream_->Wait(0ms)) << "dnsmasq ended: " << upstream_->Log();
        std::this_thread::sleep_for(20ms);
      }
    }
    ASSERT_TRUE(up) << upstream_->Log();

    Config cfg;
    NameServer ns;
    ns.Net = "udp";
    ns.Addr = "127.0.0.1:" + std::to_string(upstream_port_);
    cfg.NameServer = {ns};
    resolvers_ = NewResolver(cfg);
    auto enhancer = NewEnhancer(false, constant::DNSMode::kDNSNormal, nullptr, nullptr, nullptr, true);
    server_port_ = FreePort();
    ReCreateServer("127.0.0.1:" + std::to_string(server_port_),
                   NewService(NewHandler(resolvers_->Main(), enhancer)));
    ASSERT_FALSE(CurrentServerAddrs().udp.empty());
  }
  void TearDown() override {
    ReCreateServer("", nullptr);
    upstream_.reset();
    fs::remove_all(dir_);
  }

  std::string Kdig(std::vector<std::string> extra) { return Ask("kdig", server_port_, std::move(extra)); }
  std::string Dig(std::vector<std::string> extra) { return Ask("dig", server_port_, std::move(extra)); }

  fs::path dir_;
  uint16_t upstream_port_ = 0;
  uint16_t server_port_ = 0;
  std::unique_ptr<Child> upstream_;
  std::shared_ptr<Resolvers> resolvers_;
};

TEST_F(DnsPeer, KdigOverUDPAndTCP) {
  for (const char* transport : {"+notcp", "+tcp"}) {
    auto out = Kdig({transport, "+short", "www.example.test", "A"});
    EXPECT_EQ(out, "192.0.2.1\n") << transport;
  }
  // Served again from the cache, with the client's own id.
  auto again = Kdig({"www.example.test", "A"});
  EXPECT_NE(again.find("status: NOERROR"), std::string::npos) << again;
  EXPECT_NE(again.find("192.0.2.1"), std::string::npos) << again;
}

TEST_F(DnsPeer, TruncationFollowsTheClientsBufferSize) {
  // Without EDNS the reply must fit 512 bytes and say it was cut.
  auto small = Dig({"+ignore", "+noedns", "big.test", "TXT"});
  EXPECT_NE(small.find(" tc"), std::string::npos) << small;
  // With a large advertised size it comes whole over UDP.
  auto large = Dig({"+ignore", "+bufsize=4096", "big.test", "TXT"});
  EXPECT_EQ(large.find(" tc"), std::string::npos) << large;
  EXPECT_NE(large.find(std::string(250, 'd')), std::string::npos) << large;
  // kdig with its own buffer size, and TCP, agree.
  auto k = Kdig({"+bufsize=4096", "+short", "big.test", "TXT"});
  EXPECT_NE(k.find(std::string(250, 'a')), std::string::npos) << k;
  auto t = Kdig({"+tcp", "+short", "big.test", "TXT"});
  EXPECT_NE(t.find(std::string(250, 'c')), std::string::npos) << t;
}

TEST_F(DnsPeer, RefusingUpstreamGivesServfail) {
  // dnsmasq without upstreams refuses names it does not know; a refusal from
  // the only server fails the exchange.
  auto out = Kdig({"nothing.invalid", "A"});
  EXPECT_NE(out.find("status: SERVFAIL"), std::string::npos) << out;
}

}  // namespace
}  // namespace tarvok::dns

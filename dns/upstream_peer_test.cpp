// The engine's DNS server in front of upstreams it cannot trust to behave:
// a python3-dnslib server whose answers each test chooses (failure codes,
// silence, TTLs) and unbound over DNS-over-TLS with a key made by the test.
// dig and kdig ask the engine; everything runs on 127.0.0.1.
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "dns/peer_testing_test.h"
#include "dns/resolver.h"
#include "dns/server.h"

namespace tarvok::dns {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace peer;

// Params carries per-server options, such as skip-cert-verify in the TLS test. Fields not set here
// keep their defaults.
NameServer Server(std::string net, std::string addr, std::map<std::string, std::string> params = {}) {
  NameServer ns;
  ns.Net = std::move(net);
  ns.Addr = std::move(addr);
  ns.Params = std::move(params);
  return ns;
}

std::string Loopback(uint16_t port) { return "127.0.0.1:" + std::to_string(port); }

// Questions go from dig or kdig to the engine's server on server_port_, and from there to
// whichever upstreams the test gave to Serve. The scripted upstream runs for every test, while
// unbound is started only by a test that calls StartUnbound.
class UpstreamPeer : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes running side by side out of each other's directory.
    // Leftovers under the same id are removed first, or an old ports file would be taken for the
    // new one.
    dir_ = fs::temp_directory_path() / ("dns_upstream_peer_" + std::to_string(getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    const auto ports = dir_ / "ports";
    scripted_ = std::make_unique<Child>(
        std::vector<std::string>{"/usr/bin/python3", TARVOK_SOURCE_DIR "/dns/testdata/scripted_upstream.py",
                                 ports.string()},
        dir_ / "scripted.log");
    ASSERT_TRUE(scripted_->Started());
    // The script is given the path of the ports file and its appearance is the sign that it is up.
    // The wait is at most 500 steps of 20 ms, about 10 s, and stops early if the script has ended.
    for (int i = 0; i < 500 && !fs::exists(ports); ++i) {
      ASSERT_FALSE(scripted_->Wait(0ms)) << "upstream script ended: " << scripted_->Log();
      std::this_thread::sleep_for(20ms);
    }
    std::ifstream in(ports);
    in >> scripted_port_ >> plain_port_;
    // The ports start at 0, so a number that couldn't be read is caught here.
    ASSERT_NE(scripted_port_, 0) << scripted_->Log();
    ASSERT_NE(plain_port_, 0);
    server_port_ = FreePort();
  }
  void TearDown() override {
    // The engine's server is process-wide and not owned by the fixture, so it has to be reset
    // here, before its upstreams end. The executor makes the same call when DNS is disabled.
    ReCreateServer("", nullptr);
    scripted_.reset();
    unbound_.reset();
    fs::remove_all(dir_);
  }

  // (Re)starts the engine's server answering from these upstreams.
  void Serve(std::vector<NameServer> servers) {
    Config cfg;
    cfg.NameServer = std::move(servers);
    resolvers_ = NewResolver(cfg);
    // IPv6 off, normal mode, no fake-IP pools and no skipper, with use of hosts switched on:
    // answers come from the upstreams and not from a fake pool.
    auto enhancer = NewEnhancer(false, constant::DNSMode::kDNSNormal, nullptr, nullptr, nullptr, true);
    ReCreateServer(Loopback(server_port_), NewService(NewHandler(resolvers_->Main(), enhancer)));
    ASSERT_FALSE(CurrentServerAddrs().udp.empty());
  }

  std::string Kdig(std::vector<std::string> extra) { return Ask("kdig", server_port_, std::move(extra)); }
  std::string Dig(std::vector<std::string> extra) { return Ask("dig", server_port_, std::move(extra)); }
  // How often the scripted upstream was asked for name.
  int UpstreamAsked(const std::string& name) {
    // Counts the places where the log has "scripted " followed by name. This is a prefix match, so
    // callers pass the full name with its closing dot, as in "silent.test.".
    const std::string log = scripted_->Log();
    int n = 0;
    for (size_t at = log.find("scripted " + name); at != std::string::npos;
         at = log.find("scripted " + name, at + 1)) {
      ++n;
    }
    return n;
  }

  // unbound serving dot.test on a plain port and a TLS port, with a fresh
  // self-signed certificate for 127.0.0.1.
  void StartUnbound() {
    const auto key = dir_ / "key.pem";
    const auto cert = dir_ / "cert.pem";
    auto made = Tool({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                      "-nodes", "-keyout", key.string(), "-out", cert.string(), "-days", "1", "-subj",
                      "/CN=dot.test", "-addext", "subjectAltName=DNS:dot.test,IP:127.0.0.1"});
    ASSERT_TRUE(fs::exists(cert)) << made;
    // Neither port is bound yet when the other is picked, so the two could come out equal; the
    // check below rules that out.
    unbound_plain_ = FreePort();
    unbound_tls_ = FreePort();
    ASSERT_NE(unbound_plain_, unbound_tls_);
    const auto conf = dir_ / "unbound.conf";
    std::ofstream out(conf);
    // tls-port marks which of the two interfaces speaks TLS. The static zone keeps every name
    // under test. local: one without data gets NXDOMAIN instead of a lookup on the network.
    // big.test holds three strings of 250 bytes, 750 in all, which can't fit a classic 512-byte
    // UDP reply.
    out << "server:\n"
        << "  interface: 127.0.0.1@" << unbound_plain_ << "\n"
        << "  interface: 127.0.0.1@" << unbound_tls_ << "\n"
        << "  tls-port: " << unbound_tls_ << "\n"
        << "  tls-service-key: \"" << key.string() << "\"\n"
        << "  tls-service-pem: \"" << cert.string() << "\"\n"
        << "  do-daemonize: no\n  username: \"\"\n  chroot: \"\"\n"
        << "  directory: \"" << dir_.string() << "\"\n"
        << "  pidfile: \"" << (dir_ / "unbound.pid").string() << "\"\n"
        << "  use-syslog: no\n  do-ip6: no\n  module-config: \"iterator\"\n"
        << "  access-control: 127.0.0.0/8 allow\n"
        << "  local-zone: \"test.\" static\n"
        << "  local-data: \"dot.test. 120 IN A 192.0.2.53\"\n"
        << "  local-data: \"big.test. 120 IN TXT \\\"" << std::string(250, 'a') << "\\\" \\\""
        << std::string(250, 'b') << "\\\" \\\"" << std::string(250, 'c') << "\\\"\"\n"
        << "remote-control:\n  control-enable: no\n";
    // Closing flushes the text to disk before unbound reads it.
    out.close();
    unbound_ = std::make_unique<Child>(std::vector<std::string>{"unbound", "-d", "-c", conf.string()},
                                       dir_ / "unbound.log");
    ASSERT_TRUE(unbound_->Started());
    bool up = false;
    for (int i = 0; i < 500 && !up; ++i) {
      // Both listeners must accept before a test goes on, again within about 10 s.
      up = PortOpen(unbound_plain_) && PortOpen(unbound_tls_);
      if (!up) {
        ASSERT_FALSE(unbound_->Wait(0ms)) << "unbound ended: " << unbound_->Log();
        std::this_thread::sleep_for(20ms);
      }
    }
    ASSERT_TRUE(up) << unbound_->Log();
  }

  fs::path dir_;
  std::unique_ptr<Child> scripted_;
  std::unique_ptr<Child> unbound_;
  uint16_t scripted_port_ = 0;
  uint16_t plain_port_ = 0;
  uint16_t unbound_plain_ = 0;
  uint16_t unbound_tls_ = 0;
  uint16_t server_port_ = 0;
  std::shared_ptr<Resolvers> resolvers_;
};

TEST_F(UpstreamPeer, FailureCodesBecomeServfail) {
  Serve({Server("udp", Loopback(scripted_port_))});
  // REFUSED from the upstream also reaches the client as SERVFAIL, and the result has to be the
  // same whether the client asks over UDP or TCP.
  for (const char* name : {"servfail.test", "refused.test"}) {
    auto out = Kdig({"+notcp", name, "A"});
    EXPECT_NE(out.find("status: SERVFAIL"), std::string::npos) << name << ": " << out;
    auto tcp = Dig({"+tcp", name, "A"});
    EXPECT_NE(tcp.find("status: SERVFAIL"), std::string::npos) << name << ": " << tcp;
  }
}

TEST_F(UpstreamPeer, SilentUpstreamDoesNotHoldTheAnswer) {
  // Both servers are asked at once; the one that answers wins long before
  // the silent one's exchange runs out.
  Serve({Server("udp", Loopback(scripted_port_)), Server("udp", Loopback(plain_port_))});
  auto out = Kdig({"+short", "silent.test", "A"});
  EXPECT_EQ(out, "192.0.2.99\n");
  // One logged question shows that the silent server really was asked, so the answer didn't come
  // from skipping it.
  EXPECT_EQ(UpstreamAsked("silent.test."), 1);
}

TEST_F(UpstreamPeer, ChosenTTLsAreKeptAndServedFromTheCache) {
  Serve({Server("udp", Loopback(scripted_port_))});
  std::vector<int> ttls;
  for (int i = 0; i < 2; ++i) {
    // "ttl-300.test.  300  IN  A  192.0.2.7"
    auto out = Dig({"+noall", "+answer", "ttl-300.test", "A"});
    std::istringstream line(out);
    std::string name, cls, type, addr;
    int ttl = -1;
    // Reads the fields in the order dig prints them. Empty output leaves name empty, and the check
    // below stops the test before the TTL is used.
    line >> name >> ttl >> cls >> type >> addr;
    ASSERT_EQ(name, "ttl-300.test.") << out;
    ASSERT_EQ(addr, "192.0.2.7") << out;
    ttls.push_back(ttl);
  }
  EXPECT_EQ(ttls[0], 300);
  // A cached TTL counts down, so the second may be lower than 300; the lower bound allows ten
  // seconds between the two questions.
  EXPECT_LE(ttls[1], 300);
  EXPECT_GE(ttls[1], 290);
  // The second answer came from the cache.
  EXPECT_EQ(UpstreamAsked("ttl-300.test."), 1);
}

TEST_F(UpstreamPeer, UnboundOverTLSAndPlain) {
  StartUnbound();
  // Its certificate is our own: trusted only when told to skip the check.
  Serve({Server("tcp-tls", Loopback(unbound_tls_), {{"skip-cert-verify", "true"}})});
  // Only the client's side changes between these two, UDP then TCP; the upstream is reached over
  // TLS both times.
  EXPECT_EQ(Kdig({"+short", "dot.test", "A"}), "192.0.2.53\n");
  EXPECT_EQ(Kdig({"+tcp", "+short", "dot.test", "A"}), "192.0.2.53\n");
  // With 4096 bytes offered, the 750 bytes of text fit, so the last string must be there and dig
  // must not print the tc flag.
  auto big = Dig({"+bufsize=4096", "big.test", "TXT"});
  EXPECT_NE(big.find(std::string(250, 'c')), std::string::npos) << big;
  EXPECT_EQ(big.find(" tc"), std::string::npos) << big;

  // The same upstream without skip-cert-verify. The name asked is a new one, so no earlier answer
  // can stand in, and unbound itself would say NXDOMAIN for it; SERVFAIL therefore points to the
  // refused certificate.
  Serve({Server("tcp-tls", Loopback(unbound_tls_))});
  auto untrusted = Kdig({"other.dot.test", "A"});
  EXPECT_NE(untrusted.find("status: SERVFAIL"), std::string::npos) << untrusted;

  // Plain UDP to unbound, with the reply cut to what the client takes.
  Serve({Server("udp", Loopback(unbound_plain_))});
  // Without EDNS the client takes 512 bytes, so the reply is cut and flagged. +ignore stops dig
  // from asking again over TCP, which would hide the flag.
  auto cut = Dig({"+ignore", "+noedns", "big.test", "TXT"});
  EXPECT_NE(cut.find(" tc"), std::string::npos) << cut;
  auto whole = Kdig({"+bufsize=4096", "+short", "big.test", "TXT"});
  EXPECT_NE(whole.find(std::string(250, 'b')), std::string::npos) << whole;
}

}  // namespace
}  // namespace tarvok::dns

// Our client downloads from gtlsserver (ngtcp2's example server) over a veth
// pair between two namespaces the test makes, the link capped by tbf at
// 100 Mbit/s with 1% of the UDP datagrams dropped on arrival each way by nftables
// (numgen random; this kernel has no netem), once with every congestion
// controller the connection can be given: the names SetCongestionController
// takes and Brutal at the link's rate. Each download must arrive whole
// within a bound; skipped where namespaces cannot be made.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>

#include <chrono>
#include <cstdio>

#include "common/net/tcp.h"
#include "common/net/testing.h"
#include "common/quic/peer_testing.h"
#include "common/quic/transport.h"
#include "common/testutil/netns.h"
#include "tests/quiclink/downloads.h"

namespace tarvok::tests::quiclink {
namespace {

namespace asio = boost::asio;
namespace cq = common::quic;
namespace testutil = common::testutil;
namespace net = common::net;
using common::net::testing::Await;
using common::net::testing::Worker;

constexpr size_t kFileSize = 6 << 20;

// Two namespaces joined by a veth pair: the server side at 10.213.1.1, the
// client side at 10.213.1.2, each direction shaped and lossy.
struct ShapedLink {
  std::unique_ptr<testutil::NetNamespace> server, client;
  std::string why;

  bool Make() {
    server = testutil::NetNamespace::Create("qsrv", &why);
    if (!server) return false;
    client = testutil::NetNamespace::Create("qcli", &why);
    if (!client) return false;
    const std::string tag = std::to_string(getpid() % 100000);
    const std::string a = "qls" + tag, b = "qlc" + tag;
    auto veth = testutil::RunCommand({"ip", "link", "add", a, "netns", server->Name(), "type", "veth", "peer", "name",
                                      b, "netns", client->Name()});
    if (veth.exit_code != 0) {
      why = "no veth pair: " + veth.output;
      return false;
    }
    for (auto [ns, dev, ip] : {std::tuple{server.get(), a, "10.213.1.1/24"}, std::tuple{client.get(), b, "10.213.1.2/24"}}) {
      const std::vector<std::vector<std::string>> steps = {
          {"ip", "addr", "add", ip, "dev", dev},
          // One datagram per packet on the wire, so the drop rule takes
          // datagrams one by one rather than whole GSO batches.
          {"ip", "link", "set", dev, "up", "gso_max_segs", "1"},
          {"tc", "qdisc", "add", "dev", dev, "root", "tbf", "rate", "100mbit", "burst", "64kb", "latency", "50ms"},
          {"nft", "add", "table", "inet", "lossy"},
          // Dropped on arrival, as a lossy path would: a drop on the way
          // out fails the sender's sendmsg instead.
          {"nft", "add", "chain", "inet", "lossy", "in", "{ type filter hook input priority 0; }"},
          {"nft", "add", "rule", "inet", "lossy", "in", "meta", "l4proto", "udp", "numgen", "random", "mod", "100",
           "<", "1", "counter", "drop"},
      };
      for (const auto& step : steps) {
        auto r = ns->Run(step);
        // Namespaces that exist but cannot be shaped are a fault here.
        EXPECT_EQ(r.exit_code, 0) << step[0] << ": " << r.output;
        if (r.exit_code != 0) return false;
      }
    }
    return true;
  }
};

bool BoundIn(const testutil::NetNamespace& ns, uint16_t port) {
  char want[8];
  std::snprintf(want, sizeof want, ":%04X ", port);
  for (int i = 0; i < 500; ++i) {
    if (ns.Run({"cat", "/proc/net/udp"}).output.find(want) != std::string::npos) return true;
    usleep(10000);
  }
  return false;
}

TEST(QuicLossyLink, EveryControllerDownloadsFromTheirServer) {
  if (!lib::quic::testing::Have("/usr/sbin/gtlsserver")) GTEST_SKIP() << "ngtcp2-server is not installed";
  ShapedLink link;
  if (!link.Make()) {
    if (::testing::Test::HasFailure()) return;
    GTEST_SKIP() << "no shaped link here: " << link.why;
  }
  lib::quic::testing::TestCert cert;
  const auto htdocs = cert.dir / "htdocs";
  WriteBody(htdocs / "f", kFileSize);
  const uint16_t port = 4433;  // the namespace is ours alone
  testutil::PeerProcess server(link.server->Command({"/usr/sbin/gtlsserver", "-q", "-d", htdocs.string(),
                                                     "10.213.1.1", std::to_string(port), cert.key.string(),
                                                     cert.cert.string()}),
                               cert.dir / "server.log");
  ASSERT_TRUE(BoundIn(*link.server, port)) << server.Log();
  for (const std::string controller : {"cubic", "new_reno", "bbr", "bbr_quenzo_v1", "brutal:12500000"}) {
    SCOPED_TRACE(controller);
    Worker w;
    std::shared_ptr<net::PacketConn> pc;
    ASSERT_TRUE(link.client->Within([&] {
      auto made = net::ListenUDP(w.ex(), net::Address::IP("udp", "0.0.0.0", 0));
      if (made) pc = *made;
    }));
    ASSERT_TRUE(pc);
    auto t = cq::Transport::Make(pc);
    // One dial: the handshake recovers its own lost flights within the
    // handshake time-out.
    const auto started = std::chrono::steady_clock::now();
    auto c = Await(w.ex(), t->Dial(net::Address::IP("udp", "10.213.1.1", port), cq::testing::ClientConfig()));
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
    std::fprintf(stderr, "%s: handshake %s after %lld ms\n", controller.c_str(),
                 c.has_value() ? "done" : c.error().Message().c_str(), static_cast<long long>(took.count()));
    ASSERT_TRUE(c.has_value()) << c.error().Message();
    EXPECT_EQ(Await(w.ex(), Download(*c, controller, "10.213.1.1", kFileSize)), "");
    (*c)->Close(0x100, "");
    (void)t->Close();
    usleep(100000);
  }
  // The loss really happened: the server side's rule dropped datagrams.
  const std::string rules = link.server->Run({"nft", "list", "table", "inet", "lossy"}).output;
  const auto at = rules.find("packets ");
  ASSERT_NE(at, std::string::npos) << rules;
  EXPECT_GT(std::stoull(rules.substr(at + 8)), 0u) << rules;
}

}  // namespace
}  // namespace tarvok::tests::quiclink

// The outbound against wireguard-go on a TUN device in a second test
// namespace, reached over a veth pair; our sockets live in the first.
#include <gtest/gtest.h>

#include <unistd.h>

#include <thread>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "adapter/outbound/wireguard/peer_testing.h"
#include "adapter/outbound/wireguard/wireguard.h"
#include "common/net/testing.h"
#include "common/structure/record.h"
#include "common/testutil/netns.h"
#include "lib/crypto/kex.h"

namespace tarvok::adapter::outbound {
namespace {

namespace tu = common::testutil;
namespace netip = lib::netip;
using common::net::testing::Await;
using common::net::testing::Worker;
using testing::B64;
using testing::KeyBytes;
using testing::kRelay;
using testing::Lab;
using testing::PubB64;
using namespace std::chrono_literals;

// With no Peers set, Server, Port and PublicKey describe the one peer; a test that fills Peers
// replaces it. Key 10 is this side's, so its public half is what the server lists as its peer.
WireGuardOption Option(std::string server_pub) {
  WireGuardOption o;
  o.Name = "wg-peer";
  o.Server = "10.203.0.2";
  o.Port = 51820;
  o.Ip = "172.16.0.2";
  o.UDP = true;
  o.PrivateKey = B64(KeyBytes(10));
  o.PublicKey = std::move(server_pub);
  return o;
}

// Returns the body, or a text that starts with the failed stage ("dial: ", "write: ", "read: "),
// so a test compares one string and a mismatch explains itself. `timeout` bounds the dial alone:
// the context goes no further, and the reads share one deadline of 20 s set before the loop,
// however long `timeout` is.
boost::asio::awaitable<std::string> HttpGet(std::shared_ptr<WireGuard> wg, std::string path,
                                            std::chrono::seconds timeout, std::string host = "172.16.0.1") {
  auto [ctx, cancel] = lib::runtime::WithTimeout({}, timeout);
  auto m = std::make_shared<constant::Metadata>();
  m->NetWork = constant::NetWork::kTCP;
  m->DstIP = netip::MustParseAddr(host);
  m->DstPort = 8080;
  auto dialing = wg->DialContext(ctx, m);
  auto c = co_await std::move(dialing);
  if (!c) co_return "dial: " + c.error().Message();
  // HTTP/1.0 without keep-alive lets the end of the stream mark the end of the body, so no length
  // has to be parsed.
  std::string req = "GET " + path + " HTTP/1.0\r\nHost: x\r\n\r\n";
  auto writing = (*c)->Write(std::as_bytes(std::span(req)));
  if (auto w = co_await std::move(writing); !w) co_return "write: " + w.error().Message();
  (void)(*c)->SetReadDeadline(common::net::DeadlineClock::now() + 20s);
  std::string got;
  std::vector<std::byte> buf(16384);
  for (;;) {
    auto reading = (*c)->Read(buf);
    auto n = co_await std::move(reading);
    if (!n) {
      // End of stream is the normal way out. Another error, the deadline included, discards what
      // was read and reports the error instead.
      if (Is(n.error(), lib::runtime::ErrEOF())) break;
      co_return "read: " + n.error().Message();
    }
    got.append(reinterpret_cast<const char*>(buf.data()), *n);
  }
  (void)(*c)->Close();
  auto body = got.find("\r\n\r\n");
  co_return body == std::string::npos ? "no body: " + got : got.substr(body + 4);
}

boost::asio::awaitable<std::string> UdpEcho(std::shared_ptr<WireGuard> wg, std::string text) {
  auto m = std::make_shared<constant::Metadata>();
  m->NetWork = constant::NetWork::kUDP;
  m->DstIP = netip::MustParseAddr("172.16.0.1");
  m->DstPort = 5353;
  auto listening = wg->ListenPacketContext({}, m);
  auto pc = co_await std::move(listening);
  if (!pc) co_return "listen: " + pc.error().Message();
  std::vector<std::byte> buf(2048);
  std::string answer = "no answer";
  // A datagram may be lost, so a read that fails leaves the answer untouched and the text is sent
  // again: five rounds of 2 s, about 10 s at worst. A failed write ends the attempt at once.
  for (int attempt = 0; attempt < 5 && answer == "no answer"; ++attempt) {
    auto writing = (*pc)->WriteTo(std::as_bytes(std::span(text)), m->UDPAddr());
    if (auto w = co_await std::move(writing); !w) co_return "write: " + w.error().Message();
    (void)(*pc)->SetReadDeadline(common::net::DeadlineClock::now() + 2s);
    auto reading = (*pc)->ReadFrom(buf);
    auto r = co_await std::move(reading);
    if (r) answer = std::string(reinterpret_cast<const char*>(buf.data()), r->size);
  }
  (void)(*pc)->Close();
  co_return answer;
}

TEST(WireGuardPeer, TcpAndUdpThroughWireguardGo) {
  // A missing program fails the test rather than skipping it, and does so before the lab is built.
  for (const char* tool : {"wireguard-go", "wg", "ip"}) ASSERT_FALSE(tu::FindProgram(tool).empty()) << tool;
  Lab lab;
  if (!lab.Up()) {
    // Without root a lab that does not come up is expected and skips the test; as root it is a
    // failure.
    if (!tu::IsRoot()) GTEST_SKIP() << lab.why;
    FAIL() << lab.why;
  }
  auto wg = NewWireGuard(Option(PubB64(50)));
  ASSERT_TRUE(wg) << wg.error().Message();
  EXPECT_EQ(Await(lab.worker->ex(), HttpGet(*wg, "/first", 20s)), "through the tunnel /first") << lab.wg->Log();
  std::string big = Await(lab.worker->ex(), HttpGet(*wg, "/big", 60s));
  // The expected line has 23 characters, so the body must be 460000 bytes. That takes at least 29
  // reads of the 16384-byte buffer, which makes this the test of a sustained stream; only the size
  // is compared.
  EXPECT_EQ(big.size(), std::string("through the tunnel /big").size() * 20000) << big.substr(0, 200);
  EXPECT_EQ(Await(lab.worker->ex(), UdpEcho(*wg, "ping")), "echo:ping");
  // The peer saw our handshake.
  auto shown = lab.srv->Run({"wg", "show", lab.dev, "latest-handshakes"});
  EXPECT_NE(shown.output.find(PubB64(10)), std::string::npos) << shown.output;
  (void)(*wg)->Close();

  // With a wrong server key no handshake completes: the dial ends in its
  // time-out.
  auto wrong = *NewWireGuard(Option(PubB64(51)));
  auto start = std::chrono::steady_clock::now();
  std::string failed = Await(lab.worker->ex(), HttpGet(wrong, "/x", 3s));
  // rfind from position 0 can match only at the start, so this asks for the prefix: the failure
  // has to come from the dial, not from a later write or read.
  EXPECT_EQ(failed.rfind("dial: ", 0), 0u) << failed;
  // The dial was given 3 s; the wider bound allows for a slow machine and still catches a dial
  // that ignores its context.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  (void)wrong->Close();
}

TEST(WireGuardPeer, PeerReservedBytesReachTheWire) {
  Lab lab;
  if (!lab.Up()) {
    if (!tu::IsRoot()) GTEST_SKIP() << lab.why;
    FAIL() << lab.why;
  }
  auto script = lab.dir.Write("relay.py", kRelay);
  auto counts = lab.dir.File("relay.log");
  // "0102ff" is the hex form of the reserved bytes {1, 2, 255} given to the peer below; change
  // both together. 51821 is the port that peer is dialled on.
  tu::PeerProcess relay(lab.srv->Command({"/usr/bin/python3", script.string(), "10.203.0.2", "51821", "51820",
                                          "0102ff", counts.string()}),
                        lab.dir.File("relay.out"));
  ASSERT_TRUE(relay.Started());
  // Gives the script a moment to come up before the first dial sends to its port.
  std::this_thread::sleep_for(300ms);
  auto o = Option(PubB64(50));
  o.Reserved = {9, 9, 9};  // the peer's own bytes win
  o.Peers = {WireGuardPeerOption{"10.203.0.2", 51821, PubB64(50), "", {1, 2, 255}, {"172.16.0.0/24"}}};
  auto wg = NewWireGuard(o);
  ASSERT_TRUE(wg) << wg.error().Message();
  EXPECT_EQ(Await(lab.worker->ex(), HttpGet(*wg, "/relayed", 20s)), "through the tunnel /relayed") << relay.Log();
  EXPECT_EQ(Await(lab.worker->ex(), UdpEcho(*wg, "again")), "echo:again");
  // Read while the relay is still running, so the counts have to be in the file by now and not
  // only after Stop.
  std::string seen = tu::ReadFile(counts);
  EXPECT_EQ(seen.rfind("ok ", 0), 0u) << seen;
  EXPECT_NE(seen.find(" bad 0"), std::string::npos) << seen;
  (void)(*wg)->Close();
  relay.Stop();
}

TEST(WireGuardPeer, TwoPeersChosenByAllowedIps) {
  Lab lab;
  // The second peer is brought up only if the first succeeded; either failure is reported through
  // the same `why`.
  if (!lab.Up() || !lab.UpSecond()) {
    if (!tu::IsRoot()) GTEST_SKIP() << lab.why;
    FAIL() << lab.why;
  }
  auto o = Option(PubB64(50));
  o.Peers = {WireGuardPeerOption{"10.203.0.2", 51820, PubB64(50), "", {}, {"172.16.0.0/24"}},
             WireGuardPeerOption{"10.204.0.2", 51820, PubB64(60), "", {}, {"172.17.0.0/24"}}};
  auto wg = NewWireGuard(o);
  ASSERT_TRUE(wg) << wg.error().Message();
  EXPECT_EQ(Await(lab.worker->ex(), HttpGet(*wg, "/one", 20s)), "through the tunnel /one");
  EXPECT_EQ(Await(lab.worker->ex(), HttpGet(*wg, "/two", 20s, "172.17.0.1")), "through the tunnel /two")
      << lab.wg2->Log();
  // No peer owns this address: nothing answers and the dial times out.
  std::string none = Await(lab.worker->ex(), HttpGet(*wg, "/none", 2s, "172.18.0.1"));
  EXPECT_EQ(none.rfind("dial: ", 0), 0u) << none;
  (void)(*wg)->Close();
}

// Opens n connections to the origin and keeps them idle.
boost::asio::awaitable<std::string> OpenIdle(std::shared_ptr<WireGuard> wg, int n,
                                             std::vector<std::shared_ptr<common::net::Conn>>& held) {
  // Dials one after another, each with its own 10 s. The connections go into the caller's vector,
  // which keeps them open after this returns; on a failure those already opened stay there and the
  // text gives the index that failed.
  for (int i = 0; i < n; ++i) {
    auto [ctx, cancel] = lib::runtime::WithTimeout({}, 10s);
    auto m = std::make_shared<constant::Metadata>();
    m->NetWork = constant::NetWork::kTCP;
    m->DstIP = netip::MustParseAddr("172.16.0.1");
    m->DstPort = 8080;
    auto dialing = wg->DialContext(ctx, m);
    auto c = co_await std::move(dialing);
    if (!c) co_return fmt::format("idle dial {}: {}", i, c.error().Message());
    held.push_back(*c);
  }
  co_return "ok";
}

// Idle connections cost the others nothing: with a couple of hundred open, a
// new dial and a fetch still complete.
TEST(WireGuardPeer, ManyIdleConnectionsLeaveNewOnesWorking) {
  Lab lab;
  if (!lab.Up()) {
    if (!tu::IsRoot()) GTEST_SKIP() << lab.why;
    FAIL() << lab.why;
  }
  auto wg = NewWireGuard(Option(PubB64(50)));
  ASSERT_TRUE(wg) << wg.error().Message();
  std::vector<std::shared_ptr<common::net::Conn>> held;
  // Checked before anything else, so that the fetches below really run beside 200 open
  // connections.
  ASSERT_EQ(Await(lab.worker->ex(), OpenIdle(*wg, 200, held)), "ok") << lab.wg->Log();
  for (int i = 0; i < 3; ++i)
    EXPECT_EQ(Await(lab.worker->ex(), HttpGet(*wg, "/late", 10s)), "through the tunnel /late") << i;
  EXPECT_EQ(Await(lab.worker->ex(), UdpEcho(*wg, "late")), "echo:late");
  // Closing them all at once and then fetching again shows that the stack also survives the mass
  // teardown.
  for (auto& c : held) (void)c->Close();
  held.clear();
  EXPECT_EQ(Await(lab.worker->ex(), HttpGet(*wg, "/after", 10s)), "through the tunnel /after");
  (void)(*wg)->Close();
}

}  // namespace
}  // namespace tarvok::adapter::outbound

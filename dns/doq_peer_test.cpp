// The DNS-over-QUIC client and DNS-over-HTTPS on HTTP/3 against a small
// name server on the reference QUIC, HTTP/3 and DNS libraries (Debian's
// quic-go 0.29 and miekg/dns, built offline in GOPATH mode), on 127.0.0.1
// and in a test namespace that drops UDP at random.
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "common/testutil/netns.h"
#include "common/testutil/peer.h"
#include "dns/doh.h"
#include "dns/doq.h"
#include "dns/testing_test.h"
#include "lib/runtime/runtime.h"

namespace tarvok::dns {
namespace {

namespace tu = common::testutil;
using namespace std::chrono_literals;

// Built once per run; empty when the toolchain or a library is missing.
const std::string& PeerBinary() {
  const auto& built = tu::BuildGoPeer("doqpeer", std::string(TARVOK_SOURCE_DIR) + "/dns/testdata/doqpeer.go");
  if (!built.error.empty()) ADD_FAILURE() << built.error;
  return built.path;
}

const std::map<std::string, std::string> kSkipVerify{{"skip-cert-verify", "true"}};

Result<Message> AskOn(const boost::asio::any_io_executor& ex, DnsClient& c, uint16_t id) {
  Message q = Message::NewQuery("peer.example.", lib::dns::kTypeA);
  q.SetId(id);
  auto [ctx, cancel] = lib::runtime::WithTimeout(Context(), 5s);
  auto r = testing::RunOn(ex, c.ExchangeContext(ctx, std::move(q)));
  cancel();
  return r;
}

void ExpectAnswer(const Result<Message>& r, uint16_t id) {
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->Id(), id);
  ASSERT_EQ(r->Answer().size(), 1u);
  EXPECT_EQ(r->Answer()[0].Address()->String(), "192.0.2.99");
}

size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

class QuicGoPeer : public ::testing::Test {
 protected:
  void SetUp() override {
    if (PeerBinary().empty()) GTEST_SKIP() << "no Go toolchain with quic-go and miekg/dns";
    doq_ = tu::FreeUDPPort();
    doh_ = tu::FreeTCPAndUDPPort();
    ASSERT_NE(doh_, 0);
    dir_ = std::make_unique<tu::TempDir>("doqpeer-run");
    peer_ = std::make_unique<tu::PeerProcess>(
        std::vector<std::string>{PeerBinary(), "-doq", "127.0.0.1:" + std::to_string(doq_), "-doh",
                                 "127.0.0.1:" + std::to_string(doh_)},
        dir_->File("peer.log"));
    ASSERT_TRUE(peer_->WaitForUDPPort(doq_)) << peer_->Log();
    ASSERT_TRUE(peer_->WaitForUDPPort(doh_)) << peer_->Log();
    ASSERT_TRUE(peer_->WaitForTCPPort(doh_)) << peer_->Log();
  }
  std::string URL() const { return "https://127.0.0.1:" + std::to_string(doh_) + "/dns-query"; }

  uint16_t doq_ = 0, doh_ = 0;
  std::unique_ptr<tu::TempDir> dir_;
  std::unique_ptr<tu::PeerProcess> peer_;
};

TEST_F(QuicGoPeer, DoQQueriesShareOneConnection) {
  DnsOverQuic c("127.0.0.1:" + std::to_string(doq_), nullptr, kSkipVerify, nullptr, "");
  auto ex = testing::SharedRuntime().Next();
  for (uint16_t id = 1; id <= 5; ++id) ExpectAnswer(AskOn(ex, c, id), id);
  // A reset connection is replaced by a new one that answers as well.
  c.ResetConnection();
  ExpectAnswer(AskOn(ex, c, 0x77), 0x77);
}

TEST_F(QuicGoPeer, DoHOverHTTP3AloneAndRacedAgainstTLS) {
  auto ex = testing::SharedRuntime().Next();
  {
    DnsOverHttps h3(URL(), nullptr, false, {{"skip-cert-verify", "true"}, {"h3", "true"}}, nullptr, "");
    ExpectAnswer(AskOn(ex, h3, 0x11), 0x11);
    ExpectAnswer(AskOn(ex, h3, 0x12), 0x12);
  }
  EXPECT_EQ(Count(peer_->Log(), "doh HTTP/3.0"), 2u) << peer_->Log();
  // Both answer on one host: whichever handshake wins carries the query.
  DnsOverHttps raced(URL(), nullptr, true, kSkipVerify, nullptr, "");
  ExpectAnswer(AskOn(ex, raced, 0x13), 0x13);
  const std::string log = peer_->Log();
  EXPECT_EQ(Count(log, "doh HTTP/3.0") + Count(log, "doh HTTP/2.0"), 3u) << log;
}

TEST(QuicGoPeerLossy, AnswersThroughRandomUDPLoss) {
  if (PeerBinary().empty()) GTEST_SKIP() << "no Go toolchain with quic-go and miekg/dns";
  if (tu::FindProgram("nft").empty()) GTEST_SKIP() << "nft not installed";
  std::string why;
  auto ns = tu::NetNamespace::Create("doq", &why);
  if (!ns) GTEST_SKIP() << why;
  tu::TempDir dir("doq-loss");
  // One datagram in fifty is dropped, both ways (loopback sends count once).
  auto rules = dir.Write("rules.nft",
                         "table inet tvk {\n chain out {\n  type filter hook output priority 0;\n"
                         "  meta l4proto udp numgen random mod 50 == 0 drop\n }\n}\n");
  auto nft = ns->Run({"nft", "-f", rules.string()});
  ASSERT_EQ(nft.exit_code, 0) << nft.output;
  lib::runtime::Runtime* inside = nullptr;
  ASSERT_TRUE(ns->Within([&] {
    inside = new lib::runtime::Runtime(1);  // lives to the process end, as test runtimes do
    inside->Start();
  }));
  auto ex = inside->Next();
  const uint16_t doq = 8853, doh = 8443;
  tu::PeerProcess peer(ns->Command({PeerBinary(), "-doq", "127.0.0.1:" + std::to_string(doq), "-doh",
                                    "127.0.0.1:" + std::to_string(doh)}),
                       dir.File("peer.log"));
  ASSERT_TRUE(ns->WaitForTCPPort(doh, &peer)) << peer.Log();
  std::this_thread::sleep_for(200ms);  // the UDP sockets are bound with the TCP one

  DnsOverQuic q("127.0.0.1:" + std::to_string(doq), nullptr, kSkipVerify, nullptr, "");
  DnsOverHttps h3("https://127.0.0.1:" + std::to_string(doh) + "/dns-query", nullptr, false,
                  {{"skip-cert-verify", "true"}, {"h3", "true"}}, nullptr, "");
  // Loss delays some answers by a retransmission; a query may still fail
  // when a handshake or its request loses too much (fresh kdig +quic
  // handshakes to this peer fail about one in three at this rate), but the
  // shared connections carry most queries through.
  int doq_ok = 0, doh3_ok = 0;
  std::string failures;
  for (uint16_t id = 1; id <= 20; ++id) {
    auto a = AskOn(ex, q, id);
    auto b = AskOn(ex, h3, static_cast<uint16_t>(id + 100));
    doq_ok += a && a->Answer().size() == 1;
    doh3_ok += b && b->Answer().size() == 1;
    if (!a) failures += "doq: " + a.error().Message() + "\n";
    if (!b) failures += "doh3: " + b.error().Message() + "\n";
  }
  EXPECT_GE(doq_ok, 15) << failures;
  EXPECT_GE(doh3_ok, 5) << failures;
  peer.Stop();
}

}  // namespace
}  // namespace tarvok::dns

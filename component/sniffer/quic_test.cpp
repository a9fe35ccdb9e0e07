/*
 * Feeds packets from the fixture to a QuicPacketSender and checks when sniffing closes and with
 * which name. Sniff bundles a fresh sender with a wrapped one that does nothing and a callback
 * that records the host, so cases share no state. Packet tests call Inspect directly and need no
 * event loop; the DoSniff test runs its coroutine on a worker.
 */
#include "component/sniffer/quic.h"

#include <gtest/gtest.h>

#include <cstring>

#include "common/net/testing.h"
#include "component/sniffer/hello_fixture.h"
#include "component/sniffer/quic_fixture.h"
#include "constant/metadata.h"

namespace tarvok::component::sniffer {
namespace {

using testing::Crypto;
using testing::Hex;
using testing::Initial;
using testing::InitialOptions;
using testing::kDcid;

// Borrows v. Temporaries passed below last until Inspect returns, and the sender copies the CRYPTO
// bytes it keeps.
std::span<const std::byte> B(const std::vector<uint8_t>& v) {
  return std::as_bytes(std::span<const uint8_t>(v));
}

// Completes at once, so a delay seen in DoSniff comes from the wrapper.
class NullSender : public constant::PacketSender {
 public:
  void AddMapping(const constant::Metadata&, const constant::Metadata&) override {}
  void Close() override { ++closes; }
  boost::asio::awaitable<Status> DoSniff(std::shared_ptr<constant::Metadata>) override {
    co_return Status();
  }
  boost::asio::awaitable<void> Process(std::shared_ptr<constant::PacketConn>,
                                       std::shared_ptr<constant::WriteBackProxy>) override {
    co_return;
  }
  lib::netip::Addr RestoreReadFrom(lib::netip::Addr ip) const override { return ip; }
  boost::asio::awaitable<void> Send(std::shared_ptr<constant::PacketAdapter>) override { co_return; }
  int closes = 0;
};

struct Sniff {
  std::shared_ptr<NullSender> inner = std::make_shared<NullSender>();
  std::string replaced;
  // The callback captures this, so a Sniff must not be copied or moved. Declared last, sender is
  // built after the members it uses and destroyed before them.
  QuicPacketSender sender{inner, [this](constant::Metadata&, std::string host) { replaced = host; }};
};

// The other tests seal with the same function, so a derivation that is wrong on both sides could
// pass them; these fixed values would show it.
TEST(QuicSniffer, InitialKeysOfTheStandardExample) {
  QuicInitialKeys keys = ClientInitialKeys(kQuicVersion1, kDcid);
  EXPECT_EQ(std::vector<uint8_t>(keys.key.begin(), keys.key.end()), Hex("1f369613dd76d5467730efcbe3b1a22d"));
  EXPECT_EQ(std::vector<uint8_t>(keys.iv.begin(), keys.iv.end()), Hex("fa044b2f42a3fd3b46fb255c"));
  EXPECT_EQ(std::vector<uint8_t>(keys.hp.begin(), keys.hp.end()), Hex("9f50449e04a0e810283a1e9933adedd2"));
}

TEST(QuicSniffer, HelloInOneOrTwoInitials) {
  auto hello = testing::ClientHelloMessage(testing::HelloOptions{.names = {{0, "quic.example"}}});
  {
    Sniff s;
    ASSERT_TRUE(s.sender.Inspect(B(Initial(Crypto(0, hello)))).has_value());
    EXPECT_TRUE(s.sender.Closed());
    EXPECT_EQ(s.sender.Result(), "quic.example");
  }
  for (bool reversed : {false, true}) {
    Sniff s;
    // The hello has 107 bytes and the cut falls inside its session ID. The head alone is one range
    // from 0, but its header announces 107 bytes; the tail alone does not start at 0.
    auto head = std::span<const uint8_t>(hello).subspan(0, 40);
    auto tail = std::span<const uint8_t>(hello).subspan(40);
    auto first = Initial(Crypto(0, head));
    auto second = Initial(Crypto(40, tail));
    if (reversed) std::swap(first, second);
    ASSERT_TRUE(s.sender.Inspect(B(first)).has_value());
    EXPECT_FALSE(s.sender.Closed());
    // A Handshake packet in between is ignored.
    ASSERT_TRUE(s.sender.Inspect(B(Initial(Crypto(0, head), {.type = 2}))).has_value());
    ASSERT_TRUE(s.sender.Inspect(B(second)).has_value());
    EXPECT_EQ(s.sender.Result(), "quic.example") << reversed;
  }
  {
    Sniff s;  // draft 29 has its own salt
    ASSERT_TRUE(s.sender.Inspect(B(Initial(Crypto(0, hello), {.version = kQuicVersionDraft29}))).has_value());
    EXPECT_EQ(s.sender.Result(), "quic.example");
  }
}

TEST(QuicSniffer, RangesMergeOnlyWhenContiguous) {
  size_t plain = testing::ClientHelloMessage().size();
  // The default hello has 106 bytes and the padding extension adds a four-byte header, so 1890
  // bytes of padding make 2000.
  auto hello = testing::ClientHelloMessage(testing::HelloOptions{.padding = 2000 - plain - 4});
  ASSERT_EQ(hello.size(), 2000u);
  Sniff s;
  auto part = [&](size_t from, size_t to) {
    return Initial(Crypto(from, std::span<const uint8_t>(hello).subspan(from, to - from)));
  };
  auto st0 = s.sender.Inspect(B(part(0, 1000)));
  ASSERT_TRUE(st0.has_value()) << st0.error().Message();
  // Leaves out byte 1000. The highest end is already 2000, which equals the announced length, so
  // only the gap between the two ranges holds back the parse.
  ASSERT_TRUE(s.sender.Inspect(B(part(1001, 2000))).has_value());
  EXPECT_FALSE(s.sender.Closed());
  // The hole filled: the stream is whole (its hello has a name).
  ASSERT_TRUE(s.sender.Inspect(B(part(1000, 1001))).has_value());
  EXPECT_TRUE(s.sender.Closed());
  EXPECT_EQ(s.sender.Result(), "example.com");
}

TEST(QuicSniffer, BadPacketsEndSniffing) {
  auto hello = testing::ClientHelloMessage();
  std::vector<uint8_t> version2 = Initial(Crypto(0, hello));
  // The version is refused before any decryption, so it does not matter that the packet was sealed
  // for version 1.
  version2[1] = 0x6b, version2[2] = 0x33, version2[3] = 0x43, version2[4] = 0xcf;
  std::vector<uint8_t> short_header = {0x40, 1, 2, 3, 4, 5, 6, 7, 8, 9};
  // Ends at 16500, past the limit of 16384.
  std::vector<uint8_t> far_crypto = Crypto(16000, std::vector<uint8_t>(500, 1));
  struct Case {
    const char* name;
    std::vector<uint8_t> datagram;
  };
  // The last two rows are sealed correctly and reach the frame loop. 0x08 is a STREAM frame, which
  // an Initial may not carry; 0x7f 0xff announces 16383 further ACK ranges, far more than the
  // padding can supply.
  const std::vector<Case> cases = {
      {"version 2", version2},
      {"short header", short_header},
      {"not QUIC", {0x16, 0x03, 0x01}},
      {"empty", {}},
      {"tampered", Initial(Crypto(0, hello), {.tamper = true})},
      {"offset 16000 + 500", Initial(far_crypto)},
      {"unknown frame", Initial({0x08, 0x00})},
      {"ACK with more ranges than bytes", Initial({0x02, 0x00, 0x00, 0x7f, 0xff})},
  };
  for (const auto& c : cases) {
    // A new Sniff for each case, since the first failure closes the sender.
    Sniff s;
    EXPECT_FALSE(s.sender.Inspect(B(c.datagram)).has_value()) << c.name;
    EXPECT_TRUE(s.sender.Closed()) << c.name;
    EXPECT_FALSE(s.sender.Result().has_value()) << c.name;
  }
}

TEST(QuicSniffer, DamagedInitialsNeverReadPastTheEnd) {
  auto packet = Initial(Crypto(0, testing::ClientHelloMessage()));
  // 80 bytes cover the header, the packet number and the masking sample, and each prefix is
  // shorter than its length field announces.
  for (size_t n = 0; n < 80; ++n) {
    Sniff s;
    (void)s.sender.Inspect(B(std::vector<uint8_t>(packet.begin(), packet.begin() + static_cast<long>(n))));
  }
  // These positions include the lengths of both connection IDs and of the token, the packet's own
  // length field and the first sealed bytes.
  for (size_t i = 0; i < 60; ++i) {
    Sniff s;
    auto damaged = packet;
    damaged[i] = 0xff;
    (void)s.sender.Inspect(B(damaged));
  }
}

TEST(QuicSniffer, DoSniffAppliesTheNameOrGivesUpAfterThreeSeconds) {
  common::net::testing::Worker worker;
  {
    Sniff s;
    // The name is known before DoSniff starts, so its wait ends without a timeout.
    ASSERT_TRUE(s.sender.Inspect(B(Initial(Crypto(0, testing::ClientHelloMessage())))).has_value());
    auto m = std::make_shared<constant::Metadata>();
    auto st = common::net::testing::Await(worker.ex(), s.sender.DoSniff(m));
    EXPECT_TRUE(st.has_value());
    EXPECT_EQ(s.replaced, "example.com");
  }
  {
    // No packet arrives here, so only the timeout can end the wait.
    Sniff s;
    auto start = std::chrono::steady_clock::now();
    auto m = std::make_shared<constant::Metadata>();
    (void)common::net::testing::Await(worker.ex(), s.sender.DoSniff(m));
    // 100 ms below the limit, so that timer rounding does not fail the test.
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(2900));
    // The timeout closes the sender too, so a packet inspected later could no longer set a name.
    EXPECT_TRUE(s.sender.Closed());
    EXPECT_TRUE(s.replaced.empty());
  }
}

}  // namespace
}  // namespace tarvok::component::sniffer

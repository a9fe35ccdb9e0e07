#include "component/sniffer/quic.h"

#include <gtest/gtest.h>

#include <cstring>

#include "common/net/testing.h"
#include "component/sniffer/hello_fixture.h"
#include "constant/metadata.h"
#include "lib/crypto/aead.h"
#include "lib/crypto/cipher.h"

namespace tarvok::component::sniffer {
namespace {

std::vector<uint8_t> Hex(std::string_view h) {
  std::vector<uint8_t> out;
  for (size_t i = 0; i + 1 < h.size(); i += 2) out.push_back(static_cast<uint8_t>(std::stoi(std::string(h.substr(i, 2)), nullptr, 16)));
  return out;
}

void Varint(std::vector<uint8_t>& b, uint64_t v) {
  if (v < 64) {
    b.push_back(static_cast<uint8_t>(v));
  } else {
    b.push_back(static_cast<uint8_t>(0x40 | (v >> 8)));
    b.push_back(static_cast<uint8_t>(v));
  }
}

std::vector<uint8_t> Crypto(uint64_t offset, std::span<const uint8_t> data) {
  std::vector<uint8_t> f = {0x06};
  Varint(f, offset);
  Varint(f, data.size());
  f.insert(f.end(), data.begin(), data.end());
  return f;
}

const std::vector<uint8_t> kDcid = Hex("8394c8f03e515708");

struct InitialOptions {
  uint32_t version = kQuicVersion1;
  uint8_t type = 0;  // 0 Initial, 1 0-RTT, 2 Handshake
  bool tamper = false;
};

// A client Initial packet carrying `frames`, protected as a client does it
// (padded to 1200 bytes, two-byte packet number).
std::vector<uint8_t> Initial(std::vector<uint8_t> frames, InitialOptions o = {}) {
  const size_t pn_len = 2;
  std::vector<uint8_t> h = {static_cast<uint8_t>(0xc0 | (o.type << 4) | (pn_len - 1))};
  for (int s = 24; s >= 0; s -= 8) h.push_back(static_cast<uint8_t>(o.version >> s));
  h.push_back(static_cast<uint8_t>(kDcid.size()));
  h.insert(h.end(), kDcid.begin(), kDcid.end());
  h.push_back(0);  // source connection ID
  if (o.type == 0) h.push_back(0);  // token
  size_t header_guess = h.size() + 2 + pn_len;
  if (frames.size() + header_guess + 16 < 1200) frames.resize(1200 - header_guess - 16, 0);
  Varint(h, pn_len + frames.size() + 16);
  const size_t pn_at = h.size();
  h.push_back(0);
  h.push_back(2);  // packet number 2

  QuicInitialKeys keys = ClientInitialKeys(o.version, kDcid);
  std::array<uint8_t, 12> nonce{};
  std::memcpy(nonce.data(), keys.iv.data(), 12);
  nonce[11] ^= 2;
  auto aead = lib::crypto::Aead::New(lib::crypto::AeadAlgorithm::kAes128Gcm, keys.key);
  auto sealed = aead->SealToVector(nonce, frames, h);
  std::vector<uint8_t> packet = h;
  packet.insert(packet.end(), sealed->begin(), sealed->end());
  if (o.tamper) packet[packet.size() - 1] ^= 1;

  auto hp = lib::crypto::BlockCipher::New(lib::crypto::BlockAlgorithm::kAes, keys.hp);
  std::array<uint8_t, 5> mask{};
  lib::crypto::AesHeaderMask(*hp, std::span<const uint8_t, 16>(packet.data() + pn_at + 4, 16), mask);
  packet[0] ^= mask[0] & 0x0f;
  for (size_t i = 0; i < pn_len; ++i) packet[pn_at + i] ^= mask[1 + i];
  return packet;
}

std::span<const std::byte> B(const std::vector<uint8_t>& v) {
  return std::as_bytes(std::span<const uint8_t>(v));
}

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
  QuicPacketSender sender{inner, [this](constant::Metadata&, std::string host) { replaced = host; }};
};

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
  auto hello = testing::ClientHelloMessage(testing::HelloOptions{.padding = 2000 - plain - 4});
  ASSERT_EQ(hello.size(), 2000u);
  Sniff s;
  auto part = [&](size_t from, size_t to) {
    return Initial(Crypto(from, std::span<const uint8_t>(hello).subspan(from, to - from)));
  };
  auto st0 = s.sender.Inspect(B(part(0, 1000)));
  ASSERT_TRUE(st0.has_value()) << st0.error().Message();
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
  version2[1] = 0x6b, version2[2] = 0x33, version2[3] = 0x43, version2[4] = 0xcf;
  std::vector<uint8_t> short_header = {0x40, 1, 2, 3, 4, 5, 6, 7, 8, 9};
  std::vector<uint8_t> far_crypto = Crypto(16000, std::vector<uint8_t>(500, 1));
  struct Case {
    const char* name;
    std::vector<uint8_t> datagram;
  };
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
    Sniff s;
    EXPECT_FALSE(s.sender.Inspect(B(c.datagram)).has_value()) << c.name;
    EXPECT_TRUE(s.sender.Closed()) << c.name;
    EXPECT_FALSE(s.sender.Result().has_value()) << c.name;
  }
}

TEST(QuicSniffer, DamagedInitialsNeverReadPastTheEnd) {
  auto packet = Initial(Crypto(0, testing::ClientHelloMessage()));
  for (size_t n = 0; n < 80; ++n) {
    Sniff s;
    (void)s.sender.Inspect(B(std::vector<uint8_t>(packet.begin(), packet.begin() + static_cast<long>(n))));
  }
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
    ASSERT_TRUE(s.sender.Inspect(B(Initial(Crypto(0, testing::ClientHelloMessage())))).has_value());
    auto m = std::make_shared<constant::Metadata>();
    auto st = common::net::testing::Await(worker.ex(), s.sender.DoSniff(m));
    EXPECT_TRUE(st.has_value());
    EXPECT_EQ(s.replaced, "example.com");
  }
  {
    Sniff s;
    auto start = std::chrono::steady_clock::now();
    auto m = std::make_shared<constant::Metadata>();
    (void)common::net::testing::Await(worker.ex(), s.sender.DoSniff(m));
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(2900));
    EXPECT_TRUE(s.sender.Closed());
    EXPECT_TRUE(s.replaced.empty());
  }
}

}  // namespace
}  // namespace tarvok::component::sniffer

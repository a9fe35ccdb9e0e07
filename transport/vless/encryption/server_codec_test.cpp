// The server handshake's reading steps over a first flight recorded from
// our own client: every split the network may make, every cut, and
// tampered bytes refused at the block that shows them.
#include <gtest/gtest.h>

#include "common/convert/base64.h"
#include "common/net/testing.h"
#include "lib/crypto/kex.h"
#include "lib/crypto/secret.h"
#include "lib/runtime/test_util.h"
#include "transport/vless/encryption/client.h"
#include "transport/vless/encryption/handshake_internal.h"
#include "transport/vless/encryption/server_codec.h"

namespace tarvok::transport::vless::encryption {
namespace {

namespace net = common::net;
using net::testing::ScriptConn;

struct Ends {
  std::shared_ptr<ClientInstance> client;
  std::shared_ptr<ServerInstance> server;
};

Ends MakeEnds(const std::string& mode) {
  std::vector<uint8_t> priv(32);
  EXPECT_TRUE(lib::crypto::RandomBytes(priv));
  auto pub = *lib::crypto::X25519PublicKey(priv);
  auto text = [](std::span<const uint8_t> b) {
    return common::convert::EncodeBase64URLRaw(std::string_view(reinterpret_cast<const char*>(b.data()), b.size()));
  };
  auto client = NewClient("mlkem768x25519plus." + mode + ".1rtt." + text(pub));
  auto server = NewServer("mlkem768x25519plus." + mode + ".0." + text(priv));
  EXPECT_TRUE(client && *client);
  EXPECT_TRUE(server && *server);
  return {*client, *server};
}

// The client's first flight: its hello up to the server's answer, which
// never comes (the script ends).
std::string Flight(ClientInstance& client, bool aes) {
  client.SetUseAES(aes);
  auto wire = std::make_shared<ScriptConn>(std::vector<std::string>{});
  auto handshake = client.Handshake(wire);
  (void)lib::runtime::testing::RunOn(lib::runtime::testing::SharedRuntime().Next(), std::move(handshake));
  return wire->written;
}

std::span<const uint8_t> U(const std::string& s) {
  return std::span(reinterpret_cast<const uint8_t*>(s.data()), s.size());
}

size_t Fixed(const ServerInstance& s) { return 16 + s.RelaysLength() + 18 + detail::kClientKeys + kTagSize; }

TEST(EncryptionServerCodec, EverySplitReadsTheKeysThenThePadding) {
  for (std::string mode : {"native", "xorpub", "random"}) {
    for (bool aes : {true, false}) {
      Ends e = MakeEnds(mode);
      const std::string flight = Flight(*e.client, aes);
      const size_t fixed = Fixed(*e.server);
      ASSERT_GT(flight.size(), fixed);
      // Points inside the fixed part; the codec stops at its end.
      for (const auto& pieces : net::testing::Splits(flight.substr(0, fixed + 8))) {
        SCOPED_TRACE(mode + (aes ? " AES, " : " ChaCha, ") + std::to_string(pieces.size()) + " pieces");
        ServerInstance::FirstMessageCodec first(*e.server, nullptr);
        size_t taken = 0;
        for (const std::string& piece : pieces) {
          if (first.Finished()) break;
          taken += net::FeedCodec(first, U(piece));
        }
        ASSERT_TRUE(first.Finished());
        ASSERT_TRUE(first.Outcome()) << first.Outcome().error().Message();
        EXPECT_EQ(taken, fixed);
        EXPECT_EQ(first.UseAES(), aes);
        EXPECT_FALSE(first.Resumed());
        EXPECT_EQ(first.ClientKeys().size(), detail::kClientKeys);
        if (pieces.size() > 2) {
          // After the server's hello, the rest of the flight is the
          // client's padding message, whole.
          PaddingCodec padding(first.Nfs());
          const std::string rest = flight.substr(fixed);
          EXPECT_EQ(net::FeedCodec(padding, U(rest)), rest.size());
          ASSERT_TRUE(padding.Finished());
          EXPECT_TRUE(padding.Outcome()) << padding.Outcome().error().Message();
        }
      }
      e.server->Close();
    }
  }
}

// Under the pump a first message cut at any byte is an unexpected end;
// the bytes read until the length opens are recorded for a fallback.
TEST(EncryptionServerCodec, EveryCutUnderThePumpIsUnexpected) {
  Ends e = MakeEnds("native");
  const std::string flight = Flight(*e.client, true);
  const size_t head = 16 + e.server->RelaysLength();
  for (size_t sent = 0; sent < Fixed(*e.server); sent += (sent < head + 20 ? 1 : 97)) {
    SCOPED_TRACE(sent);
    std::vector<std::string> chunks;
    if (sent > 0) chunks.push_back(flight.substr(0, sent));
    auto conn = std::make_shared<ScriptConn>(chunks);
    std::vector<uint8_t> recorded;
    ServerInstance::FirstMessageCodec first(*e.server, &recorded);
    auto pump = net::PumpCodec(conn, &first);
    auto st = lib::runtime::testing::RunOn(lib::runtime::testing::SharedRuntime().Next(), std::move(pump));
    ASSERT_FALSE(st);
    EXPECT_TRUE(Is(st.error(), sent == 0 ? lib::runtime::ErrEOF() : lib::runtime::ErrUnexpectedEOF()))
        << st.error().Message();
    EXPECT_EQ(recorded.size(), sent < head + 18 ? sent : 0);
  }
  e.server->Close();
}

TEST(EncryptionServerCodec, TamperedBlocksAreRefused) {
  Ends e = MakeEnds("native");
  const std::string flight = Flight(*e.client, true);
  const size_t head = 16 + e.server->RelaysLength();
  struct Case {
    const char* what;
    size_t at;
  };
  const Case cases[] = {
      {"the relay block", 20},
      {"the sealed length", head + 3},
      {"the sealed keys", head + 18 + 100},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string bad = flight;
    bad[c.at] = static_cast<char>(bad[c.at] ^ 0x10);
    ServerInstance::FirstMessageCodec first(*e.server, nullptr);
    net::FeedCodec(first, U(bad));
    ASSERT_TRUE(first.Finished());
    EXPECT_FALSE(first.Outcome());
    EXPECT_TRUE(first.Output().empty());  // nothing goes back
  }
  // A padding message whose sealed zeros were touched.
  ServerInstance::FirstMessageCodec first(*e.server, nullptr);
  net::FeedCodec(first, U(flight));
  ASSERT_TRUE(first.Finished() && first.Outcome());
  std::string rest = flight.substr(Fixed(*e.server));
  rest.back() = static_cast<char>(rest.back() ^ 1);
  PaddingCodec padding(first.Nfs());
  net::FeedCodec(padding, U(rest));
  ASSERT_TRUE(padding.Finished());
  EXPECT_FALSE(padding.Outcome());
  e.server->Close();
}

}  // namespace
}  // namespace tarvok::transport::vless::encryption

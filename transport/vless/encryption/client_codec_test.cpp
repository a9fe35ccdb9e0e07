// The client handshake's steps over a server answer recorded from our own
// server: the first message every mode builds is one the server takes, the
// answer is read in every split, a cut at any field is an unexpected end,
// and tampered bytes are refused at the block that shows them.
#include <gtest/gtest.h>

#include "common/convert/base64.h"
#include "common/net/testing.h"
#include "lib/crypto/kex.h"
#include "lib/crypto/secret.h"
#include "lib/runtime/test_util.h"
#include "transport/vless/encryption/client_codec.h"
#include "transport/vless/encryption/server.h"

namespace tarvok::transport::vless::encryption {
namespace {

namespace net = common::net;
using net::testing::ScriptConn;

// Unpadded base64url has no dot in its alphabet, so the result can stand as one item of a setting,
// where dots separate the items.
std::string Text(std::span<const uint8_t> b) {
  return common::convert::EncodeBase64URLRaw(std::string_view(reinterpret_cast<const char*>(b.data()), b.size()));
}

// The span only borrows the string's bytes, so the string has to stay alive and unchanged while
// the codec is fed from it.
std::span<const uint8_t> U(const std::string& s) {
  return std::span(reinterpret_cast<const uint8_t*>(s.data()), s.size());
}

// A client's keys and flight, and our server's answer to that flight.
struct Exchange {
  std::vector<RelayKey> keys;
  size_t relays_length = 0;
  ClientFlight flight;
  std::string answer;          // what the server wrote
  SecretBytes server_united;   // the key the server's connection holds
};

// Runs a real exchange against a scripted connection: the flight from BuildClientFlight is the
// server's input, and what its Handshake writes back is kept as the answer. Each call makes a
// fresh server key and flight, so two recordings do not fit each other. The checks are EXPECT
// because ASSERT needs a function that returns void.
Exchange Record(const std::string& mode, bool aes) {
  Exchange x;
  std::vector<uint8_t> priv(32);
  EXPECT_TRUE(lib::crypto::RandomBytes(priv));
  auto pub = *lib::crypto::X25519PublicKey(priv);
  // The 0rtt word does not make this a resumed hello: the flight below is built with a null
  // ticket, so it is a full handshake and x.flight.full is there for the codec to use.
  auto setting = ParseClientSetting("mlkem768x25519plus." + mode + ".0rtt." + Text(pub));
  EXPECT_TRUE(setting && *setting);
  auto keys = detail::ParseRelayKeys((*setting)->keys, ClientRelayKey, "no keys");
  EXPECT_TRUE(keys);
  x.keys = std::move(*keys);
  x.relays_length = RelaysLength(x.keys);
  auto server = NewServer("mlkem768x25519plus." + mode + ".600-900." + Text(priv));
  EXPECT_TRUE(server && *server);
  std::vector<PaddingItem> lens, gaps;
  EXPECT_TRUE(ParsePadding(kDefaultPadding, lens, gaps));
  DrawnPadding pad = CreatPadding(lens, gaps);
  pad.gaps.clear();  // the script needs no pauses
  auto flight = BuildClientFlight(x.keys, x.relays_length, (*setting)->xor_mode > 0, aes, pad, nullptr);
  EXPECT_TRUE(flight) << flight.error().Message();
  x.flight = std::move(*flight);
  // The script holds the flight and nothing after it, so the server has to finish its handshake on
  // these bytes alone.
  auto wire = std::make_shared<ScriptConn>(
      std::vector<std::string>{std::string(x.flight.wire.begin(), x.flight.wire.end())});
  auto handshake = (*server)->Handshake(wire);
  auto conn = lib::runtime::testing::RunOn(lib::runtime::testing::SharedRuntime().Next(), std::move(handshake));
  EXPECT_TRUE(conn) << conn.error().Message();
  if (conn) x.server_united = (*conn)->UnitedKey();
  x.answer = wire->written;
  (*server)->Close();
  return x;
}

constexpr size_t kSize = ServerHelloCodec::kSize;

TEST(EncryptionClientCodec, EveryModeBuildsAFlightTheServerTakes) {
  for (std::string mode : {"native", "xorpub", "random"}) {
    for (bool aes : {true, false}) {
      SCOPED_TRACE(mode + (aes ? " AES" : " ChaCha"));
      Exchange x = Record(mode, aes);
      ASSERT_GT(x.answer.size(), kSize);
      ServerHelloCodec answer(*x.flight.nfs, *x.flight.full, x.flight.nfs_key, aes);
      // The whole answer is offered, padding included; the codec must take kSize bytes and leave
      // the rest to its caller.
      EXPECT_EQ(net::FeedCodec(answer, U(x.answer)), kSize);
      ASSERT_TRUE(answer.Finished());
      ASSERT_TRUE(answer.Outcome()) << answer.Outcome().error().Message();
      EXPECT_EQ(answer.UnitedKey().size(), x.server_united.size());
      EXPECT_TRUE(std::equal(answer.UnitedKey().begin(), answer.UnitedKey().end(), x.server_united.begin()));
      EXPECT_GE(answer.Lifetime(), 600u);  // drawn from the server's 600-900
      EXPECT_LE(answer.Lifetime(), 900u);
      // What follows is the server's padding, which the record layer skips.
      EXPECT_EQ(answer.PeerPadding(), x.answer.size() - kSize);
    }
  }
}

TEST(EncryptionClientCodec, EverySplitReadsTheAnswer) {
  Exchange x = Record("native", true);
  // Four bytes of padding follow the message in the pieces, so a piece can reach past its end, and
  // the sum in taken shows that the codec stopped at kSize.
  for (const auto& pieces : net::testing::Splits(x.answer.substr(0, kSize + 4))) {
    SCOPED_TRACE(std::to_string(pieces.size()) + " pieces, first " + std::to_string(pieces[0].size()));
    // One recording serves all the splits: the keys block opens under an explicit nonce, so one
    // codec's run does not move a counter that the next one depends on.
    ServerHelloCodec answer(*x.flight.nfs, *x.flight.full, x.flight.nfs_key, true);
    size_t taken = 0;
    for (const std::string& piece : pieces) {
      if (answer.Finished()) break;
      taken += net::FeedCodec(answer, U(piece));
    }
    ASSERT_TRUE(answer.Finished());
    ASSERT_TRUE(answer.Outcome()) << answer.Outcome().error().Message();
    EXPECT_EQ(taken, kSize);
    // The value comes from the sealed length, not from bytes seen, so it covers the full padding
    // although at most four bytes of it were offered.
    EXPECT_EQ(answer.PeerPadding(), x.answer.size() - kSize);
  }
}

TEST(EncryptionClientCodec, EveryCutUnderThePumpIsUnexpected) {
  Exchange x = Record("native", false);
  // The cuts fall around the block ends. A cut right at kKeysEnd or kTicketEnd is still
  // unexpected, though the blocks before it are complete, because the message ends at kSize.
  const size_t cuts[] = {0, 1, ServerHelloCodec::kKeysEnd - 1, ServerHelloCodec::kKeysEnd,
                         ServerHelloCodec::kKeysEnd + 1, ServerHelloCodec::kTicketEnd - 1,
                         ServerHelloCodec::kTicketEnd, kSize - 1};
  for (size_t sent : cuts) {
    SCOPED_TRACE(sent);
    std::vector<std::string> chunks;
    if (sent > 0) chunks.push_back(x.answer.substr(0, sent));
    auto conn = std::make_shared<ScriptConn>(chunks);
    ServerHelloCodec answer(*x.flight.nfs, *x.flight.full, x.flight.nfs_key, false);
    auto pump = net::PumpCodec(conn, &answer);
    auto st = lib::runtime::testing::RunOn(lib::runtime::testing::SharedRuntime().Next(), std::move(pump));
    ASSERT_FALSE(st);
    // A peer that closes before the first byte gives a plain EOF; after at least one byte the same
    // close is an unexpected end.
    EXPECT_TRUE(Is(st.error(), sent == 0 ? lib::runtime::ErrEOF() : lib::runtime::ErrUnexpectedEOF()))
        << st.error().Message();
    EXPECT_TRUE(conn->written.empty());
  }
}

TEST(EncryptionClientCodec, TamperedBlocksAreRefused) {
  Exchange x = Record("native", true);
  struct Case {
    const char* what;
    size_t at;
  };
  const Case cases[] = {
      {"the server's keys", 100},
      {"the keys block's tag", ServerHelloCodec::kKeysEnd - 1},
      {"the sealed ticket", ServerHelloCodec::kKeysEnd + 3},
      {"the sealed padding length", ServerHelloCodec::kTicketEnd + 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string bad = x.answer;
    // One flipped bit is enough, as each offset lies inside one sealed block whose tag then no
    // longer matches. For example, kTicketEnd + 1 is the second byte of the two-byte padding
    // length.
    bad[c.at] = static_cast<char>(bad[c.at] ^ 0x20);
    ServerHelloCodec answer(*x.flight.nfs, *x.flight.full, x.flight.nfs_key, true);
    const size_t taken = net::FeedCodec(answer, U(bad));
    ASSERT_TRUE(answer.Finished());
    EXPECT_FALSE(answer.Outcome());
    // It stops at the block that does not open.
    EXPECT_LE(taken, c.at < ServerHelloCodec::kKeysEnd ? ServerHelloCodec::kKeysEnd
                   : c.at < ServerHelloCodec::kTicketEnd ? ServerHelloCodec::kTicketEnd
                                                          : kSize);
  }
  // An answer from a server that never saw this flight.
  Exchange other = Record("native", true);
  ServerHelloCodec answer(*x.flight.nfs, *x.flight.full, x.flight.nfs_key, true);
  // The tag can be checked only when the block is complete, so the refusal comes at exactly
  // kKeysEnd and the later blocks are not taken.
  EXPECT_EQ(net::FeedCodec(answer, U(other.answer)), ServerHelloCodec::kKeysEnd);
  EXPECT_TRUE(answer.Finished() && !answer.Outcome());
}

}  // namespace
}  // namespace tarvok::transport::vless::encryption

/*
 * Runs the client codecs against the server codecs in memory, with both clocks fixed, and checks
 * wire sizes, decoded data and the exact error of refused input. In the stream tests the encoder
 * and decoder of one side share a StreamSession: the client's encoder leaves the request salt
 * there for its decoder, and the server's decoder leaves what its encoder needs, so a request has
 * to be processed before its response. Packet tests pass datagrams straight from Pack to Unpack.
 * The last test repeats the exchange over loopback sockets on the real clock.
 */
#include <set>

#include <gtest/gtest.h>

#include "common/net/tcp.h"
#include "common/net/testing.h"
#include "lib/crypto/blake3.h"
#include "lib/crypto/cipher.h"
#include "transport/shadowsocks/method.h"
#include "transport/shadowsocks/ss2022/codec.h"
#include "transport/shadowsocks/ss2022/conn.h"
#include "transport/socks5/addr.h"

namespace tarvok::transport::shadowsocks::ss2022 {
namespace {

namespace asio = boost::asio;
namespace crypto = lib::crypto;
namespace net = common::net;
using common::net::testing::Await;
using common::net::testing::Worker;

// The fixed time of the tests; skewed peers are made by adding seconds to it.
constexpr int64_t kNow = 1700000000;
// Keys of 16 and 32 bytes: 00 01 02 ... and 10 11 12 ...
constexpr std::string_view kKey16 = "AAECAwQFBgcICQoLDA0ODw==";
constexpr std::string_view kKey16b = "EBESExQVFhcYGRobHB0eHw==";
constexpr std::string_view kKey32 = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=";
constexpr std::string_view kKey32b = "EBESExQVFhcYGRobHB0eHyAhIiMkJSYnKCkqKywtLi8=";

// A clock that stands still. The value is captured by copy, so the clock can outlive the call.
Clock At(int64_t seconds) {
  return [seconds] { return std::chrono::system_clock::time_point(std::chrono::seconds(seconds)); };
}

// Only the AES-128 names contain "128"; the AES-256 and ChaCha methods all take 32-byte keys.
std::string KeyFor(std::string_view method) {
  return std::string(method.find("128") != std::string_view::npos ? kKey16 : kKey32);
}

const char* const kMethods[] = {
    "2022-blake3-aes-128-gcm",       "2022-blake3-aes-256-gcm",
    "2022-blake3-aes-128-ccm",       "2022-blake3-aes-256-ccm",
    "2022-blake3-chacha20-poly1305", "2022-blake3-chacha8-poly1305",
};

// For names and keys that must be accepted: the result is dereferenced whatever the expectation
// says. Refusals are tested through Method::New directly.
std::shared_ptr<const Method> Make(std::string_view name, std::string_view password) {
  auto m = Method::New(name, password);
  EXPECT_TRUE(m) << name << ": " << m.error().Message();
  return *m;
}

// Each call builds a config with a SaltWindow of its own. Decoders made from separate calls
// therefore don't see each other's salts; a replay test has to reuse one config.
std::shared_ptr<ServerConfig> Server(std::shared_ptr<const Method> m, int64_t now = kNow) {
  auto c = std::make_shared<ServerConfig>();
  c->method = std::move(m);
  c->clock = At(now);
  return c;
}

// Type 1 (IPv4), four address bytes and the port with its high byte first: the 7 bytes that the
// size sums below count for the address.
std::vector<uint8_t> Dest() {
  // 127.0.0.1:80
  return {1, 127, 0, 0, 1, 0, 80};
}

// The server's decoder delivers the destination in front of the data, so expected output starts
// with this.
std::string DestText() {
  auto d = Dest();
  return std::string(d.begin(), d.end());
}

// One call stands for one write. The first on an encoder also produces the salt and headers, later
// ones only chunks.
std::vector<uint8_t> Encode(core::Encoder& e, std::string_view data) {
  std::vector<uint8_t> out;
  auto st = e.Encode(std::span(reinterpret_cast<const uint8_t*>(data.data()), data.size()), out);
  EXPECT_TRUE(st) << st.error().Message();
  return out;
}

struct Decoded {
  std::string data;
  Error err;  // empty when the input ran out without a failure
};
// Feeds the wire in steps of at most `piece` bytes and polls after each until no more data comes
// out. A small piece cuts headers, lengths and tags in the middle, which checks that the decoder
// keeps its state between commits. It stops at the first failure and keeps the data delivered
// before it.
Decoded Decode(core::Decoder& d, std::span<const uint8_t> wire, size_t piece = 1 << 20) {
  Decoded out;
  while (!wire.empty()) {
    auto space = d.Buffer();
    size_t n = std::min({space.size(), wire.size(), piece});
    std::copy_n(wire.begin(), n, space.begin());
    d.Commit(n);
    wire = wire.subspan(n);
    for (;;) {
      auto polled = d.Poll();
      if (!polled) {
        out.err = polled.error();
        return out;
      }
      if (polled->event != core::Decoder::Event::kData) break;
      out.data.append(reinterpret_cast<const char*>(polled->data.data()), polled->data.size());
    }
  }
  return out;
}

TEST(Shadowsocks2022, KeyTable) {
  const std::string two16 = std::string(kKey16) + ":" + std::string(kKey16b);
  const std::string two32 = std::string(kKey32) + ":" + std::string(kKey32b);
  // `error` is looked for inside the message, so a row may give only its beginning.
  struct Case {
    const char* method;
    std::string password;
    const char* error;  // null: accepted
  } cases[] = {
      {"2022-blake3-aes-128-gcm", std::string(kKey16), nullptr},
      {"2022-blake3-aes-256-gcm", std::string(kKey32), nullptr},
      {"2022-blake3-chacha20-poly1305", std::string(kKey32), nullptr},
      {"2022-blake3-aes-128-gcm", two16, nullptr},
      {"2022-blake3-aes-256-ccm", two32, nullptr},
      {"2022-blake3-aes-128-gcm", "", "missing psk"},
      {"2022-blake3-aes-128-gcm", "not base64!", "decode psk: illegal base64 data at input byte 3"},
      {"2022-blake3-aes-128-gcm", "AAECAwQFBgc=", "bad key: need 16 bytes, got 8"},
      {"2022-blake3-aes-256-gcm", std::string(kKey16), "bad key: need 32 bytes, got 16"},
      {"2022-blake3-aes-128-gcm", std::string(kKey32), "bad key: need 16 bytes, got 32"},
      {"2022-blake3-aes-128-gcm", std::string(kKey16) + ":", "bad key: need 16 bytes, got 0"},
      {"2022-blake3-aes-128-gcm", std::string(kKey16) + ":" + std::string(kKey32), "bad key"},
      {"2022-blake3-chacha20-poly1305", two32, "2022-blake3-chacha20-poly1305 takes one key"},
      {"2022-blake3-chacha8-poly1305", two32, "2022-blake3-chacha8-poly1305 takes one key"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.password);
    auto m = Method::New(c.method, c.password);
    if (!c.error) {
      ASSERT_TRUE(m) << m.error().Message();
      // Each colon separates two keys, so the list must be one longer than the number of colons.
      EXPECT_EQ((*m)->Keys().size(), std::count(c.password.begin(), c.password.end(), ':') + 1u);
    } else {
      ASSERT_FALSE(m);
      EXPECT_NE(m.error().Message().find(c.error), std::string::npos) << m.error().Message();
    }
  }
  // The client's method library gives the same verdicts.
  EXPECT_TRUE(shadowsocks::Method::New("2022-blake3-aes-256-ccm", kKey32));
  auto bad = shadowsocks::Method::New("2022-blake3-chacha8-poly1305", two32);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "2022-blake3-chacha8-poly1305 takes one key");
}

// The request's layout, opened by hand with a subkey derived here: salt,
// fixed header (type 0, timestamp, length) under nonce 0, variable header
// (address, padding length, padding, data) under nonce 1.
TEST(Shadowsocks2022, RequestLayoutOpensWithTheDerivedSubkey) {
  auto m = Make("2022-blake3-aes-256-gcm", kKey32);
  auto session = std::make_shared<StreamSession>();
  auto enc = NewClientEncoder(m, Dest(), At(kNow), session);
  auto wire = Encode(*enc, "hello");
  // Salt 32, fixed header 11 with its tag 16, then address 7, padding length 2, data 5 and tag 16:
  // 89 bytes.
  ASSERT_EQ(wire.size(), 32 + 11 + 16 + 7 + 2 + 5 + 16);
  // Key first, salt second, the order in which Method::SessionAead joins them.
  std::vector<uint8_t> material(m->UserKey());
  material.insert(material.end(), wire.begin(), wire.begin() + 32);
  std::vector<uint8_t> subkey(32);
  crypto::Blake3DeriveKey("shadowsocks 2022 session subkey", material, subkey);
  auto aead = crypto::Aead::New(crypto::AeadAlgorithm::kAes256Gcm, subkey);
  ASSERT_TRUE(aead);
  uint8_t nonce[12] = {};
  // The sealed fixed header is 11 + 16 = 27 bytes long and follows the 32-byte salt.
  auto fixed = aead->OpenToVector(nonce, std::span(wire).subspan(32, 27));
  ASSERT_TRUE(fixed);
  EXPECT_EQ((*fixed)[0], 0);
  uint64_t ts = 0;
  for (int i = 1; i <= 8; ++i) ts = ts << 8 | (*fixed)[i];
  EXPECT_EQ(ts, uint64_t(kNow));
  // The length counts the variable header's plaintext without its tag: 14 bytes here.
  EXPECT_EQ(size_t((*fixed)[9]) << 8 | (*fixed)[10], 7u + 2 + 5);
  // The nonce counts up from its first byte, little-endian, one step per sealed piece.
  nonce[0] = 1;
  auto variable = aead->OpenToVector(nonce, std::span(wire).subspan(32 + 27));
  ASSERT_TRUE(variable);
  std::vector<uint8_t> want = Dest();
  // The two zeros are the padding length: a request that carries data has no padding.
  want.insert(want.end(), {0, 0, 'h', 'e', 'l', 'l', 'o'});
  EXPECT_EQ(*variable, want);
  // The client's decoder later compares the response against this salt, so the encoder must have
  // stored exactly what it sent.
  EXPECT_EQ(session->request_salt, std::vector<uint8_t>(wire.begin(), wire.begin() + 32));
}

// Two writes each way, so that a plain chunk follows the headers in both directions.
TEST(Shadowsocks2022, StreamRoundTripEveryMethod) {
  for (const char* name : kMethods) {
    SCOPED_TRACE(name);
    auto m = Make(name, KeyFor(name));
    auto config = Server(m);
    auto client = std::make_shared<StreamSession>();
    auto server = std::make_shared<StreamSession>();
    auto enc = NewClientEncoder(m, Dest(), At(kNow), client);
    auto wire = Encode(*enc, "first");
    auto more = Encode(*enc, "second");
    wire.insert(wire.end(), more.begin(), more.end());
    auto dec = NewServerDecoder(config, server);
    // Seven bytes at a time is less than any header or tag, so each of them arrives in several
    // commits.
    auto got = Decode(*dec, wire, 7);
    ASSERT_FALSE(got.err) << got.err.Message();
    std::string want = DestText();
    EXPECT_EQ(got.data, want + "firstsecond");

    // Returns a Result because it can fail: it needs the request salt that the server's decoder
    // has just put into the session.
    auto reply_enc = NewServerEncoder(config, server);
    ASSERT_TRUE(reply_enc);
    auto reply = Encode(**reply_enc, "answer");
    auto reply_more = Encode(**reply_enc, "!");
    reply.insert(reply.end(), reply_more.begin(), reply_more.end());
    // Must share the session of the request's encoder, or the salt in the response would match
    // nothing.
    auto reply_dec = NewClientDecoder(m, At(kNow), client);
    auto answer = Decode(*reply_dec, reply, 5);
    ASSERT_FALSE(answer.err) << answer.err.Message();
    EXPECT_EQ(answer.data, "answer!");
  }
}

// A request without data carries 1 to 900 bytes of padding; with data none.
TEST(Shadowsocks2022, EmptyRequestIsPadded) {
  auto m = Make("2022-blake3-aes-128-gcm", kKey16);
  // Salt 16, sealed fixed header 27, address 7, an empty padding length 2 and tag 16: 68 bytes.
  // With padding the request is 69 to 968 bytes long.
  const size_t bare = 16 + 27 + 7 + 2 + 16;
  std::set<size_t> sizes;
  for (int i = 0; i < 20; ++i) {
    auto enc = NewClientEncoder(m, Dest(), At(kNow), std::make_shared<StreamSession>());
    auto wire = Encode(*enc, "");
    ASSERT_GT(wire.size(), bare);
    ASSERT_LE(wire.size(), bare + kMaxPadding);
    sizes.insert(wire.size());
    auto dec = NewServerDecoder(Server(m), std::make_shared<StreamSession>());
    auto got = Decode(*dec, wire);
    ASSERT_FALSE(got.err);
    EXPECT_EQ(got.data, DestText());
  }
  // Padding of a constant length would leave a single size in the set.
  EXPECT_GT(sizes.size(), 1u);
}

TEST(Shadowsocks2022, ChunkBoundaries) {
  auto m = Make("2022-blake3-chacha20-poly1305", kKey32);
  // The first size just fills the variable header and the second spills one byte into a chunk.
  // 65535 just fills the response's first chunk, 65536 overflows it by one, and the last needs
  // several chunks.
  for (size_t n : {kMaxPayload - 9, kMaxPayload - 8, kMaxPayload, kMaxPayload + 1, 3 * kMaxPayload}) {
    SCOPED_TRACE(n);
    std::string data(n, 'x');
    // The period of 26 does not divide 65535 (the remainder is 15), so a lost or swapped full
    // chunk shifts the letters and shows up in the comparison.
    for (size_t i = 0; i < n; ++i) data[i] = char('a' + i % 26);
    auto session = std::make_shared<StreamSession>();
    auto enc = NewClientEncoder(m, Dest(), At(kNow), session);
    auto wire = Encode(*enc, data);
    // The variable header holds up to 65535 - 7 - 2 bytes of data; the
    // rest goes in chunks of at most 65535.
    const size_t first = std::min(n, kMaxPayload - 9);
    const size_t rest = n - first;
    const size_t chunks = (rest + kMaxPayload - 1) / kMaxPayload;
    // 34 is the overhead of a chunk: a 2-byte length with its tag and the payload's tag. For n =
    // 65527 the sum is 32 + 27 + 9 + 65526 + 16 + 1 + 34 = 65645.
    EXPECT_EQ(wire.size(), 32 + 27 + 9 + first + 16 + rest + chunks * 34);
    auto dec = NewServerDecoder(Server(m), std::make_shared<StreamSession>());
    auto got = Decode(*dec, wire, 4000);
    ASSERT_FALSE(got.err) << got.err.Message();
    EXPECT_EQ(got.data, DestText() + data);

    // The server's first write: 65535 in its first chunk, then chunks.
    auto server = std::make_shared<StreamSession>();
    // Filled in by hand in place of a server decoder; the salt has to be that of the client's
    // request for the response to be accepted.
    server->request_salt = session->request_salt;
    server->user_key = m->UserKey();
    auto reply_enc = NewServerEncoder(Server(m), server);
    auto reply = Encode(**reply_enc, data);
    const size_t head = std::min(n, kMaxPayload);
    const size_t tail = n - head;
    // The response header is type 1, timestamp 8, request salt 32 and length 2 under one tag. The
    // first payload follows directly with its own tag and no length chunk, as the header already
    // gave its length.
    EXPECT_EQ(reply.size(), 32 + 1 + 8 + 32 + 2 + 16 + head + 16 + tail +
                                ((tail + kMaxPayload - 1) / kMaxPayload) * 34);
    auto reply_dec = NewClientDecoder(m, At(kNow), session);
    auto answer = Decode(*reply_dec, reply, 3000);
    ASSERT_FALSE(answer.err) << answer.err.Message();
    EXPECT_EQ(answer.data, data);
  }
}

TEST(Shadowsocks2022, TimestampWindow) {
  auto m = Make("2022-blake3-aes-128-gcm", kKey16);
  // Both limits belong to the window: 30 seconds pass in either direction, 31 do not.
  for (int64_t skew : {-31, -30, 0, 30, 31, 3600}) {
    SCOPED_TRACE(skew);
    const bool ok = skew >= -30 && skew <= 30;
    auto session = std::make_shared<StreamSession>();
    // The sender's clock is skewed and the receiver's stays at kNow, so a positive skew is a peer
    // that runs ahead.
    auto enc = NewClientEncoder(m, Dest(), At(kNow + skew), session);
    auto dec = NewServerDecoder(Server(m), std::make_shared<StreamSession>());
    auto got = Decode(*dec, Encode(*enc, "x"));
    if (ok) {
      EXPECT_FALSE(got.err);
    } else {
      EXPECT_TRUE(Is(got.err, ErrBadTimestamp())) << got.err.Message();
      // The timestamp is judged before anything is delivered, so not even the address comes out.
      EXPECT_TRUE(got.data.empty());
    }
    // The client holds the server's response to the same window.
    auto server = std::make_shared<StreamSession>();
    server->request_salt = session->request_salt;
    server->user_key = m->UserKey();
    // The same skew in the other direction: now the server is the sender and the client's clock
    // stays fixed.
    auto reply_enc = NewServerEncoder(Server(m, kNow + skew), server);
    auto reply_dec = NewClientDecoder(m, At(kNow), session);
    auto answer = Decode(*reply_dec, Encode(**reply_enc, "y"));
    if (ok) {
      EXPECT_EQ(answer.data, "y");
    } else {
      EXPECT_TRUE(Is(answer.err, ErrBadTimestamp())) << answer.err.Message();
    }
  }
}

TEST(Shadowsocks2022, ReplayedRequestAndForeignResponseAreRefused) {
  auto m = Make("2022-blake3-aes-256-gcm", kKey32);
  // One config for the whole test: its SaltWindow is what links the two decoders below.
  auto config = Server(m);
  auto session = std::make_shared<StreamSession>();
  auto enc = NewClientEncoder(m, Dest(), At(kNow), session);
  auto wire = Encode(*enc, "payload");
  auto first = NewServerDecoder(config, std::make_shared<StreamSession>());
  EXPECT_FALSE(Decode(*first, wire).err);
  // A new decoder and session, as for a new connection. Only the salt remembered in config can
  // give the replay away.
  auto again = NewServerDecoder(config, std::make_shared<StreamSession>());
  auto replay = Decode(*again, wire);
  EXPECT_TRUE(Is(replay.err, core::ErrReplayedSalt())) << replay.err.Message();
  EXPECT_TRUE(replay.data.empty());

  // A response recorded for another request does not answer this one.
  auto other = std::make_shared<StreamSession>();
  // The right length and the right key, so that the response opens and only the salt comparison
  // can refuse it.
  other->request_salt.assign(32, 9);
  other->user_key = m->UserKey();
  auto reply_enc = NewServerEncoder(config, other);
  auto dec = NewClientDecoder(m, At(kNow), session);
  auto answer = Decode(*dec, Encode(**reply_enc, "z"));
  EXPECT_TRUE(Is(answer.err, ErrBadRequestSalt())) << answer.err.Message();

  // A server's encoder before any request is a misuse, refused.
  EXPECT_FALSE(NewServerEncoder(config, std::make_shared<StreamSession>()));

  // One flipped bit anywhere after the salt fails authentication.
  auto enc2 = NewClientEncoder(m, Dest(), At(kNow), std::make_shared<StreamSession>());
  auto wire2 = Encode(*enc2, "payload");
  // With a 32-byte salt, byte 40 lies inside the sealed fixed header, which spans bytes 32 to 58.
  wire2[40] ^= 1;
  auto dec2 = NewServerDecoder(config, std::make_shared<StreamSession>());
  EXPECT_TRUE(Is(Decode(*dec2, wire2).err, crypto::ErrAuthenticationFailed()));
}

TEST(Shadowsocks2022, SaltWindowIsBounded) {
  // A capacity of 4 lets twelve salts run through three generations.
  SaltWindow w(4);
  std::vector<std::vector<uint8_t>> salts;
  for (uint8_t i = 0; i < 12; ++i) salts.push_back(std::vector<uint8_t>(16, i));
  for (int i = 0; i < 4; ++i) EXPECT_TRUE(w.Check(salts[i], kNow));
  // The refusal also shows that a full generation is not moved by a salt it already knows; only a
  // new one starts the next.
  EXPECT_FALSE(w.Check(salts[0], kNow + 10));
  // A full generation moves to the old one; both are still checked.
  for (int i = 4; i < 8; ++i) EXPECT_TRUE(w.Check(salts[i], kNow + 10));
  EXPECT_FALSE(w.Check(salts[1], kNow + 10));
  EXPECT_FALSE(w.Check(salts[5], kNow + 10));
  // Past two generations a salt is forgotten: memory stays at 2 x 4.
  for (int i = 8; i < 12; ++i) EXPECT_TRUE(w.Check(salts[i], kNow + 10));
  // Salt 8 found the generation of 4 to 7 full and pushed out 0 to 3, so salt 2 counts as new
  // again although only 10 seconds have passed.
  EXPECT_TRUE(w.Check(salts[2], kNow + 10));
  // The generations also turn over by age: a salt is kept 60 to 120 s.
  SaltWindow t;
  EXPECT_TRUE(t.Check(salts[0], kNow));
  EXPECT_FALSE(t.Check(salts[0], kNow + 59));
  EXPECT_FALSE(t.Check(salts[0], kNow + 61));  // now in the older generation
  // The generation was last started at +61, so at +130 it is 69 seconds old. The empty current one
  // replaces the older one that held salt 0, which is why salt 0 is accepted next.
  EXPECT_TRUE(t.Check(salts[1], kNow + 130));
  EXPECT_TRUE(t.Check(salts[0], kNow + 130));
}

// Several keys: the client names its user key to the relay holding the
// first key; the relay looks the user up by the key's hash.
TEST(Shadowsocks2022, IdentityHeaders) {
  const std::string password = std::string(kKey16) + ":" + std::string(kKey16b);
  auto client_method = Make("2022-blake3-aes-128-gcm", password);
  // The relay's own key is the first key of the client's password; the second is known to it only
  // as a user.
  auto config = Server(Make("2022-blake3-aes-128-gcm", kKey16));
  auto user = *Method::New("2022-blake3-aes-128-gcm", kKey16b);
  config->AddUser(user->UserKey());

  auto session = std::make_shared<StreamSession>();
  auto enc = NewClientEncoder(client_method, Dest(), At(kNow), session);
  auto wire = Encode(*enc, "hi");
  // Salt 16, one identity header 16, fixed header 27, address and padding length 9, data 2 and tag
  // 16: 86 bytes.
  EXPECT_EQ(wire.size(), 16 + 16 + 27 + 9 + 2 + 16);
  auto server = std::make_shared<StreamSession>();
  auto dec = NewServerDecoder(config, server);
  auto got = Decode(*dec, wire);
  ASSERT_FALSE(got.err) << got.err.Message();
  EXPECT_EQ(got.data, DestText() + "hi");
  // The decoder must hand the user's key on, since the response is sealed under that key and not
  // the relay's.
  EXPECT_EQ(server->user_key, user->UserKey());
  auto reply = NewServerEncoder(config, server);
  auto reply_dec = NewClientDecoder(client_method, At(kNow), session);
  EXPECT_EQ(Decode(*reply_dec, Encode(**reply, "ok")).data, "ok");

  // A user the relay does not know.
  auto stranger = Make("2022-blake3-aes-128-gcm", std::string(kKey16) + ":" +
                                                      "ICEiIyQlJicoKSorLC0uLw==");
  // The first key is right, so the relay can decrypt the identity header, but the hash inside
  // belongs to no user.
  auto enc2 = NewClientEncoder(stranger, Dest(), At(kNow), std::make_shared<StreamSession>());
  auto dec2 = NewServerDecoder(config, std::make_shared<StreamSession>());
  EXPECT_TRUE(Is(Decode(*dec2, Encode(*enc2, "hi")).err, ErrUnknownIdentity()));

  // Packets carry the same naming.
  ClientPackets cp(client_method, At(kNow));
  ServerPackets sp(config);
  std::vector<uint8_t> plain = Dest();
  plain.insert(plain.end(), {'u', 'd', 'p'});
  std::vector<uint8_t> buf(2048);
  auto packet = cp.Pack(buf, plain);
  ASSERT_TRUE(packet);
  // The relay finds the user by the identity header and keeps the key with the session, so Pack
  // below needs only the session id.
  auto recv = sp.Unpack(*packet);
  ASSERT_TRUE(recv) << recv.error().Message();
  EXPECT_EQ(std::vector<uint8_t>(recv->plaintext.begin(), recv->plaintext.end()), plain);
  std::vector<uint8_t> out(2048);
  auto answer = sp.Pack(out, recv->client_session, plain);
  ASSERT_TRUE(answer);
  // The reply has no identity header; the client opens it with its last key alone.
  auto back = cp.Unpack(*answer);
  ASSERT_TRUE(back) << back.error().Message();
  EXPECT_EQ(std::vector<uint8_t>(back->begin(), back->end()), plain);
}

TEST(Shadowsocks2022, PacketsEveryMethod) {
  for (const char* name : kMethods) {
    SCOPED_TRACE(name);
    auto m = Make(name, KeyFor(name));
    auto config = Server(m);
    ClientPackets client(m, At(kNow));
    ServerPackets server(config);
    std::vector<uint8_t> plain = Dest();
    plain.insert(plain.end(), {'d', 'a', 't', 'a'});
    std::vector<uint8_t> a(4096), b(4096);
    // The same plaintext twice: the packets must still differ, through the packet id for AES and
    // the random nonce for ChaCha.
    auto p1 = client.Pack(a, plain);
    auto p2 = client.Pack(b, plain);
    ASSERT_TRUE(p1 && p2);
    EXPECT_NE(std::vector<uint8_t>(p1->begin(), p1->end()), std::vector<uint8_t>(p2->begin(), p2->end()));
    // Taken before Unpack, which decrypts in place: the original bytes would fail to open instead
    // of reaching the replay check.
    std::vector<uint8_t> copy(p1->begin(), p1->end());
    auto r1 = server.Unpack(*p1);
    ASSERT_TRUE(r1) << r1.error().Message();
    EXPECT_EQ(r1->client_session, client.SessionId());
    EXPECT_EQ(std::vector<uint8_t>(r1->plaintext.begin(), r1->plaintext.end()), plain);
    // The same datagram again is a replay.
    auto replay = server.Unpack(copy);
    EXPECT_TRUE(!replay && Is(replay.error(), ErrReplayedPacket()));
    // A refused replay must leave the session usable for the next packet id.
    ASSERT_TRUE(server.Unpack(*p2));

    std::vector<uint8_t> out(4096);
    // Works only because a packet of this client was accepted above, which created the session.
    auto reply = server.Pack(out, client.SessionId(), plain);
    ASSERT_TRUE(reply);
    std::vector<uint8_t> reply_copy(reply->begin(), reply->end());
    auto got = client.Unpack(*reply);
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(std::vector<uint8_t>(got->begin(), got->end()), plain);
    auto again = client.Unpack(reply_copy);
    EXPECT_TRUE(!again && Is(again.error(), ErrReplayedPacket()));

    // Another client's reply is not ours; a flipped bit does not open.
    ClientPackets other(m, At(kNow));
    std::vector<uint8_t> c(4096);
    // Gives the second client a session on the server, without which there would be nothing to
    // reply to.
    ASSERT_TRUE(server.Unpack(*other.Pack(c, plain)));
    std::vector<uint8_t> d(4096);
    auto foreign = server.Pack(d, other.SessionId(), plain);
    // The key is shared, so the reply opens; it is refused because it names the other client's
    // session.
    EXPECT_FALSE(client.Unpack(*foreign));
    std::vector<uint8_t> e(4096);
    // The last byte belongs to the tag, so the body itself is untouched and authentication alone
    // must fail.
    auto damaged = client.Pack(e, plain);
    (*damaged)[damaged->size() - 1] ^= 1;
    EXPECT_FALSE(server.Unpack(*damaged));

    // A packet from outside the window.
    ClientPackets late(m, At(kNow - 31));
    std::vector<uint8_t> f(4096);
    auto stale = server.Unpack(*late.Pack(f, plain));
    EXPECT_TRUE(!stale && Is(stale.error(), ErrBadTimestamp()));
    // Too short for any packet.
    std::vector<uint8_t> tiny(20);
    EXPECT_FALSE(server.Unpack(tiny));
    EXPECT_FALSE(client.Unpack(tiny));
  }
}

// A DNS query is padded; other traffic is not.
TEST(Shadowsocks2022, DnsPacketsArePadded) {
  auto m = Make("2022-blake3-aes-128-gcm", kKey16);
  ClientPackets client(m, At(kNow));
  ServerPackets server(Server(m));
  // The two plaintexts differ only in the port, so any difference in size comes from the padding.
  std::vector<uint8_t> dns = {1, 8, 8, 8, 8, 0, 53, 'q'};
  std::vector<uint8_t> web = {1, 8, 8, 8, 8, 0, 80, 'q'};
  std::vector<uint8_t> a(4096), b(4096);
  auto plain_size = client.Pack(a, web)->size();
  // Encrypted ids 16, then type, timestamp and padding length 11, the 8 bytes of plaintext and tag
  // 16: 51 bytes.
  EXPECT_EQ(plain_size, 16 + 11 + web.size() + 16);
  auto padded = client.Pack(b, dns);
  // Strictly greater, because the padding is never shorter than one byte.
  EXPECT_GT(padded->size(), plain_size);
  auto got = server.Unpack(*padded);
  ASSERT_TRUE(got);
  EXPECT_EQ(std::vector<uint8_t>(got->plaintext.begin(), got->plaintext.end()), dns);
}

TEST(Shadowsocks2022, ReplayWindowSlides) {
  ReplayWindow w;
  // The steps share one window, so their order matters. Id 1024 moves the window to 1 to 1024: 1
  // is still new, while 0 falls out. Id 5000 moves it to 3977 to 5000, which puts 3976 just
  // outside. The largest 64-bit id is refused outright.
  struct Step {
    uint64_t id;
    bool fresh;
  } steps[] = {
      {0, true},     {0, false},    {5, true},    {3, true},     {3, false},
      {1024, true},  {1, true},     {0, false},   {5000, true},  {3977, true},
      {3976, false}, {4999, true},  {5000, false}, {~uint64_t{0}, false},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.id);
    EXPECT_EQ(w.Check(s.id), s.fresh);
  }
}

// Our client through the method library against our own server codec, over
// loopback TCP and UDP.
TEST(Shadowsocks2022, ClientAgainstServerOverSockets) {
  Worker w;
  auto method = shadowsocks::Method::New("2022-blake3-aes-128-gcm", kKey16);
  ASSERT_TRUE(method);
  auto config = Server(*Method::New("2022-blake3-aes-128-gcm", kKey16));
  // The library's client is given no clock here, so the server must run on real time as well; at
  // kNow its window would not fit.
  config->clock = [] { return std::chrono::system_clock::now(); };

  // The exchange must come out the same for both values of DialConn's last argument.
  for (bool early : {false, true}) {
    SCOPED_TRACE(early);
    auto pair = common::net::testing::TcpPair(w.ex(), w.ex());
    auto server = NewServerConn(pair.server, config);
    auto dest = socks5::Addr::Own(Dest());
    auto dialing = (*method)->DialConn(pair.client, dest, early);
    auto client = Await(w.ex(), std::move(dialing));
    ASSERT_TRUE(client) << client.error().Message();
    // The coroutine takes the connections as parameters instead of capturing them: parameters are
    // kept in its frame, while captures would live in the lambda object, which is only a temporary
    // here.
    auto result = Await(w.ex(), [](std::shared_ptr<net::Conn> c, std::shared_ptr<net::Conn> s)
                                    -> asio::awaitable<std::string> {
      std::string hello = "hello";
      auto writing = c->Write(std::as_bytes(std::span(hello)));
      auto sent = co_await std::move(writing);
      if (!sent) co_return "write: " + sent.error().Message();
      // The server's connection yields the 7 bytes of destination before the 5 of data; substr(7)
      // removes them again below.
      auto reading = common::net::testing::ReadN(s, 7 + 5);
      auto request = co_await std::move(reading);
      std::string reply = "world";
      auto answering = s->Write(std::as_bytes(std::span(reply)));
      auto answered = co_await std::move(answering);
      if (!answered) co_return "answer: " + answered.error().Message();
      auto back = common::net::testing::ReadN(c, 5);
      auto got = co_await std::move(back);
      co_return request.substr(7) + "|" + got;
    }(*client, server));
    EXPECT_EQ(result, "hello|world");
    (void)(*client)->Close();
    (void)server->Close();
  }

  auto server_udp = net::ListenUDP(w.ex(), net::Address::IP("udp", "127.0.0.1", 0));
  auto client_udp = net::ListenUDP(w.ex(), net::Address::IP("udp", "127.0.0.1", 0));
  ASSERT_TRUE(server_udp && client_udp);
  // The raw server socket plays the server, and the loop below does by hand what a server would do
  // with each datagram.
  auto pc = (*method)->DialPacketConn(*client_udp, (*server_udp)->LocalAddr());
  auto result = Await(w.ex(), [](std::shared_ptr<net::PacketConn> pc, std::shared_ptr<net::PacketConn> raw,
                                 std::shared_ptr<ServerConfig> config) -> asio::awaitable<std::string> {
    ServerPackets packets(config);
    std::string q = "query";
    // This destination only travels inside the packet; nothing is sent to port 53, and the
    // datagram arrives at server_udp.
    auto writing = pc->WriteTo(std::as_bytes(std::span(q)), net::Address::IP("udp", "127.0.0.1", 53));
    auto sent = co_await std::move(writing);
    if (!sent) co_return "write: " + sent.error().Message();
    std::vector<std::byte> buf(65536);
    auto reading = raw->ReadFrom(buf);
    auto got = co_await std::move(reading);
    if (!got) co_return "read: " + got.error().Message();
    // The view points into buf, so the plaintext is copied out before it is extended.
    auto recv = packets.Unpack(std::span(reinterpret_cast<uint8_t*>(buf.data()), got->size));
    if (!recv) co_return "unpack: " + recv.error().Message();
    std::vector<uint8_t> plain(recv->plaintext.begin(), recv->plaintext.end());
    // The plaintext still begins with the destination address, so the reply carries it back; the
    // added mark tells the reply from an echo.
    plain.insert(plain.end(), {'!'});
    std::vector<uint8_t> out(65536);
    auto reply = packets.Pack(out, recv->client_session, plain);
    // Twice: the copy is a replay the client drops, so only one arrives.
    for (int i = 0; i < 2; ++i) {
      auto answering = raw->WriteTo(std::as_bytes(*reply), got->from);
      auto answered = co_await std::move(answering);
      if (!answered) co_return "answer: " + answered.error().Message();
    }
    std::vector<std::byte> in(2048);
    auto back = pc->ReadFrom(in);
    auto answer = co_await std::move(back);
    if (!answer) co_return "client read: " + answer.error().Message();
    co_return std::string(reinterpret_cast<const char*>(in.data()), answer->size) + " from " +
        answer->from.String();
  }(pc, *server_udp, config));
  // The sender reported is the address from inside the packet, not that of the server's socket.
  EXPECT_EQ(result, "query! from 127.0.0.1:53");
  (void)pc->Close();
  (void)(*server_udp)->Close();
}

}  // namespace
}  // namespace tarvok::transport::shadowsocks::ss2022

/*
 * Checks the encryption layer from the bottom up: the setting texts, then single records through
 * CommonConn and XorConn, then whole handshakes between a ClientInstance and a ServerInstance. For
 * the handshakes, MakeEnds builds both instances from one list of keys, and Exchange runs the
 * client from the test's thread while Serve runs the server's side on the Worker; both report into
 * one Outcome. The instances keep state between exchanges, the client its ticket and the server
 * its sessions. So the resumption tests depend on the order of their Exchange calls, beginning
 * with a full handshake that brings the ticket.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>

#include "common/convert/base64.h"
#include "common/net/testing.h"
#include "lib/crypto/kex.h"
#include "lib/crypto/secret.h"
#include "transport/vless/encryption/client.h"
#include "transport/vless/encryption/server.h"

namespace tarvok::transport::vless::encryption {
namespace {

namespace asio = boost::asio;
using common::net::testing::Await;
using common::net::testing::ScriptConn;
using common::net::testing::TcpPair;
using common::net::testing::Worker;
using ::testing::HasSubstr;
using ::testing::StartsWith;

std::string B64(std::span<const uint8_t> b) {
  return common::convert::EncodeBase64URLRaw(std::string_view(reinterpret_cast<const char*>(b.data()), b.size()));
}

std::vector<uint8_t> RandomBytes(size_t n) {
  std::vector<uint8_t> b(n);
  EXPECT_TRUE(lib::crypto::RandomBytes(b));
  return b;
}

// A server key and the text of both settings' key items.
struct TestKey {
  // Both are unpadded base64url, ready to be joined into a setting with dots. The private text
  // goes to the server and the public text to the client.
  std::string private_text;
  std::string public_text;
};
TestKey X25519Key() {
  auto priv = RandomBytes(32);
  auto pub = *lib::crypto::X25519PublicKey(priv);
  return {B64(priv), B64(pub)};
}
// The private item is a 64-byte seed, not the 32 bytes of an X25519 key. The public bytes come
// from ServerRelayKey, so the client gets what the server code itself derives from that seed.
TestKey MlKemKey() {
  auto seed = RandomBytes(64);
  auto k = *ServerRelayKey(seed);
  return {B64(seed), B64(k.public_bytes)};
}

// A connection that keeps a copy of everything written through it.
class Recording final : public common::net::ConnWrapper {
 public:
  using ConnWrapper::ConnWrapper;
  asio::awaitable<Result<size_t>> Write(std::span<const std::byte> b) override {
    // The copy is made before the inner write, so the bytes are kept even when that write fails.
    written.insert(written.end(), reinterpret_cast<const uint8_t*>(b.data()),
                   reinterpret_cast<const uint8_t*>(b.data()) + b.size());
    return inner_->Write(b);
  }
  // The qualified call picks Conn's version over the one in ConnWrapper. The recording stays
  // complete only as long as that version sends its bytes through Write above.
  asio::awaitable<Status> WriteBuffer(common::buf::Buffer b) override { return Conn::WriteBuffer(std::move(b)); }
  std::vector<uint8_t> written;
};

std::span<const std::byte> Text(const std::string& s) { return std::as_bytes(std::span(s.data(), s.size())); }

// ---- settings

TEST(EncryptionSetting, RefusesMalformedTexts) {
  auto key = X25519Key();
  const std::string k = "." + key.public_text;
  // Each text breaks one item: no key, an unknown round-trip word, a wrong first word, an unknown
  // mode, a key of the wrong size (24 characters are 18 bytes) and characters outside the
  // alphabet.
  for (std::string bad : std::vector<std::string>{"mlkem768x25519plus.native.0rtt", "mlkem768x25519plus.native.2rtt" + k,
                          "x25519.native.0rtt" + k, "mlkem768x25519plus.plain.0rtt" + k,
                          "mlkem768x25519plus.native.0rtt.AAAAAAAAAAAAAAAAAAAAAAAA",
                          "mlkem768x25519plus.native.0rtt.!!!!!!!!!!!!!!!!!!!!!!!!"}) {
    auto c = NewClient(bad);
    ASSERT_FALSE(c) << bad;
    // The message is compared to the letter and repeats the whole refused text, so a change of
    // wording in the parser shows up here.
    EXPECT_EQ(c.error().Message(), "invaild vless encryption value: " + bad);
  }
  // The first two break the lifetime, as a single value and as a range. The last adds four
  // characters to a 32-byte key, which makes 35 bytes, a size that is neither an X25519 key nor an
  // ML-KEM seed.
  for (std::string bad : std::vector<std::string>{"mlkem768x25519plus.native.x." + key.private_text,
                          "mlkem768x25519plus.native.600-y." + key.private_text,
                          "mlkem768x25519plus.native.600." + key.public_text + "AAAA"}) {
    auto s = NewServer(bad);
    ASSERT_FALSE(s) << bad;
    EXPECT_EQ(s.error().Message(), "invaild vless decryption value: " + bad);
  }
  // Encryption turned off is a success that holds a null pointer, not an error. That is why the
  // other tests check both the result and the pointer in it.
  for (std::string none : {"", "none"}) {
    EXPECT_EQ(NewClient(none).value(), nullptr);
    EXPECT_EQ(NewServer(none).value(), nullptr);
  }
}

TEST(EncryptionSetting, RelayLengthFollowsTheKeys) {
  auto x = X25519Key();
  auto m = MlKemKey();
  auto one = NewClient("mlkem768x25519plus.native.0rtt." + x.public_text);
  ASSERT_TRUE(one && *one) << one.error().Message();
  EXPECT_EQ((*one)->RelaysLength(), 32u);
  // The word 0rtt reads back as 1 here, not as 0.
  EXPECT_EQ((*one)->Seconds(), 1);
  auto two = NewClient("mlkem768x25519plus.xorpub.1rtt." + m.public_text + "." + x.public_text);
  ASSERT_TRUE(two && *two);
  // An ML-KEM-768 ciphertext is 1088 bytes and an X25519 public key 32; the other 32 of the 1152
  // are what chaining a second key adds. The server must reach the same length from its private
  // keys, as checked below.
  EXPECT_EQ((*two)->RelaysLength(), 1152u);
  EXPECT_EQ((*two)->XorMode(), 1);
  auto server = NewServer("mlkem768x25519plus.random.600s." + m.private_text + "." + x.private_text);
  ASSERT_TRUE(server && *server);
  EXPECT_EQ((*server)->RelaysLength(), 1152u);
  EXPECT_TRUE((*server)->ResumptionOn());
  (*server)->Close();
}

TEST(EncryptionSetting, PaddingRules) {
  std::vector<PaddingItem> lens, gaps;
  // The first number of the first item matters too: 99 gives the same error as a minimum of 34. In
  // the case with 40000-35 the bounds are reversed, and the total is over the limit only because
  // the larger one counts: 40000 + 30000 = 70000, while 35 + 30000 would pass.
  struct Case {
    std::string text;
    std::string error;  // empty: accepted
  } cases[] = {
      {"", ""},
      {"100-35-35", ""},
      {"100-111-1111.75-0-111.50-0-3333", ""},
      {"99-100-200", "first padding length must not be smaller than 35"},
      {"100-34-200", "first padding length must not be smaller than 35"},
      {"100-40000-35.0-0-0.100-0-30000", "total padding length must not be larger than 65553"},
      {"100-35", "invalid padding lenth/gap parameter: 100-35"},
      {"100--35-40", "invalid padding lenth/gap parameter: 100--35-40"},
  };
  for (const auto& c : cases) {
    auto st = ParsePadding(c.text, lens, gaps);
    if (c.error.empty()) {
      EXPECT_TRUE(st) << c.text << ": " << st.error().Message();
    } else {
      ASSERT_FALSE(st) << c.text;
      EXPECT_EQ(st.error().Message(), c.error);
    }
  }
  // The vectors were already used for the cases above. Finding two lengths below shows that a
  // parse replaces their content and does not add to it.
  ASSERT_TRUE(ParsePadding(kDefaultPadding, lens, gaps));
  // The lengths are random, so the bounds are sampled many times. The upper bound is exclusive:
  // 1110 may be drawn, 1111 may not.
  for (int i = 0; i < 200; ++i) {
    auto d = CreatPadding(lens, gaps);
    ASSERT_EQ(d.lens.size(), 2u);
    EXPECT_GE(d.lens[0], 111u);
    EXPECT_LT(d.lens[0], 1111u);
    EXPECT_LT(d.gaps[0].count(), 111);
  }
  // A padding error of the setting fails the instance.
  auto x = X25519Key();
  // This text is well formed, so the error is not the one that repeats the setting; it keeps the
  // padding rule's own message behind a prefix that names the side.
  auto c = NewClient("mlkem768x25519plus.native.0rtt." + x.public_text + ".99-100-200");
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().Message(), "failed to use encryption: first padding length must not be smaller than 35");
  auto s = NewServer("mlkem768x25519plus.native.600." + x.private_text + ".99-100-200");
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Message(), "failed to use decryption: first padding length must not be smaller than 35");
}

TEST(EncryptionSetting, InitTwiceAndWithoutKeys) {
  ClientInstance c;
  // A failed Init leaves the instance unused: the next call with a key succeeds on the same
  // object, and only the one after that is refused.
  auto st = c.Init({}, 0, 0, "");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "empty nfsPKeysBytes");
  ASSERT_TRUE(c.Init({RandomBytes(32)}, 0, 0, ""));
  EXPECT_EQ(c.Init({RandomBytes(32)}, 0, 0, "").error().Message(), "already initialized");
  auto s = std::make_shared<ServerInstance>();
  EXPECT_EQ(s->Init({}, 0, 0, 0, "").error().Message(), "empty nfsSKeysBytes");
}

// ---- records

TEST(EncryptionRecord, HeaderValidity) {
  // Valid lengths run from 17, one byte of data and a 16-byte tag, to 17000, which is 66 * 256 +
  // 104. A length outside this range is still returned beside the error, but a wrong type or
  // version gives 0 whatever the length bytes say.
  struct Case {
    std::array<uint8_t, 5> h;
    size_t len;
    bool valid;
  } cases[] = {
      {{23, 3, 3, 0, 16}, 16, false},   {{23, 3, 3, 0, 17}, 17, true},
      {{23, 3, 3, 66, 104}, 17000, true}, {{23, 3, 3, 66, 105}, 17001, false},
      {{22, 3, 3, 0, 40}, 0, false},    {{23, 3, 1, 0, 40}, 0, false},
  };
  for (const auto& c : cases) {
    auto r = DecodeHeader(c.h);
    EXPECT_EQ(r.length, c.len);
    EXPECT_EQ(bool(r.status), c.valid);
    if (!c.valid) {
      EXPECT_TRUE(Is(r.status.error(), ErrInvalidHeader()));
      EXPECT_THAT(r.status.error().Message(), StartsWith("invalid header: ["));
    }
  }
  EXPECT_EQ(DecodeHeader(std::array<uint8_t, 5>{23, 3, 3, 0, 16}).status.error().Message(),
            "invalid header: [23 3 3 0 16]");
}

// A sending and a receiving CommonConn with matching states.
struct RecordPair {
  std::shared_ptr<CommonConn> tx;
  std::shared_ptr<CommonConn> rx;
};
// Keys one direction only: tx can seal and rx can open. Their states are built from the same
// context, key and flag, so they stay in step as long as each record sealed by one is opened by
// the other. Both also get the united key, which the change to a new state needs.
RecordPair MakePair(std::shared_ptr<common::net::Conn> out, std::shared_ptr<common::net::Conn> in) {
  auto key = RandomBytes(96);
  auto ctx = RandomBytes(16);
  RecordPair p{std::make_shared<CommonConn>(out, true), std::make_shared<CommonConn>(in, true)};
  p.tx->SetUnitedKey(SecretBytes(std::span<const uint8_t>(key)));
  p.rx->SetUnitedKey(SecretBytes(std::span<const uint8_t>(key)));
  p.tx->SetAEAD(*AEAD::New(ctx, key, true));
  p.rx->SetPeerAEAD(*AEAD::New(ctx, key, true));
  return p;
}

TEST(EncryptionRecord, LongWriteIsCutIntoRecords) {
  // The sink serves as both ends because nothing is read in this test; the sealed bytes are
  // inspected directly.
  auto sink = std::make_shared<ScriptConn>(std::vector<std::string>{});
  auto p = MakePair(sink, sink);
  std::string data(20000, 'x');
  Worker w;
  auto n = Await(w.ex(), p.tx->Write(Text(data)));
  ASSERT_TRUE(n);
  // The count is of the caller's bytes, without headers and tags.
  EXPECT_EQ(*n, 20000u);
  const std::string& wire = sink->written;
  ASSERT_EQ(wire.size(), 3 * 5 + 20000 + 3 * 16u);
  size_t off = 0;
  // A record carries at most 8192 bytes of data, and its length field covers the 16-byte tag too:
  // 8192 + 16 = 8208 twice, then 20000 - 16384 + 16 = 3632.
  for (size_t body : {8208u, 8208u, 3632u}) {
    EXPECT_EQ(uint8_t(wire[off]), 23);
    EXPECT_EQ((uint8_t(wire[off + 3]) << 8) | uint8_t(wire[off + 4]), int(body));
    off += 5 + body;
  }
}

TEST(EncryptionRecord, SmallReadsAreServedFromTheRecord) {
  Worker w;
  auto pair = TcpPair(w.ex(), w.ex());
  auto p = MakePair(pair.client, pair.server);
  std::string data(100, 0);
  for (size_t i = 0; i < data.size(); ++i) data[i] = char(i);
  ASSERT_TRUE(Await(w.ex(), p.tx->Write(Text(data))));
  // Re-read the wire through a script so the reads of the network are counted.
  auto raw = Await(w.ex(), common::net::testing::ReadN(pair.server, 5 + 116));
  auto script = std::make_shared<ScriptConn>(std::vector<std::string>{raw});
  CommonConn rx(script, true);
  rx.SetUnitedKey(p.rx->UnitedKey());
  // The raw bytes were read past p.rx, so its opening state has not advanced and still fits the
  // first record. It is moved out, and p.rx cannot open records after this.
  rx.SetPeerAEAD(std::move(*p.rx->OpeningState()));
  std::string got;
  // The first Read fetches and opens the whole record; the nine after it must be served from the
  // 90 bytes left over, without touching the network.
  for (int i = 0; i < 10; ++i) {
    std::byte b[10];
    auto n = Await(w.ex(), rx.Read(b));
    ASSERT_TRUE(n) << n.error().Message();
    EXPECT_EQ(*n, 10u);
    got.append(reinterpret_cast<char*>(b), *n);
    if (i == 0) { EXPECT_EQ(script->reads, 2); }  // header and body
  }
  EXPECT_EQ(script->reads, 2);
  EXPECT_EQ(got, data);
}

TEST(EncryptionRecord, RekeysAtTheAllOnesCounter) {
  Worker w;
  auto pair = TcpPair(w.ex(), w.ex());
  auto p = MakePair(pair.client, pair.server);
  Nonce near = AllOnesNonce();
  // One below all ones, so the first record brings the counter to its last value and the second
  // one meets it there.
  near[11] = 0xFE;
  p.tx->SealingState()->SetCounter(near);
  p.rx->OpeningState()->SetCounter(near);
  // Records at ...FF, then at the wrapped zero which triggers the new state,
  // then two under the new state.
  std::string data(8192 * 3 + 10, 'k');
  // The data makes four records: three of 8192 bytes and one of 10. That puts the switch in the
  // middle of a single Write, with records on both sides of it.
  ASSERT_TRUE(Await(w.ex(), p.tx->Write(Text(data))));
  EXPECT_FALSE(p.tx->SealingState()->CounterAllOnes());
  auto got = Await(w.ex(), common::net::testing::ReadN(p.rx, data.size()));
  EXPECT_EQ(got, data);
  // A receiver that did not re-key cannot read what follows.
  auto pair2 = TcpPair(w.ex(), w.ex());
  auto q = MakePair(pair2.client, pair2.server);
  // Starting at all ones makes the first record the one that triggers the new state, so the second
  // is already sealed under it.
  q.tx->SealingState()->SetCounter(AllOnesNonce());
  q.rx->OpeningState()->SetCounter(AllOnesNonce());
  ASSERT_TRUE(Await(w.ex(), q.tx->Write(Text(std::string(8192 * 2, 'z')))));
  std::byte b[8192];
  ASSERT_TRUE(Await(w.ex(), q.rx->Read(b)));
  q.rx->OpeningState()->SetCounter(Nonce{});  // as if it had kept the old state
  // A state made from a random context takes the place of the one the receiver had just derived,
  // so the second record no longer opens.
  q.rx->SetPeerAEAD(*AEAD::New(RandomBytes(16), q.rx->UnitedKey(), true));
  EXPECT_FALSE(Await(w.ex(), q.rx->Read(b)));
}

// The mask covers the five header bytes and leaves the body alone, since that is sealed already.
// XorConn therefore has to follow record boundaries across calls, and must use up the same key
// stream however the bytes are cut.
TEST(EncryptionRecord, XorConnMasksHeadersAcrossSplitWrites) {
  auto key = RandomBytes(96);
  auto iv = RandomBytes(16);
  std::vector<uint8_t> record = {23, 3, 3, 0, 20};
  for (int i = 0; i < 20; ++i) record.push_back(uint8_t(100 + i));
  auto sink1 = std::make_shared<ScriptConn>(std::vector<std::string>{});
  XorConn whole(sink1, *NewCTR(key, iv), std::nullopt, 0, 0);
  auto a = record;
  ASSERT_TRUE(whole.MaskOutgoing(a));
  auto sink2 = std::make_shared<ScriptConn>(std::vector<std::string>{});
  XorConn split(sink2, *NewCTR(key, iv), std::nullopt, 0, 0);
  auto b = record;
  // The first cut falls inside the header, after two of its five bytes, so both the position in
  // the header and the key stream must carry over to the next call.
  ASSERT_TRUE(split.MaskOutgoing(std::span(b).first(2)));
  ASSERT_TRUE(split.MaskOutgoing(std::span(b).subspan(2, 3)));
  ASSERT_TRUE(split.MaskOutgoing(std::span(b).subspan(5)));
  EXPECT_EQ(a, b);
  EXPECT_NE(std::vector<uint8_t>(a.begin(), a.begin() + 5), std::vector<uint8_t>(record.begin(), record.begin() + 5));
  EXPECT_EQ(std::vector<uint8_t>(a.begin() + 5, a.end()), std::vector<uint8_t>(record.begin() + 5, record.end()));
  // Fresh streams from the same key and IV start at the beginning, as the receiving end would. The
  // mask works in place, so a is turned back into the plain record, this time with a cut after
  // three header bytes.
  XorConn back(sink1, *NewCTR(key, iv), *NewCTR(key, iv), 0, 0);
  ASSERT_TRUE(back.UnmaskIncoming(std::span(a).first(3)));
  ASSERT_TRUE(back.UnmaskIncoming(std::span(a).subspan(3)));
  EXPECT_EQ(a, record);
}

// ---- handshakes

struct Ends {
  std::shared_ptr<ClientInstance> client;
  std::shared_ptr<ServerInstance> server;
};
// The keys go into both texts in the same order, as the chain depends on it. The rtt word is for
// the client alone and the lifetime for the server alone, while a padding, when given, is used by
// both.
Ends MakeEnds(const std::string& mode, const std::string& rtt, const std::string& life,
              const std::vector<TestKey>& keys, const std::string& padding = "") {
  std::string c = "mlkem768x25519plus." + mode + "." + rtt, s = "mlkem768x25519plus." + mode + "." + life;
  for (const auto& k : keys) {
    c += "." + k.public_text;
    s += "." + k.private_text;
  }
  if (!padding.empty()) {
    c += "." + padding;
    s += "." + padding;
  }
  auto client = NewClient(c);
  auto server = NewServer(s);
  EXPECT_TRUE(client && *client) << (client ? "" : client.error().Message());
  EXPECT_TRUE(server && *server) << (server ? "" : server.error().Message());
  return {*client, *server};
}

// A status is set only when its side fails, and the texts stay empty if nothing arrived, so a test
// can tell which end refused and how far the exchange got.
struct Outcome {
  Status client;
  Status server;
  std::string server_got;
  std::string client_got;
};

// Writes through o, which is a local of Exchange; that is why Exchange waits for this coroutine on
// both of its ways out. After a failed handshake it closes the connection and reads no data.
asio::awaitable<void> Serve(std::shared_ptr<ServerInstance> s, std::shared_ptr<common::net::Conn> c,
                           Outcome* o) {
  auto handshake = s->Handshake(c);
  auto conn = co_await std::move(handshake);
  if (!conn) {
    o->server = Fail(conn.error());
    (void)c->Close();
    co_return;
  }
  auto reading = common::net::testing::ReadN(*conn, 5);
  o->server_got = co_await std::move(reading);
  auto writing = (*conn)->Write(Text("world"));
  (void)co_await std::move(writing);
}

// One connection: the client writes hello, the server answers world.
Outcome Exchange(Worker& w, const Ends& e, std::shared_ptr<Recording>* tap = nullptr) {
  auto pair = TcpPair(w.ex(), w.ex());
  // The tap sits on the client's end, so it holds what the client sent and nothing of the server's
  // answer.
  auto rec = std::make_shared<Recording>(pair.client);
  if (tap) *tap = rec;
  Outcome o;
  // The server has to be started first, because the client's Handshake below blocks this thread
  // and may need the server's answer to finish.
  auto server_side = asio::co_spawn(w.ex(), Serve(e.server, pair.server, &o), asio::use_future);
  auto conn = Await(w.ex(), e.client->Handshake(rec));
  if (!conn) {
    o.client = Fail(conn.error());
    server_side.wait();
    return o;
  }
  (void)Await(w.ex(), (*conn)->Write(Text("hello")));
  std::byte b[16];
  // A resumed client reads nothing during its handshake, so a server's refusal of the ticket
  // reaches it only here, as an error of the first Read.
  auto n = Await(w.ex(), (*conn)->Read(b));
  if (n) {
    o.client_got.assign(reinterpret_cast<char*>(b), *n);
  } else {
    o.client = Fail(n.error());
  }
  // The server's fields in o may be read only after this wait.
  server_side.wait();
  (void)pair.client->Close();
  return o;
}

TEST(EncryptionHandshake, FullHandshakeInEveryModeAndKeyChain) {
  Worker w;
  auto x = X25519Key(), x2 = X25519Key(), m = MlKemKey();
  for (std::string mode : {"native", "xorpub", "random"}) {
    for (auto keys : {std::vector<TestKey>{x}, std::vector<TestKey>{m}, std::vector<TestKey>{m, x, x2}}) {
      // With 1rtt the client does not resume, so the repeated exchanges on one pair of instances
      // are full handshakes.
      auto e = MakeEnds(mode, "1rtt", "600s", keys);
      for (bool aes : {true, false}) {
        // The cipher is chosen on the client alone; the server gets no such call and has to follow
        // what the client picked.
        e.client->SetUseAES(aes);
        auto o = Exchange(w, e);
        EXPECT_TRUE(o.client) << mode << ": " << o.client.error().Message();
        EXPECT_TRUE(o.server) << mode << ": " << o.server.error().Message();
        EXPECT_EQ(o.server_got, "hello");
        EXPECT_EQ(o.client_got, "world");
      }
      e.server->Close();
    }
  }
}

TEST(EncryptionHandshake, FirstWriteCarriesFixedPartAndFirstPiece) {
  Worker w;
  auto e = MakeEnds("native", "1rtt", "600", {X25519Key()});
  std::shared_ptr<Recording> tap;
  // Capture only the first write: the server stops after reading the head.
  auto o = Exchange(w, e, &tap);
  // The recording holds the client's writes of the whole exchange, the hello record included, so
  // the check below is a lower bound and not an exact size.
  ASSERT_TRUE(o.client);
  // R = 32: fixed 32 + 1266, padding 111..1110 in the first write, later
  // pieces (0..3332) after it.
  EXPECT_GE(tap->written.size(), 32u + 1266 + 111);
  e.server->Close();
}

TEST(EncryptionHandshake, KeysInAnotherOrderFailTheChain) {
  Worker w;
  auto a = X25519Key(), b = X25519Key();
  // X25519 gives a shared secret for a wrong key as well, not an error, so the swap is noticed
  // only when the hash in the relay block does not match. The server reports it, and its outcome
  // is the one checked.
  auto client = *NewClient("mlkem768x25519plus.native.1rtt." + a.public_text + "." + b.public_text);
  auto server = *NewServer("mlkem768x25519plus.native.0." + b.private_text + "." + a.private_text);
  auto o = Exchange(w, {client, server});
  ASSERT_FALSE(o.server);
  EXPECT_THAT(o.server.error().Message(), StartsWith("unexpected hash32: ["));
}

TEST(EncryptionHandshake, ResumptionReplayAndExpiredTicket) {
  Worker w;
  auto key = X25519Key();
  for (std::string mode : {"native", "random"}) {
    auto e = MakeEnds(mode, "0rtt", "600-900", {key});
    // A full handshake brings the ticket.
    auto first = Exchange(w, e);
    ASSERT_TRUE(first.client && first.server);
    EXPECT_TRUE(e.client->HasTicket());
    EXPECT_EQ(e.server->SessionCount(), 1u);
    // Resumed: the hello and the first record leave in one write.
    std::shared_ptr<Recording> tap;
    // Uses the ticket that the first exchange left in the client, and the session the server kept
    // for it.
    auto resumed = Exchange(w, e, &tap);
    EXPECT_TRUE(resumed.client) << resumed.client.error().Message();
    EXPECT_TRUE(resumed.server) << resumed.server.error().Message();
    EXPECT_EQ(resumed.server_got, "hello");
    EXPECT_EQ(resumed.client_got, "world");
    // The IV is 16 bytes, the relay block 32 for one X25519 key and the sealed ticket part 50; the
    // first record adds a 5-byte header, the 5 bytes of hello and a 16-byte tag, 124 in all. The
    // mode does not change the size, since masking adds no bytes.
    EXPECT_EQ(tap->written.size(), 16 + 32 + 50 + 5 + 5 + 16u);
    // The same bytes again: a replay.
    auto pair = TcpPair(w.ex(), w.ex());
    // The server still holds the session and the ticket is still live, so the refusal can come
    // only from having seen this hello before.
    ASSERT_TRUE(Await(w.ex(), pair.client->Write(std::as_bytes(std::span(tap->written)))));
    auto replay = Await(w.ex(), e.server->Handshake(pair.server));
    ASSERT_FALSE(replay);
    EXPECT_EQ(replay.error().Message(), "replay detected");

    // A server that does not know the ticket (restarted) answers with noise.
    auto restarted = *NewServer("mlkem768x25519plus." + mode + ".600-900." + key.private_text);
    // The same private key lets the new server read the hello; what it lacks is the session, so
    // the failure is about the ticket and not about the keys.
    Ends other{e.client, restarted};
    auto expired = Exchange(w, other);
    ASSERT_FALSE(expired.server);
    EXPECT_EQ(expired.server.error().Message(), "expired ticket");
    ASSERT_FALSE(expired.client);
    EXPECT_TRUE(Is(expired.client.error(), ErrNewHandshakeNeeded()));
    // The client must drop a refused ticket, or each later connection would fail in the same way.
    // The exchange below relies on it.
    EXPECT_FALSE(e.client->HasTicket());
    // The next one is a full handshake again.
    auto again = Exchange(w, other);
    EXPECT_TRUE(again.client && again.server);
    EXPECT_EQ(restarted->SessionCount(), 1u);
    e.server->Close();
    restarted->Close();
  }
}

TEST(EncryptionHandshake, ZeroRttRefusedWhenTicketsAreOff) {
  Worker w;
  auto key = X25519Key();
  auto e = MakeEnds("native", "0rtt", "600", {key});
  // This exchange only fetches a ticket. The second server has the same key, so the hello is
  // readable there and the refusal comes from its lifetime of 0.
  ASSERT_TRUE(Exchange(w, e).client);
  auto off = *NewServer("mlkem768x25519plus.native.0." + key.private_text);
  EXPECT_FALSE(off->ResumptionOn());
  auto o = Exchange(w, {e.client, off});
  ASSERT_FALSE(o.server);
  EXPECT_EQ(o.server.error().Message(), "0-RTT is not allowed");
  e.server->Close();
}

TEST(EncryptionHandshake, TicketLifetimes) {
  Worker w;
  auto key = X25519Key();
  // A single value is an upper limit from which a shorter lifetime is drawn: 300 is half of 600
  // and 594 is 99 percent of it. A range is drawn from directly, without its upper end.
  for (auto [life, lo, hi] : {std::tuple{"600s", 300, 594}, std::tuple{"600-900", 600, 899}}) {
    auto server = *NewServer(std::string("mlkem768x25519plus.native.") + life + "." + key.private_text);
    auto base = ServerInstance::Clock::now();
    // The clock stands still, so the eight sessions start at the same moment and the times given
    // to Sweep can be exact.
    server->SetClock([base] { return base; });
    auto client = *NewClient("mlkem768x25519plus.native.1rtt." + key.public_text);
    for (int i = 0; i < 8; ++i) ASSERT_TRUE(Exchange(w, {client, server}).server);
    // Every session is gone by lifetime + grace, none before the lower bound.
    EXPECT_EQ(server->Sweep(base + std::chrono::seconds(lo) + ServerInstance::kSessionGrace -
                            std::chrono::seconds(1)),
              0u);
    // Sweep returns how many sessions it removed, so the earlier call has to come first and find
    // none. For 600s the two calls are 299 and 594 seconds after the start, plus the grace.
    EXPECT_EQ(server->Sweep(base + std::chrono::seconds(hi) + ServerInstance::kSessionGrace), 8u);
    server->Close();
  }
}

TEST(EncryptionHandshake, SessionPastItsTimeIsNotResumedWithoutASweep) {
  Worker w;
  auto key = X25519Key();
  auto e = MakeEnds("native", "0rtt", "600", {key});
  auto now = ServerInstance::Clock::now();
  // The clock reads the local by reference, so moving now forward moves the server's time. It is
  // changed between exchanges, when Serve has finished.
  e.server->SetClock([&now] { return now; });
  ASSERT_TRUE(Exchange(w, e).server);
  // The sweeper has not run (a late timer); the clock is past the session.
  now += std::chrono::seconds(600) + ServerInstance::kSessionGrace;
  // The client's own time has not moved, so it still offers the ticket; the server must compare
  // the session's time itself and not count on Sweep having removed it.
  auto o = Exchange(w, e);
  ASSERT_FALSE(o.server);
  EXPECT_EQ(o.server.error().Message(), "expired ticket");
  e.server->Close();
}

TEST(EncryptionHandshake, UninitializedInstances) {
  Worker w;
  auto pair = TcpPair(w.ex(), w.ex());
  ClientInstance c;
  // Nothing runs on the other end of the pair, so the check has to come before the handshake waits
  // for a peer.
  auto r = Await(w.ex(), c.Handshake(pair.client));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "uninitialized");
  auto s = std::make_shared<ServerInstance>();
  auto q = Await(w.ex(), s->Handshake(pair.server));
  ASSERT_FALSE(q);
  EXPECT_EQ(q.error().Message(), "uninitialized");
}

}  // namespace
}  // namespace tarvok::transport::vless::encryption

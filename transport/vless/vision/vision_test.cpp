/*
 * Tests the Vision flow in three stages: the frame functions and Inspector alone, then a Conn over
 * scripted layers, then two Conns joined by an encrypted TCP tunnel. The helpers build inner TLS
 * records that have just the fields the inspection reads. In the tunnel tests the order
 * ClientHello, ServerHello, application data matters, since it is what leads both sides to a
 * verdict and then out of framing. Asynchronous calls run on a Worker's executor while the test
 * thread waits for their results.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>

#include "common/net/testing.h"
#include "common/net/wrapper.h"
#include "lib/crypto/kex.h"
#include "common/convert/base64.h"
#include "transport/vless/encryption/client.h"
#include "transport/vless/encryption/server.h"
#include "transport/vless/vision/conn.h"

namespace tarvok::transport::vless::vision {
namespace {

namespace asio = boost::asio;
using common::net::testing::Await;
using common::net::testing::ScriptConn;
using common::net::testing::TcpPair;
using common::net::testing::Worker;
using ::testing::StartsWith;

const UUID kUUID = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};

std::vector<uint8_t> Bytes(const std::string& s) { return {s.begin(), s.end()}; }
std::string Str(std::span<const uint8_t> b) { return {b.begin(), b.end()}; }
// Returns a view, so the vector must live until the write that uses it has finished.
std::span<const std::byte> AsBytes(const std::vector<uint8_t>& v) { return std::as_bytes(std::span(v)); }

// A stand-in for an outer layer: holds decrypted and undecrypted bytes and
// reports a TLS version.
class FakeLayer final : public common::net::ConnWrapper, public common::net::SecureLayer {
 public:
  FakeLayer(std::shared_ptr<common::net::Conn> inner, uint16_t version)
      : ConnWrapper(std::move(inner)), version_(version) {}
  uint16_t LayerTLSVersion() const override { return version_; }
  size_t TakeDecrypted(std::span<std::byte> b) override { return Take(decrypted, b); }
  size_t TakeUndecrypted(std::span<std::byte> b) override { return Take(undecrypted, b); }
  std::shared_ptr<common::net::Conn> RawConn() const override { return inner_; }
  // Public so that a test can plant bytes the layer is supposed to have read ahead.
  std::string decrypted, undecrypted;

 private:
  // Removes what it hands out, so repeated calls walk through the string and return 0 once it is
  // empty. With "AB" and a one-byte span the results are "A", "B", then nothing.
  static size_t Take(std::string& from, std::span<std::byte> b) {
    size_t n = std::min(b.size(), from.size());
    std::memcpy(b.data(), from.data(), n);
    from.erase(0, n);
    return n;
  }
  uint16_t version_;
};

// A pass-through wrapper that lets readers skip it (as REALITY's does).
class Replaceable final : public common::net::ConnWrapper {
 public:
  using ConnWrapper::ConnWrapper;
  bool ReaderReplaceable() const override { return true; }
};

// ---- frames

TEST(VisionFrame, PaddingRanges) {
  // The lengths are random, so the bounds are checked over many draws. 899 is the largest content
  // that still gets long padding: 0..499 + 900 - 899 gives 1..500.
  for (int i = 0; i < 500; ++i) {
    uint16_t p = DrawPaddingLength(899, true);
    EXPECT_GE(p, 1);
    EXPECT_LE(p, 500);
    EXPECT_EQ(DrawPaddingLength(900, true), 0);
    EXPECT_EQ(DrawPaddingLength(5000, false), 0);
    EXPECT_LE(DrawPaddingLength(10, false), 255);
    uint16_t e = DrawPaddingLength(0, true);
    EXPECT_GE(e, 900);
    EXPECT_LE(e, 1399);
  }
  auto f = BuildFrame(Bytes("abc"), kCommandEnd, &kUUID, 7);
  // 16 bytes of UUID and 5 of header come before the content. The command sits at 16, the content
  // length at 17 and 18, the padding length at 19 and 20, so indexes 18 and 20 are the low bytes.
  ASSERT_EQ(f.size(), 21 + 3 + 7u);
  EXPECT_TRUE(std::equal(kUUID.begin(), kUUID.end(), f.begin()));
  EXPECT_EQ(f[16], kCommandEnd);
  EXPECT_EQ(f[18], 3);
  EXPECT_EQ(f[20], 7);
  // Padding bytes are written, never left over from other data.
  EXPECT_TRUE(std::all_of(f.end() - 7, f.end(), [](uint8_t b) { return b == 0; }));
  EXPECT_EQ(BuildFrame(Bytes("abc"), kCommandContinue, nullptr, 0).size(), 5 + 3u);
}

TEST(VisionFrame, LongWritesAreCutAtInnerRecords) {
  // A marker at 5000 lies within 21..8171 and becomes the cut. One at 9000 is too late, one at 10
  // too early, and with none there is nothing to cut at, so these three use the 4096 fallback. The
  // remaining 5904 bytes are under the limit and stay whole.
  struct Case {
    std::optional<size_t> record_at;
    std::vector<size_t> pieces;
  } cases[] = {
      {5000, {5000, 5000}},
      {std::nullopt, {4096, 5904}},
      {9000, {4096, 5904}},
      {10, {4096, 5904}},
  };
  for (const auto& c : cases) {
    std::vector<uint8_t> b(10000, 0xAA);
    if (c.record_at) {
      b[*c.record_at] = 0x17;
      b[*c.record_at + 1] = 0x03;
      b[*c.record_at + 2] = 0x03;
    }
    EXPECT_EQ(ReshapeLengths(b), c.pieces);
  }
  // One byte below the limit, the largest buffer that is not cut.
  EXPECT_EQ(ReshapeLengths(std::vector<uint8_t>(8170)), std::vector<size_t>{8170});
}

// Inner TLS shapes.
std::vector<uint8_t> ClientHello() {
  // The header announces 0xC8 = 200 bytes and the type byte at offset 5 is 1. The version ends in
  // 0x01, so Filter finds this record through its two-byte client pattern and not through the
  // server one.
  std::vector<uint8_t> b = {0x16, 0x03, 0x01, 0x00, 0xC8, 0x01};
  b.resize(5 + 200, 0x42);
  return b;
}
// Builds a record whose session id length falls at offset 43 and whose suite falls at 76, where
// Filter looks for them. The body is 90 bytes with the TLS 1.3 extension and 84 without, so the
// record takes 95 or 89 bytes, both above the 79 Filter requires. The three handshake length bytes
// stay zero because Filter doesn't read them.
std::vector<uint8_t> ServerHello(uint16_t suite, bool tls13) {
  std::vector<uint8_t> body = {0x02, 0, 0, 0, 0x03, 0x03};
  body.resize(body.size() + 32, 0x11);  // random
  body.push_back(32);                   // session id
  body.resize(body.size() + 32, 0x22);
  body.push_back(static_cast<uint8_t>(suite >> 8));
  body.push_back(static_cast<uint8_t>(suite));
  body.push_back(0);  // compression
  std::vector<uint8_t> ext;
  // This extension is the sole difference Filter can use to tell the versions apart; the one added
  // next is present in both.
  if (tls13) ext = {0x00, 0x2B, 0x00, 0x02, 0x03, 0x04};
  ext.insert(ext.end(), {0x00, 0x33, 0x00, 0x04, 1, 2, 3, 4});
  body.push_back(0);
  body.push_back(static_cast<uint8_t>(ext.size()));
  body.insert(body.end(), ext.begin(), ext.end());
  std::vector<uint8_t> rec = {0x16, 0x03, 0x03, static_cast<uint8_t>(body.size() >> 8),
                              static_cast<uint8_t>(body.size())};
  rec.insert(rec.end(), body.begin(), body.end());
  // Adds a change-cipher-spec record and the header of a 32-byte application data record, as a TLS
  // 1.3 server sends them right behind its hello. They lie outside the 95 bytes that Filter counts
  // for the hello.
  if (tls13) rec.insert(rec.end(), {0x14, 0x03, 0x03, 0x00, 0x01, 0x01, 0x17, 0x03, 0x03, 0x00, 0x20});
  if (tls13) rec.resize(rec.size() + 32, 0x33);
  return rec;
}
// The length goes into two bytes, so n must be below 65536.
std::vector<uint8_t> AppData(size_t n, uint8_t fill) {
  std::vector<uint8_t> b = {0x17, 0x03, 0x03, static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n)};
  b.resize(5 + n, fill);
  return b;
}

TEST(VisionInspector, DecidesFromTheServerHello) {
  // 0x1305 is the odd case: the hello is TLS 1.3, yet direct mode stays off for that suite. 0xC02F
  // comes without the version extension and so ends as TLS 1.2.
  struct Case {
    uint16_t suite;
    bool tls13;
    bool xtls;
    bool tls12;
  } cases[] = {
      {0x1301, true, true, true}, {0x1302, true, true, true}, {0x1303, true, true, true},
      {0x1304, true, true, true}, {0x1305, true, false, true}, {0xC02F, false, false, true},
  };
  for (const auto& c : cases) {
    Inspector in;
    in.Filter(ClientHello());
    EXPECT_TRUE(in.Snapshot().is_tls);
    in.Filter(ServerHello(c.suite, c.tls13));
    auto v = in.Snapshot();
    EXPECT_EQ(v.enable_xtls, c.xtls) << std::hex << c.suite;
    EXPECT_EQ(v.is_tls12_or_above, c.tls12);
    // The suite is recorded even where direct mode is refused.
    EXPECT_EQ(v.cipher, c.suite);
    // Two buffers would leave 6 of the 8 inspections; zero shows that a verdict was reached.
    EXPECT_EQ(v.packets_to_filter, 0);
  }
  // A hello too short for its suite leaves the suite unset.
  Inspector in;
  auto sh = ServerHello(0x1301, true);
  // 60 bytes are under the 79 needed to read the suite, and they stop before the version
  // extension, so Filter reaches no verdict and waits for 35 more bytes.
  in.Filter(std::span(sh).first(60));
  EXPECT_EQ(in.Snapshot().cipher, 0);
  EXPECT_FALSE(in.Snapshot().enable_xtls);
}

// ---- over a scripted outer layer

TEST(VisionConn, FirstFrameCarriesTheUUIDAndEmptyWritesPad) {
  Worker w;
  auto wire = std::make_shared<ScriptConn>(std::vector<std::string>{});
  auto layer = std::make_shared<FakeLayer>(wire, 0x0304);
  auto v = NewConn(layer, layer.get(), kUUID);
  ASSERT_TRUE(v) << v.error().Message();
  EXPECT_TRUE((*v)->NeedHandshake());
  // Room for the 16-byte UUID and the 5-byte header, which the first frame needs.
  EXPECT_EQ((*v)->FrontHeadroom(), 21u);
  // An empty write still sends a frame, made of UUID, header and long padding.
  ASSERT_TRUE(Await(w.ex(), (*v)->Write({})));
  EXPECT_FALSE((*v)->NeedHandshake());
  auto first = Bytes(wire->written);
  ASSERT_GE(first.size(), 21u + 900);
  EXPECT_TRUE(std::equal(kUUID.begin(), kUUID.end(), first.begin()));
  EXPECT_EQ(first[16], kCommandContinue);
  size_t pad = size_t{first[19]} << 8 | first[20];
  EXPECT_GE(pad, 900u);
  EXPECT_LE(pad, 1399u);
  // Nothing but UUID, header and padding was sent, so the content length was zero.
  EXPECT_EQ(first.size(), 21 + pad);
  wire->written.clear();
  ASSERT_TRUE(Await(w.ex(), (*v)->Write(AsBytes(Bytes("plain")))));
  auto second = Bytes(wire->written);
  // Without a UUID the command is at offset 0, the low byte of the content length at 2 and the
  // content at 5.
  EXPECT_EQ(second[0], kCommandContinue);
  EXPECT_EQ(second[2], 5);
  EXPECT_EQ(Str(std::span(second).subspan(5, 5)), "plain");
}

TEST(VisionConn, NonTLSTrafficEndsFramingBeforeInspectionRunsOut) {
  Worker w;
  auto wire = std::make_shared<ScriptConn>(std::vector<std::string>{});
  auto layer = std::make_shared<FakeLayer>(wire, common::net::SecureLayer::kNotTLS);
  auto v = *NewConn(layer, layer.get(), kUUID);
  std::vector<uint8_t> commands;
  // Nine writes give seven frames and then two plain writes, so the passage out of framing is
  // covered too.
  for (int i = 0; i < 9; ++i) {
    wire->written.clear();
    ASSERT_TRUE(Await(w.ex(), v->Write(AsBytes(Bytes("GET / HTTP/1.1\r\n")))));
    auto out = Bytes(wire->written);
    if (v->Traffic().packets_to_filter < 0 || (!commands.empty() && commands.back() == kCommandEnd)) {
      EXPECT_EQ(Str(out), "GET / HTTP/1.1\r\n");  // no frame any more
      continue;
    }
    // The UUID moves the header of the first frame 16 bytes along.
    size_t at = i == 0 ? 16 : 0;
    commands.push_back(out[at]);
    EXPECT_LE(out[at + 3] << 8 | out[at + 4], 255);  // short padding
  }
  // Six frames continue and the seventh ends framing, one short of the eight buffers the inspector
  // starts with. The peer needs that end command to know that what follows is plain.
  EXPECT_EQ(commands, (std::vector<uint8_t>{0, 0, 0, 0, 0, 0, kCommandEnd}));
}

// The frames a peer would send, as one byte string.
std::string Frames(std::initializer_list<std::vector<uint8_t>> frames) {
  std::string s;
  for (const auto& f : frames) s.append(f.begin(), f.end());
  return s;
}

TEST(VisionConn, ReadsContentAcrossSmallReadsAndDrainsTheOuterLayerFirst) {
  Worker w;
  std::vector<uint8_t> content(5000);
  // 31 is odd, so 256 bytes in a row all differ, and a lost, repeated or moved byte shows up in
  // the comparison.
  for (size_t i = 0; i < content.size(); ++i) content[i] = uint8_t(i * 31);
  // The first frame takes 16 + 5 + 5000 + 300 = 5321 bytes and the second 5 + 4 + 10 = 19. The
  // direct command on the second is what sends the reader on to the layer's held bytes.
  auto framed = Frames({BuildFrame(content, kCommandContinue, &kUUID, 300),
                        BuildFrame(Bytes("last"), kCommandDirect, nullptr, 10)});
  auto outer = std::make_shared<ScriptConn>(std::vector<std::string>{framed});
  auto raw = std::make_shared<ScriptConn>(std::vector<std::string>{"EF", "GH"});
  auto layer = std::make_shared<FakeLayer>(raw, 0x0304);
  layer->decrypted = "AB";
  layer->undecrypted = "CD";
  // The VLESS stream reads from `outer`; the layer's raw connection is `raw`.
  Conn v(outer, raw, layer.get(), kUUID);
  std::string got;
  // Stops after 5000 + 4 + 6 bytes, which leaves "GH" unread in the raw connection for the check
  // at the end.
  while (got.size() < content.size() + 4 + 6) {
    std::byte b[100];
    auto n = Await(w.ex(), v.Read(b));
    ASSERT_TRUE(n) << n.error().Message();
    ASSERT_GT(*n, 0u);
    got.append(reinterpret_cast<char*>(b), *n);
  }
  EXPECT_EQ(got.substr(0, 5000), Str(content));
  // The order is the point here: the last framed content, then what the layer had decrypted, then
  // what it had read but not decrypted, then the raw connection. Any other order would scramble
  // the inner stream.
  EXPECT_EQ(got.substr(5000), "lastABCDEF");
  EXPECT_TRUE(v.ReadsDirect());
  EXPECT_EQ(v.Upstream(), raw.get());
  std::byte b[10];
  // "GH" comes straight from the raw connection, now that nothing is held back.
  EXPECT_EQ(*Await(w.ex(), v.Read(b)), 2u);
}

TEST(VisionConn, RefusesAnotherUUIDAndUnknownCommands) {
  Worker w;
  UUID other = kUUID;
  // The ids differ in their last byte alone, so a comparison that stopped early would let this one
  // through. The error shows two bytes of the id and masks the rest.
  other[15] = 0xEE;
  auto layer = std::make_shared<FakeLayer>(std::make_shared<ScriptConn>(std::vector<std::string>{}), 0x0304);
  auto outer = std::make_shared<ScriptConn>(std::vector<std::string>{Frames({BuildFrame(Bytes("x"), 0, &other, 0)})});
  Conn v(outer, layer, layer.get(), kUUID);
  std::byte b[16];
  auto r = Await(w.ex(), v.Read(b));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "XTLS Vision server responded unknown UUID: 0102****-****-****-****-************");
  // The UUID is right this time, so the reader gets as far as the command; 0, 1 and 2 are the ones
  // defined.
  auto bad = std::make_shared<ScriptConn>(std::vector<std::string>{Frames({BuildFrame({}, 7, &kUUID, 0)})});
  Conn u(bad, layer, layer.get(), kUUID);
  auto q = Await(w.ex(), u.Read(b));
  ASSERT_FALSE(q);
  EXPECT_EQ(q.error().Message(), "XTLS Vision read unknown command: 7");
}

TEST(VisionConn, NeedsATLS13OrEncryptionLayerUnderneath) {
  auto script = std::make_shared<ScriptConn>(std::vector<std::string>{});
  auto plain = NewConn(script, script.get(), kUUID);
  // A bare connection offers no secure layer for Vision to sit on.
  ASSERT_FALSE(plain);
  EXPECT_EQ(plain.error().Message(), "failed to use vision, maybe \"tls\" is not enable and \"encryption\" is empty");
  auto tls12 = std::make_shared<FakeLayer>(script, 0x0303);
  auto old = NewConn(tls12, tls12.get(), kUUID);
  ASSERT_FALSE(old);
  EXPECT_EQ(old.error().Message(), "XTLS Vision based on TLS 1.3 outer connection");
  // Not yet handshaken: only warned.
  auto early = std::make_shared<FakeLayer>(script, 0);
  EXPECT_TRUE(NewConn(early, early.get(), kUUID));
  // Found through a wrapper whose reader may be skipped.
  auto tls13 = std::make_shared<FakeLayer>(script, 0x0304);
  // The wrapper itself is no SecureLayer, so NewConn has to look beneath it.
  auto wrapped = std::make_shared<Replaceable>(tls13);
  EXPECT_TRUE(NewConn(wrapped, wrapped.get(), kUUID));
}

// ---- both ends over the VLESS encryption

std::string B64(std::span<const uint8_t> b) {
  return common::convert::EncodeBase64URLRaw(std::string_view(reinterpret_cast<const char*>(b.data()), b.size()));
}

// Counts what crosses the raw connection.
class Tap final : public common::net::ConnWrapper {
 public:
  using ConnWrapper::ConnWrapper;
  asio::awaitable<Result<size_t>> Write(std::span<const std::byte> b) override {
    // Records the bytes below the encryption, which lets a test see whether the payload crossed in
    // the clear.
    written.append(reinterpret_cast<const char*>(b.data()), b.size());
    return inner_->Write(b);
  }
  // Inside this class Conn names the net::Conn base and not the Vision Conn of the enclosing
  // namespace.
  asio::awaitable<Status> WriteBuffer(common::buf::Buffer b) override { return Conn::WriteBuffer(std::move(b)); }
  std::string written;
};

struct Tunnel {
  std::shared_ptr<Conn> client;
  std::shared_ptr<Conn> server;
  std::shared_ptr<Tap> client_wire;
};

// Takes both pointers by value, so the coroutine keeps the objects alive for as long as the
// handshake runs.
asio::awaitable<Result<std::shared_ptr<encryption::CommonConn>>> ServerSide(
    std::shared_ptr<encryption::ServerInstance> s, std::shared_ptr<common::net::Conn> c) {
  auto handshake = s->Handshake(c);
  co_return co_await std::move(handshake);
}

// Makes a fresh key pair, gives the public half to the client and the private half to the server,
// and puts the same mode in both settings. The tap goes under the client's encryption, so it sees
// what the wire sees.
Tunnel OpenTunnel(Worker& w, const std::string& mode) {
  std::vector<uint8_t> priv(32);
  EXPECT_TRUE(lib::crypto::RandomBytes(priv));
  auto pub = *lib::crypto::X25519PublicKey(priv);
  auto client = *encryption::NewClient("mlkem768x25519plus." + mode + ".1rtt." + B64(pub));
  auto server = *encryption::NewServer("mlkem768x25519plus." + mode + ".0." + B64(priv));
  auto pair = TcpPair(w.ex(), w.ex());
  auto tap = std::make_shared<Tap>(pair.client);
  // The server's handshake must be running before the client's is awaited, since each needs the
  // other's messages; waiting for them one after the other would hang.
  auto accepted = asio::co_spawn(w.ex(), ServerSide(server, pair.server), asio::use_future);
  auto cc = Await(w.ex(), client->Handshake(tap));
  auto sc = accepted.get();
  EXPECT_TRUE(cc && sc);
  auto vc = NewConn(*cc, cc->get(), kUUID);
  auto vs = NewConn(*sc, sc->get(), kUUID);
  EXPECT_TRUE(vc && vs);
  return {*vc, *vs, tap};
}

asio::awaitable<std::string> ReadExactly(std::shared_ptr<Conn> c, size_t n) {
  auto reading = common::net::testing::ReadN(c, n);
  co_return co_await std::move(reading);
}

// Starts the peer's read before writing, so a large write can't stall on full socket buffers with
// nobody reading. The bytes are passed as a view of b, which stays valid because the write is
// awaited here.
std::string Send(Worker& w, std::shared_ptr<Conn> from, std::shared_ptr<Conn> to, const std::vector<uint8_t>& b) {
  auto got = asio::co_spawn(w.ex(), ReadExactly(to, b.size()), asio::use_future);
  EXPECT_TRUE(Await(w.ex(), from->Write(AsBytes(b))));
  return got.get();
}

TEST(VisionTunnel, InnerTLS13SwitchesBothSidesToTheRawConnection) {
  Worker w;
  for (std::string mode : {"native", "random"}) {
    // 0x1305 carries the same TLS 1.3 hello, but the inspector leaves enable_xtls false for it, so
    // that tunnel must stay encrypted to the end.
    for (auto [suite, direct] : {std::pair{0x1301, true}, std::pair{0x1303, true}, std::pair{0x1305, false}}) {
      auto t = OpenTunnel(w, mode);
      EXPECT_EQ(Send(w, t.client, t.server, ClientHello()), Str(ClientHello()));
      auto sh = ServerHello(uint16_t(suite), true);
      EXPECT_EQ(Send(w, t.server, t.client, sh), Str(sh));
      EXPECT_EQ(t.client->Traffic().enable_xtls, direct);
      // The client's first application-data record ends framing.
      auto fin = AppData(53, 0x5A);
      EXPECT_EQ(Send(w, t.client, t.server, fin), Str(fin));
      EXPECT_EQ(t.client->WritesDirect(), direct);
      auto reply = AppData(3000, 0x6B);
      EXPECT_EQ(Send(w, t.server, t.client, reply), Str(reply));
      EXPECT_EQ(t.server->WritesDirect(), direct);
      // Later records pass through unframed, raw on the wire when direct.
      auto more = AppData(9000, 0x7C);
      // Drops the handshake and framed bytes, so the search below covers this one write.
      t.client_wire->written.clear();
      EXPECT_EQ(Send(w, t.client, t.server, more), Str(more));
      // A run of 100 equal bytes would not survive encryption, so finding it proves that the
      // payload went out raw.
      bool raw_on_wire = t.client_wire->written.find(std::string(100, '\x7C')) != std::string::npos;
      EXPECT_EQ(raw_on_wire, direct) << mode << " " << suite;
      EXPECT_EQ(Send(w, t.server, t.client, more), Str(more));
      // Each reader switched once it had consumed the direct frame.
      EXPECT_EQ(t.server->ReadsDirect(), direct);
      EXPECT_EQ(t.client->ReadsDirect(), direct);
      (void)t.client->Close();
      (void)t.server->Close();
    }
  }
}

TEST(VisionTunnel, InnerTLS12StaysInTheOuterLayer) {
  Worker w;
  auto t = OpenTunnel(w, "native");
  EXPECT_EQ(Send(w, t.client, t.server, ClientHello()), Str(ClientHello()));
  // With no version extension the complete hello counts as TLS 1.2, so inspection ends with direct
  // mode off.
  auto sh = ServerHello(0xC02F, false);
  EXPECT_EQ(Send(w, t.server, t.client, sh), Str(sh));
  EXPECT_EQ(t.client->Traffic().packets_to_filter, 0);
  auto rec = AppData(100, 1);
  EXPECT_EQ(Send(w, t.client, t.server, rec), Str(rec));
  // The record still ends framing, but without the direct command, so writer and reader both keep
  // using the encryption.
  EXPECT_FALSE(t.client->WritesDirect());
  EXPECT_FALSE(t.server->ReadsDirect());
  EXPECT_EQ(Send(w, t.server, t.client, rec), Str(rec));
  // A second record the same way shows that the stream stays in step after the first.
  EXPECT_EQ(Send(w, t.client, t.server, rec), Str(rec));
}

}  // namespace
}  // namespace tarvok::transport::vless::vision

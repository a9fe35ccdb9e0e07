#include <algorithm>

#include <gtest/gtest.h>

#include "common/net/read_waiter.h"
#include "common/net/testing.h"
#include "lib/crypto/test_hex.h"
#include "transport/shadowsocks/core/cipher.h"
#include "transport/shadowsocks/core/input_buffer.h"

namespace tarvok::transport::shadowsocks::core {
namespace {

namespace asio = boost::asio;
using common::net::testing::Await;
using common::net::testing::Worker;
using lib::crypto::testing::Hex;
using lib::crypto::testing::ToHex;

// Keeps every write as its own piece and serves scripted reads.
class CaptureConn final : public common::net::Conn {
 public:
  explicit CaptureConn(asio::any_io_executor ex) : ex_(ex) {}
  std::vector<std::vector<uint8_t>> writes;
  std::vector<uint8_t> input;
  size_t read_piece = 1 << 20;

  asio::awaitable<Result<size_t>> Read(std::span<std::byte> buf) override {
    if (off_ >= input.size()) co_return lib::runtime::Fail(lib::runtime::ErrEOF());
    size_t n = std::min({buf.size(), input.size() - off_, read_piece});
    std::memcpy(buf.data(), input.data() + off_, n);
    off_ += n;
    ++reads;
    co_return n;
  }
  asio::awaitable<Result<size_t>> Write(std::span<const std::byte> buf) override {
    auto p = reinterpret_cast<const uint8_t*>(buf.data());
    writes.emplace_back(p, p + buf.size());
    co_return buf.size();
  }
  Status Close() override { return Status(); }
  common::net::Address LocalAddr() const override { return {}; }
  common::net::Address RemoteAddr() const override { return {}; }
  Status SetReadDeadline(common::net::Deadline) override { return Status(); }
  Status SetWriteDeadline(common::net::Deadline) override { return Status(); }
  asio::any_io_executor Executor() const override { return ex_; }
  int reads = 0;
  bool Dry() const { return off_ >= input.size(); }

 private:
  asio::any_io_executor ex_;
  size_t off_ = 0;
};

std::shared_ptr<const Cipher> Pick(std::string_view name, std::string_view pw = "password") {
  auto c = PickCipher(name, {}, pw);
  EXPECT_TRUE(c) << name << ": " << c.error().Message();
  return *c;
}

// Reads everything the wrapper delivers until its first error.
std::pair<std::string, std::string> ReadAll(Worker& w, std::shared_ptr<common::net::Conn> c,
                                            size_t piece = 4096) {
  return Await(w.ex(), [](std::shared_ptr<common::net::Conn> c,
                          size_t piece) -> asio::awaitable<std::pair<std::string, std::string>> {
    std::string got;
    std::vector<std::byte> buf(piece);
    for (;;) {
      auto reading = c->Read(buf);
      auto n = co_await std::move(reading);
      if (!n) co_return std::pair{got, n.error().Message()};
      got.append(reinterpret_cast<const char*>(buf.data()), *n);
    }
  }(c, piece));
}

void WriteAll(Worker& w, std::shared_ptr<common::net::Conn> c, std::string data) {
  auto st = Await(w.ex(), [](std::shared_ptr<common::net::Conn> c,
                             std::string d) -> asio::awaitable<Result<size_t>> {
    auto writing = c->Write(std::as_bytes(std::span(d)));
    co_return co_await std::move(writing);
  }(c, std::move(data)));
  EXPECT_TRUE(st) << st.error().Message();
}

TEST(ShadowsocksCipher, NameTable) {
  struct Case {
    const char* name;
    bool aead;
    size_t size;  // salt or IV
  };
  for (const Case& c : {Case{"aes-256-gcm", true, 32}, Case{"AeS-256-GcM", true, 32},
                        Case{"AEAD_AES_256_GCM", true, 32}, Case{"AES-192-GCM", true, 24},
                        Case{"aes-128-ccm", true, 16}, Case{"chacha20-ietf-poly1305", true, 32},
                        Case{"xchacha8-ietf-poly1305", true, 32}, Case{"chacha20-ietf", false, 12},
                        Case{"chacha20", false, 8}, Case{"xchacha20", false, 24},
                        Case{"AES-256-CFB", false, 16}, Case{"aes-128-ctr", false, 16},
                        Case{"rc4-md5", false, 16}}) {
    SCOPED_TRACE(c.name);
    auto cipher = Pick(c.name);
    ASSERT_TRUE(cipher);
    EXPECT_EQ(cipher->Authenticated(), c.aead);
    if (c.aead) {
      EXPECT_EQ(cipher->Aead()->SaltSize(), c.size);
    } else {
      EXPECT_EQ(cipher->Stream()->IVSize(), c.size);
    }
  }
  EXPECT_FALSE(Pick("dummy")->Authenticated());
  EXPECT_FALSE(Pick("DUMMY")->Aead());
  for (const char* bad : {"none", "", "aes-128-gcm-siv", "2022-blake3-aes-128-gcm"}) {
    auto c = PickCipher(bad, {}, "x");
    ASSERT_FALSE(c) << bad;
    EXPECT_EQ(c.error().Message(), "cipher not supported");
  }
  std::vector<uint8_t> key16(16, 7);
  EXPECT_EQ(PickCipher("AES-256-CFB", key16, "").error().Message(),
            "key size error: need 32 bytes");
  EXPECT_TRUE(PickCipher("aes-128-gcm", {}, ""));  // empty password derives a key
}

TEST(ShadowsocksCipher, KdfIsBytesToKey) {
  EXPECT_EQ(ToHex(Kdf("foobar", 32)),
            "3858f62230ac3c915f300c664312c63f568378529614d22ddb49237d2f60bfdf");
  auto k16 = Kdf("foobar", 16);
  auto k32 = Kdf("foobar", 32);
  EXPECT_TRUE(std::equal(k16.begin(), k16.end(), k32.begin()));
  EXPECT_EQ(Kdf("foobar", 24).size(), 24u);
  EXPECT_TRUE(Kdf("x", 0).empty());
}

// Wire bytes made by an independent implementation (salt 01..., password
// "password", one chunk "hello"; packet: 127.0.0.1:53 "dns").
TEST(ShadowsocksCipher, KnownAnswers) {
  Worker w;
  struct Case {
    const char* method;
    const char* wire;
    const char* plain;
  };
  const Case streams[] = {
      {"aes-128-gcm",
       "0102030405060708090a0b0c0d0e0f107a7aeb5816fa4c00dd949e92ed84696cb82381e761cdca35938d7a09"
       "9ae08b38a22e18caa17b2f",
       "hello"},
      {"chacha20-ietf-poly1305",
       "0102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f20866aaaf2408b1f61ec960b61"
       "8010877e92539078bf1c27790eea636200411b83819f36073f5ef5",
       "hello"},
      {"aes-128-cfb", "000102030405060708090a0b0c0d0e0f3aec857dbdb009662b2add", "hello world"},
      {"aes-128-ctr", "000102030405060708090a0b0c0d0e0f3aec857dbdb009662b2add", "hello world"},
      {"chacha20-ietf", "000102030405060708090a0bc8501d29f784923ae833e6", "hello world"},
      {"chacha20", "0001020304050607ceedddfbb32ad69caf123a", "hello world"},
      {"rc4-md5", "000102030405060708090a0b0c0d0e0fab2c165fd851a5bc137c95", "hello world"},
  };
  for (const auto& c : streams) {
    SCOPED_TRACE(c.method);
    for (size_t piece : {size_t(1), size_t(7), size_t(1) << 20}) {
      auto raw = std::make_shared<CaptureConn>(w.ex());
      raw->input = Hex(c.wire);
      raw->read_piece = piece;
      auto [got, err] = ReadAll(w, Pick(c.method)->StreamConn(raw));
      EXPECT_EQ(got, c.plain);
      EXPECT_EQ(err, "EOF");
    }
  }
  const Case packets[] = {
      {"aes-128-gcm",
       "0102030405060708090a0b0c0d0e0f107b00842585f34552de9544694791844fdfbe5b7c7651eee71c46",
       "\x01\x7f\x00\x00\x01\x00\x35"
       "dns"},
      {"chacha20-ietf-poly1305",
       "0102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f208710e75c12f3d278aee1d6b5"
       "70ce96177881834162e2eabedc1c",
       "\x01\x7f\x00\x00\x01\x00\x35"
       "dns"},
  };
  for (const auto& c : packets) {
    auto packet = Hex(c.wire);
    auto plain = UnpackAead(*Pick(c.method)->Aead(), packet);
    ASSERT_TRUE(plain) << plain.error().Message();
    EXPECT_EQ(std::string(plain->begin(), plain->end()), std::string(c.plain, 10));
  }
}

// Every method of the table round-trips through the wrappers, in one write
// and read back in small pieces, and the salt or IV goes out alone first.
TEST(ShadowsocksCipher, StreamRoundTripAndFraming) {
  Worker w;
  std::string payload(40000, 'x');
  for (size_t i = 0; i < payload.size(); ++i) payload[i] = char('a' + i % 26);
  for (const char* m : {"aes-128-gcm", "aes-192-gcm", "aes-256-gcm", "aes-128-ccm", "aes-256-ccm",
                        "chacha20-ietf-poly1305", "xchacha20-ietf-poly1305",
                        "chacha8-ietf-poly1305", "xchacha8-ietf-poly1305", "aes-128-ctr",
                        "aes-256-cfb", "rc4-md5", "chacha20", "chacha20-ietf", "xchacha20"}) {
    SCOPED_TRACE(m);
    auto cipher = Pick(m);
    auto out = std::make_shared<CaptureConn>(w.ex());
    auto writer = cipher->StreamConn(out);
    WriteAll(w, writer, payload);
    // The salt or IV shares the first write with the first encoded bytes,
    // and the writes after it carry none.
    const size_t header = cipher->Aead() ? cipher->Aead()->SaltSize() : cipher->Stream()->IVSize();
    ASSERT_EQ(out->writes.size(), 1u);
    EXPECT_GE(out->writes[0].size(), header + payload.size());
    WriteAll(w, writer, "tail");
    ASSERT_EQ(out->writes.size(), 2u);
    // Four bytes, sealed with a length and two tags when the method seals.
    EXPECT_EQ(out->writes[1].size(), cipher->Aead() ? 4u + 2 + 2 * 16 : 4u);
    auto in = std::make_shared<CaptureConn>(w.ex());
    for (auto& piece : out->writes) in->input.insert(in->input.end(), piece.begin(), piece.end());
    in->read_piece = 1000;
    auto [got, err] = ReadAll(w, cipher->StreamConn(in), 100);
    EXPECT_EQ(got, payload + "tail");
    EXPECT_EQ(err, "EOF");
  }
  // A reading-only wrapper sends nothing.
  auto quiet = std::make_shared<CaptureConn>(w.ex());
  (void)ReadAll(w, Pick("aes-128-gcm")->StreamConn(quiet));
  EXPECT_TRUE(quiet->writes.empty());
}

// An idle reader lends a small buffer; a read that fills it doubles it (up
// to the capacity), a chunk that needs more brings the room, and unread
// bytes stay in front.
TEST(ShadowsocksInputBuffer, StartsSmallAndGrowsWhenFilled) {
  InputBuffer in(32 * 1024);
  auto first = in.Free();
  ASSERT_EQ(first.size(), InputBuffer::kInitial);
  for (size_t i = 0; i < first.size(); ++i) first[i] = uint8_t(i);
  in.Commit(first.size());
  in.Consume(10);
  auto more = in.Free();  // full: compacted, then doubled
  EXPECT_EQ(in.Size(), InputBuffer::kInitial - 10);
  EXPECT_EQ(in.Data()[0], 10);
  EXPECT_EQ(more.size(), 2 * InputBuffer::kInitial - (InputBuffer::kInitial - 10));
  // Reads that keep filling it take it to the capacity and no further.
  for (int i = 0; i < 8; ++i) in.Commit(in.Free().size());
  EXPECT_EQ(in.Size() + in.Free().size(), 32 * 1024u);

  InputBuffer chunk(40000);
  auto space = chunk.Free();
  space[0] = 0xab;
  chunk.Commit(1);
  chunk.Reserve(16417);  // a whole chunk from the read position
  EXPECT_EQ(chunk.Data()[0], 0xab);
  EXPECT_GE(chunk.Free().size() + chunk.Size(), 16417u);
}

// A read that filled the buffer still counts as bulk when the reader has
// since compacted it to make room for a chunk: the buffer doubles rather
// than staying at one chunk and a bit for the rest of the transfer.
TEST(ShadowsocksInputBuffer, GrowsAfterAFillEvenWhenAChunkCompactedIt) {
  InputBuffer in(16 * 16417);
  in.Reserve(16417);
  const size_t before = in.Free().size() + in.Size();
  in.Commit(in.Free().size());  // filled
  in.Consume(16000);            // a whole chunk out, the start of the next left
  in.Reserve(16417);            // compacts to make room for all of it
  EXPECT_GE(in.Size() + in.Free().size(), 2 * before);
}

// Once a transfer is over and a read brings little, a large buffer falls
// back to twice that read, though never below a chunk the reader still
// waits for; unread bytes are never dropped.
TEST(ShadowsocksInputBuffer, ShrinksWhenQuiet) {
  InputBuffer in(16 * 16417);
  for (int i = 0; i < 10; ++i) {
    in.Commit(in.Free().size());
    in.Consume(in.Size());
  }
  ASSERT_EQ(in.Free().size(), 16 * 16417u);
  in.Commit(100);
  in.Consume(100);
  EXPECT_EQ(in.Free().size(), InputBuffer::kInitial);

  InputBuffer waiting(16 * 16417);
  for (int i = 0; i < 10; ++i) {
    waiting.Commit(waiting.Free().size());
    waiting.Consume(waiting.Size());
  }
  (void)waiting.Free();
  waiting.Commit(18);
  waiting.Consume(18);     // a length header alone
  waiting.Reserve(16399);  // its payload and tag must fit
  EXPECT_GE(waiting.Free().size(), 16399u);

  InputBuffer partial(16 * 16417);
  for (int i = 0; i < 10; ++i) {
    partial.Commit(partial.Free().size());
    partial.Consume(partial.Size());
  }
  auto space = partial.Free();
  space[0] = 0x5a;
  partial.Commit(1);  // a little arrives, none of it consumed yet
  (void)partial.Free();
  ASSERT_EQ(partial.Size(), 1u);
  EXPECT_EQ(partial.Data()[0], 0x5a);
}

// Bulk writes of very different sizes read back through reads of every
// shape (many small ones, one chunk at a time, large batches), so the
// decoder's buffer grows and shrinks underneath: the stream stays intact.
TEST(ShadowsocksCipher, BulkThroughChangingReadSizes) {
  Worker w;
  auto cipher = Pick("aes-128-gcm");
  auto out = std::make_shared<CaptureConn>(w.ex());
  auto writer = cipher->StreamConn(out);
  std::string payload;
  uint32_t x = 7;
  for (size_t n : {size_t(1), size_t(70000), size_t(3), size_t(300000), size_t(16383),
                   size_t(16384), size_t(5)}) {
    std::string part(n, '\0');
    for (auto& ch : part) {
      x = x * 1103515245u + 12345u;
      ch = char(x >> 24);
    }
    WriteAll(w, writer, part);
    payload += part;
  }
  std::vector<uint8_t> wire;
  for (auto& piece : out->writes) wire.insert(wire.end(), piece.begin(), piece.end());
  for (size_t piece : {size_t(1000), size_t(16417), size_t(100000), size_t(1) << 20}) {
    SCOPED_TRACE(piece);
    auto in = std::make_shared<CaptureConn>(w.ex());
    in->input = wire;
    in->read_piece = piece;
    auto [got, err] = ReadAll(w, cipher->StreamConn(in), 256 * 1024);
    EXPECT_EQ(got.size(), payload.size());
    EXPECT_TRUE(got == payload);
    EXPECT_EQ(err, "EOF");
  }
}

// Chunks that arrive together leave in one Read when the caller's buffer
// holds them, and the end that follows them is still reported after.
TEST(ShadowsocksCipher, OneReadDeliversEveryWholeChunkAtHand) {
  Worker w;
  auto cipher = Pick("aes-128-gcm");
  auto out = std::make_shared<CaptureConn>(w.ex());
  std::string payload(40000, 'q');  // three chunks
  WriteAll(w, cipher->StreamConn(out), payload);
  auto in = std::make_shared<CaptureConn>(w.ex());
  for (auto& piece : out->writes) in->input.insert(in->input.end(), piece.begin(), piece.end());
  auto reader = cipher->StreamConn(in);
  auto [reads, total, end] = Await(
      w.ex(), [](std::shared_ptr<common::net::Conn> c)
                  -> asio::awaitable<std::tuple<int, size_t, std::string>> {
        std::vector<std::byte> buf(64 * 1024);
        int reads = 0;
        size_t total = 0;
        for (;;) {
          auto reading = c->Read(buf);
          auto n = co_await std::move(reading);
          if (!n) co_return std::tuple{reads, total, n.error().Message()};
          ++reads;
          total += *n;
        }
      }(reader));
  EXPECT_EQ(total, payload.size());
  EXPECT_EQ(end, "EOF");
  // The first chunk is read on its own (the buffer starts small); the other
  // two come in one read.
  EXPECT_EQ(reads, 2);
}

// Storage goes only while nothing unread is in it, and comes back at the
// size the buffer would have kept: a busy reader's grown size, or a small
// one after a small read.
TEST(ShadowsocksInputBuffer, ReleasesOnlyWhenDrained) {
  InputBuffer in(32 * 1024);
  auto space = in.Free();
  space[0] = 7;
  in.Commit(InputBuffer::kInitial);  // fills it: the next Free grows it
  in.Release();                      // bytes are unread: kept
  EXPECT_EQ(in.Data()[0], 7);
  in.Consume(InputBuffer::kInitial);
  const size_t grown = in.Free().size();
  EXPECT_EQ(grown, 2 * InputBuffer::kInitial);
  in.Commit(grown / 2);
  in.Consume(grown / 2);
  in.Release();
  EXPECT_EQ(in.Size(), 0u);
  EXPECT_EQ(in.Free().size(), grown);  // taken again at the size it had
  in.Release();
  in.Release();  // nothing held: nothing to do
  EXPECT_EQ(in.Free().size(), grown);

  // A trickle into a bulk-sized buffer: it comes back small.
  InputBuffer bulk(32 * 1024);
  for (size_t size = InputBuffer::kInitial; size < 32 * 1024; size *= 2) {
    bulk.Commit(bulk.Free().size());
    bulk.Consume(bulk.Size());
  }
  EXPECT_EQ(bulk.Free().size(), 32u * 1024);
  bulk.Commit(10);
  bulk.Consume(10);
  bulk.Release();
  EXPECT_EQ(bulk.Free().size(), InputBuffer::kInitial);
}

// The upstream side of a reader that waits: it can wait for input, and logs
// each wait.
class WaitingCapture final : public common::net::Conn, public common::net::ReadWaiter {
 public:
  explicit WaitingCapture(asio::any_io_executor ex) : inner_(ex) {}
  std::vector<uint8_t>& input() { return inner_.input; }
  void set_read_piece(size_t n) { inner_.read_piece = n; }
  int waits = 0;
  // A peer that has sent everything and waits for an answer: a wait for
  // more input then never ends, reported here as a failure.
  bool hang_when_dry = false;

  asio::awaitable<Status> WaitRead() override {
    ++waits;
    if (hang_when_dry && inner_.Dry()) co_return lib::runtime::Fail("waits forever");
    co_return Status{};
  }
  asio::awaitable<Result<size_t>> Read(std::span<std::byte> buf) override {
    auto reading = inner_.Read(buf);
    co_return co_await std::move(reading);
  }
  asio::awaitable<Result<size_t>> Write(std::span<const std::byte> buf) override {
    auto writing = inner_.Write(buf);
    co_return co_await std::move(writing);
  }
  Status Close() override { return Status(); }
  common::net::Address LocalAddr() const override { return {}; }
  common::net::Address RemoteAddr() const override { return {}; }
  Status SetReadDeadline(common::net::Deadline) override { return Status(); }
  Status SetWriteDeadline(common::net::Deadline) override { return Status(); }
  asio::any_io_executor Executor() const override { return inner_.Executor(); }

 private:
  CaptureConn inner_;
};

struct WaitedReads {
  std::string got;
  std::string end;
  std::vector<int> upstream_waits;  // the upstream's wait count after each WaitRead
  std::vector<bool> at_hand;        // what InputAtHand said before each WaitRead
};

// Reads through c with a WaitRead before every Read, pieces[i] bytes in the
// i-th read (the last size for all reads after).
asio::awaitable<WaitedReads> ReadWaiting(std::shared_ptr<common::net::Conn> c,
                                         std::shared_ptr<WaitingCapture> upstream,
                                         std::vector<size_t> pieces) {
  WaitedReads out;
  auto* waiter = dynamic_cast<common::net::ReadWaiter*>(c.get());
  std::vector<std::byte> buf;
  for (size_t i = 0;; ++i) {
    buf.resize(pieces[std::min(i, pieces.size() - 1)]);
    out.at_hand.push_back(waiter->InputAtHand());
    auto waiting = waiter->WaitRead();
    auto ready = co_await std::move(waiting);
    if (!ready) {
      out.end = ready.error().Message();
      co_return out;
    }
    out.upstream_waits.push_back(upstream->waits);
    auto reading = c->Read(buf);
    auto n = co_await std::move(reading);
    if (!n) {
      out.end = n.error().Message();
      co_return out;
    }
    out.got.append(reinterpret_cast<const char*>(buf.data()), *n);
  }
}

// A reader that waits before each read gets every byte, whether decoded
// bytes were left over (no wait on the upstream then, and the storage they
// sit in is kept) or the decoder needed more (the upstream waits, with the
// decoder's storage given back while it holds nothing).
TEST(ShadowsocksCipher, WaitingForInputKeepsWhatIsPendingAndWaitsOnlyWhenDrained) {
  Worker w;
  for (const char* m : {"aes-128-gcm", "chacha20-ietf-poly1305", "aes-128-ctr"}) {
    SCOPED_TRACE(m);
    auto cipher = Pick(m);
    auto out = std::make_shared<CaptureConn>(w.ex());
    std::string payload(5000, 'p');
    for (size_t i = 0; i < payload.size(); ++i) payload[i] = char('a' + i % 23);
    auto writer = cipher->StreamConn(out);
    WriteAll(w, writer, payload.substr(0, 100));
    WriteAll(w, writer, payload.substr(100));
    auto up = std::make_shared<WaitingCapture>(w.ex());
    for (auto& piece : out->writes) up->input().insert(up->input().end(), piece.begin(), piece.end());
    up->set_read_piece(700);
    auto got = Await(w.ex(), ReadWaiting(cipher->StreamConn(up), up, {30}));
    EXPECT_EQ(got.got, payload);
    EXPECT_EQ(got.end, "EOF");
    // 30-byte reads leave decoded bytes behind most of the time: those
    // reads follow without a wait on the upstream.
    ASSERT_FALSE(got.upstream_waits.empty());
    EXPECT_LT(got.upstream_waits.back(), int(got.upstream_waits.size()));
    EXPECT_GT(got.upstream_waits.back(), 1);
    // Input is at hand exactly when the wait needs nothing of the upstream
    // (which never has input at hand itself).
    for (size_t i = 0; i < got.upstream_waits.size(); ++i) {
      const int before = i == 0 ? 0 : got.upstream_waits[i - 1];
      EXPECT_EQ(got.at_hand[i], got.upstream_waits[i] == before) << "read " << i;
    }
  }
}

// A request/response peer writes its request in pieces and then waits for
// the answer, so every byte it sent must come out of waits and reads
// without any more input: the last chunks arrive together with the one
// that fills the reader's buffer exactly, and a wait must find them
// decoded rather than wait on the socket.
TEST(ShadowsocksCipher, ChunksBehindAFullReadAreAtHand) {
  Worker w;
  struct Case {
    const char* method;
    std::vector<size_t> writes;  // one chunk each
    std::vector<size_t> pieces;  // the reader's buffers, the last one repeated
    size_t upstream_read;        // how much the socket hands over per read
  };
  const Case cases[] = {
      // A SOCKS address read exactly (type, then the rest), then a relay's
      // buffer: a 16-byte header and the request body behind it.
      {"aes-128-gcm", {7, 16, 1000}, {1, 6, 32 * 1024}, 1 << 20},
      {"chacha20-ietf-poly1305", {16, 1000}, {16}, 1 << 20},
      {"xchacha20-ietf-poly1305", {300, 300, 300}, {600}, 1 << 20},
      {"aes-256-gcm", {16383, 16383, 10}, {16383}, 40000},
      // The stream methods decode all input at once: never behind.
      {"aes-128-ctr", {7, 16}, {1, 6, 32 * 1024}, 1 << 20},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.method << " first piece " << c.pieces[0]);
    auto cipher = Pick(c.method);
    auto out = std::make_shared<CaptureConn>(w.ex());
    auto writer = cipher->StreamConn(out);
    std::string payload;
    for (size_t n : c.writes) {
      std::string part(n, '\0');
      for (size_t i = 0; i < n; ++i) part[i] = char('a' + (payload.size() + i) % 26);
      WriteAll(w, writer, part);
      payload += part;
    }
    auto up = std::make_shared<WaitingCapture>(w.ex());
    for (auto& piece : out->writes) up->input().insert(up->input().end(), piece.begin(), piece.end());
    up->set_read_piece(c.upstream_read);
    up->hang_when_dry = true;
    auto got = Await(w.ex(), ReadWaiting(cipher->StreamConn(up), up, c.pieces));
    EXPECT_EQ(got.got.size(), payload.size()) << got.end;
    EXPECT_TRUE(got.got == payload);
    EXPECT_EQ(got.end, "waits forever");
  }
}

TEST(ShadowsocksCipher, ChunkBoundaries) {
  auto m = Pick("aes-128-gcm")->Aead();
  for (auto [n, wire] : {std::pair<size_t, size_t>{16383, 16417}, {16384, 16417 + 35}, {1, 35}}) {
    auto enc = *NewAeadEncoder(m);
    std::vector<uint8_t> data(n, 1), out;
    ASSERT_TRUE(enc->Encode(data, out));
    EXPECT_EQ(out.size(), wire) << n;
  }
  auto enc = *NewAeadEncoder(m);
  std::vector<uint8_t> out;
  ASSERT_TRUE(enc->Encode({}, out));
  EXPECT_TRUE(out.empty());  // the Shadowsocks writer never sends a zero chunk
}

// A flipped bit fails authentication; a length with its top bits set is
// read without them; a truncated stream is an unexpected end.
TEST(ShadowsocksCipher, DamagedStreams) {
  Worker w;
  auto cipher = Pick("aes-128-gcm");
  auto sealed = [&](std::string data) {
    auto out = std::make_shared<CaptureConn>(w.ex());
    WriteAll(w, cipher->StreamConn(out), std::move(data));
    std::vector<uint8_t> wire;
    for (auto& p : out->writes) wire.insert(wire.end(), p.begin(), p.end());
    return wire;
  };
  auto read = [&](std::vector<uint8_t> wire) {
    auto in = std::make_shared<CaptureConn>(w.ex());
    in->input = std::move(wire);
    return ReadAll(w, cipher->StreamConn(in));
  };
  auto wire = sealed("hello");
  auto flipped = wire;
  flipped[16 + 20] ^= 0x10;
  EXPECT_EQ(read(flipped).second, "cipher: message authentication failed");
  auto truncated = wire;
  truncated.resize(truncated.size() - 3);
  EXPECT_EQ(read(truncated), (std::pair<std::string, std::string>{"", "unexpected EOF"}));
}

// The end-of-source form of a zero chunk (length and empty payload, 34
// bytes) is a clean end for Shadowsocks; Snell's bare 18-byte marker
// reports ErrZeroChunk and keeps the stream in step.
TEST(ShadowsocksCipher, ZeroChunkForms) {
  auto m = Pick("chacha20-ietf-poly1305")->Aead();
  auto snell = *NewAeadEncoder(m, ZeroChunk::kMarker);
  std::vector<uint8_t> wire(snell->Header().begin(), snell->Header().end());
  ASSERT_TRUE(snell->Encode({}, wire));
  EXPECT_EQ(wire.size(), 32u + 18u);
  std::vector<uint8_t> data = {'o', 'k'};
  ASSERT_TRUE(snell->Encode(data, wire));
  auto d = NewAeadDecoder(m, ZeroChunk::kMarker);
  auto space = d->Buffer();
  std::copy(wire.begin(), wire.end(), space.begin());
  d->Commit(wire.size());
  EXPECT_EQ(d->Poll()->event, Decoder::Event::kZeroChunk);
  auto next = d->Poll();
  ASSERT_EQ(next->event, Decoder::Event::kData);
  EXPECT_EQ(std::string(next->data.begin(), next->data.end()), "ok");

  // 34-byte end: sealed zero length, then the sealed empty payload.
  auto enc = *NewAeadEncoder(m, ZeroChunk::kMarker);
  std::vector<uint8_t> end(enc->Header().begin(), enc->Header().end());
  ASSERT_TRUE(enc->Encode(data, end));
  auto aead = *m->Subkey(std::span(end).first(32));
  uint8_t nonce[12] = {2};
  uint8_t zero[2] = {0, 0};
  auto len = *aead.SealToVector(nonce, zero);
  nonce[0] = 3;
  auto tag = *aead.SealToVector(nonce, {});
  end.insert(end.end(), len.begin(), len.end());
  end.insert(end.end(), tag.begin(), tag.end());
  auto ss = NewAeadDecoder(m);
  space = ss->Buffer();
  std::copy(end.begin(), end.end(), space.begin());
  ss->Commit(end.size());
  EXPECT_EQ(ss->Poll()->event, Decoder::Event::kData);
  EXPECT_EQ(ss->Poll()->event, Decoder::Event::kEnd);
  EXPECT_FALSE(ss->Partial());
}

TEST(ShadowsocksCipher, ReplayedSaltIsRefused) {
  Worker w;
  auto cipher = Pick("aes-256-gcm");
  auto out = std::make_shared<CaptureConn>(w.ex());
  WriteAll(w, cipher->StreamConn(out), "once");
  std::vector<uint8_t> wire;
  for (auto& p : out->writes) wire.insert(wire.end(), p.begin(), p.end());
  auto filter = std::make_shared<SaltFilter>(4);
  for (const char* want : {"once", ""}) {
    auto in = std::make_shared<CaptureConn>(w.ex());
    in->input = wire;
    auto [got, err] = ReadAll(w, cipher->StreamConn(in, filter));
    EXPECT_EQ(got, want);
    if (!*want) {
      EXPECT_EQ(err, "replayed salt");
    }
  }
  // Probes that do not hold the key take no room: however many come, the
  // recorded salt stays remembered. A probe fails on its first chunk.
  auto tight = std::make_shared<SaltFilter>(2);
  auto first = std::make_shared<CaptureConn>(w.ex());
  first->input = wire;
  EXPECT_EQ(ReadAll(w, cipher->StreamConn(first, tight)).first, "once");
  for (uint8_t i = 0; i < 8; ++i) {
    auto probe = std::make_shared<CaptureConn>(w.ex());
    probe->input.assign(wire.size(), i);
    EXPECT_EQ(ReadAll(w, cipher->StreamConn(probe, tight)).second,
              "cipher: message authentication failed");
  }
  auto replay = std::make_shared<CaptureConn>(w.ex());
  replay->input = wire;
  EXPECT_EQ(ReadAll(w, cipher->StreamConn(replay, tight)).second, "replayed salt");

  // The memory is bounded: old salts age out after two generations.
  SaltFilter small(2);
  for (uint8_t i = 0; i < 6; ++i) EXPECT_TRUE(small.Check(std::vector<uint8_t>{i}));
  EXPECT_TRUE(small.Check(std::vector<uint8_t>{0}));
  EXPECT_FALSE(small.Check(std::vector<uint8_t>{5}));
}

TEST(ShadowsocksCipher, Packets) {
  for (const char* name : {"aes-128-gcm", "aes-256-gcm", "aes-128-cfb", "chacha20-ietf"}) {
    SCOPED_TRACE(name);
    auto c = Pick(name);
    auto m = c->Aead();
    auto s = c->Stream();
    const size_t head = m ? m->SaltSize() + kTagSize : s->IVSize();
    std::vector<uint8_t> plain = {'d', 'n', 's'};
    std::vector<uint8_t> a(kMaxPacketSize), b(kMaxPacketSize);
    auto pa = m ? PackAead(*m, a, plain) : PackStream(*s, a, plain);
    auto pb = m ? PackAead(*m, b, plain) : PackStream(*s, b, plain);
    ASSERT_TRUE(pa && pb);
    EXPECT_EQ(pa->size(), head + 3);
    EXPECT_FALSE(std::equal(pa->begin(), pa->end(), pb->begin()));  // fresh salt each time
    auto opened = m ? UnpackAead(*m, *pa) : UnpackStream(*s, *pa);
    ASSERT_TRUE(opened);
    EXPECT_EQ(std::string(opened->begin(), opened->end()), "dns");
    // Too short for the salt (and tag): "short packet".
    std::vector<uint8_t> tiny(head - 1);
    auto shorty = m ? UnpackAead(*m, tiny) : UnpackStream(*s, tiny);
    EXPECT_EQ(shorty.error().Message(), "short packet");
    // The largest plaintext fills 65536 bytes; one more does not fit.
    std::vector<uint8_t> big(kMaxPacketSize - head + 1);
    auto over = m ? PackAead(*m, a, big) : PackStream(*s, a, big);
    EXPECT_EQ(over.error().Message(), "short buffer");
  }
  auto m = Pick("aes-128-gcm")->Aead();
  std::vector<uint8_t> twenty(20);
  EXPECT_EQ(UnpackAead(*m, twenty).error().Message(), "short packet");
}

}  // namespace
}  // namespace tarvok::transport::shadowsocks::core

namespace tarvok::transport::shadowsocks::core {
namespace {

TEST(ShadowsocksCipher, StreamIVsFixedBeforeUse) {
  Worker w;
  auto cipher = Pick("aes-128-cfb");
  // The write IV: drawn once, then sent ahead of the first data.
  auto cap = std::make_shared<CaptureConn>(w.ex());
  auto c = cipher->StreamConn(cap);
  auto* ivs = dynamic_cast<StreamIVs*>(c.get());
  ASSERT_NE(ivs, nullptr);
  auto first = ivs->ObtainWriteIV();
  auto again = ivs->ObtainWriteIV();
  ASSERT_TRUE(first && again);
  EXPECT_EQ(first->size(), 16u);
  EXPECT_EQ(*first, *again);
  WriteAll(w, c, "data");
  ASSERT_EQ(cap->writes.size(), 1u);
  ASSERT_EQ(cap->writes[0].size(), first->size() + 4);
  EXPECT_TRUE(std::equal(first->begin(), first->end(), cap->writes[0].begin()));

  // The read IV read ahead still opens the stream that follows it.
  auto peer = std::make_shared<CaptureConn>(w.ex());
  peer->input.insert(peer->input.end(), cap->writes[0].begin(), cap->writes[0].end());
  peer->read_piece = 5;
  auto r = cipher->StreamConn(peer);
  auto* rivs = dynamic_cast<StreamIVs*>(r.get());
  auto iv = Await(w.ex(), rivs->ObtainReadIV());
  ASSERT_TRUE(iv) << iv.error().Message();
  EXPECT_EQ(*iv, *first);
  EXPECT_EQ(*Await(w.ex(), rivs->ObtainReadIV()), *first);
  EXPECT_EQ(ReadAll(w, r).first, "data");

  // A short read stores nothing: the next attempt reads again.
  auto short_peer = std::make_shared<CaptureConn>(w.ex());
  short_peer->input = {1, 2, 3};
  auto s = cipher->StreamConn(short_peer);
  auto* sivs = dynamic_cast<StreamIVs*>(s.get());
  auto failed = Await(w.ex(), sivs->ObtainReadIV());
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Message(), "unexpected EOF");
  EXPECT_FALSE(Await(w.ex(), sivs->ObtainReadIV()));
}

}  // namespace
}  // namespace tarvok::transport::shadowsocks::core

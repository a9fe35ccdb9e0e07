/*
 * Exercises the Snell client side against two kinds of peer. Capture records writes and replays
 * scripted bytes, for checks of exact wire layout; ServerSide wraps the far end of a TCP pair in
 * the matching cipher, for whole exchanges. In those exchanges a server coroutine runs on its own
 * Worker while the test body drives the client through Await, and the future or counters tell the
 * test what the server saw. The pool tests share one Fixture, which holds ready-made connections,
 * a hand-set clock and the dial count, so reuse shows up as numbers.
 */
#include "transport/snell/snell.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>

#include "common/net/testing.h"
#include "lib/crypto/aead.h"
#include "transport/shadowsocks/core/cipher.h"

namespace tarvok::transport::snell {
namespace {

namespace asio = boost::asio;
namespace net = common::net;
namespace core = shadowsocks::core;
using net::testing::Await;
using net::testing::Worker;

// Keeps each write apart; reads serve scripted bytes.
class Capture final : public net::Conn {
 public:
  explicit Capture(asio::any_io_executor ex) : ex_(ex) {}
  std::vector<std::vector<uint8_t>> writes;
  std::vector<uint8_t> input;
  // Hands out at most one buffer's worth per call and remembers the position in off_, so a long
  // script arrives over several reads. Once the script is used up, the read fails with EOF instead
  // of returning 0.
  asio::awaitable<Result<size_t>> Read(std::span<std::byte> buf) override {
    if (off_ >= input.size()) co_return lib::runtime::Fail(lib::runtime::ErrEOF());
    size_t n = std::min(buf.size(), input.size() - off_);
    std::memcpy(buf.data(), input.data() + off_, n);
    off_ += n;
    co_return n;
  }
  // One call makes one element of writes, so a test can tell a header sent in a single write from
  // one sent in pieces. The full size is reported, so a caller sees no short write.
  asio::awaitable<Result<size_t>> Write(std::span<const std::byte> buf) override {
    auto p = reinterpret_cast<const uint8_t*>(buf.data());
    writes.emplace_back(p, p + buf.size());
    co_return buf.size();
  }
  Status Close() override { return {}; }
  net::Address LocalAddr() const override { return {}; }
  net::Address RemoteAddr() const override { return {}; }
  Status SetReadDeadline(net::Deadline) override { return {}; }
  Status SetWriteDeadline(net::Deadline) override { return {}; }
  asio::any_io_executor Executor() const override { return ex_; }

 private:
  asio::any_io_executor ex_;
  size_t off_ = 0;
};

std::vector<uint8_t> U8(std::string_view s) { return {s.begin(), s.end()}; }

// The bytes are taken by value and so live in the coroutine frame; a span over the caller's buffer
// could dangle while the write is suspended. On a ServerSide connection empty data goes out as a
// zero chunk, which ServeUses relies on.
asio::awaitable<Status> Send(std::shared_ptr<net::Conn> c, std::vector<uint8_t> data) {
  auto writing = c->Write(std::as_bytes(std::span(data)));
  auto sent = co_await std::move(writing);
  if (!sent) co_return lib::runtime::Fail(sent.error());
  co_return Status();
}

// Does a single Read and cuts the string to what arrived, so fewer than size bytes is a normal
// result.
asio::awaitable<Result<std::string>> ReadSome(std::shared_ptr<net::Conn> c, size_t size = 4096) {
  std::string buf(size, '\0');
  auto reading = c->Read(std::as_writable_bytes(std::span(buf)));
  auto got = co_await std::move(reading);
  if (!got) co_return lib::runtime::Fail(got.error());
  buf.resize(*got);
  co_return buf;
}

// Each round asks just for what is still lacking, so bytes after the n-th stay in the connection
// for the next reader. An error part way drops what was gathered.
asio::awaitable<Result<std::string>> ReadExact(std::shared_ptr<net::Conn> c, size_t n) {
  std::string out;
  while (out.size() < n) {
    auto reading = ReadSome(c, n - out.size());
    auto got = co_await std::move(reading);
    if (!got) co_return lib::runtime::Fail(got.error());
    out += *got;
  }
  co_return out;
}

TEST(Snell, RequestHeaders) {
  Worker w;
  struct Case {
    int version;
    std::string host;
    std::vector<uint8_t> want;
  };
  // Only the second byte depends on the version: 5 for version 2, 1 for the others. The fourth is
  // the host length, and port 443 ends the header high byte first, as 0x01 0xBB.
  const std::vector<Case> cases = {
      {2, "a", {1, 5, 0, 1, 'a', 0x01, 0xBB}},
      {1, "a", {1, 1, 0, 1, 'a', 0x01, 0xBB}},
      {3, "a", {1, 1, 0, 1, 'a', 0x01, 0xBB}},
  };
  for (const auto& c : cases) {
    auto cap = std::make_shared<Capture>(w.ex());
    auto st = Await(w.ex(), WriteHeader(cap, c.host, 443, c.version));
    ASSERT_TRUE(st) << st.error().Message();
    ASSERT_EQ(cap->writes.size(), 1u);
    EXPECT_EQ(cap->writes[0], c.want) << c.version;
  }
  auto cap = std::make_shared<Capture>(w.ex());
  // The host length travels in one byte, so 256 cannot be expressed. The refusal has to come
  // before anything is written, or the peer would be left with half a header.
  auto long_host = Await(w.ex(), WriteHeader(cap, std::string(256, 'x'), 80, 1));
  ASSERT_FALSE(long_host);
  EXPECT_EQ(long_host.error().Message(), "host too long");
  EXPECT_TRUE(cap->writes.empty());
  for (int v : {1, 2}) {
    auto udp = Await(w.ex(), WriteUDPHeader(cap, v));
    ASSERT_FALSE(udp);
    EXPECT_EQ(udp.error().Message(), "unsupport UDP version");
  }
  ASSERT_TRUE(Await(w.ex(), WriteUDPHeader(cap, 3)));
  // The same Capture served the long host and the refused versions, so a single entry here also
  // proves that those calls wrote nothing.
  EXPECT_EQ(cap->writes, (std::vector<std::vector<uint8_t>>{{1, 6, 0}}));
}

// The key of a direction comes from Debian's argon2 tool: a chunk sealed
// with it must open on our reading side.
TEST(Snell, KeyMatchesArgon2Tool) {
  // These 16 bytes open the wire data and are also the salt in the command below; the two literals
  // must stay equal or the keys differ.
  const std::string salt = "0123456789abcdef";
  // printf %s sends the secret without a newline, which would otherwise be hashed as part of it.
  // With -r the tool prints bare hex, 64 digits for the 32 bytes asked for by -l.
  FILE* p = popen("printf %s 'secret-psk' | argon2 0123456789abcdef -id -t 3 -k 8 -p 1 -l 32 -r",
                  "r");
  ASSERT_NE(p, nullptr);
  char line[128] = {};
  // popen starts a shell, so it succeeds even when the tool is not installed. The missing tool
  // shows up here, as output that ends before the first line.
  ASSERT_NE(fgets(line, sizeof line, p), nullptr) << "argon2 tool missing";
  pclose(p);
  std::string hex(line);
  while (!hex.empty() && (hex.back() == '\n' || hex.back() == ' ')) hex.pop_back();
  ASSERT_EQ(hex.size(), 64u) << hex;
  std::vector<uint8_t> key;
  for (size_t i = 0; i < 32; ++i) key.push_back(uint8_t(std::stoi(hex.substr(2 * i, 2), nullptr, 16)));

  struct Case {
    int version;
    lib::crypto::AeadAlgorithm alg;
    size_t key_size;
  };
  // Both versions use the same derived 32 bytes; AES-128 takes just the first 16 of them.
  for (const Case& c : {Case{1, lib::crypto::AeadAlgorithm::kChaCha20Poly1305, 32},
                        Case{2, lib::crypto::AeadAlgorithm::kAes128Gcm, 16}}) {
    auto aead = lib::crypto::Aead::New(c.alg, std::span(key).first(c.key_size));
    ASSERT_TRUE(aead);
    std::vector<uint8_t> wire(salt.begin(), salt.end());
    // The leading 0 is the server's status byte for success. The client strips it, so the read
    // below yields "ok" and not three bytes.
    const std::vector<uint8_t> payload = {0, 'o', 'k'};
    uint8_t nonce[12] = {};
    // The length is two bytes, high byte first, and counts the plaintext without its tag: 3 here.
    const uint8_t len[2] = {0, uint8_t(payload.size())};
    // Sealing adds a 16-byte tag to each part, giving 18 and 19 bytes. With the salt in front the
    // whole wire is 16 + 18 + 19 = 53 bytes.
    std::vector<uint8_t> sealed_len(2 + 16), sealed_body(payload.size() + 16);
    ASSERT_TRUE(aead->Seal(sealed_len, nonce, len));
    // The length used nonce 0, so the body takes the next one. The counter grows from the first
    // byte of the nonce; sealing both parts under one nonce would not open on the reading side.
    nonce[0] = 1;
    ASSERT_TRUE(aead->Seal(sealed_body, nonce, payload));
    wire.insert(wire.end(), sealed_len.begin(), sealed_len.end());
    wire.insert(wire.end(), sealed_body.begin(), sealed_body.end());

    Worker w;
    auto cap = std::make_shared<Capture>(w.ex());
    cap->input = wire;
    auto snell = StreamConn(cap, "secret-psk", c.version);
    auto got = Await(w.ex(), ReadSome(snell));
    ASSERT_TRUE(got) << c.version << ": " << got.error().Message();
    EXPECT_EQ(*got, "ok");
  }
}

// Version 1 gets ChaCha20-Poly1305, any other version AES-128-GCM, and the key must match the
// "psk" the tests give StreamConn. With kMarker an empty chunk reaches the reader as ErrZeroChunk,
// which ServeUses waits for.
std::shared_ptr<net::Conn> ServerSide(std::shared_ptr<net::Conn> c, int version) {
  auto method = version == 1 ? NewChacha20Poly1305("psk") : NewAES128GCM("psk");
  return core::NewAeadConn(std::move(c), method, nullptr, core::ZeroChunk::kMarker);
}

// Reads one request header (host of `host_len` bytes) and returns it.
asio::awaitable<Result<std::string>> ReadRequest(std::shared_ptr<net::Conn> s, size_t host_len) {
  // Four fixed bytes, the last being the host length, then the host and two port bytes: 17 for
  // "example.com", 7 for "a". A wrong host_len would either wait for more or leave header bytes in
  // the stream.
  auto reading = ReadExact(s, 4 + host_len + 2);
  co_return co_await std::move(reading);
}

TEST(Snell, TunnelsEachVersion) {
  Worker w, server;
  for (int v : {1, 2, 3}) {
    auto pair = net::testing::TcpPair(w.ex(), server.ex());
    auto s = ServerSide(pair.server, v);
    // The lambda captures nothing and gets the connection as a parameter. The lambda object is
    // gone at the end of this statement, while parameters live in the coroutine frame for as long
    // as it runs.
    auto serve = asio::co_spawn(
        server.ex(),
        [](std::shared_ptr<net::Conn> s) -> asio::awaitable<std::string> {
          auto reading = ReadRequest(s, 11);
          auto req = co_await std::move(reading);
          if (!req) co_return "request: " + req.error().Message();
          // The explicit length 6 keeps the leading NUL, the success status; built from the bare
          // literal, the string would be empty.
          auto sending = Send(s, U8(std::string("\0hello", 6)));
          auto sent = co_await std::move(sending);
          if (!sent) co_return "send";
          auto reading_ping = ReadExact(s, 4);
          auto ping = co_await std::move(reading_ping);
          co_return *req + "|" + (ping ? *ping : ping.error().Message());
        }(s),
        asio::use_future);
    auto c = StreamConn(pair.client, "psk", v);
    ASSERT_TRUE(Await(w.ex(), WriteHeader(c, "example.com", 80, v)));
    auto got = Await(w.ex(), ReadSome(c));
    ASSERT_TRUE(got) << v << ": " << got.error().Message();
    EXPECT_EQ(*got, "hello");
    ASSERT_TRUE(Await(w.ex(), Send(c, U8("ping"))));
    // The expected request is rebuilt byte by byte: 1, the command, 0, length 11 (0x0b), the host
    // and port 80 (0x0050). Pieces holding a NUL carry their length so they are not cut short.
    const std::string want = std::string("\x01") + char(v == 2 ? 5 : 1) +
                             std::string("\0\x0b", 2) + "example.com" + std::string("\0\x50", 2) +
                             "|ping";
    EXPECT_EQ(serve.get(), want) << v;
    (void)c->Close();
  }
}

TEST(Snell, ErrorReplies) {
  struct Case {
    std::vector<uint8_t> reply;
    std::string want;
  };
  // A 2 starts an error reply: code 7, message length 3, then "bad". A 9 is no known status. The
  // last reply promises 5 message bytes but has one, so the close that follows must surface as EOF
  // instead of a shortened message.
  const std::vector<Case> cases = {
      {{2, 7, 3, 'b', 'a', 'd'}, "server reported code: 7, message: bad"},
      {{9, 'x'}, "command not support"},
      {{2, 7, 5, 'b'}, "EOF"},
  };
  Worker w, server;
  for (const auto& c : cases) {
    auto pair = net::testing::TcpPair(w.ex(), server.ex());
    auto s = ServerSide(pair.server, 3);
    auto serve = asio::co_spawn(
        server.ex(),
        [](std::shared_ptr<net::Conn> s, std::vector<uint8_t> reply) -> asio::awaitable<void> {
          auto reading = ReadRequest(s, 1);
          (void)co_await std::move(reading);
          auto sending = Send(s, reply);
          (void)co_await std::move(sending);
          (void)s->Close();
        }(s, c.reply),
        asio::use_future);
    auto cl = StreamConn(pair.client, "psk", 3);
    ASSERT_TRUE(Await(w.ex(), WriteHeader(cl, "a", 1, 3)));
    auto got = Await(w.ex(), ReadSome(cl));
    ASSERT_FALSE(got);
    EXPECT_NE(got.error().Message().find(c.want), std::string::npos) << got.error().Message();
    serve.get();
    (void)cl->Close();
  }
}

// A server that serves uses one after another on one connection: the reply
// and "r<n>", `leftover` bytes after the client's half-close, then its own
// zero chunk. It counts the uses it served.
asio::awaitable<void> ServeUses(std::shared_ptr<net::Conn> s, std::string leftover,
                                std::shared_ptr<std::atomic<int>> uses) {
  // The number counts uses of this one connection. A client that reads "r1" again has therefore
  // been given a newly dialled connection, which is how the pool tests tell reuse from a dial.
  for (int n = 1;; ++n) {
    auto reading = ReadRequest(s, 1);
    auto req = co_await std::move(reading);
    if (!req) co_return;
    auto replying = Send(s, U8(std::string(1, '\0') + "r" + std::to_string(n)));
    if (auto st = co_await std::move(replying); !st) co_return;
    // Until the client's half-close.
    for (;;) {
      // Data sent before the half-close is read and dropped. Only the zero chunk moves on to the
      // ending; any other error means the connection is gone and stops the server.
      auto reading_data = ReadSome(s);
      auto got = co_await std::move(reading_data);
      if (got) continue;
      if (!Is(got.error(), core::ErrZeroChunk())) co_return;
      break;
    }
    // The check matters because sending an empty string would itself be a zero chunk and end the
    // use too early.
    if (!leftover.empty()) {
      auto late = Send(s, U8(leftover));
      if (auto st = co_await std::move(late); !st) co_return;
    }
    auto ending = Send(s, {});
    if (auto st = co_await std::move(ending); !st) co_return;
    ++*uses;
  }
}

// The workers are declared first and so destroyed last, after the pool and the connections that
// use their executors. The counters are atomic because coroutines on the workers change them while
// the test thread reads them.
struct Fixture {
  Worker w, server;
  std::shared_ptr<std::atomic<int>> dials = std::make_shared<std::atomic<int>>(0);
  std::shared_ptr<std::atomic<int>> uses = std::make_shared<std::atomic<int>>(0);
  std::shared_ptr<std::atomic<int64_t>> now_ms = std::make_shared<std::atomic<int64_t>>(0);
  std::shared_ptr<Pool> pool;
  // The constructor puts in two pairs, so a test can dial twice; a third dial fails with "no more
  // connections".
  std::shared_ptr<std::deque<net::testing::ConnPair>> spare =
      std::make_shared<std::deque<net::testing::ConnPair>>();

  explicit Fixture(std::string leftover) {
    // Made here: the factory runs on the worker TcpPair would wait on.
    for (int i = 0; i < 2; ++i) spare->push_back(net::testing::TcpPair(w.ex(), server.ex()));
    // Time stands still until a test stores a new now_ms, so idle limits are checked without
    // waiting.
    auto clock = [now = now_ms] {
      return component::pool::TimePoint(std::chrono::milliseconds(now->load()));
    };
    // Each dial is counted even if it then fails. The server coroutine is started on the other
    // worker before the client end is handed out, so somebody is there to answer the first
    // request. The factory keeps a pointer to the fixture, which must outlive every Get.
    pool = Pool::New(
        [this, leftover](lib::runtime::Context) -> asio::awaitable<Result<std::shared_ptr<Snell>>> {
          ++*dials;
          if (spare->empty()) co_return lib::runtime::Fail("no more connections");
          auto pair = spare->front();
          spare->pop_front();
          lib::runtime::Spawn(server.ex(), ServeUses(ServerSide(pair.server, 2), leftover, uses));
          co_return StreamConn(pair.client, "psk", 2);
        },
        clock);
  }

  // One use: request, the reply payload, close; waits until it went back.
  std::string Use() {
    // Read before the connection is closed: a count taken afterwards might already include this
    // use, and the wait would then run its full time for nothing.
    const size_t before = pool->Returned();
    auto c = Await(w.ex(), pool->Get());
    EXPECT_TRUE(c);
    if (!c) return "";
    EXPECT_TRUE(Await(w.ex(), WriteHeader(*c, "a", 443, 2)));
    auto got = Await(w.ex(), ReadSome(*c));
    (void)(*c)->Close();
    // Going back to the pool happens after Close has returned. Without this wait the next Get
    // could find the pool empty and dial, and the dial counts would vary from run to run.
    WaitReturned(before);
    return got ? *got : got.error().Message();
  }

  // Until a connection went back after the before-th (at most 2 s).
  void WaitReturned(size_t before) {
    // Running out of tries is not a failure here. A test whose connection must not go back passes
    // through after 400 × 5 ms and checks Returned itself.
    for (int i = 0; i < 400 && pool->Returned() == before; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }

  // One use the way the relay ends it: the reply, a half-close, the rest
  // read to the end of the stream, close.
  std::string UseHalfClosed() {
    const size_t before = pool->Returned();
    auto c = Await(w.ex(), pool->Get());
    EXPECT_TRUE(c);
    if (!c) return "";
    EXPECT_TRUE(Await(w.ex(), WriteHeader(*c, "a", 443, 2)));
    auto got = Await(w.ex(), ReadSome(*c));
    auto* half = net::FindCapability<net::WriteCloser>(c->get());
    // The half-close must belong to the pooled connection itself. One taken from a socket beneath
    // it would shut the TCP stream, and no later use could follow.
    EXPECT_EQ(half, dynamic_cast<net::WriteCloser*>(c->get())) << "the socket is not shut";
    if (!got || !half) return "no reply";
    EXPECT_TRUE(half->CloseWrite());
    std::string rest = *got + "|";
    // What the server sent late may come in several pieces, so they are joined until an error ends
    // the loop. Its message becomes the tail of the result, as in "r1|tailEOF".
    for (;;) {
      auto more = Await(w.ex(), ReadSome(*c));
      if (!more) {
        rest += more.error().Message();
        break;
      }
      rest += *more;
    }
    (void)(*c)->Close();
    WaitReturned(before);
    return rest;
  }
};

TEST(Snell, PoolReusesAfterTheServerEndsEachUse) {
  // Use closes without reading the leftover, so the pool has to drain it up to the server's zero
  // chunk. If it did not, the second use would read the stale text instead of "r2".
  for (std::string leftover : {"", "stale data of the first use"}) {
    Fixture f(leftover);
    EXPECT_EQ(f.Use(), "r1");
    EXPECT_EQ(f.Use(), "r2") << "leftover: " << leftover;
    EXPECT_EQ(f.Use(), "r3");
    EXPECT_EQ(f.dials->load(), 1);
    EXPECT_EQ(f.pool->Returned(), 3u);
  }
}

// The relay's half-close ends the use with a zero chunk, the server's own
// zero chunk reads as the end of the stream, and the connection serves
// the next use.
TEST(Snell, PoolConnHalfCloseEndsTheUseOnly) {
  for (std::string leftover : {"", "tail"}) {
    Fixture f(leftover);
    EXPECT_EQ(f.UseHalfClosed(), "r1|" + leftover + "EOF");
    EXPECT_EQ(f.Use(), "r2");
    EXPECT_EQ(f.UseHalfClosed(), "r3|" + leftover + "EOF");
    EXPECT_EQ(f.dials->load(), 1);
    EXPECT_EQ(f.pool->Returned(), 3u);
  }
}

// A server that keeps sending after the use ended (more than the drain
// takes) loses the connection instead of handing its data to the next use.
TEST(Snell, PoolClosesAConnectionThatDoesNotEndItsUse) {
  // No part of these 307200 bytes is read by the test. The second "r1" comes from a second server
  // coroutine whose count starts anew, and since nothing goes back, each Use waits its full 2
  // seconds.
  Fixture f(std::string(300 * 1024, 'z'));
  EXPECT_EQ(f.Use(), "r1");
  EXPECT_EQ(f.Use(), "r1");
  EXPECT_EQ(f.dials->load(), 2);
  EXPECT_EQ(f.pool->Returned(), 0u);
}

TEST(Snell, PoolDialsAgainAfterIdleLimit) {
  Fixture f("");
  EXPECT_EQ(f.Use(), "r1");
  // The connection that went back at 0 is still taken at 15000 ms. It goes back at that time, so
  // at 30001 it has been idle for 15001 ms and a new one is dialled.
  f.now_ms->store(15000);
  EXPECT_EQ(f.Use(), "r2");
  EXPECT_EQ(f.dials->load(), 1);
  f.now_ms->store(30001);
  EXPECT_EQ(f.Use(), "r1");
  EXPECT_EQ(f.dials->load(), 2);
}

TEST(Snell, PacketFraming) {
  const auto v4 = net::Address::IP("udp", "127.0.0.1", 53);
  auto p = EncodePacket(v4, U8("q"));
  ASSERT_TRUE(p);
  // The layout is 1, 0, the address family 4, four address bytes, the port high byte first and
  // then the payload: 9 bytes ahead of "q".
  EXPECT_EQ(*p, (std::vector<uint8_t>{1, 0, 4, 127, 0, 0, 1, 0, 53, 'q'}));
  auto p6 = EncodePacket(net::Address::IP("udp", "::1", 53), {});
  ASSERT_TRUE(p6);
  EXPECT_EQ(p6->size(), 1u + 2 + 16 + 2);
  for (size_t n : {1, 255}) {
    auto d = EncodePacket(net::Address::Domain("udp", std::string(n, 'h'), 80), U8("x"));
    ASSERT_TRUE(d);
    // A domain packet has 1 + n + 3 bytes before its payload: 5 for a one-letter name, 259 for the
    // longest tried here.
    EXPECT_EQ(d->size(), 1 + n + 3 + 1);
  }
  // The largest packet still fits one chunk; one byte more is refused.
  EXPECT_TRUE(EncodePacket(v4, std::vector<uint8_t>(16383 - 9)));
  // With the 9 header bytes this makes 16384, one over the limit; the packet above came to exactly
  // 16383.
  auto big = EncodePacket(v4, std::vector<uint8_t>(16383 - 8));
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().Message(), "udp packet too large");

  struct Case {
    std::vector<uint8_t> in;
    std::string err;
  };
  // Family 4 needs 1 + 4 + 2 = 7 bytes and gets 6; family 6 needs 19 and gets 18. The last input
  // is long enough, so it is refused for its family 5 alone.
  const std::vector<Case> bad = {
      {{}, "insufficient UDP length"},
      {{4, 1, 2, 3, 4, 5}, "insufficient UDP length"},
      {{6, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 0}, "insufficient UDP length"},
      {{5, 1, 2, 3, 4, 5, 6}, "ip version invalid"},
  };
  for (const auto& c : bad) {
    auto d = DecodePacket(c.in);
    ASSERT_FALSE(d);
    EXPECT_EQ(d.error().Message(), c.err);
  }
  // Incoming packets start at the family byte, without the leading 1 and 0 that EncodePacket
  // writes. Port 0x1234 reads as 4660.
  std::vector<uint8_t> in = {4, 10, 0, 0, 1, 0x12, 0x34, 'h', 'i'};
  auto d = DecodePacket(in);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->from.String(), "10.0.0.1:4660");
  EXPECT_EQ(std::string(d->payload.begin(), d->payload.end()), "hi");
}

TEST(Snell, DatagramsInsideAStream) {
  Worker w, server;
  auto pair = net::testing::TcpPair(w.ex(), server.ex());
  auto s = ServerSide(pair.server, 3);
  auto serve = asio::co_spawn(
      server.ex(),
      [](std::shared_ptr<net::Conn> s) -> asio::awaitable<std::string> {
        auto reading_head = ReadExact(s, 3);
        auto head = co_await std::move(reading_head);
        if (!head) co_return head.error().Message();
        auto reading_packet = ReadExact(s, 10);
        auto pkt = co_await std::move(reading_packet);
        if (!pkt) co_return pkt.error().Message();
        // The reply alone, then two datagrams sent back to back, then a
        // large one and a broken one.
        std::vector<uint8_t> large = {6, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 1};
        // The 19 bytes of family, address ::1 and port 1 are followed by 1500 of payload, more
        // than the 1000-byte buffer used to read it.
        large.resize(large.size() + 1500, 'z');
        std::vector<std::vector<uint8_t>> out = {{0},
                                                 {4, 127, 0, 0, 1, 0, 53, 'a'},
                                                 {4, 127, 0, 0, 1, 0, 54, 'b', 'c'},
                                                 large,
                                                 {5, 1}};
        // Each Send makes a chunk of its own, and the chunk borders are what separates one
        // datagram from the next.
        for (auto& chunk : out) {
          auto sending = Send(s, chunk);
          (void)co_await std::move(sending);
        }
        co_return *head + *pkt;
      }(s),
      asio::use_future);
  auto c = StreamConn(pair.client, "psk", 3);
  ASSERT_TRUE(Await(w.ex(), WriteUDPHeader(c, 3)));
  auto pc = PacketConn(c);
  std::string q = "q";
  auto sent = Await(w.ex(), pc->WriteTo(std::as_bytes(std::span(q)),
                                        net::Address::IP("udp", "127.0.0.1", 53)));
  ASSERT_TRUE(sent);
  // The count is that of the caller's payload, not of the 10 framed bytes that went out.
  EXPECT_EQ(*sent, 1u);
  auto read = [&](size_t size) {
    return Await(w.ex(), [](std::shared_ptr<net::PacketConn> pc,
                            size_t size) -> asio::awaitable<std::string> {
      std::string buf(size, '\0');
      auto reading = pc->ReadFrom(std::as_writable_bytes(std::span(buf)));
      auto got = co_await std::move(reading);
      if (!got) co_return "error: " + got.error().Message();
      buf.resize(got->size);
      co_return got->from.String() + " " + buf;
    }(pc, size));
  };
  EXPECT_EQ(read(1000), "127.0.0.1:53 a");
  EXPECT_EQ(read(1000), "127.0.0.1:54 bc");
  // The first 1000 bytes are delivered and the other 500 dropped. Were they kept, the next read
  // would return them instead of the broken packet's error.
  EXPECT_EQ(read(1000), "[::1]:1 " + std::string(1000, 'z'));
  EXPECT_EQ(read(1000), "error: ip version invalid");
  EXPECT_EQ(serve.get(), std::string("\x01\x06\x00", 3) +
                             std::string("\x01\x00\x04\x7f\x00\x00\x01\x00\x35q", 10));
  (void)pc->Close();
}

}  // namespace
}  // namespace tarvok::transport::snell

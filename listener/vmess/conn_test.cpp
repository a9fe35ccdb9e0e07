#include "listener/vmess/conn.h"

#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <string>

#include "common/net/read_waiter.h"
#include "lib/runtime/test_util.h"

namespace tarvok::listener::vmess {
namespace {

namespace asio = boost::asio;
namespace net = common::net;
namespace vm = lib::vmess;
using lib::runtime::Result;
using lib::runtime::Status;

// Hands out the given blocks, one (or the part of one that fits) per read,
// then the end of stream; counts the reads.
class ScriptedConn final : public net::Conn {
 public:
  explicit ScriptedConn(std::deque<std::vector<uint8_t>> blocks) : blocks_(std::move(blocks)) {}

  asio::awaitable<Result<size_t>> Read(std::span<std::byte> buf) override {
    ++reads;
    if (blocks_.empty()) co_return lib::runtime::Fail(lib::runtime::ErrEOF());
    auto& b = blocks_.front();
    const size_t k = std::min(buf.size(), b.size());
    std::memcpy(buf.data(), b.data(), k);
    b.erase(b.begin(), b.begin() + static_cast<std::ptrdiff_t>(k));
    if (b.empty()) blocks_.pop_front();
    co_return k;
  }
  asio::awaitable<Result<size_t>> Write(std::span<const std::byte> buf) override { co_return buf.size(); }
  Status Close() override { return {}; }
  Status SetReadDeadline(net::Deadline) override { return {}; }
  Status SetWriteDeadline(net::Deadline) override { return {}; }
  net::Address LocalAddr() const override { return {}; }
  net::Address RemoteAddr() const override { return {}; }
  asio::any_io_executor Executor() const override {
    return lib::runtime::testing::SharedRuntime().Executor(0);
  }

  int reads = 0;

 private:
  std::deque<std::vector<uint8_t>> blocks_;
};

struct Sealed {
  vm::RequestHeader header;
  std::vector<uint8_t> body;  // the chunks of payload, then the end chunk
};

Sealed Seal(std::string_view security, const std::string& payload, bool end = true) {
  auto client = vm::Client::New("b831381d-6324-4d53-ad4f-8cda48b30811", security, 0);
  EXPECT_TRUE(client);
  auto session = client->NewSession(vm::Command::kTcp, vm::Address::FromHost("127.0.0.1", 80), 0);
  EXPECT_TRUE(session);
  Sealed s{session->Header(), {}};
  EXPECT_TRUE(session->RequestBody().Seal(
      std::span(reinterpret_cast<const uint8_t*>(payload.data()), payload.size()), s.body));
  if (end) { EXPECT_TRUE(session->RequestBody().SealEnd(s.body)); }
  return s;
}

// Reads until the end of stream; the error text if another failure ends it.
asio::awaitable<std::string> Drain(net::Conn& c, size_t buf_size, std::vector<size_t>* sizes) {
  std::string got;
  std::vector<std::byte> buf(buf_size);
  for (;;) {
    auto reading = c.Read(buf);
    auto n = co_await std::move(reading);
    if (!n) {
      if (Is(n.error(), lib::runtime::ErrEOF())) co_return got;
      co_return "error: " + n.error().Message();
    }
    sizes->push_back(*n);
    got.append(reinterpret_cast<const char*>(buf.data()), *n);
  }
}

std::string Payload(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + i * 7 % 26);
  return s;
}

TEST(VmessServerConn, OneReadHandsOnEveryWholeChunkAtHand) {
  // 20 KiB cut into chunks of under 2 KiB, all arriving in one block.
  const std::string payload = Payload(20 * 1024);
  for (std::string_view security : {"aes-128-gcm", "chacha20-poly1305", "none"}) {
    SCOPED_TRACE(security);
    Sealed s = Seal(security, payload);
    auto inner = std::make_shared<ScriptedConn>(std::deque<std::vector<uint8_t>>{s.body});
    auto conn = NewServerConn(inner, vm::ServerSession(s.header, false), {});
    std::vector<size_t> sizes;
    auto got = lib::runtime::testing::RunOn(inner->Executor(), Drain(*conn, 64 * 1024, &sizes));
    EXPECT_EQ(got, payload);
    // Eleven chunks: the inner reads grow until one takes the rest, and
    // each read hands on every chunk they completed, not one per read.
    EXPECT_LE(sizes.size(), 5u);
    EXPECT_LE(sizes.size(), static_cast<size_t>(inner->reads));
  }
}

TEST(VmessServerConn, ChunksCutAnywhereAndSmallBuffersKeepEveryByte) {
  const std::string payload = Payload(9000);
  Sealed s = Seal("aes-128-gcm", payload);
  // (inner block size, reader buffer size)
  const std::pair<size_t, size_t> cases[] = {{1, 4096}, {17, 100}, {2048, 1}, {5000, 1500}, {1 << 20, 7}};
  for (auto [block, buf] : cases) {
    SCOPED_TRACE(::testing::Message() << "block " << block << " buffer " << buf);
    std::deque<std::vector<uint8_t>> blocks;
    for (size_t off = 0; off < s.body.size(); off += block) {
      blocks.emplace_back(s.body.begin() + static_cast<std::ptrdiff_t>(off),
                          s.body.begin() + static_cast<std::ptrdiff_t>(std::min(s.body.size(), off + block)));
    }
    auto inner = std::make_shared<ScriptedConn>(std::move(blocks));
    // The first bytes arrive with the header, as the listener passes them.
    auto conn = NewServerConn(inner, vm::ServerSession(s.header, false), {});
    std::vector<size_t> sizes;
    EXPECT_EQ(lib::runtime::testing::RunOn(inner->Executor(), Drain(*conn, buf, &sizes)), payload);
  }
}

TEST(VmessServerConn, ReadsGrowForABulkUploadAndShrinkForATrickle) {
  // A bulk MiB, a trickle of 50-byte blocks, then another bulk MiB: every
  // byte comes through in order, and the bulk parts take few inner reads.
  const std::string payload = Payload((2 << 20) + 10000);
  Sealed s = Seal("aes-128-gcm", payload);
  const size_t bulk = 1 << 20;
  std::deque<std::vector<uint8_t>> blocks;
  blocks.emplace_back(s.body.begin(), s.body.begin() + bulk);
  size_t off = bulk;
  for (; off < bulk + 10000; off += 50) {
    blocks.emplace_back(s.body.begin() + static_cast<std::ptrdiff_t>(off),
                        s.body.begin() + static_cast<std::ptrdiff_t>(off + 50));
  }
  blocks.emplace_back(s.body.begin() + static_cast<std::ptrdiff_t>(off), s.body.end());
  auto inner = std::make_shared<ScriptedConn>(std::move(blocks));
  auto conn = NewServerConn(inner, vm::ServerSession(s.header, false), {});
  std::vector<size_t> sizes;
  EXPECT_EQ(lib::runtime::testing::RunOn(inner->Executor(), Drain(*conn, 256 * 1024, &sizes)), payload);
  // 200 reads for the trickle; each bulk MiB in about ten reads that grow
  // from 2 KiB again after it (at 16 KiB a read, 64 each).
  EXPECT_LE(inner->reads, 240);
}

TEST(VmessServerConn, ReportsInputAtHandWhileDecodedBytesAreLeft) {
  const std::string payload = Payload(4000);
  Sealed s = Seal("aes-128-gcm", payload);
  auto inner = std::make_shared<ScriptedConn>(std::deque<std::vector<uint8_t>>{s.body});
  auto conn = NewServerConn(inner, vm::ServerSession(s.header, false), {});
  auto* waiter = dynamic_cast<net::ReadWaiter*>(conn.get());
  ASSERT_NE(waiter, nullptr);
  std::vector<std::byte> first(100);
  auto got = lib::runtime::testing::RunOn(inner->Executor(), [&]() -> asio::awaitable<std::string> {
    auto reading = conn->Read(first);
    auto n = co_await std::move(reading);
    EXPECT_TRUE(n);
    EXPECT_TRUE(waiter->InputAtHand());
    // With input at hand the wait completes at once and keeps every byte.
    auto waiting = waiter->WaitRead();
    auto ready = co_await std::move(waiting);
    EXPECT_TRUE(ready);
    std::vector<size_t> sizes;
    auto draining = Drain(*conn, 4096, &sizes);
    auto rest = co_await std::move(draining);
    co_return std::string(reinterpret_cast<const char*>(first.data()), n ? *n : 0) + rest;
  }());
  EXPECT_EQ(got, payload);
}

TEST(VmessServerConn, BytesBeforeABadChunkComeFirstThenTheFailure) {
  const std::string payload = Payload(4000);  // three chunks
  Sealed s = Seal("aes-128-gcm", payload, false);
  s.body.back() ^= 1;  // the last chunk's tag
  auto inner = std::make_shared<ScriptedConn>(std::deque<std::vector<uint8_t>>{s.body});
  auto conn = NewServerConn(inner, vm::ServerSession(s.header, false), {});
  std::vector<size_t> sizes;
  auto got = lib::runtime::testing::RunOn(inner->Executor(), Drain(*conn, 64 * 1024, &sizes));
  EXPECT_EQ(got.substr(0, 7), "error: ");
  EXPECT_NE(got.find("chunk authentication"), std::string::npos) << got;
  // The two whole chunks before the bad one, and nothing of it.
  size_t delivered = 0;
  for (size_t n : sizes) delivered += n;
  EXPECT_EQ(delivered, 2 * vm::kMaxChunkPayload);
}

}  // namespace
}  // namespace tarvok::listener::vmess

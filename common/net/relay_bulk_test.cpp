// A large transfer through the relay's kernel copy arrives intact and in
// order. 1 GiB: the kernel moves it, so even a sanitizer build takes about
// two seconds, most of it hashing.
#include <openssl/evp.h>

#include <array>
#include <random>

#include "common/net/relay.h"
#include "common/net/testing.h"

namespace tarvok::common::net {
namespace {

namespace asio = boost::asio;
using lib::runtime::ErrEOF;
using testing::Await;
using testing::TcpPair;
using testing::Worker;

// Must be a multiple of kChunk, since Produce sends whole chunks: 2^30 / 2^20 = 1024 of them reach
// the total exactly.
constexpr uint64_t kTotal = uint64_t(1) << 30;
constexpr size_t kChunk = 1 << 20;

// A running digest that owns its OpenSSL context. Final ends it; no Update may follow.
class Sha256 {
 public:
  Sha256() : ctx_(EVP_MD_CTX_new()) { EVP_DigestInit_ex(ctx_, EVP_sha256(), nullptr); }
  ~Sha256() { EVP_MD_CTX_free(ctx_); }
  void Update(std::span<const std::byte> b) { EVP_DigestUpdate(ctx_, b.data(), b.size()); }
  std::array<unsigned char, 32> Final() {
    std::array<unsigned char, 32> out{};
    unsigned int len = 0;
    EVP_DigestFinal_ex(ctx_, out.data(), &len);
    return out;
  }

 private:
  EVP_MD_CTX* ctx_;
};

// What one end of the transfer saw. err stays empty on success; a failed write returns early with
// the digest still zero.
struct Side {
  uint64_t bytes = 0;
  std::array<unsigned char, 32> digest{};
  Error err;
};

// Sends kTotal bytes: one random block, with each chunk's index stamped into
// it so that reordered or repeated chunks change the digest.
asio::awaitable<Side> Produce(std::shared_ptr<Conn> c) {
  std::vector<std::byte> block(kChunk);
  std::mt19937_64 rng(42);
  // Fills eight bytes a step, so kChunk must be divisible by 8. The fixed seed repeats the same
  // data on every run.
  for (size_t i = 0; i < kChunk; i += 8) {
    uint64_t v = rng();
    std::memcpy(block.data() + i, &v, 8);
  }
  Sha256 h;
  Side out;
  for (uint64_t i = 0; out.bytes < kTotal; ++i) {
    // Changing the block is allowed here because the previous Write has completed.
    std::memcpy(block.data(), &i, sizeof i);
    auto writing = c->Write(block);
    auto w = co_await std::move(writing);
    if (!w) {
      out.err = w.error();
      co_return out;
    }
    h.Update(block);
    out.bytes += block.size();
  }
  (void)FindCapability<WriteCloser>(c.get())->CloseWrite();
  out.digest = h.Final();
  co_return out;
}

asio::awaitable<Side> Consume(std::shared_ptr<Conn> c) {
  std::vector<std::byte> buf(kChunk);
  Sha256 h;
  Side out;
  for (;;) {
    auto reading = c->Read(buf);
    auto r = co_await std::move(reading);
    if (!r) {
      // End of stream is the expected finish, reached when the relay passes on the producer's
      // write shutdown; other errors are kept.
      if (!Is(r.error(), ErrEOF())) out.err = r.error();
      break;
    }
    // A read may return any part of a chunk. The digest depends only on the byte sequence, so the
    // borders need not match the sender's.
    h.Update(std::span(buf).first(*r));
    out.bytes += *r;
  }
  out.digest = h.Final();
  co_return out;
}

TEST(RelayBulk, LargeTransferThroughKernelCopyKeepsEveryByte) {
  Worker sender, relay_worker, receiver;
  auto inbound = TcpPair(sender.ex(), relay_worker.ex());
  auto outbound = TcpPair(relay_worker.ex(), receiver.ex());
  auto relay = asio::co_spawn(relay_worker.ex(), Relay(inbound.server, outbound.client),
                              asio::use_future);
  // Started before the producer is awaited: with nobody reading, the socket buffers would fill and
  // the sender would stall.
  auto received = asio::co_spawn(receiver.ex(), Consume(outbound.server), asio::use_future);
  auto sent = Await(sender.ex(), Produce(inbound.client), std::chrono::seconds(120));
  auto got = received.get();
  ASSERT_TRUE(sent.err.Ok()) << sent.err.Message();
  ASSERT_TRUE(got.err.Ok()) << got.err.Message();
  EXPECT_EQ(sent.bytes, kTotal);
  EXPECT_EQ(got.bytes, kTotal);
  EXPECT_EQ(got.digest, sent.digest);
  (void)outbound.server->Close();
  // The direction back to the sender carried nothing and ends only once the receiver's socket is
  // closed; Relay waits for both directions before it returns.
  ASSERT_EQ(relay.wait_for(std::chrono::seconds(30)), std::future_status::ready);
}

}  // namespace
}  // namespace tarvok::common::net

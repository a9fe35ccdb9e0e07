// random_head: a random head checked by its inverted CRC-32 goes first; the
// data waits until the server's own head has arrived.
#include "transport/ssr/obfs/random_head.h"

#include "common/net/wrapper.h"
#include "lib/runtime/sync.h"
#include "transport/ssr/tools/tools.h"

namespace tarvok::transport::ssr::obfs {

namespace {

namespace asio = boost::asio;
namespace net = common::net;
using lib::runtime::Fail;
using lib::runtime::Result;
using lib::runtime::Status;

// Holds written data back until one read from the server has succeeded. The first WriteLocked call
// sends the random head and keeps its data in queued_; once Read has taken and dropped the
// server's head it sets raw_recv_ and flushes the queue, and raw_sent_ then makes Write a plain
// pass-through. mu_ orders the writers against that flush.
class RandomHeadConn final : public net::ConnWrapper {
 public:
  RandomHeadConn(std::shared_ptr<net::Conn> conn, std::function<uint64_t(uint64_t)> rand)
      : ConnWrapper(std::move(conn)), rand_(std::move(rand)) {}

  asio::awaitable<Result<size_t>> Read(std::span<std::byte> buf) override {
    if (!raw_recv_) {
      // The server's head: its bytes mean nothing, but its failure ends the
      // connection like any other read error.
      std::vector<std::byte> head(32 * 1024);
      auto reading = inner_->Read(head);
      auto got = co_await std::move(reading);
      if (!got) co_return Fail(got.error());
      auto locking = mu_.Lock();
      auto guard = co_await std::move(locking);
      if (!guard) co_return Fail(guard.error());
      raw_recv_ = true;
      // If nothing was written yet, this empty call sends the head instead of flushing; raw_sent_
      // stays false, and the next Write finds raw_recv_ set and sends its data at once.
      auto flushing = WriteLocked({});
      if (auto st = co_await std::move(flushing); !st) co_return Fail(st.error());
    }
    auto reading = inner_->Read(buf);
    co_return co_await std::move(reading);
  }

  asio::awaitable<Result<size_t>> Write(std::span<const std::byte> buf) override {
    if (raw_sent_) {
      auto writing = inner_->Write(buf);
      co_return co_await std::move(writing);
    }
    auto locking = mu_.Lock();
    auto guard = co_await std::move(locking);
    if (!guard) co_return Fail(guard.error());
    auto writing = WriteLocked(buf);
    if (auto st = co_await std::move(writing); !st) co_return Fail(st.error());
    // Success may mean only that the bytes are queued; an error while flushing them comes out of
    // the call that flushes, which can be a Read.
    co_return buf.size();
  }

  // The buffer operations go through Read and Write above.
  asio::awaitable<Status> ReadBuffer(common::buf::Buffer* buf) override {
    return net::Conn::ReadBuffer(buf);
  }
  asio::awaitable<Status> WriteBuffer(common::buf::Buffer buf) override {
    return net::Conn::WriteBuffer(std::move(buf));
  }

 private:
  asio::awaitable<Status> WriteLocked(std::span<const std::byte> buf) {
    // A Write that waited for the lock during the flush finds raw_sent_ set here and goes straight
    // out.
    if (raw_sent_) {
      auto writing = inner_->Write(buf);
      auto sent = co_await std::move(writing);
      if (!sent) co_return Fail(sent.error());
      co_return Status();
    }
    auto bytes = reinterpret_cast<const uint8_t*>(buf.data());
    // Data joins the queue before the head is sent, so the bytes of the very first Write are kept
    // for the flush.
    queued_.insert(queued_.end(), bytes, bytes + buf.size());
    if (!sent_head_) {
      sent_head_ = true;
      auto head = RandomHead(rand_);
      auto writing = inner_->Write(std::as_bytes(std::span(head)));
      auto sent = co_await std::move(writing);
      if (!sent) co_return Fail(sent.error());
      co_return Status();
    }
    if (!raw_recv_) co_return Status();
    std::vector<uint8_t> out;
    // The swap moves the bytes into this coroutine's frame, where they stay valid while the write
    // is suspended, and leaves queued_ empty.
    out.swap(queued_);
    if (!out.empty()) {
      auto writing = inner_->Write(std::as_bytes(std::span(out)));
      auto sent = co_await std::move(writing);
      if (!sent) co_return Fail(sent.error());
    }
    // Only now may writers pass the lock: a write that went ahead of the
    // queued bytes would reach the server before the cipher's IV.
    raw_sent_ = true;
    co_return Status();
  }

  std::function<uint64_t(uint64_t)> rand_;
  lib::runtime::AsyncMutex mu_;
  bool sent_head_ = false;
  bool raw_recv_ = false;
  // Atomic because Write tests it without holding mu_.
  std::atomic<bool> raw_sent_{false};
  std::vector<uint8_t> queued_;
};

class RandomHeadObfs final : public Obfs {
 public:
  explicit RandomHeadObfs(std::function<uint64_t(uint64_t)> rand) : rand_(std::move(rand)) {}
  std::shared_ptr<net::Conn> StreamConn(std::shared_ptr<net::Conn> conn) const override {
    return std::make_shared<RandomHeadConn>(std::move(conn), rand_);
  }

 private:
  std::function<uint64_t(uint64_t)> rand_;
};

}  // namespace

// With r = 10 the head is 14 random bytes and 4 checksum bytes; over the whole range it is 8 to
// 103 bytes long. The low byte goes first, so a complement of 0x11223344 is sent as 44 33 22 11.
std::vector<uint8_t> RandomHead(const std::function<uint64_t(uint64_t)>& rand) {
  const size_t r = rand(96);
  std::vector<uint8_t> head;
  tools::AppendRandBytes(head, r + 4);
  const uint32_t crc = ~tools::Crc32(head);
  for (int i = 0; i < 4; ++i) head.push_back(uint8_t(crc >> (8 * i)));
  return head;
}

std::shared_ptr<const Obfs> NewRandomHead(std::function<uint64_t(uint64_t)> rand) {
  if (!rand) rand = &tools::FastRandom;
  return std::make_shared<const RandomHeadObfs>(std::move(rand));
}

}  // namespace tarvok::transport::ssr::obfs

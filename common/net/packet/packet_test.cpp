/*
 * Checks the lending, serialising and reference-holding packet wrappers, mostly over an in-memory
 * connection whose datagrams are queued by the test and whose writes can be held open. RunOn
 * drives an io_context on the test's own thread until one operation has its result. Tasks spawned
 * earlier on that context advance meanwhile, so overlapping writes can be provoked without a
 * second thread. The loopback test uses real UDP sockets on a Worker instead.
 */
#include "common/net/packet/packet.h"

#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/net/tcp.h"
#include "common/net/testing.h"

namespace tarvok::common::net::packet {
namespace {

namespace asio = boost::asio;
using testing::Await;
using testing::Worker;

// Posts to the awaiting coroutine's own executor, so it resumes on a later turn of the loop and
// handlers already queued run first.
asio::awaitable<void> Yield() {
  auto ex = co_await asio::this_coro::executor;
  auto turn = asio::post(ex, asio::use_awaitable);
  co_await std::move(turn);
}

// Delivers queued datagrams the way a socket does: cut to the caller's buffer
// without telling. Writes record how many run at once.
class FakePacketConn : public PacketConn {
 public:
  std::deque<std::vector<std::byte>> incoming;
  int writes_active = 0;
  int max_writes_active = 0;
  bool write_hold = false;  // writes wait while set

  // An empty queue yields end of stream at once instead of waiting, so tests queue their datagrams
  // before they read.
  asio::awaitable<Result<PacketInfo>> ReadFrom(std::span<std::byte> buf) override {
    if (incoming.empty()) co_return Fail(lib::runtime::ErrEOF());
    auto d = std::move(incoming.front());
    incoming.pop_front();
    // The returned size is the cut one: 70000 bytes read into a 65536-byte buffer report 65536. A
    // reader can therefore notice a datagram above 65535 only by offering more room than that.
    const size_t n = std::min(buf.size(), d.size());
    std::copy_n(d.begin(), n, buf.begin());
    co_return PacketInfo{n, Address::IP("udp", "192.0.2.1", 53)};
  }
  asio::awaitable<Result<size_t>> WriteTo(std::span<const std::byte> buf, Address) override {
    // Counted before the first suspension, so a second write entering while this one is suspended
    // raises the maximum to 2.
    ++writes_active;
    max_writes_active = std::max(max_writes_active, writes_active);
    auto yield = Yield();
    co_await std::move(yield);
    // A held write reposts itself on each turn, so the io_context never runs out of work; io.run()
    // would not return until write_hold is cleared.
    while (write_hold) {
      auto yield_held = Yield();
      co_await std::move(yield_held);
    }
    --writes_active;
    co_return buf.size();
  }
  Status Close() override { return {}; }
  Address LocalAddr() const override { return {}; }
  Status SetReadDeadline(Deadline) override { return {}; }
  Status SetWriteDeadline(Deadline) override { return {}; }
  asio::any_io_executor Executor() const override { return {}; }
};

// Returns as soon as op has its result and leaves other tasks suspended on io, to be resumed by a
// later run. op must be able to finish through work on io alone.
template <typename T>
T RunOn(asio::io_context& io, asio::awaitable<T> op) {
  std::optional<T> out;
  asio::co_spawn(io, std::move(op), [&](std::exception_ptr e, T v) {
    // Thrown inside a handler, the exception leaves through run_one and reaches the caller of
    // RunOn.
    if (e) std::rethrow_exception(e);
    out.emplace(std::move(v));
  });
  // An io_context that has run out of work stays stopped, and run_one would return 0 at once
  // without this.
  io.restart();
  while (!out && io.run_one() > 0) {
  }
  return std::move(*out);
}

TEST(EnhancePacketConn, WrapsOnceAndKeepsWhatAlreadyLends) {
  auto plain = std::make_shared<FakePacketConn>();
  auto enhanced = NewEnhancePacketConn(plain);
  ASSERT_NE(enhanced, nullptr);
  // The fake cannot lend, so a new object has to stand in front of it. The casts allow comparing
  // pointers of different class types.
  EXPECT_NE(static_cast<void*>(enhanced.get()), static_cast<void*>(plain.get()));
  EXPECT_EQ(enhanced->Upstream(), plain.get());
  EXPECT_EQ(NewEnhancePacketConn(enhanced), enhanced);
}

// Datagrams are handed on whole up to 65535 bytes; a longer one is reported
// and dropped, and the next one still arrives.
TEST(EnhancePacketConn, DeliversLongDatagramsWholeAndReportsOverLongOnes) {
  asio::io_context io;
  auto fake = std::make_shared<FakePacketConn>();
  // 65535 is the last length accepted and 70000 is over it. The 3 after it shows that the failure
  // consumed one datagram only, and 0 must arrive as a success, not as an end.
  for (size_t size : {size_t(20000), kMaxDatagram, size_t(70000), size_t(3), size_t(0)}) {
    fake->incoming.emplace_back(size, std::byte(size & 0xff));
  }
  auto conn = NewEnhancePacketConn(fake);
  auto got = RunOn(io, [](std::shared_ptr<EnhancePacketConn> c) -> asio::awaitable<std::string> {
    std::string log;
    for (int i = 0; i < 5; ++i) {
      auto wait_read_from = c->WaitReadFrom();
      auto p = co_await std::move(wait_read_from);
      if (!p) {
        // "!" marks an error that matches ErrPacketTooLarge and "?" any other, so the log checks
        // identity as well as text.
        log += p.error().Message() + (Is(p.error(), ErrPacketTooLarge()) ? "!" : "?") + " ";
        continue;
      }
      log += std::to_string(p->Data().size()) + "@" + p->From().String() + " ";
      p->Put();
      p->Put();  // harmless
    }
    co_return log;
  }(conn));
  EXPECT_EQ(got,
            "20000@192.0.2.1:53 65535@192.0.2.1:53 datagram larger than 65535 bytes! "
            "3@192.0.2.1:53 0@192.0.2.1:53 ");
}

TEST(EnhancePacketConn, PutHandsTheBufferBackToThePool) {
  asio::io_context io;
  auto fake = std::make_shared<FakePacketConn>();
  fake->incoming.emplace_back(100, std::byte{1});
  auto conn = NewEnhancePacketConn(fake);
  auto p = RunOn(io, conn->WaitReadFrom());
  ASSERT_TRUE(p);
  // Taken before Put, after which Data is empty.
  std::byte* lent = p->Data().data();
  p->Put();
  EXPECT_TRUE(p->Data().empty());
  // Asks for 65535 + 1 = 65536 bytes, so that the pool can serve it with the buffer just returned;
  // the same address proves the return.
  pool::Bytes again = pool::Get(int64_t(kMaxDatagram) + 1);
  EXPECT_EQ(again.data(), lent);
  (void)pool::Put(std::move(again));
}

// Over a real loopback socket: a datagram far beyond the old 16 KiB limit and
// an empty one.
TEST(EnhancePacketConn, UdpSocketLongAndEmptyDatagrams) {
  Worker w;
  auto rx = ListenUDP(w.ex(), Address::IP("udp", "127.0.0.1", 0));
  auto tx = ListenUDP(w.ex(), Address::IP("udp", "127.0.0.1", 0));
  ASSERT_TRUE(rx && tx);
  auto conn = NewEnhancePacketConn(*rx);
  // Both sockets were bound to port 0, so the ports the system chose are known only from
  // LocalAddr.
  const Address to = (*rx)->LocalAddr();
  const Address from = (*tx)->LocalAddr();
  auto sizes = Await(w.ex(), [](std::shared_ptr<EnhancePacketConn> c, std::shared_ptr<PacketConn> tx,
                                Address to, Address from) -> asio::awaitable<std::string> {
    std::vector<std::byte> big(60000, std::byte{7});
    std::string out;
    // 60000 stays under 65507, the largest UDP payload over IPv4 (65535 less 20 and 8 header
    // bytes). Zero bytes still make a real datagram.
    for (size_t n : {big.size(), size_t(0)}) {
      auto writing = tx->WriteTo(std::span(big).first(n), to);
      auto sent = co_await std::move(writing);
      if (!sent) co_return "send: " + sent.error().Message();
      auto wait_read_from = c->WaitReadFrom();
      auto p = co_await std::move(wait_read_from);
      if (!p) co_return "read: " + p.error().Message();
      out += std::to_string(p->Data().size()) + (p->From() == from ? " from sender " : " from ? ");
    }
    co_return out;
  }(conn, *tx, to, from));
  EXPECT_EQ(sizes, "60000 from sender 0 from sender ");
  (void)(*rx)->Close();
  (void)(*tx)->Close();
}

TEST(ThreadSafePacketConn, WritesNeverOverlapAndReadsDoNotWait) {
  asio::io_context io;
  auto fake = std::make_shared<FakePacketConn>();
  fake->incoming.emplace_back(10, std::byte{1});
  auto conn = NewThreadSafePacketConn(fake);
  EXPECT_FALSE(conn->WriterReplaceable());
  EXPECT_TRUE(conn->ReaderReplaceable());
  fake->write_hold = true;
  int done = 0;
  // Nothing runs until RunOn drives io. The first writer then stays inside the fake while the
  // other two wait in the wrapper.
  for (int i = 0; i < 3; ++i) {
    // conn and the counter's address are parameters, which live in the coroutine frame; captures
    // would die with the lambda before the body runs.
    asio::co_spawn(io, [](std::shared_ptr<EnhancePacketConn> c, int* done) -> asio::awaitable<void> {
      const std::byte b[4] = {};
      auto sending = c->WriteTo(b, Address::IP("udp", "192.0.2.9", 9));
      auto n = co_await std::move(sending);

      if (n) ++*done;
    }(conn, &done), asio::detached);
  }
  // A read completes while a write holds the lock.
  auto p = RunOn(io, conn->WaitReadFrom());
  ASSERT_TRUE(p);
  EXPECT_EQ(p->Data().size(), 10u);
  EXPECT_EQ(done, 0);
  fake->write_hold = false;
  io.restart();
  io.run();
  EXPECT_EQ(done, 3);
  // Without serialising, all three writes would have been inside the fake while it was held,
  // giving 3.
  EXPECT_EQ(fake->max_writes_active, 1);
}

TEST(RefPacketConn, HoldsItsReferenceAndReportsTheEnhancedUpstream) {
  auto fake = std::make_shared<FakePacketConn>();
  auto ref = std::make_shared<int>(42);
  std::weak_ptr<int> watch = ref;
  // Moving ref in leaves the connection as the sole owner, so watch follows its lifetime exactly.
  auto conn = NewRefPacketConn(fake, std::move(ref));
  ASSERT_FALSE(watch.expired());
  // The reference wrapper sits on the enhanced connection, not on fake.
  ASSERT_NE(conn->Upstream(), nullptr);
  EXPECT_NE(conn->Upstream(), static_cast<Endpoint*>(fake.get()));
  // Two steps down: reference wrapper, enhanced connection, fake.
  EXPECT_EQ(conn->Upstream()->Upstream(), fake.get());
  conn.reset();
  EXPECT_TRUE(watch.expired());
}

}  // namespace
}  // namespace tarvok::common::net::packet

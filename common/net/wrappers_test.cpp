/*
 * Checks the connection wrappers by what a caller can observe: the bytes read and written, the
 * identity of returned pointers, and the flags that say whether a layer may be skipped. Small
 * coroutines turn each read, write or check into a string, and Await hands that string to the
 * plain test body. Scripted connections stand in for the peer where call counts and written bytes
 * matter, while the packet tests use real loopback UDP sockets. Calls within a test build on each
 * other, since reads use up cached bytes, scripted data and the one-time check.
 */
#include "common/net/wrappers.h"

#include <atomic>
#include <bit>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/net/tcp.h"
#include "common/net/testing.h"

namespace tarvok::common::net {
namespace {

namespace asio = boost::asio;
using lib::runtime::ErrEOF;
using testing::Await;
using testing::Bytes;
using testing::ScriptConn;
using testing::Text;
using testing::Worker;

// An error comes back in angle brackets, so a failed read can't be mistaken for received data. The
// coroutine owns buf and its copy of c, which keeps both valid while the read is suspended.
asio::awaitable<std::string> ReadOnce(std::shared_ptr<Conn> c, size_t n) {
  std::vector<std::byte> buf(n);
  auto reading = c->Read(buf);
  auto r = co_await std::move(reading);
  co_return r ? Text(std::span(buf).first(*r)) : "<" + r.error().Message() + ">";
}

// Taking s by value keeps the text in the coroutine frame until the write has finished. The byte
// count is not reported, only success or the error text.
asio::awaitable<std::string> WriteOnce(std::shared_ptr<Conn> c, std::string s) {
  auto writing = c->Write(Bytes(s));
  auto r = co_await std::move(writing);

  co_return r ? "ok" : r.error().Message();
}

std::vector<std::byte> Vec(const std::string& s) {
  auto b = Bytes(s);
  return {b.begin(), b.end()};
}

TEST(CachedConn, CachedBytesComeFirst) {
  Worker w;
  auto script = std::make_shared<ScriptConn>(std::vector<std::string>{"conn"});
  auto c = NewCachedConn(script, Vec("12345"));
  EXPECT_FALSE(c->ReaderReplaceable());
  EXPECT_EQ(Await(w.ex(), ReadOnce(c, 3)), "123");
  // Asks for 3 bytes with 2 left and gets just those 2: a read is not topped up from the
  // connection, which is why the script still counts no reads.
  EXPECT_EQ(Await(w.ex(), ReadOnce(c, 3)), "45");
  EXPECT_EQ(script->reads, 0);
  EXPECT_TRUE(c->ReaderReplaceable());
  EXPECT_EQ(Await(w.ex(), ReadOnce(c, 10)), "conn");

  auto fresh = NewCachedConn(script, Vec("12345"));
  EXPECT_EQ(Text(fresh->ReadCached()), "12345");
  EXPECT_TRUE(fresh->ReadCached().empty());
  EXPECT_TRUE(fresh->ReaderReplaceable());
}

TEST(EarlyConn, FailedCheckFailsEveryReadAndRunsOnce) {
  Worker w;
  auto script = std::make_shared<ScriptConn>(std::vector<std::string>{"data"});
  auto runs = std::make_shared<std::atomic<int>>(0);
  auto c = NewEarlyConn(script, [runs]() -> asio::awaitable<Status> {
    ++*runs;
    co_return Fail("bad response");
  });
  // Until the check has run, skipping this layer would let a reader bypass it. The second flag
  // tells callers that this may change later.
  EXPECT_FALSE(c->ReaderReplaceable());
  EXPECT_TRUE(c->ReaderPossiblyReplaceable());
  EXPECT_EQ(Await(w.ex(), WriteOnce(c, "request")), "ok");
  EXPECT_EQ(*runs, 0);  // writes never run the check
  for (int i = 0; i < 3; ++i) EXPECT_EQ(Await(w.ex(), ReadOnce(c, 10)), "<bad response>");
  EXPECT_EQ(*runs, 1);
  // A failed check stops the read before it reaches the wrapped connection, so the scripted data
  // stays untouched.
  EXPECT_EQ(script->reads, 0);
  EXPECT_EQ(script->written, "request");
  EXPECT_FALSE(c->Success());
}

asio::awaitable<std::string> ResponseText(std::shared_ptr<EarlyResponseConn> c) {
  auto waiting = c->Response();
  auto st = co_await std::move(waiting);
  co_return st ? "passed" : st.error().Message();
}

asio::awaitable<std::vector<std::string>> ConcurrentReads(std::shared_ptr<Conn> a,
                                                          std::shared_ptr<EarlyResponseConn> e) {
  using asio::experimental::awaitable_operators::operator&&;
  // Two callers of Response at once: the second waits for the first.
  auto both = ReadOnce(a, 10) && ResponseText(e);
  auto [x, y] = co_await std::move(both);
  co_return std::vector<std::string>{x, y};
}

TEST(EarlyConn, PassedCheckLetsReadsThroughAndMakesItSkippable) {
  Worker w;
  auto script = std::make_shared<ScriptConn>(std::vector<std::string>{"payload"});
  auto runs = std::make_shared<std::atomic<int>>(0);
  auto ex = w.ex();
  auto c = NewEarlyConn(script, [runs, ex]() -> asio::awaitable<Status> {
    ++*runs;
    // Give the other caller time to arrive while the check runs.
    asio::steady_timer t(ex, std::chrono::milliseconds(5));
    // Suspending here keeps the check unfinished while the other operand of && starts, so one
    // caller has to wait for a check already in progress.
    auto waiting = t.async_wait(asio::use_awaitable);
    co_await std::move(waiting);
    co_return Status{};
  });
  // Both arguments are the same wrapper, so the read and the explicit Response call compete for
  // one check.
  auto got = Await(w.ex(), ConcurrentReads(c, c));
  EXPECT_EQ(got[0], "payload");
  EXPECT_EQ(got[1], "passed");
  EXPECT_EQ(*runs, 1);
  EXPECT_TRUE(c->Success());
  EXPECT_TRUE(c->ReaderReplaceable());
  EXPECT_FALSE(c->ReaderPossiblyReplaceable());
}

TEST(RefConn, HoldsItsReferenceAcrossPendingCalls) {
  Worker w;
  auto ref = std::make_shared<int>(7);
  std::weak_ptr<int> watch = ref;
  auto script = std::make_shared<ScriptConn>(std::vector<std::string>{"x"});
  // Moving ref leaves the test with only the weak pointer, so watch expires as soon as the wrapper
  // and its calls let go.
  auto c = NewRefConn(script, std::move(ref));
  EXPECT_TRUE(c->ReaderReplaceable() && c->WriterReplaceable());
  EXPECT_EQ(c->Upstream(), script.get());
  // The call's frame holds the reference even when the wrapper is dropped.
  auto call = c->Read({});
  c.reset();
  EXPECT_FALSE(watch.expired());
  (void)Await(w.ex(), std::move(call));
  // Awaiting consumed the call, and its frame held the last reference.
  EXPECT_TRUE(watch.expired());
}

TEST(BindPacketConn, StreamOverDatagrams) {
  Worker w;
  // Port 0 lets the system pick a free port, so the peers learn each other's address from
  // LocalAddr.
  auto a = *ListenUDP(w.ex(), Address::IP("udp", "127.0.0.1", 0));
  auto b = *ListenUDP(w.ex(), Address::IP("udp", "127.0.0.1", 0));
  auto stream = NewBindPacketConn(a, b->LocalAddr());
  EXPECT_EQ(stream->RemoteAddr(), b->LocalAddr());
  EXPECT_EQ(stream->LocalAddr(), a->LocalAddr());
  EXPECT_EQ(FindCapability<PacketConn>(stream.get()), a.get());
  EXPECT_EQ(Await(w.ex(), WriteOnce(stream, "dgram")), "ok");
  auto back = NewBindPacketConn(b, a->LocalAddr());
  // The datagram is already queued on b's socket, and the read returns its 5 bytes without filling
  // the 64.
  EXPECT_EQ(Await(w.ex(), ReadOnce(back, 64)), "dgram");
}

// A packet connection with no local address.
class Addressless : public PacketConnWrapper {
 public:
  using PacketConnWrapper::PacketConnWrapper;
  Address LocalAddr() const override { return {}; }
};

TEST(BindPacketConn, ReportsUnspecifiedLocalAddressWhenThereIsNone) {
  Worker w;
  auto a = *ListenUDP(w.ex(), Address::IP("udp", "127.0.0.1", 0));
  auto stream = NewBindPacketConn(std::make_shared<Addressless>(a), a->LocalAddr());
  EXPECT_EQ(stream->LocalAddr().String(), "0.0.0.0:0");
  EXPECT_EQ(stream->LocalAddr().Network(), "udp");
}

// Combines a scripted connection with the handshake query, whose answer the test switches through
// pending.
class Handshaking : public ScriptConn, public EarlyConn {
 public:
  Handshaking() : ScriptConn({}) {}
  bool NeedHandshake() const override { return pending; }
  bool pending = true;
};

TEST(NeedHandshake, LooksAlongTheChain) {
  auto inner = std::make_shared<Handshaking>();
  // Two layers lie above inner, so the search has to go past more than one wrapper.
  auto outer = NewRefConn(NewCachedConn(inner, {}), nullptr);
  EXPECT_TRUE(NeedHandshake(outer.get()));
  inner->pending = false;
  EXPECT_FALSE(NeedHandshake(outer.get()));
  auto plain = std::make_shared<ScriptConn>(std::vector<std::string>{});
  EXPECT_FALSE(NeedHandshake(NewRefConn(plain, nullptr).get()));
}

TEST(NewDeadlineConn, AddsNoSecondLayer) {
  auto script = std::make_shared<ScriptConn>(std::vector<std::string>{});
  auto once = NewDeadlineConn(script);
  EXPECT_NE(once, script);
  EXPECT_EQ(once->Upstream(), script.get());
  EXPECT_EQ(NewDeadlineConn(once), once);
  // Found below a skippable wrapper too.
  auto ref = NewRefConn(once, nullptr);
  // The outer wrapper itself comes back, not the deadline layer found beneath it, so the reference
  // layer is kept.
  EXPECT_EQ(NewDeadlineConn(ref), ref);
}

TEST(Constructors, ReachThePacketAndDeadlineWrappers) {
  Worker w;
  auto udp = *ListenUDP(w.ex(), Address::IP("udp", "127.0.0.1", 0));
  auto lending = NewEnhancePacketConn(udp);
  EXPECT_EQ(NewEnhancePacketConn(lending), lending);
  auto timed = NewDeadlineEnhancePacketConn(lending);
  EXPECT_NE(dynamic_cast<OwnDeadlines*>(timed.get()), nullptr);
  EXPECT_FALSE(NewThreadSafePacketConn(udp)->WriterReplaceable());
  EXPECT_NE(NewRefPacketConn(udp, nullptr), nullptr);
  auto [a, b] = Pipe(w.ex());
  // Pipe ends handle their deadlines themselves.
  EXPECT_EQ(NewDeadlineConn(a), a);
}

TEST(MaskWebSocket, MasksWithTheKeyInLittleEndianOrder) {
  const uint32_t key = 0x44332211;
  std::vector<std::byte> five(5);
  // Five bytes use the key once fully and then one byte more, so it comes back rotated by 8 bits:
  // 0x44332211 becomes 0x11443322. Masking zeros exposes the key bytes themselves.
  EXPECT_EQ(MaskWebSocket(key, five), std::rotr(key, 8));
  EXPECT_EQ(Text(five), "\x11\x22\x33\x44\x11");

  // Every length through the word and block paths, against byte-wise masking,
  // and masking twice restores the data.
  for (size_t len : {0, 1, 3, 4, 7, 8, 9, 15, 16, 31, 64, 127, 128, 129, 300}) {
    std::vector<std::byte> data(len), want(len);
    for (size_t i = 0; i < len; ++i) {
      data[i] = std::byte(i * 7 + 1);
      // For i = 5 the data byte is 36 (0x24) and the key byte is 0x22, giving 0x06.
      want[i] = data[i] ^ std::byte((key >> (8 * (i % 4))) & 0xff);
    }
    auto original = data;
    uint32_t next = MaskWebSocket(key, data);
    EXPECT_EQ(data, want) << len;
    // With len 7 the rotation is 24 bits and the next key 0x33221144; multiples of 4 return the
    // key unchanged.
    EXPECT_EQ(next, std::rotr(key, int(8 * (len % 4)))) << len;
    // Starts again from key, not next, because the second pass covers the same bytes from the
    // beginning.
    MaskWebSocket(key, data);
    EXPECT_EQ(data, original) << len;
  }
}

}  // namespace
}  // namespace tarvok::common::net

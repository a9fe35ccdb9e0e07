#include "common/net/relay.h"

#include <atomic>

#include <boost/asio/ip/tcp.hpp>

#include "common/net/bufio.h"
#include "common/net/copy.h"
#include "common/net/copy_internal.h"
#include "common/net/read_waiter.h"
#include "common/net/socket.h"
#include "common/net/testing.h"
#include "common/net/wrapper.h"
#include "common/net/wrappers.h"

namespace tarvok::common::net {
namespace {

namespace asio = boost::asio;
using lib::runtime::ErrClosed;
using lib::runtime::ErrEOF;
using testing::Await;
using testing::Bytes;
using testing::ConnPair;
using testing::ReadAll;
using testing::ReadN;
using testing::TcpPair;
using testing::Worker;

// A wrapper the copy routine may not skip: it forces the read/write path.
class Opaque : public ConnWrapper {
 public:
  using ConnWrapper::ConnWrapper;
};

// A wrapper that hides its chain: no write shutdown can be found below it.
class Sealed : public ConnWrapper {
 public:
  using ConnWrapper::ConnWrapper;
  Endpoint* Upstream() const override { return nullptr; }
};

// A skippable wrapper that counts what passes it, like a traffic tracker.
class Counting : public ConnWrapper, public ReadCounter, public WriteCounter {
 public:
  using ConnWrapper::ConnWrapper;
  bool ReaderReplaceable() const override { return true; }
  bool WriterReplaceable() const override { return true; }
  void CountRead(size_t n) override { read += n; }
  void CountWrite(size_t n) override { written += n; }
  std::atomic<size_t> read{0}, written{0};
};

asio::awaitable<Result<size_t>> WriteString(std::shared_ptr<Conn> c, std::string s) {
  auto writing = c->Write(Bytes(s));
  co_return co_await std::move(writing);

}

// The four ends of a relay: a -- left [relay] right -- b.
struct Rig {
  std::shared_ptr<Conn> a, left, right, b;
};

Rig Make(asio::any_io_executor left_ex, asio::any_io_executor right_ex) {
  ConnPair inbound = TcpPair(left_ex, left_ex);
  ConnPair outbound = TcpPair(right_ex, right_ex);
  return Rig{inbound.client, inbound.server, outbound.client, outbound.server};
}

struct HalfCloseCase {
  const char* name;
  bool cross_worker;
  std::shared_ptr<Conn> (*wrap)(std::shared_ptr<Conn>);
  // The right end's, when it differs from the left's.
  std::shared_ptr<Conn> (*wrap_right)(std::shared_ptr<Conn>) = nullptr;
};

std::shared_ptr<Conn> Plain(std::shared_ptr<Conn> c) { return c; }
std::shared_ptr<Conn> MakeOpaque(std::shared_ptr<Conn> c) { return std::make_shared<Opaque>(c); }
std::shared_ptr<Conn> MakeCounting(std::shared_ptr<Conn> c) {
  return std::make_shared<Counting>(c);
}

TEST(Relay, HalfClosePropagatesBothWays) {
  const HalfCloseCase cases[] = {
      {"kernel copy between plain sockets", false, Plain},
      {"read/write through wrappers", false, MakeOpaque},
      {"counting wrappers skipped", false, MakeCounting},
      {"sockets on different workers", true, Plain},
      // The left socket is read through user-space memory after waiting for
      // input without a buffer.
      {"socket read into a wrapper", false, Plain, MakeOpaque},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Worker w1, w2;
    auto s = Make(w1.ex(), c.cross_worker ? w2.ex() : w1.ex());
    auto left = c.wrap(s.left);
    auto right = (c.wrap_right != nullptr ? c.wrap_right : c.wrap)(s.right);
    auto relay = asio::co_spawn(w1.ex(), Relay(left, right), asio::use_future);

    const std::string up(100, 'u'), down(200, 'd');
    ASSERT_TRUE(Await(w1.ex(), WriteString(s.a, up)).has_value());
    ASSERT_TRUE(FindCapability<WriteCloser>(s.a.get())->CloseWrite().has_value());
    auto at_b = Await(w2.ex(), ReadAll(s.b));
    EXPECT_EQ(at_b.data, up);
    EXPECT_TRUE(Is(at_b.err, ErrEOF())) << at_b.err.Message();

    ASSERT_TRUE(Await(w2.ex(), WriteString(s.b, down)).has_value());
    (void)s.b->Close();
    auto at_a = Await(w1.ex(), ReadAll(s.a));
    EXPECT_EQ(at_a.data, down);
    EXPECT_TRUE(Is(at_a.err, ErrEOF())) << at_a.err.Message();

    ASSERT_EQ(relay.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    relay.get();
    for (auto& conn : {s.left, s.right}) {
      auto r = Await(w1.ex(), ReadAll(conn));
      EXPECT_TRUE(Is(r.err, ErrClosed())) << r.err.Message();
    }
    if (auto* counted = dynamic_cast<Counting*>(left.get())) {
      EXPECT_EQ(counted->read, up.size());
      EXPECT_EQ(counted->written, down.size());
      auto* counted_right = dynamic_cast<Counting*>(right.get());
      EXPECT_EQ(counted_right->written, up.size());
      EXPECT_EQ(counted_right->read, down.size());
    }
  }
}

TEST(Relay, ResetOnOneSideClosesTheOther) {
  for (bool wrapped : {false, true}) {
    SCOPED_TRACE(wrapped ? "read/write path" : "kernel copy");
    Worker w;
    // b is a raw socket so that it can leave with a reset.
    asio::ip::tcp::acceptor acceptor(w.ex(), {asio::ip::make_address("127.0.0.1"), 0});
    asio::ip::tcp::socket b(w.ex());
    auto right_dial = asio::co_spawn(
        w.ex(), DialTCP(w.ex(), FromEndpoint("tcp", acceptor.local_endpoint())), asio::use_future);
    acceptor.accept(b);
    auto right = right_dial.get();
    ASSERT_TRUE(right.has_value());
    ConnPair inbound = TcpPair(w.ex(), w.ex());
    std::shared_ptr<Conn> left = inbound.server;
    std::shared_ptr<Conn> r = *right;
    if (wrapped) {
      left = MakeOpaque(left);
      r = MakeOpaque(r);
    }
    auto relay = asio::co_spawn(w.ex(), Relay(left, r), asio::use_future);

    asio::post(w.ex(), [&b] {
      b.set_option(asio::socket_base::linger(true, 0));
      b.close();
    });
    auto at_a = Await(w.ex(), ReadAll(inbound.client));
    EXPECT_TRUE(at_a.data.empty());
    EXPECT_FALSE(at_a.err.Ok());
    ASSERT_EQ(relay.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    relay.get();
  }
}

TEST(Relay, ClosesRightOutrightWhenItCannotHalfClose) {
  Worker w;
  auto s = Make(w.ex(), w.ex());
  auto right = std::make_shared<Sealed>(s.right);
  auto relay = asio::co_spawn(w.ex(), Relay(s.left, right), asio::use_future);

  ASSERT_TRUE(Await(w.ex(), WriteString(s.a, "bye")).has_value());
  ASSERT_TRUE(FindCapability<WriteCloser>(s.a.get())->CloseWrite().has_value());
  auto at_b = Await(w.ex(), ReadAll(s.b));
  EXPECT_EQ(at_b.data, "bye");
  // right is gone for good: what b sends now never reaches a.
  (void)Await(w.ex(), WriteString(s.b, "too late"));
  auto at_a = Await(w.ex(), ReadAll(s.a));
  EXPECT_EQ(at_a.data, "");
  ASSERT_EQ(relay.wait_for(std::chrono::seconds(30)), std::future_status::ready);
}

// A source whose first read fails and that can tell its peer so.
class FailingHandshake : public testing::ScriptConn, public HandshakeFailureReporter {
 public:
  FailingHandshake() : ScriptConn({}, Error::New("bad handshake")) {}
  asio::awaitable<Status> HandshakeFailure(Error err) override {
    reported.push_back(err.Message());
    co_return Status{};
  }
  std::vector<std::string> reported;
};

TEST(Copy, ReportsAReadFailureBeforeAnyByteToTheSource) {
  Worker w;
  auto src = std::make_shared<FailingHandshake>();
  auto dst = std::make_shared<testing::ScriptConn>(std::vector<std::string>{});
  auto r = Await(w.ex(), Copy(dst, std::make_shared<Opaque>(src)));
  EXPECT_EQ(r.err.Message(), "bad handshake");
  EXPECT_EQ(src->reported, std::vector<std::string>{"bad handshake"});

  // Once bytes have flowed, a failure is the copy's business alone.
  auto late = std::make_shared<FailingHandshake>();
  auto prefixed = std::make_shared<Opaque>(NewCachedConn(late, {std::byte{'x'}}));
  r = Await(w.ex(), Copy(dst, prefixed));
  EXPECT_EQ(r.bytes, 1u);
  EXPECT_FALSE(r.err.Ok());
  EXPECT_TRUE(late->reported.empty());
}

// The user-space copy's buffer doubles while reads fill it, up to its
// ceiling, keeps its size while reads use a good part of it, and falls back
// to twice a read that used less than an eighth of it.
TEST(Copy, BufferFollowsTheReads) {
  using detail::kFirstCopyBufferSize;
  using detail::kMaxCopyBufferSize;
  using detail::NextCopyBufferSize;
  struct Case {
    size_t size, read, next;
  };
  const Case cases[] = {
      {kFirstCopyBufferSize, kFirstCopyBufferSize, 2 * kFirstCopyBufferSize},
      {kFirstCopyBufferSize, 1, kFirstCopyBufferSize},
      {kFirstCopyBufferSize, 0, kFirstCopyBufferSize},
      {kMaxCopyBufferSize / 2, kMaxCopyBufferSize / 2, kMaxCopyBufferSize},
      {kMaxCopyBufferSize, kMaxCopyBufferSize, kMaxCopyBufferSize},
      {kMaxCopyBufferSize, kMaxCopyBufferSize / 8, kMaxCopyBufferSize},
      {kMaxCopyBufferSize, kMaxCopyBufferSize / 8 - 1, kMaxCopyBufferSize / 4},
      {kMaxCopyBufferSize, 10000, 32 * 1024},
      {kMaxCopyBufferSize, 1, kFirstCopyBufferSize},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(NextCopyBufferSize(c.size, c.read), c.next) << c.size << " after " << c.read;
  }
}

asio::awaitable<Result<size_t>> WriteBursts(std::shared_ptr<Conn> c,
                                            std::vector<std::string> bursts) {
  size_t total = 0;
  for (const auto& b : bursts) {
    auto writing = c->Write(Bytes(b));
    auto w = co_await std::move(writing);
    if (!w) co_return w;
    total += *w;
  }
  co_return total;
}

// Bursts of very different sizes, each read whole before the next is sent,
// move the user-space copy's buffer up and down; they all arrive intact and
// in order.
TEST(Relay, UserSpaceCopyKeepsBurstsOfEverySizeInOrder) {
  Worker w;
  auto s = Make(w.ex(), w.ex());
  auto relay = asio::co_spawn(w.ex(), Relay(MakeOpaque(s.left), MakeOpaque(s.right)),
                              asio::use_future);
  uint32_t x = 1;
  for (size_t n : {size_t(1), size_t(300000), size_t(7), size_t(1) << 20, size_t(5000),
                   size_t(2048), size_t(2049), size_t(262144), size_t(3)}) {
    std::string burst(n, '\0');
    for (auto& ch : burst) {
      x = x * 1103515245u + 12345u;
      ch = char(x >> 24);
    }
    auto writing = asio::co_spawn(w.ex(), WriteBursts(s.a, {burst}), asio::use_future);
    EXPECT_EQ(Await(w.ex(), testing::ReadN(s.b, n)), burst) << n;
    ASSERT_EQ(writing.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    EXPECT_EQ(writing.get().value_or(0), n);
  }
  (void)s.a->Close();
  (void)s.b->Close();
  ASSERT_EQ(relay.wait_for(std::chrono::seconds(30)), std::future_status::ready);
}

// A scripted source that can wait for input without a buffer; it logs each
// wait and the size of each read's buffer. wait_error, when set, fails the
// wait that comes after the script's chunks have run out; at_hand is what it
// answers when asked whether input is already there.
class WaitingScript : public testing::ScriptConn, public ReadWaiter {
 public:
  WaitingScript(std::vector<std::string> chunks, Error wait_error = {}, bool at_hand = false)
      : ScriptConn(chunks),
        left_(chunks.size()),
        wait_error_(std::move(wait_error)),
        at_hand_(at_hand) {}
  asio::awaitable<Status> WaitRead() override {
    log.push_back("wait");
    if (left_ == 0 && wait_error_) co_return lib::runtime::Fail(wait_error_);
    co_return Status{};
  }
  bool InputAtHand() override { return at_hand_; }
  asio::awaitable<Result<size_t>> Read(std::span<std::byte> p) override {
    log.push_back("read " + std::to_string(p.size()));
    if (left_ > 0) --left_;
    auto reading = ScriptConn::Read(p);
    co_return co_await std::move(reading);
  }
  std::vector<std::string> log;

 private:
  size_t left_;
  Error wait_error_;
  bool at_hand_;
};

// A destination that keeps memory between writes; its trims go into the
// source's log, so the order against the waits shows.
class TrimmingScript : public testing::ScriptConn, public IdleTrimmer {
 public:
  explicit TrimmingScript(std::vector<std::string>* log)
      : ScriptConn(std::vector<std::string>{}), log_(log) {}
  void TrimIdle() override { log_->push_back("trim"); }

 private:
  std::vector<std::string>* log_;
};

TEST(Copy, WaitsForInputWithoutABufferWhenNoneIsAtHand) {
  const std::string filling(2048, 'f'), long_read(3000, 'l');
  struct Case {
    const char* name;
    bool at_hand;
    std::vector<std::string> want;
  };
  // A read that filled its buffer is followed at once by the next. After
  // any other read, short or long, the copy asks whether input is at hand:
  // when none is, its buffer goes back, the writer trims, and it waits (so
  // a direction that idles after a bulk transfer holds none of its grown
  // buffers); when some is, the next read follows at once.
  const Case cases[] = {
      {"nothing at hand",
       false,
       {"trim", "wait", "read 2048", "trim", "wait", "read 2048", "read 4096", "trim", "wait",
        "read 4096", "trim", "wait", "read 2048"}},
      {"input at hand", true, {"read 2048", "read 2048", "read 4096", "read 4096", "read 2048"}},
  };
  for (const auto& c : cases) {
    Worker w;
    auto src = std::make_shared<WaitingScript>(
        std::vector<std::string>{"ab", filling, long_read, "cd"}, Error{}, c.at_hand);
    auto dst = std::make_shared<TrimmingScript>(&src->log);
    auto r = Await(w.ex(), Copy(dst, src));
    EXPECT_TRUE(r.err.Ok()) << c.name << ": " << r.err.Message();
    EXPECT_EQ(dst->written, "ab" + filling + long_read + "cd") << c.name;
    EXPECT_EQ(src->log, c.want) << c.name;
  }
}

TEST(Copy, AFailedWaitForInputEndsTheCopyAsAFailedReadWould) {
  Worker w;
  auto timeout = lib::runtime::Errorf("i/o timeout");
  auto src = std::make_shared<WaitingScript>(std::vector<std::string>{"xy"}, timeout);
  auto dst = std::make_shared<testing::ScriptConn>(std::vector<std::string>{});
  auto r = Await(w.ex(), Copy(dst, src));
  EXPECT_EQ(r.bytes, 2u);
  EXPECT_EQ(r.err.Message(), "i/o timeout");
  EXPECT_EQ(src->log, (std::vector<std::string>{"wait", "read 2048", "wait"}));
  EXPECT_EQ(dst->written, "xy");
}

asio::awaitable<void> PeekAt(std::shared_ptr<BufferedConn> c, int64_t n) {
  auto peek = c->Peek(n);
  auto p = co_await std::move(peek);
  EXPECT_EQ(p.bytes.size(), size_t(n));
}

TEST(Relay, PeekedBytesGoFirst) {
  Worker w;
  auto s = Make(w.ex(), w.ex());
  // A front end peeked at the first bytes before handing the connection over.
  ASSERT_TRUE(Await(w.ex(), WriteString(s.a, "peeked:")).has_value());
  auto left = NewBufferedConn(s.left);
  Await(w.ex(), PeekAt(left, 7));
  auto relay = asio::co_spawn(w.ex(), Relay(left, s.right), asio::use_future);
  ASSERT_TRUE(Await(w.ex(), WriteString(s.a, "rest")).has_value());
  ASSERT_TRUE(FindCapability<WriteCloser>(s.a.get())->CloseWrite().has_value());
  EXPECT_EQ(Await(w.ex(), ReadAll(s.b)).data, "peeked:rest");
  // The front end's read buffer is let go once the relay reads past it.
  EXPECT_EQ(left->Reader(), nullptr);
  (void)s.b->Close();
  ASSERT_EQ(relay.wait_for(std::chrono::seconds(30)), std::future_status::ready);
}

}  // namespace
}  // namespace tarvok::common::net

/*
 * Drives both ends of a pipe through coroutines on an io_context and checks the bytes, counts and
 * errors that reads and writes report. Most tests start a background write with WriteInto, which
 * leaves its outcome in a shared WriteRecord, and then run a reader in the foreground with
 * RunTask, which hands back the reader's result while other tasks may stay parked. Between steps
 * they call poll, restart and run by hand, so one thread decides when a pending operation may
 * proceed. The last test instead gives each end its own io_context and thread.
 */
#include "common/net/deadline/pipe.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace tarvok::common::net::deadline {
namespace {

namespace asio = boost::asio;
using lib::runtime::ErrCanceled;
using lib::runtime::ErrClosedPipe;
using lib::runtime::ErrEOF;
using lib::runtime::ErrTimeout;
using namespace std::chrono_literals;

// Only a view: the text must outlive the write it is passed to, because the pipe copies straight
// from these bytes when a reader arrives.
std::span<const std::byte> AsBytes(std::string_view s) {
  return std::as_bytes(std::span(s.data(), s.size()));
}
std::string AsText(std::span<const std::byte> b) {
  return std::string(reinterpret_cast<const char*>(b.data()), b.size());
}

// Runs io until the coroutine is done and returns its result.
template <typename T>
T RunTask(asio::io_context& io, asio::awaitable<T> op) {
  std::optional<T> out;
  asio::co_spawn(io, std::move(op), [&](std::exception_ptr e, T v) {
    if (e) std::rethrow_exception(e);
    out.emplace(std::move(v));
  });
  // Only until this task is done: others may still be waiting.
  io.restart();
  // An io_context that ran out of work in an earlier call stays stopped, and run_one would then
  // return 0 at once with out still empty; the restart above clears that state.
  while (!out && io.run_one() > 0) {
  }
  EXPECT_TRUE(out.has_value());
  return std::move(*out);
}

// Goes to the back of the executor's queue, so handlers that were already ready run before the
// caller resumes.
asio::awaitable<void> Yield() {
  auto ex = co_await asio::this_coro::executor;
  auto turn = asio::post(ex, asio::use_awaitable);
  co_await std::move(turn);
}

// Shared by a WriteInto task and the test that started it. The outcome is filled before done is
// set, and result() may be called only after that, since it dereferences the optional.
struct WriteRecord {
  bool done = false;
  std::optional<Result<size_t>> outcome;
  const Result<size_t>& result() const { return *outcome; }
};

// Takes data by value so that the bytes sit in the coroutine frame until the write has finished;
// the direction's offer is a span over them, and the caller's string may be gone by then.
asio::awaitable<void> WriteInto(std::shared_ptr<Conn> c, std::string data,
                                std::shared_ptr<WriteRecord> rec) {
  auto writing = c->Write(AsBytes(data));
  auto written = co_await std::move(writing);
  rec->outcome.emplace(std::move(written));
  rec->done = true;
}

// Gives each test a fresh pipe. io_ is declared before the ends and is therefore destroyed after
// them, which matters because they hold its executor.
class PipeTest : public ::testing::Test {
 protected:
  asio::io_context io_;
  std::shared_ptr<Conn> a_, b_;
  void SetUp() override { std::tie(a_, b_) = Pipe(io_.get_executor()); }
};

// The offer shrinks from 10 bytes to 6, 2 and 0 as the 4-byte buffer takes 4, 4 and 2; TryRead
// unparks the writer only at 0, so the write must still be pending after the first two reads.
TEST_F(PipeTest, TenBytesReadAsFourFourTwoAndWriteReturnsAfterLastRead) {
  auto rec = std::make_shared<WriteRecord>();
  asio::co_spawn(io_, WriteInto(a_, "0123456789", rec), asio::detached);
  auto reads = RunTask(io_, [](std::shared_ptr<Conn> b,
                           std::shared_ptr<WriteRecord> rec) -> asio::awaitable<std::string> {
    std::string got;
    for (int i = 0; i < 3; ++i) {
      std::byte buf[4];
      auto reading = b->Read(buf);
      auto n = co_await std::move(reading);
      if (!n) co_return "error: " + n.error().Message();
      got += std::to_string(*n) + ":" + AsText(std::span(buf, *n)) + " ";
      // The two turns let a woken writer run to its end. Without them an early return would go
      // unnoticed, and after the third read the write might not yet be recorded as done.
      auto yield = Yield();
      co_await std::move(yield);
      auto yield_again = Yield();
      co_await std::move(yield_again);
      if (i < 2 && rec->done) co_return "write returned early";
    }
    co_return got;
  }(b_, rec));
  EXPECT_EQ(reads, "4:0123 4:4567 2:89 ");
  ASSERT_TRUE(rec->done);
  ASSERT_TRUE(rec->result());
  EXPECT_EQ(*rec->result(), 10u);
}

TEST_F(PipeTest, EmptyWriteWaitsForOneReadThatGetsZeroBytes) {
  auto rec = std::make_shared<WriteRecord>();
  asio::co_spawn(io_, WriteInto(a_, "", rec), asio::detached);
  // Runs the write until it parks. Its offer is empty but offered is true, and that flag, not the
  // byte count, keeps it waiting until a read clears it.
  io_.poll();
  EXPECT_FALSE(rec->done);
  auto n = RunTask(io_, [](std::shared_ptr<Conn> b) -> asio::awaitable<Result<size_t>> {
    std::byte buf[8];
    auto reading = b->Read(buf);
    co_return co_await std::move(reading);
  }(b_));
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 0u);
  ASSERT_TRUE(rec->done);
  EXPECT_EQ(*rec->result(), 0u);
}

TEST_F(PipeTest, WriteWithoutReaderTimesOutAtItsDeadline) {
  ASSERT_TRUE(a_->SetWriteDeadline(DeadlineClock::now() + 50ms));
  // Taken after the deadline was computed, so the measured wait can come out slightly under 50 ms;
  // the check below allows for that with 45 ms.
  auto start = DeadlineClock::now();
  auto n = RunTask(io_, [](std::shared_ptr<Conn> a) -> asio::awaitable<Result<size_t>> {
    auto writing = a->Write(AsBytes("x"));
    co_return co_await std::move(writing);
  }(a_));
  EXPECT_GE(DeadlineClock::now() - start, 45ms);
  ASSERT_FALSE(n);
  // The time-out is wrapped with the operation and network, yet Is must still find ErrTimeout
  // inside it.
  EXPECT_TRUE(Is(n.error(), ErrTimeout()));
  EXPECT_TRUE(n.error().Timeout());
  EXPECT_EQ(n.error().Message(), "write pipe: i/o timeout");
}

TEST_F(PipeTest, ReadDeadlineMovedToThePastWakesReaderAndLosesNothing) {
  ASSERT_TRUE(b_->SetReadDeadline(DeadlineClock::now() + 1h));
  auto out = RunTask(io_, [](std::shared_ptr<Conn> a,
                         std::shared_ptr<Conn> b) -> asio::awaitable<std::string> {
    auto ex = co_await asio::this_coro::executor;
    // Move the deadline from another task while the read waits.
    asio::co_spawn(ex, [](std::shared_ptr<Conn> b) -> asio::awaitable<void> {
      // Yields first so that the outer coroutine can park in Read before the deadline moves. In
      // the other order the read would fail on its first step and the wake-up would go untested.
      auto yield = Yield();
      co_await std::move(yield);
      EXPECT_TRUE(b->SetReadDeadline(kDeadlinePassed));
    }(b), asio::detached);
    std::byte buf[16];
    auto reading = b->Read(buf);
    auto n = co_await std::move(reading);
    if (n) co_return "read succeeded";
    std::string text = n.error().Message() + (n.error().Timeout() ? " (timeout)" : "");
    // A passed deadline fails every later read at once.
    auto b_reading = b->Read(buf);
    auto again = co_await std::move(b_reading);
    if (again || !Is(again.error(), ErrTimeout())) co_return "second read did not time out";
    // Cleared, the next read gets the bytes that are written now.
    EXPECT_TRUE(b->SetReadDeadline(kNoDeadline));
    auto rec = std::make_shared<WriteRecord>();
    asio::co_spawn(ex, WriteInto(a, "late", rec), asio::detached);
    auto late_read = b->Read(buf);
    auto got = co_await std::move(late_read);
    if (!got) co_return "late read failed";
    co_return text + " / " + AsText(std::span(buf, *got));
  }(a_, b_));
  // The first half is the error text saved from the woken read; the second shows that a timed-out
  // read leaves the end usable once the deadline is cleared.
  EXPECT_EQ(out, "read pipe: i/o timeout (timeout) / late");
}

TEST_F(PipeTest, CloseFromEitherSide) {
  for (bool close_a : {true, false}) {
    SCOPED_TRACE(close_a ? "close A" : "close B");
    auto [a, b] = Pipe(io_.get_executor());
    auto& closer = close_a ? a : b;
    auto& other = close_a ? b : a;
    // One read and one write wait on each end while the close arrives.
    auto results = std::make_shared<std::vector<Error>>(4);
    // These records serve writes that start only after the close, so both meet the closed check in
    // their first step; the operations parked when Close runs are the two reads.
    auto rec_closer = std::make_shared<WriteRecord>();
    auto rec_other = std::make_shared<WriteRecord>();
    auto reader = [](std::shared_ptr<Conn> c, std::shared_ptr<std::vector<Error>> r,
                     int slot) -> asio::awaitable<void> {
      std::byte buf[4];
      auto reading = c->Read(buf);
      auto n = co_await std::move(reading);
      (*r)[slot] = n ? Error::New("read succeeded") : n.error();
    };
    asio::co_spawn(io_, reader(closer, results, 0), asio::detached);
    asio::co_spawn(io_, reader(other, results, 1), asio::detached);
    io_.restart();
    io_.poll();
    ASSERT_TRUE(closer->Close());
    io_.restart();
    io_.run();
    // TryRead looks at its own end before the peer's: the closer's read therefore gets
    // ErrClosedPipe, while the other end's read sees a closed peer and gets ErrEOF.
    EXPECT_TRUE(Is((*results)[0], ErrClosedPipe())) << (*results)[0].Message();
    EXPECT_EQ((*results)[0].Message(), "io: read/write on closed pipe");
    EXPECT_TRUE(Is((*results)[1], ErrEOF())) << (*results)[1].Message();

    asio::co_spawn(io_, WriteInto(closer, "x", rec_closer), asio::detached);
    asio::co_spawn(io_, WriteInto(other, "x", rec_other), asio::detached);
    // The previous run returned because no work was left, which stops the context; without this
    // restart the two new writes would never begin.
    io_.restart();
    io_.run();
    ASSERT_TRUE(rec_closer->done && rec_other->done);
    // Writes make no such distinction: either end being closed gives ErrClosedPipe, on both sides.
    EXPECT_TRUE(Is(rec_closer->result().error(), ErrClosedPipe()));
    EXPECT_TRUE(Is(rec_other->result().error(), ErrClosedPipe()));
    EXPECT_EQ(rec_other->result().error().Message(), "io: read/write on closed pipe");

    // Setting a deadline also fails on both ends, even with kNoDeadline, because SetDeadlines
    // checks for a close of either end first.
    for (auto* c : {a.get(), b.get()}) {
      auto st = c->SetDeadline(DeadlineClock::now() + 1s);
      ASSERT_FALSE(st);
      EXPECT_TRUE(Is(st.error(), ErrClosedPipe()));
      EXPECT_FALSE(c->SetReadDeadline(kNoDeadline));
    }
    // Closing an end again succeeds without effect.
    EXPECT_TRUE(closer->Close());
  }
}

// Closing the reading end must reach the writer parked on the other one: Close wakes both
// directions, and the writer's next step then finds its bytes still offered and a closed end.
TEST_F(PipeTest, CloseWakesPendingWriteOnTheOtherEnd) {
  auto rec = std::make_shared<WriteRecord>();
  asio::co_spawn(io_, WriteInto(a_, "pending", rec), asio::detached);
  io_.poll();
  ASSERT_FALSE(rec->done);
  ASSERT_TRUE(b_->Close());
  io_.restart();
  io_.run();
  ASSERT_TRUE(rec->done);
  EXPECT_TRUE(Is(rec->result().error(), ErrClosedPipe()));
}

TEST_F(PipeTest, AddressesArePipe) {
  for (auto* c : {a_.get(), b_.get()}) {
    EXPECT_EQ(c->LocalAddr().Network(), "pipe");
    EXPECT_EQ(c->LocalAddr().String(), "pipe");
    EXPECT_EQ(c->RemoteAddr().Network(), "pipe");
    EXPECT_EQ(c->RemoteAddr().String(), "pipe");
  }
}

TEST_F(PipeTest, CancelledReadTakesNothing) {
  asio::cancellation_signal cancel;
  auto cancelled = std::make_shared<std::optional<Result<size_t>>>();
  // The ends go in as parameters, which are copied into the coroutine frame. Captures would live
  // in the lambda object, which is destroyed at the end of this statement while the read is still
  // parked.
  asio::co_spawn(io_,
                 [](std::shared_ptr<Conn> b,
                    std::shared_ptr<std::optional<Result<size_t>>> out) -> asio::awaitable<void> {
                   std::byte buf[4];
                   auto reading = b->Read(buf);
                   auto got = co_await std::move(reading);
                   out->emplace(std::move(got));
                 }(b_, cancelled),
                 asio::bind_cancellation_slot(cancel.slot(), asio::detached));
  // Lets the read park first, so that the signal interrupts a waiting operation and not one that
  // has yet to start.
  io_.poll();
  // A coroutine started by co_spawn reacts to terminal cancellation by default. ReadStep then
  // takes the parker off the readers list and returns before TryRead, so no bytes can be consumed.
  cancel.emit(asio::cancellation_type::terminal);
  io_.restart();
  io_.run();
  ASSERT_TRUE(cancelled->has_value());
  ASSERT_FALSE(**cancelled);
  EXPECT_TRUE(Is((*cancelled)->error(), ErrCanceled()));

  // A fresh write and read show that the cancelled read left nothing behind: the new reader gets
  // all three bytes.
  auto rec = std::make_shared<WriteRecord>();
  asio::co_spawn(io_, WriteInto(a_, "abc", rec), asio::detached);
  auto got = RunTask(io_, [](std::shared_ptr<Conn> b) -> asio::awaitable<std::string> {
    std::byte buf[8];
    auto reading = b->Read(buf);
    auto n = co_await std::move(reading);
    co_return n ? AsText(std::span(buf, *n)) : n.error().Message();
  }(b_));
  EXPECT_EQ(got, "abc");
}

// Two writers on one end and a reader with a small buffer: each write's bytes
// arrive contiguously.
TEST_F(PipeTest, WritesOnOneEndDoNotInterleave) {
  const std::string x(1000, 'x'), y(1000, 'y');
  auto rx = std::make_shared<WriteRecord>(), ry = std::make_shared<WriteRecord>();
  asio::co_spawn(io_, WriteInto(a_, x, rx), asio::detached);
  asio::co_spawn(io_, WriteInto(a_, y, ry), asio::detached);
  auto got = RunTask(io_, [](std::shared_ptr<Conn> b) -> asio::awaitable<std::string> {
    std::string all;
    // A read takes bytes from one offer only, so 1000 bytes arrive as 142 reads of 7 and one of 6,
    // and no read mixes x with y. The second write stays queued until the first releases the
    // direction.
    while (all.size() < 2000) {
      std::byte buf[7];
      auto reading = b->Read(buf);
      auto n = co_await std::move(reading);
      if (!n) co_return n.error().Message();
      all += AsText(std::span(buf, *n));
    }
    co_return all;
  }(b_));
  // Either write may take hold first; what counts is that the two blocks stay whole.
  EXPECT_TRUE(got == x + y || got == y + x);
  // The final read only wakes the last writer, which may still need a turn to record its result.
  io_.restart();
  io_.run();
  EXPECT_TRUE(rx->done && ry->done);
}

// Casts sideways from Conn to a separate base of the same object, giving null if the connection
// does not offer it. The pointer owns nothing, so c must stay alive while it is used.
ReadWaiter* WaiterOf(const std::shared_ptr<Conn>& c) {
  return dynamic_cast<ReadWaiter*>(c.get());
}

TEST_F(PipeTest, WaitReadBufferHonoursHeadroomAndDeliversInPieces) {
  ASSERT_NE(WaiterOf(b_), nullptr);
  EXPECT_FALSE(WaiterOf(b_)->InitializeReadWaiter({.front_headroom = 16}));
  const std::string data(40000, 'd');
  auto rec = std::make_shared<WriteRecord>();
  asio::co_spawn(io_, WriteInto(a_, data, rec), asio::detached);
  auto pieces = RunTask(io_, [](std::shared_ptr<Conn> b) -> asio::awaitable<std::vector<size_t>> {
    std::vector<size_t> sizes;
    size_t total = 0;
    while (total < 40000) {
      auto waiting = WaiterOf(b)->WaitReadBuffer();
      auto got = co_await std::move(waiting);
      if (!got) co_return sizes;
      EXPECT_EQ(got->Headroom(), 16u);
      sizes.push_back(got->Len());
      total += got->Len();
    }
    co_return sizes;
  }(b_));
  // With mtu 0 the buffer has 32768 bytes, of which 16 are headroom. The first piece thus holds
  // 32752 bytes and the second the remaining 7248.
  EXPECT_EQ(pieces, (std::vector<size_t>{32768 - 16, 40000 - (32768 - 16)}));
  ASSERT_TRUE(rec->done);
  EXPECT_EQ(*rec->result(), 40000u);
}

TEST_F(PipeTest, WaitReadBufferWithMtuKeepsRearRoom) {
  // The buffer is asked for with 4 + 100 + 8 = 112 bytes, leaving room for 100 data bytes, so the
  // first read takes 100 of the 150.
  WaiterOf(b_)->InitializeReadWaiter({.front_headroom = 4, .rear_headroom = 8, .mtu = 100});
  auto rec = std::make_shared<WriteRecord>();
  asio::co_spawn(io_, WriteInto(a_, std::string(150, 'm'), rec), asio::detached);
  auto got = RunTask(io_, [](std::shared_ptr<Conn> b) -> asio::awaitable<Result<buf::Buffer>> {
    auto waiting = WaiterOf(b)->WaitReadBuffer();
    co_return co_await std::move(waiting);
  }(b_));
  ASSERT_TRUE(got);
  EXPECT_EQ(got->Len(), 100u);
  EXPECT_EQ(got->Headroom(), 4u);
  // At least 8, not exactly: storage beyond the requested 112 bytes is also kept behind the data
  // and does not enlarge the read.
  EXPECT_GE(got->TrailerRoom(), 8u);
  EXPECT_FALSE(rec->done);  // 50 bytes are still on offer
  (void)a_->Close();
  // The close has woken the writer, and this run lets its coroutine finish before the fixture is
  // torn down.
  io_.restart();
  io_.run();
}

// A buffer without room for data fails the read, and the writer is neither
// stuck nor robbed: the next read takes its bytes.
TEST_F(PipeTest, WaitReadBufferWithoutRoomReleasesTheWriter) {
  // Headroom of 20000 + 20000 exceeds the default 32768 bytes, so the room for data is 0 and a
  // non-empty chunk is refused before anything is copied.
  WaiterOf(b_)->InitializeReadWaiter({.front_headroom = 20000, .rear_headroom = 20000});
  auto rec = std::make_shared<WriteRecord>();
  asio::co_spawn(io_, WriteInto(a_, "keep me", rec), asio::detached);
  auto failed = RunTask(io_, [](std::shared_ptr<Conn> b) -> asio::awaitable<Result<buf::Buffer>> {
    auto waiting = WaiterOf(b)->WaitReadBuffer();
    co_return co_await std::move(waiting);
  }(b_));
  ASSERT_FALSE(failed);
  EXPECT_TRUE(Is(failed.error(), lib::runtime::ErrShortBuffer()));
  EXPECT_EQ(failed.error().Message(), "read pipe: short buffer");
  EXPECT_FALSE(rec->done);
  // A plain Read ignores the read-wait options and copies into its own buffer, so it can take the
  // 7 bytes that the failed call left on offer.
  auto got = RunTask(io_, [](std::shared_ptr<Conn> b) -> asio::awaitable<std::string> {
    std::byte buf[16];
    auto reading = b->Read(buf);
    auto n = co_await std::move(reading);
    co_return n ? AsText(std::span(buf, *n)) : n.error().Message();
  }(b_));
  EXPECT_EQ(got, "keep me");
  ASSERT_TRUE(rec->done);
  EXPECT_EQ(*rec->result(), 7u);

  // And a writer whose only reader keeps failing can still be ended by a close.
  auto rec2 = std::make_shared<WriteRecord>();
  asio::co_spawn(io_, WriteInto(a_, "again", rec2), asio::detached);
  (void)RunTask(io_, [](std::shared_ptr<Conn> b) -> asio::awaitable<bool> {
    auto waiting = WaiterOf(b)->WaitReadBuffer();
    auto ready = co_await std::move(waiting);
    co_return bool(ready);
  }(b_));
  // The options still leave no room, so the read just above failed as well and "again" is still on
  // offer; only the close ends this write.
  ASSERT_TRUE(b_->Close());
  io_.restart();
  io_.run();
  ASSERT_TRUE(rec2->done);
  EXPECT_TRUE(Is(rec2->result().error(), ErrClosedPipe()));
}

// The ends live on different workers.
TEST(PipeThreads, TransfersAcrossWorkers) {
  asio::io_context wio, rio;
  auto [a, b] = Pipe(wio.get_executor());
  std::string data(256 * 1024, '\0');
  // The pattern makes misplaced chunks visible: bytes 1000 positions apart differ by 70 or 71
  // modulo 256, so a lost, repeated or swapped chunk changes the text.
  for (size_t i = 0; i < data.size(); ++i) data[i] = char(i * 131 + i / 7);
  std::string got;
  Result<size_t> wrote = 0;
  asio::co_spawn(wio, [](std::shared_ptr<Conn> a, std::string data) -> asio::awaitable<Result<size_t>> {
    size_t total = 0;
    // 262144 bytes make 262 writes of 1000 and a last one of 144.
    for (size_t off = 0; off < data.size(); off += 1000) {
      auto writing = a->Write(AsBytes(std::string_view(data).substr(off, 1000)));
      auto n = co_await std::move(writing);

      if (!n) co_return n;
      total += *n;
    }
    // Every write has returned by now, so the reader has taken all the bytes. Closing sooner would
    // lose some, since TryRead reports ErrEOF before it looks at the offer.
    EXPECT_TRUE(a->Close());
    co_return total;
  }(a, data), [&](std::exception_ptr, Result<size_t> r) { wrote = r; });
  asio::co_spawn(rio, [](std::shared_ptr<Conn> b, std::string* out) -> asio::awaitable<void> {
    for (;;) {
      // Larger than a chunk, yet a read still returns at most one write's bytes, so up to 1000
      // here.
      std::byte buf[1500];
      auto reading = b->Read(buf);
      auto n = co_await std::move(reading);
      if (!n) {
        EXPECT_TRUE(Is(n.error(), ErrEOF())) << n.error().Message();
        co_return;
      }
      out->append(AsText(std::span(buf, *n)));
    }
  }(b, &got), asio::detached);
  // Both coroutines were spawned before either context runs, so neither run returns early for lack
  // of work. The reader runs on this thread and ends at ErrEOF.
  std::thread writer([&] { wio.run(); });
  rio.run();
  // wrote is set on the writer's thread, so it may be read only after this join.
  writer.join();
  ASSERT_TRUE(wrote);
  EXPECT_EQ(*wrote, data.size());
  EXPECT_TRUE(got == data);
}

}  // namespace
}  // namespace tarvok::common::net::deadline

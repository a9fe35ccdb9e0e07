/*
 * Exercises the stream wrapper over a real TCP pair, with a counting layer between the wrapper and
 * the socket. The counters show whether a call reached the wrapped connection or was answered by
 * the emulation. Reads run as coroutines on a worker, while the test body moves deadlines, sends
 * from the peer or closes from its own thread. The last test drives PipeDeadline alone, without a
 * connection.
 */
#include "common/net/deadline/conn.h"

#include <atomic>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "common/net/deadline/pipe_deadline.h"
#include "common/net/testing.h"
#include "common/net/wrapper.h"

namespace tarvok::common::net::deadline {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using lib::runtime::ErrClosed;
using lib::runtime::ErrTimeout;
using testing::Await;
using testing::Bytes;
using testing::TcpPair;
using testing::Text;
using testing::Worker;

// Counts what reaches the wrapped connection.
class Probe : public ConnWrapper {
 public:
  using ConnWrapper::ConnWrapper;
  // Not a coroutine, so the count goes up when Read is called and not when the returned awaitable
  // first runs. Background reads are counted as well as direct ones.
  asio::awaitable<Result<size_t>> Read(std::span<std::byte> p) override {
    ++reads;
    return inner_->Read(p);
  }
  Status SetReadDeadline(Deadline t) override {
    ++read_deadlines;
    return inner_->SetReadDeadline(t);
  }
  Status SetWriteDeadline(Deadline t) override {
    ++write_deadlines;
    return inner_->SetWriteDeadline(t);
  }
  Status SetDeadline(Deadline t) override {
    ++deadlines;
    return inner_->SetDeadline(t);
  }
  std::atomic<int> reads{0}, read_deadlines{0}, write_deadlines{0}, deadlines{0};
};

// Runs an empty coroutine on the worker and waits for it. Tests call it after co_spawn, to let the
// spawned coroutine start waiting before they change a deadline or close.
void Barrier(asio::any_io_executor ex) {
  Await(ex, []() -> asio::awaitable<void> { co_return; }());
}

// Turns either outcome into a string: the bytes read, or the error message in angle brackets, so
// that a test can compare both with one EXPECT_EQ.
asio::awaitable<std::string> ReadOnce(std::shared_ptr<Conn> c, size_t n) {
  std::vector<std::byte> buf(n);
  auto reading = c->Read(buf);
  auto r = co_await std::move(reading);
  if (!r) co_return "<" + r.error().Message() + ">";
  co_return Text(std::span(buf).first(*r));
}

asio::awaitable<void> Send(std::shared_ptr<Conn> c, std::string s) {
  auto writing = c->Write(Bytes(s));
  auto wrote = co_await std::move(writing);
  EXPECT_TRUE(wrote.has_value());

}

struct Rig {
  // Declared first and so destroyed last: the connections below use this worker's executor and
  // must go before it.
  Worker w;
  std::shared_ptr<Conn> peer;
  std::shared_ptr<Probe> probe;
  std::shared_ptr<Conn> conn;
  Rig() {
    auto pair = TcpPair(w.ex(), w.ex());
    peer = pair.server;
    // The probe sits between the socket and the wrapper, so it sees just what the wrapper
    // forwards.
    probe = std::make_shared<Probe>(pair.client);
    conn = NewConn(probe);
  }
  std::string Read(size_t n) { return Await(w.ex(), ReadOnce(conn, n)); }
  void PeerSends(std::string s) { Await(w.ex(), Send(peer, std::move(s))); }
};

const std::string kTimeout = "<i/o timeout>";

TEST(DeadlineConn, WithoutDeadlineReadsGoStraightThrough) {
  Rig s;
  s.PeerSends("abc");
  EXPECT_EQ(s.Read(10), "abc");
  s.PeerSends("def");
  EXPECT_EQ(s.Read(10), "def");
  // Two reads by the caller gave two wrapped reads, so nothing was read ahead in the background.
  EXPECT_EQ(s.probe->reads, 2);
  EXPECT_TRUE(s.conn->ReaderReplaceable());
  EXPECT_TRUE(s.conn->WriterReplaceable());
  EXPECT_EQ(s.conn->Upstream(), s.probe.get());
  EXPECT_NE(dynamic_cast<OwnDeadlines*>(s.conn.get()), nullptr);
}

TEST(DeadlineConn, LateDataWaitsForTheNextRead) {
  Rig s;
  ASSERT_TRUE(s.conn->SetReadDeadline(DeadlineClock::now() + 30ms).has_value());
  // Returns the Error itself and not ReadOnce's text, since the checks below need its identity and
  // its Timeout flag. The local buffer dies with this coroutine, so the late bytes must have been
  // stored elsewhere.
  auto r = Await(s.w.ex(), [](std::shared_ptr<Conn> c) -> asio::awaitable<Error> {
    std::byte buf[100];
    auto reading = c->Read(buf);
    auto r = co_await std::move(reading);
    co_return r ? Error() : r.error();
  }(s.conn));
  EXPECT_TRUE(Is(r, ErrTimeout()));
  EXPECT_TRUE(r.Timeout());
  EXPECT_EQ(r.Message(), "i/o timeout");
  // The background read still runs and takes what comes.
  EXPECT_FALSE(s.conn->ReaderReplaceable());
  s.PeerSends(std::string(100, 'x'));
  ASSERT_TRUE(s.conn->SetReadDeadline(kNoDeadline).has_value());
  // A 100-byte result handed out in pieces, without another wrapped read.
  EXPECT_EQ(s.Read(30), std::string(30, 'x'));
  // Asks for 100 but gets the 70 bytes left of the kept result; the read does not wait to fill the
  // buffer.
  EXPECT_EQ(s.Read(100), std::string(70, 'x'));
  EXPECT_EQ(s.probe->reads, 1);
  // With the kept bytes used up and no deadline set, nothing is left in the wrapper that a
  // replaced reader would miss.
  EXPECT_TRUE(s.conn->ReaderReplaceable());
}

TEST(DeadlineConn, PassedDeadlineFailsAtOnce) {
  Rig s;
  ASSERT_TRUE(s.conn->SetReadDeadline(kDeadlinePassed).has_value());
  s.PeerSends("ready");
  // The passed deadline wins although the peer has already sent data, and it goes on failing reads
  // until it is moved. The data is not lost: the read after the new deadline returns it.
  EXPECT_EQ(s.Read(10), kTimeout);
  EXPECT_EQ(s.Read(10), kTimeout);
  ASSERT_TRUE(s.conn->SetReadDeadline(DeadlineClock::now() + 1h).has_value());
  EXPECT_EQ(s.Read(10), "ready");
}

TEST(DeadlineConn, MovingThePendingDeadlineKeepsTheReaderWaiting) {
  Rig s;
  ASSERT_TRUE(s.conn->SetReadDeadline(DeadlineClock::now() + 1h).has_value());
  auto pending = asio::co_spawn(s.w.ex(), ReadOnce(s.conn, 10), asio::use_future);
  Barrier(s.w.ex());
  ASSERT_TRUE(s.conn->SetReadDeadline(DeadlineClock::now() + 2h).has_value());
  Barrier(s.w.ex());
  // A zero wait only polls: a timeout status means that the reader is still waiting after the
  // deadline moved from one hour to two.
  EXPECT_EQ(pending.wait_for(0ms), std::future_status::timeout);
  // Into the past from another thread: the waiting reader gives up now.
  ASSERT_TRUE(s.conn->SetReadDeadline(kDeadlinePassed).has_value());
  EXPECT_EQ(pending.get(), kTimeout);
  s.PeerSends("kept");
  ASSERT_TRUE(s.conn->SetReadDeadline(DeadlineClock::now() + 1h).has_value());
  // The peer sent this after the first reader had given up, and the next read still gets it whole.
  EXPECT_EQ(s.Read(10), "kept");
}

TEST(DeadlineConn, DeadlineDuringDirectReadSwitchesEmulationOff) {
  Rig s;
  auto pending = asio::co_spawn(s.w.ex(), ReadOnce(s.conn, 10), asio::use_future);
  Barrier(s.w.ex());
  // The direct read is blocked in the socket: the deadline goes there.
  ASSERT_TRUE(s.conn->SetReadDeadline(kDeadlinePassed).has_value());
  // One call reached the probe, which shows that the wrapper passed the deadline on instead of
  // keeping it to itself.
  EXPECT_EQ(s.probe->read_deadlines, 1);
  auto r = pending.get();
  // Searches for the text instead of comparing the whole string, because this error comes from the
  // wrapped connection and may carry more than the bare message.
  EXPECT_TRUE(r.find("i/o timeout") != std::string::npos) << r;
  // From now on everything goes to the wrapped connection.
  ASSERT_TRUE(s.conn->SetReadDeadline(kNoDeadline).has_value());
  EXPECT_EQ(s.probe->read_deadlines, 2);
  EXPECT_TRUE(s.conn->ReaderReplaceable());
  s.PeerSends("direct");
  EXPECT_EQ(s.Read(10), "direct");
}

TEST(DeadlineConn, OtherDeadlinesAreForwardedUntouched) {
  Rig s;
  ASSERT_TRUE(s.conn->SetDeadline(DeadlineClock::now() + 1h).has_value());
  ASSERT_TRUE(s.conn->SetWriteDeadline(DeadlineClock::now() + 1h).has_value());
  EXPECT_EQ(s.probe->deadlines, 1);
  EXPECT_EQ(s.probe->write_deadlines, 1);
  // SetDeadline is passed on as one call and is not split into read and write parts, so this
  // counter stays at zero.
  EXPECT_EQ(s.probe->read_deadlines, 0);
  EXPECT_TRUE(s.conn->ReaderReplaceable());  // no emulated read deadline
}

TEST(DeadlineConn, CloseEndsAWaitingReader) {
  Rig s;
  ASSERT_TRUE(s.conn->SetReadDeadline(DeadlineClock::now() + 1h).has_value());
  auto pending = asio::co_spawn(s.w.ex(), ReadOnce(s.conn, 10), asio::use_future);
  Barrier(s.w.ex());
  // Close goes straight to the wrapped connection. The background read there then fails, and its
  // error reaches the waiting reader through the slot, long before the one-hour deadline.
  ASSERT_TRUE(s.conn->Close().has_value());
  auto r = pending.get();
  EXPECT_TRUE(r.find(ErrClosed().Message()) != std::string::npos) << r;
}

TEST(PipeDeadline, WaitersFollowTheDeadline) {
  Worker w;
  auto d = std::make_shared<PipeDeadline>();
  // The deadline object is a parameter and not a capture, so the coroutine frame holds its own
  // shared pointer to it.
  auto wait = [](std::shared_ptr<PipeDeadline> d) -> asio::awaitable<bool> {
    auto waiting = d->Wait();
    co_return co_await std::move(waiting);
  };
  d->Set(DeadlineClock::now() + 1h);
  auto pending = asio::co_spawn(w.ex(), wait(d), asio::use_future);
  Barrier(w.ex());
  // Clearing the deadline must neither wake the waiter nor detach it: the later Set on the same
  // object still has to end this Wait.
  d->Set(kNoDeadline);
  Barrier(w.ex());
  EXPECT_EQ(pending.wait_for(0ms), std::future_status::timeout);
  d->Set(kDeadlinePassed);
  EXPECT_TRUE(pending.get());
  EXPECT_TRUE(d->Passed());
  // A passed deadline stays passed for later waiters.
  EXPECT_TRUE(Await(w.ex(), wait(d)));
}

}  // namespace
}  // namespace tarvok::common::net::deadline

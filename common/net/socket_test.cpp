#include <atomic>
#include <csignal>
#include <future>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/post.hpp>

#include "common/net/rawconn.h"
#include "common/net/read_waiter.h"
#include "common/net/socket.h"
#include "common/net/tcp.h"
#include "common/net/testing.h"

namespace tarvok::common::net {
namespace {

namespace asio = boost::asio;
using lib::runtime::ErrCanceled;
using lib::runtime::ErrClosed;
using lib::runtime::ErrEOF;
using lib::runtime::ErrTimeout;
using testing::Await;
using testing::Bytes;
using testing::ReadAll;
using testing::ReadN;
using testing::TcpPair;
using testing::Worker;

// Lets everything already queued on ex run: a coroutine spawned on ex before
// this call has reached its first real suspension afterwards.
void Barrier(asio::any_io_executor ex) {
  Await(ex, []() -> asio::awaitable<void> { co_return; }());
}

asio::awaitable<Result<size_t>> ReadSome(std::shared_ptr<Conn> c, std::shared_ptr<std::string> out) {
  std::byte buf[256];
  auto reading = c->Read(buf);
  auto r = co_await std::move(reading);
  if (r) out->assign(reinterpret_cast<const char*>(buf), *r);
  co_return r;
}

asio::awaitable<Result<size_t>> WriteString(std::shared_ptr<Conn> c, std::string s) {
  auto writing = c->Write(Bytes(s));
  co_return co_await std::move(writing);

}

asio::awaitable<Result<size_t>> WriteBig(std::shared_ptr<Conn> c, size_t n) {
  std::vector<std::byte> data(n);
  auto writing = c->Write(data);
  co_return co_await std::move(writing);
}

void ExpectTimeout(const Result<size_t>& r) {
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(Is(r.error(), ErrTimeout())) << r.error().Message();
  EXPECT_TRUE(r.error().Timeout());
}

TEST(TcpConn, CarriesBytesBothWaysAndHalfCloses) {
  Worker a, b;
  auto [client, server] = TcpPair(a.ex(), b.ex());
  EXPECT_EQ(client->RemoteAddr(), server->LocalAddr());
  EXPECT_EQ(client->LocalAddr(), server->RemoteAddr());
  EXPECT_EQ(client->LocalAddr().Network(), "tcp");
  EXPECT_EQ(client->LocalAddr().Host(), "127.0.0.1");

  ASSERT_TRUE(Await(a.ex(), WriteString(client, "ping")).has_value());
  ASSERT_NE(FindCapability<WriteCloser>(client.get()), nullptr);
  ASSERT_TRUE(FindCapability<WriteCloser>(client.get())->CloseWrite().has_value());
  auto got = Await(b.ex(), ReadAll(server));
  EXPECT_EQ(got.data, "ping");
  EXPECT_TRUE(Is(got.err, ErrEOF()));
  // The other direction is still open.
  ASSERT_TRUE(Await(b.ex(), WriteString(server, "pong")).has_value());
  EXPECT_EQ(Await(a.ex(), ReadN(client, 4)), "pong");
}

asio::awaitable<Status> WaitForInput(std::shared_ptr<Conn> c) {
  auto* waiter = dynamic_cast<ReadWaiter*>(c.get());
  if (waiter == nullptr) co_return lib::runtime::Fail(lib::runtime::Errorf("no ReadWaiter"));
  auto waiting = waiter->WaitRead();
  co_return co_await std::move(waiting);
}

// Bytes that came while nothing waited on the socket (their readiness event
// taken by the worker with no operation pending) are seen by a later wait for
// input, which leaves them for the read; with nothing there the wait waits
// and ends as a read would; an end of stream is input too.
TEST(TcpConn, WaitForInputSeesBytesThatCameWhileNothingWaited) {
  Worker a, b;
  auto [client, server] = TcpPair(a.ex(), b.ex());
  auto* waiter = dynamic_cast<ReadWaiter*>(client.get());
  ASSERT_NE(waiter, nullptr);
  EXPECT_FALSE(waiter->InputAtHand()) << "nothing was sent yet";
  ASSERT_TRUE(Await(b.ex(), WriteString(server, "x")).has_value());
  // The idle worker takes the readiness event meanwhile.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  Barrier(a.ex());
  EXPECT_TRUE(waiter->InputAtHand()) << "the byte is queued on the socket";
  ASSERT_TRUE(client->SetReadDeadline(DeadlineClock::now() + std::chrono::seconds(5)).has_value());
  auto ready = Await(a.ex(), WaitForInput(client));
  EXPECT_TRUE(ready.has_value()) << ready.error().Message();
  EXPECT_EQ(Await(a.ex(), ReadN(client, 1)), "x");
  EXPECT_FALSE(waiter->InputAtHand()) << "the byte was read";

  ASSERT_TRUE(
      client->SetReadDeadline(DeadlineClock::now() + std::chrono::milliseconds(50)).has_value());
  auto timed = Await(a.ex(), WaitForInput(client));
  ASSERT_FALSE(timed.has_value());
  EXPECT_TRUE(Is(timed.error(), ErrTimeout())) << timed.error().Message();

  ASSERT_TRUE(client->SetReadDeadline(kNoDeadline).has_value());
  (void)server->Close();
  auto ended = Await(a.ex(), WaitForInput(client));
  EXPECT_TRUE(ended.has_value()) << ended.error().Message();
  EXPECT_TRUE(Is(Await(a.ex(), ReadAll(client)).err, ErrEOF()));
}

TEST(TcpConn, MovedReadDeadlineAbortsPendingReadAndLosesNoByte) {
  Worker a, b;
  auto [client, server] = TcpPair(a.ex(), b.ex());

  // A deadline far ahead, then removed, keeps the read waiting.
  ASSERT_TRUE(client->SetReadDeadline(DeadlineClock::now() + std::chrono::hours(1)).has_value());
  auto out = std::make_shared<std::string>();
  auto pending = asio::co_spawn(a.ex(), ReadSome(client, out), asio::use_future);
  Barrier(a.ex());
  ASSERT_TRUE(client->SetReadDeadline(kNoDeadline).has_value());
  Barrier(a.ex());
  EXPECT_EQ(pending.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);

  // Moving it into the past from another thread ends the pending read.
  ASSERT_TRUE(client->SetReadDeadline(kDeadlinePassed).has_value());
  auto r = pending.get();
  ExpectTimeout(r);
  EXPECT_EQ(r.error().Message(), "read tcp " + client->LocalAddr().String() + "->" +
                                     client->RemoteAddr().String() + ": i/o timeout");
  // It stays passed for later reads, even with bytes waiting.
  ASSERT_TRUE(Await(b.ex(), WriteString(server, "late bytes")).has_value());
  ExpectTimeout(Await(a.ex(), ReadSome(client, out)));

  // Moved into the future: the bytes that arrived meanwhile are all there.
  ASSERT_TRUE(client->SetReadDeadline(DeadlineClock::now() + std::chrono::hours(1)).has_value());
  EXPECT_EQ(Await(a.ex(), ReadN(client, 10)), "late bytes");

  // A deadline that passes by itself ends the read as well.
  ASSERT_TRUE(
      client->SetReadDeadline(DeadlineClock::now() + std::chrono::milliseconds(20)).has_value());
  ExpectTimeout(Await(a.ex(), ReadSome(client, out)));
}

TEST(TcpConn, WriteDeadlineEndsBlockedWrite) {
  Worker a, b;
  auto [client, server] = TcpPair(a.ex(), b.ex());
  // Nobody reads the server side, so this write fills every buffer and waits.
  auto pending = asio::co_spawn(a.ex(), WriteBig(client, 64 << 20), asio::use_future);
  Barrier(a.ex());
  EXPECT_EQ(pending.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
  ASSERT_TRUE(client->SetWriteDeadline(kDeadlinePassed).has_value());
  auto r = pending.get();
  ExpectTimeout(r);
  EXPECT_TRUE(r.error().Message().starts_with("write tcp ")) << r.error().Message();
  // The read direction is untouched by the write deadline.
  ASSERT_TRUE(Await(b.ex(), WriteString(server, "ok")).has_value());
  EXPECT_EQ(Await(a.ex(), ReadN(client, 2)), "ok");
}

TEST(TcpConn, CloseFromAnotherThreadFailsPendingReadAndWrite) {
  Worker a, b;
  auto [client, server] = TcpPair(a.ex(), b.ex());
  auto out = std::make_shared<std::string>();
  auto reading = asio::co_spawn(a.ex(), ReadSome(client, out), asio::use_future);
  auto writing = asio::co_spawn(a.ex(), WriteBig(client, 64 << 20), asio::use_future);
  Barrier(a.ex());

  ASSERT_TRUE(client->Close().has_value());
  ASSERT_TRUE(client->Close().has_value());  // idempotent
  for (auto* f : {&reading, &writing}) {
    auto r = f->get();
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(Is(r.error(), ErrClosed())) << r.error().Message();
  }
  auto later = Await(a.ex(), ReadSome(client, out));
  ASSERT_FALSE(later.has_value());
  EXPECT_TRUE(Is(later.error(), ErrClosed()));
  // The peer sees the connection go away.
  auto rest = Await(b.ex(), ReadAll(server));
  EXPECT_FALSE(rest.err.Ok());
}

TEST(TcpConn, CancelledReadLosesNoByte) {
  Worker a, b;
  auto [client, server] = TcpPair(a.ex(), b.ex());
  asio::cancellation_signal cancel;
  auto out = std::make_shared<std::string>();
  auto pending = asio::co_spawn(a.ex(), ReadSome(client, out),
                                asio::bind_cancellation_slot(cancel.slot(), asio::use_future));
  Barrier(a.ex());
  // A cancellation slot is emitted on the executor of the task it belongs to.
  asio::post(a.ex(), [&cancel] { cancel.emit(asio::cancellation_type::terminal); });
  auto r = pending.get();
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(Is(r.error(), ErrCanceled())) << r.error().Message();

  ASSERT_TRUE(Await(b.ex(), WriteString(server, "still here")).has_value());
  EXPECT_EQ(Await(a.ex(), ReadN(client, 10)), "still here");
}

TEST(TcpConn, ReadAndWriteFromAForeignExecutor) {
  // The connection lives on worker a; the task using it runs on worker b.
  Worker a, b;
  auto [client, server] = TcpPair(a.ex(), a.ex());
  ASSERT_TRUE(Await(b.ex(), WriteString(client, "across")).has_value());
  EXPECT_EQ(Await(b.ex(), ReadN(server, 6)), "across");
}

asio::awaitable<std::string> BufferRoundTrip(std::shared_ptr<Conn> from, std::shared_ptr<Conn> to) {
  auto out = buf::Buffer::New(64);
  EXPECT_TRUE(out.Write(Bytes("buffered")).has_value());
  auto writing = from->WriteBuffer(std::move(out));
  auto wrote = co_await std::move(writing);
  EXPECT_TRUE(wrote.has_value());
  auto in = buf::Buffer::New(64);
  in.ReserveHeader(8);
  std::string got;
  while (got.size() < 8) {
    in.Reset();
    in.ReserveHeader(8);
    auto reading = to->ReadBuffer(&in);
    auto read = co_await std::move(reading);
    EXPECT_TRUE(read.has_value());
    EXPECT_EQ(in.Headroom(), 8u);
    got.append(reinterpret_cast<const char*>(in.Bytes().data()), in.Len());
  }
  co_return got;
}

TEST(TcpConn, BufferReadsAndWrites) {
  Worker a;
  auto [client, server] = TcpPair(a.ex(), a.ex());
  EXPECT_EQ(Await(a.ex(), BufferRoundTrip(client, server)), "buffered");
}

// Reads and writes that need no wait run on the descriptor directly; these
// are the outcomes they must keep: every byte in order around a write too big
// for the socket (part at once, the rest through the reactor), a read after a
// wait that takes only part of what came, the end of stream after a wait,
// a passed deadline with room to write, and a reset peer.
asio::awaitable<std::string> WaitThenReadInPieces(std::shared_ptr<Conn> c, size_t piece) {
  std::string out;
  std::vector<std::byte> buf(piece);
  // After a full piece the next read goes without a wait: more is there.
  bool wait = true;
  for (;;) {
    if (wait) {
      auto waiting = WaitForInput(c);
      auto ready = co_await std::move(waiting);
      if (!ready) co_return out + "<wait failed>";
    }
    auto reading = c->Read(buf);
    auto r = co_await std::move(reading);
    if (!r) co_return Is(r.error(), ErrEOF()) ? out + "<eof>" : out + "<" + r.error().Message() + ">";
    out.append(reinterpret_cast<const char*>(buf.data()), *r);
    wait = *r < piece;
  }
}

asio::awaitable<Result<size_t>> WritePattern(std::shared_ptr<Conn> c, size_t n) {
  std::vector<std::byte> data(n);
  for (size_t i = 0; i < n; ++i) data[i] = std::byte(i * 7 + i / 251);
  auto writing = c->Write(data);
  co_return co_await std::move(writing);
}

TEST(TcpConn, OperationsThatNeedNoWaitKeepTheirOutcomes) {
  Worker a, b;
  {
    // 8 MiB is more than the socket buffers hold while the reader catches up.
    auto [client, server] = TcpPair(a.ex(), b.ex());
    constexpr size_t kBig = 8 << 20;
    auto reading = asio::co_spawn(b.ex(), ReadN(server, kBig), asio::use_future);
    auto wrote = Await(a.ex(), WritePattern(client, kBig));
    ASSERT_TRUE(wrote.has_value()) << wrote.error().Message();
    EXPECT_EQ(*wrote, kBig);
    const std::string got = reading.get();
    ASSERT_EQ(got.size(), kBig);
    size_t bad = 0;
    for (size_t i = 0; i < kBig; ++i) bad += got[i] != char(i * 7 + i / 251);
    EXPECT_EQ(bad, 0u);
  }
  for (size_t piece : {3, 4096}) {
    auto [client, server] = TcpPair(a.ex(), a.ex());
    ASSERT_TRUE(Await(a.ex(), WriteString(client, "0123456789")).has_value());
    ASSERT_TRUE(FindCapability<WriteCloser>(client.get())->CloseWrite().has_value());
    EXPECT_EQ(Await(a.ex(), WaitThenReadInPieces(server, piece)), "0123456789<eof>") << piece;
  }
  {
    auto [client, server] = TcpPair(a.ex(), a.ex());
    ASSERT_TRUE(client->SetWriteDeadline(kDeadlinePassed).has_value());
    auto r = Await(a.ex(), WriteString(client, "late"));
    ExpectTimeout(r);
    EXPECT_TRUE(r.error().Message().starts_with("write tcp ")) << r.error().Message();
  }
  {
    // The default action of SIGPIPE ends the process: a write after the
    // connection's own half-close must come back as an error instead.
    auto [client, server] = TcpPair(a.ex(), b.ex());
    ASSERT_TRUE(FindCapability<WriteCloser>(client.get())->CloseWrite().has_value());
    Barrier(a.ex());
    auto* old = std::signal(SIGPIPE, SIG_DFL);
    auto w = Await(a.ex(), WriteString(client, "after the half-close"));
    std::signal(SIGPIPE, old);
    ASSERT_FALSE(w.has_value());
    EXPECT_TRUE(w.error().Message().starts_with("write tcp ")) << w.error().Message();
  }
}

// Writes that never wait still give way to the worker's other work now and
// then: a connection that always has room must not hold its worker.
asio::awaitable<int> WritesUntilOthersRan(std::shared_ptr<Conn> c, std::shared_ptr<std::atomic<bool>> ran,
                                          int n) {
  std::byte b[8]{};
  for (int i = 0; i < n; ++i) {
    auto writing = c->Write(b);
    auto w = co_await std::move(writing);
    if (!w) co_return -1;
    if (ran->load()) co_return i;
  }
  co_return n;
}

TEST(TcpConn, WritesThatNeverWaitLetOtherWorkRun) {
  Worker a;
  auto [client, server] = TcpPair(a.ex(), a.ex());
  auto ran = std::make_shared<std::atomic<bool>>(false);
  // 1000 writes of 8 bytes fit the socket's buffer: none has to wait.
  auto writing = asio::co_spawn(a.ex(), WritesUntilOthersRan(client, ran, 1000), asio::use_future);
  asio::post(a.ex(), [ran] { ran->store(true); });
  const int at = writing.get();
  EXPECT_GE(at, 0);
  EXPECT_LT(at, 100) << "the other task ran only after the writer had finished";
}

TEST(TcpDial, ReportsRefusedConnection) {
  Worker a;
  // A port that was just free is almost surely still closed.
  auto ln = ListenTCP(a.ex(), Address::IP("tcp", "127.0.0.1", 0));
  ASSERT_TRUE(ln.has_value());
  auto addr = (*ln)->Addr();
  (void)(*ln)->Close();
  Barrier(a.ex());
  auto r = Await(a.ex(), DialTCP(a.ex(), addr));
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().Message().starts_with("dial tcp " + addr.String() + ": "))
      << r.error().Message();
  auto bad = Await(a.ex(), DialTCP(a.ex(), Address::Domain("tcp", "example.com", 80)));
  EXPECT_FALSE(bad.has_value());
}

// An accepted connection reports the ends the dialling side sees, whether
// the listener is bound to one address (taken from the listener) or to a
// wildcard (asked of the socket).
TEST(TcpListener, AcceptedConnectionsReportBothEnds) {
  struct Case {
    const char* listen;
    const char* dial;
  };
  for (const Case& c : {Case{"127.0.0.1", "127.0.0.1"}, Case{"127.0.0.2", "127.0.0.2"},
                        Case{"0.0.0.0", "127.0.0.3"}, Case{"::1", "::1"}, Case{"::", "127.0.0.4"}}) {
    SCOPED_TRACE(c.listen);
    Worker a;
    auto ln = ListenTCP(a.ex(), Address::IP("tcp", c.listen, 0));
    if (!ln && std::string_view(c.listen).find(':') != std::string_view::npos) continue;  // no IPv6
    ASSERT_TRUE(ln.has_value()) << ln.error().Message();
    auto accepted = asio::co_spawn(a.ex(), (*ln)->Accept(), asio::use_future);
    auto client = Await(a.ex(), DialTCP(a.ex(), Address::IP("tcp", c.dial, (*ln)->Addr().Port())));
    ASSERT_TRUE(client.has_value()) << client.error().Message();
    auto server = accepted.get();
    ASSERT_TRUE(server.has_value()) << server.error().Message();
    EXPECT_EQ((*server)->LocalAddr(), (*client)->RemoteAddr());
    EXPECT_EQ((*server)->RemoteAddr(), (*client)->LocalAddr());
    EXPECT_EQ((*server)->LocalAddr().Host(), c.dial);
    (void)(*client)->Close();
    (void)(*server)->Close();
    (void)(*ln)->Close();
  }
}

TEST(TcpListener, CloseFailsPendingAccept) {
  Worker a;
  auto ln = ListenTCP(a.ex(), Address::IP("tcp", "127.0.0.1", 0));
  ASSERT_TRUE(ln.has_value());
  auto pending = asio::co_spawn(a.ex(), (*ln)->Accept(), asio::use_future);
  Barrier(a.ex());
  ASSERT_TRUE((*ln)->Close().has_value());
  auto r = pending.get();
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(Is(r.error(), ErrClosed())) << r.error().Message();
}

TEST(TcpListener, CancelledAcceptLeavesTheListenerUsable) {
  Worker a, b;
  auto ln = *ListenTCP(a.ex(), Address::IP("tcp", "127.0.0.1", 0));
  asio::cancellation_signal cancel;
  auto pending = asio::co_spawn(b.ex(), ln->Accept(),
                                asio::bind_cancellation_slot(cancel.slot(), asio::use_future));
  Barrier(b.ex());
  Barrier(a.ex());
  asio::post(b.ex(), [&cancel] { cancel.emit(asio::cancellation_type::terminal); });
  auto r = pending.get();
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(Is(r.error(), ErrCanceled())) << r.error().Message();
  auto accepted = asio::co_spawn(a.ex(), ln->Accept(), asio::use_future);
  auto client = Await(b.ex(), DialTCP(b.ex(), ln->Addr()));
  EXPECT_TRUE(client.has_value());
  EXPECT_TRUE(accepted.get().has_value());
}

asio::awaitable<Result<PacketInfo>> ReadPacket(std::shared_ptr<PacketConn> c,
                                               std::shared_ptr<std::string> out, size_t cap) {
  std::vector<std::byte> buf(cap);
  auto reading = c->ReadFrom(buf);
  auto r = co_await std::move(reading);
  if (r) out->assign(reinterpret_cast<const char*>(buf.data()), r->size);
  co_return r;
}

asio::awaitable<Result<size_t>> SendPacket(std::shared_ptr<PacketConn> c, std::string s,
                                           Address to) {
  auto sending = c->WriteTo(Bytes(s), to);
  co_return co_await std::move(sending);

}

TEST(SocketConn, HandsOutItsDescriptorUntilClosed) {
  Worker a;
  auto u = *ListenUDP(a.ex(), Address::IP("udp", "127.0.0.1", 0));
  auto [client, server] = TcpPair(a.ex(), a.ex());
  for (Endpoint* e : {static_cast<Endpoint*>(u.get()), static_cast<Endpoint*>(client.get())}) {
    auto* accessor = dynamic_cast<RawConnAccessor*>(e);
    ASSERT_NE(accessor, nullptr);
    auto raw = accessor->SyscallConn();
    ASSERT_TRUE(raw.has_value());
    int seen = -1;
    ASSERT_TRUE((*raw)->Control([&seen](int fd) { seen = fd; }).has_value());
    EXPECT_GE(seen, 0);
    ASSERT_TRUE(e->Close().has_value());
    Barrier(a.ex());
    auto after = (*raw)->Control([](int) { ADD_FAILURE() << "ran on a closed socket"; });
    ASSERT_FALSE(after.has_value());
    EXPECT_TRUE(Is(after.error(), ErrClosed()));
  }
}

TEST(UdpConn, DatagramsDeadlinesAndClose) {
  Worker a;
  auto x = ListenUDP(a.ex(), Address::IP("udp", "127.0.0.1", 0));
  auto y = ListenUDP(a.ex(), Address::IP("udp", "127.0.0.1", 0));
  ASSERT_TRUE(x.has_value() && y.has_value());
  auto out = std::make_shared<std::string>();

  ASSERT_TRUE(Await(a.ex(), SendPacket(*x, "datagram", (*y)->LocalAddr())).has_value());
  auto r = Await(a.ex(), ReadPacket(*y, out, 4));
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*out, "data");  // cut to the buffer, the rest is gone
  EXPECT_EQ(r->from, (*x)->LocalAddr());

  ASSERT_TRUE((*y)->SetReadDeadline(kDeadlinePassed).has_value());
  auto t = Await(a.ex(), ReadPacket(*y, out, 64));
  ASSERT_FALSE(t.has_value());
  EXPECT_TRUE(Is(t.error(), ErrTimeout()));
  ASSERT_TRUE((*y)->SetReadDeadline(kNoDeadline).has_value());

  auto pending = asio::co_spawn(a.ex(), ReadPacket(*y, out, 64), asio::use_future);
  Barrier(a.ex());
  ASSERT_TRUE((*y)->Close().has_value());
  auto c = pending.get();
  ASSERT_FALSE(c.has_value());
  EXPECT_TRUE(Is(c.error(), ErrClosed()));

  auto domain = Await(a.ex(), SendPacket(*x, "x", Address::Domain("udp", "example.com", 53)));
  EXPECT_FALSE(domain.has_value());
}

// A listening UDP socket closed while its worker is busy frees its port as
// Close returns: a changed inbound binds the port again at once.
TEST(UdpConn, PortFreeAsSoonAsCloseReturns) {
  Worker a;
  uint16_t port = 0;
  {
    auto probe = ListenUDP(a.ex(), Address::IP("udp", "127.0.0.1", 0));
    ASSERT_TRUE(probe.has_value());
    port = (*probe)->LocalAddr().Port();
    ASSERT_TRUE((*probe)->Close().has_value());
    Barrier(a.ex());
  }
  auto x = ListenUDP(a.ex(), Address::IP("udp", "127.0.0.1", port));
  ASSERT_TRUE(x.has_value());
  auto pending = asio::co_spawn(a.ex(), ReadPacket(*x, std::make_shared<std::string>(), 64), asio::use_future);
  Barrier(a.ex());
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  asio::post(a.ex(), [released] { released.wait(); });
  const auto addr = (*x)->LocalAddr();
  ASSERT_TRUE((*x)->Close().has_value());
  auto again = ListenUDP(a.ex(), addr);
  EXPECT_TRUE(again.has_value()) << again.error().Message();
  release.set_value();
  auto c = pending.get();
  ASSERT_FALSE(c.has_value());
  EXPECT_TRUE(Is(c.error(), ErrClosed()));
  if (again) (void)(*again)->Close();
}

}  // namespace
}  // namespace tarvok::common::net

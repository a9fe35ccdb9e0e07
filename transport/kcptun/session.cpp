/*
 * Turns datagrams into a reliable byte stream by running a KCP engine behind the Conn interface.
 * Feed passes incoming datagrams through the link into the engine, and Read takes the ordered
 * bytes out. Write queues bytes in the engine, whose packets are sealed into outgoing_, and the
 * Drive coroutine sends them and keeps the engine's timers. The engine, the link, the queue and
 * the close state share mu_, which is released before each suspension. Three parkers wake the
 * reader, the writer and the driver when that state changes.
 */
#include "transport/kcptun/session.h"

#include <chrono>
#include <mutex>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/net/deadline/parker.h"
#include "lib/runtime/runtime.h"

namespace tarvok::transport::kcptun {
namespace {

using common::net::Deadline;
using common::net::kNoDeadline;
using common::net::detail::Parker;
using common::net::detail::WakeReason;
using lib::runtime::Error;
using lib::runtime::ErrCanceled;
using lib::runtime::ErrClosed;
using lib::runtime::ErrTimeout;
using lib::runtime::Fail;
using lib::runtime::Result;
using lib::runtime::Status;

// Largest datagram we read; KCP MTUs stay below it.
constexpr size_t kMaxDatagram = 65536;

class Session final : public KcpSession, public std::enable_shared_from_this<Session> {
 public:
  Session(std::shared_ptr<PacketConn> pc, Address remote, lib::kcp::DatagramLink link, SessionOptions o)
      : pc_(std::move(pc)),
        remote_(std::move(remote)),
        link_(std::move(link)),
        kcp_(o.conv, WithReserved(o.kcp, link_.Reserved())),
        ack_nodelay_(o.ack_nodelay),
        own_(o.own_socket),
        start_(std::chrono::steady_clock::now()),
        reader_(Parker::Make()),
        writer_(Parker::Make()),
        driver_(Parker::Make()) {}

  // Tells the engine how much the link reserves. The constructor asks link_ for this while
  // building kcp_, so link_ must stay declared before kcp_.
  static lib::kcp::Settings WithReserved(lib::kcp::Settings s, size_t reserved) {
    s.reserved = static_cast<uint32_t>(reserved);
    return s;
  }

  // Needs an owning shared_ptr, so it can't run from the constructor. ReadSocket starts only for a
  // socket of the session's own; otherwise datagrams have to come in through Feed.
  void Run() {
    auto self = shared_from_this();
    lib::runtime::Spawn(pc_->Executor(), Drive(self));
    if (own_) lib::runtime::Spawn(pc_->Executor(), ReadSocket(self));
  }

  void Feed(std::span<uint8_t> datagram) override {
    std::lock_guard lock(mu_);
    if (closed_) return;
    uint32_t now = Now();
    bool any = false;
    // One datagram may yield several packets or none. |= still runs Input for each of them, and
    // the wake-ups below are skipped if none was accepted.
    for (auto& p : link_.Open(datagram)) any |= kcp_.Input(p.bytes, now, p.regular);
    if (!any) return;
    if (ack_nodelay_ && kcp_.HasPendingAcks()) {
      // Puts the acknowledgements into the queue now instead of at the next update; the driver,
      // woken below, sends them.
      kcp_.Flush(now, true);
      Collect();
    }
    reader_->Unpark();
    writer_->Unpark();
    driver_->Unpark();
  }

  bool IsClosed() const override {
    std::lock_guard lock(mu_);
    return closed_;
  }

  boost::asio::awaitable<Result<size_t>> Read(std::span<std::byte> buf) override {
    for (;;) {
      Deadline deadline;
      {
        std::lock_guard lock(mu_);
        // Checked before closed_, so bytes that arrived before the close can still be read after
        // it.
        if (kcp_.Readable() > 0 && !buf.empty()) {
          size_t n = kcp_.Recv(std::span<uint8_t>(reinterpret_cast<uint8_t*>(buf.data()), buf.size()));
          driver_->Unpark();  // a reopened window is announced
          co_return n;
        }
        if (closed_) co_return Fail(close_error_);
        // Read again in each round, as SetReadDeadline wakes a parked reader to make it take up
        // the new time.
        deadline = read_deadline_;
        if (deadline != kNoDeadline && deadline <= std::chrono::steady_clock::now()) co_return Fail(ErrTimeout());
      }
      auto wait = reader_->Park(deadline);
      auto why = co_await std::move(wait);
      if (why == WakeReason::kCanceled) co_return Fail(ErrCanceled());
    }
  }

  boost::asio::awaitable<Result<size_t>> Write(std::span<const std::byte> buf) override {
    std::span<const uint8_t> data(reinterpret_cast<const uint8_t*>(buf.data()), buf.size());
    size_t done = 0;
    while (done < data.size()) {
      Deadline deadline;
      {
        std::lock_guard lock(mu_);
        if (closed_) co_return Fail(close_error_);
        // Room for two windows of segments queued: beyond that the writer waits.
        size_t limit = 2 * kcp_.SndWnd();
        if (kcp_.WaitSnd() < limit) {
          // Whole free segments times the segment payload. With a send window of 128 the limit is
          // 256; if 250 segments wait, there is room for 6 * Mss() bytes, and the rest of buf goes
          // in on later rounds.
          size_t room = (limit - kcp_.WaitSnd()) * kcp_.Mss();
          size_t n = std::min(room, data.size() - done);
          kcp_.Send(data.subspan(done, n));
          done += n;
          // Hands the new data to the queue at once; the driver only has to send it.
          kcp_.Flush(Now());
          Collect();
          driver_->Unpark();
          continue;
        }
        deadline = write_deadline_;
        if (deadline != kNoDeadline && deadline <= std::chrono::steady_clock::now()) co_return Fail(ErrTimeout());
      }
      auto wait = writer_->Park(deadline);
      auto why = co_await std::move(wait);
      if (why == WakeReason::kCanceled) co_return Fail(ErrCanceled());
    }
    co_return done;
  }

  Status Close() override {
    CloseWith(ErrClosed());
    return {};
  }
  Address LocalAddr() const override { return pc_->LocalAddr(); }
  Address RemoteAddr() const override { return remote_; }
  // The wake-up makes a pending Read look at the new deadline; without it the reader would sleep
  // until the old one.
  Status SetReadDeadline(Deadline t) override {
    {
      std::lock_guard lock(mu_);
      read_deadline_ = t;
    }
    reader_->Unpark();
    return {};
  }
  Status SetWriteDeadline(Deadline t) override {
    {
      std::lock_guard lock(mu_);
      write_deadline_ = t;
    }
    writer_->Unpark();
    return {};
  }
  boost::asio::any_io_executor Executor() const override { return pc_->Executor(); }

 private:
  // Milliseconds since start_. Drive adds the engine's times to start_ again to get a point on the
  // steady clock.
  uint32_t Now() const {
    return static_cast<uint32_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start_).count());
  }

  // Moves the engine's packets through the link into the send queue. Under mu_.
  void Collect() {
    for (auto& p : kcp_.TakeOutput()) link_.Seal(std::move(p), outgoing_);
  }

  // The first caller decides the error that later reads and writes report; further calls do
  // nothing. Closing an owned socket makes ReadSocket fail, and its own call then ends here.
  void CloseWith(Error err) {
    {
      std::lock_guard lock(mu_);
      if (closed_) return;
      closed_ = true;
      close_error_ = std::move(err);
    }
    reader_->Unpark();
    writer_->Unpark();
    driver_->Unpark();
    if (own_) (void)pc_->Close();
  }

  static boost::asio::awaitable<void> Drive(std::shared_ptr<Session> self) {
    for (;;) {
      std::vector<std::vector<uint8_t>> out;
      Deadline next;
      bool dead = false;
      {
        std::lock_guard lock(self->mu_);
        if (self->closed_) co_return;
        uint32_t now = self->Now();
        self->kcp_.Update(now);
        self->Collect();
        // Takes the queue out under the lock and sends it after the unlock, since a mutex must not
        // be held across co_await. Packets queued meanwhile wait for the next round.
        out.swap(self->outgoing_);
        dead = self->kcp_.Dead();
        uint32_t at = self->kcp_.Check(now);
        next = self->start_ + std::chrono::milliseconds(at);
        // The same limit as in Write: the writer is woken only when it will find room.
        if (self->kcp_.WaitSnd() < 2 * self->kcp_.SndWnd()) self->writer_->Unpark();
      }
      for (auto& d : out) {
        auto send = self->pc_->WriteTo(std::as_bytes(std::span<const uint8_t>(d)), self->remote_);
        auto sent = co_await std::move(send);
        // A failed send ends the session with that error; the remaining datagrams of out are
        // dropped.
        if (!sent) {
          self->CloseWith(sent.error());
          co_return;
        }
      }
      if (dead) {
        self->CloseWith(Error::New("kcp: link dead: no acknowledgement after repeated retransmissions"));
        co_return;
      }
      // Sleeps until the engine's next due time, or less if Feed, Read, Write or a close wakes it.
      auto wait = self->driver_->Park(next);
      co_await std::move(wait);
    }
  }

  static boost::asio::awaitable<void> ReadSocket(std::shared_ptr<Session> self) {
    std::vector<std::byte> buf(kMaxDatagram);
    for (;;) {
      auto read = self->pc_->ReadFrom(buf);
      auto got = co_await std::move(read);
      if (!got) {
        self->CloseWith(got.error());
        co_return;
      }
      // With the session closed there is nobody left to feed, so the loop ends and gives up its
      // reference.
      if (self->IsClosed()) co_return;
      self->Feed(std::span<uint8_t>(reinterpret_cast<uint8_t*>(buf.data()), got->size));
    }
  }

  std::shared_ptr<PacketConn> pc_;
  Address remote_;
  mutable std::mutex mu_;
  lib::kcp::DatagramLink link_;
  lib::kcp::Kcp kcp_;
  bool ack_nodelay_, own_;
  std::chrono::steady_clock::time_point start_;
  std::shared_ptr<Parker> reader_, writer_, driver_;
  std::vector<std::vector<uint8_t>> outgoing_;
  bool closed_ = false;
  Error close_error_;
  Deadline read_deadline_{}, write_deadline_{};
};

}  // namespace

std::shared_ptr<KcpSession> KcpSession::Start(std::shared_ptr<PacketConn> pc, Address remote,
                                              lib::kcp::DatagramLink link, SessionOptions options) {
  auto s = std::make_shared<Session>(std::move(pc), std::move(remote), std::move(link), std::move(options));
  s->Run();
  return s;
}

}  // namespace tarvok::transport::kcptun

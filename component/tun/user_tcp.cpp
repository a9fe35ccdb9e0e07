// The "gvisor" TCP path: our own TCP (lib/netstack) terminates every
// connection to any destination in user space; each becomes a Conn for the
// inbound. Endpoint state is guarded by a per-flow mutex, since the inbound
// may use its Conn from any worker; timers and output run on the stack's
// executor.
#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <random>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/net/deadline/parker.h"
#include "component/tun/stack_internal.h"
#include "lib/netstack/tcp.h"
#include "lib/runtime/runtime.h"

namespace tarvok::component::tun::detail {

namespace {

namespace asio = boost::asio;
namespace ns = lib::netstack;
using common::net::Address;
using common::net::Deadline;
using common::net::detail::Parker;
using common::net::detail::WakeReason;
using lib::runtime::Error;
using lib::runtime::Fail;
using Clock = std::chrono::steady_clock;

// Bounds the memory that flows can take. A SYN that arrives while the table holds this many is
// answered with a reset.
constexpr size_t kMaxFlows = 65536;

// The stack's time is the steady clock's time since its epoch, so Flush can turn an endpoint
// deadline straight back into a Clock time point.
ns::Time Now() { return std::chrono::duration_cast<ns::Time>(Clock::now().time_since_epoch()); }

// Allocated once and never freed, so the reference stays valid for coroutines still running during
// exit.
const Error& ErrReset() {
  static const Error& e = *new Error(Error::FromErrno(ECONNRESET));
  return e;
}

// One TCP connection, shared by the flow table and its FlowConn. Both change the endpoint under
// mu_ and then get Flush to run, which sends the resulting packets and wakes waiters. The object
// lives until the table, the Conn and any pending handler have all let go of it.
class Flow : public std::enable_shared_from_this<Flow> {
 public:
  Flow(const StackContext& ctx, ns::TcpEndpoint ep)
      : ctx_(ctx), ep_(std::move(ep)), timer_(ctx.ex), read_(Parker::Make()), write_(Parker::Make()) {}

  // On the stack's executor.
  void Input(const ns::TCPSegment& seg) {
    {
      // The lock ends with this block because Flush takes mu_ again, and a std::mutex may not be
      // locked twice by one thread.
      std::lock_guard lock(mu_);
      ep_.Input(seg, Now());
    }
    Flush();
  }

  // Sends what the endpoint has, re-arms its timer and wakes the Conn's
  // waiters. Posted to the stack's executor when called elsewhere.
  void Kick() {
    // The captured pointer keeps the flow alive until the handler runs, even if the table and the
    // Conn drop it first. Posting also lets callers use Kick while they hold mu_.
    auto self = shared_from_this();
    asio::post(ctx_.ex, [self] { self->Flush(); });
  }

  // Must run on the stack's executor: timer_ and armed_ are used here without mu_. Output and the
  // next deadline are taken in one locked step, and the packets are written after the lock is
  // released.
  void Flush() {
    std::vector<std::vector<uint8_t>> out;
    std::optional<ns::Time> next;
    {
      std::lock_guard lock(mu_);
      out = ep_.TakeOutput(Now());
      next = ep_.NextTimer();
    }
    for (const auto& p : out) (void)ctx_.output->Write(p);
    // Both sides are woken on every flush, whether or not anything changed for them. Read and
    // Write therefore loop and test the endpoint again after each wake.
    read_->Unpark();
    write_->Unpark();
    if (!next) {
      timer_.cancel();
      armed_.reset();
      return;
    }
    // A wait for this same deadline is already pending. Setting the expiry again would cancel it
    // and start another for nothing.
    if (armed_ && *armed_ == *next) return;
    armed_ = next;
    timer_.expires_at(Clock::time_point(std::chrono::duration_cast<Clock::duration>(*next)));
    auto self = shared_from_this();
    timer_.async_wait([self, at = *next](boost::system::error_code ec) {
      // Cancelling cannot recall a handler that is already queued with success, so armed_ is
      // compared too: if the timer was moved from 500 to 700 meanwhile, the handler for 500 stops
      // here.
      if (ec || self->armed_ != at) return;
      self->armed_.reset();
      {
        std::lock_guard lock(self->mu_);
        self->ep_.OnTimer(Now());
      }
      self->Flush();
    });
  }

  bool Done() {
    std::lock_guard lock(mu_);
    return ep_.Done();
  }
  // Resets the connection and sends the result at once, without a post. Like Flush, it belongs on
  // the stack's executor.
  void Abort() {
    {
      std::lock_guard lock(mu_);
      ep_.Abort();
    }
    Flush();
  }

  StackContext ctx_;
  // Guards ep_ against the executor and the Conn's callers. The atomics below can be read and set
  // without it.
  std::mutex mu_;
  ns::TcpEndpoint ep_;
  asio::steady_timer timer_;
  // The deadline of the wait now pending, or empty when there is none.
  std::optional<ns::Time> armed_;
  std::shared_ptr<Parker> read_;
  std::shared_ptr<Parker> write_;
  // Deadlines are kept as raw clock ticks so that a setter on another thread can change them while
  // a Read or Write is in progress.
  std::atomic<int64_t> read_deadline_{0};
  std::atomic<int64_t> write_deadline_{0};
  std::atomic<bool> closed_{false};
  // Set once the endpoint has accepted a byte from the inbound. Close uses it to choose between an
  // orderly end and a reset.
  std::atomic<bool> wrote_{false};
};

Deadline Load(const std::atomic<int64_t>& v) { return Deadline(Deadline::duration(v.load())); }

class FlowConn final : public common::net::Conn, public common::net::WriteCloser, public common::net::OwnDeadlines {
 public:
  explicit FlowConn(std::shared_ptr<Flow> f) : f_(std::move(f)) {}
  ~FlowConn() override { (void)Close(); }

  asio::awaitable<Result<size_t>> Read(std::span<std::byte> buf) override {
    // An empty buffer must return here, since a read of 0 bytes further down means that nothing is
    // available and would park.
    if (buf.empty()) co_return 0;
    for (;;) {
      {
        std::lock_guard lock(f_->mu_);
        auto& ep = f_->ep_;
        // Data is tried before any state test, so bytes received before a reset, an end of stream
        // or a local Close are still delivered first.
        const size_t n = ep.Read(std::span(reinterpret_cast<uint8_t*>(buf.data()), buf.size()));
        if (n > 0) {
          f_->Kick();
          co_return n;
        }
        if (f_->closed_.load()) co_return Fail(lib::runtime::ErrClosed());
        if (ep.Reset()) co_return Fail(ErrReset());
        if (ep.ReadClosed() || ep.Done()) co_return Fail(lib::runtime::ErrEOF());
      }
      const Deadline d = Load(f_->read_deadline_);
      // An expired deadline is reported only here: a timed-out Park goes round the loop once more,
      // so data that came in meanwhile wins over the timeout.
      if (d != common::net::kNoDeadline && d <= Clock::now()) co_return Fail(lib::runtime::ErrTimeout());
      auto parked = f_->read_->Park(d);
      const WakeReason why = co_await std::move(parked);
      if (why == WakeReason::kCanceled) co_return Fail(lib::runtime::ErrCanceled());
    }
  }

  // Returns success only when the whole buffer was accepted by the endpoint. If it takes 60 of 100
  // bytes, done is 60, the coroutine parks, and the next pass offers the remaining 40.
  asio::awaitable<Result<size_t>> Write(std::span<const std::byte> buf) override {
    size_t done = 0;
    while (done < buf.size()) {
      {
        std::lock_guard lock(f_->mu_);
        auto& ep = f_->ep_;
        if (f_->closed_.load()) co_return Fail(lib::runtime::ErrClosed());
        if (ep.Reset()) co_return Fail(ErrReset());
        if (ep.WriteClosed()) co_return Fail(Error::FromErrno(EPIPE));
        done += ep.Write(std::span(reinterpret_cast<const uint8_t*>(buf.data()) + done, buf.size() - done));
      }
      if (done > 0) f_->wrote_.store(true);
      f_->Kick();
      if (done == buf.size()) break;
      const Deadline d = Load(f_->write_deadline_);
      if (d != common::net::kNoDeadline && d <= Clock::now()) co_return Fail(lib::runtime::ErrTimeout());
      auto parked = f_->write_->Park(d);
      const WakeReason why = co_await std::move(parked);
      if (why == WakeReason::kCanceled) co_return Fail(lib::runtime::ErrCanceled());
    }
    co_return done;
  }

  Status CloseWrite() override {
    {
      std::lock_guard lock(f_->mu_);
      f_->ep_.Shutdown(Now());
    }
    f_->Kick();
    return {};
  }

  Status Close() override {
    // The exchange lets only the first caller through, so the explicit Close in Serve and the one
    // in the destructor can both run.
    if (f_->closed_.exchange(true)) return {};
    {
      std::lock_guard lock(f_->mu_);
      // A connection closed before it answered a single byte is one whose
      // dial failed (or was refused by a rule): the client gets a reset, as
      // from a refused connection, instead of an empty reply.
      if (f_->wrote_.load()) {
        f_->ep_.Close(Now());
      } else {
        f_->ep_.Abort();
      }
    }
    f_->Kick();
    // Parked calls are woken directly so that they see closed_ without waiting for the posted
    // Flush.
    f_->read_->Unpark();
    f_->write_->Unpark();
    return {};
  }

  // Local is the destination the client dialled and Remote is the client itself, as set up in
  // UserTcp::Input.
  Address LocalAddr() const override { return Address::IP("tcp", f_->ep_.Local()); }
  Address RemoteAddr() const override { return Address::IP("tcp", f_->ep_.Remote()); }
  Status SetReadDeadline(Deadline t) override {
    f_->read_deadline_.store(t.time_since_epoch().count());
    // A parked Read still waits on the old deadline. Waking it makes the loop load the new one.
    f_->read_->Unpark();
    return {};
  }
  Status SetWriteDeadline(Deadline t) override {
    f_->write_deadline_.store(t.time_since_epoch().count());
    f_->write_->Unpark();
    return {};
  }
  asio::any_io_executor Executor() const override { return f_->ctx_.ex; }

 private:
  std::shared_ptr<Flow> f_;
};

// Maps each address pair to its Flow and starts a handler for each new one. The table, rng_ and
// closed_ have no lock, so Input, Sweep and Close must not run at the same time.
class UserTcp final : public TcpPath, public std::enable_shared_from_this<UserTcp> {
 public:
  explicit UserTcp(const StackContext& ctx) : ctx_(ctx), rng_(std::random_device{}()) {}

  Status Start() override { return {}; }

  void Input(std::vector<uint8_t> packet, const ns::IPPacket& ip) override {
    (void)packet;
    auto seg = ns::ParseTCP(ip);
    if (!seg || closed_) return;
    const AddrPort remote(ip.src, seg->src_port);
    const AddrPort local(ip.dst, seg->dst_port);
    auto it = flows_.find({remote, local});
    if (it != flows_.end()) {
      auto flow = it->second;
      flow->Input(*seg);
      // A segment that ends the connection frees its entry at once. Flows that end through a timer
      // or the Conn stay until Sweep.
      if (flow->Done()) flows_.erase({remote, local});
      return;
    }
    // Only a SYN without ACK or RST may open a flow; a SYN with ACK, or a stray data segment, is
    // refused.
    if ((seg->flags & (ns::kSYN | ns::kACK | ns::kRST)) != ns::kSYN || flows_.size() >= kMaxFlows) {
      Refuse(*seg, local, remote);
      return;
    }
    ns::TcpOptions opt;
    opt.mss = ns::MssForMtu(ctx_.output->MTU(), ip.dst);
    ns::TcpEndpoint ep(local, remote, opt, static_cast<uint32_t>(rng_()));
    // The handshake is accepted before the handler has run, so a failed dial can only be shown to
    // the client later, by the reset in FlowConn::Close.
    ep.AcceptSyn(*seg, Now());
    auto flow = std::make_shared<Flow>(ctx_, std::move(ep));
    flows_[{remote, local}] = flow;
    flow->Flush();
    auto conn = std::make_shared<FlowConn>(flow);
    lib::runtime::Spawn(ctx_.ex, Serve(ctx_.handler, conn, remote, local));
  }

  void Sweep(Clock::time_point) override {
    for (auto it = flows_.begin(); it != flows_.end();) {
      // Erasing drops only the table's reference; a Conn still in use keeps its Flow.
      if (it->second->Done()) {
        it = flows_.erase(it);
      } else {
        ++it;
      }
    }
  }

  void Close() override {
    // Set first so that later packets are dropped by Input and cannot open new flows.
    closed_ = true;
    for (auto& [key, flow] : flows_) flow->Abort();
    flows_.clear();
  }

 private:
  // A segment for no connection gets a reset (RFC 9293 3.10.7.1).
  void Refuse(const ns::TCPSegment& seg, const AddrPort& local, const AddrPort& remote) {
    // Answering a reset with a reset could make two stacks reply to each other forever.
    if (seg.flags & ns::kRST) return;
    ns::TCPHeader h;
    if (seg.flags & ns::kACK) {
      // The reset takes the sequence number the peer expects next: a stray segment with ack 5001
      // gets a reset with seq 5001.
      h.seq = seg.ack;
      h.flags = ns::kRST;
    } else {
      // Without an ACK to copy from, the reset acknowledges what was received. A bare SYN with seq
      // 1000 gives 1000 + 0 + 1 = 1001, because a SYN takes up one sequence number.
      h.ack = seg.seq + static_cast<uint32_t>(seg.payload.size()) + ((seg.flags & (ns::kSYN | ns::kFIN)) ? 1 : 0);
      h.flags = ns::kRST | ns::kACK;
    }
    (void)ctx_.output->Write(ns::BuildTCP(local, remote, h, {}));
  }

  // The parameters are taken by value so that the coroutine frame owns them while the handler
  // runs. The Close afterwards ends a connection the handler left open, with a reset if nothing
  // was written to it.
  static asio::awaitable<void> Serve(std::shared_ptr<Handler> handler, std::shared_ptr<FlowConn> conn,
                                     AddrPort remote, AddrPort local) {
    auto served = handler->NewConnection(conn, remote, local);
    co_await std::move(served);
    (void)conn->Close();
  }

  StackContext ctx_;
  std::mt19937 rng_;
  std::map<std::pair<AddrPort, AddrPort>, std::shared_ptr<Flow>> flows_;
  bool closed_ = false;
};

}  // namespace

std::shared_ptr<TcpPath> NewUserTcp(const StackContext& ctx) { return std::make_shared<UserTcp>(ctx); }

}  // namespace tarvok::component::tun::detail

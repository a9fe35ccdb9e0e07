/*
 * Joins a WireGuard device to a user-space TCP/IP stack and offers the stack's sockets as
 * coroutine connections. Application bytes go into the stack, Pump carries the stack's packets
 * through the device, and the resulting datagrams leave by the bind; incoming datagrams take the
 * reverse way through OnDatagram and Pump. One mutex guards both engines, and it is not recursive,
 * so callers change state under it, release it and only then call Pump. Reads and writes that
 * can't go on park outside the lock and are woken by waiters that Pump collects. The timer is
 * armed from Pump for whichever engine needs attention first, and Start must run before packets
 * move.
 */
#include "adapter/outbound/wireguard/tunnel.h"

#include <boost/asio/steady_timer.hpp>

#include "common/net/deadline/parker.h"
#include "lib/runtime/runtime.h"

namespace tarvok::adapter::outbound::wireguard {

namespace asio = boost::asio;
namespace netip = lib::netip;
namespace ns = lib::netstack;
namespace wg = lib::wireguard;
using common::net::Address;
using common::net::Deadline;
using common::net::detail::Parker;
using common::net::detail::WakeReason;
using lib::runtime::Error;
using lib::runtime::Fail;
using Clock = std::chrono::steady_clock;

namespace {

// The stack counts time as a duration since the steady clock's epoch. Pump turns NextTimer back
// into a time point on the same basis, so both directions must keep the same epoch.
ns::Time StackNow(Clock::time_point t) { return std::chrono::duration_cast<ns::Time>(t.time_since_epoch()); }

// Allocated once and never freed, so the reference stays valid even while other statics are being
// destroyed at exit.
const Error& ErrReset() {
  static const Error& e = *new Error(Error::FromErrno(ECONNRESET));
  return e;
}
const Error& ErrRefused() {
  static const Error& e = *new Error(Error::FromErrno(ECONNREFUSED));
  return e;
}

// An IPv4-mapped address such as ::ffff:a.b.c.d becomes plain a.b.c.d with the same port, so the
// stack picks the IPv4 family for it.
netip::AddrPort Unmapped(const netip::AddrPort& a) { return netip::AddrPort(a.Addr().Unmap(), a.Port()); }

// Deadlines are kept as raw tick counts in atomics, so a setter can change one without the tunnel
// lock while a read is parked.
Deadline LoadDeadline(const std::atomic<int64_t>& v) { return Deadline(Deadline::duration(v.load())); }

// One TCP connection of the stack.
class TunnelConn final : public common::net::Conn, public common::net::WriteCloser, public common::net::OwnDeadlines {
 public:
  TunnelConn(std::shared_ptr<Tunnel> t, ns::HostStack::Id id, netip::AddrPort local, netip::AddrPort remote)
      : t_(std::move(t)), id_(id), local_(local), remote_(remote), read_(Parker::Make()), write_(Parker::Make()) {
    // The waiter captures the parkers and not the connection. Pump calls copied waiters after
    // dropping the lock, so one may still run when the connection is already gone.
    auto r = read_, w = write_;
    waiter_ = t_->AddWaiter(id, [r, w] {
      r->Unpark();
      w->Unpark();
    });
  }
  ~TunnelConn() override { (void)Close(); }

  // Tries the endpoint under the lock and parks when it has nothing, then tries again after a
  // wake. Buffered bytes come before a reset or an end of stream, because both are looked at only
  // when n is 0.
  asio::awaitable<Result<size_t>> Read(std::span<std::byte> buf) override {
    // An empty buffer would always give n == 0 and be taken for "no data yet", so it returns
    // before the loop.
    if (buf.empty()) co_return 0;
    for (;;) {
      size_t n = 0;
      {
        std::lock_guard lock(t_->Mutex());
        if (closed_.load()) co_return Fail(lib::runtime::ErrClosed());
        auto* ep = t_->Stack().Tcp(id_);
        if (!ep) co_return Fail(lib::runtime::ErrClosed());
        n = ep->Read(std::span(reinterpret_cast<uint8_t*>(buf.data()), buf.size()));
        if (n == 0 && ep->Reset()) co_return Fail(ErrReset());
        if (n == 0 && (ep->ReadClosed() || ep->Done())) co_return Fail(lib::runtime::ErrEOF());
      }
      if (n > 0) {
        // The window opened: let the stack tell the peer.
        t_->Pump();
        co_return n;
      }
      // Loaded anew in each round, so a deadline changed during the park takes effect. A deadline
      // wake has no branch of its own: the loop tries the endpoint once more, and data that came
      // in at the last moment wins over the timeout.
      const Deadline d = LoadDeadline(read_deadline_);
      if (d != common::net::kNoDeadline && d <= Clock::now()) co_return Fail(lib::runtime::ErrTimeout());
      auto parked = read_->Park(d);
      const WakeReason why = co_await std::move(parked);
      if (why == WakeReason::kCanceled) co_return Fail(lib::runtime::ErrCanceled());
    }
  }

  // Returns only when the whole buffer has been taken by the endpoint. With 10000 bytes and room
  // for 4000, the first round sets done to 4000, pumps and parks; the next offers the remaining
  // 6000 from that offset.
  asio::awaitable<Result<size_t>> Write(std::span<const std::byte> buf) override {
    size_t done = 0;
    while (done < buf.size()) {
      {
        std::lock_guard lock(t_->Mutex());
        if (closed_.load()) co_return Fail(lib::runtime::ErrClosed());
        auto* ep = t_->Stack().Tcp(id_);
        if (!ep) co_return Fail(lib::runtime::ErrClosed());
        if (ep->Reset()) co_return Fail(ErrReset());
        if (ep->WriteClosed()) co_return Fail(Error::FromErrno(EPIPE));
        done += ep->Write(std::span(reinterpret_cast<const uint8_t*>(buf.data()) + done, buf.size() - done));
      }
      // Pumped before parking: the bytes just queued have to leave for the peer to acknowledge
      // them and make room for the rest.
      t_->Pump();
      if (done == buf.size()) break;
      const Deadline d = LoadDeadline(write_deadline_);
      if (d != common::net::kNoDeadline && d <= Clock::now()) co_return Fail(lib::runtime::ErrTimeout());
      auto parked = write_->Park(d);
      const WakeReason why = co_await std::move(parked);
      if (why == WakeReason::kCanceled) co_return Fail(lib::runtime::ErrCanceled());
    }
    co_return done;
  }

  // Ends the sending side only; closed_ stays false, so Read goes on. An endpoint that no longer
  // exists counts as success.
  Status CloseWrite() override {
    {
      std::lock_guard lock(t_->Mutex());
      if (auto* ep = t_->Stack().Tcp(id_)) ep->Shutdown(StackNow(Clock::now()));
    }
    t_->Pump();
    return {};
  }

  Status Close() override {
    // The exchange lets just the first call do the work, so the destructor can follow an explicit
    // Close. The flag is set before the unparks, and a woken Read or Write finds it and returns
    // ErrClosed.
    if (closed_.exchange(true)) return {};
    {
      std::lock_guard lock(t_->Mutex());
      t_->Stack().Release(id_, StackNow(Clock::now()));
    }
    t_->RemoveWaiter(waiter_);
    read_->Unpark();
    write_->Unpark();
    // Sends whatever the release left in the stack's output; nothing else would push it out at
    // this point.
    t_->Pump();
    return {};
  }

  Address LocalAddr() const override { return Address::IP("tcp", local_); }
  Address RemoteAddr() const override { return Address::IP("tcp", remote_); }
  Status SetReadDeadline(Deadline t) override {
    // Stored before the unpark, so the woken read loads the new value and not the old one.
    read_deadline_.store(t.time_since_epoch().count());
    read_->Unpark();
    return {};
  }
  Status SetWriteDeadline(Deadline t) override {
    write_deadline_.store(t.time_since_epoch().count());
    write_->Unpark();
    return {};
  }
  asio::any_io_executor Executor() const override { return t_->Executor(); }

 private:
  // Keeps the tunnel alive as long as the connection. The tunnel holds only the waiter in return,
  // which has no pointer back, so there is no cycle.
  std::shared_ptr<Tunnel> t_;
  ns::HostStack::Id id_;
  netip::AddrPort local_, remote_;
  std::shared_ptr<Parker> read_, write_;
  uint64_t waiter_ = 0;
  std::atomic<int64_t> read_deadline_{0}, write_deadline_{0};
  std::atomic<bool> closed_{false};
};

// One UDP socket of the stack.
class TunnelPacketConn final : public common::net::PacketConn, public common::net::OwnDeadlines {
 public:
  TunnelPacketConn(std::shared_ptr<Tunnel> t, ns::HostStack::Id id, netip::AddrPort local)
      : t_(std::move(t)), id_(id), local_(local), read_(Parker::Make()) {
    auto r = read_;
    waiter_ = t_->AddWaiter(id, [r] { r->Unpark(); });
  }
  ~TunnelPacketConn() override { (void)Close(); }

  // Delivers one datagram per call. A payload of 1400 bytes read into a buffer of 1000 returns
  // 1000, and the other 400 are dropped with the message. An empty datagram is a valid result of
  // size 0, not an end of stream.
  asio::awaitable<Result<common::net::PacketInfo>> ReadFrom(std::span<std::byte> buf) override {
    for (;;) {
      {
        std::lock_guard lock(t_->Mutex());
        if (closed_.load()) co_return Fail(lib::runtime::ErrClosed());
        if (auto m = t_->Stack().ReadUdp(id_)) {
          size_t n = std::min(buf.size(), m->payload.size());
          std::memcpy(buf.data(), m->payload.data(), n);
          co_return common::net::PacketInfo{n, Address::IP("udp", m->from)};
        }
      }
      const Deadline d = LoadDeadline(read_deadline_);
      if (d != common::net::kNoDeadline && d <= Clock::now()) co_return Fail(lib::runtime::ErrTimeout());
      auto parked = read_->Park(d);
      const WakeReason why = co_await std::move(parked);
      if (why == WakeReason::kCanceled) co_return Fail(lib::runtime::ErrCanceled());
    }
  }

  // Doesn't wait: the stack takes the datagram or refuses it, and a refusal returns its error
  // without a Pump.
  asio::awaitable<Result<size_t>> WriteTo(std::span<const std::byte> buf, Address to) override {
    if (closed_.load()) co_return Fail(lib::runtime::ErrClosed());
    if (!to.IsIP()) co_return Fail("udp: the tunnel sends to IP addresses only");
    Status st;
    {
      std::lock_guard lock(t_->Mutex());
      st = t_->Stack().SendUdp(id_, Unmapped(to.AddrPort()),
                               std::span(reinterpret_cast<const uint8_t*>(buf.data()), buf.size()));
    }
    if (!st) co_return Fail(st.error());
    t_->Pump();
    co_return buf.size();
  }

  Status Close() override {
    if (closed_.exchange(true)) return {};
    {
      std::lock_guard lock(t_->Mutex());
      // Unlike the TCP Close no Pump follows, as UDP has no closing exchange to send.
      t_->Stack().CloseUdp(id_);
    }
    t_->RemoveWaiter(waiter_);
    read_->Unpark();
    return {};
  }
  Address LocalAddr() const override { return Address::IP("udp", local_); }
  Status SetReadDeadline(Deadline t) override {
    read_deadline_.store(t.time_since_epoch().count());
    read_->Unpark();
    return {};
  }
  // Accepted and ignored, because WriteTo has no wait that a deadline could end.
  Status SetWriteDeadline(Deadline) override { return {}; }
  asio::any_io_executor Executor() const override { return t_->Executor(); }

 private:
  std::shared_ptr<Tunnel> t_;
  ns::HostStack::Id id_;
  netip::AddrPort local_;
  std::shared_ptr<Parker> read_;
  uint64_t waiter_ = 0;
  std::atomic<int64_t> read_deadline_{0};
  std::atomic<bool> closed_{false};
};

}  // namespace

namespace {

wg::DeviceOptions MakeDeviceOptions(Tunnel::Logger log, uint32_t mtu, bool amnezia, CryptoWorkers* workers) {
  wg::DeviceOptions o;
  o.log = std::move(log);
  o.mtu = mtu;
  o.amnezia = amnezia;
  o.workers = workers->Count();
  // The callback holds a plain pointer, so the pool must outlive the device that stores these
  // options.
  o.parallel = [workers](int count, const std::function<void(int)>& body) { workers->Run(count, body); };
  return o;
}

ns::HostOptions MakeHostOptions(std::vector<netip::Prefix> local, uint32_t mtu) {
  ns::HostOptions o;
  o.local = std::move(local);
  o.mtu = mtu;
  return o;
}

}  // namespace

// Shared by the posted handlers, which may run after the tunnel is destroyed. Both fields are used
// in handlers on the timer's executor rather than under the tunnel's mutex; armed is the time of
// the wait in force, or empty when there is none.
struct Tunnel::TimerState {
  explicit TimerState(asio::any_io_executor ex) : timer(ex) {}
  asio::steady_timer timer;
  std::optional<Clock::time_point> armed;
};

Tunnel::Tunnel(std::vector<netip::Prefix> local, uint32_t mtu, std::shared_ptr<ClientBind> bind, Logger log,
               bool amnezia, int workers)
    : workers_(std::make_unique<CryptoWorkers>(workers)),
      device_(MakeDeviceOptions(std::move(log), mtu, amnezia, workers_.get())),
      stack_(MakeHostOptions(std::move(local), mtu)),
      bind_(std::move(bind)) {}

Tunnel::~Tunnel() { Close(); }

// Before Start the text only changes the device's state. Afterwards a successful change is pumped
// at once, outside the lock that Started and Pump take themselves.
Status Tunnel::Apply(std::string_view text) {
  Status st;
  {
    std::lock_guard lock(mu_);
    if (closed_) return Fail(lib::runtime::ErrClosed());
    st = device_.Apply(text);
  }
  if (st && Started()) Pump();
  return st;
}

// A second call succeeds and keeps the first executor. Start doesn't pump, so the caller does that
// to set things going.
Status Tunnel::Start(asio::any_io_executor ex) {
  std::lock_guard lock(mu_);
  if (closed_) return Fail(lib::runtime::ErrClosed());
  if (ex_) return {};
  ex_ = ex;
  timer_ = std::make_shared<TimerState>(ex);
  // The tunnel owns the bind and the bind stores this receiver, so a strong pointer here would
  // keep both alive forever. It needs the tunnel to be owned by a shared_ptr.
  std::weak_ptr<Tunnel> weak = weak_from_this();
  bind_->SetReceiver([weak](const netip::AddrPort& from, std::vector<uint8_t> bytes) {
    if (auto t = weak.lock()) t->OnDatagram(from, std::move(bytes));
  });
  return {};
}

bool Tunnel::Started() const {
  std::lock_guard lock(mu_);
  return ex_.has_value();
}

bool Tunnel::Closed() const {
  std::lock_guard lock(mu_);
  return closed_;
}

asio::any_io_executor Tunnel::Executor() const {
  std::lock_guard lock(mu_);
  return ex_ ? *ex_ : asio::any_io_executor();
}

// Takes the waiters out under the lock and calls them after it, so a wake may use the tunnel. A
// dial in progress wakes this way, sees closed_ and fails.
void Tunnel::Close() {
  std::map<uint64_t, std::function<void()>> waiters;
  std::shared_ptr<TimerState> timer;
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    closed_ = true;
    device_.Close();
    waiters = std::move(waiters_);
    // Keyed and unkeyed waiters draw their ids from the same counter, so the merge meets no
    // duplicate and loses none.
    for (auto& [socket, ws] : socket_waiters_) waiters.merge(ws);
    socket_waiters_.clear();
    waiter_socket_.clear();
    timer = timer_;
  }
  // Posted so that the timer is touched on its own executor; the captured state keeps it alive
  // until then.
  if (timer) asio::post(timer->timer.get_executor(), [timer] { timer->timer.cancel(); });
  bind_->Close();
  for (auto& [id, w] : waiters) w();
}

uint64_t Tunnel::AddWaiter(std::function<void()> wake) {
  std::lock_guard lock(mu_);
  uint64_t id = next_waiter_++;
  waiters_[id] = std::move(wake);
  return id;
}

// Two maps serve the two lookups: socket to waiters for Pump, and waiter to socket for removal by
// id alone. A socket may have several, as during a dial, when both the connection and DialTcp wait
// on it.
uint64_t Tunnel::AddWaiter(ns::HostStack::Id socket, std::function<void()> wake) {
  std::lock_guard lock(mu_);
  uint64_t id = next_waiter_++;
  socket_waiters_[socket][id] = std::move(wake);
  waiter_socket_[id] = socket;
  return id;
}

// Takes ids of both kinds, and an unknown one is ignored, as after Close has emptied the maps. A
// wake that Pump has already copied can still arrive after the removal.
void Tunnel::RemoveWaiter(uint64_t id) {
  std::lock_guard lock(mu_);
  waiters_.erase(id);
  auto it = waiter_socket_.find(id);
  if (it == waiter_socket_.end()) return;
  auto ws = socket_waiters_.find(it->second);
  if (ws != socket_waiters_.end()) {
    ws->second.erase(id);
    if (ws->second.empty()) socket_waiters_.erase(ws);
  }
  waiter_socket_.erase(it);
}

void Tunnel::OnDatagram(const netip::AddrPort& from, std::vector<uint8_t> bytes) {
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    device_.ReceiveDatagram(Clock::now(), from, bytes);
  }
  Pump();
}

// Everything is gathered under the lock and acted on after it. Before Start and after Close it
// does nothing.
void Tunnel::Pump() {
  std::vector<wg::Datagram> out;
  std::vector<std::function<void()>> wake;
  std::optional<Clock::time_point> next;
  asio::any_io_executor ex;
  {
    std::lock_guard lock(mu_);
    if (closed_ || !ex_) return;
    ex = *ex_;
    auto now = Clock::now();
    // One engine's output can make the other answer. If the device holds one packet that the stack
    // acknowledges, round one passes it in, round two passes the acknowledgement out and round
    // three finds both sides empty and stops. The limit of 64 bounds the time spent under the
    // lock.
    for (int round = 0; round < 64; ++round) {
      auto from_stack = stack_.TakeOutput(StackNow(now));
      for (auto& p : from_stack) device_.SendPacket(now, p);
      auto to_stack = device_.TakeInbound();
      for (auto& p : to_stack) stack_.Input(p, StackNow(now));
      if (from_stack.empty() && to_stack.empty()) break;
    }
    out = device_.TakeOutgoing();
    next = device_.NextDeadline();
    // The earlier of the two engines' times wins: device at 12 s and stack at 10 s arms for 10 s.
    if (auto s = stack_.NextTimer()) {
      Clock::time_point at{std::chrono::duration_cast<Clock::duration>(*s)};
      if (!next || at < *next) next = at;
    }
    for (auto& [id, w] : waiters_) wake.push_back(w);
    // A ready socket without a waiter is skipped, since Read, Write and ReadFrom look at the stack
    // before they park.
    for (auto socket : stack_.TakeReady()) {
      auto it = socket_waiters_.find(socket);
      if (it == socket_waiters_.end()) continue;
      for (auto& [id, w] : it->second) wake.push_back(w);
    }
  }
  for (auto& d : out) bind_->Send(ex, d.endpoint, std::move(d.bytes));
  for (auto& w : wake) w();
  if (next) Arm(*next);
}

void Tunnel::Arm(Clock::time_point at) {
  std::shared_ptr<TimerState> timer;
  {
    std::lock_guard lock(mu_);
    timer = timer_;
  }
  if (!timer) return;
  std::weak_ptr<Tunnel> weak = weak_from_this();
  asio::post(timer->timer.get_executor(), [timer, at, weak] {
    // An equal or earlier wait already covers this request: armed for 10 s and asked for 12 s, it
    // stays at 10 s, and the Pump run then arms again for what is next.
    if (timer->armed && *timer->armed <= at) return;
    timer->armed = at;
    timer->timer.expires_at(at);
    timer->timer.async_wait([timer, at, weak](boost::system::error_code ec) {
      // Moving the expiry cancels the old wait, which ends with an error. If that handler was
      // already queued as successful, the changed armed time gives it away instead.
      if (ec || timer->armed != at) return;
      // Must be cleared before Pump. Otherwise the past time would look like an earlier wait to
      // Arm, which would return, and no timer would be set again.
      timer->armed.reset();
      auto t = weak.lock();
      if (!t) return;
      auto now = Clock::now();
      {
        std::lock_guard lock(t->mu_);
        if (t->closed_) return;
        t->device_.Advance(now);
        t->stack_.OnTimer(StackNow(now));
      }
      t->Pump();
    });
  });
}

// Starts the handshake in the stack, then parks until the endpoint is established or done, or the
// context ends. Failures after the connection object exists leave the loop by break, so the
// clean-up below it runs for them all.
asio::awaitable<Result<std::shared_ptr<common::net::Conn>>> Tunnel::DialTcp(Context ctx, netip::AddrPort dst) {
  dst = Unmapped(dst);
  ns::HostStack::Id id = 0;
  netip::AddrPort local;
  {
    std::lock_guard lock(mu_);
    if (closed_) co_return Fail(lib::runtime::ErrClosed());
    auto made = stack_.Connect(dst, StackNow(Clock::now()));
    if (!made) co_return Fail(made.error());
    id = *made;
    local = stack_.Tcp(id)->Local();
  }
  // Made before the outcome is known, so the socket id has an owner that releases it if the dial
  // fails.
  auto conn = std::make_shared<TunnelConn>(shared_from_this(), id, local, dst);
  auto parker = Parker::Make();
  uint64_t waiter = AddWaiter(id, [parker] { parker->Unpark(); });
  auto cancel = ctx.OnCancel([parker] { parker->Unpark(); });
  Pump();
  Deadline deadline = ctx.Deadline() ? *ctx.Deadline() : Deadline{};
  Status result;
  for (;;) {
    {
      std::lock_guard lock(mu_);
      auto* ep = closed_ ? nullptr : stack_.Tcp(id);
      if (!ep) {
        result = Fail(lib::runtime::ErrClosed());
        break;
      }
      // Checked before the context, so a handshake that completes together with a cancellation
      // still succeeds.
      if (ep->Established()) break;
      if (ep->Done()) {
        result = Fail(ErrRefused());
        break;
      }
    }
    if (ctx.Err()) {
      result = Fail(ctx.Err());
      break;
    }
    // The lock's scope has ended here: a mutex held across the suspension would block the tunnel
    // and could be released on another thread.
    auto parked = parker->Park(deadline);
    const WakeReason why = co_await std::move(parked);
    if (why == WakeReason::kCanceled) {
      result = Fail(lib::runtime::ErrCanceled());
      break;
    }
    if (why == WakeReason::kDeadline) {
      result = Fail(lib::runtime::ErrDeadlineExceeded());
      break;
    }
  }
  RemoveWaiter(waiter);
  if (!result) {
    (void)conn->Close();
    co_return Fail(Errorf("dial tcp {}: {}", dst.String(), result.error()));
  }
  co_return std::shared_ptr<common::net::Conn>(std::move(conn));
}

// Only the address family of dst is used, 4 or 6, with a mapped address counting as 4. The
// destination itself comes with each WriteTo.
Result<std::shared_ptr<common::net::PacketConn>> Tunnel::ListenPacket(const netip::AddrPort& dst) {
  ns::HostStack::Id id = 0;
  netip::AddrPort local;
  {
    std::lock_guard lock(mu_);
    if (closed_) return Fail(lib::runtime::ErrClosed());
    auto made = stack_.OpenUdp(dst.Addr().Unmap().Is4() ? 4 : 6);
    if (!made) return Fail(made.error());
    id = *made;
    local = stack_.UdpLocal(id);
  }
  return std::shared_ptr<common::net::PacketConn>(std::make_shared<TunnelPacketConn>(shared_from_this(), id, local));
}

}  // namespace tarvok::adapter::outbound::wireguard

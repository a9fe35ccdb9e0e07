// Resolution, the choice of strategy and the races between addresses.
//
// Every race owns a child context and a hand-over queue. When it returns,
// for whatever reason, it cancels the context, so attempts still connecting
// give up, and marks itself returned: whatever an attempt hands over from
// then on, and whatever is still queued, is closed.
#include <atomic>
#include <deque>
#include <mutex>

#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "component/dialer/dialer.h"
#include "common/net/hostport.h"
#include "lib/runtime/bug.h"
#include "component/dialer/race.h"
#include "component/resolver/resolver.h"
#include "lib/runtime/channel.h"
#include "lib/runtime/runtime.h"

namespace tarvok::component::dialer {

namespace asio = boost::asio;
namespace netip = lib::netip;
using lib::runtime::CancelFunc;
using lib::runtime::Fail;

const Error& ErrInvalidNetworkStack() {
  // The reference is bound to a heap object that is never deleted, so the sentinel stays valid
  // even during static destruction.
  static const Error& err = *new Error(Error::Sentinel("invalided network stack"));
  return err;
}

const Error& ErrNoIPAddress() {
  static const Error& err = *new Error(Error::Sentinel("no ip address"));
  return err;
}

namespace detail {

namespace {

// What travels through a race's queue: either a tick or one outcome. In an outcome a non-null conn
// means success; otherwise err holds the reason. Only Racer sets primary, and only the dual-stack
// race reads it.
struct RaceEvent {
  bool tick = false;
  ConnPtr conn;
  Error err;
  bool primary = false;
};

// The meeting point of a race and its attempts. It is held through shared_ptr because a spawned
// attempt can outlive the race and must still have something to deliver to. Until returned_ is
// set, outcomes are queued; afterwards whoever delivers a connection closes it.
class RaceState {
 public:
  // Deliver does not wait for room, and a connection refused by a full queue is closed. The
  // capacity must therefore cover every event that can be waiting at once.
  explicit RaceState(size_t capacity) : ch_(capacity) {}

  // From an attempt: queues its outcome, or closes its connection when the
  // race has returned.
  void Deliver(RaceEvent ev) {
    // ev is moved into TrySend below, so a copy of the connection is kept to close it if the queue
    // does not take it.
    ConnPtr conn = ev.conn;
    {
      std::lock_guard lock(mu_);
      if (!returned_ && ch_.TrySend(std::move(ev))) return;
    }
    // Closed after the lock is released, so a Close does not hold up other deliveries.
    if (conn) (void)conn->Close();
  }

  // At most one tick waits in the queue, so ticks never crowd out outcomes.
  void Tick() {
    // exchange returns the old value: if a tick is already waiting, this one is dropped. Next
    // clears the flag when it takes the tick out.
    if (tick_pending_.exchange(true)) return;
    std::lock_guard lock(mu_);
    if (!returned_) ch_.TrySend(RaceEvent{true, nullptr, Error(), false});
  }

  asio::awaitable<Result<RaceEvent>> Next() {
    auto receiving = ch_.Receive();
    Result<RaceEvent> ev = co_await std::move(receiving);
    // Cleared only once the tick has left the queue; clearing it earlier would let a second tick
    // in beside the first.
    if (ev && ev->tick) tick_pending_.store(false);
    co_return ev;
  }

  // Setting returned_ and draining the queue happen under one lock, so a delivery falls either
  // before the drain, and its connection is closed here, or after it, and Deliver closes it. No
  // connection can slip between the two. The closing itself waits until the lock is free.
  void Finish() {
    std::vector<ConnPtr> late;
    {
      std::lock_guard lock(mu_);
      returned_ = true;
      while (auto ev = ch_.TryReceive()) {
        if (ev->conn) late.push_back(std::move(ev->conn));
      }
    }
    for (auto& c : late) (void)c->Close();
  }

 private:
  lib::runtime::Channel<RaceEvent> ch_;
  std::atomic<bool> tick_pending_{false};
  std::mutex mu_;  // orders deliveries against Finish
  bool returned_ = false;
};

// Ends a race on every way out of it.
struct RaceGuard {
  std::shared_ptr<RaceState> state;
  CancelFunc cancel;
  ~RaceGuard() {
    // Cancelling first tells the attempts to give up before the queue is drained. The winner has
    // been moved out of its event by then, so Finish does not touch it.
    cancel();
    state->Finish();
  }
};

// Closes a held connection unless it was handed out.
struct HeldConn {
  ConnPtr conn;
  // Relies on a moved-from ConnPtr being null: that is how the destructor knows the connection was
  // handed out.
  ConnPtr Release() { return std::move(conn); }
  ~HeldConn() {
    if (conn) (void)conn->Close();
  }
};

// One dial's outcome. A throwing dial is a bug of ours, not a network
// failure: it is reported as one, and the race still gets an outcome.
asio::awaitable<RaceEvent> DialOnce(Context ctx, std::string network, netip::Addr ip,
                                    std::string port, option opt, AddrDialFn dial) {
  RaceEvent ev;
  try {
    // The call itself sits inside the try because a hook that is not a coroutine can throw before
    // it returns an awaitable.
    auto attempt = dial(ctx, network, ip, port, opt);
    Result<ConnPtr> r = co_await std::move(attempt);
    if (r) {
      ev.conn = std::move(*r);
    } else {
      ev.err = r.error();
    }
  } catch (...) {
    const std::string what = lib::runtime::DescribeException(std::current_exception());
    lib::runtime::ReportBug(fmt::format("dial {} threw: {}", ip.String(), what));
    ev.err = Error::New(fmt::format("dial {} failed: {}", ip.String(), what));
  }
  co_return ev;
}

// Takes its arguments by value so that they live in its own coroutine frame: the race that spawned
// it may return first.
asio::awaitable<void> Attempt(Context ctx, std::string network, netip::Addr ip, std::string port,
                              option opt, AddrDialFn dial, std::shared_ptr<RaceState> state) {
  auto attempt = DialOnce(std::move(ctx), std::move(network), ip, std::move(port),
                          std::move(opt), std::move(dial));
  RaceEvent ev = co_await std::move(attempt);
  state->Deliver(std::move(ev));
}

// One family's outcome, with the same care for a throwing dial.
asio::awaitable<RaceEvent> FamilyOnce(Context ctx, std::string network, Addrs ips,
                                      std::string port, option opt, DialHooks hooks,
                                      Strategy per_family) {
  RaceEvent ev;
  try {
    auto family = per_family(ctx, network, std::move(ips), port, opt, hooks);
    Result<ConnPtr> r = co_await std::move(family);
    if (r) {
      ev.conn = std::move(*r);
    } else {
      ev.err = r.error();
    }
  } catch (...) {
    const std::string what = lib::runtime::DescribeException(std::current_exception());
    lib::runtime::ReportBug("dial threw: " + what);
    ev.err = Error::New(fmt::format("dial failed: {}", what));
  }
  co_return ev;
}

// Runs one family's dial to its end and delivers exactly one outcome. primary decides what a
// success means to the race: true ends it at once, false makes the connection a fallback that has
// to wait.
asio::awaitable<void> Racer(Context ctx, std::string network, Addrs ips, std::string port,
                            option opt, DialHooks hooks, Strategy per_family,
                            std::shared_ptr<RaceState> state, bool primary) {
  auto family = FamilyOnce(std::move(ctx), std::move(network), std::move(ips), std::move(port),
                           std::move(opt), std::move(hooks), per_family);
  RaceEvent ev = co_await std::move(family);
  ev.primary = primary;
  state->Deliver(std::move(ev));
}

asio::awaitable<void> TickLoop(Context ctx, std::function<void()> tick) {
  // Each deadline is the previous one plus kFallbackTick, not the current time plus it, so delays
  // do not add up: ticks fall due 300, 600 and 900 ms after the start.
  auto next = std::chrono::steady_clock::now();
  for (;;) {
    next += kFallbackTick;
    auto sleeping = lib::runtime::Sleep(ctx, next - std::chrono::steady_clock::now());
    auto st = co_await std::move(sleeping);
    // The sleep fails once ctx ends, which RaceGuard brings about when the race returns. This is
    // the loop's only exit.
    if (!st) co_return;
    tick();
  }
}

void StartTicker(asio::any_io_executor ex, Context ctx, std::function<void()> tick) {
  lib::runtime::Spawn(ex, TickLoop(std::move(ctx), std::move(tick)));
}

// Splits the addresses by family, starts one Racer for each family that has any, then reads the
// queue. A primary success is returned at once. A success of the other family is held and handed
// out at the next tick or when all racers have ended, whichever comes first.
asio::awaitable<Result<ConnPtr>> DualStackDialContext(Context ctx, std::string network, Addrs ips,
                                                      std::string port, option opt,
                                                      DialHooks hooks, Strategy per_family) {
  auto [v4, v6] = resolver::SortationAddr(ips);
  if (v4.empty() && v6.empty()) co_return Fail(ErrNoIPAddress());
  // One address (an IP literal above all) has no other family to race:
  // dialled here, without the race's context, queue and ticker, it ends as
  // the race with its one racer would.
  if (v4.size() + v6.size() == 1) {
    auto family = FamilyOnce(std::move(ctx), std::move(network), std::move(ips), std::move(port),
                             std::move(opt), std::move(hooks), per_family);
    RaceEvent ev = co_await std::move(family);
    if (ev.conn) co_return std::move(ev.conn);
    co_return Fail(Error::Join({Errorf("connect failed: {}", ev.err)}));
  }
  auto ex = co_await asio::this_coro::executor;
  // The racers and the ticker run under this child context, so ending the race leaves the caller's
  // ctx untouched.
  auto [rctx, cancel] = lib::runtime::WithCancel(ctx);
  // At most two racers deliver one outcome each and at most one tick waits, so three slots cannot
  // overflow.
  auto state = std::make_shared<RaceState>(3);
  // Set up before anything is spawned, so an exception while starting the second racer or the
  // ticker still cancels the first.
  RaceGuard guard{state, cancel};

  int racers = 0;
  if (!v4.empty()) {
    ++racers;
    // Comparing with the other family makes both primary when there is no preference: prefer 0
    // gives true for IPv4 and IPv6, prefer 4 gives true and false, prefer 6 gives false and true.
    lib::runtime::Spawn(ex, Racer(rctx, network, std::move(v4), port, opt, hooks, per_family,
                                  state, opt.prefer != 6));
  }
  if (!v6.empty()) {
    ++racers;
    lib::runtime::Spawn(ex, Racer(rctx, network, std::move(v6), port, opt, hooks, per_family,
                                  state, opt.prefer != 4));
  }
  // Holds its own reference to the state, so a tick that fires after the race has returned finds a
  // live object and is dropped there.
  std::function<void()> tick = [state] { state->Tick(); };
  hooks.ticker(ex, rctx, std::move(tick));

  HeldConn fallback;
  std::deque<Error> errors;
  int done = 0;
  for (;;) {
    auto next = state->Next();
    Result<RaceEvent> ev = co_await std::move(next);
    // A fallback held at this point is closed by HeldConn.
    if (!ev) co_return Fail(ev.error());
    if (ev->tick) {
      // A tick with nothing held changes nothing, and a fallback arriving later waits for the
      // following one. Connected at 100 ms, it goes out at about 300 ms; connected at 350 ms, at
      // about 600 ms.
      if (fallback.conn) co_return fallback.Release();
      continue;
    }
    // Counts outcomes only; ticks have left through the continue above.
    ++done;
    if (ev->conn) {
      // Returning here destroys the guards: HeldConn closes a fallback that was waiting, and
      // RaceGuard cancels the other family.
      if (ev->primary) co_return std::move(ev->conn);
      // At most one racer is not primary, so this never overwrites a connection already held.
      fallback.conn = std::move(ev->conn);
    } else {
      Error wrapped = Errorf("connect failed: {}", ev->err);
      if (ev->primary) {
        // Puts the preferred family's error first in the joined text, whichever failed first.
        // Without a preference both errors come through here, so the later failure ends up in
        // front.
        errors.push_front(std::move(wrapped));
      } else {
        errors.push_back(std::move(wrapped));
      }
    }
    // Nothing more can arrive, so a fallback goes out without waiting for a tick. This also covers
    // a preference for a family that has no addresses: the only racer is then not primary, and its
    // success is returned here.
    if (done == racers) {
      if (fallback.conn) co_return fallback.Release();
      co_return Fail(Error::Join(std::vector<Error>(errors.begin(), errors.end())));
    }
  }
}

std::mutex g_switch_mu;  // guards g_concurrent and the two writes below
bool g_concurrent = false;
// Atomic so that dials can read them without the mutex. A dial loads one of the two, once, so a
// later switch affects new dials and leaves running ones on their strategy.
std::atomic<Strategy> g_single_stack{&SerialDialContext};
std::atomic<Strategy> g_dual_stack{&SerialDualStackDialContext};

struct Parsed {
  Addrs ips;
  std::string port;
};

asio::awaitable<Result<Parsed>> ParseAddr(Context ctx, std::string network, std::string address,
                                          std::shared_ptr<resolver::Resolver> r) {
  auto hp = common::net::SplitHostPort(address);
  if (!hp) co_return Fail(hp.error());
  // Loaded on each call, so a newly stored default resolver takes effect from the next dial on.
  if (!r) r = resolver::ProxyServerHostResolver.Load();
  Result<Addrs> ips;
  if (network == "tcp4" || network == "udp4") {
    auto lookup_ipv4_with_resolver = resolver::LookupIPv4WithResolver(ctx, hp->host, r);
    ips = co_await std::move(lookup_ipv4_with_resolver);
  } else if (network == "tcp6" || network == "udp6") {
    auto lookup_ipv6_with_resolver = resolver::LookupIPv6WithResolver(ctx, hp->host, r);
    ips = co_await std::move(lookup_ipv6_with_resolver);
  } else {
    // Names other than the four above land here, including ones that DialContextWith turns down
    // after the lookup.
    auto lookup_ip_with_resolver = resolver::LookupIPWithResolver(ctx, hp->host, r);
    ips = co_await std::move(lookup_ip_with_resolver);
  }
  if (!ips) co_return Fail(Errorf("dns resolve failed: {}", ips.error()));
  for (auto& ip : *ips) {
    if (ip.Is4In6()) ip = ip.Unmap();
  }
  co_return Parsed{std::move(*ips), std::move(hp->port)};
}

}  // namespace

DialHooks DefaultHooks() { return DialHooks{&DialAddr, &StartTicker}; }

// Waits for each address to end before starting the next, so a slow one delays all that follow. An
// exception from the hook is not caught here and reaches the caller; under a dual-stack race that
// is FamilyOnce, which turns it into an error.
asio::awaitable<Result<ConnPtr>> SerialDialContext(Context ctx, std::string network, Addrs ips,
                                                   std::string port, option opt,
                                                   DialHooks hooks) {
  if (ips.empty()) co_return Fail(ErrNoIPAddress());
  std::vector<Error> errors;
  for (const auto& ip : ips) {
    auto dialing = hooks.dial(ctx, network, ip, port, opt);
    Result<ConnPtr> r = co_await std::move(dialing);
    if (r) co_return r;
    errors.push_back(r.error());
  }
  co_return Fail(Error::Join(std::move(errors)));
}

asio::awaitable<Result<ConnPtr>> ParallelDialContext(Context ctx, std::string network, Addrs ips,
                                                     std::string port, option opt,
                                                     DialHooks hooks) {
  if (ips.empty()) co_return Fail(ErrNoIPAddress());
  // Nothing to race with one address: dialled here, it ends as its race would.
  if (ips.size() == 1) {
    // Goes through DialOnce instead of calling the hook directly, so that a throwing dial is still
    // reported and returned as an error.
    auto attempt = DialOnce(std::move(ctx), std::move(network), ips.front(), std::move(port),
                            std::move(opt), std::move(hooks.dial));
    RaceEvent ev = co_await std::move(attempt);
    if (ev.conn) co_return std::move(ev.conn);
    co_return Fail(Error::Join({std::move(ev.err)}));
  }
  auto ex = co_await asio::this_coro::executor;
  auto [rctx, cancel] = lib::runtime::WithCancel(ctx);
  // Each attempt delivers once and no ticker runs in this race, so one slot per address is enough.
  auto state = std::make_shared<RaceState>(ips.size());
  RaceGuard guard{state, cancel};
  for (const auto& ip : ips) {
    lib::runtime::Spawn(ex, Attempt(rctx, network, ip, port, opt, hooks.dial, state));
  }
  std::vector<Error> errors;
  // One receive per attempt is exact, because DialOnce yields an event even when the dial throws.
  // The first connection ends the loop early and leaves the remaining attempts to RaceGuard.
  // Failures are collected in order of arrival, not of address.
  for (size_t i = 0; i < ips.size(); ++i) {
    auto next = state->Next();
    Result<RaceEvent> ev = co_await std::move(next);
    if (!ev) co_return Fail(ev.error());
    if (ev->conn) co_return std::move(ev->conn);
    errors.push_back(ev->err);
  }
  co_return Fail(Error::Join(std::move(errors)));
}

asio::awaitable<Result<ConnPtr>> SerialDualStackDialContext(Context ctx, std::string network,
                                                            Addrs ips, std::string port,
                                                            option opt, DialHooks hooks) {
  auto dual_stack_dial_context = DualStackDialContext(std::move(ctx), std::move(network), std::move(ips),
                                                      std::move(port), std::move(opt), std::move(hooks),
                                                      &SerialDialContext);
  co_return co_await std::move(dual_stack_dial_context);
}

asio::awaitable<Result<ConnPtr>> ConcurrentDualStackDialContext(Context ctx, std::string network,
                                                                Addrs ips, std::string port,
                                                                option opt, DialHooks hooks) {
  // With no preferred family there is no fallback to hold back, so two IPv4 addresses and one IPv6
  // address simply become three attempts in one race, without a ticker.
  if (opt.prefer != 4 && opt.prefer != 6) {
    auto parallel_dial_context = ParallelDialContext(std::move(ctx), std::move(network), std::move(ips),
                                                     std::move(port), std::move(opt), std::move(hooks));
    co_return co_await std::move(parallel_dial_context);
  }
  // Here races are nested: each family's ParallelDialContext derives its context from the outer
  // race's, so when the outer race returns, the cancellation reaches every attempt inside.
  auto dual_stack_dial_context = DualStackDialContext(std::move(ctx), std::move(network), std::move(ips),
                                                      std::move(port), std::move(opt), std::move(hooks),
                                                      &ParallelDialContext);
  co_return co_await std::move(dual_stack_dial_context);
}

Strategy CurrentSingleStack() { return g_single_stack.load(); }
Strategy CurrentDualStack() { return g_dual_stack.load(); }

asio::awaitable<Result<ConnPtr>> DialContextWith(Context ctx, std::string network,
                                                 std::string address, option opt,
                                                 DialHooks hooks) {
  // A fixed family overrides any suffix the caller gave: with opt.network 6 both "tcp" and "tcp4"
  // become "tcp6". A name without "tcp" in it becomes "udp6".
  if (opt.network == 4 || opt.network == 6) {
    network = fmt::format("{}{}", network.find("tcp") != std::string::npos ? "tcp" : "udp",
                          opt.network);
  }
  auto parse_addr = ParseAddr(ctx, network, std::move(address), opt.resolver);
  Result<Parsed> parsed = co_await std::move(parse_addr);
  if (!parsed) co_return Fail(parsed.error());
  Strategy strategy = nullptr;
  if (network == "tcp" || network == "udp") {
    // Only a name without a family suffix can resolve to both families; a suffixed one was looked
    // up for a single family, so it needs no race between families.
    strategy = CurrentDualStack();
  } else if (network == "tcp4" || network == "udp4" || network == "tcp6" || network == "udp6") {
    strategy = CurrentSingleStack();
  } else {
    co_return Fail(ErrInvalidNetworkStack());
  }
  auto picking = strategy(std::move(ctx), std::move(network), std::move(parsed->ips),
                                   std::move(parsed->port), std::move(opt), std::move(hooks));
  co_return co_await std::move(picking);
}

}  // namespace detail

asio::awaitable<Result<ConnPtr>> DialContext(Context ctx, std::string network, std::string address,
                                             std::vector<Option> options) {
  auto dial_context_with = detail::DialContextWith(std::move(ctx), std::move(network),
                                                   std::move(address), detail::ApplyOptions(options),
                                                   detail::DefaultHooks());
  co_return co_await std::move(dial_context_with);
}

asio::awaitable<Result<ConnPtr>> Dialer::DialContext(Context ctx, std::string network,
                                                     std::string address) {
  // Opt is copied into the coroutine's by-value parameter during this call, so the Dialer need not
  // outlive the dial.
  return detail::DialContextWith(std::move(ctx), std::move(network), std::move(address), Opt,
                                 detail::DefaultHooks());
}

asio::awaitable<Result<PacketConnPtr>> Dialer::ListenPacket(Context ctx, std::string network,
                                                            std::string address,
                                                            netip::AddrPort remote) {
  // The finished record travels as a single option that replaces the default record as a whole.
  return dialer::ListenPacket(std::move(ctx), std::move(network), std::move(address),
                              std::move(remote), {WithOption(Opt)});
}

Dialer NewDialer(std::vector<Option> options) { return Dialer{detail::ApplyOptions(options)}; }

void SetTcpConcurrent(bool concurrent) {
  // Covers all three writes, so two simultaneous calls cannot leave the flag and the strategies
  // disagreeing.
  std::lock_guard lock(detail::g_switch_mu);
  detail::g_concurrent = concurrent;
  if (concurrent) {
    detail::g_single_stack.store(&detail::ParallelDialContext);
    detail::g_dual_stack.store(&detail::ConcurrentDualStackDialContext);
  } else {
    detail::g_single_stack.store(&detail::SerialDialContext);
    detail::g_dual_stack.store(&detail::SerialDualStackDialContext);
  }
}

bool GetTcpConcurrent() {
  std::lock_guard lock(detail::g_switch_mu);
  return detail::g_concurrent;
}

}  // namespace tarvok::component::dialer

/*
 * Takes an accepted TCP connection from raw metadata to a finished relay, and holds the metadata,
 * rule-walk and retry helpers used on the way. HandleTCPConn awaits Prepare, which repairs the
 * destination, may sniff it, picks a proxy through ResolveMetadata, dials with RetryConn and wraps
 * the remote in a tracker; the resulting pair then goes to the relay. A decision works on one
 * table set loaded at its start, so a table update midway does not disturb it. Meanwhile a spawned
 * FirstByteWait may read ahead from the client, and the lock in PeekState orders that read against
 * Dial's handshake write and the hand-over.
 */
#include <algorithm>
#include <optional>
#include <random>

#include <boost/asio/this_coro.hpp>

#include "common/net/relay.h"
#include "common/net/wrappers.h"
#include "component/loopback/loopback.h"
#include "component/process/process.h"
#include "component/resolver/resolver.h"
#include "context/conn.h"
#include "log/log.h"
#include "lib/runtime/runtime.h"
#include "lib/runtime/sync.h"
#include "tunnel/internal.h"
#include "tunnel/statistic/manager.h"
#include "tunnel/statistic/tracker.h"

namespace tarvok::tunnel {

namespace net = common::net;
namespace resolver = component::resolver;
using constant::Metadata;
using lib::runtime::Context;
using lib::runtime::Error;
using lib::runtime::Errorf;
using lib::runtime::Fail;

namespace detail {

// kRunning admits every inbound type, kInner admits only kINNER, and any other status admits
// nothing.
bool IsHandle(constant::Type inbound) {
  auto s = EngineStatus();
  return s == TunnelStatus::kRunning ||
         (s == TunnelStatus::kInner && inbound == constant::Type::kINNER);
}

// Has to run before PreHandleMetadata, which takes an empty Host to mean that only an address is
// known. Afterwards a non-empty Host is one that does not parse as an address.
void FixMetadata(Metadata& m) {
  if (m.DstIP.IsValid()) m.DstIP = m.DstIP.Unmap();
  if (!m.Host.empty()) {
    if (auto ip = lib::netip::ParseAddr(m.Host)) {
      m.DstIP = ip->Unmap();
      m.Host.clear();
    }
  }
}

namespace {

bool NeedLookupIP(const Metadata& m, const Enhancer* e) {
  return e != nullptr && e->MappingEnabled() && m.Host.empty() && m.DstIP.IsValid();
}

}  // namespace

// Recovers the name behind a bare address, or applies the hosts table to a name that is already
// there. It fails only for a fake address with no recorded name, and Prepare holds that failure
// back until the sniffer has had a chance to find a name.
Status PreHandleMetadata(Metadata& m) {
  auto enhancer = CurrentEnhancer();
  auto hosts = CurrentHosts();
  if (NeedLookupIP(m, enhancer.get())) {
    if (auto host = enhancer->FindHostByIP(m.DstIP)) {
      m.Host = *host;
      m.DNSMode = constant::DNSMode::kDNSRedirHost;
      if (enhancer->FakeIPEnabled()) {
        // A fake address only stands in for the name, so it is dropped. The invalid DstIP is also
        // what lets MatchOne resolve Host when a rule asks for an address.
        m.DstIP = lib::netip::Addr();
        m.DNSMode = constant::DNSMode::kDNSFakeIP;
      } else {
        auto [value, found] = hosts->Search(m.Host, false);
        if (found && value) {
          if (auto ip = value->RandIP()) m.DstIP = *ip;
        } else if (value && value->IsDomain) {
          m.Host = value->Domain;
        }
      }
    } else if (enhancer->IsFakeIP(m.DstIP)) {
      return Fail(Errorf("fake DNS record {} missing", m.DstIP.String()));
    }
  } else if (!m.Host.empty()) {
    auto [value, found] = hosts->Search(m.Host, true);
    if (found && value) m.Host = value->Domain;
  }
  return {};
}

// These errors describe the destination or the configuration rather than a passing network fault,
// so Retry gives up on them at once.
bool ShouldStopRetry(const Error& err) {
  return Is(err, resolver::ErrIPNotFound()) || Is(err, resolver::ErrIPVersion()) ||
         Is(err, resolver::ErrIPv6Disabled()) || Is(err, component::loopback::ErrReject());
}

namespace {

// Picks a random wait between backoff_min and an upper bound that doubles with each attempt up to
// backoff_max. With a minimum of 10 ms and a maximum of 1000 ms, attempt 0 gives exactly 10 ms,
// attempt 3 gives 10 to 80 ms, and attempt 7 is capped at 1000 ms instead of 1280 ms.
std::chrono::nanoseconds BackoffFor(int attempt, const Timing& t) {
  double max_for = static_cast<double>(t.backoff_min.count()) * std::pow(2.0, attempt);
  double hi = std::min(max_for, static_cast<double>(t.backoff_max.count()));
  double lo = static_cast<double>(t.backoff_min.count());
  // Covers attempt 0, where both bounds are equal, and a maximum set below the minimum, which
  // would be an invalid range for the distribution.
  if (hi <= lo) return t.backoff_min;
  thread_local std::mt19937_64 rng{std::random_device{}()};
  return std::chrono::nanoseconds(
      static_cast<int64_t>(std::uniform_real_distribution<double>(lo, hi)(rng)));
}

template <typename T>
boost::asio::awaitable<Result<std::shared_ptr<T>>> Retry(Context ctx, Attempt<T> attempt,
                                                         ErrorCallback on_error) {
  // One copy serves the whole loop, so the limits cannot change between attempts.
  const Timing t = GetTiming();
  Error last;
  for (int i = 0; i < t.max_attempts; ++i) {
    auto attempting = attempt(ctx);
    auto r = co_await std::move(attempting);
    if (r) co_return r;
    last = r.error();
    // The callback hears of each failed attempt, including one that ends the loop, so callers need
    // not log the final error again.
    if (on_error) on_error(last);
    if (ShouldStopRetry(last)) co_return Fail(last);
    auto backoff = lib::runtime::Sleep(ctx, BackoffFor(i, t));
    auto slept = co_await std::move(backoff);
    // If the context ends during the wait, the caller gets the last dial error, which says more
    // than a bare timeout.
    if (!slept) co_return Fail(last);
  }
  co_return Fail(last);
}

}  // namespace

// Not a coroutine itself: it hands back Retry's awaitable, and the moved arguments live in Retry's
// own frame.
boost::asio::awaitable<Result<std::shared_ptr<constant::Conn>>> RetryConn(
    Context ctx, Attempt<constant::Conn> attempt, ErrorCallback on_error) {
  return Retry<constant::Conn>(std::move(ctx), std::move(attempt), std::move(on_error));
}
boost::asio::awaitable<Result<std::shared_ptr<constant::PacketConn>>> RetryPacketConn(
    Context ctx, Attempt<constant::PacketConn> attempt, ErrorCallback on_error) {
  return Retry<constant::PacketConn>(std::move(ctx), std::move(attempt), std::move(on_error));
}

namespace {

std::string NetText(const Metadata& m) {
  std::string s(constant::String(m.NetWork));
  std::transform(s.begin(), s.end(), s.begin(), ::toupper);
  return s;
}

std::shared_ptr<constant::Proxy> Lookup(const ProxyTable& t, std::string_view name) {
  auto it = t.find(name);
  return it == t.end() ? nullptr : it->second;
}

// Follows the chain of selected proxies to see whether it ends in a Pass adapter. The limit of 64
// steps keeps groups that refer to each other from looping forever; past it the answer is false.
bool IsPass(std::shared_ptr<constant::Proxy> p, const Metadata& m) {
  for (int depth = 0; p && depth < 64; ++depth) {
    if (p->Type() == constant::AdapterType::kPass) return true;
    p = p->Unwrap(m, false);
  }
  return false;
}

// Fills in the process fields of m. A failed look-up is only logged and leaves them as they were,
// so rules simply see no process.
boost::asio::awaitable<void> FindProcess(std::shared_ptr<Metadata> m) {
  auto finder = CurrentProcessFinder();
  if (!finder) co_return;
  std::string network(constant::String(m->NetWork));
  auto src = m->SrcIP;
  uint16_t port = m->SrcPort;
  // The offloaded call gets copies of the fields it needs and so never touches *m.
  auto lookup = Offload([finder, network, src, port] { return finder(network, src, port); });
  auto found = co_await std::move(lookup);
  if (!found) {
    log::Debugln("[Process] find process error for {}: {}", m->String(), found.error());
    co_return;
  }
  m->ProcessPath = found->path;
  // Keeps the part after the last slash: /usr/bin/curl gives curl, and a path without a slash is
  // used whole.
  auto slash = found->path.find_last_of('/');
  m->Process = slash == std::string::npos ? found->path : found->path.substr(slash + 1);
  m->Uid = found->uid;
  // Runs last, since it is given the metadata with path and uid filled in, and a package name
  // takes precedence over the file name.
  if (auto package = component::process::FindPackageName(*m)) m->Process = *package;
}

// Waits at most five seconds for an address. On failure DstIP stays as it was and the rule walk
// carries on without one.
boost::asio::awaitable<void> ResolveDst(std::shared_ptr<Metadata> m) {
  auto [ctx, cancel] = lib::runtime::WithTimeout(Context::Background(), std::chrono::seconds(5));
  auto resolving = resolver::ResolveIPWithResolver(ctx, m->Host, resolver::DefaultResolver.Load());
  auto ip = co_await std::move(resolving);
  cancel();
  if (!ip) {
    log::Debugln("[DNS] resolve {} error: {}", m->Host, ip.error());
    co_return;
  }
  log::Debugln("[DNS] {} --> {}", m->Host, ip->String());
  m->DstIP = *ip;
}

struct RuleOutcome {
  constant::RuleMatch match;
  Decision done;  // the look-ups done so far
};

// Runs rule's match, doing the look-ups it asks for (each at most once per
// walk, as recorded in done) and matching again after each.
boost::asio::awaitable<RuleOutcome> MatchOne(std::shared_ptr<Metadata> m,
                                             std::shared_ptr<constant::Rule> rule, Decision done,
                                             bool offer_process) {
  // Match is a plain call and cannot wait, so the helper's callbacks only raise flags and the
  // look-ups happen here afterwards. A rule that asks for an address is matched, the name is
  // resolved, and it is matched again with DstIP set. Each look-up forces at most one more round,
  // so Match runs at most three times for a rule.
  for (;;) {
    bool want_ip = false;
    bool want_process = false;
    constant::RuleMatchHelper helper;
    helper.ResolveIP = [&want_ip] { want_ip = true; };
    if (offer_process) helper.FindProcess = [&want_process] { want_process = true; };
    auto result = rule->Match(*m, helper);
    bool again = false;
    if (want_ip && !done.resolved) {
      // Marked before the outcome is known, so a failed resolution is not tried again by this rule
      // or by later ones.
      done.resolved = true;
      if (!m->Host.empty() && !m->DstIP.IsValid()) {
        auto resolve = ResolveDst(m);
        co_await std::move(resolve);
        again = true;
      }
    }
    if (want_process && !done.process_found) {
      done.process_found = true;
      auto lookup = FindProcess(m);
      co_await std::move(lookup);
      again = true;
    }
    // A result that came before a look-up is thrown away; only one from a round that needed
    // nothing new is returned.
    if (!again) co_return RuleOutcome{result, done};
  }
}

// The rule walk over one set of tables from start to end. It holds no lock,
// so a rule may wait for a look-up without stalling table updates (and a
// look-up that itself goes through the rules cannot deadlock on them).
// seed says which look-ups were done before the walk; the decision carries
// them on.
boost::asio::awaitable<Decision> Match(std::shared_ptr<Metadata> m,
                                       std::shared_ptr<const Tables> tables, Decision seed,
                                       bool offer_process) {
  const RuleList* rules = &tables->rules;
  // An unknown SpecialRules name is no error: the walk falls back to the default rules.
  if (auto it = tables->sub_rules.find(m->SpecialRules); it != tables->sub_rules.end()) {
    log::Debugln("[Rule] use {} rules", m->SpecialRules);
    rules = &it->second;
  } else {
    log::Debugln("[Rule] use default rules");
  }
  Decision d = seed;
  for (const auto& rule : *rules) {
    auto matching = MatchOne(m, rule, d, offer_process);
    auto outcome = co_await std::move(matching);
    // Taken over even when the rule missed, so the next rule does not repeat its look-ups.
    d = outcome.done;
    if (!outcome.match.matched) continue;
    auto proxy = Lookup(tables->proxies, outcome.match.adapter);
    if (!proxy) {
      // The configuration check refuses such rules, so this is a table set
      // that went out of step; the walk goes on as if the rule had missed.
      log::Warnln("[Rule] {}({}) matched, but its proxy {} is missing", rule->RuleType(),
                  rule->Payload(), outcome.match.adapter);
      continue;
    }
    // A rule leading to Pass counts as a miss, and the walk goes on with the next rule.
    if (IsPass(proxy, *m)) {
      log::Debugln("{} match Pass rule", proxy->Name());
      continue;
    }
    if (m->NetWork == constant::NetWork::kUDP && !proxy->SupportUDP()) {
      log::Debugln("{} UDP is not supported", proxy->Name());
      continue;
    }
    d.proxy = proxy;
    d.rule = rule;
    co_return d;
  }
  // No rule matched, so d.rule stays null, which LogMetadata reports as no match. The proxy can be
  // null here too; ResolveMetadata turns that into an error.
  d.proxy = Lookup(tables->proxies, "DIRECT");
  co_return d;
}

}  // namespace

boost::asio::awaitable<Result<Decision>> ResolveMetadata(std::shared_ptr<Metadata> m) {
  auto tables = CurrentTables();
  // A proxy named by the inbound overrides mode and rules, and skips the hosts and process
  // look-ups below. An unknown name is an error rather than a fallback.
  if (!m->SpecialProxy.empty()) {
    auto p = Lookup(tables->proxies, m->SpecialProxy);
    if (!p) co_return Fail(Errorf("proxy {} not found", m->SpecialProxy));
    co_return Decision{p, nullptr};
  }
  Decision seed;
  // The engine's own connections have no owning process to look up.
  seed.process_found = m->Type == constant::Type::kINNER;
  if (!m->Host.empty()) {
    auto [value, found] = CurrentHosts()->Search(m->Host, false);
    if (found && value) {
      if (auto ip = value->RandIP()) {
        m->DstIP = *ip;
        // The hosts table has already supplied the address, so no rule may start a DNS query for
        // it.
        seed.resolved = true;
      }
    }
  }
  auto mode = GetFindProcessMode();
  // Done before the switch on mode, so kAlways records the process even when global or direct mode
  // skips the rules. kStrict instead offers the look-up to rules during the walk.
  if (mode == FindProcessMode::kAlways && !seed.process_found) {
    seed.process_found = true;
    auto lookup = FindProcess(m);
    co_await std::move(lookup);
  }
  switch (Mode()) {
    case TunnelMode::kGlobal:
      co_return Decision{Lookup(tables->proxies, "GLOBAL"), nullptr};
    case TunnelMode::kDirect:
      co_return Decision{Lookup(tables->proxies, "DIRECT"), nullptr};
    default:
      break;
  }
  auto walk = Match(m, tables, seed, mode == FindProcessMode::kStrict);
  auto d = co_await std::move(walk);
  if (!d.proxy) co_return Fail(Error::New("proxy DIRECT not found"));
  co_return d;
}

void LogMetadata(const Metadata& m, const constant::Rule* rule, const constant::Connection& conn) {
  auto net_text = NetText(m);
  auto src = m.SourceDetail();
  auto dst = m.RemoteAddress();
  auto chain = conn.Chains();
  // Tested first because a decision made by SpecialProxy carries no rule either and would
  // otherwise be logged as a mode or a miss.
  if (!m.SpecialProxy.empty()) {
    log::Infoln("[{}] {} --> {} using {}", net_text, src, dst, m.SpecialProxy);
  } else if (rule != nullptr) {
    std::string type(constant::String(rule->RuleType()));
    auto payload = rule->Payload();
    std::string what = payload.empty() ? type : fmt::format("{}({})", type, payload);
    log::Infoln("[{}] {} --> {} match {} using {}", net_text, src, dst, what, chain.String());
  } else if (Mode() == TunnelMode::kGlobal) {
    log::Infoln("[{}] {} --> {} using GLOBAL", net_text, src, dst);
  } else if (Mode() == TunnelMode::kDirect) {
    log::Infoln("[{}] {} --> {} using DIRECT", net_text, src, dst);
  } else {
    std::string last = chain.Empty() ? std::string() : chain.Names().front();
    log::Infoln("[{}] {} --> {} doesn't match any rule using {}", net_text, src, dst, last);
  }
}

void LogMetadataErr(const Metadata& m, const constant::Rule* rule,
                    const constant::ProxyAdapter& proxy, const Error& err) {
  if (rule != nullptr) {
    log::Warnln("[{}] dial {} (match {}/{}) {} --> {} error: {}", NetText(m), proxy.Name(),
                constant::String(rule->RuleType()), rule->Payload(), m.SourceDetail(),
                m.RemoteAddress(), err);
  } else {
    log::Warnln("[{}] dial {} {} --> {} error: {}", NetText(m), proxy.Name(), m.SourceDetail(),
                m.RemoteAddress(), err);
  }
}

}  // namespace detail

namespace {

using detail::Decision;

// Shared by the first-byte reader, the dial attempts and Prepare. Whoever holds lock may use the
// client's read side; peek_len is the number of client bytes already sent to the remote, 0 if
// none.
struct PeekState {
  lib::runtime::AsyncMutex lock;
  int64_t peek_len = 0;
};

// Reads ahead until one byte is buffered or wait runs out. The guard arrives already locked, so a
// Dial that needs the bytes blocks until this is done.
boost::asio::awaitable<void> FirstByteWait(std::shared_ptr<net::BufferedConn> conn,
                                           lib::runtime::LockGuard guard,
                                           std::chrono::nanoseconds wait) {
  (void)conn->SetReadDeadline(net::DeadlineClock::now() + wait);
  auto first_byte = conn->Peek(1);
  (void)co_await std::move(first_byte);
  (void)conn->SetReadDeadline(net::kNoDeadline);
  // Released after the deadline is cleared, so this coroutine cannot overwrite a deadline set by
  // the next holder.
  guard.Unlock();
}

// Writes what the client sent so far as the remote's first write, so a
// protocol that sends its handshake with the first bytes does not have to
// wait for the client.
boost::asio::awaitable<Result<std::shared_ptr<constant::Conn>>> Dial(
    Context ctx, std::shared_ptr<constant::Proxy> proxy, std::shared_ptr<Metadata> dial_m,
    std::shared_ptr<net::BufferedConn> client, std::shared_ptr<PeekState> peek) {
  auto dialing = proxy->DialContext(ctx, dial_m);
  auto r = co_await std::move(dialing);
  if (!r) co_return r;
  auto remote = *r;
  // Without a pending handshake there is no reason to wait for the client; whatever is buffered
  // stays there for the relay.
  if (!net::NeedHandshake(remote.get())) co_return remote;
  Error err;
  {
    // Waits for FirstByteWait to finish, so a silent client delays the handshake by no more than
    // first_byte_wait. n may then be 0, and the write is still made.
    auto locking = peek->lock.Lock();
    auto guard = co_await std::move(locking);
    auto n = static_cast<int64_t>(client->Buffered());
    auto peeking = client->Peek(n);
    auto peeked = co_await std::move(peeking);
    auto handshake_write = remote->Write(peeked.bytes);
    auto w = co_await std::move(handshake_write);
    if (!w) {
      err = w.error();
    } else {
      peek->peek_len = n;
      // Bytes leave the buffer only after the write succeeded. A failed attempt leaves them in
      // place, and the next one sends the same bytes to its new remote.
      auto discarding = client->Discard(n);
      (void)co_await std::move(discarding);
    }
  }
  if (err) {
    auto names = remote->Chains().Names();
    // A REJECT remote is returned as a success despite the failed write, so that Retry does not
    // dial it again.
    if (std::find(names.begin(), names.end(), "REJECT") != names.end()) co_return remote;
    (void)remote->Close();
    co_return Fail(err);
  }
  co_return remote;
}

// Runs fn on every way out of a scope; a template, not a std::function,
// so that no guard allocates on a connection's path.
template <typename F>
struct Cleanup {
  // Build it in place with braces: a copy would run fn a second time.
  F fn;
  ~Cleanup() { fn(); }
};
template <typename F>
Cleanup(F) -> Cleanup<F>;

// The two ends a prepared connection relays.
struct Road {
  std::shared_ptr<net::BufferedConn> client;
  std::shared_ptr<constant::Conn> remote;  // the tracked remote
};

// Everything before the relay: the metadata, the sniffer, the rule walk, the
// dial and the tracker. It returns before the relay starts, so its frame, the
// dial's context and the first-byte state are freed then: an idle relayed
// connection keeps only the relay's frames. Nothing on success, when both
// ends are closed.
boost::asio::awaitable<std::optional<Road>> Prepare(std::shared_ptr<context::ConnContext> cc) {
  auto m = cc->Metadata();
  auto conn = cc->Conn();
  // The guard that closes conn does not exist yet, so this exit closes it by hand.
  if (!detail::IsHandle(m->Type)) {
    (void)conn->Close();
    co_return std::nullopt;
  }
  // Disarmed when the road is handed to the relay.
  bool handed_over = false;
  // Reads the flag through a pointer when the scope ends. handed_over is declared earlier and
  // therefore outlives this guard.
  Cleanup close_inbound{[conn, handed = &handed_over] {
    if (!*handed) (void)conn->Close();
  }};
  if (!m->Valid()) {
    log::Warnln("[Metadata] not valid: {}", m->MarshalJSON());
    co_return std::nullopt;
  }
  detail::FixMetadata(*m);
  // A failure is not final here: the sniffer may still replace the destination with a name, which
  // the check after sniffing looks for.
  auto pre = detail::PreHandleMetadata(*m);
  if (!pre) log::Debugln("[Metadata PreHandle] error: {}", pre.error());

  conn->ResetPeeked();
  SniffResult sniffed = SniffResult::kUnchanged;
  if (IsSniffing()) {
    if (auto s = detail::Sniffer(); s && s->Enable()) {
      auto sniff = s->TCPSniff(conn, m);
      sniffed = co_await std::move(sniff);
    }
  }
  // A client that sent nothing was closed by the sniffer: dialling for it
  // would only relay a dead connection.
  if (sniffed == SniffResult::kClosed) co_return std::nullopt;
  if (!pre && sniffed != SniffResult::kReplaced) {
    log::Debugln("[Metadata PreHandle] failed to sniff a domain for connection {} --> {}, give up",
                 m->SourceDetail(), m->RemoteAddress());
    co_return std::nullopt;
  }

  const auto timing = detail::GetTiming();
  auto peek = std::make_shared<PeekState>();
  if (!conn->Peeked()) {
    // The lock is taken here rather than inside the spawned coroutine, so that no dial can get to
    // it before the reader has started.
    auto guard = peek->lock.TryLock();
    auto ex = co_await boost::asio::this_coro::executor;
    lib::runtime::Spawn(ex,
                        FirstByteWait(conn, std::move(guard), timing.first_byte_wait));
  }

  auto deciding = detail::ResolveMetadata(m);
  auto decision = co_await std::move(deciding);
  if (!decision) {
    log::Warnln("[Metadata] parse failed: {}", decision.error());
    co_return std::nullopt;
  }
  auto proxy = decision->proxy;
  auto rule = decision->rule;

  // When the hosts table gives an address, the dial gets a clone without Host and so goes to that
  // address, while m keeps the name for logs and the tracker.
  auto dial_m = m;
  if (!m->Host.empty()) {
    auto [value, found] = detail::CurrentHosts()->Search(m->Host, false);
    if (found && value) {
      if (auto ip = value->RandIP()) {
        auto enhancer = detail::CurrentEnhancer();
        // A fake address leads nowhere real, so the name is kept for dialling.
        if (!(enhancer && enhancer->IsFakeIP(*ip))) {
          m->DstIP = *ip;
          m->DNSMode = constant::DNSMode::kDNSHosts;
          if (ip->IsValid()) {
            dial_m = m->Clone();
            dial_m->Host.clear();
          }
        }
      }
    }
  }

  // One budget covers all attempts together with the waits between them, not each dial separately.
  auto [dial_ctx, cancel_dial] = lib::runtime::WithTimeout(Context::Background(),
                                                           timing.dial_budget);
  Cleanup cancel_guard{[cancel_dial] { cancel_dial(); }};
  // Captures shared pointers by value, as the attempt may run several times. Dial also takes its
  // arguments by value, so its frame does not depend on this lambda.
  detail::Attempt<constant::Conn> attempt = [proxy, dial_m, conn, peek](Context c) {
    return Dial(std::move(c), proxy, dial_m, conn, peek);
  };
  detail::ErrorCallback on_error = [m, rule, proxy](const Error& e) {
    detail::LogMetadataErr(*m, rule.get(), *proxy, e);
  };
  auto dialing = detail::RetryConn(dial_ctx, std::move(attempt), std::move(on_error));
  auto remote = co_await std::move(dialing);
  if (!remote) co_return std::nullopt;

  detail::LogMetadata(*m, rule.get(), **remote);
  // Handshake bytes went out before the tracker wrapped the remote, so they are passed in as
  // upload. If Dial sent 300 bytes, the count starts at 300.
  auto tracked = statistic::NewTCPTracker(*remote, statistic::GlobalManager(), m, rule.get(),
                                          peek->peek_len, 0, true);
  Cleanup close_tracker{[tracked, handed = &handed_over] {
    if (!*handed) (void)tracked->Close();
  }};

  (void)conn->SetReadDeadline(net::kDeadlinePassed);
  // The passed deadline makes a pending first-byte read return, and taking the lock waits until it
  // has. Only then is the deadline cleared, so the relay starts as the sole reader of the client.
  auto peek_done = peek->lock.Lock();
  auto guard = co_await std::move(peek_done);
  (void)conn->SetReadDeadline(net::kNoDeadline);
  // Set after the last wait, so that any earlier exit closes both ends.
  handed_over = true;
  co_return Road{conn, tracked};
}

}  // namespace

boost::asio::awaitable<void> HandleTCPConn(std::shared_ptr<net::Conn> conn,
                                           std::shared_ptr<Metadata> m) {
  auto preparing = Prepare(context::NewConnContext(std::move(conn), std::move(m)));
  auto road = co_await std::move(preparing);
  if (!road) co_return;
  // Holds its own references and closes both ends however the relay finishes, which also takes the
  // tracker out of the manager.
  Cleanup close_both{[client = road->client, remote = road->remote] {
    (void)remote->Close();
    (void)client->Close();
  }};
  auto relay = net::Relay(road->client, road->remote);
  co_await std::move(relay);
}

}  // namespace tarvok::tunnel

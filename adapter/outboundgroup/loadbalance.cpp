/*
 * Picks one member for a connection and passes the connection on to it. NewLoadBalance turns the
 * strategy's name into a function object; Pick hands that the current member list, and dialling,
 * UDP, IsL3Protocol and Unwrap go through Pick. What must be remembered between picks lives inside
 * the function object: round robin keeps its next start under a mutex, sticky sessions keep a
 * cache of indices, and consistent hashing recomputes its choice. Stream dials take the base's
 * accounted path, while UDP calls the member directly.
 */
#include "adapter/outboundgroup/loadbalance.h"

#include <libpsl.h>

#include <chrono>
#include <mutex>

#include <boost/json/object.hpp>

#include "common/lru/lru.h"
#include "common/utils/hash.h"
#include "constant/metadata.h"

namespace tarvok::adapter::outboundgroup {

const Error& ErrUnsupportedStrategy() {
  // Never freed, so the reference stays valid even while other statics are destroyed at exit.
  static const Error& e = *new Error(Error::Sentinel("unsupported strategy"));
  return e;
}

namespace detail {
namespace {

// The system's list (newer than one compiled into the library), else the
// compiled-in one; null when neither exists, and then hosts are keyed by IP.
const psl_ctx_t* PublicSuffixes() {
  static const psl_ctx_t* ctx = [] {
    const psl_ctx_t* c = psl_latest(nullptr);
    return c ? c : psl_builtin();
  }();
  return ctx;
}

}  // namespace

std::string GetKey(const constant::Metadata* m) {
  if (m == nullptr) return "";
  if (!m->Host.empty()) {
    // Must come before the suffix lookup, which would read the dots of an address as domain
    // labels.
    if (lib::netip::ParseAddr(m->Host)) return m->Host;
    if (const psl_ctx_t* psl = PublicSuffixes()) {
      // Null for a host that is itself a public suffix, such as "com"; the key is then the
      // destination IP if there is one.
      if (const char* domain = psl_registrable_domain(psl, m->Host.c_str())) return domain;
    }
  }
  if (m->DstIP.IsValid()) return m->DstIP.String();
  return "";
}

std::string GetKeyWithSrcAndDst(const constant::Metadata* m) {
  std::string src = (m != nullptr && m->SrcIP.IsValid()) ? m->SrcIP.String() : "invalid IP";
  return src + GetKey(m);
}

int32_t JumpHash(uint64_t key, int32_t buckets) {
  int64_t b = 0;
  int64_t j = 0;
  while (j < buckets) {
    b = j;
    key = key * 2862933555777941757ULL + 1;
    // key >> 33 keeps 31 bits, so the divisor lies between 1 and 2^31, the quotient is at least 1
    // and j moves past b, which ends the loop. Key 0 becomes 1 in the first round, the divisor is
    // 1 and j is 2^31: past any int32 bucket count, so the result is 0. Such values are why j has
    // 64 bits.
    j = static_cast<int64_t>(static_cast<double>(b + 1) *
                             (static_cast<double>(int64_t{1} << 31) /
                              static_cast<double>((key >> 33) + 1)));
  }
  return static_cast<int32_t>(b);
}

StrategyFn StrategyConsistentHashing(std::string url) {
  return [url](const Members& members, const constant::Metadata* m, bool) -> ProxyPtr {
    uint64_t key = common::utils::MapHash(GetKey(m));
    const auto n = static_cast<int32_t>(members.size());
    // Neighbouring keys may land on the same member, so five tries can miss a living one; the scan
    // below then finds it.
    for (int i = 0; i < 5; ++i, ++key) {
      const auto& p = members[static_cast<size_t>(JumpHash(key, n))];
      if (p->AliveForTestUrl(url)) return p;
    }
    for (const auto& p : members) {
      if (p->AliveForTestUrl(url)) return p;
    }
    return members.front();
  };
}

StrategyFn StrategyRoundRobin(std::string url) {
  struct State {
    std::mutex mu;
    size_t start = 0;
  };
  // Copies of the returned function share this state, so they advance the same start.
  auto state = std::make_shared<State>();
  return [url, state](const Members& members, const constant::Metadata*, bool touch) -> ProxyPtr {
    std::lock_guard lock(state->mu);
    const size_t n = members.size();
    size_t i = 0;
    ProxyPtr chosen;
    while (i < n) {
      const auto& p = members[(state->start + i) % n];
      ++i;
      if (p->AliveForTestUrl(url)) {
        chosen = p;
        break;
      }
    }
    if (!chosen) chosen = members.front();
    // i counts the members looked at, the chosen one included, so the next search begins just
    // after it. With three members, start 2 and the member there dead, index 0 is chosen, i is 2
    // and start becomes (2 + 2) % 3 = 1.
    if (touch) state->start = (state->start + i) % n;
    return chosen;
  };
}

StrategyFn StrategyStickySessions(std::string url, std::function<int64_t()> now_ns) {
  using Cache = common::lru::LruCache<uint64_t, int32_t>;
  auto cache = std::make_shared<Cache>(common::lru::WithSize(1000), common::lru::WithAge(600));
  if (!now_ns) {
    now_ns = [] {
      return std::chrono::duration_cast<std::chrono::nanoseconds>(
                 std::chrono::system_clock::now().time_since_epoch())
          .count();
    };
  }
  return [url, cache, now_ns](const Members& members, const constant::Metadata* m,
                              bool) -> ProxyPtr {
    const uint64_t key = common::utils::MapHash(GetKeyWithSrcAndDst(m));
    const auto n = static_cast<int32_t>(members.size());
    // The time is part of the hashed key, so a redraw for the same connection can reach another
    // member.
    auto draw = [&] { return JumpHash(key + static_cast<uint64_t>(now_ns()), n); };
    auto stored = cache->Get(key);
    const bool absent = !stored;
    int32_t first = (!stored || *stored >= n) ? draw() : *stored;
    int32_t candidate = first;
    for (int i = 0; i < 4; ++i) {
      const auto& p = members[static_cast<size_t>(candidate)];
      if (p->AliveForTestUrl(url)) {
        if (absent || candidate != first) cache->Set(key, candidate);
        return p;
      }
      candidate = draw();
    }
    // After four dead tries the key is pinned to index 0, so it uses that member once it is alive
    // again.
    cache->Set(key, 0);
    return members.front();
  };
}

}  // namespace detail

LoadBalance::LoadBalance(const GroupCommonOption& option, std::vector<ProviderPtr> providers,
                         StrategyFn strategy)
    : GroupBase(BaseOptionOf(option, constant::AdapterType::kLoadBalance, std::move(providers))),
      disable_udp_(option.DisableUDP),
      strategy_(std::move(strategy)),
      test_url_(option.URL),
      expected_status_(option.ExpectedStatus),
      hidden_(option.Hidden),
      icon_(option.Icon) {}

Result<std::shared_ptr<LoadBalance>> NewLoadBalance(const GroupCommonOption& option,
                                                    std::vector<ProviderPtr> providers,
                                                    std::string strategy) {
  StrategyFn fn;
  if (strategy == "consistent-hashing") {
    fn = detail::StrategyConsistentHashing(option.URL);
  } else if (strategy == "round-robin") {
    fn = detail::StrategyRoundRobin(option.URL);
  } else if (strategy == "sticky-sessions") {
    fn = detail::StrategyStickySessions(option.URL);
  } else {
    return Fail(Errorf("{}: {}", ErrUnsupportedStrategy(), strategy));
  }
  return std::make_shared<LoadBalance>(option, std::move(providers), std::move(fn));
}

ProxyPtr LoadBalance::Pick(const constant::Metadata* m, bool touch) const {
  // The temporary pointer keeps the list alive until the strategy returns, and GetProxies never
  // gives an empty list, which the strategies' front() and modulo rely on.
  return strategy_(*GetProxies(touch), m, touch);
}

boost::asio::awaitable<Result<std::shared_ptr<constant::Conn>>> LoadBalance::DialContext(
    Context ctx, std::shared_ptr<constant::Metadata> m) {
  // The check may outlive this call, so it holds the group weakly and does nothing once the group
  // is gone; while it runs, self keeps the group alive.
  std::weak_ptr<GroupBase> weak = shared_from_this();
  CheckFn check = [weak]() -> boost::asio::awaitable<void> {
    if (auto self = std::static_pointer_cast<LoadBalance>(weak.lock())) {
      auto health_check = self->HealthCheck();
      co_await std::move(health_check);
    }
  };
  // Must read m before it is moved into the dial below.
  auto member = Pick(m.get(), true);
  auto accounted_dial = AccountedDial(std::move(ctx), std::move(member), std::move(m),
                                      std::move(check));
  co_return co_await std::move(accounted_dial);
}

boost::asio::awaitable<Result<std::shared_ptr<constant::PacketConn>>>
LoadBalance::ListenPacketContext(Context ctx, std::shared_ptr<constant::Metadata> m) {
  auto member = Pick(m.get(), true);
  auto listen_packet_context = member->ListenPacketContext(std::move(ctx), std::move(m));
  auto pc = co_await std::move(listen_packet_context);
  if (pc) (*pc)->AppendToChains(*this);
  co_return pc;
}

bool LoadBalance::IsL3Protocol(const constant::Metadata& m) const {
  // No touch, so asking does not use up a round-robin turn.
  return Pick(&m, false)->IsL3Protocol(m);
}

std::shared_ptr<constant::Proxy> LoadBalance::Unwrap(const constant::Metadata& m, bool touch) {
  return Pick(&m, touch);
}

Result<boost::json::object> LoadBalance::ToJSON() const {
  auto o = GroupBase::ToJSON();
  if (!o) return o;
  (*o)["expectedStatus"] = expected_status_;
  (*o)["hidden"] = hidden_;
  (*o)["icon"] = icon_;
  (*o)["testUrl"] = test_url_;
  return o;
}

}  // namespace tarvok::adapter::outboundgroup

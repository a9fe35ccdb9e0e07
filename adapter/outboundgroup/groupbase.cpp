/*
 * Builds a group's member list from its providers and decides when failing dials start a health
 * check. GetProxies caches what Collect gathers until a provider's version changes, and the tests
 * and the JSON output read that list. AccountedDial reports outcomes to OnDialFailed and
 * OnDialSuccess, which keep a failure count under failure_mu_. At the threshold StartCheck spawns
 * RunChecks, and failed_testing_ keeps a second run from starting beside it. A group must be owned
 * by a shared_ptr, since these paths call shared_from_this.
 */
#include "adapter/outboundgroup/groupbase.h"

#include <algorithm>
#include <set>

#include <boost/asio/this_coro.hpp>
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "adapter/adapter.h"
#include "adapter/outboundgroup/option.h"
#include "adapter/outbound/builtin.h"
#include "common/callback/callback.h"
#include "common/net/wrappers.h"
#include "lib/runtime/runtime.h"
#include "lib/runtime/sync.h"
#include "log/log.h"
#include "constant/provider/interface.h"

namespace tarvok::adapter::outboundgroup {

GroupBaseOption BaseOptionOf(const GroupCommonOption& option, constant::AdapterType type,
                             std::vector<ProviderPtr> providers) {
  return GroupBaseOption{.Name = option.Name,
                         .Type = type,
                         .Filter = option.Filter,
                         .ExcludeFilter = option.ExcludeFilter,
                         .ExcludeType = option.ExcludeType,
                         .TestTimeout = option.TestTimeout,
                         .MaxFailedTimes = option.MaxFailedTimes,
                         .Providers = std::move(providers)};
}

namespace net = common::net;
using constant::AdapterType;

namespace detail {

// Empty pieces are kept: "a||b" split at '|' gives "a", "" and "b", and an empty text gives one
// empty piece. Callers that want nothing for an empty text must test for it first.
std::vector<std::string> Split(std::string_view text, char sep) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    size_t pos = text.find(sep, start);
    if (pos == std::string_view::npos) {
      out.emplace_back(text.substr(start));
      return out;
    }
    out.emplace_back(text.substr(start, pos - start));
    start = pos + 1;
  }
}

}  // namespace detail

namespace {

// Backquotes separate the patterns, and their order matters, since Collect sorts members by it. An
// empty text gives an empty list, which Collect reads as no filter; a part that does not compile
// is left out.
std::vector<std::shared_ptr<const lib::regexp::Regexp>> CompileAll(const std::string& text) {
  std::vector<std::shared_ptr<const lib::regexp::Regexp>> out;
  if (text.empty()) return out;
  for (const auto& part : detail::Split(text, '`')) {
    auto re = lib::regexp::Regexp::Compile(part);
    if (re) out.push_back(std::move(*re));
  }
  return out;
}

bool EqualFold(std::string_view a, std::string_view b) {
  // The sizes are compared first because this form of std::equal reads as many characters from b
  // as a has. The casts are needed as tolower is undefined for negative char values.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

// The dispatcher's COMPATIBLE outbound; a private one before any table is
// installed.
ProxyPtr CompatibleProxy() {
  if (auto tunnel = constant::provider::ProviderTunnel()) {
    if (auto p = tunnel->FindProxy("COMPATIBLE")) return p;
  }
  // Built on the first call that gets this far, then shared by all groups.
  static const ProxyPtr fallback = adapter::NewProxy(outbound::NewCompatible());
  return fallback;
}

// A member's connection whose first write reports its outcome; the chain
// stays the member connection's.
class FirstWriteConn final : public constant::Conn {
 public:
  // Both members refer to the same connection, so inner is copied before the callback wrapper
  // takes it. Reads, writes, deadlines and Close go through io_, where the first write is seen,
  // while the chain calls go to inner_.
  FirstWriteConn(std::shared_ptr<constant::Conn> inner, std::function<void(Error)> cb)
      : inner_(inner), io_(common::callback::NewFirstWriteCallBackConn(inner, std::move(cb))) {}

  boost::asio::awaitable<Result<size_t>> Read(std::span<std::byte> b) override {
    return io_->Read(b);
  }
  boost::asio::awaitable<Result<size_t>> Write(std::span<const std::byte> b) override {
    return io_->Write(b);
  }
  boost::asio::awaitable<Status> ReadBuffer(common::buf::Buffer* b) override {
    return io_->ReadBuffer(b);
  }
  boost::asio::awaitable<Status> WriteBuffer(common::buf::Buffer b) override {
    return io_->WriteBuffer(std::move(b));
  }
  Status Close() override { return io_->Close(); }
  net::Address LocalAddr() const override { return io_->LocalAddr(); }
  net::Address RemoteAddr() const override { return io_->RemoteAddr(); }
  Status SetReadDeadline(net::Deadline t) override { return io_->SetReadDeadline(t); }
  Status SetWriteDeadline(net::Deadline t) override { return io_->SetWriteDeadline(t); }
  boost::asio::any_io_executor Executor() const override { return io_->Executor(); }
  // Returns io_ rather than inner_, so code that walks down the layers meets the callback wrapper
  // instead of skipping it.
  net::Endpoint* Upstream() const override { return io_.get(); }
  void AppendToChains(const constant::ProxyAdapter& a) override { inner_->AppendToChains(a); }
  constant::Chain Chains() const override { return inner_->Chains(); }
  std::string RemoteDestination() const override { return inner_->RemoteDestination(); }

 private:
  std::shared_ptr<constant::Conn> inner_;
  std::shared_ptr<net::Conn> io_;
};

}  // namespace

namespace {
outbound::BaseOption GroupBaseFields(const GroupBaseOption& opt) {
  outbound::BaseOption b;
  b.Name = opt.Name;
  b.Type = opt.Type;
  return b;
}
}  // namespace

GroupBase::GroupBase(GroupBaseOption opt)
    : outbound::Base(GroupBaseFields(opt)),
      providers_(std::move(opt.Providers)),
      test_timeout_(opt.TestTimeout == 0 ? 5000 : opt.TestTimeout),
      max_failed_times_(opt.MaxFailedTimes == 0 ? 5 : opt.MaxFailedTimes) {
  // Left unset when empty, as Split would otherwise yield one empty type name.
  if (!opt.ExcludeType.empty()) exclude_type_array_ = detail::Split(opt.ExcludeType, '|');
  exclude_filter_regs_ = CompileAll(opt.ExcludeFilter);
  filter_regs_ = CompileAll(opt.Filter);
}

std::vector<std::string> GroupBase::Names(const Members& members) {
  std::vector<std::string> out;
  out.reserve(members.size());
  for (const auto& p : members) out.push_back(p->Name());
  return out;
}

// Gathers the members in provider order, applies the include patterns, then the exclusions. Reads
// no cached state; GetProxies calls it with get_proxies_mu_ held.
Members GroupBase::Collect() const {
  Members out;
  if (filter_regs_.empty()) {
    for (const auto& pd : providers_) {
      auto ps = pd->Proxies();
      out.insert(out.end(), ps.begin(), ps.end());
    }
  } else {
    for (const auto& pd : providers_) {
      auto ps = pd->Proxies();
      // Members of a compatible provider skip the include patterns, but the exclusions further
      // down still apply to them.
      if (pd->VehicleType() == constant::provider::VehicleType::kCompatible) {
        out.insert(out.end(), ps.begin(), ps.end());
        continue;
      }
      // Names are tracked per provider here, so two providers may each add a member of the same
      // name. The outer loop runs over patterns, which makes pattern order win over the provider's
      // own order.
      std::set<std::string, std::less<>> taken;
      for (const auto& re : filter_regs_) {
        for (const auto& p : ps) {
          std::string name = p->Name();
          if (taken.contains(name) || !re->Search(name)) continue;
          taken.insert(std::move(name));
          out.push_back(p);
        }
      }
    }
    // The pass above ordered members only within each provider. For patterns HK and US, with US1
    // and HK1 from one provider and HK2 from the next, it gave HK1, US1, HK2; this one gives HK1,
    // HK2, US1. With one provider or one pattern the order is already right.
    if (providers_.size() > 1 && filter_regs_.size() > 1) {
      Members sorted;
      std::set<std::string, std::less<>> taken;
      for (const auto& re : filter_regs_) {
        for (const auto& p : out) {
          std::string name = p->Name();
          if (taken.contains(name) || !re->Search(name)) continue;
          taken.insert(std::move(name));
          sorted.push_back(p);
        }
      }
      // Members that no pattern matches, which come from compatible providers, go last. Names
      // already placed are skipped, so the sorted list holds each name once.
      for (const auto& p : out) {
        if (taken.insert(p->Name()).second) sorted.push_back(p);
      }
      out = std::move(sorted);
    }
  }
  if (!exclude_filter_regs_.empty()) {
    std::erase_if(out, [this](const ProxyPtr& p) {
      std::string name = p->Name();
      return std::any_of(exclude_filter_regs_.begin(), exclude_filter_regs_.end(),
                         [&](const auto& re) { return re->Search(name); });
    });
  }
  if (exclude_type_array_) {
    // Type names must match as a whole, ignoring case; a part of a name excludes nothing.
    std::erase_if(out, [this](const ProxyPtr& p) {
      std::string_view type = constant::String(p->Type());
      return std::any_of(exclude_type_array_->begin(), exclude_type_array_->end(),
                         [&](const std::string& t) { return EqualFold(t, type); });
    });
  }
  return out;
}

// Returns the filtered members as a shared constant list, never an empty one. A rebuild replaces
// the pointer and leaves the old list untouched, so callers can go on iterating over theirs.
MembersPtr GroupBase::GetProxies(bool touch) const {
  std::vector<uint32_t> versions;
  versions.reserve(providers_.size());
  for (const auto& pd : providers_) {
    if (touch) pd->Touch();
    // Versions are read before the members. If a provider changes in between, the newer list is
    // stored under the older version and the next call rebuilds it; the other way round, an
    // outdated list could pass for current.
    versions.push_back(pd->Version());
  }
  std::lock_guard lock(get_proxies_mu_);
  if (provider_proxies_ && versions == provider_versions_) return provider_proxies_;
  Members members = Collect();
  // The substitute is not cached, so the next call collects again and finds members as soon as
  // there are some.
  if (members.empty()) return std::make_shared<const Members>(Members{CompatibleProxy()});
  provider_versions_ = std::move(versions);
  provider_proxies_ = std::make_shared<const Members>(std::move(members));
  return provider_proxies_;
}

Result<boost::json::object> GroupBase::ToJSON() const {
  auto o = outbound::Base::ToJSON();
  if (!o) return o;
  boost::json::array all;
  for (const auto& n : Names(*GetProxies(false))) all.emplace_back(n);
  (*o)["all"] = std::move(all);
  return o;
}

void GroupBase::Touch() {
  for (const auto& pd : providers_) pd->Touch();
}

namespace {

struct DelayMap {
  std::mutex mu;
  std::map<std::string, uint16_t> delays;
};

// Takes its arguments by value because it runs as a task of its own, after the loop that spawned
// it has moved on. A failed test leaves no entry but still calls Done, or the waiting side would
// not be released.
boost::asio::awaitable<void> TestOne(ProxyPtr p, Context ctx, std::string url,
                                     constant::StatusRanges expected,
                                     std::shared_ptr<DelayMap> out, lib::runtime::WaitGroup wg) {
  auto url_test = p->URLTest(std::move(ctx), std::move(url), std::move(expected));
  auto delay = co_await std::move(url_test);
  if (delay) {
    std::lock_guard lock(out->mu);
    // Members of the same name share one entry, and the last to finish sets it.
    out->delays[p->Name()] = *delay;
  }
  wg.Done();
}

boost::asio::awaitable<void> CheckOne(ProviderPtr pd, lib::runtime::WaitGroup wg) {
  auto health_check = pd->HealthCheck();
  co_await std::move(health_check);
  wg.Done();
}

}  // namespace

// Tests the members concurrently and returns delays by member name. Failed members are simply
// missing from the map; it is an error only when no test succeeded.
boost::asio::awaitable<Result<std::map<std::string, uint16_t>>> GroupBase::URLTest(
    Context ctx, std::string url, constant::StatusRanges expected) {
  auto members = GetProxies(false);
  auto ex = co_await boost::asio::this_coro::executor;
  auto out = std::make_shared<DelayMap>();
  lib::runtime::WaitGroup wg;
  for (const auto& p : *members) {
    // Counted before the spawn, since the task may run to its Done at once.
    wg.Add();
    lib::runtime::Spawn(ex, TestOne(p, ctx, url, expected, out, wg));
  }
  auto waiting = wg.Wait();
  (void)co_await std::move(waiting);
  std::lock_guard lock(out->mu);
  if (out->delays.empty()) co_return Fail("get delay: all proxies timeout");
  co_return std::move(out->delays);
}

// Runs the providers' checks side by side and returns after waiting for them; the results are not
// looked at here.
boost::asio::awaitable<void> GroupBase::HealthCheck() {
  auto ex = co_await boost::asio::this_coro::executor;
  lib::runtime::WaitGroup wg;
  for (const auto& pd : providers_) {
    wg.Add();
    lib::runtime::Spawn(ex, CheckOne(pd, wg));
  }
  auto waiting = wg.Wait();
  (void)co_await std::move(waiting);
}

// Counts one failure and returns true when a check is due; the caller holds failure_mu_. The first
// failure opens a time window, and one that comes after the window has passed resets the count to
// 0 without being counted. With 5000 ms and 5 failures, dials failing at 0, 1, 2, 3 and 4 s return
// true on the fifth, while failures at 0, 1 and 6 s leave the count at 0.
bool GroupBase::CountFailureLocked(std::chrono::steady_clock::time_point now) {
  const int64_t prev = failed_times_;
  failed_times_ = prev + 1;
  if (prev == 0) {
    log::Debugln("ProxyGroup: {} first failed", Name());
    failed_time_ = now;
    return false;
  }
  if (now - failed_time_ > std::chrono::milliseconds(test_timeout_)) {
    failed_times_ = 0;
    return false;
  }
  log::Debugln("ProxyGroup: {} failed count: {}", Name(), failed_times_);
  if (failed_times_ >= max_failed_times_) {
    log::Warnln("because {} failed multiple times, active health check", Name());
    return true;
  }
  return false;
}

void GroupBase::StartCheck(CheckFn check, boost::asio::any_io_executor ex) {
  // Spawn may start the task at once on this thread; failure_mu_ is not held.
  lib::runtime::Spawn(ex, RunChecks(shared_from_this(), std::move(check)));
}

// Owns the group through self until the checks are over. The caller has already set
// failed_testing_, and it is cleared here only when no further check is due.
boost::asio::awaitable<void> GroupBase::RunChecks(std::shared_ptr<GroupBase> self, CheckFn check) {
  for (;;) {
    auto checking = check();
    co_await std::move(checking);
    std::unique_lock lock(self->failure_mu_);
    self->failed_times_ = 0;
    // The failures held back during the check are counted now, as if they had
    // waited for it; when they reach the threshold again one more check runs.
    const int64_t held = std::min(self->held_back_, self->max_failed_times_);
    self->held_back_ = 0;
    bool again = false;
    const auto now = std::chrono::steady_clock::now();
    // The same time is used for each, so the window cannot run out in between. With a threshold of
    // 5, 3 held failures leave the count at 3, while 7 are cut to 5 and the fifth asks for another
    // check.
    for (int64_t i = 0; i < held && !again; ++i) again = self->CountFailureLocked(now);
    if (!again) {
      // Cleared under the same lock as the recount, so a failure arriving now is either held and
      // already counted or counted directly afterwards. When the loop repeats instead, the flag
      // stays set and later failures are held back again.
      self->failed_testing_ = false;
      co_return;
    }
  }
}

// Decides under failure_mu_ whether this failure starts a check, then starts it after the lock is
// released. Failures of the member types listed first, and of operations a member does not
// support, change nothing.
void GroupBase::OnDialFailed(AdapterType type, const Error& err, CheckFn check,
                             boost::asio::any_io_executor ex) {
  switch (type) {
    case AdapterType::kDirect:
    case AdapterType::kReject:
    case AdapterType::kRejectDrop:
    case AdapterType::kCompatible:
    case AdapterType::kPass:
      return;
    default:
      break;
  }
  if (Is(err, outbound::ErrNoSupport())) return;
  bool start = false;
  {
    // While a check is running, a refused connection is dropped, but other failures add to
    // held_back_ for RunChecks to count.
    std::lock_guard lock(failure_mu_);
    if (err.Message().find("connection refused") != std::string::npos) {
      // A refused connection says enough on its own: check now, uncounted.
      start = !failed_testing_;
    } else if (failed_testing_) {
      ++held_back_;
    } else {
      start = CountFailureLocked(std::chrono::steady_clock::now());
    }
    // Set before the lock is released, so of two dials failing together only one starts a check.
    if (start) failed_testing_ = true;
  }
  if (start) StartCheck(std::move(check), std::move(ex));
}

void GroupBase::OnDialSuccess() {
  std::lock_guard lock(failure_mu_);
  // A success clears the count, so failures must come without one in between to reach the
  // threshold. During a check the count is left to RunChecks, which resets it anyway.
  if (!failed_testing_) failed_times_ = 0;
}

// Dials the member and reports the outcome to the failure count. A failed dial is reported at
// once; a connection with a handshake still to come is reported by its first write.
boost::asio::awaitable<Result<std::shared_ptr<constant::Conn>>> GroupBase::AccountedDial(
    Context ctx, ProxyPtr member, std::shared_ptr<constant::Metadata> m, CheckFn check) {
  auto ex = co_await boost::asio::this_coro::executor;
  auto dialing = member->DialContext(std::move(ctx), std::move(m));
  auto conn = co_await std::move(dialing);
  if (!conn) {
    OnDialFailed(member->Type(), conn.error(), check, ex);
    co_return conn;
  }
  (*conn)->AppendToChains(*this);
  if (net::NeedHandshake(conn->get())) {
    // The callback holds the group weakly and copies only the member's type, so an open connection
    // keeps neither of them alive through it. If the group is gone by the first write, the outcome
    // is ignored.
    std::weak_ptr<GroupBase> weak = shared_from_this();
    const AdapterType type = member->Type();
    auto cb = [weak, type, check, ex](Error err) {
      auto self = weak.lock();
      if (!self) return;
      if (err) {
        self->OnDialFailed(type, err, check, ex);
      } else {
        self->OnDialSuccess();
      }
    };
    co_return std::shared_ptr<constant::Conn>(
        std::make_shared<FirstWriteConn>(std::move(*conn), std::move(cb)));
  }
  co_return conn;
}

}  // namespace tarvok::adapter::outboundgroup

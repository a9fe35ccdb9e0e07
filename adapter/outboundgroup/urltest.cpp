/*
 * Picks the member a url-test group sends traffic through and reuses the choice for kMemo. Pick
 * holds memo_mu_ while it either returns the memo or runs Compute, which weighs the fixed name,
 * the delays and the tolerance and records the result in fast_node_. ForceSet and Check drop only
 * the memo; fast_node_ stays, so the next Compute can still favour the current member.
 */
#include "adapter/outboundgroup/urltest.h"

#include "constant/metadata.h"

namespace tarvok::adapter::outboundgroup {

URLTestOption URLTestWithTolerance(uint16_t tolerance) {
  return [tolerance](URLTestGroup& g) { g.tolerance_ = tolerance; };
}

URLTestGroup::URLTestGroup(const GroupCommonOption& option, std::vector<ProviderPtr> providers)
    : ChoiceGroup(option, constant::AdapterType::kURLTest, std::move(providers), "") {}

std::shared_ptr<URLTestGroup> NewURLTest(const GroupCommonOption& option,
                                    std::vector<ProviderPtr> providers,
                                    std::vector<URLTestOption> options) {
  auto g = std::make_shared<URLTestGroup>(option, std::move(providers));
  for (const auto& o : options) o(*g);
  return g;
}

void URLTestGroup::ForceSet(std::string name) {
  // The name is stored before the memo goes: the other way round, a Pick in between could cache a
  // choice made without it.
  ChoiceGroup::ForceSet(std::move(name));
  DropMemo();
}

void URLTestGroup::DropMemo() const {
  std::lock_guard lock(memo_mu_);
  memo_.reset();
}

ProxyPtr URLTestGroup::Compute(bool touch) const {
  auto members = GetProxies(touch);
  const std::string& test_url = TestURL();
  const std::string selected = Fixed();
  if (!selected.empty()) {
    for (const auto& p : *members) {
      if (p->AliveForTestUrl(test_url) && p->Name() == selected) {
        fast_node_ = p;
        return p;
      }
    }
  }
  // Reached when no name is fixed, or the fixed member is not alive or not listed. front() needs
  // at least one member.
  ProxyPtr best = members->front();
  uint16_t best_delay = best->LastDelayForTestUrl(test_url);
  bool fast_present = false;
  for (size_t i = 1; i < members->size(); ++i) {
    const auto& p = (*members)[i];
    if (fast_node_ && p->Name() == fast_node_->Name()) fast_present = true;
    if (!p->AliveForTestUrl(test_url)) continue;
    if (uint16_t d = p->LastDelayForTestUrl(test_url); d < best_delay) {
      best = p;
      best_delay = d;
    }
  }
  // The tolerance is added in 32 bits: a 16-bit sum would wrap for slow or
  // unmeasured members and make the current one look slower than it is.
  if (!fast_node_ || !fast_present || !fast_node_->AliveForTestUrl(test_url) ||
      uint32_t{fast_node_->LastDelayForTestUrl(test_url)} > uint32_t{best_delay} + tolerance_) {
    // By the delay test alone, with tolerance 50 and best delay 100, a current member at 150 stays
    // and one at 151 is replaced.
    fast_node_ = best;
  }
  return fast_node_;
}

ProxyPtr URLTestGroup::Pick(bool touch) const {
  ProxyPtr result;
  bool shared = false;
  {
    std::lock_guard lock(memo_mu_);
    const auto now = std::chrono::steady_clock::now();
    if (memo_ && now - memo_time_ < kMemo) {
      result = memo_;
      shared = true;
    } else {
      result = Compute(touch);
      memo_ = result;
      memo_time_ = std::chrono::steady_clock::now();
    }
  }
  // A memo hit skips Compute and its GetProxies(touch), so the providers are touched here, after
  // the lock is released.
  if (shared && touch) {
    for (const auto& pd : Providers()) pd->Touch();
  }
  return result;
}

boost::asio::awaitable<void> URLTestGroup::Check() {
  // The first drop makes the next Pick look at the delays again; the second discards a choice
  // cached from half-finished results while the check ran.
  DropMemo();
  auto checking = HealthCheck();
  co_await std::move(checking);
  DropMemo();
}

boost::asio::awaitable<Result<std::map<std::string, uint16_t>>> URLTestGroup::URLTest(
    Context ctx, std::string, constant::StatusRanges expected) {
  auto testing = GroupBase::URLTest(std::move(ctx), TestURL(), std::move(expected));
  auto delays = co_await std::move(testing);
  co_return delays;
}

}  // namespace tarvok::adapter::outboundgroup

/*
 * Picks the first alive member, or the fixed one while it lives. The choice is worked out anew on
 * each Pick from the members' state for the test URL, and only the fix is stored. Set tests a dead
 * member at once, because the next Pick drops the fix if the member still counts as dead.
 */
#include "adapter/outboundgroup/fallback.h"

#include "constant/metadata.h"

namespace tarvok::adapter::outboundgroup {

Fallback::Fallback(const GroupCommonOption& option, std::vector<ProviderPtr> providers)
    : ChoiceGroup(option, constant::AdapterType::kFallback, std::move(providers), "") {}

std::shared_ptr<Fallback> NewFallback(const GroupCommonOption& option,
                                      std::vector<ProviderPtr> providers) {
  return std::make_shared<Fallback>(option, std::move(providers));
}

boost::asio::awaitable<Status> Fallback::Set(std::string name) {
  auto target = MemberNamed(name);
  if (!target) co_return Fail("proxy not exist");
  ForceSet(name);
  if (!target->AliveForTestUrl(TestURL())) {
    auto [ctx, cancel] = lib::runtime::WithTimeout(Context::Background(), std::chrono::seconds(5));
    auto expected = common::utils::NewUnsignedRanges<uint16_t>(ExpectedStatus());
    auto testing = target->URLTest(ctx, TestURL(), expected ? *expected : constant::StatusRanges());
    (void)co_await std::move(testing);
    cancel();
  }
  co_return Status();
}

ProxyPtr Fallback::Pick(bool touch) const {
  auto members = GetProxies(touch);
  std::lock_guard lock(fix_mu_);
  for (const auto& p : *members) {
    if (fixed_.empty()) {
      if (p->AliveForTestUrl(TestURL())) return p;
      continue;
    }
    if (p->Name() != fixed_) continue;
    if (p->AliveForTestUrl(TestURL())) return p;
    // The loop goes on from here as if nothing were fixed. With A alive, B fixed but dead and C
    // alive, this call returns C and the next returns A.
    fixed_.clear();
  }
  // GetProxies puts a stand-by proxy into an empty list, so front exists.
  return members->front();
}

}  // namespace tarvok::adapter::outboundgroup

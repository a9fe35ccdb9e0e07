// The "url-test" group: traffic goes through the alive member with the
// lowest measured delay for the group's test URL; the current member is kept
// until another is faster by more than the tolerance. A member fixed from
// outside is used while it is alive.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "adapter/outboundgroup/choice.h"

namespace tarvok::adapter::outboundgroup {

class URLTestGroup;
using URLTestOption = std::function<void(URLTestGroup&)>;
URLTestOption URLTestWithTolerance(uint16_t tolerance);

class URLTestGroup final : public ChoiceGroup {
 public:
  // How long a choice is reused before the delays are looked at again.
  static constexpr std::chrono::seconds kMemo{10};

  URLTestGroup(const GroupCommonOption& option, std::vector<ProviderPtr> providers);

  // A new fix takes effect at the next choice, not after the memo.
  void ForceSet(std::string name) override;
  // Tests the members against the group's own URL; url is not used.
  boost::asio::awaitable<Result<std::map<std::string, uint16_t>>> URLTest(
      Context ctx, std::string url, constant::StatusRanges expected) override;

  uint16_t Tolerance() const { return tolerance_; }

 protected:
  // The alive fixed member, else the fastest (kept within the tolerance),
  // reused for kMemo. Failures, UDP ones too, start a check of all members.
  ProxyPtr Pick(bool touch) const override;
  bool CountsFailures() const override { return true; }
  bool CountsUDPFailures() const override { return true; }
  // The base's check between two drops of the memo.
  boost::asio::awaitable<void> Check() override;

 private:
  friend URLTestOption URLTestWithTolerance(uint16_t tolerance);

  ProxyPtr Compute(bool touch) const;  // under memo_mu_
  void DropMemo() const;

  uint16_t tolerance_ = 0;

  // A choice is computed under memo_mu_, so callers that arrive meanwhile
  // wait for it and share it.
  mutable std::mutex memo_mu_;
  mutable ProxyPtr fast_node_;
  mutable ProxyPtr memo_;
  mutable std::chrono::steady_clock::time_point memo_time_{};
};

std::shared_ptr<URLTestGroup> NewURLTest(const GroupCommonOption& option,
                                    std::vector<ProviderPtr> providers,
                                    std::vector<URLTestOption> options = {});

}  // namespace tarvok::adapter::outboundgroup

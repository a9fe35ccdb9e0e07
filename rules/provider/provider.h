// Rule providers: named rule sets that RULE-SET rules, DNS policies and the
// sniffer lists refer to.
//
//   RuleSetProvider  the set comes from a local file or an HTTP download
//                    through the resource fetcher, which re-reads it on its
//                    schedule (HTTP) or when the file changes
//   InlineProvider   the set is written in the configuration ("payload")
//
// Each load builds a whole new strategy and publishes it with one atomic
// swap: a match sees the old set or the new one, never a mixture. A failed
// load keeps the set in place. Every operation is safe from any task.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <boost/json/object.hpp>

#include "common/atomic/typed.h"
#include "component/resource/fetcher.h"
#include "constant/provider/interface.h"
#include "rules/provider/format.h"
#include "rules/provider/strategy.h"

namespace tarvok::rules::provider {

using StrategyPtr = std::shared_ptr<const RuleStrategy>;

// How long one download of an "http" rule provider may take.
inline constexpr std::chrono::seconds kHTTPVehicleTimeout{20};

// What both kinds share: the behaviour and the current strategy.
class RuleProviderBase : public constant::provider::RuleProvider {
 public:
  RuleProviderBase(RuleBehavior behavior, StrategyPtr strategy)
      : behavior_(behavior), strategy_(std::move(strategy)) {}

  RuleBehavior Behavior() const override { return behavior_; }
  int Count() const override;
  // False while there is no strategy.
  bool Match(constant::Metadata& m, const constant::RuleMatchHelper& helper) const override;
  // The current strategy as a StrategyPtr (empty any when none).
  std::any Strategy() const override;
  constant::provider::ProviderType Type() const override {
    return constant::provider::ProviderType::kRule;
  }

  StrategyPtr CurrentStrategy() const { return strategy_.Load(); }

  // Keys in order: "behavior", "format", "name", "ruleCount", "type",
  // "vehicleType", "updatedAt" and, when there are inline entries, "payload".
  virtual boost::json::object ToJSON() const = 0;
  std::string MarshalJSON() const;
  // The time of the last accepted (or unchanged) load; the zero time_point
  // before the first.
  virtual std::chrono::system_clock::time_point UpdatedAt() const = 0;
  // Ends refresh tasks and watchers; matches go on with the last set.
  virtual void Close() {}

 protected:
  void Publish(StrategyPtr s) { strategy_.Store(std::move(s)); }
  boost::json::object JSONWith(std::string_view format, const std::vector<std::string>& payload) const;

 private:
  const RuleBehavior behavior_;
  tarvok::common::atomic::TypedValue<StrategyPtr> strategy_;
};

class RuleSetProvider final : public RuleProviderBase,
                              public std::enable_shared_from_this<RuleSetProvider> {
 public:
  using Fetcher = component::resource::Fetcher<StrategyPtr>;

  // Use NewRuleSetProvider.
  RuleSetProvider(RuleBehavior behavior, RuleFormat format, StrategyPtr initial)
      : RuleProviderBase(behavior, std::move(initial)), format_(format) {}
  ~RuleSetProvider() override;

  boost::asio::awaitable<Status> Initial() override;
  boost::asio::awaitable<Status> Update() override;
  // Loads bytes pushed by the control channel as if they had been read.
  boost::asio::awaitable<Status> SideUpdate(std::string bytes);
  std::string Name() const override { return fetcher_->Name(); }
  constant::provider::VehicleType VehicleType() const override { return fetcher_->VehicleType(); }
  boost::json::object ToJSON() const override;
  std::chrono::system_clock::time_point UpdatedAt() const override { return fetcher_->UpdatedAt(); }
  void Close() override;

  RuleFormat Format() const { return format_; }
  const std::shared_ptr<constant::provider::Vehicle>& Vehicle() const { return fetcher_->Vehicle(); }

 private:
  friend std::shared_ptr<RuleSetProvider> NewRuleSetProvider(
      std::string, RuleBehavior, RuleFormat, std::chrono::seconds,
      std::shared_ptr<constant::provider::Vehicle>, ParseRuleFunc, std::vector<std::string>,
      int64_t);
  void OnUpdate(const StrategyPtr& s);

  const RuleFormat format_;
  std::shared_ptr<Fetcher> fetcher_;
};

// The inline entries, when there are any, fill the set until the first
// load. size_limit bounds a decompressed qvx file (0: 64 MiB).
std::shared_ptr<RuleSetProvider> NewRuleSetProvider(
    std::string name, RuleBehavior behavior, RuleFormat format, std::chrono::seconds interval,
    std::shared_ptr<constant::provider::Vehicle> vehicle, ParseRuleFunc parse,
    std::vector<std::string> payload, int64_t size_limit);

class InlineProvider final : public RuleProviderBase {
 public:
  InlineProvider(std::string name, RuleBehavior behavior, std::vector<std::string> payload,
                 StrategyPtr strategy);

  // Nothing to load.
  boost::asio::awaitable<Status> Initial() override;
  // Only marks the set as updated now; the rules never change.
  boost::asio::awaitable<Status> Update() override;
  std::string Name() const override { return name_; }
  constant::provider::VehicleType VehicleType() const override { return constant::provider::VehicleType::kInline; }
  boost::json::object ToJSON() const override;
  std::chrono::system_clock::time_point UpdatedAt() const override;

 private:
  const std::string name_;
  const std::vector<std::string> payload_;
  tarvok::common::atomic::TypedValue<std::chrono::system_clock::time_point> updated_at_;
};

std::shared_ptr<InlineProvider> NewInlineProvider(std::string name, RuleBehavior behavior,
                                                  std::vector<std::string> payload,
                                                  ParseRuleFunc parse);

// RFC 3339 in UTC with up to nine fractional digits; the zero time_point is
// "0001-01-01T00:00:00Z".
std::string FormatTime(std::chrono::system_clock::time_point t);

}  // namespace tarvok::rules::provider

/*
 * Checks that the process-wide tunnel slot starts null, returns the pointer last stored and can be
 * replaced, using a stub dispatcher with empty tables.
 */
#include <gtest/gtest.h>

#include "constant/provider/interface.h"

namespace tarvok::constant::provider {
namespace {

class TablesOnly : public Tunnel {
 public:
  std::shared_ptr<const ProxyProviderMap> Providers() const override {
    // Builds a new map per call, while RuleProviders hands out one shared snapshot.
    return std::make_shared<const ProxyProviderMap>();
  }
  std::shared_ptr<const RuleProviderMap> RuleProviders() const override { return rules_; }
  RuleUpdateCallbacks& RuleUpdateCallback() override { return callbacks_; }
  std::shared_ptr<constant::Proxy> FindProxy(std::string_view) const override { return nullptr; }
  void CloseConnectionsThrough(std::string_view) override {}

 private:
  std::shared_ptr<const RuleProviderMap> rules_ = std::make_shared<const RuleProviderMap>();
  RuleUpdateCallbacks callbacks_;
};

TEST(ProviderTunnel, SetAndReplaced) {
  // Holds only while nothing earlier in the process has set the slot.
  EXPECT_EQ(ProviderTunnel(), nullptr);
  auto first = std::make_shared<TablesOnly>();
  SetProviderTunnel(first);
  EXPECT_EQ(ProviderTunnel(), first);
  auto second = std::make_shared<TablesOnly>();
  SetProviderTunnel(second);
  EXPECT_EQ(ProviderTunnel(), second);
  EXPECT_TRUE(ProviderTunnel()->RuleProviders()->empty());
  // Restores null, as the slot outlives the test and would keep second alive.
  SetProviderTunnel(nullptr);
}

}  // namespace
}  // namespace tarvok::constant::provider

// Test support for outbounds reached through "dialer-proxy": a proxy-table
// entry that hands dials to an outbound and counts them.
#pragma once

#include <atomic>
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "component/proxydialer/testing.h"
#include "constant/metadata.h"
#include "constant/outbound.h"

namespace tarvok::adapter::outbound::testing {

// The proxy table's view of one outbound, counting how it is dialled.
class TableEntry final : public component::proxydialer::testing::TestProxy {
 public:
  explicit TableEntry(std::shared_ptr<constant::ProxyAdapter> inner)
      : TestProxy(inner->Name(), inner->Addr()), inner_(std::move(inner)) {}
  boost::asio::awaitable<lib::runtime::Result<std::shared_ptr<constant::Conn>>> DialContext(
      lib::runtime::Context ctx, std::shared_ptr<constant::Metadata> m) override {
    ++dials;
    auto dial = inner_->DialContext(std::move(ctx), std::move(m));
    co_return co_await std::move(dial);
  }
  boost::asio::awaitable<lib::runtime::Result<std::shared_ptr<constant::Conn>>> DialContextWithDialer(
      lib::runtime::Context ctx, std::shared_ptr<constant::Dialer> d,
      std::shared_ptr<constant::Metadata> m) override {
    ++dials;
    auto dial = inner_->DialContextWithDialer(std::move(ctx), std::move(d), std::move(m));
    co_return co_await std::move(dial);
  }
  std::atomic<int> dials{0};

 private:
  std::shared_ptr<constant::ProxyAdapter> inner_;
};

}  // namespace tarvok::adapter::outbound::testing

// The "relay" group: a connection passes through every member in order, each
// reached through the ones before it, and the last one reaches the
// destination. Members that are groups are looked through to the outbound
// they stand for now.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "adapter/outboundgroup/groupbase.h"
#include "adapter/outboundgroup/option.h"

namespace tarvok::adapter::outboundgroup {

class Relay final : public GroupBase {
 public:
  Relay(const GroupCommonOption& option, std::vector<ProviderPtr> providers);

  // No hop: a fresh DIRECT dials. One hop: that hop's own dial, unmarked.
  // Several: each hop is dialled through a proxy dialer over the hops before
  // it; the chain then reads last hop, the others back to the first (with
  // the groups looked through), then the relay.
  boost::asio::awaitable<Result<std::shared_ptr<constant::Conn>>> DialContext(
      Context ctx, std::shared_ptr<constant::Metadata> m) override;
  boost::asio::awaitable<Result<std::shared_ptr<constant::PacketConn>>> ListenPacketContext(
      Context ctx, std::shared_ptr<constant::Metadata> m) override;
  bool SupportUDP() const override;
  // The last hop's address; "" without hops.
  std::string Addr() const override;
  // {"all","hidden","icon","type"}.
  Result<boost::json::object> ToJSON() const override;

  struct Path {
    std::vector<ProxyPtr> hops;   // innermost outbounds, Direct and Compatible left out
    std::vector<ProxyPtr> chain;  // every member and what it was looked through to
  };
  Path Proxies(const constant::Metadata* m, bool touch) const;

 private:
  bool hidden_;
  std::string icon_;
};

std::shared_ptr<Relay> NewRelay(const GroupCommonOption& option,
                                std::vector<ProviderPtr> providers);

}  // namespace tarvok::adapter::outboundgroup

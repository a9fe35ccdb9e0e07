// The "select" group: traffic goes through the one member the user chose.
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "adapter/outboundgroup/groupbase.h"
#include "adapter/outboundgroup/option.h"

namespace tarvok::adapter::outboundgroup {

class Selector final : public GroupBase, public SelectAble {
 public:
  Selector(const GroupCommonOption& option, std::vector<ProviderPtr> providers);

  void ForceSet(std::string name) override;
  boost::asio::awaitable<Status> Set(std::string name) override;
  // The chosen member's name.
  std::string Now() const;

  boost::asio::awaitable<Result<std::shared_ptr<constant::Conn>>> DialContext(
      Context ctx, std::shared_ptr<constant::Metadata> m) override;
  boost::asio::awaitable<Result<std::shared_ptr<constant::PacketConn>>> ListenPacketContext(
      Context ctx, std::shared_ptr<constant::Metadata> m) override;
  bool SupportUDP() const override;
  bool IsL3Protocol(const constant::Metadata& m) const override;
  std::shared_ptr<constant::Proxy> Unwrap(const constant::Metadata& m, bool touch) override;
  // {"all","hidden","icon","now","testUrl","type"} over the base's keys;
  // "testUrl" is "" when it is the default test URL.
  Result<boost::json::object> ToJSON() const override;

 private:
  // The member named by the choice, else the first member.
  ProxyPtr SelectedProxy(bool touch) const;
  std::string Selected() const;

  bool disable_udp_;
  mutable std::mutex mu_;
  std::string selected_ = "COMPATIBLE";  // guarded by mu_
  std::string test_url_;
  bool hidden_;
  std::string icon_;
};

std::shared_ptr<Selector> NewSelector(const GroupCommonOption& option,
                                      std::vector<ProviderPtr> providers);

}  // namespace tarvok::adapter::outboundgroup

// The "fallback" group: traffic goes through the first member, in list
// order, that is alive for the group's test URL. A fixed member holds while
// it is alive and is dropped the first time it is found dead.
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "adapter/outboundgroup/groupbase.h"
#include "adapter/outboundgroup/option.h"

namespace tarvok::adapter::outboundgroup {

class Fallback final : public GroupBase, public SelectAble {
 public:
  Fallback(const GroupCommonOption& option, std::vector<ProviderPtr> providers);

  void ForceSet(std::string name) override;
  // A dead member is tested once (5 s at most) before the call returns; the
  // fix is set whatever the test gives.
  boost::asio::awaitable<Status> Set(std::string name) override;
  std::string Now() const;

  boost::asio::awaitable<Result<std::shared_ptr<constant::Conn>>> DialContext(
      Context ctx, std::shared_ptr<constant::Metadata> m) override;
  // UDP failures are not counted.
  boost::asio::awaitable<Result<std::shared_ptr<constant::PacketConn>>> ListenPacketContext(
      Context ctx, std::shared_ptr<constant::Metadata> m) override;
  bool SupportUDP() const override;
  bool IsL3Protocol(const constant::Metadata& m) const override;
  std::shared_ptr<constant::Proxy> Unwrap(const constant::Metadata& m, bool touch) override;
  // {"all","expectedStatus","fixed","hidden","icon","now","testUrl","type"}.
  Result<boost::json::object> ToJSON() const override;

 private:
  // Every choice drops a fix whose member it finds dead.
  ProxyPtr FindAliveProxy(bool touch) const;
  std::string Selected() const;

  bool disable_udp_;
  std::string test_url_;
  mutable std::mutex mu_;
  mutable std::string selected_;  // guarded by mu_
  std::string expected_status_;
  bool hidden_;
  std::string icon_;
};

std::shared_ptr<Fallback> NewFallback(const GroupCommonOption& option,
                                      std::vector<ProviderPtr> providers);

}  // namespace tarvok::adapter::outboundgroup

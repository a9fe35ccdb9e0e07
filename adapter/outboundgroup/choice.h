// The base of the groups that send all traffic through one member chosen at
// a time (select, fallback, url-test): the member can be fixed from outside,
// and every adapter operation goes to the member that Pick names. Each kind
// supplies only its selection policy: Pick, and whether failures of the
// chosen member are counted towards a health check.
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "adapter/outboundgroup/groupbase.h"
#include "adapter/outboundgroup/option.h"

namespace tarvok::adapter::outboundgroup {

class ChoiceGroup : public GroupBase, public SelectAble {
 public:
  // fixed is the fix the group starts with ("" for none).
  ChoiceGroup(const GroupCommonOption& option, constant::AdapterType type,
              std::vector<ProviderPtr> providers, std::string fixed);

  void ForceSet(std::string name) override;
  // Fixes name when a current member bears it; "proxy not exist" otherwise.
  boost::asio::awaitable<Status> Set(std::string name) override;
  // The name of the member chosen without touch.
  std::string Now() const;

  // The member chosen with touch; its failures counted as the kind says.
  boost::asio::awaitable<Result<std::shared_ptr<constant::Conn>>> DialContext(
      Context ctx, std::shared_ptr<constant::Metadata> m) final;
  boost::asio::awaitable<Result<std::shared_ptr<constant::PacketConn>>> ListenPacketContext(
      Context ctx, std::shared_ptr<constant::Metadata> m) final;
  // False with disable-udp, else the chosen member's (without touch).
  bool SupportUDP() const final;
  bool IsL3Protocol(const constant::Metadata& m) const final;
  std::shared_ptr<constant::Proxy> Unwrap(const constant::Metadata& m, bool touch) final;
  // {"expectedStatus","fixed","hidden","icon","now","testUrl"} over the
  // base's keys.
  Result<boost::json::object> ToJSON() const override;

 protected:
  // The member traffic goes through now, from GetProxies(touch).
  virtual ProxyPtr Pick(bool touch) const = 0;
  // Whether failed dials of the chosen member count towards a health check,
  // and failed packet connections too.
  virtual bool CountsFailures() const { return false; }
  virtual bool CountsUDPFailures() const { return false; }
  // The health check that piling failures start: the base's by default.
  virtual boost::asio::awaitable<void> Check() { return HealthCheck(); }

  // {"hidden","icon","now"} over the base's keys.
  Result<boost::json::object> CommonJSON() const;

  // The current member of that name, or null.
  ProxyPtr MemberNamed(const std::string& name) const;
  std::string Fixed() const;

  const std::string& TestURL() const { return test_url_; }
  const std::string& ExpectedStatus() const { return expected_status_; }

  // The fix, for kinds whose choice itself drops a fix.
  mutable std::mutex fix_mu_;
  mutable std::string fixed_;  // guarded by fix_mu_

 private:
  // Check on this group while it exists.
  CheckFn CheckThis();
  static boost::asio::awaitable<void> RunCheck(std::weak_ptr<GroupBase> weak);

  bool disable_udp_;
  std::string test_url_;
  std::string expected_status_;
  bool hidden_;
  std::string icon_;
};

}  // namespace tarvok::adapter::outboundgroup

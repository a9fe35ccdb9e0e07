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

#include "adapter/outboundgroup/groupbase.h"
#include "adapter/outboundgroup/option.h"

namespace tarvok::adapter::outboundgroup {

class URLTestGroup;
using URLTestOption = std::function<void(URLTestGroup&)>;
URLTestOption URLTestWithTolerance(uint16_t tolerance);

class URLTestGroup final : public GroupBase, public SelectAble {
 public:
  // How long a choice is reused before the delays are looked at again.
  static constexpr std::chrono::seconds kMemo{10};

  URLTestGroup(const GroupCommonOption& option, std::vector<ProviderPtr> providers);

  void ForceSet(std::string name) override;
  boost::asio::awaitable<Status> Set(std::string name) override;
  std::string Now() const;

  boost::asio::awaitable<Result<std::shared_ptr<constant::Conn>>> DialContext(
      Context ctx, std::shared_ptr<constant::Metadata> m) override;
  // UDP failures count as TCP ones do.
  boost::asio::awaitable<Result<std::shared_ptr<constant::PacketConn>>> ListenPacketContext(
      Context ctx, std::shared_ptr<constant::Metadata> m) override;
  bool SupportUDP() const override;
  bool IsL3Protocol(const constant::Metadata& m) const override;
  std::shared_ptr<constant::Proxy> Unwrap(const constant::Metadata& m, bool touch) override;
  // Tests the members against the group's own URL; url is not used.
  boost::asio::awaitable<Result<std::map<std::string, uint16_t>>> URLTest(
      Context ctx, std::string url, constant::StatusRanges expected) override;
  // {"all","expectedStatus","fixed","hidden","icon","now","testUrl","type"}.
  Result<boost::json::object> ToJSON() const override;

  uint16_t Tolerance() const { return tolerance_; }

 private:
  friend URLTestOption URLTestWithTolerance(uint16_t tolerance);

  ProxyPtr Fast(bool touch) const;
  ProxyPtr Compute(bool touch) const;  // under memo_mu_
  void DropMemo() const;
  boost::asio::awaitable<void> CheckAll();
  std::string Selected() const;

  mutable std::mutex selected_mu_;
  std::string selected_;  // guarded by selected_mu_
  std::string test_url_;
  std::string expected_status_;
  uint16_t tolerance_ = 0;
  bool disable_udp_;
  bool hidden_;
  std::string icon_;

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

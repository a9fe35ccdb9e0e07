// The "load-balance" group: each connection goes to one alive member picked
// from its Metadata by consistent hashing of the destination, round robin,
// or sticky sessions keyed on source and destination.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "adapter/outboundgroup/groupbase.h"
#include "adapter/outboundgroup/option.h"

namespace tarvok::adapter::outboundgroup {

// "unsupported strategy".
const Error& ErrUnsupportedStrategy();

// Picks a member of a non-empty list for m.
using StrategyFn = std::function<ProxyPtr(const Members& members, const constant::Metadata* m,
                                          bool touch)>;

class LoadBalance final : public GroupBase {
 public:
  LoadBalance(const GroupCommonOption& option, std::vector<ProviderPtr> providers,
              StrategyFn strategy);

  boost::asio::awaitable<Result<std::shared_ptr<constant::Conn>>> DialContext(
      Context ctx, std::shared_ptr<constant::Metadata> m) override;
  // UDP failures are not counted.
  boost::asio::awaitable<Result<std::shared_ptr<constant::PacketConn>>> ListenPacketContext(
      Context ctx, std::shared_ptr<constant::Metadata> m) override;
  // Not asked of the members: only disable-udp refuses UDP.
  bool SupportUDP() const override { return !disable_udp_; }
  bool IsL3Protocol(const constant::Metadata& m) const override;
  std::shared_ptr<constant::Proxy> Unwrap(const constant::Metadata& m, bool touch) override;
  // {"all","expectedStatus","hidden","icon","testUrl","type"}.
  Result<boost::json::object> ToJSON() const override;

 private:
  ProxyPtr Pick(const constant::Metadata* m, bool touch) const;

  bool disable_udp_;
  StrategyFn strategy_;
  std::string test_url_;
  std::string expected_status_;
  bool hidden_;
  std::string icon_;
};

// Fails with "unsupported strategy: <strategy>".
Result<std::shared_ptr<LoadBalance>> NewLoadBalance(const GroupCommonOption& option,
                                                    std::vector<ProviderPtr> providers,
                                                    std::string strategy);

namespace detail {
// The destination a connection is balanced by: an IP host as written, else
// the host's registrable domain, else the destination IP, else "".
std::string GetKey(const constant::Metadata* m);
// The source IP's text followed by GetKey.
std::string GetKeyWithSrcAndDst(const constant::Metadata* m);
// Lamping and Veach's jump consistent hash; 0 for buckets <= 0.
int32_t JumpHash(uint64_t key, int32_t buckets);
StrategyFn StrategyConsistentHashing(std::string url);
StrategyFn StrategyRoundRobin(std::string url);
// now_ns gives the current time in Unix nanoseconds (tests script it).
StrategyFn StrategyStickySessions(std::string url, std::function<int64_t()> now_ns = nullptr);
}  // namespace detail

}  // namespace tarvok::adapter::outboundgroup

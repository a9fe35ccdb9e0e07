// The two one-operation matchers the DNS settings are built from: fallback
// filters, name-server policy entries and fake-IP skip lists. The rule and
// geo matchers of the dispatcher side implement them.
#pragma once

#include <string_view>

#include "lib/netip/netip.h"

namespace tarvok::constant {

class DomainMatcher {
 public:
  virtual ~DomainMatcher() = default;
  // domain comes without a trailing dot. Must be safe to call from any task.
  virtual bool MatchDomain(std::string_view domain) const = 0;
};

class IpMatcher {
 public:
  virtual ~IpMatcher() = default;
  virtual bool MatchIp(const lib::netip::Addr& addr) const = 0;
};

}  // namespace tarvok::constant

// The options every "proxy-groups" entry accepts, and the choice interface of
// the groups whose member can be set from outside.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "common/structure/record.h"
#include "lib/runtime/error.h"

namespace tarvok::adapter::outboundgroup {

struct GroupCommonOption {
  std::string Name;
  std::string Type;
  std::vector<std::string> Proxies;
  std::vector<std::string> Use;
  std::string URL;
  int64_t Interval = 0;        // s
  int64_t TestTimeout = 0;     // ms
  int64_t MaxFailedTimes = 0;
  bool Lazy = true;
  bool DisableUDP = false;
  std::string Filter;
  std::string ExcludeFilter;
  std::string ExcludeType;
  std::string ExpectedStatus = "*";
  bool IncludeAll = false;
  bool IncludeAllProxies = false;
  bool IncludeAllProviders = false;
  bool Hidden = false;
  std::string Icon;
  std::string Interface;  // no longer applied
  int64_t RoutingMark = 0;  // no longer applied
};
TARVOK_RECORD(GroupCommonOption,
              (Name, "name"),
              (Type, "type"),
              (Proxies, "proxies,omitempty"),
              (Use, "use,omitempty"),
              (URL, "url,omitempty"),
              (Interval, "interval,omitempty"),
              (TestTimeout, "timeout,omitempty"),
              (MaxFailedTimes, "max-failed-times,omitempty"),
              (Lazy, "lazy,omitempty"),
              (DisableUDP, "disable-udp,omitempty"),
              (Filter, "filter,omitempty"),
              (ExcludeFilter, "exclude-filter,omitempty"),
              (ExcludeType, "exclude-type,omitempty"),
              (ExpectedStatus, "expected-status,omitempty"),
              (IncludeAll, "include-all,omitempty"),
              (IncludeAllProxies, "include-all-proxies,omitempty"),
              (IncludeAllProviders, "include-all-providers,omitempty"),
              (Hidden, "hidden,omitempty"),
              (Icon, "icon,omitempty"),
              (Interface, "interface-name,omitempty"),
              (RoutingMark, "routing-mark,omitempty"))

// Groups whose member can be chosen from outside (select, url-test,
// fallback), found on a proxy's adapter by dynamic_cast.
class SelectAble {
 public:
  virtual ~SelectAble() = default;
  // Fixes name without any check; "" removes the fix.
  virtual void ForceSet(std::string name) = 0;
  // Fixes name when a current member bears it; "proxy not exist" otherwise.
  virtual boost::asio::awaitable<lib::runtime::Status> Set(std::string name) = 0;
};

}  // namespace tarvok::adapter::outboundgroup

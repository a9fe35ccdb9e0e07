// Builds one proxy group from its "proxy-groups" entry: decodes the common
// options, expands the include-all switches, resolves the names under
// "proxies" and "use", makes the group's own provider over its listed
// proxies, and calls the constructor of the group's kind.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <boost/json/object.hpp>

#include "adapter/outboundgroup/groupbase.h"
#include "adapter/outboundgroup/option.h"

namespace tarvok::adapter::outboundgroup {

using ProxyMap = std::map<std::string, ProxyPtr, std::less<>>;
using constant::provider::ProxyProviderMap;

// "unsupported type".
const Error& ErrUnsupportedType();

// How a group's own provider tests its proxies.
struct OwnHealthCheck {
  std::string url;
  int64_t timeout_ms = 0;
  int64_t interval_seconds = 0;
  bool lazy = true;
  constant::StatusRanges expected;
};

// Makes the compatible provider named after a group over the proxies listed
// under its "proxies", with a health check as given (the provider layer's
// NewCompatibleProvider over NewHealthCheck in production).
using CompatibleProviderMaker =
    std::function<Result<ProviderPtr>(std::string name, Members proxies, OwnHealthCheck check)>;

// proxies: the table built so far (built-ins, configured proxies, earlier
// groups); providers: the provider table, which gains the group's own
// provider when the entry lists "proxies"; all_proxies and all_providers:
// the configured proxy and provider names, sorted. Errors, as they stand:
// "format error"; "<group>: invalid filter regex: <cause>" (and
// excludeFilter); "<group>: `use` or `proxies` missing"; "<group>: <ranges
// error>"; "<group>: '<name>' not found"; "<group>: proxy group <name> can't
// contains in `use`"; "<group>: duplicate provider name"; "<group>: <own
// provider error>"; "unsupported strategy: <s>"; "unsupported type: <t>".
// A tolerance that does not fit 16 bits is refused:
// "<group>: tolerance <n> out of range 0-65535".
Result<std::shared_ptr<constant::ProxyAdapter>> ParseProxyGroup(
    const boost::json::object& mapping, const ProxyMap& proxies, ProxyProviderMap& providers,
    const std::vector<std::string>& all_proxies, const std::vector<std::string>& all_providers,
    const CompatibleProviderMaker& make_own);

}  // namespace tarvok::adapter::outboundgroup

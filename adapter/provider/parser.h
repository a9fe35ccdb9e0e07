// "proxy-providers" entries and the content of proxy providers. An entry
// becomes a provider (ParseProxyProvider); every provider reads its content
// through a ProxiesParser, which takes a YAML proxy list or share links,
// keeps the entries the provider's filters select, applies its overrides and
// builds the proxies with the proxy parser.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/object.hpp>

#include "adapter/provider/healthcheck.h"
#include "common/structure/record.h"
#include "lib/regexp/regexp.h"
#include "lib/runtime/error.h"

namespace tarvok::adapter::provider {

// Builds one proxy from its option map (the proxy parser, handed in so that
// providers do not depend on the outbounds). Its error is passed on wrapped.
using ProxyParseFunc =
    std::function<Result<std::shared_ptr<constant::Proxy>>(const boost::json::object&)>;

// Content bytes to proxies. Keeps no state between calls; callable from
// several tasks at once.
using ProxiesParser = std::function<Result<ProxyList>(std::string_view bytes)>;

// A regular expression read from configuration text, compiled as it is
// decoded.
class Pattern {
 public:
  Status UnmarshalText(std::string_view text);
  std::string MarshalText() const { return re_ ? re_->Pattern() : std::string(); }
  const lib::regexp::Regexp* Get() const { return re_.get(); }
  friend bool operator==(const Pattern& a, const Pattern& b) {
    return a.MarshalText() == b.MarshalText();
  }

 private:
  std::shared_ptr<const lib::regexp::Regexp> re_;
};

struct HealthCheckSchema {
  bool Enable = false;
  std::string Url;
  uint32_t Interval = 0;  // seconds
  uint32_t Timeout = 0;   // milliseconds
  bool Lazy = true;
  std::string ExpectedStatus;
};
TARVOK_RECORD(HealthCheckSchema,
              (Enable, "enable"),
              (Url, "url"),
              (Interval, "interval"),
              (Timeout, "timeout"),
              (Lazy, "lazy"),
              (ExpectedStatus, "expected-status"))

struct OverrideProxyNameSchema {
  provider::Pattern Pattern;
  std::string Target;
};
TARVOK_RECORD(OverrideProxyNameSchema, (Pattern, "pattern"), (Target, "target"))

// Changes applied to every proxy entry of a provider; absent keys change
// nothing.
struct OverrideSchema {
  std::optional<bool> TFO;
  std::optional<bool> MPTCP;
  std::optional<bool> UDP;
  std::optional<bool> UoT;
  std::optional<std::string> Up;
  std::optional<std::string> Down;
  std::optional<std::string> DialerProxy;
  std::optional<bool> SkipCertVerify;
  std::optional<std::string> Interface;
  std::optional<int64_t> RoutingMark;
  std::optional<std::string> IPVersion;
  std::optional<std::string> AdditionalPrefix;
  std::optional<std::string> AdditionalSuffix;
  std::optional<std::vector<OverrideProxyNameSchema>> ProxyName;
};
TARVOK_RECORD(OverrideSchema,
              (TFO, "tfo"),
              (MPTCP, "mptcp"),
              (UDP, "udp"),
              (UoT, "udp-over-tcp"),
              (Up, "up"),
              (Down, "down"),
              (DialerProxy, "dialer-proxy"),
              (SkipCertVerify, "skip-cert-verify"),
              (Interface, "interface-name"),
              (RoutingMark, "routing-mark"),
              (IPVersion, "ip-version"),
              (AdditionalPrefix, "additional-prefix"),
              (AdditionalSuffix, "additional-suffix"),
              (ProxyName, "proxy-name"))

// One "proxy-providers" entry. Only "type" is required.
struct ProxyProviderSchema {
  std::string Type;
  std::string Path;
  std::string URL;
  std::string Proxy;
  int64_t Interval = 0;  // seconds
  std::string Filter;
  std::string ExcludeFilter;
  std::string ExcludeType;
  std::string DialerProxy;
  int64_t SizeLimit = 0;
  std::vector<boost::json::object> Payload;
  HealthCheckSchema HealthCheck;
  OverrideSchema Override;
  std::map<std::string, std::vector<std::string>> Header;
};
TARVOK_RECORD(ProxyProviderSchema,
              (Type, "type"),
              (Path, "path,omitempty"),
              (URL, "url,omitempty"),
              (Proxy, "proxy,omitempty"),
              (Interval, "interval,omitempty"),
              (Filter, "filter,omitempty"),
              (ExcludeFilter, "exclude-filter,omitempty"),
              (ExcludeType, "exclude-type,omitempty"),
              (DialerProxy, "dialer-proxy,omitempty"),
              (SizeLimit, "size-limit,omitempty"),
              (Payload, "payload,omitempty"),
              (HealthCheck, "health-check,omitempty"),
              (Override, "override,omitempty"),
              (Header, "header,omitempty"))

// Fails with "invalid excludeFilter regex: <cause>" or "invalid filter regex:
// <cause>" for a pattern that does not compile.
Result<ProxiesParser> NewProxiesParser(std::string filter, std::string exclude_filter,
                                       std::string exclude_type, std::string dialer_proxy,
                                       OverrideSchema override_schema, ProxyParseFunc parse_proxy);

}  // namespace tarvok::adapter::provider

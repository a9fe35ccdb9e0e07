/*
 * Turns one group entry into a group in stages, and the order counts, since later stages read
 * options that earlier ones rewrote. Decoding and syntax checks come first, then the include-all
 * switches settle the final name lists, then names are resolved to providers and a test URL is
 * picked. Listed proxies are wrapped in an own provider that is stored in the shared provider
 * table under the group's name. The last stage hands the rewritten options and the provider list
 * to the constructor for the type.
 */
#include "adapter/outboundgroup/parser.h"

#include <boost/json/value.hpp>

#include "adapter/outboundgroup/fallback.h"
#include "adapter/outboundgroup/loadbalance.h"
#include "adapter/outboundgroup/relay.h"
#include "adapter/outboundgroup/selector.h"
#include "adapter/outboundgroup/urltest.h"
#include "common/structure/decoder.h"
#include "common/utils/ranges.h"
#include "constant/health_check_url.h"
#include "lib/regexp/regexp.h"
#include "log/log.h"

namespace tarvok::adapter::outboundgroup {

// The error is allocated once and never destroyed, so the reference stays valid even while other
// statics are torn down at exit.
const Error& ErrUnsupportedType() {
  static const Error& e = *new Error(Error::Sentinel("unsupported type"));
  return e;
}

namespace {

using constant::provider::VehicleType;

// Keeps the order and the duplicates of names. The first unknown name fails the whole lookup, so
// no partial list is returned: "a", "zz" gives only "'zz' not found".
Result<Members> GetProxiesByName(const ProxyMap& table, const std::vector<std::string>& names) {
  Members out;
  out.reserve(names.size());
  for (const auto& n : names) {
    auto it = table.find(n);
    if (it == table.end()) return Fail(Errorf("'{}' not found", n));
    out.push_back(it->second);
  }
  return out;
}

// Own providers of groups sit in the same table under their group's name, so the vehicle type is
// what tells them from configured providers here.
Result<std::vector<ProviderPtr>> GetProviders(const ProxyProviderMap& table,
                                              const std::vector<std::string>& names) {
  std::vector<ProviderPtr> out;
  for (const auto& n : names) {
    auto it = table.find(n);
    if (it == table.end()) return Fail(Errorf("'{}' not found", n));
    if (it->second->VehicleType() == VehicleType::kCompatible) {
      return Fail(Errorf("proxy group {} can't contains in `use`", n));
    }
    out.push_back(it->second);
  }
  return out;
}

void AddTestUrlToProviders(const std::vector<ProviderPtr>& providers, const std::string& url,
                           const constant::StatusRanges& expected, const std::string& filter,
                           int64_t interval) {
  if (providers.empty() || url.empty()) return;
  for (const auto& pd : providers) {
    pd->RegisterHealthCheckTask(url, expected, filter, static_cast<uint32_t>(interval));
  }
}

std::string Trim(std::string_view s) {
  size_t b = s.find_first_not_of(" \t\r\n\v\f");
  if (b == std::string_view::npos) return "";
  // Cannot fail once the first search found a character. For " 204 ", b is 1 and e is 3, and the
  // length 3 - 1 + 1 keeps "204".
  size_t e = s.find_last_not_of(" \t\r\n\v\f");
  return std::string(s.substr(b, e - b + 1));
}

// The "tolerance" of a url-test entry: only an integer counts.
Result<std::vector<URLTestOption>> ParseURLTestOption(const boost::json::object& mapping) {
  std::vector<URLTestOption> out;
  auto it = mapping.find("tolerance");
  if (it == mapping.end()) return out;
  const auto& v = it->value();
  // Reads the raw JSON, so the decoder's weak typing does not apply: "50" as text or a fraction is
  // ignored, not refused.
  if (!v.is_int64() && !v.is_uint64()) return out;
  // A tolerance that does not fit 16 bits would otherwise wrap into a small
  // one and switch members far more eagerly than asked.
  const bool fits = v.is_int64() ? (v.get_int64() >= 0 && v.get_int64() <= 0xFFFF)
                                 : v.get_uint64() <= 0xFFFF;
  // Without this check the cast below would turn 65586 into 50.
  if (!fits) {
    return Fail(Errorf("tolerance {} out of range 0-65535", v.is_int64() ? std::to_string(v.get_int64()) : std::to_string(v.get_uint64())));
  }
  out.push_back(URLTestWithTolerance(static_cast<uint16_t>(v.to_number<int64_t>())));
  return out;
}

// A missing or non-string value falls back to the default. Any string passes, since NewLoadBalance
// is what refuses unknown names.
std::string ParseStrategy(const boost::json::object& mapping) {
  auto it = mapping.find("strategy");
  if (it != mapping.end() && it->value().is_string()) {
    return std::string(it->value().get_string());
  }
  return "consistent-hashing";
}

}  // namespace

Result<std::shared_ptr<constant::ProxyAdapter>> ParseProxyGroup(
    const boost::json::object& mapping, const ProxyMap& proxies, ProxyProviderMap& providers,
    const std::vector<std::string>& all_proxies, const std::vector<std::string>& all_providers,
    const CompatibleProviderMaker& make_own) {
  GroupCommonOption opt;
  auto dec = common::structure::NewDecoder({.TagKey = "group", .WeaklyTyped = true});
  // Fails without a group prefix, because the name itself may be what is missing.
  if (!dec.Decode(mapping, &opt) || opt.Type.empty() || opt.Name.empty()) {
    return Fail("format error");
  }
  const std::string name = opt.Name;
  auto wrap = [&name](const Error& e) { return Fail(Errorf("{}: {}", name, e)); };
  std::vector<URLTestOption> url_test_options;
  // Checked before any provider is touched, so a bad tolerance leaves the provider table and its
  // health checks as they were.
  if (opt.Type == "url-test") {
    auto options = ParseURLTestOption(mapping);
    if (!options) return wrap(options.error());
    url_test_options = std::move(*options);
  }

  std::vector<std::shared_ptr<const lib::regexp::Regexp>> filters;
  // A backtick separates patterns. The compiled ones serve only the include-all-proxies expansion
  // below; the group receives the raw text in opt.
  if (!opt.Filter.empty()) {
    for (const auto& part : detail::Split(opt.Filter, '`')) {
      auto re = lib::regexp::Regexp::Compile(part);
      if (!re) return wrap(Errorf("invalid filter regex: {}", re.error()));
      filters.push_back(std::move(*re));
    }
  }
  if (!opt.ExcludeFilter.empty()) {
    // Compiled only to report a syntax error early; the text in opt is what goes on to the group.
    for (const auto& part : detail::Split(opt.ExcludeFilter, '`')) {
      auto re = lib::regexp::Regexp::Compile(part);
      if (!re) return wrap(Errorf("invalid excludeFilter regex: {}", re.error()));
    }
  }
  if (opt.RoutingMark != 0) {
    log::Errorln(
        "The group [{}] with routing-mark configuration was removed, please set it directly on "
        "the proxy instead",
        name);
  }
  if (!opt.Interface.empty()) {
    log::Errorln(
        "The group [{}] with interface-name configuration was removed, please set it directly on "
        "the proxy instead",
        name);
  }

  // Must precede the two tests below, which read the switches set here.
  if (opt.IncludeAll) {
    opt.IncludeAllProviders = true;
    opt.IncludeAllProxies = true;
  }
  // Replaces whatever the entry listed under "use", while included proxies are added after the
  // listed ones.
  if (opt.IncludeAllProviders) opt.Use = all_providers;
  if (opt.IncludeAllProxies) {
    if (!filters.empty()) {
      for (const auto& p : all_proxies) {
        // No break on a match: a name is added once per matching pattern, so "hk`1|a" adds hk-1
        // twice.
        for (const auto& re : filters) {
          if (re->Search(p)) opt.Proxies.push_back(p);
        }
      }
    } else {
      opt.Proxies.insert(opt.Proxies.end(), all_proxies.begin(), all_proxies.end());
    }
    // Keeps an include-all group from ending up empty. The name is looked up like any other, so
    // the proxy table must hold it.
    if (opt.Proxies.empty() && opt.Use.empty()) opt.Proxies = {"COMPATIBLE"};
  }
  if (opt.Proxies.empty() && opt.Use.empty()) return wrap(Error::New("`use` or `proxies` missing"));

  auto expected = common::utils::NewUnsignedRanges<uint16_t>(opt.ExpectedStatus);
  if (!expected) return wrap(expected.error());
  // The trimmed text is what the group reports; a blank one counts as "*".
  opt.ExpectedStatus = Trim(opt.ExpectedStatus);
  if (opt.ExpectedStatus.empty()) opt.ExpectedStatus = "*";

  std::vector<ProviderPtr> group_providers;
  if (!opt.Use.empty()) {
    auto used = GetProviders(providers, opt.Use);
    if (!used) return wrap(used.error());
    if (!opt.URL.empty()) {
      AddTestUrlToProviders(*used, opt.URL, *expected, opt.Filter, opt.Interval);
    } else {
      // Without a URL of its own the group borrows the first non-empty one, in "use" order, and
      // registers no extra task.
      for (const auto& pd : *used) {
        if (auto u = pd->HealthCheckURL(); !u.empty()) {
          opt.URL = std::move(u);
          break;
        }
      }
      if (opt.URL.empty()) opt.URL = constant::DefaultTestURL();
    }
    group_providers = std::move(*used);
  }

  if (!opt.Proxies.empty()) {
    auto listed = GetProxiesByName(proxies, opt.Proxies);
    if (!listed) return wrap(listed.error());
    // Must come before the store below, which would otherwise replace a configured provider or
    // another group's own one.
    if (providers.contains(name)) return wrap(Error::New("duplicate provider name"));
    if (opt.URL.empty()) opt.URL = constant::DefaultTestURL();
    // Kinds other than select and relay get a periodic test every 300 seconds when no interval is
    // given.
    if (opt.Type != "select" && opt.Type != "relay" && opt.Interval == 0) opt.Interval = 300;
    OwnHealthCheck hc{.url = opt.URL,
                      .timeout_ms = opt.TestTimeout,
                      .interval_seconds = opt.Interval,
                      .lazy = opt.Lazy,
                      .expected = *expected};
    auto own = make_own(name, std::move(*listed), std::move(hc));
    if (!own) return wrap(own.error());
    // Copies the pointer before the next line moves it away. The front position puts listed
    // proxies ahead of those from "use".
    group_providers.insert(group_providers.begin(), *own);
    providers[name] = std::move(*own);
  }

  if (opt.Type == "url-test") {
    return std::shared_ptr<constant::ProxyAdapter>(
        NewURLTest(opt, std::move(group_providers), std::move(url_test_options)));
  }
  if (opt.Type == "select") {
    return std::shared_ptr<constant::ProxyAdapter>(NewSelector(opt, std::move(group_providers)));
  }
  if (opt.Type == "fallback") {
    return std::shared_ptr<constant::ProxyAdapter>(NewFallback(opt, std::move(group_providers)));
  }
  if (opt.Type == "relay") {
    return std::shared_ptr<constant::ProxyAdapter>(NewRelay(opt, std::move(group_providers)));
  }
  if (opt.Type == "load-balance") {
    auto lb = NewLoadBalance(opt, std::move(group_providers), ParseStrategy(mapping));
    // Passed on without the group's name, unlike the errors that go through wrap.
    if (!lb) return Fail(lb.error());
    return std::shared_ptr<constant::ProxyAdapter>(std::move(*lb));
  }
  return Fail(Errorf("{}: {}", ErrUnsupportedType(), opt.Type));
}

}  // namespace tarvok::adapter::outboundgroup

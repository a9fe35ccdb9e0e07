/*
 * Turns one configuration entry into a provider handle. The entry is decoded, then its status
 * ranges, health check and proxies parser are built, and only then does its type choose the
 * branch. "file" and "http" make a vehicle through the supplied factories and go on to the
 * proxy-set provider, while "inline" returns directly. The first error ends the work, and a
 * configured path is checked before a factory sees it.
 */
#include "adapter/provider/provider_parser.h"

#include "common/structure/decoder.h"
#include "common/utils/ranges.h"
#include "constant/path.h"

namespace tarvok::adapter::provider {

const Error& ErrVehicleType() {
  // Made on the first call and never destroyed, so the reference stays valid even while other
  // statics are torn down at exit.
  static const Error& err = *new Error(Error::Sentinel("unsupport vehicle type"));
  return err;
}

namespace {

// The entry's path resolved against the home directory, refused when it
// leaves the home directory and the safe paths.
Result<std::string> SafePath(std::string_view path) {
  auto& paths = constant::EnginePath();
  std::string resolved = paths.Resolve(path);
  // The resolved form is both checked and returned, so a path such as "../x" is judged by where it
  // leads, not by how it is written.
  if (!paths.IsSafePath(resolved)) return Fail(paths.ErrNotSafePath(resolved));
  return resolved;
}

}  // namespace

Result<std::shared_ptr<ProxyProviderHandle>> ParseProxyProvider(std::string name,
                                                                const boost::json::object& mapping,
                                                                const ProviderParseDeps& deps) {
  ProxyProviderSchema schema;  // "health-check"."lazy" starts true
  auto decoder = common::structure::NewDecoder({.TagKey = "provider", .WeaklyTyped = true});
  if (auto st = decoder.Decode(mapping, &schema); !st) return Fail(st.error());

  // Parsed even when the health check is disabled, so a malformed status range still fails the
  // entry.
  auto expected = common::utils::NewUnsignedRanges<uint16_t>(schema.HealthCheck.ExpectedStatus);
  if (!expected) return Fail(expected.error());
  // 0 means no periodic check. Enabled without an interval gives 300 seconds; disabled with an
  // interval of 60 stays at 0.
  uint32_t interval = 0;
  if (schema.HealthCheck.Enable) {
    interval = schema.HealthCheck.Interval != 0 ? schema.HealthCheck.Interval : 300;
  }
  // Made without proxies; the BaseProvider constructor hands it the list later.
  auto hc = NewHealthCheck({}, schema.HealthCheck.Url, schema.HealthCheck.Timeout, interval,
                           schema.HealthCheck.Lazy, std::move(*expected));

  auto parser = NewProxiesParser(schema.Filter, schema.ExcludeFilter, schema.ExcludeType,
                                 schema.DialerProxy, schema.Override, deps.parse_proxy);
  if (!parser) return Fail(parser.error());

  std::shared_ptr<constant::provider::Vehicle> vehicle;
  if (schema.Type == "file") {
    auto path = SafePath(schema.Path);
    if (!path) return Fail(path.error());
    vehicle = deps.new_file_vehicle(std::move(*path));
  } else if (schema.Type == "http") {
    // The default location depends on the URL alone, so entries with the same URL get the same
    // file. A configured path replaces it once SafePath accepts it.
    std::string path = constant::EnginePath().GetPathByHash("proxies", schema.URL);
    if (!schema.Path.empty()) {
      auto safe = SafePath(schema.Path);
      if (!safe) return Fail(safe.error());
      path = std::move(*safe);
    }
    vehicle = deps.new_http_vehicle(schema.URL, std::move(path), schema.Proxy, schema.Header,
                                    kHTTPVehicleTimeout, schema.SizeLimit);
  } else if (schema.Type == "inline") {
    // Moving name, parser and hc here does not disturb the call below, since this branch returns
    // in every case.
    auto p = NewInlineProvider(std::move(name), std::move(schema.Payload), std::move(*parser),
                               std::move(hc));
    if (!p) return Fail(p.error());
    return std::shared_ptr<ProxyProviderHandle>(std::move(*p));
  } else {
    return Fail(Errorf("{}: {}", ErrVehicleType(), schema.Type));
  }
  // Reached by "file" and "http" only, with the vehicle set. schema.Interval is the entry's own
  // interval in seconds, separate from the health check's.
  auto p = NewProxySetProvider(std::move(name), std::chrono::seconds(schema.Interval),
                               std::move(schema.Payload), std::move(*parser), std::move(vehicle),
                               std::move(hc), deps.proxy_set);
  if (!p) return Fail(p.error());
  return std::shared_ptr<ProxyProviderHandle>(std::move(*p));
}

}  // namespace tarvok::adapter::provider

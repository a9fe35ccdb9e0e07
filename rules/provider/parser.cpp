/*
 * Turns one configuration entry into a provider. The entry is decoded into a schema, its behaviour
 * and format are checked, and its type then picks a vehicle; "inline" needs none and returns
 * early. The first error ends the work, before any file is read or download started.
 */
#include "rules/provider/parser.h"

#include <fmt/format.h>

#include "common/structure/decoder.h"
#include "component/resource/vehicle.h"
#include "constant/path.h"

namespace tarvok::rules::provider {

namespace {

// The check is made on the resolved path, and that same string is returned, so callers open
// exactly what was checked.
Result<std::string> SafePath(std::string_view path) {
  auto& paths = constant::EnginePath();
  std::string resolved = paths.Resolve(path);
  if (!paths.IsSafePath(resolved)) return Fail(paths.ErrNotSafePath(resolved));
  return resolved;
}

}  // namespace

Result<std::shared_ptr<RuleProviderBase>> ParseRuleProvider(const std::string& name,
                                                            const boost::json::object& mapping,
                                                            ParseRuleFunc parse) {
  RuleProviderSchema schema;
  auto decoder = tarvok::common::structure::NewDecoder({.TagKey = "provider", .WeaklyTyped = true});
  if (auto st = decoder.Decode(mapping, &schema); !st) return Fail(st.error());
  auto behavior = constant::provider::ParseBehavior(schema.Behavior);
  if (!behavior) return Fail(behavior.error());
  // Parsed before the type is looked at, so a bad format also fails an inline entry, which makes
  // no other use of it.
  auto format = constant::provider::ParseRuleFormat(schema.Format);
  if (!format) return Fail(format.error());

  std::shared_ptr<constant::provider::Vehicle> vehicle;
  if (schema.Type == "file") {
    auto path = SafePath(schema.Path);
    if (!path) return Fail(path.error());
    vehicle = component::resource::NewFileVehicle(std::move(*path));
  } else if (schema.Type == "http") {
    // The default name depends on the URL alone. A configured path replaces it, and must first
    // pass SafePath.
    std::string path = constant::EnginePath().GetPathByHash("rules", schema.URL);
    if (!schema.Path.empty()) {
      auto safe = SafePath(schema.Path);
      if (!safe) return Fail(safe.error());
      path = std::move(*safe);
    }
    vehicle = component::resource::NewHTTPVehicle(schema.URL, std::move(path), schema.Proxy, {},
                                                  kHTTPVehicleTimeout, schema.SizeLimit);
  } else if (schema.Type == "inline") {
    return std::shared_ptr<RuleProviderBase>(
        NewInlineProvider(name, *behavior, std::move(schema.Payload), std::move(parse)));
  } else {
    return Fail(fmt::format("unsupported vehicle type: {}", schema.Type));
  }
  // The size limit goes to the HTTP vehicle above and again here, where it bounds the decompressed
  // qvx data.
  return std::shared_ptr<RuleProviderBase>(NewRuleSetProvider(
      name, *behavior, *format, std::chrono::seconds(schema.Interval), std::move(vehicle),
      std::move(parse), std::move(schema.Payload), schema.SizeLimit));
}

}  // namespace tarvok::rules::provider

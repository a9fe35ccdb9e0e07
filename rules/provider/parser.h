// One "rule-providers" entry to a provider, built but not loaded.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <boost/json/object.hpp>

#include "common/structure/record.h"
#include "rules/provider/provider.h"

namespace tarvok::rules::provider {

struct RuleProviderSchema {
  std::string Type;
  std::string Behavior;
  std::string Path;
  std::string URL;
  std::string Proxy;
  std::string Format;
  int64_t Interval = 0;  // seconds
  int64_t SizeLimit = 0;
  std::vector<std::string> Payload;
};
TARVOK_RECORD(RuleProviderSchema,
              (Type, "type"),
              (Behavior, "behavior"),
              (Path, "path,omitempty"),
              (URL, "url,omitempty"),
              (Proxy, "proxy,omitempty"),
              (Format, "format,omitempty"),
              (Interval, "interval,omitempty"),
              (SizeLimit, "size-limit,omitempty"),
              (Payload, "payload,omitempty"))

// Decodes the entry (tag "provider", weakly typed) and makes the provider:
// "file" reads path (resolved against the home directory), "http" downloads
// url into path or, without one, into "rules/<md5 of the url>" in the home
// directory; both paths must stay inside the home directory or a SAFE_PATHS
// directory, after "..", and symbolic links are followed (the not-safe-path
// error otherwise). "inline" takes payload. Errors: the decoder's ("key
// 'type' missing"), "unsupported behavior type: %s", "unsupported format
// type: %s", "unsupported vehicle type: %s".
Result<std::shared_ptr<RuleProviderBase>> ParseRuleProvider(const std::string& name,
                                                            const boost::json::object& mapping,
                                                            ParseRuleFunc parse);

}  // namespace tarvok::rules::provider

// Routing rules: one rule (Rule), rules whose data is counted (RuleGroup),
// and the helper through which a rule asks for data that costs a lookup
// (RuleMatchHelper). The domain and IP matchers are in constant/matcher.h.
//
// Implemented by every rule kind and the logic rules. The dispatcher calls Match
// of one rule concurrently for different connections, each with its own
// Metadata, so rules keep no per-match state of their own.
#pragma once

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "constant/rule.h"

namespace tarvok::constant {

struct Metadata;

// Data a rule may need that costs a lookup, fetched only when a rule asks.
// Each operation may be empty (the data is not available at all).
//
//  - ResolveIP fills the DstIP of the Metadata being matched when it is
//    missing; FindProcess fills Uid, Process and ProcessPath.
//  - Both are plain calls that never wait. When the data needs I/O (a DNS
//    query, a process lookup), the dispatcher's operation notes the request
//    and returns without filling; the rule then decides as if the data were
//    unavailable, and the dispatcher fetches the data and asks the same rule
//    again. So a rule must decide from the Metadata alone, and must not store
//    in the Metadata anything derived from a field that is still missing.
struct RuleMatchHelper {
  std::function<void()> ResolveIP;
  std::function<void()> FindProcess;
};

// The outcome of Rule::Match.
struct RuleMatch {
  bool matched = false;
  // The adapter to use: normally the rule's Adapter(); a sub-rule set gives
  // the name chosen inside it.
  std::string adapter;
};

class Rule {
 public:
  virtual ~Rule() = default;

  // The target proxy or group.
  virtual std::string Adapter() const = 0;
  // Whether the rule matches m. m may be completed through helper, and rules
  // that cache lookups in it (geo codes) write them there.
  virtual RuleMatch Match(Metadata& m, const RuleMatchHelper& helper) const = 0;
  // The rule's argument as configured.
  virtual std::string Payload() const = 0;
  // The rule providers the rule refers to; empty for none.
  virtual std::vector<std::string> ProviderNames() const = 0;
  virtual constant::RuleType RuleType() const = 0;
};

// A rule backed by loaded data (GeoSite, GeoIP).
class RuleGroup : public Rule {
 public:
  // Entries in the data; 0 when it could not be loaded.
  virtual int GetRecodeSize() const = 0;
};

}  // namespace tarvok::constant

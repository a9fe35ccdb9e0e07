// The builders the section parsers call for the objects they do not make
// themselves: proxies, groups, proxy and rule providers, rules and named
// inbounds. The sections check names, order and references; what one entry
// becomes is the business of the layer that owns that kind of object, plugged
// in here as a function value. Tests pass their own.
//
// A builder left empty is not guessed at: the section that needs it fails
// with "<what> builder is not available" as soon as an entry needs it.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <boost/json/object.hpp>

#include "constant/dispatch.h"
#include "constant/outbound.h"
#include "constant/provider/interface.h"
#include "lib/runtime/error.h"
#include "rules/common/base.h"

namespace tarvok::config {

// Every usable outbound by name: the built-ins, configured proxies, groups
// and GLOBAL, each wrapped by NewProxy.
using ProxyTable = std::map<std::string, std::shared_ptr<constant::Proxy>, std::less<>>;
using ProxyProviderTable = constant::provider::ProxyProviderMap;
using RuleProviderTable = constant::provider::RuleProviderMap;
using ListenerTable =
    std::map<std::string, std::shared_ptr<constant::InboundListener>, std::less<>>;

using rules::common::RulePtr;
using RuleList = std::vector<RulePtr>;
// The sub-rule table the SUB-RULE rules point into. They hold it weakly: the
// parsed configuration, and after it whoever matches its rules, keeps this
// shared object alive (a copy of the map would leave SUB-RULE rules pointing
// at nothing).
using rules::common::SubRuleTable;

// (type upper-cased, payload, target, parameters, sub-rule table) -> rule.
using RuleBuilder = rules::common::ParseRuleFunc;

// One entry of proxies -> its outbound, already wrapped by NewProxy.
using ProxyParser =
    std::function<Result<std::shared_ptr<constant::Proxy>>(const boost::json::object& mapping)>;

// (name, one entry of proxy-providers) -> the provider.
using ProxyProviderParser = std::function<Result<std::shared_ptr<constant::provider::ProxyProvider>>(
    const std::string& name, const boost::json::object& mapping)>;

// (group mapping, proxies table so far, providers table, configured proxy
// names sorted, provider names sorted) -> the group's adapter, not yet
// wrapped (the section wraps it with NewProxy). Every group the mapping names
// is already in the proxies table: groups come in build order. The parser
// may add the group's own provider (over its listed proxies) to providers.
using GroupParser = std::function<Result<std::shared_ptr<constant::ProxyAdapter>>(
    const boost::json::object& mapping, const ProxyTable& proxies, ProxyProviderTable& providers,
    const std::vector<std::string>& proxy_names, const std::vector<std::string>& provider_names)>;

// members -> the provider "default": NewCompatibleProvider("default", members,
// NewHealthCheck(members, no URL, 5000 ms, interval 0, lazy, no expected
// status)).
using DefaultProviderBuilder = std::function<Result<std::shared_ptr<constant::provider::ProxyProvider>>(
    std::vector<std::shared_ptr<constant::Proxy>> members)>;

// The provider "default" -> the select group GLOBAL over it alone
// (NewSelector with every option zero but the name), not yet wrapped.
using GlobalGroupBuilder = std::function<Result<std::shared_ptr<constant::ProxyAdapter>>(
    std::shared_ptr<constant::provider::ProxyProvider> default_provider)>;

// (name, one entry of rule-providers, rule builder) -> the rule provider,
// built but not loaded. Its error is passed on unchanged.
using RuleProviderParser = std::function<Result<std::shared_ptr<constant::provider::RuleProvider>>(
    const std::string& name, const boost::json::object& mapping, RuleBuilder parse_rule)>;

// One entry of listeners -> the named inbound, built but not listening.
using ListenerParser = std::function<Result<std::shared_ptr<constant::InboundListener>>(
    const boost::json::object& mapping)>;

struct SectionBuilders {
  ProxyParser ParseProxy;
  ProxyProviderParser ParseProxyProvider;
  GroupParser ParseProxyGroup;
  DefaultProviderBuilder NewDefaultProvider;
  GlobalGroupBuilder NewGlobalGroup;
  RuleProviderParser ParseRuleProvider;
  RuleBuilder ParseRule;
  ListenerParser ParseListener;
};

// The engine's own builders, as far as they exist; the configuration parser
// uses these.
SectionBuilders DefaultSectionBuilders();

}  // namespace tarvok::config

// The text form of a name server as every list of the configuration writes
// it ("8.8.8.8", "tls://dns.example#proxy&ecs=1.2.3.0/24", "rcode://refused",
// ...) and the keys of the name-server policy.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "common/structure/ordered_map.h"
#include "constant/provider/interface.h"
#include "dns/client.h"
#include "dns/resolver.h"
#include "lib/runtime/error.h"

namespace tarvok::config {

using RuleProviderTable = constant::provider::RuleProviderMap;

// Reads each text into a name server, in order, dropping later duplicates.
// With respect_rules an entry without a proxy name in its fragment gets the
// proxy name "RULES". Errors: "DNS NameServer[%d] format error: %s",
// "DNS NameServer[%d] unsupport scheme: %s".
Result<std::vector<dns::NameServer>> ParseNameServer(const std::vector<std::string>& servers,
                                                     bool respect_rules, bool prefer_h3);

// The nameserver-policy mapping in document order: one policy entry per
// domain pattern, "geosite:" code or "rule-set:" name of each key, all
// entries of one key sharing its server list. Errors: the value reader's
// ("value format error, must be string or array"), ParseNameServer's,
// "DNS ResoverRule invalid domain: %s", and those of the geosite and rule-set
// matchers.
Result<std::vector<dns::Policy>> ParseNameServerPolicy(
    const common::structure::OrderedMap<boost::json::value>& policy,
    const RuleProviderTable& rule_providers, bool respect_rules, bool prefer_h3);

namespace detail {
// "system" -> "system://", a bare address -> "udp://a" ("udp://[a]" for
// IPv6), text without "://" -> "udp://" + text.
std::string ParsePureDNSServer(std::string_view server);
// host with port appended when it has none, IPv6 hosts in brackets.
Result<std::string> HostWithDefaultPort(std::string_view host, std::string_view port);
// The entries a policy key stands for, before they are resolved.
std::vector<std::string> PolicyKeyEntries(std::string_view key);
}  // namespace detail

}  // namespace tarvok::config

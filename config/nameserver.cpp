/*
 * Turns name-server texts and the policy mapping into the records the DNS client and resolver
 * take. Each text is first completed to a URL, then parsed, and its scheme decides the transport,
 * the default port and the form of the address. The policy parser runs the same server parser once
 * per key, then expands the key into entries and gives each one either a matcher or a domain. The
 * first error ends the whole parse, and no partial list is returned.
 */
#include "config/nameserver.h"

#include <boost/url/parse.hpp>
#include <fmt/format.h>

#include "common/net/hostport.h"
#include "common/utils/slice.h"
#include "component/trie/domain.h"
#include "config/lists.h"
#include "lib/netip/netip.h"

namespace tarvok::config {

namespace netip = lib::netip;
namespace urls = boost::urls;

namespace {

// The comparison is exact, so a name in upper case is refused even though the scheme before it may
// use any letter case.
bool IsRCodeName(std::string_view name) {
  for (std::string_view n : {"success", "format_error", "server_failure", "name_error",
                             "not_implemented", "refused"}) {
    if (n == name) return true;
  }
  return false;
}

}  // namespace

namespace detail {

std::string ParsePureDNSServer(std::string_view server) {
  if (server == "system") return "system://";
  if (auto a = netip::ParseAddr(server)) {
    if (a->Is4()) return "udp://" + std::string(server);
    return "udp://[" + std::string(server) + "]";
  }
  if (server.find("://") != std::string_view::npos) return std::string(server);
  return "udp://" + std::string(server);
}

Result<std::string> HostWithDefaultPort(std::string_view host, std::string_view port) {
  auto split = common::net::SplitHostPort(host);
  if (!split) {
    // Only a missing port is repaired; other errors go back to the caller. The case is recognized
    // by the message text, so rewording that message in SplitHostPort would stop default ports
    // from being added.
    if (split.error().Message().find("missing port in address") == std::string::npos) {
      return Fail(split.error());
    }
    split = common::net::SplitHostPort(std::string(host) + ":" + std::string(port));
    if (!split) return Fail(split.error());
  }
  return common::net::JoinHostPort(split->host, split->port);
}

std::vector<std::string> PolicyKeyEntries(std::string_view key) {
  const std::string lower = Lower(key);
  const bool comma = key.find(',') != std::string_view::npos;
  // The prefix is written back in lower case whatever the key used, which lets
  // ParseNameServerPolicy test entries with a plain starts_with. "GEOSITE:cn" gives "geosite:cn".
  auto prefixed = [&](std::string_view prefix) {
    std::vector<std::string> out;
    for (auto& name : ReferenceNames(key)) out.push_back(std::string(prefix) + name);
    return out;
  };
  if (!comma) {
    if (lower.find("geosite:") != std::string::npos) return {"geosite:" + std::string(key.substr(std::min<size_t>(8, key.size())))};
    if (lower.find("rule-set:") != std::string::npos) return {"rule-set:" + std::string(key.substr(std::min<size_t>(9, key.size())))};
    return {std::string(key)};
  }
  if (lower.find("geosite:") != std::string::npos) return prefixed("geosite:");
  if (lower.find("rule-set:") != std::string::npos) return prefixed("rule-set:");
  std::vector<std::string> out;
  // Splits a list of plain domains: "a.example,b.example" gives two entries. Pieces are neither
  // trimmed nor dropped when empty; the caller validates them.
  for (;;) {
    size_t c = key.find(',');
    out.emplace_back(key.substr(0, c));
    if (c == std::string_view::npos) break;
    key.remove_prefix(c + 1);
  }
  return out;
}

}  // namespace detail

Result<std::vector<dns::NameServer>> ParseNameServer(const std::vector<std::string>& servers,
                                                     bool respect_rules, bool prefer_h3) {
  std::vector<dns::NameServer> out;
  for (size_t i = 0; i < servers.size(); ++i) {
    // The URL view below points into this string, so it must stay alive and unchanged until the
    // end of the iteration.
    const std::string text = detail::ParsePureDNSServer(servers[i]);
    auto parsed = urls::parse_uri_reference(text);
    // A URI reference may lawfully lack a scheme, so a successful parse alone is not enough. The
    // index in the messages is the zero-based position in the input, not in the deduplicated
    // result.
    if (!parsed || !parsed->has_scheme()) {
      std::string why = parsed ? "missing protocol scheme" : parsed.error().message();
      return Fail(fmt::format("DNS NameServer[{}] format error: {}", i, why));
    }
    const urls::url_view& u = *parsed;
    // Boost reads "a:1:2" as the port 1 followed by the path ":2".
    if (std::string_view path = u.encoded_path();
        u.has_authority() && !path.empty() && path.front() != '/') {
      return Fail(fmt::format("DNS NameServer[{}] format error: parse \"{}\": invalid port after host", i, text));
    }

    dns::NameServer ns;
    if (u.has_fragment()) {
      std::string_view frag = u.encoded_fragment();
      std::string fragment = urls::pct_string_view(frag).decode();
      std::string_view rest = fragment;
      for (;;) {
        size_t amp = rest.find('&');
        std::string_view piece = rest.substr(0, amp);
        if (size_t eq = piece.find('='); eq != std::string_view::npos) {
          ns.Params[std::string(piece.substr(0, eq))] = std::string(piece.substr(eq + 1));
        } else {
          ns.ProxyName = std::string(piece);
        }
        if (amp == std::string_view::npos) break;
        rest.remove_prefix(amp + 1);
      }
    }

    const std::string scheme = detail::Lower(u.scheme());
    const std::string hostport(u.encoded_host_and_port());
    auto with_port = [&](std::string_view port) -> Status {
      auto addr = detail::HostWithDefaultPort(hostport, port);
      if (!addr) return Fail(fmt::format("DNS NameServer[{}] format error: {}", i, addr.error()));
      ns.Addr = *addr;
      return {};
    };
    if (scheme == "udp" || scheme == "tcp" || scheme == "tls" || scheme == "quic") {
      // Plain UDP is stored as an empty Net and TLS as "tcp-tls", while tcp and quic keep their
      // scheme names.
      ns.Net = scheme == "udp" ? "" : scheme == "tls" ? "tcp-tls" : scheme;
      if (auto st = with_port(scheme == "tls" || scheme == "quic" ? "853" : "53"); !st) return Fail(st.error());
    } else if (scheme == "https" || scheme == "http") {
      ns.Net = "https";
      if (auto st = with_port(scheme == "https" ? "443" : "80"); !st) return Fail(st.error());
      std::string user = u.has_userinfo() ? std::string(u.encoded_userinfo()) + "@" : "";
      ns.Addr = fmt::format("{}://{}{}{}", scheme, user, ns.Addr, std::string_view(u.encoded_path()));
    } else if (scheme == "dhcp") {
      // The search cannot fail, since ParsePureDNSServer returns only texts that contain "://".
      std::string_view after = std::string_view(text).substr(text.find("://") + 3);
      if (after == "system") {
        ns.Net = "system";
      } else {
        ns.Net = "dhcp";
        ns.Addr = std::string(after);
      }
    } else if (scheme == "system") {
      ns.Net = "system";
    } else if (scheme == "rcode") {
      ns.Net = "rcode";
      std::string host = u.host();
      if (!IsRCodeName(host)) {
        return Fail(fmt::format("DNS NameServer[{}] format error: unsupported RCode type: {}", i, host));
      }
      ns.Addr = host;
    } else {
      return Fail(fmt::format("DNS NameServer[{}] unsupport scheme: {}", i, scheme));
    }

    // The proxy name and the HTTP/3 preference are filled in before the duplicate check, so Equal
    // compares finished records.
    if (respect_rules && ns.ProxyName.empty()) ns.ProxyName = "RULES";
    ns.PreferH3 = prefer_h3;
    bool dup = false;
    for (const auto& have : out) dup = dup || have.Equal(ns);
    if (!dup) out.push_back(std::move(ns));
  }
  return out;
}

Result<std::vector<dns::Policy>> ParseNameServerPolicy(
    const common::structure::OrderedMap<boost::json::value>& policy,
    const RuleProviderTable& rule_providers, bool respect_rules, bool prefer_h3) {
  std::vector<dns::Policy> out;
  for (const auto& [key, value] : policy) {
    auto texts = common::utils::ToStringSlice(value);
    if (!texts) return Fail(texts.error());
    // Servers are parsed once per key, before its entries, and copied into each policy. A bad
    // server is therefore reported ahead of a bad domain or matcher in the same key.
    auto servers = ParseNameServer(*texts, respect_rules, prefer_h3);
    if (!servers) return Fail(servers.error());
    for (const std::string& entry : detail::PolicyKeyEntries(key)) {
      dns::Policy p;
      p.NameServers = *servers;
      if (entry.starts_with("rule-set:")) {
        auto m = ParseDomainRuleSet(entry.substr(9), "dns.nameserver-policy", rule_providers);
        if (!m) return Fail(m.error());
        p.Matcher = *m;
      } else if (entry.starts_with("geosite:")) {
        auto m = NewGEOSITE(entry.substr(8), "dns.nameserver-policy");
        if (!m) return Fail(m.error());
        p.Matcher = *m;
      } else {
        if (!component::trie::ValidAndSplitDomain(entry).second) {
          return Fail(fmt::format("DNS ResoverRule invalid domain: {}", entry));
        }
        p.Domain = entry;
      }
      out.push_back(std::move(p));
    }
  }
  return out;
}

}  // namespace tarvok::config

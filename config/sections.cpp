/*
 * Turns the sections of a decoded configuration into tables of outbounds, providers, listeners and
 * rules, and stops at the first error. ParseProxies comes first: its proxy table, together with
 * the table from ParseRuleProviders, is what ParseSubRules and ParseRules look names up in. The
 * sub-rule table must in turn exist before the main rules are parsed, since a SUB-RULE line may
 * name one of its lists. The entries themselves are made by callbacks passed in, and an unset
 * callback is an error only once there is something for it to build.
 */
#include "config/sections.h"

#include <algorithm>
#include <deque>
#include <optional>
#include <unordered_map>

#include <fmt/format.h>

#include "adapter/adapter.h"
#include "adapter/outbound/builtin.h"
#include "common/structure/decoder.h"
#include "rules/common/payload.h"

namespace tarvok::config {

namespace json = boost::json;
namespace structure = common::structure;

namespace {

Error Unavailable(std::string_view what) {
  return Error::New(fmt::format("{} builder is not available", what));
}

// The separator goes before each item but the first, so an empty list gives an empty string and a
// single item stands alone.
std::string Join(const std::vector<std::string>& items, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) out += sep;
    out += items[i];
  }
  return out;
}

// The graph of the group build order. Nodes keep the order in which names
// were met, so that results do not depend on hashing.
struct GraphNode {
  // How many times groups still in the graph name this node. A member listed twice by one group
  // counts twice and is also counted down twice, so the number still reaches zero.
  int indegree = 0;
  int topo = -1;
  // Set only for a name that has its own group entry. It stays empty for names met only as
  // members, such as DIRECT, and that difference is what the duplicate check rests on.
  std::optional<json::object> data;
  // Used only for the loop report: how many member references of this group lead to nodes still in
  // the graph.
  int outdegree = 0;
  std::optional<GroupCommonOption> option;
  // The groups that name this node, filled in only once a loop is known, so that peeling can walk
  // from a member up to its groups.
  std::vector<std::string> from;
};

class Graph {
 public:
  GraphNode& FindOrCreate(const std::string& name) {
    // The insertion succeeds only when a name is first met, so order_ never holds a name twice.
    auto [it, inserted] = index_.try_emplace(name, order_.size());
    if (inserted) order_.push_back(name);
    return nodes_[name];
  }
  GraphNode* Find(const std::string& name) {
    auto it = nodes_.find(name);
    return it == nodes_.end() ? nullptr : &it->second;
  }
  // Drops the node but leaves the name in order_; Names skips it from then on, and Find returns
  // null for it.
  void Erase(const std::string& name) { nodes_.erase(name); }
  bool Empty() const { return nodes_.empty(); }
  // Names still present, in the order first met.
  std::vector<std::string> Names() const {
    std::vector<std::string> names;
    for (const auto& n : order_) {
      if (nodes_.contains(n)) names.push_back(n);
    }
    return names;
  }

 private:
  std::unordered_map<std::string, size_t> index_;
  std::vector<std::string> order_;
  std::unordered_map<std::string, GraphNode> nodes_;
};

}  // namespace

namespace detail {

// Sorts topologically from the groups nobody names down to their members, filling the list from
// its end. With A naming B and B naming C, A takes slot 2, B slot 1 and C slot 0, which gives C,
// B, A. After a loop error some slots may already be overwritten, so the list is of no further use
// to the caller.
Status ProxyGroupsDagSort(std::vector<json::object>& groups) {
  auto decoder = structure::NewDecoder({.TagKey = "group", .WeaklyTyped = true});
  Graph graph;
  for (const json::object& mapping : groups) {
    GroupCommonOption option;
    if (Status st = decoder.Decode(mapping, &option); !st) {
      return Fail(fmt::format("ProxyGroup {}: {}", option.Name, st.error().Message()));
    }
    GraphNode& node = graph.FindOrCreate(option.Name);
    // A node may already exist because an earlier group named it as a member. Only one that
    // already carries an entry makes this a duplicate.
    if (node.data) return Fail(fmt::format("ProxyGroup {}: duplicate group name", option.Name));
    node.data = mapping;
    // Copied first, because option is moved into the node on the next line while the names are
    // still needed for counting.
    std::vector<std::string> members = option.Proxies;
    node.option = std::move(option);
    for (const std::string& member : members) graph.FindOrCreate(member).indegree++;
  }

  const size_t n = groups.size();
  size_t written = 0;
  std::deque<std::string> queue;
  for (const std::string& name : graph.Names()) {
    if (graph.Find(name)->indegree == 0) queue.push_back(name);
  }
  while (!queue.empty()) {
    std::string name = std::move(queue.front());
    queue.pop_front();
    GraphNode* node = graph.Find(name);
    // A plain member without a group entry leaves the graph without taking an output slot.
    if (node->option) {
      // Overwriting the input is possible here because each mapping was copied into its node
      // before the first slot is written.
      groups[n - 1 - written] = *node->data;
      ++written;
      for (const std::string& member : node->option->Proxies) {
        GraphNode* m = graph.Find(member);
        if (m && --m->indegree == 0) queue.push_back(member);
      }
    }
    // Erased only after the member loop, which still reads the option stored in this node.
    graph.Erase(name);
  }
  // Whatever is left has a count that never fell to zero: it is on a loop or is reached from one.
  // A group that names itself is such a case.
  if (graph.Empty()) return {};

  // A loop: peel off the nodes that only lead into one, from the members
  // upwards, and report what stays.
  for (const std::string& name : graph.Names()) {
    GraphNode* node = graph.Find(name);
    if (!node->option) continue;
    for (const std::string& member : node->option->Proxies) {
      if (GraphNode* m = graph.Find(member)) {
        node->outdegree++;
        m->from.push_back(name);
      }
    }
  }
  // Starts from nodes with no remaining members. If A and B name each other and A also names C,
  // whose only member is DIRECT, then DIRECT goes, then C, A falls from 2 to 1, and A and B stay.
  for (const std::string& name : graph.Names()) {
    if (graph.Find(name)->outdegree == 0) queue.push_back(name);
  }
  while (!queue.empty()) {
    std::string name = std::move(queue.front());
    queue.pop_front();
    GraphNode* node = graph.Find(name);
    if (!node) continue;
    for (const std::string& parent : node->from) {
      GraphNode* p = graph.Find(parent);
      if (p && --p->outdegree == 0) queue.push_back(parent);
    }
    graph.Erase(name);
  }
  return Fail(fmt::format("loop is detected in ProxyGroup, please check following ProxyGroups: [{}]",
                          Join(graph.Names(), " ")));
}

// The path is taken by value, so each branch sees only its own ancestors and two lists may hand
// over to the same third one. As a name already on the path is refused, the depth cannot exceed
// the number of lists.
Status VerifySubRuleCircularReferences(const std::string& name, const SubRuleTable& table,
                                       std::vector<std::string> path) {
  path.push_back(name);
  auto it = table.find(name);
  if (it == table.end()) return {};
  const std::vector<RulePtr>& rules = it->second;
  for (size_t i = 0; i < rules.size(); ++i) {
    if (rules[i]->RuleType() != constant::RuleType::kSubRules) continue;
    std::string target = rules[i]->Adapter();
    // ParseRules lets a SUB-RULE name an outbound, so this is where such a target inside a
    // sub-rule list is refused.
    if (!table.contains(target)) {
      return Fail(fmt::format("sub-rule[{}:{}] error: [{}] not found", i, name, target));
    }
    // With s1 handing to s2 and s2 back to s1, the path is s1, s2 when the target s1 is found on
    // it, and the text reads s1->s2->s1.
    if (std::find(path.begin(), path.end(), target) != path.end()) {
      std::vector<std::string> loop = path;
      loop.push_back(target);
      return Fail(fmt::format("sub-rule error: circular references [{}]", Join(loop, "->")));
    }
    if (Status st = VerifySubRuleCircularReferences(target, table, path); !st) return st;
  }
  return {};
}

}  // namespace detail


Result<ProxiesSection> ParseProxies(const RawConfig& raw, const SectionBuilders& builders) {
  namespace outbound = adapter::outbound;
  ProxiesSection out;
  ProxyTable& proxies = out.Proxies;
  ProxyProviderTable& providers = out.Providers;
  // The built-ins go in first, so that a configured proxy or group using one of their names runs
  // into the duplicate checks below.
  for (std::shared_ptr<constant::ProxyAdapter> builtin :
       {std::shared_ptr<constant::ProxyAdapter>(outbound::NewDirect()),
        std::shared_ptr<constant::ProxyAdapter>(outbound::NewReject()),
        std::shared_ptr<constant::ProxyAdapter>(outbound::NewRejectDrop()),
        std::shared_ptr<constant::ProxyAdapter>(outbound::NewCompatible()),
        std::shared_ptr<constant::ProxyAdapter>(outbound::NewPass())}) {
    // The name has to be read before builtin is moved into the proxy.
    std::string name = builtin->Name();
    proxies.emplace(std::move(name), adapter::NewProxy(std::move(builtin)));
  }
  // The future members of the default provider, in file order. Of the built-ins only DIRECT and
  // REJECT are listed.
  std::vector<std::string> name_list = {"DIRECT", "REJECT"};
  std::vector<std::string> proxy_names;

  if (!raw.Proxy.empty() && !builders.ParseProxy) return Fail(Unavailable("proxy"));
  for (size_t i = 0; i < raw.Proxy.size(); ++i) {
    auto proxy = builders.ParseProxy(raw.Proxy[i]);
    if (!proxy) return Fail(Errorf("proxy {}: {}", i, proxy.error()));
    std::string name = (*proxy)->Name();
    if (proxies.contains(name)) return Fail(fmt::format("proxy {} is the duplicate name", name));
    proxies.emplace(name, std::move(*proxy));
    name_list.push_back(name);
    proxy_names.push_back(std::move(name));
  }

  bool has_global = false;
  // Runs before the sort so that the index in the error is the one from the file. Errors from the
  // group builder further down count in build order instead.
  for (size_t i = 0; i < raw.ProxyGroup.size(); ++i) {
    const json::value* name = raw.ProxyGroup[i].if_contains("name");
    if (!name || !name->is_string()) return Fail(fmt::format("proxy group {}: missing name", i));
    if (name->get_string() == "GLOBAL") has_global = true;
    name_list.emplace_back(name->get_string());
  }

  // A copy, because the sort reorders in place and raw is const.
  std::vector<json::object> groups = raw.ProxyGroup;
  if (Status st = detail::ProxyGroupsDagSort(groups); !st) return Fail(st.error());

  std::vector<std::string> provider_names;
  if (raw.ProxyProvider) {
    for (const auto& [name, mapping] : *raw.ProxyProvider) {
      if (name == "default") {
        return Fail(fmt::format("can not defined a provider called `{}`", name));
      }
      if (!builders.ParseProxyProvider) return Fail(Unavailable("proxy provider"));
      auto provider = builders.ParseProxyProvider(name, mapping);
      if (!provider) {
        return Fail(Errorf("parse proxy provider {} error: {}", name, provider.error()));
      }
      providers.insert_or_assign(name, std::move(*provider));
      provider_names.push_back(name);
    }
  }
  // The group builder gets both name lists sorted; the file order lives on in name_list.
  std::sort(proxy_names.begin(), proxy_names.end());
  std::sort(provider_names.begin(), provider_names.end());

  if (!groups.empty() && !builders.ParseProxyGroup) return Fail(Unavailable("proxy group"));
  // Each built group joins proxies at once, so a later group finds its members there. This is why
  // the sort has to come first.
  for (size_t i = 0; i < groups.size(); ++i) {
    auto group = builders.ParseProxyGroup(groups[i], proxies, providers, proxy_names,
                                          provider_names);
    if (!group) return Fail(Errorf("proxy group[{}]: {}", i, group.error()));
    std::string name = (*group)->Name();
    // Two groups of one name were already refused by the sort; this catches a group named like a
    // proxy or a built-in.
    if (proxies.contains(name)) {
      return Fail(fmt::format("proxy group {}: the duplicate name", name));
    }
    proxies.emplace(std::move(name), adapter::NewProxy(std::move(*group)));
  }

  if (!builders.NewDefaultProvider) return Fail(Unavailable("default provider"));
  std::vector<std::shared_ptr<constant::Proxy>> members;
  members.reserve(name_list.size());
  for (const std::string& name : name_list) {
    auto it = proxies.find(name);
    if (it == proxies.end() || it->second->Type() == constant::AdapterType::kPass) continue;
    members.push_back(it->second);
  }
  // The members always hold DIRECT and REJECT, so the compatible provider
  // has nothing to refuse; should it fail all the same, GLOBAL would stand
  // over no provider at all, so the failure ends the section.
  auto made = builders.NewDefaultProvider(std::move(members));
  if (!made) return Fail(Errorf("proxy provider default: {}", made.error()));
  std::shared_ptr<constant::provider::ProxyProvider> default_provider = std::move(*made);
  providers.insert_or_assign("default", default_provider);

  // GLOBAL is made after the default provider has taken its members, so the GLOBAL made here is
  // not a member of the provider it stands over.
  if (!has_global) {
    if (!builders.NewGlobalGroup) return Fail(Unavailable("GLOBAL group"));
    auto global = builders.NewGlobalGroup(default_provider);
    if (!global) return Fail(Errorf("proxy group GLOBAL: {}", global.error()));
    proxies.insert_or_assign("GLOBAL", adapter::NewProxy(std::move(*global)));
  }
  return out;
}

Result<ListenerTable> ParseListeners(const RawConfig& raw, const ListenerParser& parse) {
  ListenerTable listeners;
  if (!raw.Listeners) return listeners;
  const std::vector<json::object>& entries = *raw.Listeners;
  // A list that is present but empty needs no parser and gives an empty table, just as an absent
  // one does.
  if (!entries.empty() && !parse) return Fail(Unavailable("listener"));
  for (size_t i = 0; i < entries.size(); ++i) {
    auto listener = parse(entries[i]);
    if (!listener) return Fail(Errorf("listener {}: {}", i, listener.error()));
    std::string name = (*listener)->Name();
    if (listeners.contains(name)) {
      return Fail(fmt::format("listener {} is the duplicate name", name));
    }
    listeners.emplace(std::move(name), std::move(*listener));
  }
  return listeners;
}

Result<RuleProviderTable> ParseRuleProviders(const RawConfig& raw,
                                             std::shared_ptr<constant::provider::Tunnel> tunnel,
                                             const RuleProviderParser& parse,
                                             const RuleBuilder& parse_rule) {
  // Before any provider exists: rule sets and RULE-SET rules reach the
  // provider tables and the update callback through it.
  if (tunnel) constant::provider::SetProviderTunnel(std::move(tunnel));
  RuleProviderTable providers;
  // By now the tunnel is installed, so that happens even for a configuration without rule
  // providers.
  if (!raw.RuleProvider) return providers;
  if (!raw.RuleProvider->empty() && !parse) return Fail(Unavailable("rule provider"));
  for (const auto& [name, mapping] : *raw.RuleProvider) {
    auto provider = parse(name, mapping, parse_rule);
    if (!provider) return Fail(provider.error());
    providers.insert_or_assign(name, std::move(*provider));
  }
  return providers;
}

Result<RuleList> ParseRules(const std::vector<std::string>& lines, const ProxyTable& proxies,
                            const RuleProviderTable& rule_providers,
                            std::shared_ptr<const SubRuleTable> sub_rules, std::string_view label,
                            const RuleBuilder& parse_rule) {
  RuleList rules;
  if (lines.empty()) return rules;
  if (!parse_rule) return Fail(Unavailable("rule"));
  rules.reserve(lines.size());
  for (size_t i = 0; i < lines.size(); ++i) {
    const std::string& line = lines[i];
    rules::common::RulePayload parts = rules::common::ParseRulePayload(line, true);
    if (parts.target.empty()) {
      return Fail(fmt::format("{}[{}] [{}] error: format invalid", label, i, line));
    }
    // Outbounds are looked up first. Only a SUB-RULE may fall back to the sub-rule table, and a
    // null table counts as having no lists.
    if (!proxies.contains(parts.target)) {
      if (parts.type != "SUB-RULE") {
        return Fail(
            fmt::format("{}[{}] [{}] error: proxy [{}] not found", label, i, line, parts.target));
      }
      if (!sub_rules || !sub_rules->contains(parts.target)) {
        return Fail(fmt::format("{}[{}] [{}] error: sub-rule [{}] not found", label, i, line,
                                parts.target));
      }
    }
    auto rule = parse_rule(parts.type, parts.payload, parts.target, parts.params, sub_rules);
    if (!rule) {
      return Fail(Errorf("{}[{}] [{}] error: {}", label, i, line, rule.error()));
    }
    // Checked after building, because only the finished rule can tell which rule sets it refers
    // to.
    for (const std::string& provider : (*rule)->ProviderNames()) {
      if (!rule_providers.contains(provider)) {
        return Fail(fmt::format("{}[{}] [{}] error: rule set [{}] not found", label, i, line,
                                provider));
      }
    }
    rules.push_back(std::move(*rule));
  }
  return rules;
}

Result<std::shared_ptr<SubRuleTable>> ParseSubRules(const RawConfig& raw,
                                                    const ProxyTable& proxies,
                                                    const RuleProviderTable& rule_providers,
                                                    const RuleBuilder& parse_rule) {
  auto table = std::make_shared<SubRuleTable>();
  if (!raw.SubRules) return table;
  // Every name first, so that a list can hand over to any other; the
  // entries are only assigned below, never added, so the SUB-RULE rules
  // already built keep finding theirs.
  for (const auto& [name, lines] : *raw.SubRules) (*table)[name];
  std::shared_ptr<const SubRuleTable> shared = table;
  for (const auto& [name, lines] : *raw.SubRules) {
    if (name.empty()) return Fail("sub-rule name is empty");
    // The label becomes the front of each error: list s with a bad first line reports
    // sub-rules[s][0].
    auto rules = ParseRules(lines, proxies, rule_providers, shared, "sub-rules[" + name + "]",
                            parse_rule);
    if (!rules) return Fail(rules.error());
    (*table)[name] = std::move(*rules);
  }
  // The walk reads the rules of the lists it reaches, so it waits until all are filled. It starts
  // from every name, since a loop need not be reachable from the first one.
  for (const auto& [name, rules] : *table) {
    if (Status st = detail::VerifySubRuleCircularReferences(name, *table, {}); !st) {
      return Fail(st.error());
    }
  }
  return table;
}

}  // namespace tarvok::config

#include "config/sections.h"

#include <algorithm>
#include <cctype>
#include <deque>
#include <optional>
#include <unordered_map>

#include <fmt/format.h>

#include "common/structure/decoder.h"

namespace tarvok::config {

namespace json = boost::json;
namespace structure = common::structure;

namespace {

constexpr std::string_view kBuiltins[] = {"DIRECT", "REJECT", "REJECT-DROP", "COMPATIBLE", "PASS"};

std::string_view TrimSpaces(std::string_view s) {
  while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
  while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
  return s;
}

std::string Upper(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  return out;
}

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
  int indegree = 0;
  int topo = -1;
  std::optional<json::object> data;
  int outdegree = 0;
  std::optional<GroupCommonOption> option;
  std::vector<std::string> from;
};

class Graph {
 public:
  GraphNode& FindOrCreate(const std::string& name) {
    auto [it, inserted] = index_.try_emplace(name, order_.size());
    if (inserted) order_.push_back(name);
    return nodes_[name];
  }
  GraphNode* Find(const std::string& name) {
    auto it = nodes_.find(name);
    return it == nodes_.end() ? nullptr : &it->second;
  }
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

RuleParts SplitRuleLine(std::string_view line) {
  std::vector<std::string> pieces;
  while (true) {
    size_t comma = line.find(',');
    pieces.emplace_back(TrimSpaces(line.substr(0, comma)));
    if (comma == std::string_view::npos) break;
    line.remove_prefix(comma + 1);
  }
  RuleParts parts;
  parts.Type = Upper(pieces[0]);
  if (pieces.size() == 1) return parts;
  const std::string& type = parts.Type;
  if (type == "MATCH") {
    parts.Target = pieces[1];
    return parts;
  }
  if (type == "AND" || type == "OR" || type == "NOT" || type == "SUB-RULE" ||
      type == "DOMAIN-REGEX" || type == "PROCESS-NAME-REGEX" || type == "PROCESS-PATH-REGEX") {
    parts.Target = pieces.back();
    std::vector<std::string> middle(pieces.begin() + 1, pieces.end() - 1);
    parts.Payload = Join(middle, ",");
    return parts;
  }
  parts.Payload = pieces[1];
  if (pieces.size() >= 3) parts.Target = pieces[2];
  for (size_t i = 3; i < pieces.size(); ++i) parts.Params.push_back(pieces[i]);
  return parts;
}

namespace detail {

Status ProxyGroupsDagSort(std::vector<json::object>& groups) {
  auto decoder = structure::NewDecoder({.TagKey = "group", .WeaklyTyped = true});
  Graph graph;
  for (const json::object& mapping : groups) {
    GroupCommonOption option;
    if (Status st = decoder.Decode(mapping, &option); !st) {
      return Fail(fmt::format("ProxyGroup {}: {}", option.Name, st.error().Message()));
    }
    GraphNode& node = graph.FindOrCreate(option.Name);
    if (node.data) return Fail(fmt::format("ProxyGroup {}: duplicate group name", option.Name));
    node.data = mapping;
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
    if (node->option) {
      groups[n - 1 - written] = *node->data;
      ++written;
      for (const std::string& member : node->option->Proxies) {
        GraphNode* m = graph.Find(member);
        if (m && --m->indegree == 0) queue.push_back(member);
      }
    }
    graph.Erase(name);
  }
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

Result<std::vector<RulePtr>> ParseRules(const std::vector<std::string>& lines,
                                        const std::set<std::string>& proxies,
                                        const std::set<std::string>& rule_providers,
                                        const SubRuleTable& sub_rules, std::string_view label,
                                        const RuleBuilder& build) {
  std::vector<RulePtr> rules;
  rules.reserve(lines.size());
  for (size_t i = 0; i < lines.size(); ++i) {
    const std::string& line = lines[i];
    RuleParts parts = SplitRuleLine(line);
    if (parts.Target.empty()) {
      return Fail(fmt::format("{}[{}] [{}] error: format invalid", label, i, line));
    }
    if (!proxies.contains(parts.Target)) {
      if (parts.Type != "SUB-RULE") {
        return Fail(
            fmt::format("{}[{}] [{}] error: proxy [{}] not found", label, i, line, parts.Target));
      }
      if (!sub_rules.contains(parts.Target)) {
        return Fail(fmt::format("{}[{}] [{}] error: sub-rule [{}] not found", label, i, line,
                                parts.Target));
      }
    }
    auto rule = build(parts.Type, parts.Payload, parts.Target, parts.Params, sub_rules);
    if (!rule) {
      return Fail(Errorf("{}[{}] [{}] error: {}", label, i, line, rule.error()));
    }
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

Status VerifySubRuleCircularReferences(const std::string& name, const SubRuleTable& table,
                                       std::vector<std::string> path) {
  path.push_back(name);
  auto it = table.find(name);
  if (it == table.end()) return {};
  const std::vector<RulePtr>& rules = it->second;
  for (size_t i = 0; i < rules.size(); ++i) {
    if (rules[i]->RuleType() != constant::RuleType::kSubRules) continue;
    std::string target = rules[i]->Adapter();
    if (!table.contains(target)) {
      return Fail(fmt::format("sub-rule[{}:{}] error: [{}] not found", i, name, target));
    }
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

Result<OutboundNames> ParseOutboundNames(const RawConfig& raw) {
  OutboundNames out;
  for (std::string_view b : kBuiltins) out.Proxies.emplace(b);
  out.ProxyNameList = {"DIRECT", "REJECT"};
  for (size_t i = 0; i < raw.Proxy.size(); ++i) {
    const json::value* name = raw.Proxy[i].if_contains("name");
    if (!name || !name->is_string()) {
      return Fail(Errorf("proxy {}: {}", i, Error::New("key 'name' missing")));
    }
    std::string text(name->get_string());
    if (!out.Proxies.insert(text).second) {
      return Fail(fmt::format("proxy {} is the duplicate name", text));
    }
    out.ProxyNameList.push_back(std::move(text));
  }
  for (size_t i = 0; i < raw.ProxyGroup.size(); ++i) {
    const json::value* name = raw.ProxyGroup[i].if_contains("name");
    if (!name || !name->is_string()) return Fail(fmt::format("proxy group {}: missing name", i));
    if (name->get_string() == "GLOBAL") out.HasGlobalGroup = true;
    out.ProxyNameList.emplace_back(name->get_string());
  }
  out.Groups = raw.ProxyGroup;
  if (Status st = detail::ProxyGroupsDagSort(out.Groups); !st) return Fail(st.error());
  if (raw.ProxyProvider) {
    for (const auto& [name, mapping] : *raw.ProxyProvider) {
      if (name == "default") {
        return Fail(fmt::format("can not defined a provider called `{}`", name));
      }
      out.Providers.insert(name);
    }
  }
  for (const json::object& group : out.Groups) {
    std::string name(group.at("name").get_string());
    if (!out.Proxies.insert(name).second) {
      return Fail(fmt::format("proxy group {}: the duplicate name", name));
    }
  }
  out.Providers.insert("default");
  out.Proxies.insert("GLOBAL");
  return out;
}

Result<SubRuleTable> ParseSubRules(const RawConfig& raw, const std::set<std::string>& proxies,
                                   const std::set<std::string>& rule_providers,
                                   const RuleBuilder& build) {
  SubRuleTable table;
  if (!raw.SubRules) return table;
  // Every name first, so that a sub-rule can name any other.
  for (const auto& [name, lines] : *raw.SubRules) table[name];
  for (const auto& [name, lines] : *raw.SubRules) {
    if (name.empty()) return Fail("sub-rule name is empty");
    auto rules = detail::ParseRules(lines, proxies, rule_providers, table,
                                    "sub-rules[" + name + "]", build);
    if (!rules) return Fail(rules.error());
    table[name] = std::move(*rules);
  }
  for (const auto& [name, rules] : table) {
    if (Status st = detail::VerifySubRuleCircularReferences(name, table, {}); !st) {
      return Fail(st.error());
    }
  }
  return table;
}

Result<std::vector<RulePtr>> ParseTopRules(const RawConfig& raw,
                                           const std::set<std::string>& proxies,
                                           const std::set<std::string>& rule_providers,
                                           const SubRuleTable& sub_rules,
                                           const RuleBuilder& build) {
  return detail::ParseRules(raw.Rule, proxies, rule_providers, sub_rules, "rules", build);
}

}  // namespace tarvok::config

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "config/sections.h"
#include "lib/yaml/yaml.h"

namespace tarvok::config {
namespace {

namespace json = boost::json;

// Stands in for the rules layer's parser: enough kinds to exercise the
// checks around it.
class TestRule : public constant::Rule {
 public:
  TestRule(constant::RuleType type, std::string payload, std::string adapter,
           std::vector<std::string> providers)
      : type_(type), payload_(std::move(payload)), adapter_(std::move(adapter)),
        providers_(std::move(providers)) {}
  std::string Adapter() const override { return adapter_; }
  constant::RuleMatch Match(constant::Metadata&, const constant::RuleMatchHelper&) const override {
    return {};
  }
  std::string Payload() const override { return payload_; }
  std::vector<std::string> ProviderNames() const override { return providers_; }
  constant::RuleType RuleType() const override { return type_; }

 private:
  constant::RuleType type_;
  std::string payload_, adapter_;
  std::vector<std::string> providers_;
};

Result<RulePtr> BuildTestRule(const std::string& type, const std::string& payload,
                              const std::string& target, const std::vector<std::string>&,
                              const SubRuleTable&) {
  using constant::RuleType;
  if (type == "SUB-RULE") return std::make_shared<TestRule>(RuleType::kSubRules, payload, target, std::vector<std::string>{});
  if (type == "RULE-SET") return std::make_shared<TestRule>(RuleType::kRuleSet, payload, target, std::vector<std::string>{payload});
  if (type == "MATCH") return std::make_shared<TestRule>(RuleType::kMatch, payload, target, std::vector<std::string>{});
  if (type == "DOMAIN" || type == "DOMAIN-SUFFIX" || type == "DOMAIN-REGEX" ||
      type == "IP-CIDR" || type == "DST-PORT" || type == "AND") {
    return std::make_shared<TestRule>(RuleType::kDomain, payload, target, std::vector<std::string>{});
  }
  return Fail("unsupported rule type " + type);
}

std::vector<json::object> Groups(std::string_view yaml) {
  auto doc = lib::yaml::Parse(yaml);
  EXPECT_TRUE(doc) << doc.error().Message();
  std::vector<json::object> groups;
  for (const auto& g : doc->as_array()) groups.push_back(g.as_object());
  return groups;
}

std::vector<std::string> Names(const std::vector<json::object>& groups) {
  std::vector<std::string> names;
  for (const auto& g : groups) names.emplace_back(g.at("name").as_string());
  return names;
}

TEST(ProxyGroupsDagSort, BuildsMembersFirstAndReportsLoops) {
  struct Case {
    const char* yaml;
    std::vector<std::string> order;  // expected build order when it succeeds
    std::string error;
  };
  const Case cases[] = {
      {"[{name: A, type: select, proxies: [B, DIRECT]}, {name: B, type: select, proxies: [C]},"
       " {name: C, type: select, proxies: [DIRECT]}]",
       {"C", "B", "A"}, ""},
      {"[{name: A, type: select, proxies: [B]}, {name: B, type: select, proxies: [A]}]", {},
       "loop is detected in ProxyGroup, please check following ProxyGroups: [A B]"},
      {"[{name: S, type: select, proxies: [S, DIRECT]}]", {},
       "loop is detected in ProxyGroup, please check following ProxyGroups: [S]"},
      // X only leads into the loop; it is not on it.
      {"[{name: X, type: select, proxies: [A]}, {name: A, type: select, proxies: [B]},"
       " {name: B, type: select, proxies: [A]}]",
       {}, "loop is detected in ProxyGroup, please check following ProxyGroups: [A B]"},
      {"[{name: A, type: select}, {name: A, type: fallback}]", {},
       "ProxyGroup A: duplicate group name"},
      {"[{name: A, proxies: [DIRECT]}]", {}, "ProxyGroup A: key 'type' missing"},
  };
  for (const auto& c : cases) {
    auto groups = Groups(c.yaml);
    Status st = detail::ProxyGroupsDagSort(groups);
    if (c.error.empty()) {
      ASSERT_TRUE(st) << c.yaml << ": " << st.error().Message();
      EXPECT_EQ(Names(groups), c.order) << c.yaml;
    } else {
      ASSERT_FALSE(st) << c.yaml;
      EXPECT_EQ(st.error().Message(), c.error) << c.yaml;
    }
  }
}

RawConfig Raw(std::string_view yaml) {
  auto raw = UnmarshalRawConfig(yaml);
  EXPECT_TRUE(raw) << raw.error().Message();
  return raw ? *raw : RawConfig{};
}

TEST(ParseOutboundNames, NameChecksAndGlobal) {
  struct Case {
    const char* yaml;
    std::string error;
  };
  const Case cases[] = {
      {"proxies: [{name: DIRECT, type: direct}]", "proxy DIRECT is the duplicate name"},
      {"proxies: [{name: PASS, type: direct}]", "proxy PASS is the duplicate name"},
      {"proxies: [{name: p, type: ss}, {name: p, type: ss}]", "proxy p is the duplicate name"},
      {"proxies: [{type: ss}]", "proxy 0: key 'name' missing"},
      {"proxy-groups: [{name: g, type: select}, {name: 7, type: select}]",
       "proxy group 1: missing name"},
      {"proxies: [{name: p, type: ss}]\nproxy-groups: [{name: p, type: select, proxies: [DIRECT]}]",
       "proxy group p: the duplicate name"},
      {"proxy-groups: [{name: g, type: select}, {name: g, type: select}]",
       "ProxyGroup g: duplicate group name"},
      {"proxy-providers: {default: {type: file, path: a.yaml}}",
       "can not defined a provider called `default`"},
  };
  for (const auto& c : cases) {
    auto names = ParseOutboundNames(Raw(c.yaml));
    ASSERT_FALSE(names) << c.yaml;
    EXPECT_EQ(names.error().Message(), c.error) << c.yaml;
  }

  auto names = ParseOutboundNames(Raw(
      "proxies: [{name: p1, type: ss}, {name: p2, type: ss}]\n"
      "proxy-groups: [{name: G1, type: select, proxies: [G2]}, {name: G2, type: select, proxies: [p1]}]\n"));
  ASSERT_TRUE(names) << names.error().Message();
  EXPECT_FALSE(names->HasGlobalGroup);
  EXPECT_TRUE(names->Proxies.contains("GLOBAL"));
  EXPECT_EQ(names->ProxyNameList,
            (std::vector<std::string>{"DIRECT", "REJECT", "p1", "p2", "G1", "G2"}));
  EXPECT_EQ(Names(names->Groups), (std::vector<std::string>{"G2", "G1"}));
  EXPECT_TRUE(names->Providers.contains("default"));

  auto global = ParseOutboundNames(Raw("proxy-groups: [{name: GLOBAL, type: select, proxies: [DIRECT]}]"));
  ASSERT_TRUE(global);
  EXPECT_TRUE(global->HasGlobalGroup);
}

TEST(SplitRuleLine, CutsByKind) {
  RuleParts p = SplitRuleLine(" domain-suffix , a.test , Proxy , no-resolve ");
  EXPECT_EQ(p.Type, "DOMAIN-SUFFIX");
  EXPECT_EQ(p.Payload, "a.test");
  EXPECT_EQ(p.Target, "Proxy");
  EXPECT_EQ(p.Params, std::vector<std::string>{"no-resolve"});
  p = SplitRuleLine("AND,((DOMAIN,a),(NETWORK,tcp)),G");
  EXPECT_EQ(p.Payload, "((DOMAIN,a),(NETWORK,tcp))");
  EXPECT_EQ(p.Target, "G");
  EXPECT_EQ(SplitRuleLine("MATCH,DIRECT").Target, "DIRECT");
  EXPECT_EQ(SplitRuleLine("MATCH").Target, "");
  EXPECT_EQ(SplitRuleLine("DOMAIN,a.test").Target, "");
}

TEST(ParseRules, ErrorsNameListIndexAndLine) {
  const std::set<std::string> proxies = {"DIRECT", "REJECT", "GLOBAL", "G"};
  const std::set<std::string> providers = {"ads"};
  SubRuleTable subs;
  subs["s1"];
  struct Case {
    std::vector<std::string> lines;
    std::string label;
    std::string error;
  };
  const Case cases[] = {
      {{"MATCH,DIRECT"}, "rules", ""},
      {{"MATCH,DIRECT", "MATCH"}, "rules", "rules[1] [MATCH] error: format invalid"},
      {{"DOMAIN,a.test,Nowhere"}, "rules", "rules[0] [DOMAIN,a.test,Nowhere] error: proxy [Nowhere] not found"},
      {{"DOMAIN,a.test,Nowhere"}, "sub-rules[s]",
       "sub-rules[s][0] [DOMAIN,a.test,Nowhere] error: proxy [Nowhere] not found"},
      {{"SUB-RULE,(DOMAIN,a),s1"}, "rules", ""},
      {{"sub-rule,(DOMAIN,a),s1"}, "rules", ""},
      {{"SUB-RULE,(DOMAIN,a),s9"}, "rules", "rules[0] [SUB-RULE,(DOMAIN,a),s9] error: sub-rule [s9] not found"},
      {{"RULE-SET,ads,REJECT", "RULE-SET,other,REJECT"}, "rules",
       "rules[1] [RULE-SET,other,REJECT] error: rule set [other] not found"},
      {{"BOGUS,x,DIRECT"}, "rules", "rules[0] [BOGUS,x,DIRECT] error: unsupported rule type BOGUS"},
  };
  for (const auto& c : cases) {
    auto rules = detail::ParseRules(c.lines, proxies, providers, subs, c.label, BuildTestRule);
    if (c.error.empty()) {
      ASSERT_TRUE(rules) << c.lines[0] << ": " << rules.error().Message();
      EXPECT_EQ(rules->size(), c.lines.size());
    } else {
      ASSERT_FALSE(rules) << c.lines.back();
      EXPECT_EQ(rules.error().Message(), c.error);
    }
  }
}

TEST(ParseSubRules, NamesAndHandOvers) {
  const std::set<std::string> proxies = {"DIRECT", "REJECT", "GLOBAL", "p"};
  const std::set<std::string> providers;
  auto run = [&](std::string_view yaml) {
    return ParseSubRules(Raw(yaml), proxies, providers, BuildTestRule);
  };
  auto circular = run("sub-rules:\n  s1: [\"SUB-RULE,(DOMAIN,a),s2\"]\n  s2: [\"SUB-RULE,(DOMAIN,b),s1\"]\n");
  ASSERT_FALSE(circular);
  EXPECT_TRUE(circular.error().Message() == "sub-rule error: circular references [s1->s2->s1]" ||
              circular.error().Message() == "sub-rule error: circular references [s2->s1->s2]")
      << circular.error().Message();

  auto to_proxy = run("sub-rules:\n  s1: [\"MATCH,DIRECT\", \"SUB-RULE,(DOMAIN,a),p\"]\n");
  ASSERT_FALSE(to_proxy);
  EXPECT_EQ(to_proxy.error().Message(), "sub-rule[1:s1] error: [p] not found");

  auto empty = run("sub-rules:\n  \"\": [\"MATCH,DIRECT\"]\n");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().Message(), "sub-rule name is empty");

  auto bad_line = run("sub-rules:\n  s: [\"DOMAIN,a,Nowhere\"]\n");
  ASSERT_FALSE(bad_line);
  EXPECT_EQ(bad_line.error().Message(),
            "sub-rules[s][0] [DOMAIN,a,Nowhere] error: proxy [Nowhere] not found");

  auto chain = run("sub-rules:\n  a: [\"SUB-RULE,(DOMAIN,x),b\"]\n  b: [\"MATCH,DIRECT\"]\n");
  ASSERT_TRUE(chain) << chain.error().Message();
  EXPECT_EQ(chain->at("a").size(), 1u);
}

std::string ReadFixture() {
  std::ifstream in(TARVOK_CONFIG_TESTDATA "/config.yaml", std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TEST(Sections, FixturePassesEveryCheck) {
  RawConfig raw = Raw(ReadFixture());
  auto names = ParseOutboundNames(raw);
  ASSERT_TRUE(names) << names.error().Message();
  EXPECT_EQ(Names(names->Groups).front(), "Auto");
  EXPECT_EQ(Names(names->Groups).back(), "Select");
  std::set<std::string> providers;
  for (const auto& [name, mapping] : *raw.RuleProvider) providers.insert(name);
  auto subs = ParseSubRules(raw, names->Proxies, providers, BuildTestRule);
  ASSERT_TRUE(subs) << subs.error().Message();
  auto rules = ParseTopRules(raw, names->Proxies, providers, *subs, BuildTestRule);
  ASSERT_TRUE(rules) << rules.error().Message();
  EXPECT_EQ(rules->size(), raw.Rule.size());
}

}  // namespace
}  // namespace tarvok::config

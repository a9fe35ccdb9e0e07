/*
 * Runs the section parsers on small YAML texts, with fake builders in place of most real
 * outbounds, providers and listeners. Raw decodes the text, the parser under test runs over it,
 * and the result is compared by names, order or exact error text. FakeOutbounds records what
 * ParseProxies asks of its builders, while rules mostly go through the real rule parser, so that
 * matching and hand-overs can be tried as well. The last test chains the parsers over the shared
 * fixture in the order they depend on each other: outbounds, listeners, sub-rules, rules.
 */
#include <gtest/gtest.h>

#include <boost/asio/awaitable.hpp>

#include <fstream>
#include <sstream>

#include "adapter/adapter.h"
#include "adapter/outbound/builtin.h"
#include "config/sections.h"
#include "constant/metadata.h"
#include "lib/yaml/yaml.h"
#include "rules/parser.h"

namespace tarvok::config {
namespace {

namespace json = boost::json;
namespace provider = constant::provider;
using boost::asio::awaitable;

// The text has to be a list of maps. It skips UnmarshalRawConfig, so the sort can be tested on
// entries alone.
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

// A failed decode is marked with EXPECT_TRUE, since ASSERT_TRUE cannot be used in a function that
// returns a value. The empty configuration returned then keeps the caller from reading a result
// that is not there.
RawConfig Raw(std::string_view yaml) {
  auto raw = UnmarshalRawConfig(yaml);
  EXPECT_TRUE(raw) << raw.error().Message();
  return raw ? *raw : RawConfig{};
}

// An absent key and a value that is not a string both give an empty string, so callers cannot tell
// the two apart.
std::string Text(const json::object& m, std::string_view key) {
  const json::value* v = m.if_contains(key);
  return v && v->is_string() ? std::string(v->get_string()) : std::string();
}

// A real direct outbound under a chosen name stands in for every proxy and group kind here, so
// type: ss in a test document builds no such client.
std::shared_ptr<constant::ProxyAdapter> Named(std::string name) {
  adapter::outbound::DirectOption option;
  option.Name = std::move(name);
  return adapter::outbound::NewDirectWithOption(option);
}

// A provider whose members are fixed when it is made. Its asynchronous calls finish at once and
// change nothing, so a test reads back exactly the list that was passed in.
class FakeProxyProvider final : public provider::ProxyProvider {
 public:
  FakeProxyProvider(std::string name, std::vector<std::shared_ptr<constant::Proxy>> proxies)
      : name_(std::move(name)), proxies_(std::move(proxies)) {}
  awaitable<Status> Initial() override { co_return Status{}; }
  std::string Name() const override { return name_; }
  provider::ProviderType Type() const override { return provider::ProviderType::kProxy; }
  awaitable<Status> Update() override { co_return Status{}; }
  provider::VehicleType VehicleType() const override { return provider::VehicleType::kCompatible; }
  int Count() const override { return static_cast<int>(proxies_.size()); }
  awaitable<void> HealthCheck() override { co_return; }
  std::string HealthCheckURL() const override { return ""; }
  std::vector<std::shared_ptr<constant::Proxy>> Proxies() const override { return proxies_; }
  void RegisterHealthCheckTask(std::string, constant::StatusRanges, std::string,
                               uint32_t) override {}
  void Touch() override {}
  uint32_t Version() const override { return 0; }

 private:
  std::string name_;
  std::vector<std::shared_ptr<constant::Proxy>> proxies_;
};

// Builders that make plain named outbounds, and record what they were asked.
// The group builder refuses a group whose members are not built yet, which
// is what the build order must rule out.
struct FakeOutbounds {
  // Names in the order the groups were built; a refused group is not recorded.
  std::vector<std::string> built_groups;
  // Overwritten for each group, so after a run this holds what the last built group was given.
  std::vector<std::string> seen_proxy_names;
  std::vector<std::string> seen_provider_names;
  // The provider GLOBAL was asked to stand over; it stays null when no GLOBAL group was requested.
  std::shared_ptr<provider::ProxyProvider> global_over;
  int global_calls = 0;

  // Some of the callbacks capture this object by pointer, so it must outlive the returned builders
  // and every copy of them.
  SectionBuilders Builders() {
    SectionBuilders b;
    b.ParseProxy = [](const json::object& m) -> Result<std::shared_ptr<constant::Proxy>> {
      // The type bad is the tests' switch for a builder error. Any other type is accepted, even
      // one no real builder knows.
      if (Text(m, "type") == "bad") return Fail("unsupport proxy type: bad");
      return std::shared_ptr<constant::Proxy>(adapter::NewProxy(Named(Text(m, "name"))));
    };
    b.ParseProxyProvider = [](const std::string& name, const json::object& m)
        -> Result<std::shared_ptr<provider::ProxyProvider>> {
      if (Text(m, "type") == "bad") return Fail("unsupported vehicle type: bad");
      return std::make_shared<FakeProxyProvider>(name, std::vector<std::shared_ptr<constant::Proxy>>{});
    };
    b.ParseProxyGroup = [this](const json::object& m, const ProxyTable& proxies,
                               ProxyProviderTable&, const std::vector<std::string>& names,
                               const std::vector<std::string>& providers)
        -> Result<std::shared_ptr<constant::ProxyAdapter>> {
      if (Text(m, "type") == "bad") return Fail("unsupported group type: bad");
      // A group without a proxies list is accepted. For the others, each member must already be in
      // the table, so a wrong build order fails here and not just in the comparison of
      // built_groups.
      if (const json::value* members = m.if_contains("proxies")) {
        for (const auto& member : members->as_array()) {
          if (!proxies.contains(member.as_string())) {
            return Fail(fmt::format("'{}' not found", std::string(member.as_string())));
          }
        }
      }
      built_groups.push_back(Text(m, "name"));
      seen_proxy_names = names;
      seen_provider_names = providers;
      return Named(Text(m, "name"));
    };
    b.NewDefaultProvider = [](std::vector<std::shared_ptr<constant::Proxy>> members)
        -> Result<std::shared_ptr<provider::ProxyProvider>> {
      return std::make_shared<FakeProxyProvider>("default", std::move(members));
    };
    b.NewGlobalGroup = [this](std::shared_ptr<provider::ProxyProvider> over)
        -> Result<std::shared_ptr<constant::ProxyAdapter>> {
      ++global_calls;
      global_over = over;
      return Named("GLOBAL");
    };
    return b;
  }
};

// Each case either gives the sorted names or one exact error text, so a change of wording breaks
// it as surely as a change of order.
TEST(ProxyGroupsDagSort, BuildsMembersFirstAndReportsLoops) {
  struct Case {
    const char* yaml;
    std::vector<std::string> order;  // expected build order when it succeeds
    std::string error;
  };
  // The first case is written in the reverse of its build order, so a sort that did nothing would
  // fail. The last one shows that type is required and that the name was already decoded when the
  // error arose, as it appears in the text.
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


TEST(ParseProxies, NameAndBuildErrors) {
  struct Case {
    const char* yaml;
    std::string error;
  };
  // The built-in names come first because the table already holds them when the configured proxies
  // are added. The name 7 is a number in YAML, not a string, and therefore counts as missing.
  const Case cases[] = {
      {"proxies: [{name: DIRECT, type: direct}]", "proxy DIRECT is the duplicate name"},
      {"proxies: [{name: REJECT-DROP, type: ss}]", "proxy REJECT-DROP is the duplicate name"},
      {"proxies: [{name: COMPATIBLE, type: ss}]", "proxy COMPATIBLE is the duplicate name"},
      {"proxies: [{name: PASS, type: direct}]", "proxy PASS is the duplicate name"},
      {"proxies: [{name: p, type: ss}, {name: p, type: ss}]", "proxy p is the duplicate name"},
      {"proxies: [{name: p, type: ss}, {name: q, type: bad}]", "proxy 1: unsupport proxy type: bad"},
      {"proxy-groups: [{name: g, type: select}, {type: select}]", "proxy group 1: missing name"},
      {"proxy-groups: [{name: g, type: select}, {name: 7, type: select}]",
       "proxy group 1: missing name"},
      {"proxies: [{name: p, type: ss}]\nproxy-groups: [{name: p, type: select, proxies: [DIRECT]}]",
       "proxy group p: the duplicate name"},
      {"proxy-groups: [{name: g, type: select}, {name: g, type: select}]",
       "ProxyGroup g: duplicate group name"},
      {"proxy-groups: [{name: A, type: select, proxies: [B]}, {name: B, type: select, proxies: [A]}]",
       "loop is detected in ProxyGroup, please check following ProxyGroups: [A B]"},
      {"proxy-providers: {default: {type: file, path: a.yaml}}",
       "can not defined a provider called `default`"},
      {"proxy-providers: {sub: {type: bad}}",
       "parse proxy provider sub error: unsupported vehicle type: bad"},
      // The index counts in build order: B is built first.
      {"proxy-groups: [{name: A, type: select, proxies: [B]}, {name: B, type: bad}]",
       "proxy group[0]: unsupported group type: bad"},
  };
  for (const auto& c : cases) {
    // A new recorder for each case, so that nothing recorded by an earlier case is carried over.
    FakeOutbounds fake;
    auto section = ParseProxies(Raw(c.yaml), fake.Builders());
    ASSERT_FALSE(section) << c.yaml;
    EXPECT_EQ(section.error().Message(), c.error) << c.yaml;
  }
}

// The groups are listed in the file in the reverse of the order they must be built in, and proxies
// and providers are listed unsorted, so every order checked below has to come from the parser.
TEST(ParseProxies, GroupsInBuildOrderWithDefaultProviderAndGlobal) {
  FakeOutbounds fake;
  auto section = ParseProxies(
      Raw("proxies: [{name: p2, type: ss}, {name: p1, type: ss}]\n"
          "proxy-providers: {zz: {type: file}, aa: {type: file}}\n"
          "proxy-groups:\n"
          "  - {name: A, type: select, proxies: [B, DIRECT]}\n"
          "  - {name: B, type: select, proxies: [C]}\n"
          "  - {name: C, type: select, proxies: [DIRECT, p1]}\n"),
      fake.Builders());
  ASSERT_TRUE(section) << section.error().Message();
  EXPECT_EQ(fake.built_groups, (std::vector<std::string>{"C", "B", "A"}));
  // The file lists p2 before p1 and zz before aa; the group builder must get both lists sorted.
  EXPECT_EQ(fake.seen_proxy_names, (std::vector<std::string>{"p1", "p2"}));
  EXPECT_EQ(fake.seen_provider_names, (std::vector<std::string>{"aa", "zz"}));

  std::vector<std::string> names;
  for (const auto& [name, proxy] : section->Proxies) names.push_back(name);
  // The table is walked in byte order of the names, which puts upper case before lower case. The
  // five built-ins and GLOBAL appear although the document names only DIRECT of them, as a member.
  EXPECT_EQ(names, (std::vector<std::string>{"A", "B", "C", "COMPATIBLE", "DIRECT", "GLOBAL",
                                             "PASS", "REJECT", "REJECT-DROP", "p1", "p2"}));
  EXPECT_EQ(section->Proxies.at("PASS")->Type(), constant::AdapterType::kPass);
  EXPECT_EQ(section->Proxies.at("REJECT-DROP")->Type(), constant::AdapterType::kRejectDrop);

  // "default": DIRECT, REJECT, the proxies and then the groups, each in
  // file order; GLOBAL selects over it alone.
  ASSERT_TRUE(section->Providers.contains("default"));
  std::vector<std::string> members;
  for (const auto& p : section->Providers.at("default")->Proxies()) members.push_back(p->Name());
  // Unlike the sorted list given to the group builder, p2 stays ahead of p1 here, and A, B, C keep
  // the file order although C was built first.
  EXPECT_EQ(members, (std::vector<std::string>{"DIRECT", "REJECT", "p2", "p1", "A", "B", "C"}));
  EXPECT_EQ(fake.global_calls, 1);
  // The same object, not an equal copy: GLOBAL and the table have to share one default provider.
  EXPECT_EQ(fake.global_over, section->Providers.at("default"));
  // The two configured providers plus default.
  EXPECT_EQ(section->Providers.size(), 3u);
}

TEST(ParseProxies, AGroupNamedGlobalIsKept) {
  FakeOutbounds fake;
  auto section = ParseProxies(
      Raw("proxy-groups: [{name: GLOBAL, type: select, proxies: [DIRECT, PASS]}]"),
      fake.Builders());
  ASSERT_TRUE(section) << section.error().Message();
  // A second GLOBAL would replace the configured group in the table, so its builder must not be
  // called at all.
  EXPECT_EQ(fake.global_calls, 0);
  EXPECT_EQ(fake.built_groups, std::vector<std::string>{"GLOBAL"});
  std::vector<std::string> members;
  for (const auto& p : section->Providers.at("default")->Proxies()) members.push_back(p->Name());
  // A configured GLOBAL is listed like every other group and so becomes a member of default. PASS
  // does not, even though the group names it.
  EXPECT_EQ(members, (std::vector<std::string>{"DIRECT", "REJECT", "GLOBAL"}));
}

TEST(ParseProxies, TheEngineDefaultProviderListsEveryOutboundButPass) {
  FakeOutbounds fake;
  SectionBuilders builders = fake.Builders();
  // Only this builder is the engine's own; the rest stay fakes, so the test covers how the real
  // provider takes and returns its members.
  builders.NewDefaultProvider = DefaultSectionBuilders().NewDefaultProvider;
  auto section = ParseProxies(
      Raw("proxies: [{name: p, type: ss}]\n"
          "proxy-groups: [{name: G, type: select, proxies: [p]}]"),
      builders);
  ASSERT_TRUE(section) << section.error().Message();
  const auto& provider = section->Providers.at("default");
  EXPECT_EQ(provider->Name(), "default");
  EXPECT_EQ(provider->VehicleType(), provider::VehicleType::kCompatible);
  std::vector<std::string> members;
  for (const auto& p : provider->Proxies()) members.push_back(p->Name());
  // REJECT-DROP and COMPATIBLE are absent as well as PASS, because the member list starts from
  // DIRECT and REJECT alone.
  EXPECT_EQ(members, (std::vector<std::string>{"DIRECT", "REJECT", "p", "G"}));
  EXPECT_EQ(fake.global_over, provider);
}

TEST(ParseProxies, MissingBuildersAreReportedNotGuessed) {
  SectionBuilders none;
  auto with_proxy = ParseProxies(Raw("proxies: [{name: p, type: ss}]"), none);
  ASSERT_FALSE(with_proxy);
  EXPECT_EQ(with_proxy.error().Message(), "proxy builder is not available");
  // Even an empty document needs the default provider, so this is the first builder asked for when
  // there are no proxies, providers or groups.
  auto defaults = ParseProxies(Raw(""), none);
  ASSERT_FALSE(defaults);
  EXPECT_EQ(defaults.error().Message(), "default provider builder is not available");
}

// A stand-in for kinds the rules layer builds elsewhere (RULE-SET names its
// payload as a rule provider); every other kind is the rules layer's own
// parser.
class StandInRule final : public constant::Rule {
 public:
  // The flag rule_set picks both the rule type and whether the payload is reported as a rule
  // provider name.
  StandInRule(std::string payload, std::string adapter, bool rule_set)
      : payload_(std::move(payload)), adapter_(std::move(adapter)), rule_set_(rule_set) {}
  std::string Adapter() const override { return adapter_; }
  constant::RuleMatch Match(constant::Metadata&, const constant::RuleMatchHelper&) const override {
    return {};
  }
  std::string Payload() const override { return payload_; }
  // ParseRules looks these names up in the rule provider table, which is how an unknown rule set
  // gets noticed.
  std::vector<std::string> ProviderNames() const override {
    return rule_set_ ? std::vector<std::string>{payload_} : std::vector<std::string>{};
  }
  constant::RuleType RuleType() const override {
    return rule_set_ ? constant::RuleType::kRuleSet : constant::RuleType::kIPCIDR;
  }

 private:
  std::string payload_, adapter_;
  bool rule_set_;
};

// Takes the place of the engine's rule builder in these tests. RULE-SET is answered here;
// everything else goes to the real parser together with the sub-rule table, so SUB-RULE lines work
// as they would in the engine.
Result<RulePtr> BuildRule(std::string_view type, std::string_view payload, std::string_view target,
                          const std::vector<std::string>& params,
                          std::shared_ptr<const SubRuleTable> sub_rules) {
  if (type == "RULE-SET") {
    return RulePtr(std::make_shared<StandInRule>(std::string(payload), std::string(target), true));
  }
  return rules::ParseRule(type, payload, target, params, std::move(sub_rules));
}

// ParseRules looks only at the names in this table, so the kind of outbound behind each one does
// not matter.
ProxyTable ProxyNames(std::initializer_list<const char*> names) {
  ProxyTable table;
  for (const char* n : names) table.emplace(n, adapter::NewProxy(Named(n)));
  return table;
}

// Null providers are enough, since ParseRules only asks whether the name is present.
RuleProviderTable RuleProviderNames(std::initializer_list<const char*> names) {
  RuleProviderTable table;
  for (const char* n : names) table.emplace(n, nullptr);
  return table;
}

TEST(ParseRules, ErrorsNameListIndexAndLine) {
  const ProxyTable proxies = ProxyNames({"DIRECT", "REJECT", "GLOBAL", "G"});
  const RuleProviderTable providers = RuleProviderNames({"ads"});
  // The list s1 is created empty, which is enough because parsing a SUB-RULE line only checks that
  // the name exists.
  auto subs = std::make_shared<SubRuleTable>();
  (*subs)["s1"];
  struct Case {
    std::vector<std::string> lines;
    std::string label;
    std::string error;
  };
  // With two fields, MATCH,DIRECT has a target, while in DOMAIN,a.test the second field is the
  // payload and the target stays empty. The lower-case sub-rule cases must give the same results
  // as the upper-case ones, including the fall back to the sub-rule table.
  const Case cases[] = {
      {{"MATCH,DIRECT"}, "rules", ""},
      {{"MATCH,DIRECT", "MATCH"}, "rules", "rules[1] [MATCH] error: format invalid"},
      {{"DOMAIN,a.test"}, "rules", "rules[0] [DOMAIN,a.test] error: format invalid"},
      {{"DOMAIN,a.test,Nowhere"}, "rules",
       "rules[0] [DOMAIN,a.test,Nowhere] error: proxy [Nowhere] not found"},
      {{"MATCH,DIRECT", "DOMAIN,a.test,Nowhere"}, "sub-rules[s]",
       "sub-rules[s][1] [DOMAIN,a.test,Nowhere] error: proxy [Nowhere] not found"},
      {{"DOMAIN-SUFFIX, a.test ,G"}, "rules", ""},
      {{"AND,((DOMAIN,a.test),(NETWORK,tcp)),G"}, "rules", ""},
      {{"SUB-RULE,(DOMAIN,a),s1"}, "rules", ""},
      {{"sub-rule,(DOMAIN,a),s1"}, "rules", ""},
      {{"SUB-RULE,(DOMAIN,a),s9"}, "rules",
       "rules[0] [SUB-RULE,(DOMAIN,a),s9] error: sub-rule [s9] not found"},
      {{"sub-rule,(DOMAIN,a),s9"}, "rules",
       "rules[0] [sub-rule,(DOMAIN,a),s9] error: sub-rule [s9] not found"},
      // A SUB-RULE may hand over to an outbound name: the walk reports it.
      {{"SUB-RULE,(DOMAIN,a),G"}, "rules", ""},
      {{"RULE-SET,ads,REJECT", "RULE-SET,other,REJECT"}, "rules",
       "rules[1] [RULE-SET,other,REJECT] error: rule set [other] not found"},
      {{"BOGUS,x,DIRECT"}, "rules", "rules[0] [BOGUS,x,DIRECT] error: unsupported rule type: BOGUS"},
      {{"NOT,((DOMAIN,a),(DOMAIN,b)),G"}, "rules",
       "rules[0] [NOT,((DOMAIN,a),(DOMAIN,b)),G] error: not rule must contain one rule"},
  };
  for (const auto& c : cases) {
    auto rules = ParseRules(c.lines, proxies, providers, subs, c.label, BuildRule);
    if (c.error.empty()) {
      ASSERT_TRUE(rules) << c.lines[0] << ": " << rules.error().Message();
      EXPECT_EQ(rules->size(), c.lines.size());
    } else {
      // In each failing case the refused line is the last one, so that line is shown when the
      // parse passes unexpectedly.
      ASSERT_FALSE(rules) << c.lines.back();
      EXPECT_EQ(rules.error().Message(), c.error);
    }
  }
}

TEST(ParseSubRules, NamesAndHandOvers) {
  const ProxyTable proxies = ProxyNames({"DIRECT", "REJECT", "GLOBAL", "p"});
  // Left empty, as no case here refers to a rule set.
  const RuleProviderTable providers;
  auto run = [&](std::string_view yaml) {
    return ParseSubRules(Raw(yaml), proxies, providers, BuildRule);
  };
  struct Case {
    const char* yaml;
    std::vector<std::string> errors;  // any one of them; none = passes
  };
  // The cases differ in where they fail. A name that is neither outbound nor list is refused while
  // its line is parsed, but p is a known outbound, so that line passes and only the later walk
  // refuses it, under index 1.
  const Case cases[] = {
      {"sub-rules:\n  s1: [\"SUB-RULE,(DOMAIN,a),s2\"]\n  s2: [\"SUB-RULE,(DOMAIN,b),s1\"]\n",
       {"sub-rule error: circular references [s1->s2->s1]",
        "sub-rule error: circular references [s2->s1->s2]"}},
      {"sub-rules:\n  s1: [\"SUB-RULE,(DOMAIN,a),s1\"]\n",
       {"sub-rule error: circular references [s1->s1]"}},
      {"sub-rules:\n  s1: [\"MATCH,DIRECT\", \"SUB-RULE,(DOMAIN,a),p\"]\n",
       {"sub-rule[1:s1] error: [p] not found"}},
      {"sub-rules:\n  \"\": [\"MATCH,DIRECT\"]\n", {"sub-rule name is empty"}},
      {"sub-rules:\n  s: [\"DOMAIN,a,Nowhere\"]\n",
       {"sub-rules[s][0] [DOMAIN,a,Nowhere] error: proxy [Nowhere] not found"}},
      {"sub-rules:\n  s: [\"SUB-RULE,(DOMAIN,a),t\"]\n",
       {"sub-rules[s][0] [SUB-RULE,(DOMAIN,a),t] error: sub-rule [t] not found"}},
      {"sub-rules:\n  a: [\"SUB-RULE,(DOMAIN,x),b\"]\n  b: [\"MATCH,DIRECT\"]\n", {}},
  };
  for (const auto& c : cases) {
    auto table = run(c.yaml);
    if (c.errors.empty()) {
      EXPECT_TRUE(table) << c.yaml << ": " << table.error().Message();
      continue;
    }
    ASSERT_FALSE(table) << c.yaml;
    // A loop of two lists can be entered from either one, and the text starts with the name the
    // walk began at, so both readings are accepted.
    EXPECT_NE(std::find(c.errors.begin(), c.errors.end(), table.error().Message()),
              c.errors.end())
        << table.error().Message();
  }
}

// Matches real hosts instead of looking at the tables. In the document outer comes before the
// inner list it hands over to, so this works only if the rules of outer see what is put into the
// shared table afterwards.
TEST(ParseSubRules, RulesHandOverThroughTheSharedTable) {
  const ProxyTable proxies = ProxyNames({"DIRECT", "REJECT", "GLOBAL", "video", "web"});
  RawConfig raw = Raw(
      "sub-rules:\n"
      "  outer: [\"SUB-RULE,(DOMAIN-SUFFIX,video.test),inner\", \"MATCH,web\"]\n"
      "  inner: [\"DOMAIN,a.video.test,video\", \"MATCH,REJECT\"]\n"
      "rules: [\"SUB-RULE,(DOMAIN-SUFFIX,test),outer\", \"MATCH,DIRECT\"]\n");
  auto table = ParseSubRules(raw, proxies, {}, BuildRule);
  ASSERT_TRUE(table) << table.error().Message();
  // The main list gets the finished table, and its first rule hands over to outer through it.
  auto top = ParseRules(raw.Rule, proxies, {}, *table, "rules", BuildRule);
  ASSERT_TRUE(top) << top.error().Message();

  // Tries the rules in order and returns the adapter of the first match. For a SUB-RULE that is
  // the adapter chosen inside the list, not the name of the list. Metadata is made anew for each
  // host because Match takes it by non-const reference and may change it.
  auto target = [&](std::string host) {
    constant::Metadata m;
    m.Host = std::move(host);
    for (const auto& rule : *top) {
      if (auto r = rule->Match(m, {}); r.matched) return r.adapter;
    }
    return std::string("none");
  };
  // Falls under test in the main list, under video.test in outer, and matches the DOMAIN rule of
  // inner.
  EXPECT_EQ(target("a.video.test"), "video");
  // Takes the same way into inner, misses the DOMAIN rule there and ends at MATCH,REJECT.
  EXPECT_EQ(target("b.video.test"), "REJECT");
  // Enters outer but is not under video.test, so the next rule of outer, MATCH,web, decides.
  EXPECT_EQ(target("plain.test"), "web");
  // Does not end in test, so no sub-rule list is entered and the last main rule applies.
  EXPECT_EQ(target("example.org"), "DIRECT");
}

// A listener that only carries a name. Listen returns an error, as ParseListeners is meant to
// build listeners without starting them.
class FakeListener final : public constant::InboundListener {
 public:
  explicit FakeListener(std::string name) : name_(std::move(name)) {}
  std::string Address() const override { return ""; }
  Status Close() override { return {}; }
  std::shared_ptr<const constant::InboundConfig> Config() const override { return nullptr; }
  Status Listen(std::shared_ptr<constant::Tunnel>) override { return Fail("not in this test"); }
  std::string Name() const override { return name_; }
  std::string RawAddress() const override { return ""; }

 private:
  std::string name_;
};

// Compares the type exactly, so HTTP in capitals is refused. The error carries no index, because
// ParseListeners puts it in front.
Result<std::shared_ptr<constant::InboundListener>> ParseFakeListener(const json::object& m) {
  const json::value* type = m.if_contains("type");
  if (!type || !type->is_string()) return Fail("missing type");
  if (type->get_string() != "socks" && type->get_string() != "http") {
    return Fail(fmt::format("unsupport proxy type: {}", std::string(type->get_string())));
  }
  return std::make_shared<FakeListener>(Text(m, "name"));
}

TEST(ParseListeners, IndexOfTheRefusedEntryAndDuplicateNames) {
  struct Case {
    const char* yaml;
    std::string error;
    size_t count = 0;
  };
  // Names such as type and listen match words used as keys elsewhere, but as values they are
  // ordinary names. The empty document checks that having no listeners is a success with an empty
  // table.
  const Case cases[] = {
      {"", "", 0},
      {"listeners: [{name: a, type: socks}, {name: type, type: http}, {name: listen, type: http}]",
       "", 3},
      {"listeners: [{name: a, type: socks}, {name: b}]", "listener 1: missing type"},
      {"listeners: [{name: a, type: HTTP}]", "listener 0: unsupport proxy type: HTTP"},
      {"listeners: [{name: a, type: socks}, {name: a, type: http}]",
       "listener a is the duplicate name"},
  };
  for (const auto& c : cases) {
    auto table = ParseListeners(Raw(c.yaml), ParseFakeListener);
    if (c.error.empty()) {
      ASSERT_TRUE(table) << c.yaml << ": " << table.error().Message();
      EXPECT_EQ(table->size(), c.count);
    } else {
      ASSERT_FALSE(table) << c.yaml;
      EXPECT_EQ(table.error().Message(), c.error);
    }
  }
  // The engine's own parser: its errors keep the entry's index.
  auto engine = ParseListeners(
      Raw("listeners: [{name: a, type: http, port: 0}, {name: b, type: mixed, port: '80-'}]"),
      DefaultSectionBuilders().ParseListener);
  ASSERT_FALSE(engine);
  EXPECT_EQ(engine.error().Message(), "listener 1: intRanges error");

  // Passing nullptr gives an unset parser, which must end in an error and not in a call, since the
  // list has an entry.
  auto refused = ParseListeners(Raw("listeners: [{name: a, type: http}]"), nullptr);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(), "listener builder is not available");
}

// Only the callbacks need a real object, because they are returned by reference; the other lookups
// may answer with null.
class FakeTunnel final : public provider::Tunnel {
 public:
  std::shared_ptr<const provider::ProxyProviderMap> Providers() const override { return nullptr; }
  std::shared_ptr<const provider::RuleProviderMap> RuleProviders() const override {
    return nullptr;
  }
  provider::RuleUpdateCallbacks& RuleUpdateCallback() override { return callbacks_; }
  std::shared_ptr<constant::Proxy> FindProxy(std::string_view) const override { return nullptr; }
  void CloseConnectionsThrough(std::string_view) override {}

 private:
  provider::RuleUpdateCallbacks callbacks_;
};

TEST(ParseRuleProviders, InstallsTheTunnelAndPassesErrorsOn) {
  auto tunnel = std::make_shared<FakeTunnel>();
  std::vector<std::string> asked;
  bool got_rule_builder = false;
  RuleProviderParser parse = [&](const std::string& name, const json::object& m,
                                 RuleBuilder parse_rule)
      -> Result<std::shared_ptr<provider::RuleProvider>> {
    // Checked inside the parser, which shows that the tunnel is in place before the first provider
    // is built and not only after the call returns.
    EXPECT_EQ(provider::ProviderTunnel(), tunnel);
    got_rule_builder = static_cast<bool>(parse_rule);
    asked.push_back(name);
    if (Text(m, "type") == "bad") return Fail(fmt::format("unsupported vehicle type: bad"));
    // A null provider still counts as success, since ParseRuleProviders stores the result without
    // using it.
    return std::shared_ptr<provider::RuleProvider>();
  };
  auto table = ParseRuleProviders(
      Raw("rule-providers: {ads: {type: file}, ips: {type: http}}"), tunnel, parse, BuildRule);
  ASSERT_TRUE(table) << table.error().Message();
  EXPECT_EQ(table->size(), 2u);
  EXPECT_TRUE(got_rule_builder);
  EXPECT_EQ(asked, (std::vector<std::string>{"ads", "ips"}));

  // A null tunnel leaves the installed one alone, so the check inside parse must hold for this
  // call too. The error comes back without any text in front of it.
  auto bad = ParseRuleProviders(Raw("rule-providers: {x: {type: bad}}"), nullptr, parse, BuildRule);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "unsupported vehicle type: bad");
  // The installed tunnel outlives the call, so it is taken out again to keep the fake from
  // reaching later tests.
  provider::SetProviderTunnel(nullptr);
}

// An unreadable file gives an empty text, which decodes to the defaults, so the problem would show
// only in the checks that follow.
std::string ReadFixture() {
  std::ifstream in(TARVOK_CONFIG_TESTDATA "/config.yaml", std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TEST(Sections, FixturePassesEveryCheck) {
  RawConfig raw = Raw(ReadFixture());
  FakeOutbounds fake;
  auto outbound = ParseProxies(raw, fake.Builders());
  ASSERT_TRUE(outbound) << outbound.error().Message();
  // Groups named by others are built before them, so Auto has to come out first and Select last.
  EXPECT_EQ(fake.built_groups.front(), "Auto");
  EXPECT_EQ(fake.built_groups.back(), "Select");
  auto listeners = ParseListeners(raw, [](const json::object& m) {
    return Result<std::shared_ptr<constant::InboundListener>>(
        std::make_shared<FakeListener>(Text(m, "name")));
  });
  ASSERT_TRUE(listeners) << listeners.error().Message();
  EXPECT_EQ(listeners->size(), raw.Listeners->size());
  RuleProviderTable providers;
  // The rule providers are not built here; their names are enough for the rule set check in
  // ParseRules.
  for (const auto& [name, mapping] : *raw.RuleProvider) providers.emplace(name, nullptr);
  // The address kinds are not this test's business: stand-ins for them.
  RuleBuilder build = [](std::string_view type, std::string_view payload, std::string_view target,
                         const std::vector<std::string>& params,
                         std::shared_ptr<const SubRuleTable> sub_rules) -> Result<RulePtr> {
    if (type == "IP-CIDR" || type == "IP-CIDR6" || type == "GEOIP" || type == "GEOSITE") {
      return RulePtr(
          std::make_shared<StandInRule>(std::string(payload), std::string(target), false));
    }
    return BuildRule(type, payload, target, params, std::move(sub_rules));
  };
  // Has to run before ParseRules below, which gets the finished table for the SUB-RULE lines of
  // the main list.
  auto subs = ParseSubRules(raw, outbound->Proxies, providers, build);
  ASSERT_TRUE(subs) << subs.error().Message();
  auto rules = ParseRules(raw.Rule, outbound->Proxies, providers, *subs, "rules", build);
  ASSERT_TRUE(rules) << rules.error().Message();
  // Each line must give exactly one rule, with none skipped silently.
  EXPECT_EQ(rules->size(), raw.Rule.size());
}

}  // namespace
}  // namespace tarvok::config

/*
 * Drives ParseProxyGroup with JSON text against in-memory tables of fake proxies and providers,
 * and checks the error texts, the resulting member lists and the health-check settings. The fake
 * provider maker records what each own provider was asked to be. Every successful parse that lists
 * proxies adds a provider to the tables, so parses that share one Tables object need distinct
 * group names, and a later parse can see what an earlier one stored.
 */
#include "adapter/outboundgroup/parser.h"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include "adapter/outboundgroup/fallback.h"
#include "adapter/outboundgroup/loadbalance.h"
#include "adapter/outboundgroup/selector.h"
#include "adapter/outboundgroup/testing.h"
#include "adapter/outboundgroup/urltest.h"
#include "constant/health_check_url.h"

namespace tarvok::adapter::outboundgroup {
namespace {

using constant::provider::VehicleType;
using testing::FakeMember;
using testing::FakeProvider;

// The proxy and provider tables of a configuration with proxies a, b, hk-1
// and providers sub1 (health-check URL set) and sub2.
struct Tables {
  ProxyMap proxies;
  ProxyProviderMap providers;
  // Sorted, as ParseProxyGroup expects. COMPATIBLE is in the proxy table but not here, so
  // include-all can fall back on it without ever listing it as a configured proxy.
  std::vector<std::string> all_proxies{"a", "b", "hk-1"};
  std::vector<std::string> all_providers{"sub1", "sub2"};
  // Kept as a typed pointer next to the table entry, so that a test can read the tasks registered
  // on the same object after parsing.
  std::shared_ptr<FakeProvider> sub1 =
      std::make_shared<FakeProvider>("sub1", std::vector<ProxyPtr>{std::make_shared<FakeMember>("s1")});
  std::shared_ptr<FakeProvider> sub2 =
      std::make_shared<FakeProvider>("sub2", std::vector<ProxyPtr>{std::make_shared<FakeMember>("s2")});
  // What the own providers were made with, by group name.
  std::map<std::string, OwnHealthCheck> own;

  Tables() {
    for (const auto& n : all_proxies) proxies[n] = std::make_shared<FakeMember>(n);
    proxies["COMPATIBLE"] = std::make_shared<FakeMember>("COMPATIBLE", nullptr,
                                                         constant::AdapterType::kCompatible);
    // Only sub1 has a URL, which lets a test show that a provider without one is passed over.
    sub1->health_check_url = "http://sub1.test/";
    providers["sub1"] = sub1;
    providers["sub2"] = sub2;
  }

  // The text must be valid JSON with an object at the top, since parse and as_object throw
  // otherwise. The maker writes to this object's own map, and the call may add to its providers.
  Result<std::shared_ptr<constant::ProxyAdapter>> Parse(std::string_view json) {
    auto v = boost::json::parse(json);
    CompatibleProviderMaker make = [this](std::string name, Members ps, OwnHealthCheck hc) {
      own[name] = hc;
      // The compatible type matters: it is what makes a later group's "use" of this name fail.
      return Result<ProviderPtr>(
          std::make_shared<FakeProvider>(name, std::move(ps), VehicleType::kCompatible));
    };
    return ParseProxyGroup(v.as_object(), proxies, providers, all_proxies, all_providers, make);
  }
};

// Works only on groups derived from GroupBase, as the cast result is used unchecked. The list is
// held in a named pointer because a temporary one could be gone before the loop reads it.
std::vector<std::string> MembersOf(const std::shared_ptr<constant::ProxyAdapter>& g) {
  std::vector<std::string> out;
  const MembersPtr members = std::dynamic_pointer_cast<GroupBase>(g)->GetProxies(false);
  for (const auto& p : *members) {
    out.push_back(p->Name());
  }
  return out;
}

// Each expected text is a prefix, so the regex and range cases need not pin the wording of the
// underlying cause.
TEST(ParseProxyGroup, Errors) {
  struct Case {
    std::string json;
    std::string error;
  };
  const Case cases[] = {
      {R"({"type":"select","proxies":["a"]})", "format error"},
      {R"({"name":"g","proxies":["a"]})", "format error"},
      {R"({"name":"g","type":"select","proxies":"a"})", "format error"},
      {R"({"name":"g","type":"select","proxies":["a"],"filter":"ok`(hk"})",
       "g: invalid filter regex: "},
      {R"({"name":"g","type":"select","proxies":["a"],"exclude-filter":"[x"})",
       "g: invalid excludeFilter regex: "},
      {R"({"name":"g","type":"select"})", "g: `use` or `proxies` missing"},
      {R"({"name":"g","type":"select","proxies":["a"],"expected-status":"x"})", "g: "},
      {R"({"name":"g","type":"select","use":["nope"]})", "g: 'nope' not found"},
      {R"({"name":"g","type":"select","proxies":["a","zz"]})", "g: 'zz' not found"},
      {R"({"name":"sub1","type":"select","proxies":["a"]})", "sub1: duplicate provider name"},
      {R"({"name":"g","type":"load-balance","proxies":["a"],"strategy":"random"})",
       "unsupported strategy: random"},
      {R"({"name":"g","type":"round","proxies":["a"]})", "unsupported type: round"},
      {R"({"name":"g","type":"url-test","proxies":["a"],"tolerance":65586})",
       "g: tolerance 65586 out of range 0-65535"},
      {R"({"name":"g","type":"url-test","proxies":["a"],"tolerance":-1})",
       "g: tolerance -1 out of range 0-65535"},
  };
  for (const auto& c : cases) {
    // Fresh tables for each case: most reuse the name g, and a case that fails only at the
    // strategy or type has already stored g's own provider, which would turn the next case into a
    // duplicate-name error.
    Tables t;
    auto r = t.Parse(c.json);
    ASSERT_FALSE(r.has_value()) << c.json;
    EXPECT_TRUE(r.error().Message().starts_with(c.error))
        << c.json << "\n  got: " << r.error().Message();
  }
  // A group's own provider cannot be used by another group.
  Tables t;
  // Stores a compatible provider named g1, which the next entry then tries to use.
  ASSERT_TRUE(t.Parse(R"({"name":"g1","type":"select","proxies":["a"]})").has_value());
  auto r = t.Parse(R"({"name":"g2","type":"select","use":["g1"]})");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(), "g2: proxy group g1 can't contains in `use`");
}

TEST(ParseProxyGroup, IncludeAllSwitches) {
  {
    Tables t;
    // With both name lists empty the switches add nothing, so the only member left is the stand-by
    // COMPATIBLE.
    t.all_proxies.clear();
    t.all_providers.clear();
    auto g = t.Parse(R"({"name":"g","type":"select","include-all":true})");
    ASSERT_TRUE(g.has_value()) << g.error().Message();
    EXPECT_EQ(MembersOf(*g), std::vector<std::string>{"COMPATIBLE"});
  }
  {
    Tables t;
    auto g = t.Parse(
        R"({"name":"g","type":"select","include-all-proxies":true,"filter":"nomatch"})");
    ASSERT_TRUE(g.has_value());
    EXPECT_EQ(MembersOf(*g), std::vector<std::string>{"COMPATIBLE"});
    // The filter matches none of a, b and hk-1, but "use" is not empty. COMPATIBLE is therefore
    // not added, and with no proxies listed the own provider step is skipped.
    auto with_use = t.Parse(
        R"({"name":"h","type":"select","include-all-proxies":true,"filter":"s2",)"
        R"("use":["sub2"]})");
    ASSERT_TRUE(with_use.has_value());
    EXPECT_FALSE(t.providers.contains("h")) << "no own provider";
    EXPECT_EQ(MembersOf(*with_use), std::vector<std::string>{"s2"});
  }
  {
    Tables t;
    // The backtick splits the filter into "hk" and "1|a". Name a matches the second, b matches
    // neither and hk-1 matches both, hence three entries.
    auto g = t.Parse(
        R"({"name":"g","type":"select","include-all-proxies":true,"filter":"hk`1|a"})");
    ASSERT_TRUE(g.has_value());
    EXPECT_EQ(MembersOf(*g), (std::vector<std::string>{"a", "hk-1", "hk-1"}))
        << "the own provider is unfiltered and keeps a name per matching pattern";
  }
  {
    Tables t;
    // The written "use" is replaced by all provider names, so s1 appears although only sub2 was
    // listed.
    auto g = t.Parse(
        R"({"name":"g","type":"select","include-all-providers":true,"use":["sub2"]})");
    ASSERT_TRUE(g.has_value());
    EXPECT_EQ(MembersOf(*g), (std::vector<std::string>{"s1", "s2"}));
  }
}

TEST(ParseProxyGroup, KindsToleranceAndStrategy) {
  Tables t;
  int n = 0;
  // Raises n on each call for a new group name, since the tables are shared. A lambda that returns
  // a value cannot use ASSERT_TRUE, so it checks with EXPECT_TRUE.
  auto tol = [&](std::string v) {
    auto g = t.Parse(R"({"name":"u)" + std::to_string(++n) +
                     R"(","type":"url-test","proxies":["a"],"tolerance":)" + v + "}");
    EXPECT_TRUE(g.has_value()) << v;
    return std::dynamic_pointer_cast<URLTestGroup>(*g)->Tolerance();
  };
  EXPECT_EQ(tol("50"), 50);
  EXPECT_EQ(tol("\"50\""), 0) << "text is not an integer";
  // The upper bound is inclusive; the Errors test covers values outside the range.
  EXPECT_EQ(tol("65535"), 65535);

  // Takes its name from the size of the provider table, which grows by one with each parsed group:
  // two configured providers and three url-test groups make the first one lb5.
  auto lb = [&](std::string extra) {
    auto g = t.Parse(R"({"name":"lb)" + std::to_string(t.providers.size()) +
                     R"(","type":"load-balance","proxies":["a","b"])" + extra + "}");
    EXPECT_TRUE(g.has_value()) << extra;
    return std::dynamic_pointer_cast<LoadBalance>(*g) != nullptr;
  };
  EXPECT_TRUE(lb(""));
  // A number is not a string, so the default strategy is used instead of an error.
  EXPECT_TRUE(lb(R"(,"strategy":5)"));
  EXPECT_TRUE(lb(R"(,"strategy":"sticky-sessions")"));

  struct Kind {
    const char* type;
    constant::AdapterType want;
  };
  for (Kind k : {Kind{"select", constant::AdapterType::kSelector},
                 Kind{"fallback", constant::AdapterType::kFallback},
                 Kind{"relay", constant::AdapterType::kRelay}}) {
    auto g = t.Parse(std::string(R"({"name":"k-)") + k.type + R"(","type":")" + k.type +
                     R"(","proxies":["a"]})");
    ASSERT_TRUE(g.has_value()) << k.type;
    EXPECT_EQ((*g)->Type(), k.want);
    EXPECT_EQ((*g)->Name(), std::string("k-") + k.type);
  }
}

TEST(ParseProxyGroup, OwnProviderHealthCheckAndTestURLs) {
  Tables t;
  ASSERT_TRUE(t.Parse(R"({"name":"fb","type":"fallback","proxies":["a"],"timeout":2000,)"
                      R"("lazy":false,"expected-status":" 204 "})")
                  .has_value());
  ASSERT_TRUE(t.Parse(R"({"name":"sel","type":"select","proxies":["a"]})").has_value());
  ASSERT_TRUE(t.Parse(R"({"name":"sp","type":"select","proxies":["a"],"expected-status":"  "})")
                  .has_value());
  // No interval was given: a fallback group gets 300 seconds, while the select group below keeps
  // 0.
  EXPECT_EQ(t.own["fb"].interval_seconds, 300);
  EXPECT_EQ(t.own["fb"].timeout_ms, 2000);
  EXPECT_FALSE(t.own["fb"].lazy);
  EXPECT_EQ(t.own["fb"].url, constant::DefaultTestURL());
  // The padded " 204 " is accepted by the range parser, so the own provider gets the plain range.
  EXPECT_EQ(t.own["fb"].expected.String(), "204");
  EXPECT_EQ(t.own["sel"].interval_seconds, 0);
  EXPECT_TRUE(t.own["sel"].lazy);
  EXPECT_TRUE(t.providers.contains("fb"));

  auto fb = t.Parse(R"({"name":"fb2","type":"fallback","proxies":["a"],"expected-status":" 204 "})");
  // Looks at the group's side of the same option: it reports the trimmed text, and "*" when the
  // text is blank.
  EXPECT_EQ((*(*fb)->ToJSON())["expectedStatus"], "204");
  auto sp = t.Parse(R"({"name":"sp2","type":"fallback","proxies":["a"],"expected-status":"  "})");
  EXPECT_EQ((*(*sp)->ToJSON())["expectedStatus"], "*");

  // use without url: the first provider URL; with url: registered with each.
  auto u1 = t.Parse(R"({"name":"u1","type":"fallback","use":["sub2","sub1"]})");
  ASSERT_TRUE(u1.has_value());
  // sub2 comes first in "use" but has no URL, so the search moves on to sub1.
  EXPECT_EQ((*(*u1)->ToJSON())["testUrl"], "http://sub1.test/");
  auto u2 = t.Parse(R"({"name":"u2","type":"fallback","use":["sub1","sub2"],)"
                    R"("url":"http://mine.test/","filter":"s","interval":60})");
  ASSERT_TRUE(u2.has_value());
  // Exactly one task: u1 used sub2 as well, but without a URL of its own it registered nothing.
  ASSERT_EQ(t.sub2->tasks.size(), 1u);
  EXPECT_EQ(t.sub2->tasks[0].url, "http://mine.test/");
  EXPECT_EQ(t.sub2->tasks[0].filter, "s");
  EXPECT_EQ(t.sub2->tasks[0].interval, 60u);
  EXPECT_EQ(t.sub1->tasks.size(), 1u);
  // The own provider goes before the used ones.
  auto both = t.Parse(R"({"name":"both","type":"select","proxies":["b"],"use":["sub1"]})");
  EXPECT_EQ(MembersOf(*both), (std::vector<std::string>{"b", "s1"}));
}

TEST(ParseProxyGroup, WeakTypingAndRemovedKeys) {
  Tables t;
  // The number 7 decodes to the name "7" and the 1 to true. The two removed keys are only logged,
  // so the entry still parses.
  auto g = t.Parse(R"({"name":7,"type":"select","proxies":["a"],"routing-mark":3,)"
                   R"("interface-name":"eth0","disable-udp":1})");
  ASSERT_TRUE(g.has_value()) << g.error().Message();
  EXPECT_EQ((*g)->Name(), "7");
  EXPECT_FALSE((*g)->SupportUDP());
}

}  // namespace
}  // namespace tarvok::adapter::outboundgroup

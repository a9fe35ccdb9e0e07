/*
 * Checks logic rules from the splitting of brackets up to matching, mostly by parsing whole rule
 * lines and comparing the result with tables of cases. Line turns text into a rule and Conn builds
 * the connection it is matched against. The sub-rule tests also fill a table of named sets; rules
 * refer to it weakly, so each test holds the table until its last match. The depth tests at the
 * end rely on a per-thread nesting count that has to return to zero after each parse, refused ones
 * included.
 */
#include "rules/logic/logic.h"

#include <gtest/gtest.h>

#include "rules/common/payload.h"
#include "rules/parser.h"

namespace tarvok::rules::logic {
namespace {

using constant::Metadata;
using constant::RuleMatchHelper;
using constant::RuleType;

// A full line carries its own target, whereas a nested rule is cut with false and parsed with an
// empty one. Without subs a SUB-RULE still parses, but has no table to look its set up in.
Result<RulePtr> Line(std::string_view line, std::shared_ptr<const SubRuleTable> subs = nullptr) {
  auto cut = common::ParseRulePayload(line, true);
  return ParseRule(cut.type, cut.payload, cut.target, cut.params, std::move(subs));
}

// The defaults satisfy NETWORK,tcp and DST-PORT,443, so a case names only what should differ.
Metadata Conn(std::string host, constant::NetWork net = constant::NetWork::kTCP,
              uint16_t port = 443) {
  Metadata m;
  m.Host = std::move(host);
  m.NetWork = net;
  m.DstPort = port;
  return m;
}

// Calls the splitter directly: rule names are plain text here and no nested rule is built.
TEST(LogicBrackets, RangesAndTexts) {
  struct Case {
    std::string_view payload;
    bool single_pair_is_rule;
    std::vector<std::string_view> want;
    std::string_view error;  // "" when it parses
  };
  // In the first payload the outer pair spans everything and is skipped. In the second the first
  // pair ends at offset 13 of 27, so nothing is skipped and both pairs are taken. ")(" fails the
  // shape check, while ")(DOMAIN,a)" passes it and is stopped by the bracket count.
  const Case cases[] = {
      {"((DOMAIN,a.com),(NETWORK,udp))", true, {"DOMAIN,a.com", "NETWORK,udp"}, ""},
      {"(DOMAIN,a.com),(NETWORK,udp)", true, {"DOMAIN,a.com", "NETWORK,udp"}, ""},
      // Pairs inside a taken pair belong to the nested rule.
      {"((AND,((DOMAIN,a),(NETWORK,tcp))),(DOMAIN,b))", true,
       {"AND,((DOMAIN,a),(NETWORK,tcp))", "DOMAIN,b"}, ""},
      // Balanced brackets of an expression are harmless.
      {R"(((DOMAIN-REGEX,^(a|b)\.com$),(NETWORK,tcp)))", true,
       {R"(DOMAIN-REGEX,^(a|b)\.com$)", "NETWORK,tcp"}, ""},
      // One bracketed rule is one nested rule, with or without outer brackets.
      {"(DOMAIN,a.com)", true, {"DOMAIN,a.com"}, ""},
      {"((DOMAIN,a.com))", true, {"DOMAIN,a.com"}, ""},
      // SUB-RULE adds the outer pair itself; its bare form stays refused.
      {"(DOMAIN,a.com)", false, {}, ""},
      {"((DOMAIN,a.com))", false, {"DOMAIN,a.com"}, ""},
      // Texts are handed on untrimmed; the payload cutter trims the pieces.
      {"( DOMAIN , a.com ),( NETWORK,udp)", true, {" DOMAIN , a.com ", " NETWORK,udp"}, ""},
      {"((),(DOMAIN,a))", true, {"", "DOMAIN,a"}, ""},
      {"((DOMAIN,a)", true, {}, "format error is missing )"},
      {"(DOMAIN,a))", true, {}, "missing '('"},
      {")(DOMAIN,a)", true, {}, "missing '('"},
      {"DOMAIN,a", true, {}, "payload format error"},
      {"(DOMAIN\n,a)", true, {}, "payload format error"},
      {")(", true, {}, "payload format error"},
  };
  for (const auto& c : cases) {
    auto texts = detail::SubRuleTexts(c.payload, c.single_pair_is_rule);
    // An empty error means success is expected, even where want is empty too: a lone pair with the
    // flag off gives an empty list, not a failure.
    if (!c.error.empty()) {
      ASSERT_FALSE(texts) << c.payload;
      EXPECT_EQ(texts.error().Message(), c.error) << c.payload;
      continue;
    }
    ASSERT_TRUE(texts) << c.payload << ": " << texts.error().Message();
    EXPECT_EQ(*texts, c.want) << c.payload;
  }
  // The pairs close in the order 2-4, 5-7, 0-8; the result must be in opening order, with the
  // outer pair first.
  auto ranges = detail::FormatRanges("(a(b)(c))");
  ASSERT_TRUE(ranges);
  EXPECT_EQ(*ranges, (std::vector<detail::Range>{{0, 8, 0}, {2, 4, 1}, {5, 7, 2}}));
}

TEST(LogicRules, ConstructionErrors) {
  struct Case {
    std::string_view line;
    std::string_view error;
  };
  // Empty brackets leave an empty type, hence "[]". MATCH and SUB-RULE are refused before the
  // parse callback runs, while the callback's own errors pass up unchanged.
  // "SUB-RULE,DOMAIN,a,set" is wrapped to "(DOMAIN,a)", whose only pair is skipped, so it counts
  // zero rules, not one.
  const Case cases[] = {
      {"AND,((),(DOMAIN,a)),X", "[] format is error"},
      {"AND,((MATCH,a),(DOMAIN,a)),X", "unsupported rule type [MATCH] on logic rule"},
      {"OR,((SUB-RULE,(DOMAIN,a)),(DOMAIN,a)),X", "unsupported rule type [SUB-RULE] on logic rule"},
      {"AND,((DOMAIN,a),(DST-PORT,*)),X", "payloadRule error"},
      {"AND,((domain,a),(GEOIPX,CN)),X", "unsupported rule type: GEOIPX"},
      {"NOT,((DOMAIN,a),(DOMAIN,b)),X", "not rule must contain one rule"},
      {"SUB-RULE,(DOMAIN,a),(DOMAIN,b),set", "Sub-Rule rule must contain one rule"},
      {"SUB-RULE,DOMAIN,a,set", "Sub-Rule rule must contain one rule"},
      {"AND,((DOMAIN,a),X", "format error is missing )"},
      {"OR,DOMAIN,a,X", "payload format error"},
  };
  for (const auto& c : cases) {
    auto r = Line(c.line);
    ASSERT_FALSE(r) << c.line;
    EXPECT_EQ(r.error().Message(), c.error) << c.line;
  }
}

TEST(LogicRules, MatchTable) {
  struct Case {
    std::string_view line;
    Metadata m;
    bool want;
  };
  const Case cases[] = {
      {"AND,((DOMAIN,a.com),(NETWORK,udp)),X", Conn("a.com", constant::NetWork::kUDP), true},
      {"AND,((DOMAIN,a.com),(NETWORK,udp)),X", Conn("a.com", constant::NetWork::kTCP), false},
      {"AND,(DOMAIN,a.com),(NETWORK,udp),X", Conn("a.com", constant::NetWork::kUDP), true},
      // A single bracketed rule is that rule, not an empty AND/OR.
      {"AND,(DOMAIN,a.com),X", Conn("b.com"), false},
      {"AND,(DOMAIN,a.com),X", Conn("a.com"), true},
      {"AND,((DOMAIN,a.com)),X", Conn("b.com"), false},
      {"OR,(DOMAIN,a.com),X", Conn("a.com"), true},
      {"OR,((DOMAIN,a.com)),X", Conn("a.com"), true},
      {"NOT,(DOMAIN,a.com),X", Conn("a.com"), false},
      {"NOT,((DOMAIN,a.com)),X", Conn("b.com"), true},
      {"OR,((AND,((DOMAIN,a),(NETWORK,tcp))),(DOMAIN,b)),X", Conn("a"), true},
      {"OR,((AND,((DOMAIN,a),(NETWORK,tcp))),(DOMAIN,b)),X", Conn("a", constant::NetWork::kUDP),
       false},
      {"OR,((AND,((DOMAIN,a),(NETWORK,tcp))),(DOMAIN,b)),X", Conn("b", constant::NetWork::kUDP),
       true},
      {R"(AND,((DOMAIN-REGEX,^(a|b)\.com$),(NETWORK,tcp)),X)", Conn("B.com"), true},
      {"AND,(( DOMAIN , a.com ),(DST-PORT,443)),X", Conn("a.com"), true},
      {"AND,((DOMAIN,a.com),(DST-PORT,80)),X", Conn("a.com"), false},
      {"NOT,((OR,((DOMAIN,a),(DOMAIN,b)))),X", Conn("c"), true},
  };
  for (const auto& c : cases) {
    auto r = Line(c.line);
    ASSERT_TRUE(r) << c.line << ": " << r.error().Message();
    // Match takes a mutable reference and the cases are const, so each one is matched on a copy.
    Metadata m = c.m;
    auto res = (*r)->Match(m, RuleMatchHelper{});
    EXPECT_EQ(res.matched, c.want) << c.line << " host " << c.m.Host;
    // Nested rules are built with an empty target, so "X" shows that the answer carries the outer
    // rule's adapter.
    if (res.matched) {
      EXPECT_EQ(res.adapter, "X");
    }
  }
}

TEST(LogicRules, PayloadRendering) {
  struct Case {
    std::string_view line;
    std::string_view want;
  };
  // The text is rebuilt from the nested rules, so "A.com" comes back as the stored "a.com". With
  // one nested rule no separator is written, which leaves "((Domain,a.com))". SUB-RULE is not
  // rebuilt.
  const Case cases[] = {
      {"AND,((DOMAIN,a.com),(DOMAIN-KEYWORD,b)),X", "((Domain,a.com) && (DomainKeyword,b))"},
      {"OR,((DOMAIN,A.com),(NETWORK,UDP)),X", "((Domain,a.com) || (Network,udp))"},
      {"NOT,((DST-PORT,80/443)),X", "(!(DstPort,80/443))"},
      {"OR,((AND,((DOMAIN,a),(NETWORK,tcp))),(DOMAIN,b)),X",
       "((AND,((Domain,a) && (Network,tcp))) || (Domain,b))"},
      {"AND,(DOMAIN,a.com),X", "((Domain,a.com))"},
      {"SUB-RULE,(DOMAIN,a.com),set", "(DOMAIN,a.com)"},
  };
  for (const auto& c : cases) {
    auto r = Line(c.line);
    ASSERT_TRUE(r) << c.line << ": " << r.error().Message();
    EXPECT_EQ((*r)->Payload(), c.want) << c.line;
    // The first call replaces the stored payload with the rendered one; the second must return
    // that text and not render it again.
    EXPECT_EQ((*r)->Payload(), c.want) << c.line << " (second call)";
  }
}

TEST(LogicRules, TypesAdaptersAndProviderNames) {
  auto r = Line("AND,((DOMAIN,a),(NETWORK,tcp)),Proxy");
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)->RuleType(), RuleType::kAND);
  EXPECT_EQ((*r)->Adapter(), "Proxy");
  // Neither DOMAIN nor NETWORK refers to a provider, so the names gathered from the nested rules
  // add up to nothing.
  EXPECT_TRUE((*r)->ProviderNames().empty());
  EXPECT_EQ((*Line("OR,((DOMAIN,a)),P"))->RuleType(), RuleType::kOR);
  EXPECT_EQ((*Line("NOT,((DOMAIN,a)),P"))->RuleType(), RuleType::kNOT);
  EXPECT_EQ((*Line("SUB-RULE,(DOMAIN,a),s"))->RuleType(), RuleType::kSubRules);
}

TEST(SubRules, EnterNamedSetAndFallThrough) {
  auto table = std::make_shared<SubRuleTable>();
  // No table is given here: building the rule does not need one.
  auto sub = Line("SUB-RULE,(NETWORK,tcp),web");
  ASSERT_TRUE(sub);
  // The set "tls" does not exist yet. Names are looked up during a match, so sets can be added
  // after the rules that point at them.
  auto inner = Line("SUB-RULE,(DST-PORT,443),tls", table);
  ASSERT_TRUE(inner);
  (*table)["web"] = {*Line("DOMAIN,a.com,ProxyA"), *inner, *Line("DOMAIN-SUFFIX,b.com,ProxyB")};
  (*table)["tls"] = {*Line("DOMAIN,c.com,ProxyC")};
  auto top = Line("SUB-RULE,(NETWORK,tcp),web", table);
  ASSERT_TRUE(top);

  struct Case {
    Metadata m;
    bool want;
    std::string_view adapter;
  };
  // For c.com on port 80 the walk enters "web", the nested rule's port condition fails, "tls" is
  // never entered, and the b.com suffix does not fit either.
  const Case cases[] = {
      {Conn("a.com"), true, "ProxyA"},
      // The nested SUB-RULE's set answers with its own rule's target.
      {Conn("c.com", constant::NetWork::kTCP, 443), true, "ProxyC"},
      // Its set has no match: the walk goes on in the outer set.
      {Conn("x.b.com", constant::NetWork::kTCP, 443), true, "ProxyB"},
      {Conn("c.com", constant::NetWork::kTCP, 80), false, ""},
      // Condition fails: no match, the dispatcher goes on.
      {Conn("a.com", constant::NetWork::kUDP), false, ""},
  };
  for (const auto& c : cases) {
    Metadata m = c.m;
    auto res = (*top)->Match(m, RuleMatchHelper{});
    EXPECT_EQ(res.matched, c.want) << c.m.Host << ":" << c.m.DstPort;
    if (c.want) {
      EXPECT_EQ(res.adapter, c.adapter);
    }
  }
  // A set the table lacks is empty.
  auto missing = Line("SUB-RULE,(NETWORK,tcp),nope", table);
  // A TCP connection, so the condition holds and the failure can only come from the lookup of the
  // set.
  Metadata m = Conn("a.com");
  EXPECT_FALSE((*missing)->Match(m, RuleMatchHelper{}).matched);
}

TEST(SubRules, CircularSetsEndTheWalk) {
  auto table = std::make_shared<SubRuleTable>();
  (*table)["a"] = {*Line("SUB-RULE,(NETWORK,tcp),b", table)};
  (*table)["b"] = {*Line("SUB-RULE,(NETWORK,tcp),a", table), *Line("MATCH,never")};
  (*table)["self"] = {*Line("SUB-RULE,(NETWORK,tcp),self", table)};
  // Depth 1 enters "a", depth 2 "b", and so on up to 32, which is "b" again. Depth 33 exceeds
  // kMaxSubRuleDepth and gives no match, so "b" at depth 32 goes on to its next rule. "self" has
  // no other rule, and the miss travels all the way up.
  for (std::string_view set : {"a", "self"}) {
    auto top = Line(fmt::format("SUB-RULE,(NETWORK,tcp),{}", set), table);
    ASSERT_TRUE(top);
    Metadata m = Conn("a.com");
    auto res = (*top)->Match(m, RuleMatchHelper{});
    // The circle gives up as no match at its deepest point; "b" then falls
    // through to its MATCH on the way back.
    if (set == "a") {
      EXPECT_TRUE(res.matched);
      EXPECT_EQ(res.adapter, "never");
    } else {
      EXPECT_FALSE(res.matched);
    }
  }
}

TEST(SubRules, NestedRulesShareHelper) {
  int resolves = 0;
  RuleMatchHelper helper;
  // Only counts the calls; the process name is set on the metadata below, so both rules can match.
  helper.FindProcess = [&] { ++resolves; };
  auto r = Line("AND,((PROCESS-NAME,curl),(PROCESS-NAME-REGEX,^c)),X");
  ASSERT_TRUE(r);
  Metadata m;
  m.Process = "curl";
  EXPECT_TRUE((*r)->Match(m, helper).matched);
  // The count depends on both rules matching, as AND stops at the first one that does not.
  EXPECT_EQ(resolves, 2);  // each rule asks; the dispatcher makes repeats cheap
}

}  // namespace
}  // namespace tarvok::rules::logic

namespace tarvok::rules::logic {
namespace {

// NOT,((NOT,((... (DOMAIN,a.com) ...)))),DIRECT with `depth` logic levels.
std::string NestedNot(int depth) {
  // Depth 2 gives "NOT,((NOT,((DOMAIN,a.com)))),DIRECT". The DOMAIN rule adds no level, because
  // only logic rules are counted.
  std::string rule;
  for (int i = 0; i < depth; ++i) rule += "NOT,((";
  rule += "DOMAIN,a.com";
  for (int i = 0; i < depth; ++i) rule += "))";
  return rule + ",DIRECT";
}

TEST(LogicDepth, DeepRulesAreRefusedNotRecursedInto) {
  struct Case {
    int depth;
    // Level 64 starts with a count of 63 and passes; level 65 finds 64 and is refused. At depth
    // 10000 the parser must stop at that same point.
    bool ok;
  } cases[] = {{1, true}, {kMaxLogicDepth, true}, {kMaxLogicDepth + 1, false}, {10000, false}};
  for (const auto& c : cases) {
    auto r = Line(NestedNot(c.depth));
    EXPECT_EQ(bool(r), c.ok) << c.depth << ": " << (r ? "" : r.error().Message());
    if (!c.ok && !r) {
      EXPECT_EQ(r.error().Message(), "logic rule nested more than 64 levels deep") << c.depth;
    }
  }
  // The limit is per chain, not per line: many siblings at one level, each
  // nested a little, are fine; and a refused parse leaves none counted.
  std::string wide = "AND,(";
  // The AND is level 1 and each NOT level 2, falling back to 1 before the next sibling. If the
  // count were not lowered, the 64th sibling would already be refused.
  for (int i = 0; i < 2000; ++i) wide += std::string(i ? "," : "") + "(NOT,((DOMAIN,x" + std::to_string(i) + ")))";
  wide += "),DIRECT";
  auto w = Line(wide);
  ASSERT_TRUE(w) << w.error().Message();
  // The cast is unchecked and rests on an AND line yielding a Logic, the class that offers
  // Rules().
  EXPECT_EQ(std::static_pointer_cast<const Logic>(*w)->Rules().size(), 2000u);
  // Runs on the thread that refused two rules above. One level left over from them would push this
  // rule past the limit.
  EXPECT_TRUE(Line(NestedNot(kMaxLogicDepth)));
}

}  // namespace
}  // namespace tarvok::rules::logic

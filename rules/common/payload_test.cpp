/*
 * Table tests for cutting a rule line and for reading its parameters. Each row pairs an input with
 * the full expected result, and a loop runs the parser over the rows, so a new case is one more
 * row.
 */
#include "rules/common/payload.h"

#include <gtest/gtest.h>

namespace tarvok::rules::common {
namespace {

using Params = std::vector<std::string>;

TEST(ParseRulePayload, Table) {
  struct Case {
    std::string_view line;
    bool with_target;
    RulePayload want;
  };
  const Case cases[] = {
      {"MATCH,DIRECT", true, {"MATCH", "", "DIRECT", {}}},
      {"MATCH,DIRECT", false, {"MATCH", "", "DIRECT", {}}},
      {"domain-suffix, example.com , Proxy", true, {"DOMAIN-SUFFIX", "example.com", "Proxy", {}}},
      {"IP-CIDR,10.0.0.0/8,DIRECT,no-resolve", true,
       {"IP-CIDR", "10.0.0.0/8", "DIRECT", Params{"no-resolve"}}},
      {"IP-CIDR,10.0.0.0/8,DIRECT,no-resolve", false,
       {"IP-CIDR", "10.0.0.0/8", "", Params{"DIRECT", "no-resolve"}}},
      {"IP-CIDR,10.0.0.0/8,DIRECT,src, no-resolve ", true,
       {"IP-CIDR", "10.0.0.0/8", "DIRECT", Params{"src", "no-resolve"}}},
      {"AND,((DOMAIN,a.com),(NETWORK,UDP)),REJECT", true,
       {"AND", "((DOMAIN,a.com),(NETWORK,UDP))", "REJECT", {}}},
      {"AND,((DOMAIN,a.com),(NETWORK,UDP))", false,
       {"AND", "((DOMAIN,a.com),(NETWORK,UDP))", "", {}}},
      {"DOMAIN-REGEX,^a{1,3}\\.com$,Proxy", true, {"DOMAIN-REGEX", "^a{1,3}\\.com$", "Proxy", {}}},
      {"PROCESS-NAME-REGEX,^x{1,2},DIRECT", true, {"PROCESS-NAME-REGEX", "^x{1,2}", "DIRECT", {}}},
      {"GEOIP", true, {"GEOIP", "", "", {}}},
      // Missing target: two pieces give a payload only.
      {"DOMAIN,a.com", true, {"DOMAIN", "a.com", "", {}}},
      {"DOMAIN,a.com,", true, {"DOMAIN", "a.com", "", Params{}}},
      // Only spaces are trimmed: a tab stays part of the piece.
      {"DOMAIN,\ta.com,DIRECT", true, {"DOMAIN", "\ta.com", "DIRECT", {}}},
      {"  domain  ,  A.Com  ,  DIRECT  ", true, {"DOMAIN", "A.Com", "DIRECT", {}}},
      {"", true, {"", "", "", {}}},
  };
  for (const auto& c : cases) {
    // RulePayload's defaulted equality compares all four fields, so a piece landing in the wrong
    // one fails the row. The line is printed because the rows have no names.
    EXPECT_EQ(ParseRulePayload(c.line, c.with_target), c.want)
        << c.line << " with_target=" << c.with_target;
  }
}

// "src" alone must also switch resolving off, and "SRC" must set nothing, since parameters are
// compared with their letter case.
TEST(ParseParams, Table) {
  struct Case {
    Params params;
    bool src;
    bool no_resolve;
  };
  const Case cases[] = {
      {{}, false, false},
      {{"src", "no-resolve"}, true, true},
      {{"src"}, true, true},
      {{"no-resolve"}, false, true},
      {{"SRC"}, false, false},
      {{"No-Resolve", "DIRECT"}, false, false},
  };
  for (const auto& c : cases) {
    auto p = ParseParams(c.params);
    EXPECT_EQ(p.is_source_ip, c.src);
    EXPECT_EQ(p.no_resolve_ip, c.no_resolve);
  }
}

}  // namespace
}  // namespace tarvok::rules::common

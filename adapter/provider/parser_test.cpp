/*
 * Feeds YAML and share link text to parsers built by NewProxiesParser and checks which proxies
 * come out, in what order and under which names. RecordingParser serves as the proxy parser and
 * keeps the option maps it receives, so the tests can also check what the filters held back and
 * what the overrides changed. Overrides are decoded from JSON as part of a provider entry, which
 * puts the pattern compilation of Pattern under test as well.
 */
#include "adapter/provider/parser.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "adapter/provider/testing.h"
#include "common/structure/decoder.h"
#include "log/testing.h"

namespace tarvok::adapter::provider {
namespace {

namespace json = boost::json;
using ::testing::ElementsAre;
using testing::FakeProxy;

// A proxy parser that needs "type" and "server" and remembers every map it
// was given.
struct RecordingParser {
  // Shared so that copies of the recorder write to one vector: MakeParser takes it by value, and
  // the test reads its own copy afterwards.
  std::shared_ptr<std::vector<json::object>> seen = std::make_shared<std::vector<json::object>>();

  ProxyParseFunc Func() const {
    // Captures the vector, not the recorder, so the function outlives a temporary RecordingParser.
    auto out = seen;
    return [out](const json::object& m) -> Result<std::shared_ptr<constant::Proxy>> {
      out->push_back(m);
      const json::value* type = m.if_contains("type");
      if (!type || !type->is_string()) return Fail(Errorf("missing type"));
      if (!m.contains("server")) return Fail(Errorf("missing server"));
      return std::make_shared<FakeProxy>(std::string(m.at("name").as_string()));
    };
  }
};

std::vector<std::string> Names(const ProxyList& list) {
  std::vector<std::string> out;
  for (const auto& p : list) out.push_back(p->Name());
  return out;
}

// The patterns must compile, as the result is dereferenced; tests of refused patterns call
// NewProxiesParser themselves.
ProxiesParser MakeParser(std::string filter, std::string exclude = "", std::string types = "",
                         std::string dialer = "", OverrideSchema o = {},
                         RecordingParser rec = {}) {
  auto p = NewProxiesParser(std::move(filter), std::move(exclude), std::move(types),
                            std::move(dialer), std::move(o), rec.Func());
  EXPECT_TRUE(p) << (p ? "" : p.error().Message());
  return *p;
}

OverrideSchema DecodeOverride(std::string_view text) {
  auto obj = json::parse(text).as_object();
  ProxyProviderSchema schema;
  // The override is wrapped in a whole entry because the schema requires a type.
  json::object entry{{"type", "inline"}, {"override", obj}};
  auto st = common::structure::NewDecoder({.TagKey = "provider", .WeaklyTyped = true})
                .Decode(entry, &schema);
  EXPECT_TRUE(st) << (st ? "" : st.error().Message());
  return schema.Override;
}

// Holds a repeated name, an entry without a name and one whose name is a number, and gives ss in
// two letter cases. ba matches both a pattern on b and one on a.
constexpr char kContent[] = R"(
proxies:
  - {name: a1, type: ss, server: x}
  - {name: b1, type: SS, server: x}
  - {name: a2, type: vmess, server: x}
  - {name: ba, type: trojan, server: x}
  - {name: a1, type: http, server: dup}
  - {type: ss, server: noname}
  - {name: 7, type: ss, server: numeric-name}
)";

TEST(ProxiesParser, FiltersInPatternOrderAndTakesNamesOnce) {
  RecordingParser rec;
  auto parse = MakeParser("^b`a", "", "", "", {}, rec);
  auto list = parse(kContent);
  ASSERT_TRUE(list) << list.error().Message();
  // "^b" takes b1 and ba first; "a" then adds a1 and a2, since ba is taken already and b1 has no
  // a.
  EXPECT_THAT(Names(*list), ElementsAre("b1", "ba", "a1", "a2"));
  // The duplicate a1 never reached the proxy parser.
  for (const auto& m : *rec.seen) EXPECT_NE(m.at("server"), "dup");

  auto all = MakeParser("")(kContent);
  ASSERT_TRUE(all);
  // The entry without a name and the one named 7 are missing, as neither has a text name.
  EXPECT_THAT(Names(*all), ElementsAre("a1", "b1", "a2", "ba"));
}

TEST(ProxiesParser, ExcludesByPatternAndType) {
  auto by_pattern = MakeParser("", "^a`a$")(kContent);
  ASSERT_TRUE(by_pattern);
  // One match is enough: "^a" removes a1 and a2, "a$" removes ba.
  EXPECT_THAT(Names(*by_pattern), ElementsAre("b1"));

  // Types compare in any letter case; entries without a text type are
  // dropped rather than failing in the proxy parser.
  // The first a1 is dropped, so the later entry of that name is taken.
  auto by_type = MakeParser("", "", "Ss|TROJAN")(kContent);
  ASSERT_TRUE(by_type);
  EXPECT_THAT(Names(*by_type), ElementsAre("a2", "a1"));
  // No entry here has the type http; the mere presence of an exclude list drops n.
  auto untyped = MakeParser("", "", "http")("proxies: [{name: n, server: x}, {name: m, type: ss, server: x}]");
  ASSERT_TRUE(untyped);
  EXPECT_THAT(Names(*untyped), ElementsAre("m"));
  // Without exclude types the same untyped entry fails the whole content.
  auto fails = MakeParser("")("proxies: [{name: n, server: x}, {name: m, type: ss, server: x}]");
  ASSERT_FALSE(fails);
  EXPECT_EQ(fails.error().Message(), "proxy 0 error: missing type");
}

TEST(ProxiesParser, OverridesInTableOrder) {
  RecordingParser rec;
  OverrideSchema o = DecodeOverride(R"j({
      "tfo": true, "mptcp": false, "udp": true, "udp-over-tcp": true, "up": "10 Mbps",
      "down": "100", "dialer-proxy": "chain", "skip-cert-verify": true,
      "interface-name": "eth0", "routing-mark": 255, "ip-version": "ipv4",
      "additional-prefix": "[P] ", "additional-suffix": " #1",
      "proxy-name": [{"pattern": "^\\[P\\] (\\w+)", "target": "P-$1"},
                     {"pattern": "#", "target": "no."}]})j");
  auto list = MakeParser("^a1$", "", "", "provider-chain", o, rec)(kContent);
  ASSERT_TRUE(list) << list.error().Message();
  // From a1 the name becomes "[P] a1 #1", then "P-a1 #1" by the first rule and "P-a1 no.1" by the
  // second.
  EXPECT_THAT(Names(*list), ElementsAre("P-a1 no.1"));
  ASSERT_EQ(rec.seen->size(), 1u);
  // Comparing serialized text also fixes the key order. Boost.JSON keeps insertion order and
  // assigning to a present key leaves its place, so dialer-proxy stands before tfo: the provider's
  // value was inserted first and the override replaced it there.
  EXPECT_EQ(json::serialize(rec.seen->front()),
            json::serialize(json::parse(R"({"name":"P-a1 no.1","type":"ss","server":"x",
                "dialer-proxy":"chain","tfo":true,"mptcp":false,"udp":true,"udp-over-tcp":true,
                "up":"10 Mbps","down":"100","skip-cert-verify":true,"interface-name":"eth0",
                "routing-mark":255,"ip-version":"ipv4"})")));

  // The provider-level dialer proxy alone.
  RecordingParser plain;
  ASSERT_TRUE(MakeParser("^b1$", "", "", "provider-chain", {}, plain)(kContent));
  EXPECT_EQ(plain.seen->front().at("dialer-proxy"), "provider-chain");

  // A renamed entry still counts under its written name: "a1" taken by the
  // first pattern is not taken again by the second.
  OverrideSchema rename = DecodeOverride(R"({"additional-prefix": "x-"})");
  // The pattern "1" matches a1 and b1; were the new name x-a1 the one remembered, a1 would come
  // out twice.
  auto twice = MakeParser("a1`1", "", "", "", rename)(kContent);
  ASSERT_TRUE(twice);
  EXPECT_THAT(Names(*twice), ElementsAre("x-a1", "x-b1"));
}

TEST(ProxiesParser, OverrideDecodingCompilesPatterns) {
  ProxyProviderSchema schema;
  json::object entry{{"type", "inline"},
                     {"override", json::object{{"proxy-name", json::array{json::object{
                                                                  {"pattern", "("},
                                                                  {"target", "x"}}}}}}};
  auto st = common::structure::NewDecoder({.TagKey = "provider", .WeaklyTyped = true})
                .Decode(entry, &schema);
  EXPECT_FALSE(st);
}

TEST(ProxiesParser, Errors) {
  struct Case {
    std::string filter, content, want;
  };
  // Empty content reads as a document without the key, not as broken share links. With a filter
  // set, even an empty list is blamed on the filter. In the last case the first entry is fine, yet
  // nothing is returned.
  const std::vector<Case> cases = {
      {"", "", "file must have a `proxies` field"},
      {"", "other: 1", "file must have a `proxies` field"},
      {"", "proxies: []", "file doesn't have any proxy"},
      {"^zz", "proxies: []", "doesn't match any proxy, please check your filter"},
      {"^zz", kContent, "doesn't match any proxy, please check your filter"},
      {"", "proxies:\n  - {name: a, type: ss, server: x}\n  - {name: b, type: ss}\n",
       "proxy 1 error: missing server"},
  };
  for (const auto& c : cases) {
    auto r = MakeParser(c.filter)(c.content);
    ASSERT_FALSE(r) << c.content;
    EXPECT_EQ(r.error().Message(), c.want) << c.content;
  }
  // Neither YAML proxies nor share links: both reasons.
  auto both = MakeParser("")("proxies: 5");
  ASSERT_FALSE(both);
  // Only the share link half is fixed in full; the YAML half just has to mention the field.
  EXPECT_THAT(both.error().Message(),
              ::testing::EndsWith(", convert v2ray subscribe error: format invalid"));
  EXPECT_THAT(both.error().Message(), ::testing::HasSubstr("proxies"));

  auto bad_filter = NewProxiesParser("a`(", "", "", "", {}, RecordingParser().Func());
  ASSERT_FALSE(bad_filter);
  EXPECT_THAT(bad_filter.error().Message(), ::testing::StartsWith("invalid filter regex: "));
  auto bad_exclude = NewProxiesParser("", "[", "", "", {}, RecordingParser().Func());
  ASSERT_FALSE(bad_exclude);
  EXPECT_THAT(bad_exclude.error().Message(),
              ::testing::StartsWith("invalid excludeFilter regex: "));
}

TEST(ProxiesParser, ShareLinkContent) {
  const std::string links =
      "trojan://pw@a.com:443#HK\n"
      "trojan://pw@b.com:443#HK\n"
      "ss://YWVzLTEyOC1nY206cGFzcw@1.2.3.4:8388#JP\n";
  // The same text base64-encoded.
  const std::string encoded =
      "dHJvamFuOi8vcHdAYS5jb206NDQzI0hLCnRyb2phbjovL3B3QGIuY29tOjQ0MyNISwpzczovL1lXVnpMVEV5T0Mx"
      "blkyMDZjR0Z6Y3dAMS4yLjMuNDo4Mzg4I0pQCg==";
  OverrideSchema o = DecodeOverride(R"({"udp": false})");
  for (const auto& content : {links, encoded}) {
    RecordingParser rec;
    auto list = MakeParser("HK", "", "", "", o, rec)(content);
    ASSERT_TRUE(list) << list.error().Message();
    // The converter gives the second HK a name of its own, so the once-per-name rule drops
    // neither; JP fails the filter.
    EXPECT_THAT(Names(*list), ElementsAre("HK", "HK-01"));
    EXPECT_EQ(rec.seen->front().at("udp"), false);
    EXPECT_EQ(rec.seen->front().at("type"), "trojan");
  }
}


// The converter only reports links it refused; the provider logs them, with
// the credentials masked, and goes on with the links that converted.
TEST(ProxiesParser, ShareLinkContentLogsRefusedLinks) {
  // Must exist before the parse, since the warnings are logged during it.
  log::testing::LogCapture capture;
  RecordingParser rec;
  auto list = MakeParser("", "", "", "", {}, rec)(
      "vless://0d5c7e2a-secret@l.com?type=tcp#n\n"
      "trojan://pw@a.com:443#T\n");
  ASSERT_TRUE(list) << list.error().Message();
  EXPECT_THAT(Names(*list), ElementsAre("T"));
  // One line for the one refused link, whose missing port is the reason; host, query and name stay
  // readable.
  EXPECT_THAT(capture.Lines(log::LogLevel::kWarning),
              ElementsAre("error:url.Port() is empty line:vless://******@l.com?type=tcp#n"));
}

}  // namespace
}  // namespace tarvok::adapter::provider

/*
 * Tests rule providers from their YAML definition through loading, matching and JSON output, and
 * then the RULE-SET rule that finds a provider by name. The RuleProviders fixture points the
 * process-wide home directory at a temporary one, so relative paths in the YAML land there.
 * Provider tests parse a definition, await Initial to load the file, and then query count and
 * matches. The RULE-SET tests instead install a FakeTunnel whose provider table they can replace.
 * Home directory and tunnel are both global, so each is saved first and put back at the end.
 */
#include "rules/provider/provider.h"

#include <filesystem>
#include <fstream>
#include <limits>
#include <thread>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "common/utils/hash.h"
#include "component/resource/testing.h"
#include "component/resource/vehicle.h"
#include "constant/path.h"
#include "lib/runtime/test_util.h"
#include "lib/yaml/yaml.h"
#include "rules/parser.h"
#include "rules/provider/parser.h"
#include "rules/provider/rule_set.h"
#include "rules/provider/testing.h"

namespace tarvok::rules::provider {
namespace {

namespace json = boost::json;
namespace fs = std::filesystem;
using component::resource::testing::TempDir;
using namespace std::chrono_literals;

template <typename T>
T Await(boost::asio::awaitable<T> a) {
  // Gives the coroutine to the default runtime and hands back its result, so a plain test body can
  // call asynchronous provider methods in sequence.
  return lib::runtime::testing::RunOn(lib::runtime::Runtime::Default().Next(), std::move(a));
}

// Polls for up to about ten seconds (1000 rounds of 10 ms), for changes that happen on another
// thread. The condition is tried once more after the last sleep, so a change during that sleep
// still counts.
template <typename F>
bool WaitFor(F cond) {
  for (int i = 0; i < 1000; ++i) {
    if (cond()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return cond();
}

void WriteFile(const std::string& path, std::string_view text) {
  // The temporary stream is destroyed at the end of the statement, which flushes and closes the
  // file before the caller loads it. Binary mode keeps packed bytes unchanged.
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// The parse result is dereferenced unchecked, so the text must be valid YAML with a mapping at the
// top.
json::object Map(std::string_view yaml) { return lib::yaml::Parse(yaml)->as_object(); }

// The home directory is a fresh temporary directory for each test.
class RuleProviders : public ::testing::Test {
 protected:
  void SetUp() override {
    old_home_ = constant::EnginePath().HomeDir();
    // Canonical form, because tests compare provider paths with home_ as strings and the temporary
    // directory may itself be reached through a symlink.
    home_ = fs::canonical(dir_.Path()).string();
    constant::EnginePath().SetHomeDir(home_);
  }
  void TearDown() override { constant::EnginePath().SetHomeDir(old_home_); }

  Result<std::shared_ptr<RuleProviderBase>> Parse(std::string_view yaml) {
    return ParseRuleProvider("p", Map(yaml), rules::ParseRuleFunction());
  }

  TempDir dir_;
  // A second directory beside the home, holding targets that a provider path must not reach.
  TempDir outside_;
  std::string home_;
  std::string old_home_;
};

TEST_F(RuleProviders, DecodingTable) {
  // link/x.yaml looks as if it lies under the home directory but leads outside, so comparing path
  // text alone would wrongly accept it.
  fs::create_symlink(outside_.Path(), fs::path(home_) / "link");
  const std::string outside_file = outside_.File("x.txt");
  struct Case {
    std::string yaml;
    std::string error;  // "" when it must succeed
  };
  // Keys are accepted in any case (TYPE, Behavior) but values are not (File, Domain, YAML fail),
  // and quoted numbers pass as numbers. A path with dots is judged by where it ends up:
  // sub/../rules.txt stays inside the home, ../escape.yaml does not. An http provider parses even
  // without a url.
  const Case cases[] = {
      {"{type: file, path: a.yaml}", "key 'behavior' missing"},
      {"{behavior: domain, path: a.yaml}", "key 'type' missing"},
      {"{type: file, behavior: Domain, path: a.yaml}", "unsupported behavior type: Domain"},
      {"{type: file, behavior: domain, format: YAML, path: a.yaml}", "unsupported format type: YAML"},
      {"{type: ftp, behavior: domain}", "unsupported vehicle type: ftp"},
      {"{type: File, behavior: domain}", "unsupported vehicle type: File"},
      {"{type: file, behavior: domain, path: " + outside_file + "}",
       "path is not subpath of home directory or SAFE_PATHS: " + outside_file},
      {"{type: file, behavior: domain, path: ../escape.yaml}", "path is not subpath of home directory"},
      {"{type: file, behavior: domain, path: link/x.yaml}", "path is not subpath of home directory"},
      {"{type: http, behavior: ipcidr, url: 'http://x/', path: ../../etc/passwd}",
       "path is not subpath of home directory"},
      {"{type: file, behavior: classical, path: sub/../rules.txt, format: text}", ""},
      {"{type: inline, behavior: domain, format: qvx, payload: [a.com]}", ""},
      {"{type: http, behavior: domain}", ""},
      {"{TYPE: http, Behavior: domain, interval: '600', size-limit: '1024', url: 'http://x/'}", ""},
  };
  for (const auto& c : cases) {
    auto p = Parse(c.yaml);
    if (c.error.empty()) {
      // The streamed message is evaluated only when the expectation fails, so error() is not
      // called on a successful result.
      EXPECT_TRUE(p) << c.yaml << ": " << p.error().Message();
    } else {
      ASSERT_FALSE(p) << c.yaml;
      // Only the beginning is compared, since path errors go on with text that depends on the
      // temporary directory.
      EXPECT_TRUE(p.error().Message().starts_with(c.error)) << c.yaml << ": " << p.error().Message();
    }
  }
}

TEST_F(RuleProviders, PathsOfFileAndHttpProviders) {
  auto file = Parse("{type: file, behavior: domain, path: sets/ads.txt, format: text}");
  ASSERT_TRUE(file);
  // Vehicle and Format are reached through RuleSetProvider, while the parser returns the base
  // type.
  auto* set = dynamic_cast<RuleSetProvider*>(file->get());
  ASSERT_NE(set, nullptr);
  EXPECT_EQ(set->Vehicle()->Path(), home_ + "/sets/ads.txt");
  EXPECT_EQ(set->VehicleType(), constant::provider::VehicleType::kFile);
  EXPECT_EQ(set->Format(), constant::provider::RuleFormat::kTextRule);

  auto http = Parse("{type: http, behavior: ipcidr, url: 'http://127.0.0.1:1/lan.yaml'}");
  ASSERT_TRUE(http);
  auto* hset = dynamic_cast<RuleSetProvider*>(http->get());
  ASSERT_NE(hset, nullptr);
  // Without a path, the download is kept under rules/ in the home directory, in a file named by
  // the hash of the URL.
  EXPECT_EQ(hset->Vehicle()->Path(),
            home_ + "/rules/" + tarvok::common::utils::MakeHash("http://127.0.0.1:1/lan.yaml").String());
  EXPECT_EQ(hset->Vehicle()->Url(), "http://127.0.0.1:1/lan.yaml");
}

TEST_F(RuleProviders, JsonForms) {
  auto inline_p = Parse("{type: inline, behavior: domain, format: qvx, payload: [a.com, '+.b.com']}");
  ASSERT_TRUE(inline_p);
  json::object o = (*inline_p)->ToJSON();
  std::vector<std::string> keys;
  for (const auto& kv : o) keys.emplace_back(kv.key());
  // The order is checked as well as the names: a boost::json object iterates in insertion order,
  // and payload comes last.
  EXPECT_EQ(keys, (std::vector<std::string>{"behavior", "format", "name", "ruleCount", "type", "vehicleType",
                                            "updatedAt", "payload"}));
  EXPECT_EQ(o.at("behavior"), "Domain");
  // An inline provider reports an empty format even though the definition says qvx.
  EXPECT_EQ(o.at("format"), "");
  EXPECT_EQ(o.at("ruleCount"), 2);
  EXPECT_EQ(o.at("type"), "Rule");
  EXPECT_EQ(o.at("vehicleType"), "Inline");
  EXPECT_EQ(o.at("payload"), json::parse(R"(["a.com","+.b.com"])"));
  // Inline entries are in place from construction, so an update time is already set, unlike the
  // http provider below that has loaded nothing.
  EXPECT_NE(o.at("updatedAt"), "0001-01-01T00:00:00Z");

  auto http = Parse("{type: http, behavior: ipcidr, format: text, url: 'http://127.0.0.1:1/x'}");
  ASSERT_TRUE(http);
  json::object h = (*http)->ToJSON();
  EXPECT_FALSE(h.contains("payload"));
  EXPECT_EQ(h.at("format"), "TextRule");
  EXPECT_EQ(h.at("behavior"), "IPCIDR");
  EXPECT_EQ(h.at("vehicleType"), "HTTP");
  EXPECT_EQ(h.at("updatedAt"), "0001-01-01T00:00:00Z");
  EXPECT_EQ(h.at("ruleCount"), 0);
  // 1'500'000'000 ns is one second and a half after the epoch; the fraction is printed without
  // trailing zeros.
  EXPECT_EQ(FormatTime(std::chrono::system_clock::time_point(std::chrono::nanoseconds(1'500'000'000))),
            "1970-01-01T00:00:01.5Z");
}

TEST_F(RuleProviders, FileProviderLoadsAndFollowsItsFile) {
  const std::string path = home_ + "/ads.txt";
  WriteFile(path, "ads.example\n");
  auto p = Parse("{type: file, behavior: domain, format: text, path: ads.txt, payload: [early.example]}");
  ASSERT_TRUE(p);
  constant::Metadata m;
  m.Host = "early.example";
  EXPECT_TRUE((*p)->Match(m, {}));  // the payload answers until the first load
  auto st = Await((*p)->Initial());
  ASSERT_TRUE(st) << st.error().Message();
  EXPECT_EQ((*p)->Count(), 1);
  // Loading replaces the payload entries instead of adding to them, so the early name is gone.
  EXPECT_FALSE((*p)->Match(m, {}));
  m.Host = "ads.example";
  EXPECT_TRUE((*p)->Match(m, {}));
  EXPECT_NE((*p)->UpdatedAt(), std::chrono::system_clock::time_point{});

  ASSERT_TRUE(component::resource::SafeWrite(path, "ads.example\nmore.example\n"));
  // The test asks for no reload here; the count reaches 2 only when the provider notices the
  // changed file by itself, at some later moment, hence the polling.
  ASSERT_TRUE(WaitFor([&] { return (*p)->Count() == 2; }));

  // Content pushed by the control channel replaces the set and the file.
  auto* set = dynamic_cast<RuleSetProvider*>(p->get());
  ASSERT_NE(set, nullptr);
  auto side = Await(set->SideUpdate("x"));
  EXPECT_TRUE(side);  // text: any line is an entry
  // The pushed text has one line, so the count drops from 2 to 1: the update replaces the set and
  // does not merge into it.
  EXPECT_EQ((*p)->Count(), 1);
  (*p)->Close();
}

TEST_F(RuleProviders, FailedLoadKeepsTheSet) {
  const std::string path = home_ + "/set.yaml";
  WriteFile(path, "payload:\n  - a.com\n");
  // No format is given, so the file is read as YAML, which needs the payload header.
  auto p = Parse("{type: file, behavior: domain, path: set.yaml}");
  ASSERT_TRUE(p);
  ASSERT_TRUE(Await((*p)->Initial()));
  auto* set = dynamic_cast<RuleSetProvider*>(p->get());
  auto bad = Await(set->SideUpdate("no header here"));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "file must have a `payload` field");
  constant::Metadata m;
  m.Host = "a.com";
  // The refused update must leave both the old entries and their count in place.
  EXPECT_TRUE((*p)->Match(m, {}));
  EXPECT_EQ((*p)->Count(), 1);
}

// A packed file states its count in 64 bits; the provider's count is an int
// and saturates instead of wrapping round.
TEST_F(RuleProviders, PackedCountsBeyondIntSaturate) {
  struct Case {
    // The count written into the packed header. The body holds one name in each case, so 77 also
    // shows that the header's number is reported, not the number of names.
    int64_t header;
    int want;
  } cases[] = {
      {77, 77},
      {(int64_t{1} << 32) + 5, std::numeric_limits<int>::max()},
      {-(int64_t{1} << 33), std::numeric_limits<int>::min()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.header);
    WriteFile(home_ + "/set.qvx", testing::Qvx(0, c.header, testing::DomainBody({"a.com"})));
    auto p = Parse("{type: file, behavior: domain, format: qvx, path: set.qvx}");
    ASSERT_TRUE(p);
    auto st = Await((*p)->Initial());
    ASSERT_TRUE(st) << st.error().Message();
    EXPECT_EQ((*p)->Count(), c.want);
    (*p)->Close();
  }
}

// The dispatcher's provider table as the rule sees it.
class FakeTunnel final : public constant::provider::Tunnel {
 public:
  std::shared_ptr<const constant::provider::ProxyProviderMap> Providers() const override { return {}; }
  // Returns whatever table the test has put in rules at that moment, so assigning a new map plays
  // the part of a configuration reload.
  std::shared_ptr<const constant::provider::RuleProviderMap> RuleProviders() const override { return rules; }
  constant::provider::RuleUpdateCallbacks& RuleUpdateCallback() override { return callbacks; }
  std::shared_ptr<constant::Proxy> FindProxy(std::string_view) const override { return nullptr; }
  void CloseConnectionsThrough(std::string_view) override {}
  std::shared_ptr<const constant::provider::RuleProviderMap> rules;
  constant::provider::RuleUpdateCallbacks callbacks;
};

TEST(RuleSet, MatchesThroughTheCurrentTable) {
  auto tunnel = std::make_shared<FakeTunnel>();
  auto old = constant::provider::ProviderTunnel();
  constant::provider::SetProviderTunnel(tunnel);
  constant::provider::RuleProviderMap table;
  table["lan"] = NewInlineProvider("lan", RuleBehavior::kIPCIDR, {"192.168.0.0/16"}, nullptr);
  table["ads"] = NewInlineProvider("ads", RuleBehavior::kDomain, {"+.ads.example"}, nullptr);
  tunnel->rules = std::make_shared<const constant::provider::RuleProviderMap>(table);

  auto src = NewRuleSet("lan", "DIRECT", true, true);
  EXPECT_EQ(src->RuleType(), constant::RuleType::kRuleSet);
  EXPECT_EQ(src->Payload(), "lan");
  EXPECT_EQ(src->ProviderNames(), std::vector<std::string>{"lan"});
  constant::Metadata m;
  m.SrcIP = lib::netip::MustParseAddr("192.168.1.20");
  m.SrcPort = 5555;
  m.DstIP = lib::netip::MustParseAddr("8.8.8.8");
  m.DstPort = 443;
  int resolved = 0;
  // Counts the requests to resolve; the second member, the process look-up, is left null.
  constant::RuleMatchHelper helper{[&] { ++resolved; }, nullptr};
  auto r = src->Match(m, helper);
  EXPECT_TRUE(r.matched);
  EXPECT_EQ(r.adapter, "DIRECT");
  EXPECT_EQ(m.DstIP, lib::netip::MustParseAddr("8.8.8.8"));  // swapped back
  EXPECT_EQ(m.DstPort, 443);
  EXPECT_EQ(m.SrcIP, lib::netip::MustParseAddr("192.168.1.20"));
  EXPECT_EQ(resolved, 0);
  EXPECT_FALSE(NewRuleSet("lan", "DIRECT", false, false)->Match(m, helper).matched);
  // The ipcidr strategy calls the resolver before its look-up even when a destination address is
  // already present, so one request is counted although nothing matches.
  EXPECT_EQ(resolved, 1);

  // no-resolve: a destination known only by name does not match.
  constant::Metadata named;
  named.Host = "lan.example";
  // Writes the address into the same record that is being matched, as a resolver would.
  constant::RuleMatchHelper resolver{[&] { named.DstIP = lib::netip::MustParseAddr("192.168.9.9"); }, nullptr};
  // Must run before the next check, which leaves DstIP filled in; after that the no-resolve rule
  // would match too.
  EXPECT_FALSE(NewRuleSet("lan", "DIRECT", false, true)->Match(named, resolver).matched);
  EXPECT_TRUE(NewRuleSet("lan", "DIRECT", false, false)->Match(named, resolver).matched);

  auto ads = NewRuleSet("ads", "REJECT", false, true);
  EXPECT_TRUE(ads->MatchDomain("x.ads.example"));
  EXPECT_FALSE(ads->MatchDomain("ads.example.org"));
  EXPECT_TRUE(NewRuleSet("lan", "", false, true)->MatchIp(lib::netip::MustParseAddr("::ffff:192.168.3.3")));
  EXPECT_FALSE(NewRuleSet("missing", "DIRECT", false, false)->Match(m, {}).matched);

  // A later table without the provider: the same rule stops matching.
  tunnel->rules = std::make_shared<const constant::provider::RuleProviderMap>();
  // ads was built before the table changed, so this fails if a rule holds on to the provider it
  // once found.
  EXPECT_FALSE(ads->MatchDomain("x.ads.example"));
  constant::provider::SetProviderTunnel(old);
}

TEST(RuleSet, ParserBuildsItWithItsParameters) {
  auto r = rules::ParseRule("RULE-SET", "lan", "DIRECT", {"src"}, nullptr);
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)->RuleType(), constant::RuleType::kRuleSet);
  EXPECT_EQ((*r)->Adapter(), "DIRECT");
  EXPECT_EQ((*r)->ProviderNames(), std::vector<std::string>{"lan"});
  // An empty payload leaves no provider name to look up, so the parser refuses it.
  auto missing = rules::ParseRule("RULE-SET", "", "DIRECT", {}, nullptr);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(), "missing subsequent parameters: RULE-SET");
}

}  // namespace
}  // namespace tarvok::rules::provider

/*
 * Pins down how YAML text turns into a RawConfig and how a RawConfig turns into JSON. The decode
 * tests pass short documents to UnmarshalRawConfig and compare single fields with
 * DefaultRawConfig, with fixed values or with exact error texts. Two tests read defaults.json and
 * config.yaml from the directory named by TARVOK_CONFIG_TESTDATA. The geodata default is state
 * that outlives a single call, so the test that changes it has to put it back for the others.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "common/structure/json.h"
#include "config/raw_config.h"

namespace tarvok::config {
namespace {

namespace json = boost::json;
namespace structure = common::structure;

std::string ReadFile(const std::string& path) {
  // A file that cannot be opened gives an empty string and no error, so a wrong test data path
  // shows up later as a failed comparison.
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TEST(UnmarshalRawConfig, EmptyDocumentGivesTheDefaults) {
  // No bytes, a comment alone and a bare document marker all count as empty and must not be decode
  // errors.
  for (std::string_view text : {"", "# nothing\n", "---\n"}) {
    auto raw = UnmarshalRawConfig(text);
    ASSERT_TRUE(raw) << raw.error().Message();
    EXPECT_EQ(*raw, DefaultRawConfig());
  }
}

TEST(UnmarshalRawConfig, SectionsMergeOverDefaultsAndListsReplace) {
  auto raw = UnmarshalRawConfig(
      "dns: {enable: true}\n"
      "lan-allowed-ips: [10.0.0.0/8]\n"
      "tun: {nameserver: x, stack: system}\n"
      "unknown-top-level: {a: 1}\n");
  ASSERT_TRUE(raw) << raw.error().Message();
  RawConfig def = DefaultRawConfig();
  EXPECT_TRUE(raw->DNS.Enable);
  // The document sets only enable under dns, so the other dns fields must still hold their
  // defaults.
  EXPECT_EQ(raw->DNS.NameServer, def.DNS.NameServer);
  EXPECT_EQ(raw->DNS.NameServer.size(), 2u);
  EXPECT_EQ(raw->DNS.DefaultNameserver.size(), 4u);
  EXPECT_EQ(raw->DNS.EnhancedMode, constant::DNSMode::kDNSRedirHost);
  EXPECT_EQ(raw->DNS.FakeIPRange, "198.18.0.1/16");
  EXPECT_EQ(raw->LanAllowedIPs, std::vector<netip::Prefix>{netip::MustParsePrefix("10.0.0.0/8")});
  EXPECT_EQ(raw->Tun.Stack, constant::TUNStack::kTunSystem);
  EXPECT_EQ(raw->Tun.DNSHijack, def.Tun.DNSHijack);

  // A list from the document takes the place of the default one: a single server is left, not the
  // two defaults plus one.
  auto one = UnmarshalRawConfig("dns:\n  nameserver: [223.5.5.5]\n");
  ASSERT_TRUE(one);
  EXPECT_EQ(one->DNS.NameServer, std::vector<std::string>{"223.5.5.5"});
  EXPECT_EQ(one->DNS.Fallback, std::nullopt);
}

TEST(UnmarshalRawConfig, EnumerationTextsInAnyCaseAndTheirErrors) {
  struct Case {
    std::string doc;
    std::string error;  // empty: decodes
  };
  const Case cases[] = {
      {"mode: Global", ""},
      {"mode: GLOBAL", ""},
      {"mode: foo", "invalid mode"},
      {"log-level: Warning", ""},
      {"log-level: verbose", "invalid log-level"},
      {"tun: {stack: SYSTEM}", ""},
      {"tun: {stack: lwip}", "invalid tun stack"},
      {"dns: {enhanced-mode: Fake-IP}", ""},
      {"dns: {enhanced-mode: hosts}", "invalid mode"},
      {"dns: {fake-ip-filter-mode: WHITELIST}", ""},
      {"dns: {fake-ip-filter-mode: greylist}", "invalid mode"},
      {"find-process-mode: Off", ""},
      {"find-process-mode: sometimes", "invalid find process mode"},
  };
  for (const auto& c : cases) {
    auto raw = UnmarshalRawConfig(c.doc);
    if (c.error.empty()) {
      EXPECT_TRUE(raw) << c.doc << ": " << raw.error().Message();
    } else {
      ASSERT_FALSE(raw) << c.doc;
      EXPECT_EQ(raw.error().Message(), c.error) << c.doc;
    }
  }
  // That a text decodes does not show which value it chose, so the values of some mixed-case texts
  // are read back here.
  auto global = UnmarshalRawConfig("mode: GLOBAL\nlog-level: Warning\ntun: {stack: SYSTEM}\n");
  ASSERT_TRUE(global);
  EXPECT_EQ(global->Mode, TunnelMode::kGlobal);
  EXPECT_EQ(global->LogLevel, log::LogLevel::kWarning);
}

TEST(UnmarshalRawConfig, WrongValueFormsFailTheDecode) {
  // The large numbers sit just outside a width: 4294967296 is 2^32, 65536 is 2^16 and
  // 9223372036854775808 is 2^63, one past the largest signed 64-bit value.
  const char* docs[] = {
      "port: seven",
      "lan-allowed-ips: [10.0.0.0/33]",
      "rules: DOMAIN,a,DIRECT",
      "dns: [1, 2]",
      "proxies: {a: 1}",
      "mixed-port: [",
      // Values outside their field's width are refused, not wrapped.
      "tun: {mtu: 4294967296}",
      "tun: {mtu: -1}",
      "tun: {exclude-src-port: [65536]}",
      "dns: {ipv6-timeout: -5}",
      "port: 9223372036854775808",
  };
  for (const char* doc : docs) EXPECT_FALSE(UnmarshalRawConfig(doc)) << doc;
}

TEST(UnmarshalRawConfig, GeodataModeDefaultFollowsTheAppliedMode) {
  SetGeodataModeDefault(true);
  auto raw = UnmarshalRawConfig("mode: rule\n");
  // Put back before the assertions, because a failing ASSERT_TRUE leaves the test at once and
  // later tests would then see the changed default.
  SetGeodataModeDefault(false);
  ASSERT_TRUE(raw);
  EXPECT_TRUE(raw->GeodataMode);
  EXPECT_FALSE(DefaultRawConfig().GeodataMode);
}

TEST(RawConfigJson, DefaultsMatchTheGoldenForm) {
  std::string want = ReadFile(TARVOK_CONFIG_TESTDATA "/defaults.json");
  while (!want.empty() && want.back() == '\n') want.pop_back();
  json::value got = RawConfigJson(DefaultRawConfig());
  EXPECT_EQ(structure::WriteJsonText(got), want);
  const json::object& obj = got.as_object();
  // The document key is rules but the JSON key is rule. An empty list is written as an empty array
  // here, while skip-auth-prefixes comes out as null by default.
  EXPECT_TRUE(obj.at("rule").as_array().empty());
  EXPECT_FALSE(obj.contains("rules"));
  EXPECT_TRUE(obj.at("tun").as_object().at("AutoDetectInterface").as_bool());
  EXPECT_TRUE(obj.at("experimental").as_object().contains("QUICDisableECN"));
  EXPECT_TRUE(obj.at("skip-auth-prefixes").is_null());
}

TEST(RawConfigJson, FixtureDecodesAndRedactsItsSecrets) {
  auto raw = UnmarshalRawConfig(ReadFile(TARVOK_CONFIG_TESTDATA "/config.yaml"));
  ASSERT_TRUE(raw) << raw.error().Message();
  EXPECT_EQ(raw->Proxy.size(), 300u);
  EXPECT_EQ(raw->Mode, TunnelMode::kRule);
  EXPECT_EQ(raw->FindProcessMode, FindProcessMode::kAlways);
  EXPECT_EQ(raw->DNS.EnhancedMode, constant::DNSMode::kDNSFakeIP);
  ASSERT_TRUE(raw->DNS.NameServerPolicy);
  EXPECT_EQ(raw->DNS.NameServerPolicy->begin()->first, "+.corp.test");
  EXPECT_EQ(raw->Tun.Stack, constant::TUNStack::kTunMixed);
  EXPECT_TRUE(raw->Tun.AutoRoute);  // default kept inside a given section
  ASSERT_TRUE(raw->Tunnels);
  EXPECT_EQ(raw->Tunnels->at(0).Proxy, "proxy-0");
  EXPECT_EQ(raw->Sniffer.Sniff.at("HTTP").OverrideDest, std::optional<bool>(true));
  // Unset stays apart from false, so a protocol without a setting of its own can be told from one
  // that turns the override off.
  EXPECT_EQ(raw->Sniffer.Sniff.at("TLS").OverrideDest, std::nullopt);
  // Merge keys: a vmess entry takes tls and the ws options from the anchors.
  const json::object& vmess = raw->Proxy[1];
  EXPECT_TRUE(vmess.at("tls").as_bool());
  EXPECT_EQ(vmess.at("network").as_string(), "ws");

  std::string full = structure::WriteJsonText(RawConfigJson(*raw));
  std::string shown = structure::WriteJsonText(RedactedRawConfigJson(*raw));
  for (std::string_view secret :
       {"controller-secret", "alice-password", "tuic-password", "00000000-0000-0000-0000-000000000001",
        "/etc/ssl/core.key"}) {
    // The secret must first be found in the full text; without that, its absence from the redacted
    // text would prove nothing.
    EXPECT_NE(full.find(secret), std::string::npos) << secret;
    EXPECT_EQ(shown.find(secret), std::string::npos) << secret;
  }
  EXPECT_NE(shown.find(R"("secret":"******")"), std::string::npos);
  EXPECT_NE(shown.find(R"("mixed-port":7890)"), std::string::npos);
}

}  // namespace
}  // namespace tarvok::config

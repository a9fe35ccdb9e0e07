#include <gtest/gtest.h>

#include "component/dialer/options.h"
#include "config/builders.h"
#include "config/config.h"
#include "tunnel/tunnel.h"

namespace tarvok::config {
namespace {

RawConfig FromYaml(std::string_view text) {
  auto raw = UnmarshalRawConfig(text);
  EXPECT_TRUE(raw) << raw.error().Message();
  return raw ? *raw : DefaultRawConfig();
}

TEST(ParseRawConfig, DefaultsParse) {
  RawConfig raw = DefaultRawConfig();
  auto cfg = ParseRawConfig(raw);
  ASSERT_TRUE(cfg) << cfg.error().Message();
  EXPECT_TRUE((*cfg)->Proxies.contains("DIRECT"));
  EXPECT_EQ((*cfg)->General.Tun.Inet4Address.front().String(), "198.18.0.1/30");
  EXPECT_FALSE((*cfg)->General.Sniffing);
  EXPECT_TRUE((*cfg)->General.Authentication.empty());
  EXPECT_EQ((*cfg)->General.TuicServer.MaxIdleTime, 15000);
}

// The builders see the parse's own settings; the running engine's stay as
// they are, whether the parse fails or not.
TEST(ParseRawConfig, AFailingParseChangesNothingProcessWide) {
  tunnel::SetMode(tunnel::TunnelMode::kDirect);
  component::dialer::GlobalInterfaceName().Store("eth-running");

  SectionBuilders builders = DefaultSectionBuilders();
  std::vector<std::string> seen;
  auto inner = builders.ParseRule;
  builders.ParseRule = [&seen, inner](std::string_view type, std::string_view payload,
                                      std::string_view target, const std::vector<std::string>& params,
                                      std::shared_ptr<const SubRuleTable> subs) {
    const General* g = ParsingGeneral();
    seen.push_back(g ? g->Interface + "/" + std::string(String(g->Mode)) : "none");
    return inner(type, payload, target, params, subs);
  };
  RawConfig raw = FromYaml(
      "mode: global\n"
      "interface-name: eth-new\n"
      "rules: ['DOMAIN,a.example,DIRECT', 'DOMAIN,b.example,nowhere']\n");
  auto cfg = ParseRawConfig(raw, builders);
  ASSERT_FALSE(cfg);
  EXPECT_EQ(cfg.error().Message(), "rules[1] [DOMAIN,b.example,nowhere] error: proxy [nowhere] not found");
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.front(), "eth-new/global");
  EXPECT_EQ(ParsingGeneral(), nullptr);
  EXPECT_EQ(tunnel::Mode(), tunnel::TunnelMode::kDirect);
  EXPECT_EQ(component::dialer::GlobalInterfaceName().Load(), "eth-running");
  tunnel::SetMode(tunnel::TunnelMode::kRule);
  component::dialer::GlobalInterfaceName().Store("");
}

TEST(ParseRawConfig, SmallSectionsAndTheirErrors) {
  struct Bad {
    std::string yaml;
    std::string error;
  };
  const Bad bad[] = {
      {"tunnels: ['tcp,127.0.0.1:1,127.0.0.1:2,nowhere']", "tunnel proxy nowhere not found"},
      {"external-ui-name: ../x", "external UI name is not local: ../x"},
      {"external-ui: /etc", "path is not subpath of home directory or SAFE_PATHS: /etc"},
      {"ipv6: true\ndns: {fake-ip-range6: '10.0.0.0/8'}", ""},
  };
  for (const auto& b : bad) {
    RawConfig raw = FromYaml(b.yaml);
    auto cfg = ParseRawConfig(raw);
    if (b.error.empty()) continue;
    ASSERT_FALSE(cfg) << b.yaml;
    EXPECT_TRUE(cfg.error().Message().starts_with(b.error)) << cfg.error().Message();
  }
  // Without IPv6 the IPv6 fake range is cleared before it is checked.
  RawConfig v6off = FromYaml("ipv6: false\ndns: {fake-ip-range6: '10.0.0.0/8'}\n");
  auto ok = ParseRawConfig(v6off);
  ASSERT_TRUE(ok) << ok.error().Message();
  EXPECT_TRUE((*ok)->General.Tun.Inet6Address.empty());

  RawConfig users = FromYaml("authentication: ['a:b:c', 'nocolon']\ntunnels: ['tcp,127.0.0.1:1,127.0.0.1:2,DIRECT']\n");
  auto u = ParseRawConfig(users);
  ASSERT_TRUE(u) << u.error().Message();
  ASSERT_EQ((*u)->Users.size(), 1u);
  EXPECT_EQ((*u)->Users[0].user, "a");
  EXPECT_EQ((*u)->Users[0].pass, "b:c");
  EXPECT_EQ((*u)->Tunnels.size(), 1u);
  EXPECT_EQ(detail::NormalizeLoader("memc"), "memconservative");
  EXPECT_EQ(detail::NormalizeMatcher("hybrid"), "mph");
  EXPECT_EQ(detail::NormalizeMatcher("x"), "succinct");
}

}  // namespace
}  // namespace tarvok::config

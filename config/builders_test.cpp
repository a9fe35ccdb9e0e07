/*
 * Feeds small YAML configurations through UnmarshalRawConfig and ParseProxies with the real
 * builders, then inspects the resulting tables or the error text. This covers the joint work of
 * section parser, proxy parser, group parser and providers, which tests with their own builders
 * would not reach.
 */
#include "config/builders.h"

#include <gtest/gtest.h>

#include "adapter/outboundgroup/groupbase.h"
#include "adapter/outboundgroup/option.h"
#include "config/raw_config.h"
#include "config/sections.h"

namespace tarvok::config {
namespace {

// Lists a group's member names in order. A proxy that is no group is reported and gives an empty
// list; EXPECT is used because ASSERT cannot return from a function with a result.
std::vector<std::string> MembersOf(const std::shared_ptr<constant::Proxy>& p) {
  auto g = std::dynamic_pointer_cast<adapter::outboundgroup::GroupBase>(p->Adapter());
  EXPECT_TRUE(g) << p->Name() << " is no group";
  std::vector<std::string> out;
  if (!g) return out;
  const auto members = g->GetProxies(false);
  for (const auto& m : *members) out.push_back(m->Name());
  return out;
}

TEST(DefaultSectionBuilders, ProxiesGroupsAndGlobal) {
  auto raw = UnmarshalRawConfig(R"(
proxies:
  - {name: out-a, type: direct}
  - {name: out-b, type: direct, interface_name: lo}
  - {name: blocked, type: reject}
proxy-groups:
  - {name: auto, type: url-test, proxies: [out-a, out-b], tolerance: 50}
  - {name: pick, type: select, proxies: [auto, out-b, DIRECT]}
  - {name: chain, type: relay, proxies: [out-a, out-b]}
)");
  ASSERT_TRUE(raw) << raw.error().Message();
  auto section = ParseProxies(*raw, DefaultSectionBuilders());
  ASSERT_TRUE(section) << section.error().Message();
  const auto& proxies = section->Proxies;
  // Built-ins, configured proxies, groups and GLOBAL share one table, so a group may name any kind
  // as its member, as "pick" does with "auto" and "DIRECT".
  for (const char* n : {"DIRECT", "REJECT", "out-a", "out-b", "blocked", "auto", "pick", "chain",
                        "GLOBAL"}) {
    EXPECT_TRUE(proxies.contains(n)) << n;
  }
  EXPECT_EQ(proxies.at("auto")->Type(), constant::AdapterType::kURLTest);
  EXPECT_EQ(proxies.at("GLOBAL")->Type(), constant::AdapterType::kSelector);
  EXPECT_EQ(MembersOf(proxies.at("pick")), (std::vector<std::string>{"auto", "out-b", "DIRECT"}));
  EXPECT_TRUE(section->Providers.contains("pick")) << "the group's own provider";
  // The order matters too: built-ins first, then the configured proxies, then the groups. GLOBAL
  // does not list itself.
  EXPECT_EQ(MembersOf(proxies.at("GLOBAL")),
            (std::vector<std::string>{"DIRECT", "REJECT", "out-a", "out-b", "blocked", "auto",
                                      "pick", "chain"}));
  // The cast starts from the general adapter pointer, so it shows that the interface for choosing
  // a member can be reached from what the table stores.
  auto* select = dynamic_cast<adapter::outboundgroup::SelectAble*>(
      proxies.at("pick")->Adapter().get());
  EXPECT_NE(select, nullptr);
}

TEST(DefaultSectionBuilders, GroupErrorsCarryTheIndex) {
  auto raw = UnmarshalRawConfig(R"(
proxies:
  - {name: out-a, type: direct}
proxy-groups:
  - {name: bad, type: select, proxies: [out-a], filter: "(oops"}
)");
  ASSERT_TRUE(raw) << raw.error().Message();
  auto section = ParseProxies(*raw, DefaultSectionBuilders());
  ASSERT_FALSE(section);
  // Only the start is compared, because the rest comes from the regex engine. "(oops" has an
  // unclosed parenthesis, and the index 0 is the group's position in its list.
  EXPECT_TRUE(section.error().Message().starts_with("proxy group[0]: bad: invalid filter regex: "))
      << section.error().Message();
  auto unknown = UnmarshalRawConfig("proxies:\n  - {name: x, type: nonesuch}\n");
  auto refused = ParseProxies(*unknown, DefaultSectionBuilders());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(), "proxy 0: unsupport proxy type: nonesuch");
  // A complete vmess entry with websocket options must load, in contrast to the unknown type
  // above.
  auto vmess = UnmarshalRawConfig(
      "proxies:\n  - {name: v, type: vmess, server: 127.0.0.1, port: 443, alterId: 0, cipher: auto,\n"
      "     uuid: b831381d-6324-4d53-ad4f-8cda48b30811, network: ws, ws-opts: {path: /v}}\n");
  ASSERT_TRUE(vmess) << vmess.error().Message();
  auto loaded = ParseProxies(*vmess, DefaultSectionBuilders());
  ASSERT_TRUE(loaded) << loaded.error().Message();
}

}  // namespace
}  // namespace tarvok::config

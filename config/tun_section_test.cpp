/*
 * Checks that the raw tun section and the inbound's TUN record stay in step. The first test
 * compares the key names that both types declare, gathered from their field tags through record
 * reflection. The second sends a YAML document through the parser and ParseTun and compares both
 * results as JSON. Both tests first remove the keys that are meant to differ, so a field added to
 * one type alone makes the key comparison fail.
 */
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <string_view>

#include "common/structure/json.h"
#include "common/structure/record.h"
#include "config/dns_section.h"
#include "config/raw_config.h"
#include "config/tun_section.h"

namespace tarvok::config {
namespace {

namespace structure = common::structure;

// The key a tag gives for tag_key: its own part when it has one, else the
// bare part.
std::string KeyOf(std::string_view tags, std::string_view tag_key) {
  // Remembers the part without a colon while the scan goes on, since a part for tag_key may still
  // follow and takes precedence. With tags "mtu json:MTU,omitempty", "json" gives "MTU" and "yaml"
  // gives "mtu".
  std::string bare;
  size_t pos = 0;
  // The last part sets end to tags.size(), so pos becomes size + 1 and the loop stops. Empty tags
  // take one pass and give an empty key.
  while (pos <= tags.size()) {
    size_t end = tags.find(' ', pos);
    if (end == std::string_view::npos) end = tags.size();
    std::string_view part = tags.substr(pos, end - pos);
    std::string_view value = part;
    if (auto colon = part.find(':'); colon != std::string_view::npos) {
      // A part meant for another tag key is skipped and leaves bare untouched.
      if (part.substr(0, colon) != tag_key) {
        pos = end + 1;
        continue;
      }
      value = part.substr(colon + 1);
      // Cuts options after the first comma; without a comma, find returns npos and the whole value
      // is kept.
      return std::string(value.substr(0, value.find(',')));
    }
    bare = std::string(value.substr(0, value.find(',')));
    pos = end + 1;
  }
  return bare;
}

// Flattens embedded records by recursion, so their keys appear beside the outer record's own, and
// a key's place in the type hierarchy does not affect the comparison. As out is a set, a key
// declared twice counts once.
void CollectKeys(const structure::RecordInfo& info, std::string_view tag_key,
                 std::set<std::string>& out) {
  for (const auto& f : info.fields) {
    if (f.embedded) {
      CollectKeys(f.ops->record(), tag_key, out);
    } else {
      out.insert(KeyOf(f.tags, tag_key));
    }
  }
}

template <structure::Record T>
std::set<std::string> Keys(std::string_view tag_key) {
  std::set<std::string> out;
  CollectKeys(structure::RecordOf<T>(), tag_key, out);
  return out;
}

// The section and the inbound's record read the same keys, except the
// derived IPv4 address; only the interface switch is written differently.
TEST(TunRecords, SectionAndInboundRecordHaveTheSameKeys) {
  // Under "yaml" both types spell the interface switch alike, so the derived address is the one
  // key to remove.
  auto section = Keys<RawTun>("yaml");
  auto record = Keys<listener::config::Tun>("yaml");
  // erase returns the number of keys removed, so expecting 1 also proves that the key was
  // declared.
  EXPECT_EQ(record.erase("inet4-address"), 1u);
  EXPECT_EQ(section, record);

  auto section_json = Keys<RawTun>("json");
  auto record_json = Keys<listener::config::Tun>("json");
  record_json.erase("inet4-address");
  // In JSON the section writes AutoDetectInterface and the record auto-detect-interface; each
  // spelling is removed from its own side before comparing.
  EXPECT_EQ(section_json.erase("AutoDetectInterface"), 1u);
  EXPECT_EQ(record_json.erase("auto-detect-interface"), 1u);
  EXPECT_EQ(section_json, record_json);
}

// Every key set in the section reaches the parsed record.
TEST(TunRecords, ParseTunCarriesEveryKey) {
  auto raw = UnmarshalRawConfig(
      "tun:\n"
      "  enable: true\n"
      "  device: utun9\n"
      "  stack: system\n"
      "  dns-hijack: [any:53]\n"
      "  auto-route: false\n"
      "  auto-detect-interface: false\n"
      "  mtu: 1400\n"
      "  gso: true\n"
      "  gso-max-size: 65536\n"
      "  inet6-address: [fd00::1/126]\n"
      "  iproute2-table-index: 2022\n"
      "  iproute2-rule-index: 9000\n"
      "  auto-redirect: true\n"
      "  auto-redirect-input-mark: 1\n"
      "  auto-redirect-output-mark: 2\n"
      "  loopback-address: [10.7.0.1]\n"
      "  strict-route: true\n"
      "  route-address: [10.0.0.0/8]\n"
      "  route-address-set: [a]\n"
      "  route-exclude-address: [192.168.0.0/16]\n"
      "  route-exclude-address-set: [b]\n"
      "  include-interface: [en0]\n"
      "  exclude-interface: [en1]\n"
      "  include-uid: [1]\n"
      "  include-uid-range: ['1:2']\n"
      "  exclude-uid: [3]\n"
      "  exclude-uid-range: ['3:4']\n"
      "  exclude-src-port: [5]\n"
      "  exclude-src-port-range: ['5:6']\n"
      "  exclude-dst-port: [7]\n"
      "  exclude-dst-port-range: ['7:8']\n"
      "  include-android-user: [0]\n"
      "  include-package: [p]\n"
      "  exclude-package: [q]\n"
      "  endpoint-independent-nat: true\n"
      "  udp-timeout: 30\n"
      "  disable-icmp-forwarding: true\n"
      "  file-descriptor: 3\n"
      "  inet4-route-address: [10.1.0.0/16]\n"
      "  inet6-route-address: ['fd01::/64']\n"
      "  inet4-route-exclude-address: [10.2.0.0/16]\n"
      "  inet6-route-exclude-address: ['fd02::/64']\n"
      "  recvmsgx: false\n"
      "  sendmsgx: true\n");
  // Stops here on a parse error, because the lines below dereference raw.
  ASSERT_TRUE(raw) << raw.error().Message();
  // A default DNS has no valid fake-IP range, which sends ParseTun to its fallback address.
  auto tun = ParseTun(raw->Tun, DNS{});
  auto parsed = structure::ToJson(tun).as_object();
  auto section = structure::ToJson(raw->Tun).as_object();
  EXPECT_EQ(parsed.erase("inet4-address"), 1u);
  EXPECT_EQ(parsed.erase("auto-detect-interface"), 1u);
  EXPECT_EQ(section.erase("AutoDetectInterface"), 1u);
  EXPECT_EQ(parsed, section);
  // The switch was removed from both objects above, so the comparison does not cover it and it is
  // checked directly.
  EXPECT_FALSE(tun.AutoDetectInterface);
  // Equality alone would also hold if the YAML reader had dropped a key from both sides; these
  // literal values tie the result to the document.
  EXPECT_EQ(tun.Device, "utun9");
  EXPECT_EQ(tun.ExcludeDstPortRange, std::vector<std::string>{"7:8"});
  EXPECT_FALSE(tun.RecvMsgX);
  // Without a fake-IP range the device takes the default address.
  ASSERT_EQ(tun.Inet4Address.size(), 1u);
  EXPECT_EQ(tun.Inet4Address[0].String(), "198.18.0.1/30");
}

}  // namespace
}  // namespace tarvok::config

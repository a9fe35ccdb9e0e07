/*
 * Pins the texts of the constant enums, which configuration files and published JSON depend on.
 * ExpectTexts walks a list of expected names in enum order and then tries values outside it; each
 * enum's test calls it with that enum's fallback. The parsing tests add accepted spellings,
 * refused spellings and the exact error message, and check that a refused text leaves the target
 * as it was. The tests share no state and can run in any order.
 */
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "constant/adapters.h"
#include "constant/dns.h"
#include "constant/inbound.h"
#include "constant/network.h"
#include "constant/rule.h"
#include "constant/tun.h"
#include "constant/version.h"

namespace tarvok::constant {
namespace {

// Checks String of every value 0..texts.size()-1 and of two values outside the
// table (one past the end and -1), which must print the fallback.
template <typename E>
void ExpectTexts(const std::vector<std::string>& texts, const std::string& fallback) {
  // The list position is cast to the enum, so a name moved to another place in either the list or
  // the table fails with its value number.
  for (size_t i = 0; i < texts.size(); ++i) {
    EXPECT_EQ(String(static_cast<E>(i)), texts[i]) << "value " << i;
  }
  // With the four DNSMode texts this is value 4, the first without a name. The -1 below covers the
  // negative side, which an upper bound check alone would miss.
  EXPECT_EQ(String(static_cast<E>(texts.size())), fallback);
  EXPECT_EQ(String(static_cast<E>(-1)), fallback);
}

TEST(NetWork, TextAndJSON) {
  EXPECT_EQ(String(NetWork::kTCP), "tcp");
  EXPECT_EQ(String(NetWork::kUDP), "udp");
  EXPECT_EQ(String(NetWork::kAllNet), "all");
  EXPECT_EQ(String(NetWork::kInvalidNet), "invalid");
  // A number with no enumerator must take the same path as kInvalidNet instead of returning
  // nothing.
  EXPECT_EQ(String(static_cast<NetWork>(3)), "invalid");
  EXPECT_EQ(MarshalJSON(NetWork::kAllNet), "\"all\"");
  EXPECT_EQ(MarshalJSON(static_cast<NetWork>(3)), "\"invalid\"");
  // Formatting goes through the same text as String, so log lines and JSON agree.
  EXPECT_EQ(fmt::format("{}", NetWork::kUDP), "udp");
}

TEST(InboundType, TextParseAndJSON) {
  // Each row holds the printed text and the name ParseType accepts. Rows stand in enum order,
  // because the loop takes the row number as the expected value.
  const std::vector<std::pair<std::string, std::string>> table = {
      {"HTTP", "HTTP"},          {"HTTPS", "HTTPS"},         {"Socks4", "SOCKS4"},
      {"Socks5", "SOCKS5"},      {"ShadowSocks", "SHADOWSOCKS"}, {"Vmess", "VMESS"},
      {"Vless", "VLESS"},        {"Redir", "REDIR"},         {"TProxy", "TPROXY"},
      {"Trojan", "TROJAN"},      {"Tunnel", "TUNNEL"},       {"Tun", "TUN"},
      {"Tuic", "TUIC"},          {"Hysteria2", "HYSTERIA2"}, {"AnyTLS", "ANYTLS"},
      {"Mieru", "MIERU"},        {"Inner", "INNER"},
  };
  std::vector<std::string> texts;
  for (size_t i = 0; i < table.size(); ++i) {
    const auto& [text, parse] = table[i];
    texts.push_back(text);
    auto parsed = ParseType(parse);
    // An assertion that ends the test, since the next lines dereference the result.
    ASSERT_TRUE(parsed) << parse;
    EXPECT_EQ(*parsed, static_cast<Type>(i));
    EXPECT_EQ(MarshalJSON(*parsed), "\"" + text + "\"");
  }
  ExpectTexts<Type>(texts, "Unknown");
  // An unnamed value still yields a quoted JSON string, not null or a number.
  EXPECT_EQ(MarshalJSON(static_cast<Type>(99)), "\"Unknown\"");

  // Only the upper-case names parse, without trimming.
  for (std::string bad : {"Socks5", "socks5", " SOCKS5", "SOCKS5 ", "", "UNKNOWN", "Inner"}) {
    // Printed names such as "Socks5" and "Inner" are refused too, so String output cannot in
    // general be fed back into ParseType; only "HTTP" and "HTTPS" are spelled alike in both.
    auto parsed = ParseType(bad);
    ASSERT_FALSE(parsed) << bad;
    // The message repeats the text exactly, blanks included; for the empty text it ends right
    // after the colon and space.
    EXPECT_EQ(parsed.error().Message(), "unknown type: " + bad);
  }
  // Parsing and printing change the spelling: the upper-case name comes back in mixed case.
  EXPECT_EQ(String(*ParseType("SOCKS5")), "Socks5");
}

TEST(AdapterType, Text) {
  ExpectTexts<AdapterType>(
      {"Direct", "Reject", "RejectDrop", "Compatible", "Pass", "Dns", "Relay", "Selector",
       "Fallback", "URLTest", "LoadBalance", "Shadowsocks", "ShadowsocksR", "Snell", "Socks5",
       "Http", "Vmess", "Vless", "Trojan", "Hysteria", "Hysteria2", "WireGuard", "Tuic", "Ssh",
       "Mieru", "AnyTLS"},
      "Unknown");
}

TEST(RuleType, Text) {
  ExpectTexts<RuleType>(
      {"Domain",      "DomainSuffix", "DomainKeyword",    "DomainRegex",      "DomainWildcard",
       "GeoSite",     "GeoIP",        "SrcGeoIP",         "IPASN",            "SrcIPASN",
       "IPCIDR",      "SrcIPCIDR",    "IPSuffix",         "SrcIPSuffix",      "SrcPort",
       "DstPort",     "InPort",       "DSCP",             "InUser",           "InName",
       "InType",      "ProcessName",  "ProcessPath",      "ProcessNameRegex", "ProcessPathRegex",
       "RuleSet",     "Network",      "Uid",              "SubRules",         "Match",
       "AND",         "OR",           "NOT"},
      "Unknown");
}

TEST(DNSMode, TextAndParse) {
  // "hosts" prints like the other modes although the parser below refuses it.
  ExpectTexts<DNSMode>({"normal", "fake-ip", "redir-host", "hosts"}, "unknown");
  EXPECT_EQ(MarshalText(DNSMode::kDNSFakeIP), "fake-ip");
  EXPECT_EQ(MarshalText(static_cast<DNSMode>(7)), "unknown");

  const std::vector<std::pair<std::string, DNSMode>> good = {
      {"normal", DNSMode::kDNSNormal},        {"NORMAL", DNSMode::kDNSNormal},
      {"fake-ip", DNSMode::kDNSFakeIP},       {"FAKE-IP", DNSMode::kDNSFakeIP},
      {"redir-host", DNSMode::kDNSRedirHost}, {"Redir-Host", DNSMode::kDNSRedirHost},
  };
  for (const auto& [text, want] : good) {
    // Starts from kDNSHosts, which no row expects, so a parser that reports success without
    // writing is caught.
    DNSMode m = DNSMode::kDNSHosts;
    ASSERT_TRUE(UnmarshalText(m, text)) << text;
    EXPECT_EQ(m, want) << text;
  }
  for (std::string bad : {"hosts", "HOSTS", "", "fakeip", " normal"}) {
    // Starts from a value other than zero, so resetting the target to the first mode on failure
    // would show.
    DNSMode m = DNSMode::kDNSRedirHost;
    auto st = UnmarshalText(m, bad);
    ASSERT_FALSE(st) << bad;
    EXPECT_EQ(st.error().Message(), "invalid mode");
    EXPECT_EQ(m, DNSMode::kDNSRedirHost) << "unchanged on error";
  }
}

TEST(DNSPrefer, TextAndParse) {
  // The fallback equals the text of value 0, so out-of-range values read as dual stack.
  ExpectTexts<DNSPrefer>({"dual", "ipv4", "ipv6", "ipv4-prefer", "ipv6-prefer"}, "dual");
  EXPECT_EQ(String(static_cast<DNSPrefer>(9)), "dual");
  // The last three rows have the wrong case or no text at all. They give kDualStack without an
  // error, unlike the UnmarshalText parsers.
  const std::vector<std::pair<std::string, DNSPrefer>> cases = {
      {"dual", DNSPrefer::kDualStack},        {"ipv4", DNSPrefer::kIPv4Only},
      {"ipv6", DNSPrefer::kIPv6Only},         {"ipv4-prefer", DNSPrefer::kIPv4Prefer},
      {"ipv6-prefer", DNSPrefer::kIPv6Prefer}, {"IPv4", DNSPrefer::kDualStack},
      {"", DNSPrefer::kDualStack},            {"ipv6-PREFER", DNSPrefer::kDualStack},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(NewDNSPrefer(text), want) << text;
}

TEST(FilterMode, TextAndParse) {
  ExpectTexts<FilterMode>({"blacklist", "whitelist"}, "unknown");
  EXPECT_EQ(MarshalText(FilterMode::kFilterWhiteList), "whitelist");
  // The same variable runs through the whole test: it is switched to the white list and back, and
  // the refused texts must then leave it on the black list.
  FilterMode m = FilterMode::kFilterBlackList;
  ASSERT_TRUE(UnmarshalText(m, "Whitelist"));
  EXPECT_EQ(m, FilterMode::kFilterWhiteList);
  ASSERT_TRUE(UnmarshalText(m, "BLACKLIST"));
  EXPECT_EQ(m, FilterMode::kFilterBlackList);
  // "white" shows that a prefix is not enough, and "normal" that a DNSMode name is not accepted
  // here.
  for (std::string bad : {"", "white", "normal"}) {
    auto st = UnmarshalText(m, bad);
    ASSERT_FALSE(st) << bad;
    EXPECT_EQ(st.error().Message(), "invalid mode");
    EXPECT_EQ(m, FilterMode::kFilterBlackList);
  }
}

TEST(TUNStack, TextAndParse) {
  ExpectTexts<TUNStack>({"gVisor", "System", "Mixed"}, "unknown");
  const std::vector<std::pair<std::string, TUNStack>> good = {
      {"gvisor", TUNStack::kTunGvisor}, {"GVISOR", TUNStack::kTunGvisor},
      {"gVisor", TUNStack::kTunGvisor}, {"system", TUNStack::kTunSystem},
      {"System", TUNStack::kTunSystem}, {"SYSTEM", TUNStack::kTunSystem},
      {"mixed", TUNStack::kTunMixed},   {"Mixed", TUNStack::kTunMixed},
  };
  for (const auto& [text, want] : good) {
    TUNStack s = TUNStack::kTunMixed;
    ASSERT_TRUE(UnmarshalText(s, text)) << text;
    EXPECT_EQ(s, want) << text;
  }
  // Written back in the table's own spelling whatever the input's case.
  TUNStack s = TUNStack::kTunMixed;
  // "GVISOR" is folded to "gvisor", found at index 0 and printed from the other table as "gVisor".
  ASSERT_TRUE(UnmarshalText(s, "GVISOR"));
  EXPECT_EQ(MarshalText(s), "gVisor");
  // The trailing blank in the last text shows that the input is folded but not trimmed.
  for (std::string bad : {"", "lwip", "gvisor "}) {
    TUNStack t = TUNStack::kTunSystem;
    auto st = UnmarshalText(t, bad);
    ASSERT_FALSE(st) << bad;
    EXPECT_EQ(st.error().Message(), "invalid tun stack");
    EXPECT_EQ(t, TUNStack::kTunSystem);
  }
}

TEST(Identity, EngineTexts) {
  EXPECT_EQ(EngineName, "tarvok");
  // A literal copy, so this line has to change together with EngineVersion.
  EXPECT_EQ(EngineVersion, "1.10.0");
  // These are the registered ALPN protocol names, which must match byte for byte.
  EXPECT_EQ(kHTTPVersion11, "http/1.1");
  EXPECT_EQ(kHTTPVersion2, "h2");
  EXPECT_EQ(kHTTPVersion3, "h3");
}

}  // namespace
}  // namespace tarvok::constant

/*
 * Converts the package's enums to text and parses configuration or API text back into them. Apart
 * from NetWork, which uses a switch, each enum has a table in which a name's position is the
 * enum's numeric value, so printing is an indexed read and parsing is a search followed by a cast.
 * Where the accepted spelling differs from the printed one, a second table with the same order
 * serves the parser. The assertions at the end tie table sizes to the last enumerators.
 */
#include <algorithm>
#include <array>
#include <cctype>

#include "constant/adapters.h"
#include "constant/dns.h"
#include "constant/inbound.h"
#include "constant/network.h"
#include "constant/rule.h"
#include "constant/tun.h"

namespace tarvok::constant {
namespace {

using detail::IndexOf;
using detail::TextOf;
using sv = std::string_view;

std::string Quote(sv text) {
  // Every text in these tables is plain ASCII without quotes or escapes.
  std::string out;
  out.reserve(text.size() + 2);
  out += '"';
  out += text;
  out += '"';
  return out;
}

// The lambda takes unsigned char because std::tolower is undefined for negative values, which a
// plain char holding a non-ASCII byte can have.
std::string Lower(sv text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

// The order must follow Type, and kInboundParse must follow the same order. "SOCKS5" sits at index
// 3 there, which is kSOCKS5, and index 3 here prints "Socks5".
constexpr std::array<sv, 17> kInboundText = {
    "HTTP",   "HTTPS",  "Socks4", "Socks5", "ShadowSocks", "Vmess",     "Vless",
    "Redir",  "TProxy", "Trojan", "Tunnel", "Tun",         "Tuic",      "Hysteria2",
    "AnyTLS", "Mieru",  "Inner",
};
constexpr std::array<sv, 17> kInboundParse = {
    "HTTP",   "HTTPS",  "SOCKS4", "SOCKS5", "SHADOWSOCKS", "VMESS",     "VLESS",
    "REDIR",  "TPROXY", "TROJAN", "TUNNEL", "TUN",         "TUIC",      "HYSTERIA2",
    "ANYTLS", "MIERU",  "INNER",
};

constexpr std::array<sv, 26> kAdapterText = {
    "Direct",      "Reject",       "RejectDrop", "Compatible", "Pass",      "Dns",
    "Relay",       "Selector",     "Fallback",   "URLTest",    "LoadBalance", "Shadowsocks",
    "ShadowsocksR", "Snell",       "Socks5",     "Http",       "Vmess",     "Vless",
    "Trojan",      "Hysteria",     "Hysteria2",  "WireGuard",  "Tuic",      "Ssh",
    "Mieru",       "AnyTLS",
};

constexpr std::array<sv, 33> kRuleText = {
    "Domain",      "DomainSuffix", "DomainKeyword",    "DomainRegex",      "DomainWildcard",
    "GeoSite",     "GeoIP",        "SrcGeoIP",         "IPASN",            "SrcIPASN",
    "IPCIDR",      "SrcIPCIDR",    "IPSuffix",         "SrcIPSuffix",      "SrcPort",
    "DstPort",     "InPort",       "DSCP",             "InUser",           "InName",
    "InType",      "ProcessName",  "ProcessPath",      "ProcessNameRegex", "ProcessPathRegex",
    "RuleSet",     "Network",      "Uid",              "SubRules",         "Match",
    "AND",         "OR",           "NOT",
};

// "hosts" has to stay last: the parse table is this one without its final entry, so the shared
// indexes mean the same mode in both.
constexpr std::array<sv, 4> kDNSModeText = {"normal", "fake-ip", "redir-host", "hosts"};
// Texts accepted from configuration: every mode but the hosts one.
constexpr std::array<sv, 3> kDNSModeParse = {"normal", "fake-ip", "redir-host"};

constexpr std::array<sv, 5> kDNSPreferText = {"dual", "ipv4", "ipv6", "ipv4-prefer",
                                              "ipv6-prefer"};

constexpr std::array<sv, 2> kFilterModeText = {"blacklist", "whitelist"};

constexpr std::array<sv, 3> kTUNStackText = {"gVisor", "System", "Mixed"};
// All lower case, because the lookup runs on text that Lower has already folded; an entry spelled
// "gVisor" could not match.
constexpr std::array<sv, 3> kTUNStackParse = {"gvisor", "system", "mixed"};

}  // namespace

// Values without a case of their own, including numbers cast from outside the enum, print
// "invalid".
std::string_view String(NetWork n) {
  switch (n) {
    case NetWork::kTCP:
      return "tcp";
    case NetWork::kUDP:
      return "udp";
    case NetWork::kAllNet:
      return "all";
    default:
      return "invalid";
  }
}

std::string MarshalJSON(NetWork n) { return Quote(String(n)); }

std::string_view String(Type t) { return TextOf(kInboundText, t, "Unknown"); }

std::string MarshalJSON(Type t) { return Quote(String(t)); }

// The text is compared as given, so "socks5" fails while "SOCKS5" gives index 3. A negative index
// means not found and must be caught before the cast.
Result<Type> ParseType(std::string_view text) {
  auto i = IndexOf(kInboundParse, text);
  if (i < 0) return Fail(fmt::format("unknown type: {}", text));
  return static_cast<Type>(i);
}

std::string_view String(AdapterType t) { return TextOf(kAdapterText, t, "Unknown"); }

std::string_view String(RuleType t) { return TextOf(kRuleText, t, "Unknown"); }

std::string_view String(DNSMode m) { return TextOf(kDNSModeText, m, "unknown"); }

std::string MarshalText(DNSMode m) { return std::string(String(m)); }

// out is assigned only after the lookup succeeded, so a caller's earlier setting survives a bad
// text.
Status UnmarshalText(DNSMode& out, std::string_view text) {
  auto i = IndexOf(kDNSModeParse, Lower(text));
  if (i < 0) return Fail("invalid mode");
  out = static_cast<DNSMode>(i);
  return {};
}

std::string_view String(DNSPrefer p) { return TextOf(kDNSPreferText, p, "dual"); }

// No case folding and no error here: "IPv4" gives kDualStack just as "dual" does, and the caller
// cannot tell the two apart.
DNSPrefer NewDNSPrefer(std::string_view text) {
  auto i = IndexOf(kDNSPreferText, text);
  return i < 0 ? DNSPrefer::kDualStack : static_cast<DNSPrefer>(i);
}

std::string_view String(FilterMode m) { return TextOf(kFilterModeText, m, "unknown"); }

std::string MarshalText(FilterMode m) { return std::string(String(m)); }

// One table serves both directions because its printed names are already lower case.
Status UnmarshalText(FilterMode& out, std::string_view text) {
  auto i = IndexOf(kFilterModeText, Lower(text));
  if (i < 0) return Fail("invalid mode");
  out = static_cast<FilterMode>(i);
  return {};
}

std::string_view String(TUNStack s) { return TextOf(kTUNStackText, s, "unknown"); }

std::string MarshalText(TUNStack s) { return std::string(String(s)); }

Status UnmarshalText(TUNStack& out, std::string_view text) {
  auto i = IndexOf(kTUNStackParse, Lower(text));
  if (i < 0) return Fail("invalid tun stack");
  out = static_cast<TUNStack>(i);
  return {};
}

}  // namespace tarvok::constant

namespace tarvok::constant {
// kINNER is 16, so 17 names are required. Only the sizes are checked: a swapped pair still
// compiles, and an array with too few initialisers is filled up with empty texts, so order and
// completeness must be kept by hand.
static_assert(kInboundText.size() == static_cast<size_t>(Type::kINNER) + 1);
static_assert(kInboundParse.size() == kInboundText.size());
static_assert(kAdapterText.size() == static_cast<size_t>(AdapterType::kAnyTLS) + 1);
static_assert(kRuleText.size() == static_cast<size_t>(RuleType::kNOT) + 1);
static_assert(kDNSModeText.size() == static_cast<size_t>(DNSMode::kDNSHosts) + 1);
static_assert(kDNSPreferText.size() == static_cast<size_t>(DNSPrefer::kIPv6Prefer) + 1);
static_assert(kTUNStackText.size() == static_cast<size_t>(TUNStack::kTunMixed) + 1);
}  // namespace tarvok::constant

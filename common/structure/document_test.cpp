/*
 * Checks document decoding from YAML text through to the filled record. The structures below
 * imitate a configuration with an embedded base, an inlined record, a nested section and several
 * kinds of lists and maps, with defaults chosen so that kept and replaced values can be told
 * apart. Load parses the text and decodes it over a fresh RawConfig, so the tests share no state.
 * Error goes through Load too, but returns the failure message, which the last test compares word
 * for word.
 */
#include "common/structure/document.h"

#include <map>

#include <boost/json/parse.hpp>
#include <gtest/gtest.h>

#include "common/structure/json.h"
#include "lib/yaml/yaml.h"

namespace tarvok::common::structure {
namespace {

namespace json = boost::json;

// Stands for a type that is read from text and has its own error.
enum class TunnelMode { kGlobal, kRule, kDirect };
Status UnmarshalText(TunnelMode& m, std::string_view text) {
  std::string lower;
  // Lower-casing first makes "Global" in a document match "global".
  for (char c : text) lower.push_back(static_cast<char>(std::tolower(c)));
  if (lower == "global") {
    m = TunnelMode::kGlobal;
  } else if (lower == "rule") {
    m = TunnelMode::kRule;
  } else if (lower == "direct") {
    m = TunnelMode::kDirect;
  } else {
    return Fail("invalid mode");
  }
  return {};
}
// Writes the lower-case form, so a mode read as "Global" comes out in JSON as "global".
std::string MarshalText(TunnelMode m) {
  return m == TunnelMode::kGlobal ? "global" : m == TunnelMode::kRule ? "rule" : "direct";
}

// The non-empty list and the timeout of 100 show whether a partial dns section keeps what it does
// not name. Fallback is optional so that an absent list differs from an empty one.
struct RawDNS {
  bool Enable = false;
  uint32_t IPv6Timeout = 100;
  std::vector<std::string> NameServer = {"https://doh.example/dns-query", "tls://192.0.2.1:853"};
  std::optional<std::vector<std::string>> Fallback;
  OrderedMap<json::value> NameServerPolicy;
};
TARVOK_RECORD(RawDNS,
              (Enable, "enable"),
              (IPv6Timeout, "ipv6-timeout"),
              (NameServer, "nameserver"),
              (Fallback, "fallback"),
              (NameServerPolicy, "nameserver-policy"))

struct Listen {
  bool AllowLan = false;
  std::string BindAddress = "*";
};
TARVOK_RECORD(Listen, (AllowLan, "allow-lan"), (BindAddress, "bind-address"))

struct Ports {
  int64_t MixedPort = 0;
  uint16_t RedirPort = 0;
};
TARVOK_RECORD(Ports, (MixedPort, "mixed-port"), (RedirPort, "redir-port"))

struct RawConfig : Listen {
  Ports P;
  TunnelMode Mode = TunnelMode::kRule;
  bool IPv6 = true;
  std::string Secret;
  double Ratio = 1;
  std::vector<std::string> Rule;
  std::map<std::string, std::vector<std::string>> SubRules;
  std::vector<json::value> Proxy;
  RawDNS DNS;
};
// Covers three ways for a field to find its key: Listen is embedded, P is inlined by its tag
// option, and the others use their own names. Rule has two names, "rules" when read from YAML and
// "rule" when written as JSON.
TARVOK_RECORD(RawConfig,
              (embed, Listen),
              (P, ",inline"),
              (Mode, "mode"),
              (IPv6, "ipv6"),
              (Secret, "secret"),
              (Ratio, "ratio"),
              (Rule, "rules json:rule"),
              (SubRules, "sub-rules"),
              (Proxy, "proxies"),
              (DNS, "dns"))

RawConfig Load(std::string_view yaml, Status* status = nullptr) {
  RawConfig raw;
  auto doc = lib::yaml::Parse(yaml);
  EXPECT_TRUE(doc.has_value()) << doc.error().Message();
  // If parsing failed, a null value is decoded instead, so the helper still returns a record
  // holding the defaults.
  Status st = DecodeDocument(doc ? *doc : json::value(), &raw);
  // A caller that passes status judges the result itself; for the others a decoding failure fails
  // the test.
  if (status) {
    *status = st;
  } else {
    EXPECT_TRUE(st) << st.error().Message();
  }
  return raw;
}

// Returns an empty text on success, so a case that wrongly decodes shows up as a mismatch with its
// expected message.
std::string Error(std::string_view yaml) {
  Status st;
  Load(yaml, &st);
  return st ? "" : st.error().Message();
}

TEST(DecodeDocument, KeepsDefaultsForWhatTheDocumentDoesNotName) {
  RawConfig empty = Load("");
  EXPECT_EQ(empty, RawConfig{});
  // A section that sets one key keeps the others; unknown keys and keys in
  // another case are ignored.
  RawConfig raw = Load("dns:\n  enable: true\nunknown: 1\nMode: global\n");
  // Only enable is named in the section, so the two servers and the timeout of 100 must still be
  // there.
  EXPECT_TRUE(raw.DNS.Enable);
  EXPECT_EQ(raw.DNS.NameServer.size(), 2u);
  EXPECT_EQ(raw.DNS.IPv6Timeout, 100u);
  // "Mode" differs from the tag "mode" in case, so the default stays although the value is valid.
  EXPECT_EQ(raw.Mode, TunnelMode::kRule);
}

TEST(DecodeDocument, ReadsValuesInTheirForms) {
  RawConfig raw = Load(R"(
allow-lan: yes
bind-address: 0.0.0.0
mixed-port: 7890
redir-port: 7892.0
mode: Global
ipv6: off
secret: 123456
ratio: 2
rules:
  - DOMAIN,a.com,DIRECT
sub-rules:
  inner: [MATCH,DIRECT]
proxies:
  - {name: a, port: 1}
dns:
  ipv6-timeout: 250
  nameserver: [1.1.1.1]
  fallback: []
  nameserver-policy:
    z.com: 1.1.1.1
    a.com: [8.8.8.8, 9.9.9.9]
)");
  EXPECT_TRUE(raw.AllowLan);  // embedded base, 1.1 word
  EXPECT_EQ(raw.BindAddress, "0.0.0.0");
  EXPECT_EQ(raw.P.MixedPort, 7890);  // inline record
  // 7892.0 is a double without a fraction and fits 16 bits, so it is accepted as an integer.
  EXPECT_EQ(raw.P.RedirPort, 7892);
  EXPECT_EQ(raw.Mode, TunnelMode::kGlobal);
  EXPECT_FALSE(raw.IPv6);
  // The document holds an unquoted number; a text field takes its decimal text.
  EXPECT_EQ(raw.Secret, "123456");
  // The integer 2 is widened for a floating-point field.
  EXPECT_EQ(raw.Ratio, 2);
  // Commas in a block list item are plain text, giving one entry, while the bracketed list checked
  // next is split into two.
  EXPECT_EQ(raw.Rule, (std::vector<std::string>{"DOMAIN,a.com,DIRECT"}));
  EXPECT_EQ(raw.SubRules.at("inner"), (std::vector<std::string>{"MATCH", "DIRECT"}));
  ASSERT_EQ(raw.Proxy.size(), 1u);
  EXPECT_EQ(raw.Proxy[0], json::parse(R"({"name": "a", "port": 1})"));
  // A given list replaces the default whole; an empty one is present.
  EXPECT_EQ(raw.DNS.NameServer, (std::vector<std::string>{"1.1.1.1"}));
  ASSERT_TRUE(raw.DNS.Fallback.has_value());
  EXPECT_TRUE(raw.DNS.Fallback->empty());
  // The document lists z.com before a.com; a map sorted by key would begin with a.com.
  EXPECT_EQ(raw.DNS.NameServerPolicy.begin()->first, "z.com");
  EXPECT_EQ(raw.DNS.IPv6Timeout, 250u);
  // The same record writes its JSON keys.
  json::value out = ToJson(raw);
  EXPECT_TRUE(out.as_object().contains("rule"));
  EXPECT_EQ(out.at("mode"), json::value("global"));
  // The empty list is still written as an array, because the optional holds a value.
  EXPECT_EQ(out.at("dns").at("fallback"), json::array());
  EXPECT_EQ(out.at("allow-lan"), json::value(true));  // the embedded base, flattened
}

// Null acts by field type: it empties a list, resets an optional and leaves a nested record alone.
// A key with nothing after the colon is null, just like "~".
TEST(DecodeDocument, NullEmptiesListsAndMaps) {
  RawConfig raw = Load("dns:\n  nameserver: ~\n  fallback:\n  enable: null\nsub-rules: ~\ndns2: 1\n");
  EXPECT_TRUE(raw.DNS.NameServer.empty());
  EXPECT_FALSE(raw.DNS.Fallback.has_value());
  EXPECT_FALSE(raw.DNS.Enable);
  RawConfig kept = Load("dns:\n");  // a null section keeps its defaults
  EXPECT_EQ(kept.DNS.NameServer.size(), 2u);
}

TEST(DecodeDocument, WrongFormsFail) {
  struct Case {
    std::string_view yaml;
    std::string_view error;
  };
  // Each text breaks one rule. 70000 exceeds the uint16 maximum of 65535, and -1 is an integer but
  // below zero, so both are range errors, while 1.5 and the quoted "7890" have the wrong form. The
  // paths show how a position is named: a dot for a nested field and brackets for a list index or
  // map key. The mode case has no path because the type's own error is passed on unchanged.
  const Case cases[] = {
      {"mixed-port: \"7890\"", "'mixed-port' expected type 'int64', got unconvertible type 'string'"},
      {"mixed-port: 1.5", "'mixed-port' expected type 'int64', got unconvertible type 'float64'"},
      {"redir-port: 70000", "'redir-port' value 70000 out of range for type 'uint16'"},
      {"dns:\n  ipv6-timeout: -1", "'dns.ipv6-timeout' value -1 out of range for type 'uint32'"},
      {"ipv6: \"true\"", "'ipv6' expected type 'bool', got unconvertible type 'string'"},
      {"ipv6: 1", "'ipv6' expected type 'bool', got unconvertible type 'int64'"},
      {"mode: foo", "invalid mode"},
      {"rules: DOMAIN,a.com,DIRECT",
       "'rules' expected type 'list<string>', got unconvertible type 'string'"},
      {"rules: [[a]]", "'rules[0]' expected type 'string', got unconvertible type 'list'"},
      {"dns: [1]", "'dns' expected type 'RawDNS', got unconvertible type 'list'"},
      {"sub-rules: {a: b}",
       "'sub-rules[a]' expected type 'list<string>', got unconvertible type 'string'"},
      {"- a\n- b", "the document is a list, not a mapping"},
  };
  // The YAML is added to the output so that a failing row can be identified.
  for (const auto& c : cases) EXPECT_EQ(Error(c.yaml), c.error) << c.yaml;
}

}  // namespace
}  // namespace tarvok::common::structure

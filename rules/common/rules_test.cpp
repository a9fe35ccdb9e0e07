// The basic rules: what each matches, how letter case and IDNA forms are
// handled, and the payload errors of the constructors.
#include <gtest/gtest.h>

#include "rules/common/domain.h"
#include "rules/common/inbound.h"
#include "rules/common/port.h"
#include "rules/common/process.h"
#include "rules/common/text.h"

namespace tarvok::rules::common {
namespace {

using constant::Metadata;
using constant::RuleMatchHelper;
using constant::RuleType;

// An empty sniff stands for a connection whose host was not sniffed, so the rules fall back to
// Host.
Metadata HostMeta(std::string host, std::string sniff = "") {
  Metadata m;
  m.Host = std::move(host);
  m.SniffHost = std::move(sniff);
  return m;
}

// Takes the metadata by value because Match wants a mutable reference: the caller's record stays
// as it was, and temporaries can be passed. The helper is empty, so rules that need a lookup get
// none.
bool Hits(const constant::Rule& r, Metadata m) { return r.Match(m, RuleMatchHelper{}).matched; }

TEST(DomainRules, MatchTable) {
  // NewDomainRegex can fail and returns a Result, unlike the other domain constructors used here,
  // so both expressions are built and checked before the table dereferences them.
  auto re = NewDomainRegex(R"(^A\.example\.com$)", "R");
  ASSERT_TRUE(re);
  auto any = NewDomainRegex(".*", "R");
  ASSERT_TRUE(any);
  struct Case {
    const char* name;
    RulePtr rule;
    Metadata m;
    bool want;
  };
  // Rows come in pairs around a boundary. "badexample.com" ends in the suffix "example.com" but
  // has no dot before it, so it must miss, while "a.b.example.com" hits. An empty host misses the
  // plain rules, yet ".*" and "*" accept it. The last two rows show that only the payload is
  // converted to its ASCII form: a host sent in Unicode does not match.
  const Case cases[] = {
      {"domain normalised payload", NewDomain("Example.COM", "R"), HostMeta("example.com"), true},
      // Hosts come as clients sent them: a mixed-case host must not slip by.
      {"domain mixed-case host", NewDomain("example.com", "R"), HostMeta("Example.COM"), true},
      {"domain other host", NewDomain("example.com", "R"), HostMeta("a.example.com"), false},
      {"domain empty host", NewDomain("example.com", "R"), HostMeta(""), false},
      {"suffix exact", NewDomainSuffix("example.com", "R"), HostMeta("example.com"), true},
      {"suffix sub", NewDomainSuffix("example.com", "R"), HostMeta("a.b.example.com"), true},
      {"suffix mixed case", NewDomainSuffix("example.com", "R"), HostMeta("A.EXAMPLE.Com"), true},
      {"suffix not label bound", NewDomainSuffix("example.com", "R"), HostMeta("badexample.com"),
       false},
      {"suffix empty host", NewDomainSuffix("example.com", "R"), HostMeta(""), false},
      {"keyword", NewDomainKeyword("exam", "R"), HostMeta("www2.example.com"), true},
      {"keyword mixed case", NewDomainKeyword("Exam", "R"), HostMeta("WWW2.EXAMPLE.com"), true},
      {"keyword absent", NewDomainKeyword("exam", "R"), HostMeta("www2.exmple.com"), false},
      {"keyword empty host", NewDomainKeyword("exam", "R"), HostMeta(""), false},
      {"regex case-insensitive", *re, HostMeta("a.example.com"), true},
      {"regex empty host", *any, HostMeta(""), true},
      // The sniffed host decides for all but the wildcard rule.
      {"domain sees sniffed host", NewDomain("b.example.com", "R"),
       HostMeta("a.example.com", "b.example.com"), true},
      {"wildcard sees host field", NewDomainWildcard("b.example.com", "R"),
       HostMeta("a.example.com", "b.example.com"), false},
      {"wildcard star", NewDomainWildcard("*", "R"), HostMeta(""), true},
      {"wildcard pattern", NewDomainWildcard("*.EXAMPLE.com", "R"), HostMeta("a.example.com"),
       true},
      {"wildcard mixed-case host", NewDomainWildcard("*.example.com", "R"),
       HostMeta("A.Example.COM"), true},
      {"wildcard empty pattern", NewDomainWildcard("", "R"), HostMeta("a"), false},
      {"idna payload, ascii host", NewDomain("m\xc3\xbcnchen.de", "R"),
       HostMeta("xn--mnchen-3ya.de"), true},
      {"idna payload, unicode host", NewDomain("m\xc3\xbcnchen.de", "R"),
       HostMeta("m\xc3\xbcnchen.de"), false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Hits(*c.rule, c.m), c.want) << c.name;
  }
}

// Payload returns the normalised text for the plain rules, lower-cased and in ASCII form, but an
// expression exactly as written, because changing its letter case could change its meaning.
TEST(DomainRules, PayloadsAndTypes) {
  EXPECT_EQ(NewDomain("Example.COM", "R")->Payload(), "example.com");
  EXPECT_EQ(NewDomain("M\xc3\x9cNCHEN.de", "R")->Payload(), "xn--mnchen-3ya.de");
  // The literal is split because a hex escape takes in every hex digit that follows, and the "c"
  // of "cher" is one.
  EXPECT_EQ(NewDomainSuffix("B\xc3\xbc" "cher.example", "R")->Payload(), "xn--bcher-kva.example");
  EXPECT_EQ(NewDomainWildcard("*.EXAMPLE.com", "R")->Payload(), "*.example.com");
  auto re = NewDomainRegex(R"(^A\.example\.com$)", "Proxy");
  ASSERT_TRUE(re);
  EXPECT_EQ((*re)->Payload(), R"(^A\.example\.com$)");
  EXPECT_EQ((*re)->Adapter(), "Proxy");
  EXPECT_EQ((*re)->RuleType(), RuleType::kDomainRegex);
  EXPECT_TRUE((*re)->ProviderNames().empty());
  // Only part of the message is checked, so the expression library's surrounding wording may
  // change without breaking the test.
  auto bad = NewDomainRegex("(a", "R");
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().Message().find("missing closing parenthesis"), std::string::npos);
}

// Checks the encoder directly, apart from the rules that use it. Conversion works label by label:
// in the two-character name only the first label gains "xn--" and "com" stays. Text that is
// already ASCII comes back unchanged, and so does text with the byte 0xff, which cannot occur in
// UTF-8.
TEST(Punycode, KnownEncodings) {
  EXPECT_EQ(detail::ToASCII("b\xc3\xbc" "cher"), "xn--bcher-kva");
  // RFC 3492 7.1 (A) Arabic (Egyptian).
  EXPECT_EQ(detail::ToASCII("\xd9\x84\xd9\x8a\xd9\x87\xd9\x85\xd8\xa7\xd8\xa8\xd8\xaa\xd9\x83"
                            "\xd9\x84\xd9\x85\xd9\x88\xd8\xb4\xd8\xb9\xd8\xb1\xd8\xa8\xd9\x8a"
                            "\xd8\x9f"),
            "xn--egbpdaj6bu4bxfgehfvwxn");
  EXPECT_EQ(detail::ToASCII("\xe4\xbe\x8b\xe5\xad\x90.com"), "xn--fsqu00a.com");
  EXPECT_EQ(detail::ToASCII("plain.example"), "plain.example");
  EXPECT_EQ(detail::ToASCII("bad\xff.example"), "bad\xff.example");
}

// Covers which metadata field each port rule reads, the list syntax, and the errors for payloads
// that are refused.
TEST(PortRules, MatchAndErrors) {
  auto dst = NewPort("443/8000-8080", "R", RuleType::kDstPort);
  ASSERT_TRUE(dst);
  Metadata m;
  // Both ends of 8000-8080 belong to the range, and 8081 is the first port past it. The first
  // element spells out std::pair so that the type of the list can be deduced.
  for (auto [port, want] : {std::pair{443, true}, {8080, true}, {8000, true}, {8081, false}}) {
    m.DstPort = static_cast<uint16_t>(port);
    EXPECT_EQ(Hits(**dst, m), want) << port;
  }
  EXPECT_EQ((*dst)->Payload(), "443/8000-8080");
  auto comma = NewPort("80,443", "R", RuleType::kSrcPort);
  ASSERT_TRUE(comma);
  m.SrcPort = 443;
  // 443 is now only in SrcPort and DstPort holds a port outside the list, so a hit proves that the
  // source port was read.
  m.DstPort = 1;
  EXPECT_TRUE(Hits(**comma, m));
  EXPECT_EQ((*comma)->RuleType(), RuleType::kSrcPort);
  auto in = NewPort("7890", "R", RuleType::kInPort);
  ASSERT_TRUE(in);
  m.InPort = 7890;
  EXPECT_TRUE(Hits(**in, m));

  struct Bad {
    std::string_view payload;
    std::string_view want_prefix;
  };
  // Each payload fails for its own reason: "*" parses but names no range, "abc" is no number,
  // 70000 does not fit in 16 bits, and the last is a list of 29 entries, which the range parser
  // refuses.
  for (const auto& b : {Bad{"*", "payloadRule error"}, Bad{"abc", "payloadRule error, "},
                        Bad{"70000", "payloadRule error, "},
                        Bad{"1/2/3/4/5/6/7/8/9/10/11/12/13/14/15/16/17/18/19/20/21/22/23/24/25/"
                            "26/27/28/29",
                            "payloadRule error, "}}) {
    auto r = NewPort(b.payload, "R", RuleType::kDstPort);
    ASSERT_FALSE(r) << b.payload;
    EXPECT_TRUE(r.error().Message().starts_with(b.want_prefix)) << r.error().Message();
    // Holds for the bare error and for the wrapped ones alike, so callers need not compare message
    // text.
    EXPECT_TRUE(Is(r.error(), ErrPayloadRule()));
  }
  auto star = NewPort("*", "R", RuleType::kDstPort);
  // The loop checks only a prefix, which a longer message would pass too. Here the text must be
  // exact, with no parse error after it.
  EXPECT_EQ(star.error().Message(), "payloadRule error");
  auto abc = NewPort("abc", "R", RuleType::kDstPort);
  // The wrapped error still leads to the range parser's own error, not just to the payload error.
  EXPECT_TRUE(Is(abc.error(), ::tarvok::common::utils::ErrIntRanges()));
}

// Separates the two ways a value can be refused: "0-64" fits in 8 bits and fails the limit of 63,
// while "x" and "300" already fail in the parser and carry its prefix.
TEST(DSCPRules, MatchAndErrors) {
  auto all = NewDSCP("*", "R");
  ASSERT_TRUE(all);
  Metadata m;
  m.DSCP = 46;
  EXPECT_TRUE(Hits(**all, m));
  auto ef = NewDSCP("46/10-12", "R");
  ASSERT_TRUE(ef);
  EXPECT_TRUE(Hits(**ef, m));
  // One past the end of 10-12, and not equal to the single value 46.
  m.DSCP = 13;
  EXPECT_FALSE(Hits(**ef, m));
  EXPECT_EQ((*ef)->Payload(), "46/10-12");
  auto high = NewDSCP("0-64", "R");
  ASSERT_FALSE(high);
  EXPECT_EQ(high.error().Message(), "DSCP couldn't be negative or exceed 63");
  auto bad = NewDSCP("x", "R");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().Message().starts_with("parse DSCP rule fail: ")) << bad.error().Message();
  // Beyond 8 bits is a parse error, not silently cut.
  auto wide = NewDSCP("300", "R");
  ASSERT_FALSE(wide);
  EXPECT_TRUE(wide.error().Message().starts_with("parse DSCP rule fail: "));
}

// Names, users and types are all lists separated by "/", and an empty entry makes the whole
// payload fail.
TEST(InboundRules, MatchAndErrors) {
  auto names = NewInName("a / b", "R");
  ASSERT_TRUE(names);
  Metadata m;
  m.InName = "b";
  EXPECT_TRUE(Hits(**names, m));
  // Inbound names are compared with their letter case, unlike hosts and process names.
  m.InName = "B";
  EXPECT_FALSE(Hits(**names, m));
  // Spaces are trimmed for matching, but the payload is reported as written.
  EXPECT_EQ((*names)->Payload(), "a / b");
  EXPECT_EQ(NewInName("a//b", "R").error().Message(), "in name couldn't be empty");
  // The second entry is a single space, which counts as empty once trimmed.
  EXPECT_EQ(NewInUser("u/ ", "R").error().Message(), "in user couldn't be empty");
  auto users = NewInUser("alice/bob", "R");
  ASSERT_TRUE(users);
  m.InUser = "bob";
  EXPECT_TRUE(Hits(**users, m));

  auto types = NewInType("socks/tun", "R");
  ASSERT_TRUE(types);
  EXPECT_EQ((*types)->Payload(), "SOCKS/TUN");
  // "socks" stands for both protocol versions, so one word in the payload has to hit SOCKS4 and
  // SOCKS5.
  for (auto [t, want] : {std::pair{constant::Type::kSOCKS4, true}, {constant::Type::kSOCKS5, true},
                         {constant::Type::kTUN, true}, {constant::Type::kHTTP, false}}) {
    m.Type = t;
    EXPECT_EQ(Hits(**types, m), want) << constant::String(t);
  }
  auto foo = NewInType("foo", "R");
  ASSERT_FALSE(foo);
  // The message shows the upper-cased word, not the "foo" that was passed in.
  EXPECT_EQ(foo.error().Message(), "unknown type: FOO");
  // A trailing "/" leaves an empty last entry, which is refused rather than ignored.
  EXPECT_EQ(NewInType("tun/", "R").error().Message(), "in type couldn't be empty");
}

// The payload is rebuilt from the stored transport, so "UDP" is reported as "udp". MATCH hits even
// a default-constructed record and has an empty payload.
TEST(NetworkAndMatchRules, Match) {
  auto tcp = NewNetworkType("tcp", "R");
  ASSERT_TRUE(tcp);
  EXPECT_EQ((*tcp)->Payload(), "tcp");
  auto udp = NewNetworkType("UDP", "R");
  ASSERT_TRUE(udp);
  EXPECT_EQ((*udp)->Payload(), "udp");
  Metadata m;
  m.NetWork = constant::NetWork::kTCP;
  EXPECT_TRUE(Hits(**tcp, m));
  EXPECT_FALSE(Hits(**udp, m));
  EXPECT_EQ(NewNetworkType("all", "R").error().Message(),
            "unsupported network type, only TCP/UDP");
  auto final_rule = NewMatch("DIRECT");
  EXPECT_TRUE(Hits(*final_rule, Metadata{}));
  EXPECT_EQ(final_rule->Payload(), "");
  EXPECT_EQ(final_rule->Adapter(), "DIRECT");
  EXPECT_EQ(final_rule->RuleType(), RuleType::kMatch);
}

// Each row gives what the lookup will find and whether the rule should then hit. Name rules must
// ignore the path and path rules the name: "curl" as a path rule misses although the process name
// is "curl".
TEST(ProcessRules, MatchTable) {
  struct Case {
    const char* name;
    std::string_view payload;
    bool name_only;
    bool regex;
    std::string process;
    std::string path;
    bool want;
  };
  const Case cases[] = {
      {"name folds case", "curl", true, false, "CURL", "/usr/bin/CURL", true},
      {"name unicode fold", "\xc3\x9c" "ber", true, false, "\xc3\xbc" "ber", "", true},
      {"path is whole", "curl", false, false, "curl", "/usr/bin/curl", false},
      {"path equal", "/usr/bin/curl", false, false, "curl", "/usr/bin/curl", true},
      {"name regex", "^chrome", true, true, "Chrome Renderer", "", true},
      {"path regex", "/bin/", false, true, "curl", "/usr/bin/curl", true},
      {"no process, plain", "curl", true, false, "", "", false},
      {"no process, empty-matching regex", "^$", true, true, "", "", true},
  };
  for (const auto& c : cases) {
    auto r = NewProcess(c.payload, "R", c.name_only, c.regex);
    ASSERT_TRUE(r) << c.name;
    int lookups = 0;
    RuleMatchHelper helper;
    std::string process = c.process, path = c.path;
    Metadata m;
    // The record starts empty and is filled only by this callback, so a rule that compared before
    // calling it would see empty text and fail the rows that expect a non-empty name or path.
    helper.FindProcess = [&] {
      ++lookups;
      m.Process = process;
      m.ProcessPath = path;
    };
    // Match is called directly, not through Hits, which would copy the record and pass an empty
    // helper. The callback writes to this very m, so the rule must be given the same object.
    EXPECT_EQ((*r)->Match(m, helper).matched, c.want) << c.name;
    // Exactly one lookup per evaluation, for plain and expression rules alike and also when
    // nothing is found.
    EXPECT_EQ(lookups, 1) << c.name;
    EXPECT_EQ((*r)->Payload(), c.payload);
  }
  // The four combinations of name_only and use_regex each map to a rule type of their own.
  EXPECT_EQ((*NewProcess("x", "R", true, false))->RuleType(), RuleType::kProcessName);
  EXPECT_EQ((*NewProcess("x", "R", false, false))->RuleType(), RuleType::kProcessPath);
  EXPECT_EQ((*NewProcess("x", "R", true, true))->RuleType(), RuleType::kProcessNameRegex);
  EXPECT_EQ((*NewProcess("x", "R", false, true))->RuleType(), RuleType::kProcessPathRegex);
  // The open group does not compile, so no rule is made.
  EXPECT_FALSE(NewProcess("(x", "R", true, true));
  // Without a helper the rule works on the record as it is.
  auto r = NewProcess("curl", "R", true, false);
  Metadata m;
  m.Process = "curl";
  EXPECT_TRUE((*r)->Match(m, RuleMatchHelper{}).matched);
  EXPECT_EQ(NewUid("1000", "R").error().Message(), "uid rule not support this platform");
}

}  // namespace
}  // namespace tarvok::rules::common

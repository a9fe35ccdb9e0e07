/*
 * Feeds text, YAML and qvx bytes to ParseRules, and entry lists to ParseInline, then judges the
 * filled strategy by its count and by matches against small metadata values. Qvx inputs are
 * assembled from a header, a set body and a zstd frame; StreamFrame writes the frames that must
 * hide their size or announce a chosen window. Failing cases compare the whole error message, so a
 * change of wording in a reader shows up here.
 */
#include "rules/provider/format.h"

#include <zstd.h>

#include <gtest/gtest.h>

#include "component/resource/testing.h"
#include "lib/netip/netip.h"
#include "log/testing.h"
#include "rules/parser.h"
#include "rules/provider/testing.h"

namespace tarvok::rules::provider {
namespace {

namespace netip = lib::netip;
using log::testing::LogCapture;
using constant::provider::RuleFormat;

// The helper is empty and only Host is set, so the answer rests on the name alone.
bool HasHost(const RuleStrategy& s, const std::string& host) {
  constant::Metadata m;
  m.Host = host;
  return s.Match(m, {});
}

// Sets the destination address directly, so an address strategy can answer without resolving
// anything.
bool HasAddr(const RuleStrategy& s, const std::string& addr) {
  constant::Metadata m;
  m.DstIP = netip::MustParseAddr(addr);
  return s.Match(m, {});
}

TEST(ParseRules, TextAndYamlTable) {
  struct Case {
    const char* name;
    RuleFormat format;
    std::string bytes;
    // The expected Count(), which is the number of accepted entries and not of lines.
    int64_t count;
    std::vector<std::string> hits;
    std::vector<std::string> misses;
  };
  const Case cases[] = {
      {"text skips comments and blank lines", RuleFormat::kTextRule,
       "# comment\n// another\n\n   example.com  \r\n", 1, {"example.com"}, {"a.example.com"}},
      // U+3000 IDEOGRAPHIC SPACE, U+2003 EM SPACE, U+00A0 and U+0085.
      {"text trims Unicode white space", RuleFormat::kTextRule,
       "\u3000example.com\u2003\r\n\u00a0a.org\u0085\n\u2028\n", 2, {"example.com", "a.org"}, {}},
      {"text letters of other scripts fold", RuleFormat::kTextRule, "\u00c4RGER.example\n\u212a.example\n", 2,
       {"\u00e4rger.example", "\u00c4rGER.EXAMPLE", "k.example"}, {}},
      {"text last line without newline", RuleFormat::kTextRule, "a.com\n+.b.com", 2, {"a.com", "x.b.com"}, {}},
      {"yaml items, quotes removed", RuleFormat::kYamlRule, "payload:\n  - '+.example.com'\n  - \"a.com\"\n", 2,
       {"example.com", "x.example.com", "a.com"}, {"b.com"}},
      {"yaml items at the header's indentation", RuleFormat::kYamlRule, "payload:\n- a.com\n- b.com\n", 2,
       {"a.com", "b.com"}, {}},
      {"yaml lines before the header", RuleFormat::kYamlRule, "version: 2\nname: x\n- stray.com\npayload:\n  - a.com\n",
       1, {"a.com"}, {"stray.com"}},
      {"yaml rules header and comments", RuleFormat::kYamlRule, "rules:\n  # note\n  - a.com\n\n  - b.com", 2,
       {"a.com", "b.com"}, {}},
      {"yaml one-line flow list", RuleFormat::kYamlRule, "payload: [a.com, '+.b.com']\n", 2,
       {"a.com", "c.b.com"}, {}},
      {"yaml flow list over lines", RuleFormat::kYamlRule, "payload: [\n  a.com,\n  b.com\n  ]", 2, {"a.com", "b.com"},
       {}},
      {"yaml skips lines of Unicode white space", RuleFormat::kYamlRule, "payload:\n\u3000\n  - a.com\n", 1,
       {"a.com"}, {}},
      {"yaml empty flow list", RuleFormat::kYamlRule, "payload: []\n", 0, {}, {"a.com"}},
      {"yaml header without items", RuleFormat::kYamlRule, "payload:\n", 0, {}, {"a.com"}},
      // Lines that are not UTF-8 are never handed to the YAML parser (it
      // loops forever on such a directive) and give no entry.
      {"yaml directive of invalid UTF-8 before the header", RuleFormat::kYamlRule,
       "% \xaa\npayload:\n  - a.com\n", 1, {"a.com"}, {}},
      {"yaml invalid UTF-8 among the items", RuleFormat::kYamlRule,
       "payload:\n  - a.com\n% \xaa\n  - 'b\xff.com'\n  - c.com\n", 2, {"a.com", "c.com"}, {}},
  };
  for (const auto& c : cases) {
    // A new strategy for each case keeps entries of one case from answering for the next; the
    // limit of 0 has no bearing on text and YAML.
    auto s = ParseRules(c.bytes, std::make_shared<DomainStrategy>(), c.format, 0);
    // An ASSERT leaves the whole test, not just this case, because the lines below dereference the
    // result.
    ASSERT_TRUE(s) << c.name << ": " << s.error().Message();
    EXPECT_EQ((*s)->Count(), c.count) << c.name;
    for (const auto& h : c.hits) EXPECT_TRUE(HasHost(**s, h)) << c.name << " / " << h;
    for (const auto& h : c.misses) EXPECT_FALSE(HasHost(**s, h)) << c.name << " / " << h;
  }
}

TEST(ParseRules, YamlWithoutPayloadFails) {
  // A header alone is not enough: "payload: a.com" holds a scalar instead of a list and fails. The
  // last input fails as a whole because a flow list is read as one document, whereas a bad line
  // among block items costs only that line.
  for (std::string bytes : {"a.com\nb.com\n", "a.com\nb.com", "name: x\n", "- a.com\n- b.com\n", "",
                            "payload: a.com\n", "% \xaa\n", "payload: [a.com, \"\xc3\"]\n"}) {
    auto s = ParseRules(bytes, std::make_shared<DomainStrategy>(), RuleFormat::kYamlRule, 0);
    ASSERT_FALSE(s) << bytes;
    EXPECT_EQ(s.error().Message(), "file must have a `payload` field") << bytes;
  }
  // The cast yields a value that matches none of the readers, which is the way to the "invalid
  // format" error.
  auto bad = ParseRules("a.com", std::make_shared<DomainStrategy>(), static_cast<RuleFormat>(9), 0);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "invalid format");
}

TEST(Strategies, InvalidEntriesAreLoggedAndSkipped) {
  // Must be created before the entries are parsed, as the lines checked below are logged during
  // parsing.
  LogCapture logs;
  auto domains = ParseInline({"example.com/24", "1.2.3.0/24", "trailing.dot.", "ok.com", "ok.com"},
                             std::make_shared<DomainStrategy>());
  // Five entries go in, the two with a prefix length and the one with a trailing dot are refused,
  // and "ok.com" is counted twice.
  EXPECT_EQ(domains->Count(), 2);  // duplicates count each time
  EXPECT_TRUE(HasHost(*domains, "ok.com"));
  EXPECT_TRUE(logs.HasLine("invalid domain:[example.com/24]"));
  EXPECT_TRUE(logs.HasLine("invalid domain:[trailing.dot.]"));

  auto ips = ParseInline({"10.0.0.0/8", "10.1.0.0/16", "10.0.0.1", "fe80::/10"},
                         std::make_shared<IPCidrStrategy>());
  EXPECT_EQ(ips->Count(), 3);
  EXPECT_TRUE(logs.HasLine("invalid Ipcidr:[10.0.0.1]"));
  EXPECT_TRUE(HasAddr(*ips, "10.200.0.1"));
  EXPECT_FALSE(HasAddr(*ips, "11.0.0.1"));
  auto ranges = std::static_pointer_cast<IPCidrStrategy>(ips)->ToIpCidr().Ranges();
  EXPECT_EQ(ranges.size(), 2u);

  auto classical = ParseInline({"MATCH,DIRECT", "RULE-SET,x", "DOMAIN,a.com", "AND,((DOMAIN,b.com),(NETWORK,tcp))",
                                "NOSUCH,x"},
                               std::make_shared<ClassicalStrategy>(rules::ParseRuleFunction()));
  // Of the five entries only the DOMAIN rule and the AND rule remain; RULE-SET is refused along
  // with MATCH and NOSUCH.
  EXPECT_EQ(classical->Count(), 2);
  EXPECT_TRUE(logs.HasLine("parse classical rule [MATCH,DIRECT] error: unsupported rule type on classical rule-set: MATCH"));
  EXPECT_TRUE(logs.HasLine("parse classical rule [NOSUCH,x] error: unsupported rule type: NOSUCH"));
  EXPECT_TRUE(HasHost(*classical, "a.com"));
  // The AND rule needs both parts to hold, so the metadata carries the network as well as the
  // host.
  constant::Metadata tcp;
  tcp.Host = "b.com";
  tcp.NetWork = constant::NetWork::kTCP;
  EXPECT_TRUE(classical->Match(tcp, {}));
}

// While SniffHost is set it decides alone. Once it is cleared the match falls back to Host, which
// is "b.example.com" here and not in the set.
TEST(Strategies, DomainPrefersTheSniffedHost) {
  auto s = ParseInline({"a.example.com"}, std::make_shared<DomainStrategy>());
  constant::Metadata m;
  m.Host = "b.example.com";
  m.SniffHost = "a.example.com";
  EXPECT_TRUE(s->Match(m, {}));
  m.SniffHost.clear();
  EXPECT_FALSE(s->Match(m, {}));
}

TEST(Strategies, IPCidrResolvesThroughTheHelperOnly) {
  auto s = ParseInline({"10.0.0.0/8"}, std::make_shared<IPCidrStrategy>());
  constant::Metadata m;
  m.Host = "name.example";
  // With an empty helper a bare host name gives no address to compare, so the match is false
  // rather than an error.
  EXPECT_FALSE(s->Match(m, {}));
  int asked = 0;
  // The lambda writes into the same metadata that is being matched, so the strategy has to read
  // DstIP again after the call. The counter shows that one match resolves only once.
  constant::RuleMatchHelper helper{[&] {
                                     ++asked;
                                     m.DstIP = netip::MustParseAddr("10.1.1.1");
                                   },
                                   nullptr};
  EXPECT_TRUE(s->Match(m, helper));
  EXPECT_EQ(asked, 1);
}

using testing::DomainBody;

// Builds an address set body: the version byte 1, the number of ranges as a big-endian 64-bit
// value, then the first and last address of each range in 16 bytes apiece. Two ranges make 1 + 8 +
// 2 * 32 = 73 bytes. Nothing is sorted or checked, so the damaged-file cases can use it to write
// bodies the reader must refuse.
std::string IpBody(const std::vector<std::pair<std::string, std::string>>& ranges) {
  std::string out(1, '\x01');
  component::trie::testing::PutU64BE(out, ranges.size());
  for (const auto& [a, b] : ranges) {
    for (const auto& t : {a, b}) {
      auto bytes = netip::MustParseAddr(t).As16();
      out.append(reinterpret_cast<const char*>(bytes.data()), 16);
    }
  }
  return out;
}

TEST(ParseQvx, ReadsBothSetKinds) {
  // The five bytes "12345" are extra data, which the reader has to step over to find the set body.
  auto d = ParseRules(testing::Qvx(0, 77, DomainBody({"+.example.com", "a.org"}), "12345"),
                      std::make_shared<DomainStrategy>(), RuleFormat::kQvxRule, 0);
  ASSERT_TRUE(d) << d.error().Message();
  EXPECT_EQ((*d)->Count(), 77);  // the header's count, whatever the body holds
  EXPECT_TRUE(HasHost(**d, "x.example.com"));
  EXPECT_TRUE(HasHost(**d, "a.org"));
  EXPECT_FALSE(HasHost(**d, "b.org"));

  // The first range is written in IPv4-mapped form and must still match the plain address
  // 10.9.9.9. Range ends are inclusive: 2001:db8::1 matches and 2001:db8::2 does not.
  auto ip = ParseRules(testing::Qvx(1, 2, IpBody({{"::ffff:10.0.0.0", "::ffff:10.255.255.255"}, {"2001:db8::", "2001:db8::1"}})),
                       std::make_shared<IPCidrStrategy>(), RuleFormat::kQvxRule, 0);
  ASSERT_TRUE(ip) << ip.error().Message();
  EXPECT_EQ((*ip)->Count(), 2);
  EXPECT_TRUE(HasAddr(**ip, "10.9.9.9"));
  EXPECT_TRUE(HasAddr(**ip, "2001:db8::1"));
  EXPECT_FALSE(HasAddr(**ip, "2001:db8::2"));
}

// One zstd frame written piece by piece, its size never stated, as a
// streaming writer makes it.
class StreamFrame {
 public:
  // The buffer has the output size zstd recommends for streaming; Run empties it on each pass, so
  // it bounds one step and not the frame.
  StreamFrame() : cs_(ZSTD_createCCtx(), ZSTD_freeCCtx), buf_(ZSTD_CStreamOutSize(), '\0') {}
  // Gives access for setting parameters. The window has to be set before the first Feed, because
  // it is fixed when the frame starts.
  ZSTD_CCtx* get() { return cs_.get(); }
  // zstd may hold the data back inside the context, so the output is complete only after End.
  void Feed(std::string_view data) { Run(data, ZSTD_e_continue); }
  // Writes what is still held back and closes the frame, then moves the output out, so one
  // StreamFrame serves for one frame.
  std::string End() {
    Run("", ZSTD_e_end);
    return std::move(out_);
  }

 private:
  void Run(std::string_view data, ZSTD_EndDirective end) {
    // Declared outside the loop because zstd advances its position from pass to pass; the output
    // buffer starts afresh each time.
    ZSTD_inBuffer in{data.data(), data.size(), 0};
    for (;;) {
      ZSTD_outBuffer o{buf_.data(), buf_.size(), 0};
      size_t left = ZSTD_compressStream2(cs_.get(), &o, &in, end);
      out_.append(buf_.data(), o.pos);
      // When ending, a return of 0 means that everything has been flushed. When continuing, the
      // return is only a hint, so the loop stops once the input is used up.
      if (end == ZSTD_e_end ? left == 0 : in.pos == in.size) break;
    }
  }
  std::unique_ptr<ZSTD_CCtx, size_t (*)(ZSTD_CCtx*)> cs_;
  std::string buf_;
  std::string out_;
};

// Zeros compressed chunk by chunk, so the test itself holds little.
std::string ZeroBomb(size_t plain_size, const std::string& prefix) {
  StreamFrame frame;
  ZSTD_CCtx_setParameter(frame.get(), ZSTD_c_compressionLevel, 19);
  const std::string chunk(1 << 20, '\0');
  frame.Feed(prefix);
  // Whole chunks only, so the size is rounded up to a full MiB and the prefix comes on top: 2 <<
  // 20 with a 21-byte prefix gives 2097173 bytes.
  for (size_t done = 0; done < plain_size; done += chunk.size()) frame.Feed(chunk);
  return frame.End();
}

// A small stream whose frame announces a window of 2^window_log bytes: its
// size is left unstated, so the announced window is what a decoder must
// set aside.
std::string WithWindow(const std::string& plain, int window_log) {
  StreamFrame frame;
  // Has to come before Feed, which starts the frame.
  ZSTD_CCtx_setParameter(frame.get(), ZSTD_c_windowLog, window_log);
  frame.Feed(plain);
  return frame.End();
}

// The window a frame may ask for follows the size limit, but never falls
// below what the ordinary compression levels use.
TEST(ParseQvx, AcceptsOrdinaryWindowsUnderSmallLimits) {
  const std::string plain = testing::QvxPlain(0, 1, DomainBody({"a.com"}));
  // These are windows of 1 KiB, 1 MiB and 8 MiB. The last is eight times the limit of 1 MiB and is
  // still accepted, as the content itself is tiny.
  for (int window_log : {10, 20, 23}) {
    auto got = ParseRules(WithWindow(plain, window_log), std::make_shared<DomainStrategy>(), RuleFormat::kQvxRule,
                          1 << 20);
    ASSERT_TRUE(got) << window_log << ": " << got.error().Message();
    EXPECT_EQ((*got)->Count(), 1);
  }
  auto large_limit = ParseRules(WithWindow(plain, 27), std::make_shared<DomainStrategy>(), RuleFormat::kQvxRule,
                                int64_t{200} << 20);
  EXPECT_TRUE(large_limit) << "a limit of 200 MiB allows a 128 MiB window";
}

TEST(ParseQvx, RefusesDamagedFiles) {
  const std::string domain_body = DomainBody({"a.com"});
  const std::string full = testing::Qvx(0, 1, domain_body);
  // The same file before compression. Cutting or patching this and compressing it again gives an
  // intact frame around a damaged header, while cutting `full` damages the frame itself.
  const std::string plain = testing::QvxPlain(0, 1, domain_body);
  struct Case {
    const char* name;
    std::string bytes;
    std::shared_ptr<RuleStrategy> strategy;
    // 0 selects the default of 64 MiB.
    int64_t limit;
    std::string error;
  };
  // In the plain header the magic takes bytes 0 to 3, the behaviour byte 4, the count 5 to 12 and
  // the extra length 13 to 20, so the body starts at 21. Eight \xff bytes at 13 read as -1, and
  // the \x10 pattern as 1048576. A stream that stops exactly at 21 gives "EOF", while one cut at
  // 10, inside the count, gives "unexpected EOF". Strings holding zero bytes need their explicit
  // length.
  const std::vector<Case> cases = {
      {"classical", full, std::make_shared<ClassicalStrategy>(nullptr), 0, "invalid format"},
      {"not zstd", "plain text", std::make_shared<DomainStrategy>(), 0, "zstd: Unknown frame descriptor"},
      {"empty file", "", std::make_shared<DomainStrategy>(), 0, "EOF"},
      {"frame cut short", full.substr(0, full.size() - 3), std::make_shared<DomainStrategy>(), 0, "unexpected EOF"},
      {"other magic", testing::Zstd(testing::QvxPlain(0, 1, domain_body, "", std::string("QVX\x02", 4))),
       std::make_shared<DomainStrategy>(), 0, "invalid QvxMagic bytes"},
      {"ip file for a domain provider", testing::Qvx(1, 1, IpBody({{"1.1.1.1", "1.1.1.1"}})),
       std::make_shared<DomainStrategy>(), 0, "invalid behavior"},
      {"domain file for an ip provider", full, std::make_shared<IPCidrStrategy>(), 0, "invalid behavior"},
      {"negative extra length", testing::Zstd(plain.substr(0, 13) + std::string(8, '\xff') + plain.substr(21)),
       std::make_shared<DomainStrategy>(), 0, "length is invalid"},
      {"extra longer than the file", testing::Zstd(plain.substr(0, 13) + std::string("\x00\x00\x00\x00\x00\x10\x00\x00", 8) + plain.substr(21)),
       std::make_shared<DomainStrategy>(), 0, "unexpected EOF"},
      {"ends after the header", testing::Zstd(plain.substr(0, 21)), std::make_shared<DomainStrategy>(), 0, "EOF"},
      {"cut in the header", testing::Zstd(plain.substr(0, 10)), std::make_shared<DomainStrategy>(), 0, "unexpected EOF"},
      {"zero ranges", testing::Qvx(1, 0, IpBody({})), std::make_shared<IPCidrStrategy>(), 0, "length is invalid"},
      {"unsorted ranges", testing::Qvx(1, 2, IpBody({{"10.1.0.0", "10.1.0.9"}, {"10.0.0.0", "10.0.0.9"}})),
       std::make_shared<IPCidrStrategy>(), 0, "ipcidr ranges are not ascending: 10.0.0.0 after 10.1.0.9"},
      {"body version 2", testing::Qvx(0, 1, std::string(1, '\x02') + domain_body.substr(1)),
       std::make_shared<DomainStrategy>(), 0, "version is invalid"},
      {"bomb past the provider's limit", ZeroBomb(2 << 20, plain.substr(0, 21)), std::make_shared<DomainStrategy>(),
       1 << 20, "decompressed rule set is larger than 1048576 bytes"},
      {"window beyond the provider's limit", WithWindow(plain, 27), std::make_shared<DomainStrategy>(), 1 << 20,
       "zstd: Frame requires too much memory for decoding"},
      {"window beyond the default limit", WithWindow(plain, 27), std::make_shared<DomainStrategy>(), 0,
       "zstd: Frame requires too much memory for decoding"},
      {"bomb past the default limit", ZeroBomb(65 << 20, plain.substr(0, 21)), std::make_shared<DomainStrategy>(), 0,
       "decompressed rule set is larger than 67108864 bytes"},
  };
  for (const auto& c : cases) {
    // The classical strategy has a null parse function, which is fine because it is refused before
    // a rule is parsed.
    auto got = ParseRules(c.bytes, c.strategy, RuleFormat::kQvxRule, c.limit);
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(got.error().Message(), c.error) << c.name;
  }
}

}  // namespace
}  // namespace tarvok::rules::provider

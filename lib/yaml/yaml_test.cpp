/*
 * Pins down both directions of the YAML code: Parse against expected JSON texts and exact error
 * messages, Write against a literal document and by parsing its output again. Parse tests go
 * mainly through two helpers, one for text that has to parse and one for text that has to fail;
 * both record a failure without ending the test. Results are often compared as serialized JSON
 * because that shows key order and tells 3 from 3E0, whereas Boost.JSON's object equality ignores
 * order.
 */
#include "lib/yaml/yaml.h"

#include <cmath>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <gtest/gtest.h>

namespace tarvok::lib::yaml {
namespace {

namespace json = boost::json;

// The streamed message is evaluated only when the expectation fails, so error() is not touched on
// success. A failed parse goes on as null, and at() on null throws, which is why the case table
// checks is_object first.
json::value Must(std::string_view text) {
  auto v = Parse(text);
  EXPECT_TRUE(v.has_value()) << text << ": " << v.error().Message();
  return v ? *v : json::value();
}

// The mirror image of Must: the parsed value is serialized only if parsing unexpectedly succeeded.
// That case returns an empty string, so a comparison with an expected message fails as well.
std::string ErrorOf(std::string_view text) {
  auto v = Parse(text);
  EXPECT_FALSE(v.has_value()) << text << " parsed as " << json::serialize(*v);
  return v ? "" : v.error().Message();
}

TEST(YamlParse, TypesScalarsByTheCoreRules) {
  struct Case {
    std::string_view yaml;  // the value of key v
    std::string_view json;  // what it reads as
  };
  // Integers serialize without an exponent and doubles with one, so the right column fixes the
  // kind too. 0x1bb is 256 + 176 + 11 = 443; 017 is octal 15, but the 9 in 0129 makes it decimal
  // 129. Twenty nines exceed the unsigned 64-bit range and become the double 1E20. A tag outranks
  // quoting (!!int "12" is a number), and a lone "!" makes 12 text.
  const Case cases[] = {
      {"", "null"},           {"~", "null"},          {"null", "null"},
      {"NULL", "null"},       {"'null'", "\"null\""}, {"true", "true"},
      {"False", "false"},     {"yes", "\"yes\""},     {"off", "\"off\""},
      {"\"true\"", "\"true\""}, {"443", "443"},       {"-17", "-17"},
      {"+5", "5"},            {"0x1bb", "443"},       {"0o17", "15"},
      {"017", "15"},          {"0b101", "5"},         {"1_000", "1000"},
      {"0129", "129"},        {"'443'", "\"443\""},   {"\"0x10\"", "\"0x10\""},
      {"9223372036854775807", "9223372036854775807"},
      {"-9223372036854775808", "-9223372036854775808"},
      {"18446744073709551615", "18446744073709551615"},
      {"1.5", "1.5E0"},       {"-.5", "-5E-1"},       {"1e3", "1E3"},
      {"2.", "2E0"},          {"1_000.25", "1.00025E3"},
      {"99999999999999999999", "1E20"},
      {"1__0", "\"1__0\""},   {"_1", "\"_1\""},       {"1.2.3", "\"1.2.3\""},
      {"0x", "\"0x\""},       {"2001-12-14", "\"2001-12-14\""},
      {"1:20", "\"1:20\""},   {"!!str 123", "\"123\""}, {"!!int \"12\"", "12"},
      {"!!float 3", "3E0"},   {"!!null x", "null"},   {"!custom 12", "12"},
      {"! 12", "\"12\""},     {"|\n  two\n  lines", "\"two\\nlines\\n\""},
      {"plain\n  folded", "\"plain folded\""},
      {"\"esc\\t\\u00e9\"", "\"esc\\t\xc3\xa9\""},
  };
  for (const auto& c : cases) {
    // Each scalar is read as a mapping value, so the empty case becomes a key with nothing behind
    // it.
    std::string doc = "v: " + std::string(c.yaml) + "\n";
    json::value got = Must(doc);
    // Stops the test here, since at("v") below needs an object.
    ASSERT_TRUE(got.is_object()) << doc;
    EXPECT_EQ(json::serialize(got.at("v")), c.json) << doc;
  }
  // Kinds, not only texts: unsigned only above the signed range.
  EXPECT_TRUE(Must("v: 443").at("v").is_int64());
  EXPECT_TRUE(Must("v: 18446744073709551615").at("v").is_uint64());
  // JSON has no literals for these values, so they are checked as doubles. isinf accepts both
  // signs, hence the extra comparisons, and NaN never equals itself, hence isnan.
  json::value special = Must("a: .inf\nb: -.Inf\nc: .NaN\n");
  EXPECT_TRUE(std::isinf(special.at("a").get_double()) && special.at("a").get_double() > 0);
  EXPECT_TRUE(std::isinf(special.at("b").get_double()) && special.at("b").get_double() < 0);
  EXPECT_TRUE(std::isnan(special.at("c").get_double()));
}

TEST(YamlParse, KeysAreTextsInDocumentOrder) {
  // 1 and true would be typed as values but stay texts as keys, and "q" loses its quotes.
  // Boost.JSON objects iterate in insertion order, so the vector comparison also checks document
  // order.
  json::value v = Must("z: 1\n1: one\ntrue: t\n\"q\": 2\na: 3\n");
  std::vector<std::string> keys;
  for (const auto& kv : v.get_object()) keys.emplace_back(kv.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"z", "1", "true", "q", "a"}));
}

TEST(YamlParse, ResolvesAnchorsAndMergeKeys) {
  // In "one", the merge puts type, port and udp after name; the own port that follows changes the
  // value to 1 but keeps the merged slot, so port stays between type and udp. In "two", extra
  // supplies port 8443 and cipher first, and base then adds only type and udp.
  json::value v = Must(R"(
base: &base
  type: ss
  port: 443
  udp: true
extra: &extra
  port: 8443
  cipher: aes
one:
  name: a
  <<: *base
  port: 1
two:
  <<: [*extra, *base]
  name: b
three:
  <<:
    inline: yes
  inline: no
anchor: &x 1
first: *x
anchor2: &x 2
second: *x
list: &l [a, b]
copy: *l
)");
  // Own keys win wherever they stand; merged keys take the place of "<<".
  EXPECT_EQ(json::serialize(v.at("one")),
            R"({"name":"a","type":"ss","port":1,"udp":true})");
  // Among merged mappings the earlier one wins.
  EXPECT_EQ(json::serialize(v.at("two")),
            R"({"port":8443,"cipher":"aes","type":"ss","udp":true,"name":"b"})");
  // Both sides are texts, because yes and no are not booleans here; the own "no" replaces the
  // merged "yes" without leaving a second key.
  EXPECT_EQ(json::serialize(v.at("three")), R"({"inline":"no"})");
  // An alias refers to the latest anchor of its name before it.
  EXPECT_EQ(v.at("first"), json::value(1));
  EXPECT_EQ(v.at("second"), json::value(2));
  EXPECT_EQ(v.at("copy"), v.at("list"));
  // A quoted "<<" is an ordinary key.
  EXPECT_EQ(json::serialize(Must("m:\n  '<<': {a: 1}\n").at("m")), R"({"<<":{"a":1}})");
}

TEST(YamlParse, EmptyDocumentsAreNull) {
  for (std::string_view text : {"", "\n\n", "# only a comment\n", "---\n", "--- \n...\n"}) {
    EXPECT_TRUE(Must(text).is_null()) << text;
  }
  // Only the first document of a stream is read.
  EXPECT_EQ(json::serialize(Must("a: 1\n---\nb: 2\n")), R"({"a":1})");
}

TEST(YamlParse, ErrorsNameTheirPosition) {
  struct Case {
    std::string_view text;
    std::string_view error;
  };
  const Case cases[] = {
      {"a: 1\na: 2\n", "yaml: line 2, column 1: duplicate key"},
      {"a: [1, 2\nb: c\n", "yaml: line 3, column 1: flow sequence without a closing bracket"},
      {"a: 1\nb: *nope\n", "yaml: line 2, column 4: unknown anchor 'nope' referenced"},
      {"a: &x [1, *x]\n", "yaml: line 1, column 11: anchor 'x' value contains itself"},
      {"? [k]\n: v\n", "yaml: line 1, column 3: mapping key is not a scalar"},
      {"a: !!int twelve\n", "yaml: line 1, column 10: cannot read 'twelve' as !!int"},
      {"a: !!bool yes\n", "yaml: line 1, column 11: cannot read 'yes' as !!bool"},
      {"a:\n  <<: 5\n", "yaml: line 2, column 7: map merge requires a mapping or a list of mappings"},
  };
  for (const auto& c : cases) EXPECT_EQ(ErrorOf(c.text), c.error) << c.text;
}

TEST(YamlParse, RefusesNulAndInvalidUTF8ByOffset) {
  using namespace std::string_view_literals;
  struct Case {
    std::string_view text;
    std::string_view error;  // empty: accepted
  };
  // The sv suffix keeps the bytes after an embedded NUL; a view built from a plain char pointer
  // would end there. Offsets count bytes from 0 and give the start of the bad sequence: the
  // surrogate's first byte is at 3, although it is the second byte that rules it out. The
  // byte-order mark is a separate literal because a hex escape would otherwise swallow the "a"
  // after it.
  const Case cases[] = {
      {"a: 1\0b: 2\n"sv, "yaml: NUL byte at offset 4"},
      {"\0"sv, "yaml: NUL byte at offset 0"},
      {"\xff\xfe\xfd"sv, "yaml: invalid UTF-8 at offset 0"},
      {"a: \xc3"sv, "yaml: invalid UTF-8 at offset 3"},             // cut short
      {"a: \xc0\xaf\n"sv, "yaml: invalid UTF-8 at offset 3"},      // overlong "/"
      {"a: \xed\xa0\x80\n"sv, "yaml: invalid UTF-8 at offset 3"},  // a surrogate
      {"a: \xf4\x90\x80\x80\n"sv, "yaml: invalid UTF-8 at offset 3"},  // past U+10FFFF
      {"a: x\x80\n"sv, "yaml: invalid UTF-8 at offset 4"},          // lone continuation
      // libfyaml 0.7 never returns from a directive holding such a byte.
      {"a: 1\n% \xaa\n"sv, "yaml: invalid UTF-8 at offset 7"},
      {"a: caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80\n"sv, ""},
      {"\xef\xbb\xbf" "a: 1\n"sv, ""},  // a UTF-8 byte-order mark
  };
  for (const auto& c : cases) {
    auto v = Parse(c.text);
    if (c.error.empty()) {
      EXPECT_TRUE(v) << (v ? "" : v.error().Message());
    } else {
      EXPECT_EQ(ErrorOf(c.text), c.error);
    }
  }
}

TEST(YamlParse, RefusesExponentialAliasing) {
  // Nine levels of nine-fold aliasing would expand to about 387 million values.
  std::string doc = "a0: &a0 [x, x, x, x, x, x, x, x, x]\n";
  // Each new line refers nine times to the line before, so a1 stands for 81 texts and a2 for 729,
  // while the document grows by only one short line per level.
  for (int i = 1; i < 10; ++i) {
    doc += fmt::format("a{}: &a{} [", i, i);
    for (int k = 0; k < 9; ++k) doc += fmt::format("{}*a{}", k ? ", " : "", i - 1);
    doc += "]\n";
  }
  // Matches only part of the message, so the reported position is left open.
  EXPECT_NE(ErrorOf(doc).find("document contains excessive aliasing"), std::string::npos);
}

TEST(YamlWrite, WritesBlockStyle) {
  json::value v = json::parse(R"({
    "mixed-port": 7890, "allow-lan": false, "mode": "rule", "ratio": 0.5, "none": null,
    "proxies": [{"name": "a", "port": 443, "opts": {"path": "/ws"}}, {"name": "b"}],
    "rules": ["DOMAIN,a.com,DIRECT", "MATCH,a"], "empty": {}, "nothing": [],
    "nested": [[1, 2], []]
  })");
  // A mapping inside a list starts on the dash's own line and its other keys align under the
  // first, and a nested list likewise gives "- - 1". Empty containers have no block form, so they
  // appear as {} and [].
  EXPECT_EQ(Write(v), R"(mixed-port: 7890
allow-lan: false
mode: rule
ratio: 0.5
none: null
proxies:
  - name: a
    port: 443
    opts:
      path: /ws
  - name: b
rules:
  - DOMAIN,a.com,DIRECT
  - MATCH,a
empty: {}
nothing: []
nested:
  - - 1
    - 2
  - []
)");
}

TEST(YamlWrite, ReadsBackAsTheSameValue) {
  // Texts that would read back as something else, or not at all, if plain.
  const char* texts[] = {"",        "null",     "~",         "true",     "yes",      "Off",
                         "443",     "0x1bb",    "1.5",       "1e3",      ".inf",     "- a",
                         "a: b",    "a #b",     "#c",        "key:",     " lead",    "trail ",
                         "<<",      "*ref",     "&anchor",   "!tag",     "%dir",     "@at",
                         "`tick",   "'q'",      "\"dq\"",    "[x]",      "{y}",      "a\nb",
                         "tab\tin", "\x01ctl",  "...",       "---",      "?",        ":",
                         "é ü",     "\xe2\x80\xa8", "plain text, with comma", "http://x:1/p?q#f"};
  json::object obj;
  json::array arr;
  for (const char* t : texts) {
    // Using each text as key and as value covers both places where quoting matters: a plain "<<"
    // key, for instance, would be read as a merge.
    obj[t] = t;
    arr.emplace_back(t);
  }
  // Equality distinguishes doubles from integers, so 1.0 has to be written with a fraction or
  // exponent; a bare 1 would come back as an int64 and fail the comparison.
  json::value doc{{"texts", obj},
                  {"list", arr},
                  {"numbers", {1.0, -0.0, 1e21, 1e-7, 0.1, -17, 18446744073709551615ull}},
                  {"flags", {true, false, nullptr}}};
  std::string text = Write(doc);
  auto back = Parse(text);
  // Must end the test on failure, because back is dereferenced next.
  ASSERT_TRUE(back.has_value()) << back.error().Message() << "\n" << text;
  EXPECT_EQ(*back, doc) << text;
  // Documents whose root is a bare scalar, with no mapping or list around it, have to survive the
  // round trip too.
  EXPECT_EQ(Parse(Write(json::value(nullptr)))->kind(), json::kind::null);
  EXPECT_EQ(*Parse(Write(json::value("top"))), json::value("top"));
}

}  // namespace
}  // namespace tarvok::lib::yaml

/*
 * Checks the decoder end to end: each test builds a source map from JSON or YAML text, decodes it
 * into a small record declared nearby, and compares the fields or the exact error text. The
 * helpers at the top make the source, a weak or a strict decoder, and a plain string from a
 * status. Records carry defaults that differ from zero where a test must tell a kept value from an
 * overwritten one. Several tests decode more than once into the same record, so the order of those
 * calls matters. Error messages are compared word for word, so rewording one in the decoder breaks
 * the tests here.
 */
#include "common/structure/decoder.h"

#include <cmath>
#include <map>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <gtest/gtest.h>

#include "common/structure/json.h"
#include "lib/yaml/yaml.h"

namespace tarvok::common::structure {
namespace {

namespace json = boost::json;

// The number's spelling picks the source type: integers up to 2^63-1 parse as int64, larger ones
// up to 2^64-1 as uint64, and anything with a fraction or exponent as double. Malformed text or a
// document that is not an object throws, which fails the calling test.
json::object Obj(std::string_view text) { return json::parse(text).as_object(); }

// Pass nullptr as the replacer to compare keys with case folding alone. The default can be held as
// a pointer because DefaultKeyReplacer returns a reference, not a temporary.
Decoder Weak(std::string tag, const TextReplacer* replacer = &DefaultKeyReplacer()) {
  return NewDecoder({.TagKey = std::move(tag), .WeaklyTyped = true, .KeyReplacer = replacer});
}
// Sets neither weak typing nor a replacer, so "_" and "-" stay different here.
Decoder Strict(std::string tag) { return NewDecoder({.TagKey = std::move(tag)}); }

// Success gives an empty string, so comparing the result with "" asserts that decoding worked and
// prints the message when it did not.
std::string ErrorText(const Status& st) { return st ? "" : st.error().Message(); }

// One field of every scalar kind; the JSON writer always writes them.
struct Scalars {
  bool B = false;
  int8_t I8 = 0;
  int16_t I16 = 0;
  int32_t I32 = 0;
  int64_t I64 = 0;
  uint8_t U8 = 0;
  uint16_t U16 = 0;
  uint32_t U32 = 0;
  uint64_t U64 = 0;
  float F32 = 0;
  double F64 = 0;
  std::string S;
};
// The part without a prefix serves the decoder whatever its tag key is. It needs "omitempty"
// because each case supplies one key out of twelve, and a required field would fail as missing.
// The "json:" part leaves "omitempty" out so that zero and false are written too; otherwise
// reading back a result such as "false" by key would find nothing.
TARVOK_RECORD(Scalars,
              (B, "b,omitempty json:b"),
              (I8, "i8,omitempty json:i8"),
              (I16, "i16,omitempty json:i16"),
              (I32, "i32,omitempty json:i32"),
              (I64, "i64,omitempty json:i64"),
              (U8, "u8,omitempty json:u8"),
              (U16, "u16,omitempty json:u16"),
              (U32, "u32,omitempty json:u32"),
              (U64, "u64,omitempty json:u64"),
              (F32, "f32,omitempty json:f32"),
              (F64, "f64,omitempty json:f64"),
              (S, "s,omitempty json:s"))

TEST(Decoder, ConversionMatrix) {
  // One row is one conversion. Since the wanted value is JSON text, it pins the kind as well as
  // the value: a string result keeps its quotes, and a double prints with an exponent, such as
  // 1.5E0.
  struct Case {
    std::string_view key;
    std::string_view source;  // JSON text of the value
    bool weak;
    std::string_view want;  // JSON text of the decoded field, or the error text
  };
  // 2^64-1 does not fit int64, so the JSON parser yields uint64. Smaller whole numbers arrive as
  // int64, which makes this the unsigned source of the table.
  constexpr std::string_view kU64Max = "18446744073709551615";
  // Floats are truncated toward zero before the range check: 255.9 fits uint8 as 255 and -0.5
  // becomes 0, but -1.5 becomes -1 and fails, with the original value in the message.
  // 1.8446744073709552e19 is 2^64, one past the largest uint64. In texts, "0x1bb" is 256 + 176 +
  // 11 = 443, and "08" fails because a leading 0 means octal. A text too large for its target
  // fails as a parse error, not with the "out of range for type" message. A hexadecimal float
  // needs its exponent: "0x1p-2" is 0.25, "0x1" is refused.
  const Case cases[] = {
      // boolean target
      {"b", "true", false, "true"},
      {"b", "1", false, "'b' expected type 'bool', got unconvertible type 'int64'"},
      {"b", "1", true, "true"},
      {"b", "0", true, "false"},
      {"b", kU64Max, true, "true"},
      {"b", "1.5", true, "'b' expected type 'bool', got unconvertible type 'float64'"},
      {"b", "\"true\"", true, "'b' expected type 'bool', got unconvertible type 'string'"},
      {"b", "\"1\"", true, "'b' expected type 'bool', got unconvertible type 'string'"},
      // signed targets
      {"i64", "-42", false, "-42"},
      {"i8", "127", false, "127"},
      {"i8", "-128", false, "-128"},
      {"i8", "128", false, "'i8' value 128 out of range for type 'int8'"},
      {"i8", "-129", true, "'i8' value -129 out of range for type 'int8'"},
      {"i64", kU64Max, false, "'i64' expected type 'int64', got unconvertible type 'uint64'"},
      {"i64", kU64Max, true, "'i64' value 18446744073709551615 out of range for type 'int64'"},
      {"i32", "443.9", false, "'i32' expected type 'int32', got unconvertible type 'float64'"},
      {"i32", "443.9", true, "443"},
      {"i32", "-443.9", true, "-443"},
      {"i32", "1e10", true, "'i32' value 10000000000 out of range for type 'int32'"},
      {"i64", "9.3e18", true, "'i64' value 9.3e+18 out of range for type 'int64'"},
      {"i16", "\"443\"", false, "'i16' expected type 'int16', got unconvertible type 'string'"},
      {"i16", "\"443\"", true, "443"},
      {"i16", "\"0x1bb\"", true, "443"},
      {"i16", "\"0X1BB\"", true, "443"},
      {"i16", "\"0o17\"", true, "15"},
      {"i16", "\"017\"", true, "15"},
      {"i16", "\"0b101\"", true, "5"},
      {"i16", "\"1_000\"", true, "1000"},
      {"i16", "\"-0x10\"", true, "-16"},
      {"i16", "\"+5\"", true, "5"},
      {"i16", "\"0\"", true, "0"},
      {"i16", "\"443a\"", true, "cannot parse 'i16' as int: parsing \"443a\": invalid syntax"},
      {"i16", "\"1__0\"", true, "cannot parse 'i16' as int: parsing \"1__0\": invalid syntax"},
      {"i16", "\"_1\"", true, "cannot parse 'i16' as int: parsing \"_1\": invalid syntax"},
      {"i16", "\"08\"", true, "cannot parse 'i16' as int: parsing \"08\": invalid syntax"},
      {"i16", "\"0x\"", true, "cannot parse 'i16' as int: parsing \"0x\": invalid syntax"},
      {"i16", "\"\"", true, "cannot parse 'i16' as int: parsing \"\": invalid syntax"},
      {"i16", "\" 1\"", true, "cannot parse 'i16' as int: parsing \" 1\": invalid syntax"},
      {"i16", "\"70000\"", true, "cannot parse 'i16' as int: parsing \"70000\": value out of range"},
      {"i64", "\"-9223372036854775808\"", true, "-9223372036854775808"},
      {"i64", "\"9223372036854775808\"", true,
       "cannot parse 'i64' as int: parsing \"9223372036854775808\": value out of range"},
      {"i64", "true", true, "'i64' expected type 'int64', got unconvertible type 'bool'"},
      {"i64", "[1]", true, "'i64' expected type 'int64', got unconvertible type 'list'"},
      // unsigned targets: a signed source converts only when weak
      {"u16", "443", false, "'u16' expected type 'uint16', got unconvertible type 'int64'"},
      {"u16", "443", true, "443"},
      {"u16", "70000", true, "'u16' value 70000 out of range for type 'uint16'"},
      {"u16", "-1", true, "'u16' value -1 out of range for type 'uint16'"},
      {"u64", kU64Max, false, kU64Max},
      {"u32", kU64Max, false, "'u32' value 18446744073709551615 out of range for type 'uint32'"},
      {"u8", "-0.5", true, "0"},
      {"u8", "255.9", true, "255"},
      {"u8", "-1.5", true, "'u8' value -1.5 out of range for type 'uint8'"},
      {"u64", "1.8446744073709552e19", true,
       "'u64' value 1.8446744073709552e+19 out of range for type 'uint64'"},
      {"u16", "\"0xffff\"", true, "65535"},
      {"u16", "\"+5\"", true, "cannot parse 'u16' as int: parsing \"+5\": invalid syntax"},
      {"u16", "\"-1\"", true, "cannot parse 'u16' as int: parsing \"-1\": invalid syntax"},
      {"u16", "\"65536\"", true, "cannot parse 'u16' as int: parsing \"65536\": value out of range"},
      // floating-point targets: unsigned and float sources always convert
      {"f64", "1", false, "'f64' expected type 'float64', got unconvertible type 'int64'"},
      {"f64", "-1", true, "-1E0"},
      {"f64", kU64Max, false, "1.8446744073709552E19"},
      {"f64", "1.5", false, "1.5E0"},
      {"f32", "0.1", false, "1E-1"},
      {"f64", "\"1e3\"", true, "1E3"},
      {"f64", "\"1_000.5\"", true, "1.0005E3"},
      {"f64", "\"0x1p-2\"", true, "2.5E-1"},
      {"f64", "\"-.5\"", true, "-5E-1"},
      {"f64", "\"0x1\"", true, "cannot parse 'f64' as int: parsing \"0x1\": invalid syntax"},
      {"f64", "\"abc\"", true, "cannot parse 'f64' as int: parsing \"abc\": invalid syntax"},
      {"f64", "\"1e400\"", true, "cannot parse 'f64' as int: parsing \"1e400\": value out of range"},
      {"f32", "\"1e39\"", true, "cannot parse 'f32' as int: parsing \"1e39\": value out of range"},
      {"f64", "\"1.5\"", false, "'f64' expected type 'float64', got unconvertible type 'string'"},
      {"f64", "true", true, "'f64' expected type 'float64', got unconvertible type 'bool'"},
      // text target
      {"s", "\"x\"", false, "\"x\""},
      {"s", "12", false, "'s' expected type 'string', got unconvertible type 'int64'"},
      {"s", "12", true, "\"12\""},
      {"s", "-12", true, "\"-12\""},
      {"s", kU64Max, true, "\"18446744073709551615\""},
      {"s", "1.5", true, "\"1.5E+00\""},
      {"s", "100.0", true, "\"1E+02\""},
      {"s", "0.001", true, "\"1E-03\""},
      {"s", "true", true, "'s' expected type 'string', got unconvertible type 'bool'"},
      {"s", "{}", true, "'s' expected type 'string', got unconvertible type 'map'"},
  };
  for (const auto& c : cases) {
    // A new record for each row keeps one conversion's result from showing up in the next.
    Scalars rec;
    json::object src;
    src[c.key] = json::parse(c.source);
    Decoder dec = c.weak ? Weak("t") : Strict("t");
    Status st = dec.Decode(src, &rec);
    // Reading the field back through the JSON writer lets one string comparison cover every scalar
    // kind. On failure the message takes its place, so a row that should fail but succeeds shows
    // the value it produced.
    std::string got = st ? json::serialize(ToJson(rec).at(c.key)) : st.error().Message();
    EXPECT_EQ(got, c.want) << c.key << " <- " << c.source << (c.weak ? " (weak)" : " (strict)");
  }
}

TEST(Decoder, SpecialFloatTexts) {
  // Only the first element names std::pair; the list takes its element type from it, and the
  // remaining braces convert to that type.
  for (auto [text, want] : {std::pair{"inf", INFINITY}, {"-Infinity", -INFINITY}, {"+INF", INFINITY}}) {
    Scalars rec;
    ASSERT_TRUE(Weak("t").Decode(json::object{{"f64", text}}, &rec)) << text;
    EXPECT_EQ(rec.F64, want) << text;
  }
  Scalars rec;
  ASSERT_TRUE(Weak("t").Decode(json::object{{"f64", "NaN"}}, &rec));
  // NaN compares unequal to itself, so an equality check would fail even on the right result.
  EXPECT_TRUE(std::isnan(rec.F64));
  // The standard C parsers accept a "nan(...)" form, so a decoder that handed the text straight to
  // them would let this through. The wording "as int" is the same for floating-point targets.
  EXPECT_EQ(ErrorText(Weak("t").Decode(json::object{{"f64", "nan(1)"}}, &rec)),
            "cannot parse 'f64' as int: parsing \"nan(1)\": invalid syntax");
}

// The keys every proxy entry accepts, embedded in each proxy record.
struct BasicOption {
  bool TFO = false;
  std::string Interface;
  int64_t RoutingMark = 0;
};
// All three are optional, so a proxy entry that sets none of them still decodes.
TARVOK_RECORD(BasicOption,
              (TFO, "tfo,omitempty"),
              (Interface, "interface-name,omitempty"),
              (RoutingMark, "routing-mark,omitempty"))

struct SmuxOption {
  // Three of the four defaults are non-zero, so a nested decode that reset the record instead of
  // filling over it would be noticed.
  bool Enabled = false;
  bool Padding = true;
  int64_t MaxConnections = 4;
  std::string Protocol = "h2mux";
};
TARVOK_RECORD(SmuxOption,
              (Enabled, "enabled,omitempty"),
              (Padding, "padding,omitempty"),
              (MaxConnections, "max-connections,omitempty"),
              (Protocol, "protocol,omitempty"))

struct ProxyOption : BasicOption {
  // Name, Server and Port are the required keys of this record: their tags carry no "omitempty",
  // so every source meant to succeed has to supply them.
  std::string Name;
  std::string Server;
  uint16_t Port = 0;
  bool SkipCertVerify = false;
  std::string AuthStr;
  std::vector<std::string> Alpn = {"h2", "http/1.1"};
  std::vector<int32_t> Ports;
  // As a byte list it also accepts base64 text, not just a list of numbers.
  std::vector<uint8_t> Key;
  std::map<std::string, int64_t> Limits;
  SmuxOption Smux;
  // A loose value takes the source as it is, with its nested structure and types unchanged.
  boost::json::value Extra;
  // Tagged "-", so it keeps its value even when the source has a key spelled "-".
  std::string Ignored = "kept";
};
// Fields are decoded in the order listed. FirstTopLevelFailureEndsTheCall relies on Name and
// Server standing before Port and on AuthStr standing after it.
TARVOK_RECORD(ProxyOption,
              (embed, BasicOption),
              (Name, "name"),
              (Server, "server"),
              (Port, "port"),
              (SkipCertVerify, "skip-cert-verify,omitempty"),
              (AuthStr, "auth-str,omitempty"),
              (Alpn, "alpn,omitempty"),
              (Ports, "ports,omitempty"),
              (Key, "key,omitempty"),
              (Limits, "limits,omitempty"),
              (Smux, "smux,omitempty"),
              (Extra, "extra,omitempty"),
              (Ignored, "-"))

TEST(Decoder, FillsAProxyOverItsDefaults) {
  ProxyOption p;
  // Seeded before decoding to show that a map is merged into, whereas a list is replaced.
  p.Limits["preset"] = 1;
  // The port arrives as text and the flag as the number 1, so both need weak typing.
  // "max_connections" shows that the replacer also applies inside nested records, and "TFO" finds
  // "tfo" by case folding. "unknown-key" matches no field and is ignored without an error.
  Status st = Weak("proxy").Decode(Obj(R"({
      "name": "hk", "server": "a.example", "port": "443", "Skip_Cert_Verify": 1, "auth_str": "s",
      "TFO": true, "interface-name": "en0", "smux": {"enabled": true, "max_connections": "8"},
      "limits": {"up": "10"}, "key": "aGk=", "extra": {"any": [1, "x"]}, "-": "no",
      "unknown-key": 1})"),
                                   &p);
  ASSERT_TRUE(st) << st.error().Message();
  EXPECT_EQ(p.Name, "hk");
  EXPECT_EQ(p.Port, 443);
  EXPECT_TRUE(p.SkipCertVerify);  // Skip_Cert_Verify through the replacer and case folding
  EXPECT_EQ(p.AuthStr, "s");
  EXPECT_TRUE(p.TFO);
  EXPECT_EQ(p.Interface, "en0");
  // Unmentioned fields keep their defaults, in the record and in nested ones.
  EXPECT_EQ(p.Alpn, (std::vector<std::string>{"h2", "http/1.1"}));
  EXPECT_TRUE(p.Smux.Enabled);
  EXPECT_TRUE(p.Smux.Padding);
  EXPECT_EQ(p.Smux.MaxConnections, 8);
  EXPECT_EQ(p.Smux.Protocol, "h2mux");
  // Map entries join those set beforehand.
  EXPECT_EQ(p.Limits, (std::map<std::string, int64_t>{{"preset", 1}, {"up", 10}}));
  // "aGk=" is base64 for the two bytes of "hi".
  EXPECT_EQ(p.Key, (std::vector<uint8_t>{'h', 'i'}));
  EXPECT_EQ(p.Extra, json::parse(R"({"any": [1, "x"]})"));
  EXPECT_EQ(p.Ignored, "kept");
}

TEST(Decoder, TopLevelErrors) {
  struct Case {
    std::string_view source;
    std::string_view error;
  };
  // A null value counts as a missing key when the field is required. A field of the embedded base
  // is reported with the base's name in front, though its key sits directly in the entry. For
  // base64, the offset is that of the offending byte: "aGk" lacks one character of its group of
  // four and is reported at the group's start, 0, while "a=k=" has padding too early, at 1.
  const Case cases[] = {
      {R"({"name": "a", "port": 1})", "key 'server' missing"},
      {R"({"name": "a", "server": null, "port": 1})", "key 'server' missing"},
      {R"({"name": "a", "server": "s", "port": "443a"})",
       "cannot parse 'port' as int: parsing \"443a\": invalid syntax"},
      {R"({"name": "a", "server": "s", "port": 70000})",
       "'port' value 70000 out of range for type 'uint16'"},
      {R"({"name": "a", "server": "s", "port": 1, "routing-mark": "x"})",
       "cannot parse 'BasicOption.routing-mark' as int: parsing \"x\": invalid syntax"},
      {R"({"name": "a", "server": "s", "port": 1, "alpn": "h2"})", "'alpn' is not a slice"},
      {R"({"name": "a", "server": "s", "port": 1, "smux": "yes"})",
       "'smux' expected a map, got 'string'"},
      {R"({"name": "a", "server": "s", "port": 1, "key": "aGk"})",
       "try decode 'key' by base64 error: illegal base64 data at input byte 0"},
      {R"({"name": "a", "server": "s", "port": 1, "key": "a=k="})",
       "try decode 'key' by base64 error: illegal base64 data at input byte 1"},
  };
  for (const auto& c : cases) {
    // Starting again from the defaults matters because a failed decode leaves the record partly
    // filled.
    ProxyOption p;
    EXPECT_EQ(ErrorText(Weak("proxy").Decode(Obj(c.source), &p)), c.error) << c.source;
  }
  // The pointer needs a type because Decode deduces the record from it, which a bare nullptr would
  // not allow. With an empty source the message is about the destination, not about the missing
  // "name", so the null check comes before any key lookup.
  ProxyOption* none = nullptr;
  EXPECT_EQ(ErrorText(Weak("proxy").Decode(json::object{}, none)),
            "decode must recive a ptr struct");
}

// There is no rollback: the fields before the failing one keep their new values. Callers must not
// use the record after an error.
TEST(Decoder, FirstTopLevelFailureEndsTheCall) {
  ProxyOption p;
  Status st = Weak("proxy").Decode(Obj(R"({"name": "n", "server": "s", "port": "x", "auth-str": "a"})"), &p);
  EXPECT_FALSE(st);
  EXPECT_EQ(p.Name, "n");  // decoded before the failure
  EXPECT_EQ(p.Server, "s");
  EXPECT_EQ(p.Port, 0);    // the failing field is untouched
  EXPECT_EQ(p.AuthStr, "");  // after it: not reached
}

// A record shared by two decoders, with keys of its own for each.
struct ObfsOption {
  std::string Mode;
  std::string Host;
  std::string Path;
};
// A part without a prefix, like "mode", holds for both decoders. Host has a separate key for each,
// and Path has one for "proxy" only. None is marked "omitempty", so all three are required.
TARVOK_RECORD(ObfsOption,
              (Mode, "mode"),
              (Host, "obfs:host proxy:obfs-host"),
              (Path, "proxy:path"))

TEST(Decoder, ReadsOnlyItsOwnTagKey) {
  // Both "host" and "obfs-host" are present with different values, so a decoder that picked the
  // wrong tag would store "h" where "o" is expected.
  json::object src = Obj(R"({"mode": "tls", "host": "h", "obfs-host": "o", "path": "/p"})");
  ObfsOption a;
  ASSERT_TRUE(Weak("proxy").Decode(src, &a));
  EXPECT_EQ(a.Host, "o");
  EXPECT_EQ(a.Path, "/p");
  // Without a tag for its key a field counts as missing (its key is empty).
  ObfsOption b;
  // Mode and Host decode first, then Path fails although the source has a "path" key, since that
  // name belongs to the other tag key.
  EXPECT_EQ(ErrorText(Weak("obfs", nullptr).Decode(src, &b)), "key '' missing");
  EXPECT_EQ(b.Host, "h");
}

struct GroupOption {
  std::string Name;
  bool IncludeAll = false;
  std::string Size;
  std::string AuthKey;
};
// The "auth_key" tag itself contains an underscore. With the replacer both the tag and the source
// key become "auth-key", so they still meet.
TARVOK_RECORD(GroupOption,
              (Name, "name"),
              (IncludeAll, "include-all,omitempty"),
              (Size, "größe,omitempty"),
              (AuthKey, "auth_key"))

TEST(Decoder, CaseAndReplacement) {
  // Shared by the decodes below. IncludeAll has to be still false after the first one for the
  // later change to true to prove that the replacer did it.
  GroupOption g;
  // Without a replacer include_all does not find include-all; case still folds.
  ASSERT_TRUE(Weak("group", nullptr)
                  .Decode(Obj(R"({"NAME": "g", "include_all": true, "GRÖßE": "xl", "auth_key": 1})"), &g));
  EXPECT_EQ(g.Name, "g");
  // The key went unmatched and the field is optional, so the default stays and no error is raised.
  EXPECT_FALSE(g.IncludeAll);
  EXPECT_EQ(g.Size, "xl");
  EXPECT_EQ(g.AuthKey, "1");
  // Folding is by character: the Kelvin sign is a K; an invalid byte only matches itself.
  GroupOption k;
  // The literals are split because the E that follows would otherwise be read as another hex digit
  // of the escape. The first key holds the UTF-8 bytes of U+212A, which folds to "k". The second
  // has the lone byte 0xFF where "ß" belongs, so it must not match "größe".
  ASSERT_TRUE(Weak("group", nullptr)
                  .Decode(json::object{{"name", "g"}, {"AUTH_\xe2\x84\xaa" "EY", "kelvin"},
                                       {"GR\xc3\x96\xff" "E", "bad"}},
                          &k));
  EXPECT_EQ(k.AuthKey, "kelvin");
  EXPECT_EQ(k.Size, "");
  // "Include_All" becomes "Include-All" through the replacer, then matches "include-all" by case
  // folding; either step alone would miss it.
  ASSERT_TRUE(Weak("group").Decode(Obj(R"({"name": "g", "Include_All": true, "auth_key": "k"})"), &g));
  EXPECT_TRUE(g.IncludeAll);
  // A missing key is named in its replaced form.
  EXPECT_EQ(ErrorText(Weak("group").Decode(Obj(R"({"name": "g"})"), &g)), "key 'auth-key' missing");
  EXPECT_EQ(ErrorText(Weak("group", nullptr).Decode(Obj(R"({"name": "g"})"), &g)),
            "key 'auth_key' missing");
}

struct ListHolder {
  std::vector<std::string> Texts = {"default"};
  std::vector<int32_t> Numbers = {7};
  std::vector<std::vector<int32_t>> Nested;
  std::vector<SmuxOption> Records;
  // std::vector<bool> hands out proxy objects instead of bool references, so its elements cannot
  // be filled in place like those of the other lists.
  std::vector<bool> Flags;
};
TARVOK_RECORD(ListHolder,
              (Texts, "texts,omitempty"),
              (Numbers, "numbers,omitempty"),
              (Nested, "nested,omitempty"),
              (Records, "records,omitempty"),
              (Flags, "flags,omitempty"))

TEST(Decoder, Lists) {
  ListHolder h;
  // The flags mix numbers and a boolean: each element is converted by itself, under the same weak
  // rules as a single field.
  ASSERT_TRUE(Weak("t").Decode(Obj(R"({"texts": ["a", null, "c"], "flags": [1, 0, true],
      "records": [{"enabled": true}, {"protocol": "smux"}]})"), &h));
  // A given list replaces the default whole; a null element stays empty.
  EXPECT_EQ(h.Texts, (std::vector<std::string>{"a", "", "c"}));
  EXPECT_EQ(h.Flags, (std::vector<bool>{true, false, true}));
  ASSERT_EQ(h.Records.size(), 2u);
  // New elements start from the record's own initialisers.
  EXPECT_TRUE(h.Records[0].Enabled);
  EXPECT_EQ(h.Records[0].Protocol, "h2mux");
  EXPECT_EQ(h.Records[1].Protocol, "smux");

  // Used for the strict checks and then the weak ones. Numbers still holds its default when the
  // failing list arrives, which the check after it needs.
  ListHolder s;
  EXPECT_EQ(ErrorText(Strict("t").Decode(Obj(R"({"texts": ["a", null]})"), &s)),
            "'texts[1]' can not be null");
  // Strict decoding refuses a null among texts, but here the element type is itself a list, so
  // null is allowed and gives an empty one.
  EXPECT_EQ(ErrorText(Strict("t").Decode(Obj(R"({"nested": [[1], null]})"), &s)), "");
  EXPECT_EQ(s.Nested, (std::vector<std::vector<int32_t>>{{1}, {}}));
  // The first bad element ends the list and leaves the old one.
  EXPECT_EQ(ErrorText(Weak("t").Decode(Obj(R"({"numbers": [1, "x", "y"]})"), &s)),
            "cannot parse 'numbers[1]' as int: parsing \"x\": invalid syntax");
  // The 1 ahead of the bad element converted well, yet it is not stored: the new list takes the
  // old one's place only once all its elements have decoded.
  EXPECT_EQ(s.Numbers, (std::vector<int32_t>{7}));
  // Messages give the whole path, with the index in brackets and the nested key after a dot.
  EXPECT_EQ(ErrorText(Weak("t").Decode(Obj(R"({"records": [{"max-connections": "z"}]})"), &s)),
            "cannot parse 'records[0].max-connections' as int: parsing \"z\": invalid syntax");
}

struct MapHolder {
  std::map<std::string, int64_t> Limits = {{"preset", 9}};
  // Source keys are always text, so an integer key goes through the same conversion as an integer
  // value.
  std::map<int32_t, std::string> ById;
  // Keeps the order of the source, which a std::map would lose by sorting its keys.
  OrderedMap<std::string> Policy;
  boost::json::object Opts;
  std::optional<std::map<std::string, std::string>> Maybe;
};
TARVOK_RECORD(MapHolder,
              (Limits, "limits,omitempty"),
              (ById, "by-id,omitempty"),
              (Policy, "policy,omitempty"),
              (Opts, "opts,omitempty"),
              (Maybe, "maybe,omitempty"))

TEST(Decoder, Maps) {
  MapHolder m;
  // "a" fails for being null and "b" for its text, but "c" is still decoded and stored. A map
  // therefore goes on after a bad entry, where a list stops at the first.
  Status st = Weak("t").Decode(Obj(R"({"limits": {"a": null, "b": "x", "c": 3}})"), &m);
  // Every bad entry is reported, joined by ","; the good ones are stored.
  EXPECT_EQ(ErrorText(st),
            "filed limits[a] invalid,cannot parse 'limits[b]' as int: parsing \"x\": invalid syntax");
  EXPECT_EQ(m.Limits, (std::map<std::string, int64_t>{{"preset", 9}, {"c", 3}}));

  ASSERT_TRUE(Weak("t").Decode(Obj(R"({"by-id": {"1": "a", "0x10": "b"},
      "policy": {"z.com": "1.1.1.1", "a.com": "8.8.8.8"}, "opts": {"mode": "ws", "n": [1]},
      "maybe": {}})"), &m));
  // The key "0x10" is parsed with its prefix and becomes 16.
  EXPECT_EQ(m.ById, (std::map<int32_t, std::string>{{1, "a"}, {16, "b"}}));
  ASSERT_EQ(m.Policy.size(), 2u);
  // Sorted keys would put "a.com" first.
  EXPECT_EQ(m.Policy.begin()->first, "z.com");  // document order
  EXPECT_EQ(m.Opts, Obj(R"({"mode": "ws", "n": [1]})"));
  EXPECT_TRUE(m.Maybe.has_value());  // an empty map is still present
  EXPECT_TRUE(m.Maybe->empty());

  MapHolder s;
  // Text never converts to a number when strict, so a map with integer keys cannot be filled from
  // such a source; the key is reported like a value, under its own path.
  EXPECT_EQ(ErrorText(Strict("t").Decode(Obj(R"({"by-id": {"1": "a"}})"), &s)),
            "'by-id[1]' expected type 'int32', got unconvertible type 'string'");
  // The ban on null entries holds even for an object that takes loose values.
  EXPECT_EQ(ErrorText(Weak("t").Decode(Obj(R"({"opts": {"x": null}})"), &s)), "filed opts[x] invalid");
  EXPECT_EQ(ErrorText(Weak("t").Decode(Obj(R"({"limits": [1]})"), &s)),
            "'limits' expected a map, got 'list'");
}

// Nested records: squash (breadth-first), embedded bases as named fields,
// every field optional, failures collected.
struct Inner {
  std::string Deep;
};
TARVOK_RECORD(Inner, (Deep, "deep"))

struct Common {
  std::string Url;
  Inner In;
};
// Squashing a record that is itself squashed into Health puts "deep" two levels below the mapping
// that supplies it.
TARVOK_RECORD(Common, (Url, "url"), (In, ",squash"))

struct Health : BasicOption {
  bool Enable = false;
  Common Shared;
  int64_t Interval = 300;
};
// No tag here has "omitempty", yet a source may leave out any of them, because Health is decoded
// only as a nested record. Used as the top-level target, the same tags would make the fields
// required.
TARVOK_RECORD(Health,
              (Enable, "enable"),
              (Shared, ",squash"),
              (embed, BasicOption),
              (Interval, "interval"))

struct BadSquash {
  int64_t Number = 0;
  std::string Text;
};
// Only a record can be squashed. Number is an integer, so decoding this record reports an error
// whatever the source holds, while Text is still filled.
TARVOK_RECORD(BadSquash, (Number, ",squash"), (Text, "text"))

struct Outer {
  Health Check;
  BadSquash Bad;
  std::optional<Health> Maybe;
};
TARVOK_RECORD(Outer,
              (Check, "health-check,omitempty"),
              (Bad, "bad,omitempty"),
              (Maybe, "maybe,omitempty"))

TEST(Decoder, NestedRecords) {
  Outer o;
  // "tfo" sits inside a "BasicOption" mapping, as the embedded base needs below the top level.
  // "interface-name" sits beside it instead.
  ASSERT_TRUE(Weak("t").Decode(Obj(R"({"health-check": {
      "Enable": true, "url": "http://t", "deep": "d", "BasicOption": {"tfo": true},
      "interface-name": "ignored-here"}})"), &o));
  EXPECT_TRUE(o.Check.Enable);
  EXPECT_EQ(o.Check.Shared.Url, "http://t");     // squashed into the parent
  EXPECT_EQ(o.Check.Shared.In.Deep, "d");        // squashed two levels down
  EXPECT_TRUE(o.Check.TFO);                      // embedded base: a field named after its type
  // At the top level the base would read this key from the same map; in a nested record it looks
  // only inside "BasicOption".
  EXPECT_EQ(o.Check.Interface, "");
  EXPECT_EQ(o.Check.Interval, 300);              // missing below the top level: default kept
  EXPECT_FALSE(o.Maybe.has_value());

  // The optional was empty, so a new Health is made and filled.
  ASSERT_TRUE(Weak("t").Decode(Obj(R"({"maybe": {"interval": 5}})"), &o));
  ASSERT_TRUE(o.Maybe.has_value());
  EXPECT_EQ(o.Maybe->Interval, 5);

  // Both bad fields are reported in one message, joined by a comma. The same two faults at the top
  // level would have stopped at the first.
  Outer e;
  EXPECT_EQ(ErrorText(Weak("t").Decode(Obj(R"({"health-check": {"enable": [], "interval": "x"}})"), &e)),
            "'health-check.enable' expected type 'bool', got unconvertible type 'list',"
            "cannot parse 'health-check.interval' as int: parsing \"x\": invalid syntax");
  // The squash error names the field as declared, with no path in front.
  EXPECT_EQ(ErrorText(Weak("t").Decode(Obj(R"({"bad": {"text": "t"}})"), &e)),
            "Number: unsupported type for squash: int");
  EXPECT_EQ(e.Bad.Text, "t");
}

// A TUN-stack-like enumeration that reads itself from text.
enum class Stack { kGvisor, kSystem, kMixed };
// Matches without regard to case and writes the target only on a match, so an unknown name leaves
// the old value in place.
Status UnmarshalText(Stack& s, std::string_view text) {
  std::string lower;
  for (char c : text) lower.push_back(static_cast<char>(std::tolower(c)));
  if (lower == "gvisor") {
    s = Stack::kGvisor;
  } else if (lower == "system") {
    s = Stack::kSystem;
  } else if (lower == "mixed") {
    s = Stack::kMixed;
  } else {
    return Fail("invalid tun stack");
  }
  return {};
}
// The mixed-case spellings read back through UnmarshalText, which folds them to lower case first.
std::string MarshalText(Stack s) {
  return s == Stack::kGvisor ? "gVisor" : s == Stack::kSystem ? "System" : "Mixed";
}

// A record that also reads itself from "host:port" text.
struct Endpoint {
  std::string Host;
  int64_t Port = 0;
  // Splits at the last colon, so a host may contain colons: "a.com:80" gives "a.com" and 80, and
  // "[::1]:80" gives "[::1]" and 80. Without a colon it fails before either field is touched.
  Status UnmarshalText(std::string_view text) {
    size_t colon = text.rfind(':');
    if (colon == std::string_view::npos) return Fail("missing port");
    Host = text.substr(0, colon);
    Port = std::stoll(std::string(text.substr(colon + 1)));
    return {};
  }
};
// Without tags the fields go by their declared names, which works only below the top level. The
// source may write "port" because case is folded.
TARVOK_RECORD(Endpoint, (Host), (Port))

struct TextHolder {
  Stack TunStack = Stack::kGvisor;
  Endpoint Target;
  std::optional<Stack> MaybeStack;
  std::vector<Stack> Stacks;
};
TARVOK_RECORD(TextHolder,
              (TunStack, "stack,omitempty"),
              (Target, "target,omitempty"),
              (MaybeStack, "maybe-stack,omitempty"),
              (Stacks, "stacks,omitempty"))

TEST(Decoder, TextTypes) {
  TextHolder t;
  // The text reader is also used through the optional and for each list element, not just for a
  // plain field.
  ASSERT_TRUE(Weak("t").Decode(Obj(R"({"stack": "SYSTEM", "target": "a.com:80",
      "maybe-stack": "mixed", "stacks": ["gvisor", "System"]})"), &t));
  EXPECT_EQ(t.TunStack, Stack::kSystem);
  EXPECT_EQ(t.Target.Host, "a.com");
  EXPECT_EQ(t.Target.Port, 80);
  EXPECT_EQ(t.MaybeStack, Stack::kMixed);
  EXPECT_EQ(t.Stacks, (std::vector<Stack>{Stack::kGvisor, Stack::kSystem}));
  // A map is no text: the record fills from it instead.
  ASSERT_TRUE(Weak("t").Decode(Obj(R"({"target": {"Host": "b", "port": 9}})"), &t));
  EXPECT_EQ(t.Target.Host, "b");
  EXPECT_EQ(t.Target.Port, 9);
  EXPECT_EQ(ErrorText(Weak("t").Decode(Obj(R"({"stack": "lwip"})"), &t)),
            "cannot parse 'stack' as Stack: invalid tun stack");
  EXPECT_EQ(ErrorText(Weak("t").Decode(Obj(R"({"target": "nohost"})"), &t)),
            "cannot parse 'target' as Endpoint: missing port");
  // Strictly an integer is no text, so the enumeration takes it as a number.
  ASSERT_TRUE(Strict("t").Decode(Obj(R"({"stack": 2})"), &t));
  // The number is taken as the enumerator's value: 2 is the third one, counting from 0.
  EXPECT_EQ(t.TunStack, Stack::kMixed);
  // Weak typing turns the integer into the text "2", so the text reader gets it and knows no such
  // name. The same source thus works strict and fails weak.
  EXPECT_EQ(ErrorText(Weak("t").Decode(Obj(R"({"stack": 2})"), &t)),
            "cannot parse 'stack' as Stack: invalid tun stack");
}

// A custom type: a port forward written as "network,address,target" or as a
// mapping with the same fields.
struct Forward {
  std::string Network;
  std::string Address;
  // Lets a whole list of these be compared in one check.
  friend bool operator==(const Forward&, const Forward&) = default;
};
// Stands in for Forward when the source is a mapping. It has tags and no hook of its own, so the
// ordinary record decoding applies to it.
struct ForwardMapping {
  std::string Network;
  std::string Address;
};
TARVOK_RECORD(ForwardMapping, (Network, "network"), (Address, "address"))

Status CustomDecode(const DecodeContext& ctx, std::string_view path, const json::value& src,
                    Forward& out) {
  if (src.is_string()) {
    std::string_view text = src.get_string();
    // Only the first comma splits: "tcp,a:1" gives "tcp" and "a:1", and further commas stay in the
    // address.
    size_t comma = text.find(',');
    if (comma == std::string_view::npos) return Fail(fmt::format("invalid tunnel config {}", text));
    out = {std::string(text.substr(0, comma)), std::string(text.substr(comma + 1))};
    return {};
  }
  // Decoding into Forward itself here would come back to this hook without end, so the mapping is
  // read into the plain record and copied over. Its errors already carry the path and are passed
  // on as they are, with the output untouched.
  ForwardMapping m;
  if (Status st = DecodeValue(ctx, path, src, m); !st) return st;
  out = {m.Network, m.Address};
  return {};
}
// A list of pairs that start with a string becomes a JSON object. The capitalised keys still read
// back, as key matching ignores case.
json::value CustomEncode(const Forward& f) { return {{"Network", f.Network}, {"Address", f.Address}}; }

struct ForwardHolder {
  std::vector<Forward> Tunnels;
};
TARVOK_RECORD(ForwardHolder, (Tunnels, "tunnels,omitempty"))

TEST(Decoder, CustomHooks) {
  ForwardHolder h;
  // Both written forms may be mixed in one list, since the hook decides for each element.
  ASSERT_TRUE(Weak("t").Decode(Obj(R"({"tunnels": ["tcp,a:1", {"network": "udp", "address": "b:2"}]})"), &h));
  EXPECT_EQ(h.Tunnels, (std::vector<Forward>{{"tcp", "a:1"}, {"udp", "b:2"}}));
  EXPECT_EQ(ErrorText(Weak("t").Decode(Obj(R"({"tunnels": ["bad"]})"), &h)), "invalid tunnel config bad");
  // The failed decode just before left the list alone, so both earlier tunnels are still there to
  // be written.
  EXPECT_EQ(ToJsonText(h), R"({"tunnels":[{"Network":"tcp","Address":"a:1"},{"Network":"udp","Address":"b:2"}]})");
}

// A twenty-field record as the group parser declares it.
struct GroupCommonOption {
  std::string Name;
  std::string Type;
  std::vector<std::string> Proxies;
  std::vector<std::string> Use;
  std::string URL;
  int64_t Interval = 0;
  int64_t TestTimeout = 0;
  int64_t MaxFailedTimes = 0;
  bool Lazy = true;
  bool DisableUDP = false;
  std::string Filter;
  std::string ExcludeFilter;
  std::string ExcludeType;
  std::string ExpectedStatus = "*";
  bool IncludeAll = false;
  bool IncludeAllProxies = false;
  bool IncludeAllProviders = false;
  bool Hidden = false;
  std::string Icon;
  std::string Interface;
  int64_t RoutingMark = 0;
};
// Only "name" and "type" are required. Lazy and ExpectedStatus have non-zero defaults, which an
// entry keeps unless it mentions them.
TARVOK_RECORD(GroupCommonOption,
              (Name, "name"),
              (Type, "type"),
              (Proxies, "proxies,omitempty"),
              (Use, "use,omitempty"),
              (URL, "url,omitempty"),
              (Interval, "interval,omitempty"),
              (TestTimeout, "timeout,omitempty"),
              (MaxFailedTimes, "max-failed-times,omitempty"),
              (Lazy, "lazy,omitempty"),
              (DisableUDP, "disable-udp,omitempty"),
              (Filter, "filter,omitempty"),
              (ExcludeFilter, "exclude-filter,omitempty"),
              (ExcludeType, "exclude-type,omitempty"),
              (ExpectedStatus, "expected-status,omitempty"),
              (IncludeAll, "include-all,omitempty"),
              (IncludeAllProxies, "include-all-proxies,omitempty"),
              (IncludeAllProviders, "include-all-providers,omitempty"),
              (Hidden, "hidden,omitempty"),
              (Icon, "icon,omitempty"),
              (Interface, "interface-name,omitempty"),
              (RoutingMark, "routing-mark,omitempty"))

TEST(Decoder, GroupEntry) {
  GroupCommonOption g;
  // Several values have the wrong type on purpose for weak conversion: 1 becomes the text "1",
  // "300" becomes 300, 5000.0 is truncated to 5000, and 0 turns Lazy off. With no replacer,
  // "include_all" finds no field and is ignored.
  ASSERT_TRUE(Weak("group", nullptr).Decode(Obj(R"({"name": 1, "type": "url-test",
      "proxies": ["a", "b"], "interval": "300", "timeout": 5000.0, "lazy": 0,
      "include_all": true})"), &g));
  EXPECT_EQ(g.Name, "1");
  EXPECT_EQ(g.Interval, 300);
  EXPECT_EQ(g.TestTimeout, 5000);
  EXPECT_FALSE(g.Lazy);
  EXPECT_FALSE(g.IncludeAll);
  EXPECT_EQ(g.ExpectedStatus, "*");
  // The record still has a type from the decode above, but a required key must be in the source;
  // an earlier value does not count.
  EXPECT_EQ(ErrorText(Weak("group", nullptr).Decode(Obj(R"({"name": "x"})"), &g)), "key 'type' missing");
}

TEST(Decoder, ProxiesFromYamlWithAnchorsAndMergeKeys) {
  // Each entry merges the shared mapping, and its own keys win over the merged ones. The second
  // entry's "smux" replaces the shared one whole, so it merges the inner anchor again to keep
  // "enabled" and "padding".
  auto doc = lib::yaml::Parse(R"(
common: &common
  server: edge.example
  port: 443
  skip-cert-verify: true
  smux: &smux {enabled: true, padding: false}
proxies:
  - <<: *common
    name: first
  - <<: *common
    name: second
    port: "8443"
    smux:
      <<: *smux
      max-connections: 2
)");
  ASSERT_TRUE(doc.has_value()) << doc.error().Message();
  std::vector<ProxyOption> proxies;
  for (const auto& entry : doc->at("proxies").as_array()) {
    // Every entry needs its own record with fresh defaults, or values from one proxy would carry
    // over into the next.
    ProxyOption p;
    Status st = Weak("proxy").Decode(entry.as_object(), &p);
    ASSERT_TRUE(st) << st.error().Message();
    proxies.push_back(std::move(p));
  }
  ASSERT_EQ(proxies.size(), 2u);
  EXPECT_EQ(proxies[0].Name, "first");
  EXPECT_EQ(proxies[0].Server, "edge.example");
  EXPECT_EQ(proxies[0].Port, 443);
  EXPECT_TRUE(proxies[0].SkipCertVerify);
  // The quotes make this a text that overrides the merged number 443; weak typing converts it.
  EXPECT_EQ(proxies[1].Port, 8443);
  EXPECT_TRUE(proxies[1].Smux.Enabled);
  EXPECT_FALSE(proxies[1].Smux.Padding);
  EXPECT_EQ(proxies[1].Smux.MaxConnections, 2);
  // The shared "smux" sets no connection limit, so the default of 4 remains, and the second
  // entry's 2 has not leaked into the anchored mapping.
  EXPECT_EQ(proxies[0].Smux.MaxConnections, 4);
}

}  // namespace
}  // namespace tarvok::common::structure

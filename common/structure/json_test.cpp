/*
 * Checks the JSON writer and table-driven equality on small records declared here with
 * TARVOK_RECORD. The tables steer both the record-to-JSON path, through ToJson and ToJsonText, and
 * the operator== behind the record comparisons. WriteJsonText is also tried alone on ready-made
 * values, so escapes and number forms are tested without a table. The decoder builds records from
 * JSON text and shows that json-only tag parts leave decoding unchanged.
 */
#include "common/structure/json.h"

#include <cmath>
#include <map>
#include <unordered_map>

#include <boost/json/parse.hpp>
#include <gtest/gtest.h>

#include "common/structure/decoder.h"

namespace tarvok::common::structure {
namespace {

namespace json = boost::json;

enum class Mode { kRule, kGlobal };
// Found by argument-dependent lookup, so EncodeValue takes its text branch before its enum branch
// and writes kRule as "rule", not 0.
std::string MarshalText(Mode m) { return m == Mode::kRule ? "rule" : "global"; }

struct Brutal {
  bool Enabled = false;
  std::string Up;
};
TARVOK_RECORD(Brutal, (Enabled, "enabled"), (Up, "up,omitempty"))

struct ListenerBase {
  bool Enable = false;
  std::string Listen;
};
// Must precede Server's table, because MakeEmbed asserts at compile time that an embedded base
// already has one.
TARVOK_RECORD(ListenerBase, (Enable, "enable"), (Listen, "listen"))

struct Server : ListenerBase {
  std::map<std::string, std::string> Users;
  std::vector<std::string> Rules;
  std::optional<std::vector<std::string>> Token;
  std::vector<std::string> Alpn;
  uint32_t MTU = 0;
  Mode TunnelMode = Mode::kRule;
  // Its omitempty has no effect: IsEmptyValue returns false for a record, so the default is still
  // written as {"enabled":false}.
  Brutal BrutalOpts;
  std::vector<uint8_t> Key;
  float Ratio = 0;
  std::unordered_map<std::string, int> Counts;
  OrderedMap<int> Ordered;
  std::string Secret = "hidden";
  std::string NoJsonName;
  boost::json::value Extra;
};
// A json part replaces the whole bare value for the writer, options included, so mtu repeats its
// name there to add omitempty. With an empty json name the member name is written, as for
// NoJsonName.
TARVOK_RECORD(Server,
              (embed, ListenerBase),
              (Users, "users,omitempty"),
              (Rules, "rules json:rule"),
              (Token, "token"),
              (Alpn, "alpn,omitempty"),
              (MTU, "mtu json:mtu,omitempty"),
              (TunnelMode, "mode"),
              (BrutalOpts, "brutal,omitempty"),
              (Key, "key,omitempty"),
              (Ratio, "ratio"),
              (Counts, "counts"),
              (Ordered, "ordered"),
              (Secret, "secret json:-"),
              (NoJsonName, "proxy:other json:"),
              (Extra, "extra,omitempty"))

TEST(JsonWriter, FieldsInTableOrder) {
  Server s;
  s.Enable = true;
  s.Listen = "127.0.0.1:1";
  s.Users = {{"zed", "1"}, {"amy", "2"}};
  s.Counts = {{"b", 2}, {"a", 1}, {"c", 3}};
  s.Ordered = {{"z", 1}, {"a", 2}};
  s.Key = {'h', 'i', '!'};
  // The float must keep its own shortest digits; widened to double first, it would print as
  // 0.10000000149011612.
  s.Ratio = 0.1f;
  EXPECT_EQ(ToJsonText(s),
            R"({"enable":true,"listen":"127.0.0.1:1","users":{"amy":"2","zed":"1"},"rule":[],)"
            R"("token":null,"mode":"rule","brutal":{"enabled":false},"key":"aGkh","ratio":0.1,)"
            R"("counts":{"a":1,"b":2,"c":3},"ordered":{"z":1,"a":2},"NoJsonName":""})");
  // Empty values stay when not omitempty; set ones appear.
  s.Users.clear();
  // An optional holding an empty list is present, so it gives [] where the absent one above gave
  // null.
  s.Token = std::vector<std::string>{};
  s.MTU = 1500;
  s.Extra = json::parse(R"({"k":[1,null]})");
  json::value v = ToJson(s);
  EXPECT_FALSE(v.as_object().contains("users"));
  EXPECT_EQ(v.at("token"), json::array());
  EXPECT_EQ(v.at("mtu"), json::value(1500u));
  EXPECT_EQ(v.at("extra"), json::parse(R"({"k":[1,null]})"));
}

TEST(JsonWriter, TextIsHtmlSafeAndNumbersShortest) {
  struct Case {
    json::value value;
    std::string_view text;
  };
  const Case cases[] = {
      {json::value("<a href=\"x\">&</a>"), R"("\u003ca href=\"x\"\u003e\u0026\u003c/a\u003e")"},
      {json::value("line\nbreak\ttab\x01\x1f\\"), R"("line\nbreak\ttab\u0001\u001f\\")"},
      {json::value("\xe2\x80\xa8\xe2\x80\xa9 é"), "\"\\u2028\\u2029 \xc3\xa9\""},
      {json::value("bad\xff\xc0\xafutf8"), R"("bad\ufffd\ufffd\ufffdutf8")"},
      {json::value(100.0), "100"},
      {json::value(0.5), "0.5"},
      {json::value(-0.0), "-0"},
      {json::value(1e20), "100000000000000000000"},
      {json::value(1e21), "1e+21"},
      {json::value(1e-7), "1e-7"},
      {json::value(1.5e-300), "1.5e-300"},
      {json::value(0.000001), "0.000001"},
      {json::value(INFINITY), "null"},
      {json::value(-9223372036854775807 - 1), "-9223372036854775808"},
      {json::value(18446744073709551615ull), "18446744073709551615"},
      {json::parse(R"({"b":[true,false,null],"a":{}})"), R"({"b":[true,false,null],"a":{}})"},
  };
  for (const auto& c : cases) EXPECT_EQ(WriteJsonText(c.value), c.text);
}

struct Hop {
  std::string Name;
  std::vector<std::string> Via;
};
TARVOK_RECORD(Hop, (Name, "name"), (Via, "via,omitempty"))

struct Route : ListenerBase {
  std::vector<Hop> Hops;
  std::optional<Hop> Last;
  boost::json::value Any;
  double Weight = 0;
};
TARVOK_RECORD(Route,
              (embed, ListenerBase),
              (Hops, "hops,omitempty"),
              (Last, "last,omitempty"),
              (Any, "any,omitempty"),
              (Weight, "weight,omitempty"))

TEST(Equality, FieldByFieldOverTheTable) {
  // No tag has a part for key "t", so the bare names apply. Weak typing lets 1 fill a bool and
  // "0.5" a double, which the second document below relies on.
  auto decode = [](std::string_view text) {
    Route r;
    EXPECT_TRUE(NewDecoder({.TagKey = "t", .WeaklyTyped = true}).Decode(json::parse(text).as_object(), &r));
    return r;
  };
  Route a = decode(R"({"enable": true, "listen": ":1", "hops": [{"name": "x", "via": ["a"]}],
      "last": {"name": "y"}, "any": {"k": 1}, "weight": 0.5})");
  EXPECT_EQ(a, a);
  EXPECT_EQ(a, decode(R"({"enable": 1, "listen": ":1", "hops": [{"name": "x", "via": ["a"]}],
      "last": {"name": "y"}, "any": {"k": 1}, "weight": "0.5"})"));
  Route b = a;
  b.Listen = ":2";  // a field of the embedded base
  EXPECT_NE(a, b);
  b = a;
  b.Hops[0].Via.push_back("b");  // deep inside a list of records
  EXPECT_NE(a, b);
  b = a;
  b.Last.reset();
  EXPECT_NE(a, b);
  b = a;
  b.Any = json::parse(R"({"k": 2})");
  EXPECT_NE(a, b);
  b = a;
  // EqualRecord has no shortcut for identical addresses, so one NaN field makes a record unequal
  // to itself.
  b.Weight = NAN;
  EXPECT_NE(b, b);  // like the numbers themselves
}


struct Login {
  std::string User;
  std::string Password;
  std::vector<std::string> Keys;
};
// The secret option sits only in the json parts, so decoders see plain names.
TARVOK_RECORD(Login,
              (User, "user"),
              (Password, "password json:password,secret"),
              (Keys, "keys,omitempty json:keys,omitempty,secret"))

struct Account {
  Login Main;
  std::vector<Login> Others;
};
TARVOK_RECORD(Account, (Main, "main"), (Others, "others"))

TEST(JsonWriter, RedactedFormHidesSecretFieldsAtEveryDepth) {
  Account a{{"u", "pw", {"k1"}}, {{"v", "", {}}, {"w", "pw2", {}}}};
  EXPECT_EQ(ToJsonText(a),
            R"({"main":{"user":"u","password":"pw","keys":["k1"]},"others":[{"user":"v","password":""},)"
            R"({"user":"w","password":"pw2"}]})");
  // A set secret becomes the same six asterisks whatever its type, so even the list turns into
  // text. An empty password stays "", and empty keys are still dropped by omitempty.
  EXPECT_EQ(ToRedactedJsonText(a),
            R"({"main":{"user":"u","password":"******","keys":"******"},"others":[{"user":"v","password":""},)"
            R"({"user":"w","password":"******"}]})");
  // The decoders still read the fields by their own tags.
  Login l;
  ASSERT_TRUE(NewDecoder({.TagKey = "proxy"}).Decode(json::object{{"user", "x"}, {"password", "y"}}, &l));
  EXPECT_EQ(l.Password, "y");
  // Equality and the plain form are untouched by an earlier redacted write.
  EXPECT_NE(ToJsonText(a).find("pw2"), std::string::npos);
}

}  // namespace
}  // namespace tarvok::common::structure

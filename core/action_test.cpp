/*
 * Checks the text forms of the control channel without opening a connection: decoding of request
 * lines, the exact bytes of reply and event lines, the reading of a dial argument, and name lookup
 * in the method table. The decoding and dial tests run tables of cases in which each row has a
 * name that shows up in a failure message.
 */
#include "core/action.h"

#include <string>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "core/server.h"

namespace tarvok::core {
namespace {

namespace json = boost::json;

// For a row with ok false the expected fields are left blank, because the loop stops at the
// failure and never compares them.
TEST(DecodeAction, RequestLines) {
  struct Case {
    std::string name;
    std::string line;
    bool ok;
    std::string id, method;
    std::string data;  // serialized
  };
  const std::string big(1 << 20, 'x');
  // 200 nested arrays inside the outer object make 201 levels: more than the parser's default of
  // 32, less than the 1024 DecodeAction sets.
  std::string deep;
  for (int i = 0; i < 200; ++i) deep += "[";
  for (int i = 0; i < 200; ++i) deep += "]";
  const Case cases[] = {
      {"plain", R"({"id":"1","method":"getIsInit","data":null})", true, "1", "getIsInit", "null"},
      {"keys in any case", R"({"ID":"2","Method":"m","DATA":{"a":1}})", true, "2", "m", R"({"a":1})"},
      {"extra keys ignored", R"({"id":"3","method":"m","other":[1,2]})", true, "3", "m", "null"},
      {"missing keys", R"({})", true, "", "", "null"},
      {"null id and method", R"({"id":null,"method":null,"data":true})", true, "", "", "true"},
      {"later duplicate wins", R"({"id":"a","ID":"b"})", true, "b", "", "null"},
      {"surrounding whitespace and CR", " \t{\"id\":\"4\"} \r\n", true, "4", "", "null"},
      {"data of any type", R"({"data":"{\"x\":1}"})", true, "", "", R"("{\"x\":1}")"},
      {"deeply nested data", "{\"data\":" + deep + "}", true, "", "", deep},
      {"a megabyte line", "{\"id\":\"5\",\"data\":\"" + big + "\"}\n", true, "5", "",
       "\"" + big + "\""},
      {"method is a number", R"({"id":"6","method":5})", false, "", "", ""},
      {"id is an object", R"({"id":{},"method":"m"})", false, "", "", ""},
      {"blank line", "\n", false, "", "", ""},
      {"spaces only", "   \r\n", false, "", "", ""},
      {"trailing garbage", R"({"id":"7"} x)", false, "", "", ""},
      {"two objects", R"({"id":"7"}{"id":"8"})", false, "", "", ""},
      {"not an object", R"(["id","9"])", false, "", "", ""},
      {"null", "null", false, "", "", ""},
      {"truncated", R"({"id":"1")", false, "", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto a = DecodeAction(c.line);
    // ASSERT rather than EXPECT, because the lines below dereference the result and need it to
    // hold a value.
    ASSERT_EQ(a.has_value(), c.ok);
    if (!c.ok) continue;
    EXPECT_EQ(a->id, c.id);
    EXPECT_EQ(a->method, c.method);
    EXPECT_EQ(json::serialize(a->data), c.data);
  }
}

TEST(EncodeResult, KeysInOrderAndOneLine) {
  EXPECT_EQ(EncodeResult("1", "getIsInit", nullptr, 0),
            "{\"id\":\"1\",\"method\":\"getIsInit\",\"data\":null,\"code\":0}\n");
  // Parsing turns \n into a real line feed; the expected text shows it escaped again, which keeps
  // the record on one line.
  EXPECT_EQ(EncodeResult("", "message", json::parse(R"({"type":"log","data":"a\nb"})"), -1),
            "{\"id\":\"\",\"method\":\"message\",\"data\":{\"type\":\"log\",\"data\":\"a\\nb\"},"
            "\"code\":-1}\n");
}

// The per-connection event skips the JSON value: the line must be the one
// EncodeResult writes for the same event.
TEST(EncodeEventLine, SameLineAsTheEncodedEvent) {
  // The records are copied as they stand on one side and reserialized on the other, so they must
  // be written exactly as the serializer would, without extra spaces.
  const std::string records[] = {R"({"id":"x","metadata":{"host":"a\"b"},"upload":0})", "null",
                                 R"("text\nline")"};
  for (const auto& record : records) {
    json::object event;
    event.emplace("type", kRequestMessage);
    event.emplace("data", json::parse(record));
    EXPECT_EQ(EncodeEventLine(kRequestMessage, [&](std::string& out) { out += record; }),
              EncodeResult("", kMessageMethod, event, 0));
  }
}

// An optional sign followed by digits is a TCP port on the loopback address, with the sign kept in
// the text; other arguments are Unix socket paths. The 20-digit row exceeds the 64-bit range and
// so counts as a path, as does a lone "-".
TEST(ParseDialTarget, Arguments) {
  struct Case {
    std::string arg;
    DialTarget::Kind kind;
    std::string address;
  };
  const Case cases[] = {
      {"7890", DialTarget::Kind::kTCP, "127.0.0.1:7890"},
      {"-1", DialTarget::Kind::kTCP, "127.0.0.1:-1"},
      {"+80", DialTarget::Kind::kTCP, "127.0.0.1:+80"},
      {"/tmp/x.sock", DialTarget::Kind::kUnix, "/tmp/x.sock"},
      {"7890x", DialTarget::Kind::kUnix, "7890x"},
      {"-", DialTarget::Kind::kUnix, "-"},
      {"99999999999999999999", DialTarget::Kind::kUnix, "99999999999999999999"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.arg);
    auto t = ParseDialTarget(c.arg);
    EXPECT_EQ(t.kind, c.kind);
    EXPECT_EQ(t.address, c.address);
  }
}

// Has reports the name even though its handler is empty; HandleAction would pass over such an
// entry without a reply.
TEST(MethodTable, ExactCaseSensitiveNames) {
  MethodTable table;
  table.Add("initUlmora", Method{true, nullptr});
  EXPECT_TRUE(table.Has("initUlmora"));
  EXPECT_FALSE(table.Has("initulmora"));
  EXPECT_FALSE(table.Has("initUlmora "));
  ASSERT_NE(table.Find("initUlmora"), nullptr);
  EXPECT_TRUE(table.Find("initUlmora")->locked);
}

}  // namespace
}  // namespace tarvok::core

/*
 * Compares the hand-written JSON text with Boost.JSON's serializer, byte for byte, over awkward
 * strings and the limits of both integer types. Each case starts from an empty string because the
 * writers append.
 */
#include "common/utils/json_text.h"

#include <limits>

#include <boost/json/serialize.hpp>
#include <boost/json/string.hpp>
#include <boost/json/value.hpp>
#include <gtest/gtest.h>

namespace tarvok::common::utils {
namespace {

// The writer must give the serializer's bytes exactly: the two forms of a
// record are published side by side.
TEST(JSONText, StringsAsTheSerializerWritesThem) {
  std::vector<std::string> cases = {"", "plain", "a\"b\\c/d", "tab\tnew\nline\r\f\b",
                                    std::string("nul\0x", 5), "\x7f\xc3\xa9\xff", "end\x1f"};
  // Tries each of the 256 byte values, with an x behind it to show that plain copying resumes
  // right after an escape.
  for (int c = 0; c < 256; ++c) cases.push_back(std::string(1, char(c)) + "x");
  for (const auto& s : cases) {
    std::string got;
    AppendJSONString(got, s);
    EXPECT_EQ(got, boost::json::serialize(boost::json::value(boost::json::string(s)))) << s;
  }
}

TEST(JSONText, NumbersAsTheSerializerWritesThem) {
  for (int64_t v : {int64_t{0}, int64_t{-1}, int64_t{42}, std::numeric_limits<int64_t>::min(),
                    std::numeric_limits<int64_t>::max()}) {
    std::string got;
    AppendJSONNumber(got, v);
    EXPECT_EQ(got, boost::json::serialize(boost::json::value(v)));
  }
  std::string got;
  // Lies above int64_t's maximum, so it needs the unsigned overload: converted to int64_t it would
  // print as -1.
  AppendJSONNumber(got, std::numeric_limits<uint64_t>::max());
  EXPECT_EQ(got, boost::json::serialize(boost::json::value(std::numeric_limits<uint64_t>::max())));
}

}  // namespace
}  // namespace tarvok::common::utils

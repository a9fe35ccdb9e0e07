/*
 * Checks the name codec in both directions. Good names are encoded, decoded and encoded again, so
 * the text that decoding gives must stand for the same bytes even where it differs from the input.
 * Bad text must leave earlier output untouched, and bad wire data must be refused.
 */
#include "lib/dns/name.h"

#include <gtest/gtest.h>

namespace tarvok::lib::dns {
namespace {

// A failed encoding is reported without stopping the test, and the caller then compares an empty
// vector.
std::vector<uint8_t> Wire(std::string_view text) {
  std::vector<uint8_t> out;
  auto st = AppendNameWire(text, out);
  EXPECT_TRUE(st) << text << ": " << st.error().Message();
  return out;
}

// Takes ints so that character literals and values such as 255 can be mixed in one list; the
// iterator constructor does the narrowing that braces would reject.
std::vector<uint8_t> Bytes(std::initializer_list<int> b) { return {b.begin(), b.end()}; }

TEST(Name, EncodesAndDecodesPresentationText) {
  struct Case {
    std::string text;
    std::vector<uint8_t> wire;
    std::string back;  // the text decoding gives
  };
  const Case cases[] = {
      {".", Bytes({0}), "."},
      {"com.", Bytes({3, 'c', 'o', 'm', 0}), "com."},
      {"com", Bytes({3, 'c', 'o', 'm', 0}), "com."},  // taken as fully qualified
      {"ExAmple.COM.", Bytes({7, 'E', 'x', 'A', 'm', 'p', 'l', 'e', 3, 'C', 'O', 'M', 0}),
       "ExAmple.COM."},
      {"a\\.b.c.", Bytes({3, 'a', '.', 'b', 1, 'c', 0}), "a\\.b.c."},
      {"a\\032b.", Bytes({3, 'a', ' ', 'b', 0}), "a\\ b."},
      {"\\000\\255.", Bytes({2, 0, 255, 0}), "\\000\\255."},
      {"x\\\\y.", Bytes({3, 'x', '\\', 'y', 0}), "x\\\\y."},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Wire(c.text), c.wire) << c.text;
    size_t used = 0;
    auto text = NameFromWire(c.wire, used);
    ASSERT_TRUE(text) << c.text;
    EXPECT_EQ(*text, c.back);
    EXPECT_EQ(used, c.wire.size());
    EXPECT_EQ(Wire(*text), c.wire) << "text form must encode back to the same bytes";
  }
}

TEST(Name, RefusesBadText) {
  const std::string label63(63, 'a');
  const std::string label64(64, 'a');
  // 4 labels of 63 plus separators: 4*64 + 1 = 257 bytes on the wire.
  const std::string too_long = label63 + "." + label63 + "." + label63 + "." + label63 + ".";
  // One length byte, 63 letters and the root byte make 65, so the longest label is accepted.
  EXPECT_TRUE(Wire(label63 + ".").size() == 65);
  for (std::string bad : {std::string(""), std::string(".."), std::string("a..b."),
                          std::string(".a."), label64 + ".", too_long, std::string("a\\"),
                          std::string("a\\25"), std::string("a\\256."), std::string("a\\2x5.")}) {
    // Starts with one byte already present, so a failure that cleared the vector would be noticed.
    std::vector<uint8_t> out = {9};
    EXPECT_FALSE(AppendNameWire(bad, out)) << bad;
    EXPECT_EQ(out, Bytes({9})) << "a failed encoding leaves the output alone";
  }
}

TEST(Name, RefusesBadWire) {
  const std::vector<std::vector<uint8_t>> cases = {
      {},                        // nothing
      {3, 'c', 'o'},             // label past the end
      {3, 'c', 'o', 'm'},        // no root label
      {0xc0, 12},                // pointer: names in record data are uncompressed
      {0x40, 0},                 // extended label type
  };
  for (const auto& w : cases) {
    size_t used = 0;
    EXPECT_FALSE(NameFromWire(w, used)) << w.size();
  }
  std::vector<uint8_t> long_name;
  // Each label is valid by itself and the data is complete, so only the bound on the whole name
  // can refuse these 5*64 + 1 = 321 bytes.
  for (int i = 0; i < 5; ++i) {
    long_name.push_back(63);
    long_name.insert(long_name.end(), 63, 'a');
  }
  long_name.push_back(0);
  size_t used = 0;
  EXPECT_FALSE(NameFromWire(long_name, used));
}

}  // namespace
}  // namespace tarvok::lib::dns

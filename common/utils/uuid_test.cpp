/*
 * Checks that UUID texts map to the ids they spell, that other texts map to name-based ids, and
 * that the generators set version and variant and do not repeat. Literals enter through Must, and
 * results are mostly compared as the lower-case text of String. The last test turns to the random
 * byte sources themselves.
 */
#include "common/utils/uuid.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "common/utils/random.h"

namespace tarvok::common::utils {
namespace {

// UUIDMap hashes text it cannot parse instead of failing, so success alone would hide a mistyped
// literal. The hash fallback always has version 5, which is why that version is rejected; a
// genuine version-5 literal cannot be used here.
UUID Must(std::string_view text) {
  auto u = UUIDMap(text);
  EXPECT_TRUE(u);
  EXPECT_NE(u->Version(), 5) << "expected a literal UUID: " << text;
  return *u;
}

// The top two bits of byte 8; SetVersion forces them to binary 10, hence the expected value 2.
int Variant(const UUID& u) { return u.Bytes()[8] >> 6; }

TEST(UUID, Version5Vectors) {
  const UUID dns = Must("6ba7b810-9dad-11d1-80b4-00c04fd430c8");
  EXPECT_EQ(NewUUIDV5(dns, "www.example.com").String(), "2ed6657d-e927-568b-95e1-2665a8aea6a2");
  EXPECT_EQ(NewUUIDV5(dns, "python.org").String(), "886313e1-3b8a-5372-9b90-0c9aee199e5d");
  // Texts that are not UUIDs map into the nil namespace, the same in every
  // process.
  const std::vector<std::pair<std::string, std::string>> mapped = {
      {"alice", "ec61d669-fc85-586b-a097-822a49b51e7e"},
      {"", "e129f27c-5103-5c5c-844b-cdf0a15e160d"},
      {"中文", "12241e55-a0ad-5e44-9702-3740569b15ca"},
      // Near misses of the accepted forms are names, not UUIDs.
      {"6ba7b810-9dad-11d1-80b4-00c04fd430c", ""},
      {"6ba7b810x9dad-11d1-80b4-00c04fd430c8", ""},
      {"{6ba7b810-9dad-11d1-80b4-00c04fd430c8", ""},
      {"6ba7b8109dad11d180b400c04fd430cg", ""},
  };
  for (const auto& [text, want] : mapped) {
    auto u = UUIDMap(text);
    ASSERT_TRUE(u);
    EXPECT_EQ(u->Version(), 5) << text;
    EXPECT_EQ(*u, NewUUIDV5(UUID(), text)) << text;
    // An empty want marks a near miss, for which the version and the direct NewUUIDV5 call are
    // check enough.
    if (!want.empty()) {
      EXPECT_EQ(u->String(), want) << text;
    }
  }
}

TEST(UUID, MapAcceptsEveryTextForm) {
  const std::string canonical = "6ba7b810-9dad-11d1-80b4-00c04fd430c8";
  // The lengths 36, 32, 38, 34, 45 and 41 reach every accepted branch of the parser.
  for (std::string text :
       {canonical, std::string("6BA7B810-9DAD-11D1-80B4-00C04FD430C8"),
        std::string("6ba7b8109dad11d180b400c04fd430c8"), "{" + canonical + "}",
        std::string("{6ba7b8109dad11d180b400c04fd430c8}"), "urn:uuid:" + canonical,
        std::string("urn:uuid:6ba7b8109dad11d180b400c04fd430c8")}) {
    auto u = UUIDMap(text);
    ASSERT_TRUE(u) << text;
    EXPECT_EQ(u->String(), canonical) << text;
  }
}

TEST(UUID, RandomAndTimeOrdered) {
  std::set<std::string> seen;
  for (int i = 0; i < 64; ++i) {
    UUID v4 = NewUUIDV4();
    EXPECT_EQ(v4.Version(), 4);
    EXPECT_EQ(Variant(v4), 2);
    seen.insert(v4.String());
  }
  EXPECT_EQ(seen.size(), 64u);

  UUID prev = NewUUIDV6();
  EXPECT_EQ(prev.Version(), 6);
  EXPECT_EQ(Variant(prev), 2);
  for (int i = 0; i < 64; ++i) {
    UUID next = NewUUIDV6();
    // Text order equals time order because the timestamp's high bits come first and digits sort
    // before a-f. When the clock has not moved, NewUUIDV6 takes the previous timestamp plus one.
    EXPECT_LT(prev.String(), next.String()) << "time-ordered ids must increase";
    prev = next;
  }

  auto secure = NewSecureUUIDV4();
  ASSERT_TRUE(secure);
  EXPECT_EQ(secure->Version(), 4);
  EXPECT_EQ(Variant(*secure), 2);
  EXPECT_NE(*secure, *NewSecureUUIDV4());
}

TEST(RandomSources, FastReaderMixesIntoBuffer) {
  std::array<uint8_t, 37> zeros{}, ones{};
  ones.fill(0xff);
  EXPECT_EQ(FastRandomRead(zeros), zeros.size());
  EXPECT_EQ(FastRandomRead(ones), ones.size());
  // This shows only that some byte changed; for the 0xff buffer just the returned count is
  // checked.
  EXPECT_NE(zeros, (std::array<uint8_t, 37>{}));
  std::array<uint8_t, 64> secret{};
  ASSERT_TRUE(SecureRandomBytes(secret));
  EXPECT_NE(secret, (std::array<uint8_t, 64>{}));
}

}  // namespace
}  // namespace tarvok::common::utils

/*
 * Runs tables of texts through the port parser and the splitter, then checks the joiner directly.
 * Refused splits are compared by their exact message, while the port table only checks that a text
 * is refused and two separate checks cover the wording.
 */
#include "common/net/hostport.h"

#include <gtest/gtest.h>

namespace tarvok::common::net {
namespace {

TEST(ParsePort, AcceptsOnlyDecimalPortsInRange) {
  struct Case {
    std::string_view text;
    int want;  // -1: refused
  } cases[] = {
      {"0", 0},         {"53", 53},       {"65535", 65535}, {"00080", 80},
      {"65536", -1},    {"70000", -1},    {"99999", -1},    {"-5", -1},
      {"+80", -1},      {"53abc", -1},    {" 53", -1},      {"53 ", -1},
      {"abc", -1},      {"", -1},         {"0x50", -1},
      // 2^32 + 80 would wrap to 80 in a 32-bit accumulator.
      {"4294967376", -1}, {"18446744073709551696", -1},
  };
  for (const auto& c : cases) {
    auto port = ParsePort(c.text);
    // Negative wants cannot clash with a port, as the parser returns an unsigned value.
    if (c.want < 0) {
      EXPECT_FALSE(port) << c.text;
    } else {
      // Must be fatal, because the next line dereferences the result.
      ASSERT_TRUE(port) << c.text << ": " << port.error().Message();
      EXPECT_EQ(*port, c.want) << c.text;
    }
  }
  EXPECT_EQ(ParsePort("").error().Message(), "missing port");
  EXPECT_EQ(ParsePort("53abc").error().Message(), "invalid port \"53abc\"");
}

// In "::1:53" the last colon leaves "::1" as an unbracketed host, hence too many colons rather
// than a missing port.
TEST(SplitHostPort, SplitsAndRefusesLikeNetworkAddresses) {
  struct Case {
    std::string_view text, host, port, error;
  } cases[] = {
      {"a.com:80", "a.com", "80", ""},
      {"[::1]:53", "::1", "53", ""},
      {"[fe80::1%eth0]:1", "fe80::1%eth0", "1", ""},
      {":7890", "", "7890", ""},
      {"a.com:", "a.com", "", ""},
      {"a.com", "", "", "address a.com: missing port in address"},
      {"::1:53", "", "", "address ::1:53: too many colons in address"},
      {"[::1]", "", "", "address [::1]: missing port in address"},
      {"[::1:53", "", "", "address [::1:53: missing ']' in address"},
      {"a[b:1", "", "", "address a[b:1: unexpected '[' in address"},
      {"[a]]:1", "", "", "address [a]]:1: missing port in address"},
  };
  for (const auto& c : cases) {
    auto hp = SplitHostPort(c.text);
    // A non-empty error marks a refused row; its host and port columns are not compared.
    if (!c.error.empty()) {
      ASSERT_FALSE(hp) << c.text;
      EXPECT_EQ(hp.error().Message(), c.error) << c.text;
      continue;
    }
    ASSERT_TRUE(hp) << c.text << ": " << hp.error().Message();
    EXPECT_EQ(hp->host, c.host) << c.text;
    EXPECT_EQ(hp->port, c.port) << c.text;
  }
  // The colons in "::1" bring the brackets; "a.com" has none and stays bare.
  EXPECT_EQ(JoinHostPort("::1", "53"), "[::1]:53");
  EXPECT_EQ(JoinHostPort("a.com", "80"), "a.com:80");
}

}  // namespace
}  // namespace tarvok::common::net

/*
 * Checks the protocol texts, the fallback on both sides of the table, and formatting with "{}"
 * through the formatter macro.
 */
#include "constant/sniffer/sniffer.h"

#include <gtest/gtest.h>

namespace tarvok::constant::sniffer {
namespace {

TEST(SnifferType, Text) {
  EXPECT_EQ(String(Type::kTLS), "TLS");
  EXPECT_EQ(String(Type::kHTTP), "HTTP");
  EXPECT_EQ(String(Type::kQUIC), "QUIC");
  EXPECT_EQ(String(static_cast<Type>(3)), "Unknown");
  EXPECT_EQ(String(static_cast<Type>(-1)), "Unknown");
  EXPECT_EQ(fmt::format("{}", Type::kQUIC), "QUIC");
}

}  // namespace
}  // namespace tarvok::constant::sniffer

// Test support for the proxy parser: entries that must build an adapter or
// fail with a given text.
#pragma once

#include <string>
#include <vector>

#include <boost/json/parse.hpp>
#include <gtest/gtest.h>

#include "adapter/parser.h"

namespace tarvok::adapter::testing {

struct ParseCase {
  std::string json;
  std::string error;  // empty: builds
};

// Parses each entry: one without error must build an adapter of type whose
// server is 127.0.0.1:443, one with an error must fail with exactly it.
inline void ExpectParses(const std::vector<ParseCase>& cases, constant::AdapterType type) {
  for (const auto& c : cases) {
    auto p = ParseProxy(boost::json::parse(c.json).as_object());
    if (c.error.empty()) {
      ASSERT_TRUE(p) << c.json << ": " << p.error().Message();
      EXPECT_EQ((*p)->Type(), type);
      EXPECT_EQ((*p)->Addr(), "127.0.0.1:443");
    } else {
      ASSERT_FALSE(p) << c.json;
      EXPECT_EQ(p.error().Message(), c.error) << c.json;
    }
  }
}

}  // namespace tarvok::adapter::testing

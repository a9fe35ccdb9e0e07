/*
 * Checks the atomic holders for plain values and for values of arbitrary type: loading, swapping,
 * compare-and-swap, and their text, JSON and YAML forms. A recurring rule is that a refused decode
 * leaves the stored value alone, which a load after the bad input shows. The YAML cases pass a
 * lambda as the decoder, and one test has several threads update one value.
 */
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "common/atomic/typed.h"
#include "common/atomic/typed_json.h"
#include "common/atomic/value.h"

namespace tarvok::common::atomic {
namespace {

TEST(Bool, TextAndJSON) {
  // Bool cannot be copied; returning it by value works because the result is built in place.
  Bool b = NewBool(true);
  EXPECT_EQ(b.String(), "true");
  EXPECT_EQ(b.MarshalJSON(), "true");
  EXPECT_TRUE(b.Swap(false));
  EXPECT_EQ(b.String(), "false");
  ASSERT_TRUE(b.UnmarshalJSON(" true "));
  EXPECT_TRUE(b.Load());
  // Not JSON, and JSON that is not a boolean: refused, value kept.
  for (std::string bad : {"tru", "", "1", "\"true\"", "null", "true false"}) {
    EXPECT_FALSE(b.UnmarshalJSON(bad)) << bad;
    EXPECT_TRUE(b.Load()) << bad;
  }
  Bool zero;
  EXPECT_FALSE(zero.Load());
}

TEST(Bool, YAMLDecodeOperation) {
  Bool b;
  ASSERT_TRUE(b.UnmarshalYAML([](bool& out) -> Status {
    out = true;
    return {};
  }));
  EXPECT_TRUE(b.Load());
  EXPECT_TRUE(b.MarshalYAML());
  // Writes to its output before failing; that output is a local of UnmarshalYAML, so the held
  // value stays true.
  auto st = b.UnmarshalYAML([](bool& out) -> Status {
    out = false;
    return Fail("yaml: bad value");
  });
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "yaml: bad value");
  EXPECT_TRUE(b.Load()) << "a failed decode must not store";
}

TEST(Int, TextJSONAndArithmetic) {
  Int64 i = NewInt64(-5);
  EXPECT_EQ(i.MarshalJSON(), "-5");
  EXPECT_EQ(i.String(), "-5");
  EXPECT_EQ(i.Add(7), 2);
  EXPECT_TRUE(i.CompareAndSwap(2, 10));
  EXPECT_FALSE(i.CompareAndSwap(2, 11));
  EXPECT_EQ(i.Swap(3), 10);
  ASSERT_TRUE(i.UnmarshalJSON("9223372036854775807"));
  EXPECT_EQ(i.Load(), INT64_MAX);
  // The first text is INT64_MAX + 1, which parses as unsigned and is out of range; 1e3 parses as a
  // double, so it is refused although it is whole.
  for (std::string bad : {"9223372036854775808", "1.5", "1e3", "\"1\"", "x", "true"}) {
    EXPECT_FALSE(i.UnmarshalJSON(bad)) << bad;
    EXPECT_EQ(i.Load(), INT64_MAX) << bad;
  }

  Int32 j = NewInt32(INT32_MAX);
  EXPECT_EQ(j.Add(1), INT32_MIN) << "wraps like the hardware";
  // Fits int64_t, so it parses as an integer and is then refused by the int32_t range.
  EXPECT_FALSE(j.UnmarshalJSON("2147483648"));
  ASSERT_TRUE(j.UnmarshalJSON("-2147483648"));
  EXPECT_EQ(j.Load(), INT32_MIN);
  EXPECT_EQ(j.MarshalJSON(), "-2147483648");
  ASSERT_TRUE(j.UnmarshalYAML([](int32_t& out) -> Status {
    out = 42;
    return {};
  }));
  EXPECT_EQ(j.MarshalYAML(), 42);
}

TEST(Int32Enum, LoadStore) {
  // The underlying type may be wider than the 32 bits stored; the values 0 to 2 survive the casts
  // both ways.
  enum class Mode : intptr_t { kRule, kGlobal, kDirect };
  auto m = NewInt32Enum(Mode::kGlobal);
  EXPECT_EQ(m.Load(), Mode::kGlobal);
  m.Store(Mode::kDirect);
  EXPECT_EQ(m.Load(), Mode::kDirect);
}

TEST(TypedValue, NeverStoredAndEmptyStored) {
  TypedValue<std::string> v;
  EXPECT_EQ(v.Load(), "");
  // Load gives T{} here and also after a T{} is stored; LoadOk tells the two apart.
  EXPECT_FALSE(v.LoadOk().has_value());
  EXPECT_EQ(v.MarshalJSON(), "\"\"");
  v.Store("");
  ASSERT_TRUE(v.LoadOk().has_value());
  EXPECT_EQ(*v.LoadOk(), "");
}

TEST(TypedValue, CompareAndSwap) {
  TypedValue<std::string> v;
  // A never-stored value equals the zero value.
  EXPECT_TRUE(v.CompareAndSwap("", "eth0"));
  EXPECT_FALSE(v.CompareAndSwap("", "eth0"));
  EXPECT_EQ(v.Load(), "eth0");
  // Equality is by value, not by which Store made it.
  v.Store("eth0");
  EXPECT_TRUE(v.CompareAndSwap("eth0", "wlan0"));
  EXPECT_EQ(v.Swap("lo"), "wlan0");
  EXPECT_EQ(v.Load(), "lo");

  // Interface-like values compare by identity; two absent ones are equal.
  struct Finder {};
  // Equality of shared_ptr compares the pointers; T{} is null, so the first swap from nullptr
  // matches.
  TypedValue<std::shared_ptr<Finder>> finder;
  auto mine = std::make_shared<Finder>();
  EXPECT_TRUE(finder.CompareAndSwap(nullptr, mine));
  EXPECT_FALSE(finder.CompareAndSwap(nullptr, std::make_shared<Finder>()));
  EXPECT_TRUE(finder.CompareAndSwap(mine, nullptr));
  EXPECT_EQ(finder.Load(), nullptr);
}

TEST(TypedValue, ConcurrentCompareAndSwapLosesNoUpdate) {
  TypedValue<int64_t> v(0);
  constexpr int kThreads = 4, kPerThread = 2000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&v] {
      for (int i = 0; i < kPerThread; ++i) {
        for (;;) {
          int64_t cur = v.Load();
          // Fails when another thread changed the value after the load; the loop then reads
          // afresh, so the 4 * 2000 additions end at 8000.
          if (v.CompareAndSwap(cur, cur + 1)) break;
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(v.Load(), kThreads * kPerThread);
}

TEST(TypedValue, JSONAndYAML) {
  TypedValue<std::string> v("a\"b");
  EXPECT_EQ(v.MarshalJSON(), "\"a\\\"b\"");
  ASSERT_TRUE(v.UnmarshalJSON("\"eth1\""));
  EXPECT_EQ(v.Load(), "eth1");
  // Valid JSON of the wrong kind fails in conversion, the next text already in parsing; neither
  // reaches Store.
  EXPECT_FALSE(v.UnmarshalJSON("12"));
  EXPECT_FALSE(v.UnmarshalJSON("\"unterminated"));
  EXPECT_EQ(v.Load(), "eth1");
  EXPECT_EQ(v.MarshalYAML(), "eth1");
  ASSERT_TRUE(v.UnmarshalYAML([](std::string& out) -> Status {
    out = "en0";
    return {};
  }));
  EXPECT_EQ(v.Load(), "en0");
}

}  // namespace
}  // namespace tarvok::common::atomic

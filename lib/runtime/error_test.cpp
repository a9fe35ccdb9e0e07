#include "lib/runtime/error.h"

#include <gtest/gtest.h>

namespace tarvok::lib::runtime {
namespace {

using namespace std::chrono_literals;

TEST(Error, WrapKeepsTextAndIdentity) {
  Error cause = ErrTimeout();
  Error wrapped = Errorf("{} connect error: {}", "proxy", cause);
  EXPECT_EQ(wrapped.Message(), "proxy connect error: i/o timeout");
  EXPECT_TRUE(Is(wrapped, ErrTimeout()));
  EXPECT_TRUE(wrapped.Timeout());
  EXPECT_FALSE(Is(wrapped, ErrEOF()));
  Error twice = Errorf("dial: {}", wrapped);
  EXPECT_TRUE(Is(twice, ErrTimeout()));
}

TEST(Error, NewErrorsHaveTheirOwnIdentity) {
  Error a = Error::New("x"), b = Error::New("x");
  EXPECT_TRUE(Is(a, a));
  EXPECT_FALSE(Is(a, b));
  EXPECT_FALSE(Error());
  EXPECT_TRUE(a);
}

TEST(Error, JoinOneLinePerFailure) {
  Error j = Error::Join({Error::New("first"), Error(), ErrEOF()});
  EXPECT_EQ(j.Message(), "first\nEOF");
  EXPECT_TRUE(Is(j, ErrEOF()));
  EXPECT_FALSE(Error::Join({}));
}

TEST(Error, FromCodeMapsWellKnownCodes) {
  EXPECT_TRUE(Is(Error::FromCode(std::make_error_code(std::errc::timed_out)), ErrTimeout()));
  Error refused = Error::FromErrno(ECONNREFUSED);
  EXPECT_EQ(refused.Code(), std::errc::connection_refused);
  EXPECT_FALSE(Error::FromCode({}));
}

TEST(Duration, FormatTable) {
  struct Row {
    std::chrono::nanoseconds d;
    const char* text;
  } rows[] = {
      {0ns, "0s"},         {12ns, "12ns"},          {1500ns, "1.5µs"},
      {300ms, "300ms"},    {1500ms, "1.5s"},        {123100ms, "2m3.1s"},
      {1h, "1h0m0s"},      {90min + 5s, "1h30m5s"}, {-2s, "-2s"},
      {20s, "20s"},        {1001ms, "1.001s"},
  };
  for (const auto& r : rows) EXPECT_EQ(FormatDuration(r.d), r.text) << r.text;
}

TEST(Duration, ParseTable) {
  EXPECT_EQ(ParseDuration("1h30m").value(), 90min);
  EXPECT_EQ(ParseDuration("1.5s").value(), 1500ms);
  EXPECT_EQ(ParseDuration("300ms").value(), 300ms);
  EXPECT_EQ(ParseDuration("-2m").value(), -2min);
  EXPECT_EQ(ParseDuration("0").value(), 0ns);
  EXPECT_EQ(ParseDuration("x").error().Message(), "time: invalid duration \"x\"");
  EXPECT_EQ(ParseDuration("5").error().Message(), "time: missing unit in duration \"5\"");
  EXPECT_EQ(ParseDuration("5d").error().Message(), "time: unknown unit \"d\" in duration \"5d\"");
}

}  // namespace
}  // namespace tarvok::lib::runtime

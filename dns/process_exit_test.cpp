// The DNS tests leave upstream and server loops on the process-wide runtime;
// ending the process once every test has run keeps a loop that is still
// winding down from racing static destruction (seen as a hang at exit).
#include <cstdlib>

#include <gtest/gtest.h>

namespace {

class ExitAfterTests : public ::testing::Environment {
 public:
  void TearDown() override {
    std::fflush(nullptr);
    std::_Exit(::testing::UnitTest::GetInstance()->Failed() ? 1 : 0);
  }
};

const auto* const kExit = ::testing::AddGlobalTestEnvironment(new ExitAfterTests);

}  // namespace

#include "component/auth/auth.h"

#include <gtest/gtest.h>

namespace tarvok::component::auth {
namespace {

TEST(Authenticator, RepeatedUserKeepsLastPasswordAndIsListedTwice) {
  auto a = NewAuthenticator({{"alice", "one"}, {"bob", ""}, {"alice", "two"}});
  ASSERT_TRUE(a);
  EXPECT_FALSE(a->Verify("alice", "one"));
  EXPECT_TRUE(a->Verify("alice", "two"));
  EXPECT_FALSE(a->Verify("alice", "tw"));
  EXPECT_FALSE(a->Verify("alice", "two "));
  EXPECT_TRUE(a->Verify("bob", ""));
  EXPECT_FALSE(a->Verify("bob", "x"));
  EXPECT_FALSE(a->Verify("carol", "two"));
  EXPECT_EQ(a->Users(), (std::vector<std::string>{"alice", "bob", "alice"}));
}

TEST(Authenticator, EmptyListTurnsAuthenticationOff) { EXPECT_EQ(NewAuthenticator({}), nullptr); }

TEST(Authenticator, AlwaysValidAcceptsEverything) {
  EXPECT_TRUE(AlwaysValid()->Verify("", ""));
  EXPECT_TRUE(AlwaysValid()->Verify("any", "thing"));
  EXPECT_TRUE(AlwaysValid()->Users().empty());
}

}  // namespace
}  // namespace tarvok::component::auth

/*
 * Exercises the list-based authenticator and the accept-all one purely through NewAuthenticator,
 * AlwaysValid, Verify and Users, so the digests behind Verify can change without touching these
 * tests.
 */
#include "component/auth/auth.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tarvok::component::auth {
namespace {

TEST(Authenticator, RepeatedUserKeepsLastPasswordAndIsListedTwice) {
  // The constructor assigns into a map but appends to the name list, so the second alice
  // overwrites the digest of "one" while Users still returns three names.
  auto a = NewAuthenticator({{"alice", "one"}, {"bob", ""}, {"alice", "two"}});
  ASSERT_TRUE(a);
  EXPECT_FALSE(a->Verify("alice", "one"));
  EXPECT_TRUE(a->Verify("alice", "two"));
  EXPECT_TRUE(a->Verify("bob", ""));
  EXPECT_EQ(a->Users(), (std::vector<std::string>{"alice", "bob", "alice"}));
}

TEST(Authenticator, EmptyListTurnsAuthenticationOff) { EXPECT_EQ(NewAuthenticator({}), nullptr); }

TEST(Authenticator, PasswordsMustMatchByteForByte) {
  auto a = NewAuthenticator({{"u", "password"}, {"empty", ""}});
  ASSERT_TRUE(a);
  struct Case {
    const char* user;
    // A std::string, because a C string would drop the trailing NUL of one case: 9 bytes, against
    // the 8 stored.
    std::string pass;
    bool ok;
  } cases[] = {
      {"u", "password", true},
      {"u", "passwor", false},    // prefix
      {"u", "password1", false},  // longer
      {"u", "password ", false},
      {"u", "Password", false},
      {"u", "", false},
      {"u", std::string("password\0", 9), false},
      {"empty", "", true},  // an empty password matches only an empty one
      {"empty", "x", false},
      {"nobody", "password", false},  // unknown user, whatever the password
      {"nobody", "", false},
      {"", "", false},
  };
  for (const Case& c : cases) EXPECT_EQ(a->Verify(c.user, c.pass), c.ok) << c.user << "/" << c.pass;
}

TEST(Authenticator, AlwaysValidAcceptsEverything) {
  EXPECT_TRUE(AlwaysValid()->Verify("", ""));
  EXPECT_TRUE(AlwaysValid()->Verify("any", "thing"));
  EXPECT_TRUE(AlwaysValid()->Users().empty());
  // Both calls return the same function-local static, so the pointers compare equal.
  EXPECT_EQ(AlwaysValid(), AlwaysValid());
}

}  // namespace
}  // namespace tarvok::component::auth

/*
 * Checks that one known key is found with and without options, extra blanks and a comment, and
 * that altered or incomplete lines fail with the same message.
 */
#include "transport/ssh/authorized_key.h"

#include <gtest/gtest.h>

namespace tarvok::transport::ssh {
namespace {

const std::string kKey = "AAAAC3NzaC1lZDI1NTE5AAAAIJ254in+N9fn+gE0SEES32X1sxCt3DUDxRFhjow42Uac";

TEST(AuthorizedKey, ParsesTheOneLineForm) {
  struct Case {
    std::string line;
    bool ok;
  } cases[] = {
      {"ssh-ed25519 " + kKey, true},
      {"ssh-ed25519 " + kKey + " user@host with spaces", true},
      {"  ssh-ed25519\t" + kKey, true},
      {"no-pty,from=\"10.0.0.1\" ssh-ed25519 " + kKey + " c", true},
      {"ssh-rsa " + kKey, false},          // the encoding names another type
      {"ssh-ed25519 " + kKey.substr(1), false},  // not base64 of a whole key
      {"ssh-ed25519 AAAA", false},
      {"ssh-ed25519", false},
      {"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    auto k = ParseAuthorizedKey(c.line);
    ASSERT_EQ(bool(k), c.ok);
    if (!k) {
      EXPECT_EQ(k.error().Message(), "ssh: no key found");
      continue;
    }
    EXPECT_EQ(k->type, "ssh-ed25519");
    // A length and the 11-byte type name, then a length and the 32-byte key: 4 + 11 + 4 + 32 = 51.
    EXPECT_EQ(k->blob.size(), 51u);
    // Writing the key back gives only type and base64, so options and comment are gone.
    EXPECT_EQ(AuthorizedKeyLine(k->type, k->blob), "ssh-ed25519 " + kKey);
  }
}

}  // namespace
}  // namespace tarvok::transport::ssh

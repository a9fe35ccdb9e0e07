/*
 * Checks plug-in lookup by name: matching is case-sensitive, and an unknown name fails with a
 * message that quotes it. PickProtocol adds a plug-in's overhead to the Base it is given, while
 * PickObfs returns the overhead in its result.
 */
#include "transport/ssr/protocol/protocol.h"

#include <gtest/gtest.h>

#include "transport/ssr/obfs/obfs.h"

namespace tarvok::transport::ssr {
namespace {

TEST(SsrPlugins, LookUpByExactName) {
  protocol::Base base;
  base.Overhead = 5;
  auto origin = protocol::PickProtocol("origin", base);
  ASSERT_TRUE(origin);
  EXPECT_EQ(base.Overhead, 5);
  for (std::string name : {"Origin", "ORIGIN", "rot13", "AUTH_CHAIN_A"}) {
    auto p = protocol::PickProtocol(name, base);
    ASSERT_FALSE(p);
    EXPECT_EQ(p.error().Message(), "protocol " + name + " not supported");
    EXPECT_EQ(base.Overhead, 5);
  }
  auto plain = obfs::PickObfs("plain", obfs::Base{});
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->overhead, 0);
  for (std::string name : {"tls1.2_ticket_auth", "tls1.2_ticket_fastauth"}) {
    auto t = obfs::PickObfs(name, obfs::Base{});
    ASSERT_TRUE(t);
    EXPECT_EQ(t->overhead, 5);
  }
  // Starting from 5 tells adding from overwriting: auth_aes128_md5 adds 9 to give 14, and the
  // chain protocols below add 4 to give 9.
  protocol::Base aes;
  aes.Overhead = 5;
  ASSERT_TRUE(protocol::PickProtocol("auth_aes128_md5", aes));
  EXPECT_EQ(aes.Overhead, 14);
  for (std::string name : {"auth_chain_a", "auth_chain_b"}) {
    // Overhead carried over from the first name would reach 13 on the second, so each pass starts
    // afresh.
    protocol::Base chain;
    chain.Key = std::vector<uint8_t>(16, 1);
    chain.Overhead = 5;
    ASSERT_TRUE(protocol::PickProtocol(name, chain)) << name;
    EXPECT_EQ(chain.Overhead, 9);
  }
  auto bad = obfs::PickObfs("Plain", obfs::Base{});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "Obfs Plain not supported");
}

}  // namespace
}  // namespace tarvok::transport::ssr

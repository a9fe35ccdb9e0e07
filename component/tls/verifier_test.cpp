/*
 * Runs one pool verifier over a table of chains, names and times, and compares each result with
 * the expected verdict. The good leaf comes back between failing cases, so a verdict that leaked
 * from an earlier check would show up as a mismatch.
 */
#include "component/tls/verifier.h"

#include <gtest/gtest.h>

#include "component/ca/pool.h"
#include "component/ca/testing.h"

namespace tarvok::component::tls {
namespace {

namespace ct = ca::testing;

lib::tls::Bytes Der(const ct::TestCert& c) { return {c.der.begin(), c.der.end()}; }

// Checks meet the same chains again and again: every verdict must be the
// one a fresh check gives, whatever was checked before.
TEST(PoolVerifier, RepeatedAndAlteredChainsKeepTheirVerdicts) {
  ct::TestCert root = ct::MakeCA("root");
  ct::TestCert other_root = ct::MakeCA("other root");
  ct::TestCert leaf = ct::MakeLeaf(root, {"a.test"});
  // Carries the same name as the good leaf, so only its issuer can make the check fail.
  ct::TestCert stranger = ct::MakeLeaf(other_root, {"a.test"});
  auto pool = std::make_shared<ca::CertPool>();
  pool->Add(root.cert.get());
  auto verifier = NewPoolVerifier(pool, true);
  auto now = std::chrono::system_clock::now();

  lib::tls::Bytes altered = Der(leaf);
  // One flipped bit gives different bytes, so the parsed good leaf cannot be found under them.
  altered[altered.size() - 5] ^= 0x01;  // inside the signature

  struct Case {
    const char* what;
    std::vector<lib::tls::Bytes> chain;
    std::string name;
    lib::tls::TimePoint at;
    bool ok;
  };
  const Case cases[] = {
      {"good", {Der(leaf)}, "a.test", now, true},
      {"good again", {Der(leaf)}, "a.test", now, true},
      {"other name", {Der(leaf)}, "b.test", now, false},
      {"after expiry", {Der(leaf)}, "a.test", now + std::chrono::hours(48), false},
      {"altered signature", {altered}, "a.test", now, false},
      {"unknown root", {Der(stranger)}, "a.test", now, false},
      {"good after all", {Der(leaf)}, "a.test", now, true},
  };
  // The second round repeats the table once its certificates have already been met.
  for (int round = 0; round < 2; ++round) {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.what);
      auto st = verifier->Verify(c.chain, c.name, c.at);
      EXPECT_EQ(bool(st), c.ok) << (st ? "" : st.error().Message());
    }
  }
}

}  // namespace
}  // namespace tarvok::component::tls

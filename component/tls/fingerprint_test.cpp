#include "component/tls/fingerprint.h"

#include <gtest/gtest.h>

#include "component/ca/testing.h"
#include "log/log.h"
#include "log/testing.h"

namespace tarvok::component::tls {
namespace {

using log::testing::LogCapture;

class GlobalName : public ::testing::Test {
 protected:
  void TearDown() override { SetGlobalFingerprint(""); }
};

TEST_F(GlobalName, NamesToIdentities) {
  ASSERT_TRUE(InitFingerprints());
  struct Case {
    const char* global;
    const char* name;
    const char* client;  // nullptr: not found
    const char* version;
    const char* warning;  // nullptr: none
  };
  const Case cases[] = {
      {"", "", nullptr, nullptr, nullptr},
      {"safari", "", "Safari", "16.0", nullptr},
      {"safari", "none", nullptr, nullptr, nullptr},
      {"", "none", nullptr, nullptr, nullptr},
      {"", "Chrome", nullptr, nullptr, "wrong clientFingerprint:Chrome"},
      {"safari", "firefox", "Firefox", "120", nullptr},
      {"", "chrome", "Chrome", "133", nullptr},
      {"", "360", "360Browser", "7.5", nullptr},
      {"", "qq", "QQBrowser", "11.1", nullptr},
      {"", "chrome_psk", "Chrome", "100_PSK", nullptr},
      {"", "chrome_psk_shuffle", "Chrome", "106", nullptr},
      {"", "chrome_padding_psk_shuffle", "Chrome", "114_PSK", nullptr},
      {"", "chrome_pq", "Chrome", "115_PQ", nullptr},
      {"", "chrome_pq_psk", "Chrome", "115_PQ_PSK", nullptr},
      {"", "ios", "iOS", "14", nullptr},
      {"", "android", "Android", "11", nullptr},
      {"", "edge", "Edge", "85", nullptr},
      {"", "randomized", "Randomized", "0", nullptr},
      {"bogus", "", nullptr, nullptr, "wrong clientFingerprint:bogus"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.global) + "/" + c.name);
    SetGlobalFingerprint(c.global);
    EXPECT_EQ(GlobalFingerprint(), c.global);
    LogCapture logs;
    auto [id, found] = GetFingerprint(c.name);
    EXPECT_EQ(found, c.client != nullptr);
    if (c.client) {
      EXPECT_EQ(id.client, c.client);
      EXPECT_EQ(id.version, c.version);
      // Every identity the table hands out is one the library can build.
      EXPECT_TRUE(lib::tls::ShapeFor(id)) << id.client << id.version;
    } else {
      EXPECT_TRUE(id.Empty());
    }
    auto warnings = logs.Lines(log::LogLevel::kWarning);
    if (c.warning) {
      EXPECT_EQ(warnings, std::vector<std::string>{c.warning});
    } else {
      EXPECT_TRUE(warnings.empty()) << warnings.front();
    }
  }
}

TEST_F(GlobalName, RandomIsPickedOnceFromTheWeightedFour) {
  LogCapture logs;
  auto first = GetFingerprint("random");
  auto second = GetFingerprint("random");
  ASSERT_TRUE(first.second);
  EXPECT_EQ(first.first, second.first);
  std::vector<std::string> allowed = {"Chrome", "Safari", "iOS", "Firefox"};
  EXPECT_NE(std::find(allowed.begin(), allowed.end(), first.first.client), allowed.end());
  int total = 0;
  for (const auto& [name, w] : detail::RandomWeights()) total += w;
  EXPECT_EQ(total, 12);
  // The pick itself was logged at most once, by whichever test asked first.
  int picks = 0;
  for (const auto& l : logs.Lines(log::LogLevel::kDebug)) picks += l.rfind("initial random HelloID:", 0) == 0;
  EXPECT_LE(picks, 1);
}

TEST_F(GlobalName, RandomizedSeedIsDrawnOnceAndFixesTheShape) {
  ASSERT_TRUE(InitFingerprints());
  auto a = *detail::RandomizedIdentity();
  ASSERT_TRUE(InitFingerprints());
  auto b = *detail::RandomizedIdentity();
  EXPECT_EQ(a, b) << "one seed for the life of the process";
  ASSERT_TRUE(a.seed);
  EXPECT_NE(*a.seed, (std::array<uint8_t, 32>{})) << "a drawn seed, not the zero seed";
  ASSERT_TRUE(a.weights);
  EXPECT_EQ(a.weights->tls_max_13, 1.0);
  EXPECT_EQ(a.weights->first_key_share_p256, 0.0);
  EXPECT_EQ(*lib::tls::ShapeFor(a), *lib::tls::ShapeFor(b));
}

TEST(UConfig, CopiesTheFieldsAndSharesNoList) {
  auto ca = ca::testing::MakeCA("uconfig");
  auto leaf = ca::testing::MakeLeaf(ca, {"c.test"});
  ca::Config src;
  src.server_name = "c.test";
  src.next_protos = {"h2"};
  src.insecure_skip_verify = true;
  src.client_auth = ca::ClientAuthType::kRequireAndVerifyClientCert;
  src.certificates = {*ca::X509KeyPair(leaf.pem + ca.pem, leaf.key_pem)};
  src.time = [] { return std::chrono::system_clock::time_point(std::chrono::seconds(5)); };
  auto out = UConfig(src);
  EXPECT_EQ(out->server_name, "c.test");
  EXPECT_EQ(out->next_protos, std::vector<std::string>{"h2"});
  EXPECT_TRUE(out->insecure_skip_verify);
  EXPECT_EQ(out->client_auth, lib::tls::ClientAuth::kRequireAndVerifyClientCert);
  EXPECT_EQ(out->time(), src.time());
  ASSERT_EQ(out->certificates.size(), 1u);
  ASSERT_EQ(out->certificates[0].chain.size(), 2u);
  EXPECT_EQ(std::string(out->certificates[0].chain[0].begin(), out->certificates[0].chain[0].end()),
            leaf.der);
  ASSERT_TRUE(out->certificates[0].key);
  EXPECT_EQ(out->certificates[0].key->Type(), lib::crypto::KeyType::kEcdsaP256);
  // Changing the source afterwards leaves the copy alone.
  src.next_protos.push_back("http/1.1");
  src.certificates.clear();
  EXPECT_EQ(out->next_protos, std::vector<std::string>{"h2"});
  EXPECT_EQ(out->certificates.size(), 1u);
}

}  // namespace
}  // namespace tarvok::component::tls

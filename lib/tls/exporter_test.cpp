// Keying-material export on both ends of our own pair.
#include <gtest/gtest.h>

#include "lib/tls/client.h"
#include "lib/tls/pair_testing.h"
#include "lib/tls/server.h"

namespace tarvok::lib::tls {
namespace {

using namespace testing;  // NOLINT: the pair helpers

Pair Connected() {
  static const Certificate cert = MakeCert(crypto::KeyType::kEcdsaP256, 1);
  auto scfg = std::make_shared<Config>();
  scfg->certificates = {cert};
  auto ccfg = std::make_shared<Config>();
  ccfg->server_name = "pair.test";
  ccfg->root_verifier = std::make_shared<AcceptOnly>(cert.chain[0], "pair.test");
  Pair p{ClientEngine::New(ccfg, {}).value(), ServerEngine::New(scfg).value(), {}, {}};
  EXPECT_FALSE(p.client->ExportKeyingMaterial("EXPERIMENTAL early", {}, 32)) << "before the handshake";
  p.client_st = p.client->Start(kNow);
  p.Pump();
  EXPECT_TRUE(p.client_st && p.server_st);
  return p;
}

Bytes Text(std::string_view s) { return Bytes(s.begin(), s.end()); }

TEST(ExportKeyingMaterial, BothEndsAgreeAndInputsSeparate) {
  {
    Pair p = Connected();
    ASSERT_TRUE(p.client->HandshakeComplete() && p.server->HandshakeComplete());
    uint16_t suite = p.client->State().cipher_suite;
    auto c = p.client->ExportKeyingMaterial("EXPERIMENTAL a", Text("ctx"), 32);
    auto s = p.server->ExportKeyingMaterial("EXPERIMENTAL a", Text("ctx"), 32);
    ASSERT_TRUE(c && s);
    EXPECT_EQ(*c, *s);
    EXPECT_EQ(c->size(), 32u);
    // Label, context and length each change the output (the length is
    // part of the HKDF label).
    EXPECT_NE(*c, *p.client->ExportKeyingMaterial("EXPERIMENTAL b", Text("ctx"), 32));
    EXPECT_NE(*c, *p.client->ExportKeyingMaterial("EXPERIMENTAL a", Text("ctx2"), 32));
    EXPECT_NE(*c, *p.client->ExportKeyingMaterial("EXPERIMENTAL a", {}, 32));
    auto shorter = p.client->ExportKeyingMaterial("EXPERIMENTAL a", Text("ctx"), 16);
    EXPECT_NE(*shorter, Bytes(c->begin(), c->begin() + 16));
    EXPECT_TRUE(p.client->ExportKeyingMaterial("EXPERIMENTAL a", {}, 0));
    // HKDF stops at 255 hash lengths.
    size_t hash = suite == 0x1302 ? 48 : 32;
    EXPECT_TRUE(p.client->ExportKeyingMaterial("x", {}, 255 * hash));
    EXPECT_FALSE(p.client->ExportKeyingMaterial("x", {}, 255 * hash + 1));
  }
  // Another connection has other keys.
  EXPECT_NE(*Connected().client->ExportKeyingMaterial("EXPERIMENTAL a", {}, 32),
            *Connected().client->ExportKeyingMaterial("EXPERIMENTAL a", {}, 32));
}

}  // namespace
}  // namespace tarvok::lib::tls

// core as its own VLESS client and server with the Vision flow, from
// config.yaml: two mixed inbounds, each with its fixed proxy, one to a
// "vless" proxy over the VLESS encryption ("random" mode with resumption)
// and one over TLS, each reaching a named "vless" inbound of the same
// process whose connections go DIRECT to openssl s_server. curl fetches a
// file over inner TLS 1.3, so both ends switch to direct mode; every byte
// must come through, on the first connection and the resumed ones.
#include <gtest/gtest.h>

#include <fstream>

#include "common/convert/base64.h"
#include "common/testutil/peer.h"
#include "component/ca/testing.h"
#include "lib/crypto/kex.h"
#include "lib/crypto/secret.h"
#include "tests/engine_testing.h"

namespace tarvok::tests {
namespace {

std::string B64(std::span<const uint8_t> b) {
  return common::convert::EncodeBase64URLRaw(std::string_view(reinterpret_cast<const char*>(b.data()), b.size()));
}

size_t Count(const std::string& log, std::string_view what) {
  size_t n = 0;
  for (size_t at = log.find(what); at != std::string::npos; at = log.find(what, at + 1)) ++n;
  return n;
}

TEST(Engine, VisionOverTheEncryptionAndOverTLS) {
  if (common::testutil::FindProgram("openssl").empty()) GTEST_SKIP() << "openssl missing";
  TempDir home;
  auto cert = component::ca::testing::MakeCert(
      {.common_name = "vision.test", .dns_names = {"vision.test"}, .ip_addresses = {"127.0.0.1"}});
  std::ofstream(home.File("vision.crt")) << cert.pem;
  std::ofstream(home.File("vision.key")) << cert.key_pem;
  std::string blob(300 * 1024, 0);
  for (size_t i = 0; i < blob.size(); ++i) blob[i] = static_cast<char>((i * 2654435761u) >> 11);
  std::filesystem::create_directories(home.File("www"));
  std::ofstream(home.File("www/blob"), std::ios::binary) << blob;

  const uint16_t origin = FreePort();
  common::testutil::PeerProcess s_server(
      {"sh", "-c",
       fmt::format("cd '{}' && exec openssl s_server -accept {} -cert '{}' -key '{}' -WWW -quiet -tls1_3",
                   home.File("www"), origin, home.File("vision.crt"),
                   home.File("vision.key"))},
      std::filesystem::path(home.File("s_server.log")));
  ASSERT_TRUE(s_server.WaitForTCPPort(origin)) << s_server.Log();

  std::vector<uint8_t> priv(32);
  ASSERT_TRUE(lib::crypto::RandomBytes(priv));
  auto pub = *lib::crypto::X25519PublicKey(priv);
  const uint16_t enc_mixed = FreePort(), tls_mixed = FreePort(), enc_in = FreePort(), tls_in = FreePort();
  WriteConfig(home, fmt::format(R"(
bind-address: 127.0.0.1
ipv6: false
log-level: debug
proxies:
  - {{name: enc-out, type: vless, server: 127.0.0.1, port: {enc_in}, uuid: vision user, flow: xtls-qmvt-vision,
     encryption: mlkem768x25519plus.random.0rtt.{pub}}}
  - {{name: tls-out, type: vless, server: 127.0.0.1, port: {tls_in}, uuid: vision user, flow: xtls-qmvt-vision,
     tls: true, skip-cert-verify: true}}
rules:
  - MATCH,DIRECT
listeners:
  - {{name: enc-front, type: mixed, listen: 127.0.0.1, port: {enc_mixed}, proxy: enc-out}}
  - {{name: tls-front, type: mixed, listen: 127.0.0.1, port: {tls_mixed}, proxy: tls-out}}
  - {{name: enc-back, type: vless, listen: 127.0.0.1, port: {enc_in}, decryption: mlkem768x25519plus.random.600s.{priv},
     users: [{{username: v, uuid: vision user, flow: xtls-qmvt-vision}}]}}
  - {{name: tls-back, type: vless, listen: 127.0.0.1, port: {tls_in}, certificate: vision.crt,
     private-key: vision.key, users: [{{username: v, uuid: vision user, flow: xtls-qmvt-vision}}]}}
)",
                                fmt::arg("enc_in", enc_in), fmt::arg("tls_in", tls_in), fmt::arg("pub", B64(pub)),
                                fmt::arg("priv", B64(priv)), fmt::arg("enc_mixed", enc_mixed),
                                fmt::arg("tls_mixed", tls_mixed)));
  Core core(home);
  StartEngine(core, home);
  for (uint16_t port : {enc_mixed, tls_mixed, enc_in, tls_in}) ASSERT_TRUE(WaitPort(port, true)) << core.Log();

  const std::string url = fmt::format("https://127.0.0.1:{}/blob", origin);
  for (uint16_t front : {enc_mixed, enc_mixed, enc_mixed, tls_mixed}) {
    auto out = home.File("out");
    std::filesystem::remove(out);
    std::string got = Curl(fmt::format("-k --socks5-hostname 127.0.0.1:{} -o '{}' {}", front, out, url));
    EXPECT_EQ(got, "") << core.Log();
    EXPECT_TRUE(common::testutil::ReadFile(out) == blob) << "port " << front;
  }
  // Both ends of each of the four connections switched their writing.
  std::string log = core.Log();
  EXPECT_GE(Count(log, "XTLS Vision direct write start"), 8u) << log;
  EXPECT_GE(Count(log, "XTLS Vision found TLS 1.3"), 4u);

  EXPECT_EQ(core.Call("stopListener"), json::value(true));
}

}  // namespace
}  // namespace tarvok::tests

// An openssl s_server on 127.0.0.1 with a certificate for "localhost",
// standing in for the real site of the ShadowTLS tests.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "common/testutil/peer.h"
#include "component/ca/testing.h"

namespace tarvok::transport::shadowtls::testing {

struct SServer {
  common::testutil::TempDir dir{"shadowtls-peer"};
  component::ca::testing::TestCert root = component::ca::testing::MakeCA("disguise root");
  component::ca::testing::TestCert leaf =
      component::ca::testing::MakeLeaf(root, {"localhost"}, {"127.0.0.1"});
  uint16_t port = common::testutil::FreeTCPPort();
  std::unique_ptr<common::testutil::PeerProcess> child;

  // version_flag: "-tls1_2" or "-tls1_3".
  explicit SServer(const char* version_flag) {
    auto cert = dir.Write("cert.pem", leaf.pem);
    auto key = dir.Write("key.pem", leaf.key_pem);
    child = std::make_unique<common::testutil::PeerProcess>(
        std::vector<std::string>{"openssl", "s_server", "-accept",
                                 "127.0.0.1:" + std::to_string(port), "-cert", cert.string(),
                                 "-key", key.string(), version_flag, "-www", "-quiet"},
        dir.File("s_server.log"));
  }
};

}  // namespace tarvok::transport::shadowtls::testing

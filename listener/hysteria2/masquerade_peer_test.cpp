// An independent HTTP/3 client without the password sees the masquerade
// of a Hysteria2 inbound: ngtcp2's example client fetches a page of the
// masquerade directory.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "common/testutil/peer.h"
#include "constant/path.h"
#include "lib/quic/peer_testing.h"
#include "listener/http/testing.h"
#include "listener/hysteria2/hysteria2.h"

namespace tarvok::listener::hysteria2 {
namespace {

namespace fs = std::filesystem;
using lib::quic::testing::Child;
using lib::quic::testing::Have;

struct Site {
  Site() {
    root = fs::temp_directory_path() / fmt::format("hy2-peer-{}", ::getpid());
    fs::create_directories(root / "site");
    std::ofstream(root / "site" / "index.html") << "<html><body><p id=x>masquerade page</p></body></html>";
    old_home = constant::EnginePath().HomeDir();
    constant::EnginePath().SetHomeDir(root.string());
  }
  ~Site() {
    constant::EnginePath().SetHomeDir(old_home);
    fs::remove_all(root);
  }
  fs::path root;
  std::string old_home;
};

std::shared_ptr<constant::MultiAddrListener> Start(std::shared_ptr<constant::Tunnel> tunnel) {
  config::Hysteria2Server cfg;
  cfg.Listen = "127.0.0.1:0";
  cfg.Users = {{"alice", "pw"}};
  cfg.Masquerade = "file:site";
  auto l = New(cfg, tunnel, {});
  EXPECT_TRUE(l) << l.error().Message();
  return l ? *l : nullptr;
}

TEST(Hysteria2MasqueradePeer, NgtcpClientGetsThePage) {
  if (!Have("/usr/bin/gtlsclient")) GTEST_SKIP() << "ngtcp2-client is not installed";
  Site site;
  auto tunnel = std::make_shared<testing::DirectTunnel>();
  auto l = Start(tunnel);
  ASSERT_TRUE(l);
  const auto port = l->AddrList()[0].Port();
  const fs::path out = site.root / "download";
  fs::create_directories(out);
  Child client({"/usr/bin/gtlsclient", "-q", "--exit-on-all-streams-close", "--download=" + out.string(), "127.0.0.1",
                std::to_string(port), fmt::format("https://127.0.0.1:{}/index.html", port)},
               site.root / "client.log");
  EXPECT_EQ(client.Wait(15000), 0);
  std::ifstream got(out / "index.html");
  std::string body((std::istreambuf_iterator<char>(got)), std::istreambuf_iterator<char>());
  EXPECT_NE(body.find("masquerade page"), std::string::npos) << body;
  EXPECT_EQ(tunnel->Count(), 0u);
  EXPECT_TRUE(l->Close());
  usleep(200000);
}

}  // namespace
}  // namespace tarvok::listener::hysteria2

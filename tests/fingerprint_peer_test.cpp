// The client fingerprint settings end to end: the general setting comes
// back through the control channel and the REST controller, and a proxy
// naming a fingerprint the table does not have is warned about at its dial.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "tests/engine_testing.h"

namespace tarvok::tests {
namespace {

// A TCP port that completes connections (in the kernel's backlog) and never
// answers, so a TLS client gets as far as its hello and waits.
class SilentPort {
 public:
  SilentPort() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(::listen(fd_, 16), 0);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  ~SilentPort() { ::close(fd_); }
  uint16_t port() const { return port_; }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
};

TEST(Fingerprint, GlobalSettingIsReportedAndAWrongNameIsWarnedAtTheDial) {
  TempDir home;
  Ports p;
  SilentPort server;
  uint16_t api = FreePort();
  WriteConfig(home, fmt::format(R"(
mixed-port: {}
bind-address: 127.0.0.1
external-controller: 127.0.0.1:{}
log-level: warning
global-client-fingerprint: chrome
proxies:
  - {{name: capital, type: trojan, server: 127.0.0.1, port: {}, password: pw, sni: tls.test,
     client-fingerprint: Chrome}}
rules:
  - MATCH,capital
)", p.mixed, api, server.port()));
  Core core(home);
  StartEngine(core, home);
  ASSERT_TRUE(WaitPort(p.mixed, true)) << core.Log();
  ASSERT_TRUE(WaitPort(api, true)) << core.Log();

  // The control channel's view of the file, and the applied settings.
  auto cfg = core.Call("getConfig", json::string(home.File("config.yaml")));
  ASSERT_TRUE(cfg.is_object()) << cfg;
  EXPECT_EQ(cfg.at("global-client-fingerprint"), json::value("chrome"));
  auto general = json::parse(Curl(fmt::format("http://127.0.0.1:{}/configs", api)));
  ASSERT_TRUE(general.is_object()) << general;
  EXPECT_EQ(general.at("global-client-fingerprint"), json::value("chrome"));

  // The table's keys are lower case: "Chrome" is not one of them.
  EXPECT_EQ(core.Log().find("wrong clientFingerprint:Chrome"), std::string::npos);
  (void)Curl(fmt::format("--max-time 3 -x http://127.0.0.1:{} http://origin.test/", p.mixed));
  bool warned = false;
  for (int i = 0; i < 100 && !warned; ++i) {
    warned = core.Log().find("wrong clientFingerprint:Chrome") != std::string::npos;
    if (!warned) std::this_thread::sleep_for(50ms);
  }
  EXPECT_TRUE(warned) << core.Log();

  EXPECT_EQ(core.Call("stopListener"), json::value(true));
}

}  // namespace
}  // namespace tarvok::tests

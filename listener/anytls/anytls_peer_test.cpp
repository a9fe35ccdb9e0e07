// Debian's openssl s_client against our AnyTLS listener: a real TLS client
// completes the handshake with the listener's certificate; what it sends
// first decides the rest: a wrong or short preamble is closed without a
// byte, the right one with session frames behind it gets its answers.
#include <fstream>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "common/testutil/peer.h"
#include "component/ca/testing.h"
#include "listener/anytls/server.h"
#include "listener/anytls/testing.h"
#include "listener/echo_testing.h"
#include "listener/http/testing.h"
#include "transport/anytls/padding/padding.h"
#include "transport/anytls/session/frame.h"
#include "transport/anytls/session/preamble.h"

namespace tarvok::listener::anytls {
namespace {

namespace session = transport::anytls::session;
using listener::testing::AnyTLSDigest;
using listener::testing::AnyTLSFrame;
namespace testutil = common::testutil;
using namespace std::chrono_literals;

struct Server {
  testutil::TempDir dir{"anytls-peer"};
  std::shared_ptr<constant::MultiAddrListener> listener;
  uint16_t port = 0;

  Server() {
    auto cert = component::ca::testing::MakeCert(
        {.common_name = "anytls.test", .dns_names = {"anytls.test"}, .ip_addresses = {}});
    std::ofstream(dir.File("ca.pem")) << cert.pem;
    config::AnyTLSServer c;
    c.Listen = "127.0.0.1:0";
    c.Users = {{"alice", "pw"}};
    c.Certificate = cert.pem;
    c.PrivateKey = cert.key_pem;
    auto l = New(c, std::make_shared<testing::DirectTunnel>(), {});
    EXPECT_TRUE(l) << l.error().Message();
    if (!l) return;
    listener = *l;
    port = listener->AddrList().at(0).Port();
  }
  ~Server() {
    if (listener) (void)listener->Close();
  }

  // s_client sends first, then waits for the server to close (-ign_eof);
  // what it printed and what it received.
  struct Seen {
    int exit_code = -1;
    std::string summary;
    std::string received;
  };
  Seen UntilClosed(const std::string& first) {
    std::ofstream(dir.File("in.bin"), std::ios::binary) << first;
    auto r = testutil::RunShell(
        fmt::format(
            "openssl s_client -brief -ign_eof -connect 127.0.0.1:{} -servername anytls.test "
            "-CAfile {} -verify_return_error < {} > {} 2> {}",
            port, dir.File("ca.pem").string(), dir.File("in.bin").string(),
            dir.File("out.bin").string(), dir.File("err.txt").string()),
        10s);
    return {r.exit_code, testutil::ReadFile(dir.File("err.txt")),
            testutil::ReadFile(dir.File("out.bin"))};
  }
};

TEST(AnyTLSServerPeer, OpenSSLClientWithAWrongOrShortPreambleIsClosedSilently) {
  if (testutil::FindProgram("openssl").empty()) GTEST_SKIP() << "openssl is not installed";
  Server s;
  ASSERT_TRUE(s.listener);
  for (std::string first :
       {AnyTLSDigest("wrong") + std::string("\x00\x00", 2) + "x", std::string(20, 'a'),
        AnyTLSDigest("pw") + std::string("\x00\x1e", 2) + std::string(10, '\0')}) {
    auto seen = s.UntilClosed(first);
    // Ended by the server's close, well within the bound.
    EXPECT_NE(seen.exit_code, -1) << seen.summary;
    EXPECT_NE(seen.summary.find("CONNECTION ESTABLISHED"), std::string::npos) << seen.summary;
    EXPECT_NE(seen.summary.find("Verification: OK"), std::string::npos) << seen.summary;
    EXPECT_EQ(seen.received, "") << first.size() << "-byte preamble";
  }
}

TEST(AnyTLSServerPeer, OpenSSLClientWithTheRightPreambleOpensAStream) {
  if (testutil::FindProgram("openssl").empty()) GTEST_SKIP() << "openssl is not installed";
  listener::testing::Echo echo(SOCK_STREAM, "");
  Server s;
  ASSERT_TRUE(s.listener);
  const std::string dest =
      std::string("\x01\x7f\x00\x00\x01", 5) + char(echo.port() >> 8) + char(echo.port() & 0xff);
  // A scheme name the server does not have: the server's own scheme comes
  // first.
  std::string first =
      AnyTLSDigest("pw") + std::string("\x00\x04", 2) + std::string(4, '\0') +
      AnyTLSFrame(session::CmdClientSettings, 0, "v=2\nclient=openssl\npadding-md5=00") +
      AnyTLSFrame(session::CmdOpen, 1) + AnyTLSFrame(session::CmdData, 1, dest + "ping") +
      AnyTLSFrame(session::CmdHeartbeat, 5);
  std::ofstream(s.dir.File("in.bin"), std::ios::binary) << first;
  // stdin stays open for a second, so the replies arrive before s_client
  // hangs up.
  auto r = testutil::RunShell(
      fmt::format("(cat {}; sleep 1) | openssl s_client -brief -connect 127.0.0.1:{} "
                  "-servername anytls.test -CAfile {} -verify_return_error > {} 2> {}",
                  s.dir.File("in.bin").string(), s.port, s.dir.File("ca.pem").string(),
                  s.dir.File("out.bin").string(), s.dir.File("err.txt").string()),
      10s);
  EXPECT_EQ(r.exit_code, 0) << testutil::ReadFile(s.dir.File("err.txt"));
  std::string want =
      AnyTLSFrame(session::CmdUpdatePadding, 0, transport::anytls::padding::kDefaultScheme) +
      AnyTLSFrame(session::CmdServerSettings, 0, "v=2");
  std::string got = testutil::ReadFile(s.dir.File("out.bin"));
  ASSERT_GE(got.size(), want.size());
  EXPECT_EQ(got.substr(0, want.size()), want);
  // Then, in the order the server's tasks get to them: the open confirmed,
  // the heartbeat answered with its id, the data echoed.
  std::string rest = got.substr(want.size());
  for (const std::string& frame :
       {AnyTLSFrame(session::CmdOpenResult, 1), AnyTLSFrame(session::CmdHeartbeatReply, 5),
        AnyTLSFrame(session::CmdData, 1, "ping")}) {
    EXPECT_NE(rest.find(frame), std::string::npos) << "missing frame " << int(frame[0]);
  }
  EXPECT_EQ(rest.size(), 7u + 7u + 7u + 4u);
}

}  // namespace
}  // namespace tarvok::listener::anytls

// Our VLESS client against our server with the Vision flow and the VLESS
// encryption, carrying real inner TLS (over TLS, REALITY or the encryption
// alone): curl fetches a file from openssl
// s_server through a local forwarder that dials through our client, and
// every byte must arrive for each inner protocol: TLS 1.3 suites that
// switch to direct mode, CCM_8 that stays inside the outer layer, and
// TLS 1.2.
#include <gtest/gtest.h>

#include <fstream>

#include <fmt/format.h>

#include "adapter/outbound/vless.h"
#include "common/convert/base64.h"
#include "common/net/relay.h"
#include "common/net/tcp.h"
#include "common/testutil/peer.h"
#include "component/ca/testing.h"
#include "lib/crypto/kex.h"
#include "lib/runtime/runtime.h"
#include "lib/runtime/test_util.h"
#include "listener/echo_testing.h"
#include "listener/http/testing.h"
#include "listener/tls/reality/reality_testing.h"
#include "listener/vless/server.h"
#include "log/log.h"
#include "log/testing.h"

namespace tarvok::listener::vless {
namespace {

namespace asio = boost::asio;
namespace net = common::net;
namespace outbound = adapter::outbound;
namespace testutil = common::testutil;
using lib::runtime::testing::SharedRuntime;
using listener::testing::Target;
using log::testing::LogCapture;

const std::string kUser = "5b0a7d2e-91c4-4f6a-8e3b-2d7c1f9a6e10";
constexpr std::string_view kVision = "xtls-qmvt-vision";

component::ca::testing::TestCert& Cert() {
  // Made on first use and kept for the whole process. The outer TLS listener and openssl's inner
  // server both present this certificate.
  static auto* cert = new component::ca::testing::TestCert(component::ca::testing::MakeCert(
      {.common_name = "vision.test", .dns_names = {"vision.test"}, .ip_addresses = {"127.0.0.1"}}));
  return *cert;
}

// A local port whose connections are dialled through the client to target.
class Forwarder {
 public:
  Forwarder(std::shared_ptr<outbound::Vless> client, uint16_t target) {
    auto ex = SharedRuntime().Next();
    // Port 0 lets the system choose a free port, which is read back for curl's URL.
    ln_ = *net::ListenTCP(ex, net::Address::IP("tcp", "127.0.0.1", 0));
    port_ = ln_->Addr().Port();
    // The accept loop gets its own reference to the listener, so the listener outlives this object
    // if the loop is still finishing.
    lib::runtime::Spawn(ex, Accept(ln_, std::move(client), target));
  }
  // Closing the listener makes the pending accept fail, which ends the loop. Transfers already
  // running hold their own references and are not stopped here.
  ~Forwarder() { (void)ln_->Close(); }
  uint16_t port() const { return port_; }

 private:
  // Static with arguments by value: the coroutine frame owns everything it uses and may outlive
  // the Forwarder.
  static asio::awaitable<void> Forward(std::shared_ptr<net::Conn> in, std::shared_ptr<outbound::Vless> client,
                                       uint16_t target) {
    auto dial = client->DialContext({}, Target(constant::NetWork::kTCP, target));
    auto out = co_await std::move(dial);
    // Closing the local side tells curl at once that the dial failed, rather than leaving it to
    // run into its time limit.
    if (!out) {
      (void)in->Close();
      co_return;
    }
    auto relay = net::Relay(in, *out);
    co_await std::move(relay);
  }
  static asio::awaitable<void> Accept(std::shared_ptr<net::Listener> ln, std::shared_ptr<outbound::Vless> client,
                                      uint16_t target) {
    for (;;) {
      auto accepting = ln->Accept();
      auto c = co_await std::move(accepting);
      if (!c) co_return;
      // Each connection runs as its own task, so the loop goes on accepting while a transfer is
      // under way.
      lib::runtime::Spawn((*c)->Executor(), Forward(*c, client, target));
    }
  }

  std::shared_ptr<net::Listener> ln_;
  uint16_t port_ = 0;
};

std::string B64(std::span<const uint8_t> b) {
  // URL-safe base64 without padding, the form in which Start puts keys into the configuration
  // texts of both ends.
  return common::convert::EncodeBase64URLRaw(std::string_view(reinterpret_cast<const char*>(b.data()), b.size()));
}

// Start looks at reality first, then at tls; mode and rtt count only when both are false.
struct Outer {
  std::string name;
  bool tls;              // outer TLS; else the VLESS encryption alone
  std::string mode;      // encryption mode when not TLS
  std::string rtt = "1rtt";
  bool reality = false;  // the outer TLS is REALITY's
};

struct Inner {
  std::string name;
  std::vector<std::string> server_args;
  std::vector<std::string> curl_args;
  // Whether both ends are expected to switch to direct writing; Fetch checks this against the log.
  bool direct;
};

class VisionPeer : public ::testing::Test {
 protected:
  void SetUp() override {
    // Skipping here also leaves out the test body, so nothing below has to cope with a missing
    // program.
    if (testutil::FindProgram("openssl").empty() || testutil::FindProgram("curl").empty()) {
      GTEST_SKIP() << "openssl or curl missing";
    }
    cert_ = dir_.Write("cert.pem", Cert().pem);
    key_ = dir_.Write("key.pem", Cert().key_pem);
    std::string blob(600 * 1024, 0);
    // Fills 600 KiB with a fixed, scattered pattern, so lost, repeated or swapped pieces change
    // the comparison in Fetch. Byte 1, for example, is 2654435761 >> 13 = 324027, of which the low
    // eight bits, 187, are kept.
    for (size_t i = 0; i < blob.size(); ++i) blob[i] = static_cast<char>((i * 2654435761u) >> 13);
    blob_ = blob;
    dir_.Write("blob", blob);
  }

  std::pair<std::shared_ptr<constant::MultiAddrListener>, std::shared_ptr<outbound::Vless>> Start(
      const Outer& s) {
    // Both ends are configured here with the same user and flow; the branches below add the
    // matching outer layer. On failure the result is a pair of null pointers, which Fetch checks
    // for.
    config::VlessServer c;
    c.Enable = true;
    c.Listen = "127.0.0.1:0";
    c.Users = std::vector<config::VlessUser>{{"vis", kUser, std::string(kVision)}};
    outbound::VlessOption o;
    o.Name = "vis";
    o.Server = "127.0.0.1";
    o.UUID = kUser;
    o.Flow = std::string(kVision);
    if (s.reality) {
      namespace rt = listener::tls::reality::testing;
      c.RealityConfig.Dest = fmt::format("127.0.0.1:{}", site_.port());
      c.RealityConfig.PrivateKey = rt::KeyText(rt::Key());
      c.RealityConfig.ServerNames = std::vector<std::string>{rt::kServerName};
      c.RealityConfig.ShortID = std::vector<std::string>{"abcd"};
      o.TLS = true;
      o.ServerName = rt::kServerName;
      o.ClientFingerprint = "chrome";
      // The public half of the key given to the server, and the same short id; both must agree
      // with the server's settings above.
      o.RealityOpts = {B64(rt::Key().pub), "abcd"};
    } else if (s.tls) {
      c.Certificate = Cert().pem;
      c.PrivateKey = Cert().key_pem;
      o.TLS = true;
      // The client is given nothing that would let it verify the test certificate.
      o.SkipCertVerify = true;
    } else {
      // A new X25519 pair for each start: the private key goes into the server's text and the
      // public key into the client's. The mode must be the same in both, while the third part
      // differs: fixed for the server, rtt for the client.
      std::vector<uint8_t> priv(32);
      EXPECT_TRUE(lib::crypto::RandomBytes(priv));
      auto pub = *lib::crypto::X25519PublicKey(priv);
      c.Decryption = fmt::format("mlkem768x25519plus.{}.600s.{}", s.mode, B64(priv));
      o.Encryption = fmt::format("mlkem768x25519plus.{}.{}.{}", s.mode, s.rtt, B64(pub));
    }
    auto server = New(tunnel_, {}, c);
    EXPECT_TRUE(server) << server.error().Message();
    if (!server) return {};
    // Known only now, because the server listens on port 0; the client must therefore be created
    // after the server.
    o.Port = (*server)->AddrList().at(0).Port();
    auto client = outbound::NewVless(o);
    EXPECT_TRUE(client) << client.error().Message();
    if (!client) return {};
    return {*server, *client};
  }

  // One fetch of the blob through the tunnel with the inner TLS given.
  void Fetch(const Outer& s, const Inner& inner, int times = 1) {
    SCOPED_TRACE(s.name + " / " + inner.name);
    auto [server, client] = Start(s);
    ASSERT_TRUE(server && client);
    uint16_t port = testutil::FreeTCPPort();
    // s_server -WWW serves files from its working directory.
    std::string command = fmt::format("cd '{}' && exec openssl s_server -accept {} -cert '{}' -key '{}' -WWW -quiet",
                                      dir_.Path().string(), port, cert_.string(), key_.string());
    // Appended to the shell command without quotes, so the arguments must hold no spaces or
    // characters special to the shell.
    for (const auto& a : inner.server_args) command += " " + a;
    // The exec in the command lets openssl take over the shell's process, so the process held here
    // is openssl itself.
    testutil::PeerProcess s_server({"sh", "-c", command}, dir_.File("s_server.log"));
    ASSERT_TRUE(s_server.WaitForTCPPort(port)) << s_server.Log();
    Forwarder fwd(client, port);
    for (int i = 0; i < times; ++i) {
      // A new capture for each round, so the count below covers one fetch only.
      LogCapture logs;
      auto out = dir_.File("out");
      // Without this, a later round could pass by comparing the file left by the one before.
      std::filesystem::remove(out);
      // With -k curl accepts the test certificate of the inner server. Its limit of 30 s is below
      // the 40 s given to RunCommand, so a stalled transfer ends with curl's own error message.
      std::vector<std::string> curl = {"curl", "-sSk", "--max-time", "30", "-o", out.string()};
      curl.insert(curl.end(), inner.curl_args.begin(), inner.curl_args.end());
      curl.push_back(fmt::format("https://127.0.0.1:{}/blob", fwd.port()));
      auto r = testutil::RunCommand(curl, std::chrono::seconds(40));
      ASSERT_EQ(r.exit_code, 0) << r.output << "\n" << s_server.Log();
      EXPECT_TRUE(testutil::ReadFile(out) == blob_) << "the file came through changed";
      // Each end switches its own writing once: the client with its
      // Finished, the server with its first answer.
      size_t switched = logs.Count("XTLS Vision direct write start");
      if (inner.direct) {
        EXPECT_GE(switched, 2u);
      } else {
        EXPECT_EQ(switched, 0u);
      }
    }
    (void)server->Close();
  }

  listener::testing::Echo site_{SOCK_STREAM, ""};  // REALITY's camouflage site
  testutil::TempDir dir_{"vision-peer"};
  std::filesystem::path cert_, key_;
  std::string blob_;
  std::shared_ptr<listener::testing::DirectTunnel> tunnel_ = std::make_shared<listener::testing::DirectTunnel>();
};

// The tests below pick entries by position: 0 switches to direct mode, 3 is CCM_8 and 4 is TLS
// 1.2. New entries belong at the end. Server and curl are both pinned to the same suite or
// version, so the handshake cannot settle on another one.
const Inner kInner[] = {
    {"TLS 1.3 AES-128-GCM", {"-tls1_3", "-ciphersuites", "TLS_AES_128_GCM_SHA256"},
     {"--tls13-ciphers", "TLS_AES_128_GCM_SHA256"}, true},
    {"TLS 1.3 AES-256-GCM", {"-tls1_3", "-ciphersuites", "TLS_AES_256_GCM_SHA384"},
     {"--tls13-ciphers", "TLS_AES_256_GCM_SHA384"}, true},
    {"TLS 1.3 ChaCha20", {"-tls1_3", "-ciphersuites", "TLS_CHACHA20_POLY1305_SHA256"},
     {"--tls13-ciphers", "TLS_CHACHA20_POLY1305_SHA256"}, true},
    {"TLS 1.3 CCM_8", {"-tls1_3", "-ciphersuites", "TLS_AES_128_CCM_8_SHA256"},
     {"--tls13-ciphers", "TLS_AES_128_CCM_8_SHA256"}, false},
    {"TLS 1.2", {"-tls1_2"}, {"--tlsv1.2", "--tls-max", "1.2"}, false},
};

TEST_F(VisionPeer, OverTLS) {
  // Fetch counts switches by their log lines, so the level has to let those through.
  log::SetLevel(log::LogLevel::kInfo);
  for (const auto& inner : kInner) Fetch({"tls", true, ""}, inner);
}

TEST_F(VisionPeer, OverREALITY) {
  // One inner protocol that switches to direct mode and one that does not.
  Fetch({"reality", true, "", "1rtt", true}, kInner[0]);
  Fetch({"reality", true, "", "1rtt", true}, kInner[4]);
}

TEST_F(VisionPeer, OverTheEncryptionInEveryMode) {
  for (std::string mode : {"native", "xorpub", "random"}) {
    Fetch({"encryption " + mode, false, mode}, kInner[0]);
  }
  // The two inner protocols that stay inside the outer layer are each tried in one mode only.
  Fetch({"encryption random", false, "random"}, kInner[3]);
  Fetch({"encryption native", false, "native"}, kInner[4]);
}

TEST_F(VisionPeer, ResumedEncryptionCarriesTheSameTraffic) {
  // The first fetch brings a ticket; the later ones resume with it.
  Fetch({"encryption 0rtt", false, "random", "0rtt"}, kInner[0], 3);
}

}  // namespace
}  // namespace tarvok::listener::vless

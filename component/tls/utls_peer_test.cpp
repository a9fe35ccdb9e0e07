// The engine's own TLS client against independent servers: openssl
// s_server (X25519, P-256, a forced retry, a demanded cookie), gnutls-serv (with compressed
// certificates) and nghttpd (HTTP/2 over ALPN). Every peer runs on
// 127.0.0.1 with a free port, as a child of this test stopped by its
// process id.
#include <fstream>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <gtest/gtest.h>

#include "common/net/tcp.h"
#include "common/net/testing.h"
#include "common/testutil/peer.h"
#include "component/ca/ca.h"
#include "component/ca/fingerprint.h"
#include "component/ca/testing.h"
#include "component/tls/fingerprint.h"
#include "component/tls/testing.h"
#include "component/tls/verifier.h"

namespace tarvok::component::tls {
namespace {

namespace asio = boost::asio;
namespace net = common::net;
using namespace std::chrono_literals;
using common::testutil::FindProgram;
using common::testutil::FreeTCPPort;
using common::testutil::TempDir;
using net::testing::Await;
using net::testing::Bytes;
using net::testing::ReadAll;
using net::testing::Worker;
using Child = common::testutil::PeerProcess;

// One outside server process with its own throwaway credentials. The members lean on their order:
// leaf is signed by root, so root comes first, and child stands last so that the process is
// stopped before dir, which holds its key, certificate and log, is destroyed.
struct Peer {
  TempDir dir{"utls-peer"};
  ca::testing::TestCert root = ca::testing::MakeCA("utls peer root");
  ca::testing::TestCert leaf = ca::testing::MakeLeaf(root, {"localhost"}, {"127.0.0.1"});
  // Chosen before the process exists, because the peers take their port on the command line and
  // the client must know it too.
  uint16_t port = FreeTCPPort();
  std::unique_ptr<Child> child;

  // Each stream is a temporary that is flushed and closed at the end of its statement, so both
  // files are complete before Start can launch a process that reads them.
  Peer() {
    std::ofstream(dir.Path() / "cert.pem") << leaf.pem;
    std::ofstream(dir.Path() / "key.pem") << leaf.key_pem;
  }
  std::string Cert() const { return (dir.Path() / "cert.pem").string(); }
  std::string Key() const { return (dir.Path() / "key.pem").string(); }
  // Returns as soon as the process is launched, not when it listens; callers wait with
  // WaitForTCPPort before they connect.
  void Start(std::vector<std::string> argv) {
    child = std::make_unique<Child>(std::move(argv), dir.Path() / "peer.log");
  }

  // Builds the settings anew for a client that trusts this peer's root and expects the leaf's DNS
  // name. Tests that need a single deviation, such as another server name, change the returned
  // object before they connect.
  std::shared_ptr<lib::tls::Config> Config() const {
    ca::Config cfg;
    cfg.server_name = "localhost";
    cfg.root_cas = std::make_shared<ca::CertPool>();
    cfg.root_cas->AppendCertsFromPEM(root.pem);
    return *UConfig(cfg);
  }
};

// What one Exchange came to. handshake also carries a failed dial or a failure to build the
// WebSocket hello; page and state are filled in only once the handshake has succeeded, so after a
// failure they keep their initial values.
struct Fetch {
  Status handshake;
  std::string page;
  lib::tls::ConnectionState state;
};

// One TLS connection: handshake, then `request` and everything the server
// says until it closes (or `want` bytes arrived).
asio::awaitable<Fetch> Exchange(uint16_t port, std::shared_ptr<const lib::tls::Config> cfg,
                                lib::tls::HelloID id, std::string request, bool websocket,
                                size_t want) {
  Fetch out;
  auto ex = co_await asio::this_coro::executor;
  auto dialing = net::DialTCP(ex, net::Address::IP("tcp", "127.0.0.1", port));
  auto raw = co_await std::move(dialing);
  if (!raw) {
    out.handshake = Fail(raw.error());
    co_return out;
  }
  auto c = *UClient(*raw, cfg, id);
  if (websocket) {
    // Must come before Handshake, which sends the hello: this step settles what the hello offers,
    // and the HTTP/2 test below counts on the difference.
    if (auto st = BuildWebsocketHandshakeState(*c); !st) {
      out.handshake = st;
      co_return out;
    }
  }
  (void)c->SetDeadline(net::DeadlineClock::now() + 20s);
  // The deadline set above is one point in time, not a limit per call: handshake, request and all
  // reads share the same 20 seconds. The dial happened before it and isn't covered.
  auto handshake = c->Handshake({});
  out.handshake = co_await std::move(handshake);
  if (out.handshake) {
    out.state = c->EngineState();
    // The write's result is dropped on purpose of the result type: Fetch has no place for it, and
    // a request that didn't get through shows as a missing page.
    auto writing = c->Write(Bytes(request));
    (void)co_await std::move(writing);
    std::byte buf[16384];
    // A read may bring up to 16384 bytes whatever is still wanted, so page can end up longer than
    // want: with want at 9, a first read of 40 bytes leaves 40. A failed read ends the loop
    // without being recorded, so a peer's close and a passed deadline look the same to the caller.
    while (out.page.size() < want) {
      auto reading = c->Read(buf);
      auto n = co_await std::move(reading);
      if (!n) break;
      out.page.append(reinterpret_cast<const char*>(buf), *n);
    }
  }
  (void)c->Close();
  co_return out;
}

// Blocks the calling thread until the exchange is over, on a worker of its own. With want at
// SIZE_MAX the reading stops only when the server closes, which suits HTTP/1.0, where the end of
// the connection ends the page.
Fetch Get(uint16_t port, std::shared_ptr<const lib::tls::Config> cfg, lib::tls::HelloID id,
          bool websocket = false) {
  Worker w;
  return Await(w.ex(), Exchange(port, std::move(cfg), std::move(id), "GET / HTTP/1.0\r\n\r\n",
                                websocket, SIZE_MAX));
}

lib::tls::HelloID Id(const char* name) { return GetFingerprint(name).first; }

TEST(UClientPeer, OpensslServerWithEachGroup) {
  struct Case {
    const char* groups;
    const char* fingerprint;
    uint16_t want_group;
  };
  // The server is limited to the group named in the first column, so the group in the last column
  // is the only one that can be agreed on. What varies is whether the client's first hello already
  // holds a share for it.
  const Case cases[] = {
      {"X25519", "chrome", lib::tls::kGroupX25519},
      {"X25519", "firefox", lib::tls::kGroupX25519},
      {"X25519", "", lib::tls::kGroupX25519},
      // Firefox sends a P-256 share beside X25519.
      {"P-256", "firefox", lib::tls::kGroupSecp256r1},
      // Chrome and Safari have no P-256 share: the server asks again.
      {"P-256", "chrome", lib::tls::kGroupSecp256r1},
      {"P-384", "safari", lib::tls::kGroupSecp384r1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.groups) + " " + c.fingerprint);
    Peer p;
    p.Start({"openssl", "s_server", "-accept", "127.0.0.1:" + std::to_string(p.port), "-cert",
             p.Cert(), "-key", p.Key(), "-tls1_3", "-groups", c.groups, "-www", "-quiet"});
    // The dial in Exchange is tried once, so the server has to be listening by now. A failed
    // ASSERT returns from the whole test, leaving the remaining rows unrun; a failed EXPECT lets
    // them go on.
    ASSERT_TRUE(p.child->WaitForTCPPort(p.port)) << p.child->Log();
    auto f = Get(p.port, p.Config(), Id(c.fingerprint));
    // The streamed text is evaluated only when the assertion fails, so error() isn't called on a
    // handshake that succeeded.
    ASSERT_TRUE(f.handshake) << f.handshake.error().Message() << p.child->Log();
    // A starts-with check: rfind with position 0 can match only at index 0, so a status line found
    // further on gives npos and fails.
    EXPECT_EQ(f.page.rfind("HTTP/1.0 200 ok", 0), 0u) << f.page.substr(0, 200);
    EXPECT_NE(f.page.find("TLSv1.3"), std::string::npos);
    EXPECT_EQ(f.state.group, c.want_group);
  }
}

TEST(UClientPeer, OpensslServerDemandingACookie) {
  // -stateless answers every first hello with a retry that carries a
  // cookie; the second hello must echo it (and, for P-256, bring the share
  // asked for).
  struct Case {
    const char* groups;
    const char* fingerprint;
    uint16_t want_group;
  };
  // In the outer rows the first hello already brings the X25519 share, so the cookie is the sole
  // reason for the second one. The middle row needs both changes in a single retry: the cookie and
  // a new P-256 share.
  for (const Case& c : {Case{"X25519", "chrome", lib::tls::kGroupX25519},
                        Case{"P-256", "safari", lib::tls::kGroupSecp256r1},
                        Case{"X25519", "firefox", lib::tls::kGroupX25519}}) {
    SCOPED_TRACE(std::string(c.groups) + " " + c.fingerprint);
    Peer p;
    p.Start({"openssl", "s_server", "-accept", "127.0.0.1:" + std::to_string(p.port), "-cert",
             p.Cert(), "-key", p.Key(), "-tls1_3", "-stateless", "-groups", c.groups, "-www",
             "-quiet"});
    ASSERT_TRUE(p.child->WaitForTCPPort(p.port)) << p.child->Log();
    auto f = Get(p.port, p.Config(), Id(c.fingerprint));
    ASSERT_TRUE(f.handshake) << f.handshake.error().Message() << p.child->Log();
    EXPECT_EQ(f.page.rfind("HTTP/1.0 200 ok", 0), 0u) << f.page.substr(0, 200);
    EXPECT_EQ(f.state.group, c.want_group);
  }
}

TEST(UClientPeer, OpensslServerSpeakingTLS12) {
  // The same browser hellos, answered with TLS 1.2 by each suite family
  // (each with a hello that offers the suite).
  struct Case {
    const char* cipher;
    const char* fingerprint;
    // Whether the suite needs a server certificate with an RSA key. The other rows authenticate
    // with ECDSA and are served with the peer's own leaf.
    bool rsa;
  };
  const Case cases[] = {
      {"ECDHE-ECDSA-AES128-GCM-SHA256", "chrome", false},
      {"ECDHE-ECDSA-AES256-GCM-SHA384", "firefox", false},
      {"ECDHE-ECDSA-CHACHA20-POLY1305", "safari", false},
      {"ECDHE-ECDSA-AES128-SHA", "firefox", false},
      {"ECDHE-ECDSA-AES256-SHA", "firefox", false},
      {"ECDHE-ECDSA-AES128-GCM-SHA256", "360", false},
      {"ECDHE-RSA-AES128-GCM-SHA256", "chrome", true},
      {"ECDHE-RSA-CHACHA20-POLY1305", "android", true},
      {"ECDHE-RSA-AES256-SHA", "firefox", true},
      {"AES128-GCM-SHA256", "chrome", true},
      {"AES256-SHA", "safari", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.cipher) + " " + c.fingerprint);
    Peer p;
    std::string cert = p.Cert(), key = p.Key();
    // The RSA pair is made by the openssl tool and is signed by itself, not by the peer's root. It
    // is written into the peer's directory beside the other files, and the exit code is checked
    // first, since without the pair the server couldn't start.
    if (c.rsa) {
      cert = (p.dir.Path() / "rsa.pem").string();
      key = (p.dir.Path() / "rsa.key").string();
      auto made = common::testutil::RunCommand(
          {"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-subj", "/CN=localhost",
           "-days", "2", "-keyout", key, "-out", cert},
          30s);
      ASSERT_EQ(made.exit_code, 0) << made.output;
    }
    // With TLS 1.2 as the only version and a single name in -cipher, the server can agree on
    // nothing else, so a finished handshake already means that this suite's key exchange and
    // record protection worked on both sides.
    p.Start({"openssl", "s_server", "-accept", "127.0.0.1:" + std::to_string(p.port), "-cert",
             cert, "-key", key, "-tls1_2", "-cipher", c.cipher, "-www", "-quiet"});
    ASSERT_TRUE(p.child->WaitForTCPPort(p.port)) << p.child->Log();
    auto cfg = p.Config();
    if (c.rsa) cfg->insecure_skip_verify = true;  // a self-signed certificate
    auto f = Get(p.port, cfg, Id(c.fingerprint));
    ASSERT_TRUE(f.handshake) << f.handshake.error().Message() << p.child->Log();
    EXPECT_EQ(f.state.version, lib::tls::kVersionTLS12);
    EXPECT_EQ(f.page.rfind("HTTP/1.0 200 ok", 0), 0u) << f.page.substr(0, 200);
    EXPECT_NE(f.page.find(c.cipher), std::string::npos) << f.page.substr(0, 2000);
  }
}

TEST(UClientPeer, VersionBoundsAgainstOpenssl) {
  // The bounds come through the standard configuration, as a caller sets
  // them. At least 1.3 against a server that speaks only 1.2: refused
  // before any application data, with the browser shape and the plain
  // hello alike.
  Peer p;
  p.Start({"openssl", "s_server", "-accept", "127.0.0.1:" + std::to_string(p.port), "-cert",
           p.Cert(), "-key", p.Key(), "-tls1_2", "-www", "-quiet"});
  ASSERT_TRUE(p.child->WaitForTCPPort(p.port)) << p.child->Log();
  // Built by hand instead of with Config(), which returns an already converted configuration: the
  // bound has to be set on ca::Config so that its way through UConfig is tested as well. One
  // server process answers all three hellos.
  ca::Config only13;
  only13.server_name = "localhost";
  only13.root_cas = std::make_shared<ca::CertPool>();
  only13.root_cas->AppendCertsFromPEM(p.root.pem);
  only13.min_version = lib::tls::kVersionTLS13;
  for (const char* fp : {"chrome", "firefox", ""}) {
    SCOPED_TRACE(fp);
    auto f = Get(p.port, *UConfig(only13), Id(fp));
    ASSERT_FALSE(f.handshake);
    // Exchange sends the request only after a successful handshake, so a refusal has to leave the
    // page empty.
    EXPECT_TRUE(f.page.empty());
    EXPECT_NE(f.handshake.error().Message().find("protocol_version"), std::string::npos)
        << f.handshake.error().Message();
  }
  // At most 1.2 against a server that prefers 1.3: TLS 1.2 is spoken.
  Peer q;
  // Started without a version option, so this server would choose 1.3 if it were offered. Ending
  // at 1.2 is therefore the work of the client's upper bound.
  q.Start({"openssl", "s_server", "-accept", "127.0.0.1:" + std::to_string(q.port), "-cert",
           q.Cert(), "-key", q.Key(), "-www", "-quiet"});
  ASSERT_TRUE(q.child->WaitForTCPPort(q.port)) << q.child->Log();
  ca::Config upto12;
  upto12.server_name = "localhost";
  upto12.root_cas = std::make_shared<ca::CertPool>();
  upto12.root_cas->AppendCertsFromPEM(q.root.pem);
  upto12.max_version = lib::tls::kVersionTLS12;
  for (const char* fp : {"chrome", "safari", ""}) {
    SCOPED_TRACE(fp);
    auto f = Get(q.port, *UConfig(upto12), Id(fp));
    ASSERT_TRUE(f.handshake) << f.handshake.error().Message() << q.child->Log();
    EXPECT_EQ(f.state.version, lib::tls::kVersionTLS12);
    EXPECT_NE(f.page.find("TLSv1.2"), std::string::npos) << f.page.substr(0, 2000);
  }
}

TEST(UClientPeer, ClientCertificateOverTLS12) {
  Peer p;
  auto client = ca::testing::MakeCert(
      [] {
        ca::testing::CertOptions o;
        o.common_name = "tls12 peer client";
        o.client_auth = true;
        return o;
      }(),
      &p.root);
  // Written before Start because the server loads the file named by -CAfile when it starts. The
  // client certificate is signed by the same root as the server's leaf, so one CA file is enough
  // for the check.
  std::ofstream(p.dir.Path() / "ca.pem") << p.root.pem;
  // The capital -Verify makes a client certificate mandatory; with the lower-case option the
  // server would ask for one but go on without it, and the last check of this test would lose its
  // meaning. The 1 is the allowed chain depth.
  p.Start({"openssl", "s_server", "-accept", "127.0.0.1:" + std::to_string(p.port), "-cert",
           p.Cert(), "-key", p.Key(), "-tls1_2", "-Verify", "1", "-CAfile",
           (p.dir.Path() / "ca.pem").string(), "-www", "-quiet"});
  ASSERT_TRUE(p.child->WaitForTCPPort(p.port)) << p.child->Log();
  ca::Config cfg;
  cfg.server_name = "localhost";
  cfg.root_cas = std::make_shared<ca::CertPool>();
  cfg.root_cas->AppendCertsFromPEM(p.root.pem);
  cfg.certificates = {*ca::X509KeyPair(client.pem, client.key_pem)};
  for (const char* fp : {"chrome", "firefox"}) {
    SCOPED_TRACE(fp);
    auto f = Get(p.port, *UConfig(cfg), Id(fp));
    ASSERT_TRUE(f.handshake) << f.handshake.error().Message() << p.child->Log();
    EXPECT_EQ(f.state.version, lib::tls::kVersionTLS12);
    // The page shows the client's certificate as the server received it, so finding the common
    // name there proves that it was sent and not merely loaded on our side.
    EXPECT_NE(f.page.find("tls12 peer client"), std::string::npos) << f.page.substr(0, 3000);
  }
  // Without a certificate the server refuses.
  auto none = Get(p.port, p.Config(), Id("chrome"));
  // Either form of refusal passes: a handshake that fails, or one that finishes and is followed by
  // no page. Only a finished handshake together with a page counts as being let in.
  EXPECT_FALSE(none.handshake.has_value() && !none.page.empty());
}

TEST(UClientPeer, GnutlsServerSpeakingTLS12) {
  if (FindProgram("gnutls-serv").empty()) GTEST_SKIP() << "gnutls-serv is not installed";
  Peer p;
  // The priority string is read from left to right: it takes the normal set, removes every
  // protocol version and then adds TLS 1.2 back, which leaves 1.2 as the only one.
  p.Start({"gnutls-serv", "--http", "-p", std::to_string(p.port), "--x509certfile", p.Cert(),
           "--x509keyfile", p.Key(), "--priority", "NORMAL:-VERS-ALL:+VERS-TLS1.2"});
  ASSERT_TRUE(p.child->WaitForTCPPort(p.port)) << p.child->Log();
  auto f = Get(p.port, p.Config(), Id("chrome"));
  ASSERT_TRUE(f.handshake) << f.handshake.error().Message() << p.child->Log();
  EXPECT_EQ(f.state.version, lib::tls::kVersionTLS12);
  EXPECT_NE(f.page.find("HTTP/1.0 200 OK"), std::string::npos) << f.page.substr(0, 300);
}

TEST(UClientPeer, OpensslServerRefusalsAreClear) {
  Peer p;
  p.Start({"openssl", "s_server", "-accept", "127.0.0.1:" + std::to_string(p.port), "-cert",
           p.Cert(), "-key", p.Key(), "-www", "-quiet"});
  ASSERT_TRUE(p.child->WaitForTCPPort(p.port)) << p.child->Log();
  auto wrong = p.Config();
  // The chain still leads to a trusted root, so the name alone can cause the failure. The leaf was
  // issued for localhost and 127.0.0.1.
  wrong->server_name = "elsewhere.test";
  auto f = Get(p.port, wrong, Id("chrome"));
  ASSERT_FALSE(f.handshake);
  EXPECT_NE(f.handshake.error().Message().find("x509: hostname mismatch"), std::string::npos)
      << f.handshake.error().Message();

  auto untrusted = p.Config();
  // The reverse of the case above: the name is right again, but the verifier is given an empty
  // pool, so no issuer can be found for the leaf. The expected text differs, which shows that the
  // two causes are reported apart.
  untrusted->root_verifier = NewPoolVerifier(std::make_shared<ca::CertPool>(), true);
  f = Get(p.port, untrusted, Id("safari"));
  ASSERT_FALSE(f.handshake);
  EXPECT_NE(f.handshake.error().Message().find("unable to get local issuer certificate"),
            std::string::npos)
      << f.handshake.error().Message();
}

TEST(UClientPeer, OpensslServerWithAnExpiredChainOrAnotherPin) {
  // This Peer is not started. It supplies the root, the certificates and the directory that all
  // rows share, while each row starts a server of its own from these files.
  Peer p;
  ca::testing::CertOptions expired_opts;
  expired_opts.dns_names = {"localhost"};
  // Offsets from the present: the certificate became valid 48 hours ago and ran out 24 hours ago.
  // The root that signs it is still good, so expiry is the only fault in the chain.
  expired_opts.not_before = -std::chrono::hours(48);
  expired_opts.not_after = -std::chrono::hours(24);
  auto expired = ca::testing::MakeCert(expired_opts, &p.root);
  std::ofstream(p.dir.Path() / "expired.pem") << expired.pem;
  std::ofstream(p.dir.Path() / "expired.key") << expired.key_pem;
  struct Case {
    const char* name;
    bool serve_expired;
    // Changes the client's settings for one row. The lambdas hold p and other_root by reference,
    // so both have to be declared before the table and outlive it.
    std::function<void(ca::Config&)> setup;
    std::string error;  // "" means success
  };
  const auto other_root = ca::testing::MakeCA("another root");
  const Case cases[] = {
      {"expired chain", true, [](ca::Config&) {}, "x509: certificate has expired"},
      {"pin of another certificate", false,
       [&](ca::Config& c) {
         // With the ordinary verification switched off, the fingerprint callback alone decides.
         // The two pin rows differ only in the certificate the fingerprint is taken from, so the
         // opposite results come from the pin.
         c.insecure_skip_verify = true;
         c.verify_peer_certificate = *ca::NewFingerprintVerifier(ca::CalculateFingerprint(other_root.DER()), nullptr);
       },
       "certificate fingerprints do not match"},
      {"pin of the served certificate", false,
       [&](ca::Config& c) {
         c.insecure_skip_verify = true;
         c.verify_peer_certificate = *ca::NewFingerprintVerifier(ca::CalculateFingerprint(p.leaf.DER()), nullptr);
       },
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Peer peer;
    std::string cert = c.serve_expired ? (p.dir.Path() / "expired.pem").string() : p.Cert();
    std::string key = c.serve_expired ? (p.dir.Path() / "expired.key").string() : p.Key();
    peer.Start({"openssl", "s_server", "-accept", "127.0.0.1:" + std::to_string(peer.port), "-cert", cert,
                "-key", key, "-www", "-quiet"});
    ASSERT_TRUE(peer.child->WaitForTCPPort(peer.port)) << peer.child->Log();
    ca::Config cfg;
    cfg.server_name = "localhost";
    cfg.root_cas = std::make_shared<ca::CertPool>();
    cfg.root_cas->AppendCertsFromPEM(p.root.pem);
    // Runs after the common settings so that a row can override them, and before UConfig, since
    // the conversion reads the finished values.
    c.setup(cfg);
    for (const char* fp : {"chrome", ""}) {
      SCOPED_TRACE(*fp ? fp : "plain hello");
      auto f = Get(peer.port, *UConfig(cfg), Id(fp));
      if (c.error.empty()) {
        EXPECT_TRUE(f.handshake) << f.handshake.error().Message();
      } else {
        ASSERT_FALSE(f.handshake);
        EXPECT_NE(f.handshake.error().Message().find(c.error), std::string::npos) << f.handshake.error().Message();
      }
    }
  }
}

TEST(UClientPeer, GnutlsServerWithCompressedCertificates) {
  if (FindProgram("gnutls-serv").empty()) GTEST_SKIP() << "gnutls-serv is not installed";
  struct Case {
    const char* compression;
    const char* fingerprint;
  };
  for (const Case& c : {Case{"brotli", "chrome"}, Case{"zlib", "safari"}, Case{"", "firefox"}}) {
    SCOPED_TRACE(c.fingerprint);
    Peer p;
    std::vector<std::string> argv = {"gnutls-serv", "--http", "-p", std::to_string(p.port),
                                     "--x509certfile", p.Cert(), "--x509keyfile", p.Key()};
    // The row without a method starts the server without the option, so the same fetch is also
    // made with a certificate that is sent plain.
    if (*c.compression) argv.push_back(std::string("--compress-cert=") + c.compression);
    p.Start(argv);
    ASSERT_TRUE(p.child->WaitForTCPPort(p.port)) << p.child->Log();
    auto f = Get(p.port, p.Config(), Id(c.fingerprint));
    ASSERT_TRUE(f.handshake) << f.handshake.error().Message() << p.child->Log();
    EXPECT_NE(f.page.find("HTTP/1.0 200 OK"), std::string::npos) << f.page.substr(0, 300);
    EXPECT_EQ(f.state.version, lib::tls::kVersionTLS13);
  }
}

TEST(UClientPeer, NghttpdSpeaksHTTP2OverTheChromeHello) {
  if (FindProgram("nghttpd").empty()) GTEST_SKIP() << "nghttpd is not installed";
  Peer p;
  p.Start({"nghttpd", "-a", "127.0.0.1", std::to_string(p.port), p.Key(), p.Cert()});
  ASSERT_TRUE(p.child->WaitForTCPPort(p.port)) << p.child->Log();
  Worker w;
  // The connection preface and an empty SETTINGS frame; the server answers
  // with its own SETTINGS frame (type 4) first.
  std::string preface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
  // The length is passed explicitly because the frame is mostly zero bytes; without it the string
  // would end at the first one and be empty. The 9 bytes are a bare frame header: 3 of length, 1
  // of type, 1 of flags and 4 of stream number.
  preface += std::string("\0\0\0\4\0\0\0\0\0", 9);
  // Asks for 9 bytes, one frame header, because an HTTP/2 server keeps the connection open:
  // waiting for its close, as Get does, would last until the deadline.
  auto f = Await(w.ex(), Exchange(p.port, p.Config(), Id("chrome"), preface, false, 9));
  ASSERT_TRUE(f.handshake) << f.handshake.error().Message() << p.child->Log();
  EXPECT_EQ(f.state.negotiated_protocol, "h2");
  ASSERT_GE(f.page.size(), 9u);
  // Index 3 is the type, right after the three length bytes.
  EXPECT_EQ(f.page[3], 4) << "a SETTINGS frame";

  // The WebSocket hello offers only http/1.1, which nghttpd does not speak.
  auto ws = Await(w.ex(), Exchange(p.port, p.Config(), Id("chrome"), preface, true, 9));
  // This also holds when the handshake fails, as state is then left unfilled; the check is only
  // that h2 wasn't agreed on.
  EXPECT_NE(ws.state.negotiated_protocol, "h2");
}

// --- our server under openssl s_client, gnutls-cli and curl ----------------

// The page tells what the connection negotiated.
testing::Page StatePage() {
  // The tests below look for this exact text in the client's output, so a change here has to be
  // made there too. The word hello serves as well as the sign that a page was served at all, which
  // the refusal test relies on.
  return {"", [](const UConn& c) {
            auto st = c.EngineState();
            return "hello alpn=" + st.negotiated_protocol + " sni=" + st.server_name +
                   " client-certs=" + std::to_string(st.peer_certificates.size()) + "\n";
          }};
}

// Our server with a page behind it, running from construction to destruction. root comes before
// leaf and client, which it signs, and w before ln, so that the listener is made on a running
// worker and released before the worker goes.
struct OurServer {
  TempDir dir{"utls-server"};
  ca::testing::TestCert root = ca::testing::MakeCA("our server root");
  ca::testing::TestCert leaf = ca::testing::MakeLeaf(root, {"localhost"}, {"127.0.0.1"});
  ca::testing::TestCert client = [this] {
    ca::testing::CertOptions s;
    s.common_name = "peer client";
    s.client_auth = true;
    return ca::testing::MakeCert(s, &root);
  }();
  Worker w;
  std::shared_ptr<net::Listener> ln;

  // setup sees the finished defaults and can override them. The client CAs are filled in for every
  // server, yet a certificate is demanded only when setup also sets client_auth.
  explicit OurServer(std::function<void(ca::Config&)> setup = {}) {
    std::ofstream(dir.Path() / "ca.pem") << root.pem;
    std::ofstream(dir.Path() / "client.pem") << client.pem;
    std::ofstream(dir.Path() / "client.key") << client.key_pem;
    ca::Config cfg;
    cfg.certificates = {*ca::X509KeyPair(leaf.pem, leaf.key_pem)};
    cfg.next_protos = {"http/1.1"};
    cfg.client_cas = std::make_shared<ca::CertPool>();
    cfg.client_cas->AppendCertsFromPEM(root.pem);
    if (setup) setup(cfg);
    // Port 0 lets the system choose a free port, which Port() reads back from the listener. The
    // socket is already listening when the constructor returns, so clients can connect at once,
    // without the wait that the child processes need.
    ln = *net::ListenTCP(w.ex(), net::Address::IP("tcp", "127.0.0.1", 0));
    asio::co_spawn(w.ex(), testing::ServePages(ln, *UConfig(cfg), 20s, StatePage()),
                   asio::detached);
  }
  // A destructor's body runs before the members are destroyed, so the listener is closed while its
  // worker still exists.
  ~OurServer() { (void)ln->Close(); }
  uint16_t Port() const { return ln->Addr().Port(); }
  std::string Path(const char* f) const { return (dir.Path() / f).string(); }
};

TEST(UServerPeer, CurlFetchesOverOurServer) {
  OurServer s;
  auto r = common::testutil::RunCommand(
      {"curl", "-sS", "--max-time", "20", "--http1.1", "--cacert", s.Path("ca.pem"), "--resolve",
       "localhost:" + std::to_string(s.Port()) + ":127.0.0.1",
       "https://localhost:" + std::to_string(s.Port()) + "/"},
      30s);
  EXPECT_EQ(r.exit_code, 0) << r.output;
  EXPECT_EQ(r.output, "hello alpn=http/1.1 sni=localhost client-certs=0\n");
}

TEST(UServerPeer, OpensslClientWithRetryAndClientCertificate) {
  OurServer s([](ca::Config& c) { c.client_auth = ca::ClientAuthType::kRequireAndVerifyClientCert; });
  // P-256 first: the client's one share is P-256, so we take it; X25519
  // listed after it without a share: we prefer X25519 and ask again.
  for (const char* groups : {"P-256", "P-256:X25519"}) {
    SCOPED_TRACE(groups);
    // The doubled backslashes reach the shell as \r\n, which printf turns into line ends. -quiet
    // also keeps s_client from quitting when its input ends, so the page can still arrive, and
    // timeout bounds that wait. -verify_return_error makes a verification error fatal, where
    // s_client would otherwise carry on.
    std::string cmd = "printf 'GET / HTTP/1.0\\r\\n\\r\\n' | timeout 20 openssl s_client -quiet "
                      "-connect 127.0.0.1:" + std::to_string(s.Port()) +
                      " -servername localhost -verify_return_error -verify_hostname localhost"
                      " -CAfile " + s.Path("ca.pem") + " -cert " + s.Path("client.pem") +
                      " -key " + s.Path("client.key") + " -alpn http/1.1 -groups " + groups +
                      " 2>&1";
    auto r = common::testutil::RunShell(cmd, 30s);
    // s_client sends its certificate with the CA it found for it.
    EXPECT_NE(r.output.find("hello alpn=http/1.1 sni=localhost client-certs=2"), std::string::npos)
        << r.output;
  }
  // Without a certificate the client is refused.
  std::string cmd = "printf 'GET / HTTP/1.0\\r\\n\\r\\n' | timeout 20 openssl s_client -quiet "
                    "-connect 127.0.0.1:" + std::to_string(s.Port()) +
                    " -servername localhost -CAfile " + s.Path("ca.pem") + " 2>&1";
  auto r = common::testutil::RunShell(cmd, 30s);
  EXPECT_EQ(r.output.find("hello"), std::string::npos) << r.output;
  // The name of the TLS 1.3 alert for a missing client certificate, as openssl prints it. It is in
  // the output because the command sends stderr the same way as stdout.
  EXPECT_NE(r.output.find("certificate required"), std::string::npos) << r.output;
}

// Sends back the first want bytes a client sends, as they come, then
// closes: our server's reads and writes under a peer's record sizes.
asio::awaitable<void> EchoBytes(std::shared_ptr<net::Listener> ln,
                                std::shared_ptr<const lib::tls::Config> cfg, size_t want) {
  // Takes a single connection, so every run needs its own listener and its own call.
  auto accepting = ln->Accept();
  auto raw = co_await std::move(accepting);
  if (!raw) co_return;
  auto conn = *NewUServer(*raw, cfg);
  (void)conn->SetDeadline(net::DeadlineClock::now() + 20s);
  auto handshake = conn->Handshake({});
  if (co_await std::move(handshake)) {
    // Room for more than two full records (2 * 16384 = 32768), so the buffer's size doesn't force
    // the reads to end at a record's edge.
    std::vector<std::byte> buf(40000);
    for (size_t seen = 0; seen < want;) {
      // Limited to what is still owed, so that seen can't pass want. For want = 65543 and 40000
      // bytes seen, the next read asks for at most 25543.
      auto reading = conn->Read(std::span(buf).first(std::min(buf.size(), want - seen)));
      auto n = co_await std::move(reading);
      if (!n) break;
      auto writing = conn->Write(std::span(buf).first(*n));
      if (auto w = co_await std::move(writing); !w) break;
      seen += *n;
    }
    (void)conn->CloseWrite();
    // Reads on until the client is done before closing. Closing a TCP socket that still has unread
    // input can reset the connection and cost the client echoed bytes it hasn't read yet.
    auto draining = ReadAll(conn);
    (void)co_await std::move(draining);
  }
  (void)conn->Close();
}

TEST(UServerPeer, OpensslClientGetsItsBytesBackExactly) {
  // Used here for its certificates, directory and worker; the echo runs on separate listeners with
  // a plainer configuration.
  OurServer s;
  ca::Config cfg;
  cfg.certificates = {*ca::X509KeyPair(s.leaf.pem, s.leaf.key_pem)};
  auto server_cfg = *UConfig(cfg);
  // The sizes lie just below, on and just above one full record of 16384 bytes, then four records
  // and 7 bytes, then a long run that ends off a record boundary.
  for (size_t size : {size_t{1}, size_t{16383}, size_t{16384}, size_t{16385}, size_t{65536 + 7},
                      size_t{300001}}) {
    SCOPED_TRACE(size);
    std::string data(size, '\0');
    // The i / 251 term keeps the pattern from repeating every 256 bytes, which i * 7919 alone
    // would do. Offset 0 gives 0 and offset 16384 gives 65, so two swapped records would show.
    for (size_t i = 0; i < size; ++i) data[i] = static_cast<char>((i * 7919 + i / 251) & 0xFF);
    std::ofstream(s.Path("in.bin"), std::ios::binary) << data;
    auto ln = *net::ListenTCP(s.w.ex(), net::Address::IP("tcp", "127.0.0.1", 0));
    asio::co_spawn(s.w.ex(), EchoBytes(ln, server_cfg, size), asio::detached);
    // stderr goes to a file of its own so that out.bin holds nothing but the echoed bytes. Input
    // comes from a file, and -quiet keeps the client reading after that file ends.
    std::string cmd = "timeout 20 openssl s_client -quiet -connect 127.0.0.1:" +
                      std::to_string(ln->Addr().Port()) + " -servername localhost -CAfile " +
                      s.Path("ca.pem") + " <" + s.Path("in.bin") + " >" + s.Path("out.bin") +
                      " 2>" + s.Path("s_client.log");
    // Returns once s_client has exited, so out.bin is complete when it is read below.
    auto r = common::testutil::RunShell(cmd, 30s);
    (void)ln->Close();
    std::ifstream in(s.Path("out.bin"), std::ios::binary);
    // The extra parentheses around the first iterator keep the line from being parsed as the
    // declaration of a function named got.
    std::string got((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    ASSERT_EQ(got.size(), data.size()) << r.output;
    EXPECT_TRUE(got == data);
  }
}

TEST(UServerPeer, GnutlsClient) {
  if (FindProgram("gnutls-cli").empty()) GTEST_SKIP() << "gnutls-cli is not installed";
  OurServer s;
  // The client is pointed at the bare address, so the name to send and the name to verify are both
  // given as options; the page then reports localhost as the server name.
  std::string cmd = "printf 'GET / HTTP/1.0\\r\\n\\r\\n' | timeout 20 gnutls-cli --x509cafile=" +
                    s.Path("ca.pem") + " --port=" + std::to_string(s.Port()) +
                    " --sni-hostname=localhost --verify-hostname=localhost --alpn=http/1.1 127.0.0.1 2>&1";
  auto r = common::testutil::RunShell(cmd, 30s);
  EXPECT_NE(r.output.find("hello alpn=http/1.1 sni=localhost client-certs=0"), std::string::npos)
      << r.output;
  EXPECT_NE(r.output.find("TLS1.3"), std::string::npos) << r.output;
}

}  // namespace
}  // namespace tarvok::component::tls

// Headless Chromium (Debian's "chromium") against our TLS server: it loads
// a page over our handshake, and the hello it sent, recorded by the
// server's hello hook, is held against our "chrome" shape.
//
// Every name Chromium would look up other than the test's own fails in its
// resolver, any other request goes to a closed local proxy port, and its
// background services are off, so the only connections it makes go to our
// server on 127.0.0.1 (its IPv6 reachability probe connects a UDP socket
// to a public address to learn the local one, which sends nothing).
#include <algorithm>
#include <fstream>
#include <mutex>
#include <set>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <gtest/gtest.h>

#include "common/net/tcp.h"
#include "common/net/testing.h"
#include "common/testutil/peer.h"
#include "component/ca/ca.h"
#include "component/ca/testing.h"
#include "component/tls/fingerprint.h"
#include "component/tls/testing.h"
#include "lib/tls/messages.h"
#include "lib/tls/types.h"

namespace tarvok::component::tls {
namespace {

namespace asio = boost::asio;
namespace net = common::net;
using namespace std::chrono_literals;
using common::testutil::FindProgram;
using common::testutil::TempDir;
using net::testing::Bytes;
using net::testing::ReadAll;
using net::testing::Worker;

constexpr uint16_t kExtTrustAnchors = 0xca34;
constexpr const char* kPage = "<html><body><p id=\"x\">served over our TLS server</p></body></html>";

struct Recorder {
  std::mutex mu;
  std::vector<lib::tls::Bytes> hellos;
  std::vector<lib::tls::Bytes> Take() {
    std::lock_guard lock(mu);
    return hellos;
  }
};

uint16_t Mask(uint16_t v) { return lib::tls::IsGrease(v) ? lib::tls::kGrease : v; }

std::set<uint16_t> MaskedSet(const std::vector<uint16_t>& v) {
  std::set<uint16_t> out;
  for (uint16_t x : v) out.insert(Mask(x));
  return out;
}

std::string Hex(const std::set<uint16_t>& s) {
  std::string out;
  for (uint16_t x : s) out += fmt::format("{:04x} ", x);
  return out;
}

std::set<uint16_t> Minus(const std::set<uint16_t>& a, const std::set<uint16_t>& b) {
  std::set<uint16_t> out;
  for (uint16_t x : a) {
    if (!b.count(x)) out.insert(x);
  }
  return out;
}

TEST(ChromiumPeer, LoadsAPageOverOurServerWithAHelloShapedLikeOurs) {
  std::string chromium = FindProgram("chromium");
  if (chromium.empty()) GTEST_SKIP() << "chromium is not installed";
  TempDir dir("chromium-peer");
  auto root = ca::testing::MakeCA("chromium peer root");
  auto leaf = ca::testing::MakeLeaf(root, {"tls.test"}, {"127.0.0.1"});
  ca::Config scfg;
  scfg.certificates = {*ca::X509KeyPair(leaf.pem, leaf.key_pem)};
  scfg.next_protos = {"http/1.1"};
  auto cfg = *UConfig(scfg);
  auto recorder = std::make_shared<Recorder>();
  cfg->get_certificate = [recorder](const lib::tls::ClientHelloInfo& info)
      -> Result<const lib::tls::Certificate*> {
    std::lock_guard lock(recorder->mu);
    recorder->hellos.emplace_back(info.raw.begin(), info.raw.end());
    return nullptr;
  };
  Worker w;
  auto ln = *net::ListenTCP(w.ex(), net::Address::IP("tcp", "127.0.0.1", 0));
  asio::co_spawn(w.ex(),
                 testing::ServePages(ln, cfg, 30s, {"text/html", [](const UConn&) { return std::string(kPage); }}),
                 asio::detached);
  std::string url = "https://tls.test:" + std::to_string(ln->Addr().Port()) + "/";

  auto r = common::testutil::RunCommand(
      common::testutil::QuietChromium(
          {"timeout", "-k", "5", "60", chromium, "--headless"}, dir.Path() / "profile",
          {"--ignore-certificate-errors", "--metrics-recording-only",
           "--host-resolver-rules=MAP tls.test 127.0.0.1, MAP * ~NOTFOUND",
           // Anything but the test's own name goes to a closed local port.
           "--proxy-server=http://127.0.0.1:9", "--proxy-bypass-list=tls.test", "--dump-dom", url}),
      90s);
  (void)ln->Close();
  ASSERT_EQ(r.exit_code, 0) << r.output;
  EXPECT_NE(r.output.find("served over our TLS server"), std::string::npos) << r.output;

  auto hellos = recorder->Take();
  ASSERT_FALSE(hellos.empty());
  auto hello = lib::tls::ParseClientHello(lib::tls::ByteView(hellos.front()).subspan(4));
  ASSERT_TRUE(hello) << hello.error().Message();
  auto shape = lib::tls::ShapeFor(GetFingerprint("chrome").first).value();

  // Suites: the same set.
  EXPECT_EQ(MaskedSet(hello->cipher_suites), MaskedSet(shape.cipher_suites))
      << "chromium: " << Hex(MaskedSet(hello->cipher_suites))
      << "\nours:     " << Hex(MaskedSet(shape.cipher_suites));

  // Extensions: the same set. padding and pre_shared_key come only when a
  // hello needs them, so they are left out on both sides.
  std::vector<uint16_t> got_types;
  for (const auto& e : hello->extensions) got_types.push_back(e.type);
  const std::set<uint16_t> per_connection = {lib::tls::kExtPadding, lib::tls::kExtPreSharedKey};
  // What releases after the one our shape copies (133) added: Debian's
  // 156 sends trust anchor identifiers (0xca34, still an experimental code
  // point). Suites, groups and shares are unchanged between the two.
  const std::set<uint16_t> later_releases = {kExtTrustAnchors};
  auto got = Minus(Minus(MaskedSet(got_types), per_connection), later_releases);
  auto want = Minus(MaskedSet(shape.extensions), per_connection);
  EXPECT_EQ(got, want) << "only chromium: " << Hex(Minus(got, want))
                       << "\nonly ours:     " << Hex(Minus(want, got));

  // Groups: the same list in the same order.
  auto* groups = lib::tls::FindExtension(hello->extensions, lib::tls::kExtSupportedGroups);
  ASSERT_NE(groups, nullptr);
  auto group_list = lib::tls::ParseU16List(groups->data);
  ASSERT_TRUE(group_list);
  std::vector<uint16_t> got_groups;
  for (uint16_t g : *group_list) got_groups.push_back(Mask(g));
  EXPECT_EQ(got_groups, shape.groups);

  // The lists whose order a fingerprint reads: signature algorithms,
  // versions, certificate compression and the offered protocols.
  auto list_of = [&](uint16_t type) {
    std::vector<uint16_t> out;
    const auto* e = lib::tls::FindExtension(hello->extensions, type);
    if (!e) return out;
    if (type == lib::tls::kExtCompressCertificate) {
      for (size_t i = 1; i + 1 < e->data.size(); i += 2) out.push_back(lib::tls::GetU16(&e->data[i]));
      return out;
    }
    auto parsed = type == lib::tls::kExtSupportedVersions ? lib::tls::ParseClientVersions(e->data)
                                                          : lib::tls::ParseU16List(e->data);
    if (parsed) {
      for (uint16_t v : *parsed) out.push_back(Mask(v));
    }
    return out;
  };
  // 156 leads its signature algorithms with a GREASE value and ML-DSA-44,
  // -65 and -87 (0x0904-0x0906); the rest is 133's list in 133's order.
  std::vector<uint16_t> later_schemes = {lib::tls::kGrease, 0x0904, 0x0905, 0x0906};
  auto schemes = list_of(lib::tls::kExtSignatureAlgorithms);
  if (schemes.size() > later_schemes.size() &&
      std::equal(later_schemes.begin(), later_schemes.end(), schemes.begin())) {
    schemes.erase(schemes.begin(), schemes.begin() + static_cast<ptrdiff_t>(later_schemes.size()));
  }
  EXPECT_EQ(schemes, shape.signature_algorithms);
  EXPECT_EQ(list_of(lib::tls::kExtSupportedVersions), shape.versions);
  EXPECT_EQ(list_of(lib::tls::kExtCompressCertificate), shape.cert_compression);
  auto* alpn = lib::tls::FindExtension(hello->extensions, lib::tls::kExtALPN);
  ASSERT_NE(alpn, nullptr);
  auto protocols = lib::tls::ParseALPN(alpn->data);
  ASSERT_TRUE(protocols);
  EXPECT_EQ(*protocols, shape.alpn);

  // The shares: the hybrid and the classical one behind a GREASE share.
  auto* shares = lib::tls::FindExtension(hello->extensions, lib::tls::kExtKeyShare);
  ASSERT_NE(shares, nullptr);
  auto share_list = lib::tls::ParseClientKeyShares(shares->data);
  ASSERT_TRUE(share_list);
  std::vector<uint16_t> got_shares;
  for (const auto& k : *share_list) got_shares.push_back(Mask(k.group));
  EXPECT_EQ(got_shares, shape.key_shares);
}

}  // namespace
}  // namespace tarvok::component::tls

// The "restls" plug-in of the "ss" outbound: how its options decode, what
// hello a dial sends and how a failed dial reads.
#include <gtest/gtest.h>

#include "adapter/outbound/plugin_testing.h"
#include "adapter/outbound/shadowsocks.h"
#include "adapter/outbound/testing.h"
#include "common/net/tcp.h"
#include "common/net/testing.h"
#include "component/tls/fingerprint.h"
#include "constant/metadata.h"
#include "lib/tls/messages.h"
#include "lib/tls/restls.h"

namespace tarvok::adapter::outbound {
namespace {

namespace asio = boost::asio;
namespace net = common::net;
namespace ltls = lib::tls;
using net::Address;
using net::testing::Await;

// The default port matches the address in the messages that the Options test expects. A test that
// dials passes its listener's port instead.
ShadowSocksOption Option(std::string_view opts, std::string fingerprint = "", int port = 8388) {
  return testing::PluginEntry("restls", opts, std::move(fingerprint), port);
}

// The first three cases each drop one required key. "TLS13" is accepted while "tls1.3" is not, so
// the hint ignores case but not spelling. Nothing is dialled, so port 8388 needs no listener.
TEST(ShadowSocksRestls, Options) {
  const std::string head = "ss 127.0.0.1:8388 initialize restls-plugin error: ";
  const testing::PluginOptionCase cases[] = {
      {R"({"host":"a.test","password":"p"})", head + "key 'version-hint' missing"},
      {R"({"password":"p","version-hint":"tls13"})", head + "key 'host' missing"},
      {R"({"host":"a.test","version-hint":"tls13"})", head + "key 'password' missing"},
      {R"({"host":"a.test","password":"p","version-hint":"tls1.3"})",
       head + "invalid version hint: should be either tls12 or tls13"},
      {R"({"host":"a.test","password":"p","version-hint":"tls13","restls-script":"1,x"})",
       head + "restls: bad script number"},
      {R"({"host":"a.test","password":"p","version-hint":"TLS13"})", ""},
      {R"({"host":"a.test","password":"p","version-hint":"tls12","restls-script":"100~50<2"})", ""},
  };
  testing::ExpectPluginOptions("restls", cases);
}

// The hello proves the password and names the host; the proxy's
// client-fingerprint picks the browser, an unknown one Chrome 106, and the
// global setting never applies. Only Chrome 133's hello carries the new
// ALPS code point.
TEST(ShadowSocksRestls, WhatADialSends) {
  struct Case {
    std::string fingerprint;
    bool alps;
  } cases[] = {{"chrome", true}, {"", false}, {"edge", false}, {"firefox", false}};
  // The empty fingerprint is the case that tests this: if the global "chrome" leaked in, its hello
  // would carry the new ALPS extension and the check against false would fail.
  component::tls::SetGlobalFingerprint("chrome");  // ignored by Restls
  net::testing::Worker w;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fingerprint);
    auto ln = *net::ListenTCP(w.ex(), Address::IP("tcp", "127.0.0.1", 0));
    // The reader is started before the dial, so that it is there to take the hello while the test
    // thread waits in DialError.
    auto seen = asio::co_spawn(w.ex(), testing::FirstRecord(ln), asio::use_future);
    auto ss = NewShadowSocks(Option(R"({"host":"a.test","password":"k","version-hint":"tls13"})",
                                    c.fingerprint, ln->Addr().Port()));
    ASSERT_TRUE(ss) << ss.error().Message();
    auto err = Await(w.ex(), testing::DialError(*ss));
    EXPECT_EQ(err.substr(0, 40), "127.0.0.1:" + std::to_string(ln->Addr().Port()) + " (restls) connect error: ");
    // The wait is bounded because get() alone would block for good if no record ever came.
    ASSERT_EQ(seen.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    auto rec = seen.get();
    // Five bytes of record header and four of handshake header come before the hello's body, so
    // the offsets below need more than nine bytes.
    ASSERT_GT(rec.size(), 9u);
    // The session ID check takes the handshake message with its header, hence offset 5, while
    // ParseClientHello below takes the body alone, hence 9. The second check, with another
    // password, shows that the tag really depends on the key.
    EXPECT_TRUE(ltls::CheckRestlsSessionID(ltls::RestlsTrafficKey("k"), ltls::ByteView(rec).subspan(5)));
    EXPECT_FALSE(ltls::CheckRestlsSessionID(ltls::RestlsTrafficKey("pw"), ltls::ByteView(rec).subspan(5)));
    auto hello = ltls::ParseClientHello(ltls::ByteView(rec).subspan(9));
    ASSERT_TRUE(hello) << hello.error().Message();
    auto* sni = ltls::FindExtension(hello->extensions, ltls::kExtServerName);
    ASSERT_NE(sni, nullptr);
    EXPECT_EQ(*ltls::ParseServerName(sni->data), "a.test");
    EXPECT_EQ(ltls::FindExtension(hello->extensions, ltls::kExtALPS) != nullptr, c.alps);
    (void)ln->Close();
  }
  // The setting is global and outlives this test, so it is put back to empty for the tests that
  // follow.
  component::tls::SetGlobalFingerprint("");
}

}  // namespace
}  // namespace tarvok::adapter::outbound

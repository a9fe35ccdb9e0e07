/*
 * Runs the latency test against real listeners on the loopback address and checks what the Proxy
 * then reports. Small coroutine servers answer with a chosen status line, over plain TCP or TLS,
 * while RunURLTest drives one URLTest to its end from the test's thread. The tests share
 * process-wide state, namely the hook, the unified flag, the added certificates and the count of
 * accept loops, so each one that changes such state puts it back before it ends. Other tests check
 * URL parsing, delay rounding and the JSON form without a network.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "adapter/adapter.h"
#include "adapter/outbound/builtin.h"
#include "common/net/tcp.h"
#include "common/net/testing.h"
#include "component/ca/ca.h"
#include "component/ca/testing.h"
#include "component/tls/conn.h"
#include "lib/runtime/runtime.h"

namespace tarvok::adapter {
namespace {

namespace net = common::net;
using namespace std::chrono_literals;

// Answers every request on a connection with the given status line, keeping
// the connection open (or closing it after the first answer).
boost::asio::awaitable<void> Serve(std::shared_ptr<net::Conn> c, std::string status, bool once) {
  // Carries bytes over between reads, so a request split across two reads gets one answer and two
  // requests in one read get two.
  std::string pending;
  std::array<std::byte, 1024> buf;
  for (;;) {
    auto read = c->Read(buf);
    auto r = co_await std::move(read);
    if (!r) break;
    pending.append(reinterpret_cast<const char*>(buf.data()), *r);
    size_t end;
    while ((end = pending.find("\r\n\r\n")) != std::string::npos) {
      pending.erase(0, end + 4);
      std::string resp = "HTTP/1.1 " + status + "\r\nContent-Length: 0\r\n\r\n";
      auto write = c->Write(std::as_bytes(std::span(resp.data(), resp.size())));
      (void)co_await std::move(write);
      // The close comes after the answer is written, so the client gets a complete first response
      // and only its next request fails.
      if (once) {
        (void)c->Close();
        co_return;
      }
    }
  }
  (void)c->Close();
}

// Accept loops still running; servers wait for theirs on destruction so
// that none outlives the test binary's statics.
std::atomic<int> g_loops{0};

boost::asio::awaitable<void> AcceptLoop(std::shared_ptr<net::Listener> ln, std::string status,
                                        bool once) {
  for (;;) {
    auto accept = ln->Accept();
    auto c = co_await std::move(accept);
    // Closing the listener makes the pending Accept fail; this is the loop's way out, and the
    // place where it is taken off the count.
    if (!c) {
      g_loops--;
      co_return;
    }
    auto ex = co_await boost::asio::this_coro::executor;
    // Each connection is served in its own coroutine, so a client that keeps its connection open
    // does not hold up the next Accept.
    lib::runtime::Spawn(ex, Serve(*c, status, once));
  }
}

struct HttpServer {
  std::shared_ptr<net::Listener> ln;
  HttpServer(std::string status, bool once = false) {
    auto ex = lib::runtime::Runtime::Default().Next();
    // Port 0 lets the system pick a free port, which Url reads back from the listener.
    ln = *net::ListenTCP(ex, net::Address::IP("tcp", "127.0.0.1", 0));
    // Counted before the loop is started, so its decrement cannot come first.
    g_loops++;
    lib::runtime::Spawn(ex, AcceptLoop(ln, status, once));
  }
  ~HttpServer() {
    // Read before Close, or a loop that ends at once would already be missing from the number and
    // the wait would run its full 500 rounds of 10 ms, about 5 s. Comparing with this number
    // rather than with 0 lets other servers keep running.
    int before = g_loops.load();
    (void)ln->Close();
    for (int i = 0; i < 500 && g_loops.load() >= before; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  std::string Url() const { return "http://127.0.0.1:" + std::to_string(ln->Addr().Port()) + "/t"; }
};

Result<uint16_t> RunURLTest(Proxy& p, std::string url, std::string ranges = "") {
  auto expected = common::utils::NewUnsignedRanges<uint16_t>(ranges);
  return net::testing::Await(lib::runtime::Runtime::Default().Next(),
                             p.URLTest(lib::runtime::Context::Background(), url, *expected));
}

TEST(URLToMetadata, PortsAndSchemes) {
  struct Case {
    std::string url;
    std::string want;  // RemoteAddress, or the error text
    bool ok;
  };
  // The uppercase scheme shows that case is ignored, the first ftp entry that an explicit port is
  // enough, and the last that the error repeats the whole URL.
  const Case cases[] = {
      {"http://example.com/x", "example.com:80", true},
      {"HTTPS://example.com", "example.com:443", true},
      {"ftp://example.com:2121/", "example.com:2121", true},
      {"https://[2001:db8::1]/", "[2001:db8::1]:443", true},
      {"ftp://example.com/", "ftp://example.com/ scheme not Support", false},
  };
  for (const auto& c : cases) {
    auto m = URLToMetadata(c.url);
    ASSERT_EQ(m.has_value(), c.ok) << c.url;
    if (c.ok) {
      EXPECT_EQ((*m)->RemoteAddress(), c.want) << c.url;
    } else {
      EXPECT_EQ(m.error().Message(), c.want);
    }
  }
  // An IPv6 literal ends up as a parsed address, without the brackets it has in the URL.
  EXPECT_EQ((*URLToMetadata("https://[2001:db8::1]/"))->DstIP.String(), "2001:db8::1");
}

TEST(Delay, SaturatesInsteadOfWrapping) {
  EXPECT_EQ(detail::SaturatedDelay(1500us), 1);
  // A success faster than a millisecond is still a success, not 0.
  EXPECT_EQ(detail::SaturatedDelay(300us), 1);
  EXPECT_EQ(detail::SaturatedDelay(0us), 1);
  // The largest value that fits in 16 bits passes unchanged; the next check is above it and is
  // held there.
  EXPECT_EQ(detail::SaturatedDelay(65535ms), 65535);
  EXPECT_EQ(detail::SaturatedDelay(70s), 65535);  // not 70000 % 65536 = 4464
}

TEST(Proxy, NeverTestedJson) {
  auto p = NewProxy(outbound::NewRejectDrop());
  auto o = boost::json::parse(*p->MarshalJSON()).as_object();
  std::vector<std::string> keys;
  for (auto& kv : o) keys.emplace_back(kv.key());
  // Compared as a list, so the order counts as well as the names. id and type are not set by
  // Proxy::ToJSON and come from the adapter's own object.
  EXPECT_EQ(keys, (std::vector<std::string>{"alive", "dialer-proxy", "extra", "history", "id",
                                            "interface", "mptcp", "name", "routing-mark", "smux",
                                            "tfo", "type", "udp", "uot", "xudp"}));
  EXPECT_EQ(boost::json::serialize(o.at("history")), "[]");
  EXPECT_EQ(boost::json::serialize(o.at("extra")), "{}");
  // A proxy counts as alive until a test says otherwise.
  EXPECT_EQ(o.at("alive").as_bool(), true);
  EXPECT_EQ(o.at("type").as_string(), "RejectDrop");
  EXPECT_EQ(o.at("name").as_string(), "REJECT-DROP");
  EXPECT_EQ(o.at("id").as_string().size(), 36u);
}

TEST(Proxy, URLTestRecordsResults) {
  HttpServer ok("204 No Content");
  HttpServer moved("301 Moved Permanently");
  auto p = NewProxy(outbound::NewDirect());
  std::vector<std::tuple<std::string, std::string, uint16_t>> hooked;
  std::mutex mu;
  // The hook captures locals by reference, so it has to be removed before they go out of scope.
  SetURLTestHook([&](const std::string& url, const std::string& name, uint16_t d) {
    std::lock_guard lock(mu);
    hooked.emplace_back(url, name, d);
  });

  auto d = RunURLTest(*p, ok.Url());
  ASSERT_TRUE(d.has_value()) << d.error().Message();
  EXPECT_TRUE(p->AliveForTestUrl(ok.Url()));
  EXPECT_EQ(p->LastDelayForTestUrl(ok.Url()), *d == 0 ? Proxy::kNoDelay : *d);

  // An unexpected status: alive overall, not for that URL; no redirect taken.
  auto d2 = RunURLTest(*p, moved.Url(), "200/204");
  ASSERT_TRUE(d2.has_value());
  EXPECT_TRUE(p->Alive());
  EXPECT_FALSE(p->AliveForTestUrl(moved.Url()));
  // Without a record of its own this URL takes the overall flag, which the 301 answer left true;
  // its last delay stays unknown all the same.
  EXPECT_TRUE(p->AliveForTestUrl("http://never.tested/"));
  EXPECT_EQ(p->LastDelayForTestUrl(moved.Url()), Proxy::kNoDelay);
  EXPECT_EQ(p->LastDelayForTestUrl("http://never.tested/"), Proxy::kNoDelay);
  // The URL's own history holds 0 although the call returned a delay.
  EXPECT_EQ(p->ExtraDelayHistories().at(moved.Url()).History.back().Delay, 0);

  // A failed dial: not alive, delay 0 everywhere.
  std::string dead;
  {
    // Leaving the block closes the listener, so nothing accepts on that port when the dial is
    // made.
    HttpServer gone("204 No Content");
    dead = gone.Url();
  }
  auto d3 = RunURLTest(*p, dead);
  EXPECT_FALSE(d3.has_value());
  EXPECT_FALSE(p->Alive());
  EXPECT_EQ(p->DelayHistory().back().Delay, 0);
  EXPECT_EQ(p->LastDelayForTestUrl(dead), Proxy::kNoDelay);
  SetURLTestHook(nullptr);
  {
    std::lock_guard lock(mu);
    // One call for each of the three tests so far: the expected status, the unexpected one and the
    // failed dial, which reports 0.
    ASSERT_EQ(hooked.size(), 3u);
    EXPECT_EQ(std::get<1>(hooked[0]), "DIRECT");
    EXPECT_EQ(std::get<2>(hooked[2]), 0);
  }

  // Eleven tests keep ten entries.
  for (int i = 0; i < 8; ++i) (void)RunURLTest(*p, ok.Url());
  // Three tests above and eight here make eleven for the proxy as a whole.
  EXPECT_EQ(p->DelayHistory().size(), 10u);
  // This URL has had one test above and eight here, so nothing has been dropped yet; two more make
  // eleven and reach the limit.
  EXPECT_EQ(p->ExtraDelayHistories().at(ok.Url()).History.size(), 9u);
  (void)RunURLTest(*p, ok.Url());
  (void)RunURLTest(*p, ok.Url());
  EXPECT_EQ(p->ExtraDelayHistories().at(ok.Url()).History.size(), 10u);
  // The failed dial had cleared the flag; a later success sets it again.
  EXPECT_TRUE(p->Alive());
}

TEST(Proxy, UnifiedDelayKeepsFirstAnswerWhenServerCloses) {
  // The server closes after one answer, so the second HEAD of unified mode fails and the test must
  // fall back on the first.
  HttpServer once("204 No Content", true);
  auto p = NewProxy(outbound::NewDirect());
  SetUnifiedDelay(true);
  auto d = RunURLTest(*p, once.Url());
  // Reset before the checks, since the flag is process-wide and would change how later tests are
  // timed.
  SetUnifiedDelay(false);
  EXPECT_TRUE(d.has_value());
  EXPECT_TRUE(p->Alive());
}

boost::asio::awaitable<void> ServeTLS(std::shared_ptr<net::Conn> c,
                                      std::shared_ptr<component::ca::Config> cfg) {
  auto tc = component::tls::Server(c, cfg);
  if (!tc) co_return;
  auto hs = (*tc)->Handshake(lib::runtime::Context::Background());
  // A failed handshake ends just this connection. The accept loop goes on, which the test below
  // needs: its first client rejects the certificate and its second uses the same listener.
  if (!co_await std::move(hs)) {
    (void)c->Close();
    co_return;
  }
  auto serve = Serve(*tc, "204 No Content", false);
  co_await std::move(serve);
}

boost::asio::awaitable<void> TLSAcceptLoop(std::shared_ptr<net::Listener> ln,
                                           std::shared_ptr<component::ca::Config> cfg) {
  for (;;) {
    auto accept = ln->Accept();
    auto c = co_await std::move(accept);
    if (!c) {
      g_loops--;
      co_return;
    }
    auto ex = co_await boost::asio::this_coro::executor;
    lib::runtime::Spawn(ex, ServeTLS(*c, cfg));
  }
}

TEST(Proxy, HttpsIsCheckedAgainstTheEngineRoots) {
  namespace ca = component::ca;
  auto root = ca::testing::MakeCA("url test root");
  auto leaf = ca::testing::MakeLeaf(root, {"localhost"}, {"127.0.0.1"});
  auto cfg = std::make_shared<ca::Config>();
  cfg->certificates = {*ca::X509KeyPair(leaf.pem, leaf.key_pem)};
  auto ex = lib::runtime::Runtime::Default().Next();
  auto ln = *net::ListenTCP(ex, net::Address::IP("tcp", "127.0.0.1", 0));
  g_loops++;
  lib::runtime::Spawn(ex, TLSAcceptLoop(ln, cfg));
  const std::string url = "https://127.0.0.1:" + std::to_string(ln->Addr().Port()) + "/t";

  auto p = NewProxy(outbound::NewDirect());
  // A root the engine does not trust fails the test.
  EXPECT_FALSE(RunURLTest(*p, url).has_value());
  EXPECT_FALSE(p->AliveForTestUrl(url));
  // Once the configuration adds it, the same server passes.
  ASSERT_TRUE(ca::AddCertificate(root.pem).has_value());
  auto d = RunURLTest(*p, url, "204");
  // Taken out again straight after the run, before a check can fail, so later tests do not inherit
  // the root.
  ca::ResetCertificate();
  EXPECT_TRUE(d.has_value()) << d.error().Message();
  EXPECT_TRUE(p->AliveForTestUrl(url));
  // The URL's history now holds the failure's 0 and then this delay; the last entry decides.
  EXPECT_NE(p->LastDelayForTestUrl(url), Proxy::kNoDelay);

  (void)ln->Close();
  for (int i = 0; i < 500 && g_loops.load() > 0; ++i) std::this_thread::sleep_for(10ms);
}

}  // namespace
}  // namespace tarvok::adapter

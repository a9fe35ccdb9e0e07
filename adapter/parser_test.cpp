/*
 * Checks the parser's error texts, its handling of built-in types, smux and ip-version, and the
 * lifetime rules of the self-closing wrapper. The parser tests feed JSON text through Parse and
 * look at the resulting Proxy. The wrapper tests put a counting outbound, Closable, inside the
 * wrapper and watch when and how often its Close runs. Where a close is posted to an executor, the
 * test polls for it or waits a short while.
 */
#include "adapter/parser.h"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include <thread>

#include "adapter/outbound/base.h"
#include "common/net/deadline/pipe.h"
#include "common/net/tcp.h"
#include "common/net/testing.h"

namespace tarvok::adapter {
namespace {

using common::net::testing::Await;
using common::net::testing::Worker;

// The text has to be a valid JSON object: parse and as_object throw otherwise, which would fail
// the test before the parser is reached.
Result<std::shared_ptr<Proxy>> Parse(std::string_view json) {
  return ParseProxy(boost::json::parse(json).as_object());
}

// Each case must fail. An empty error means that any message will do, as for a tfo of "yes", whose
// text is not compared.
TEST(ParseProxy, TypesAndErrors) {
  struct Case {
    std::string json;
    std::string error;
  };
  const Case cases[] = {
      {R"({"name":"x"})", "missing type"},
      {R"({"name":"x","type":5})", "missing type"},
      {R"({"name":"x","type":"SS"})", "unsupport proxy type: SS"},
      {R"({"name":"x","type":"Direct"})", "unsupport proxy type: Direct"},
      {R"({"name":"x","type":"pass"})", "unsupport proxy type: pass"},
      {R"({"type":"direct"})", "key 'name' missing"},
      {R"({"name":"x","type":"direct","tfo":"yes"})", ""},
      {R"({"name":"x","type":"direct","smux":{"enabled":true,"protocol":"quic"}})",
       "unknown protocol: quic"},
  };
  for (const auto& c : cases) {
    auto r = Parse(c.json);
    ASSERT_FALSE(r.has_value()) << c.json;
    if (!c.error.empty()) {
      EXPECT_EQ(r.error().Message(), c.error) << c.json;
    }
  }
}

// Besides the keys, this covers two smux forms that leave the adapter unwrapped: the value true,
// which is not a map, and a map with enabled set to false.
TEST(ParseProxy, BuiltinKindsAndKeys) {
  auto d = Parse(R"({"name":"out","type":"direct","interface_name":"lo","routing-mark":"7",)"
                 R"("ip-version":"ipv6","smux":true})");
  ASSERT_TRUE(d.has_value()) << d.error().Message();
  EXPECT_EQ((*d)->Name(), "out");
  EXPECT_EQ((*d)->Type(), constant::AdapterType::kDirect);
  EXPECT_EQ((*d)->ProxyInfo().Interface, "lo") << "underscores read as hyphens";
  EXPECT_EQ((*d)->ProxyInfo().RoutingMark, 7) << "weakly typed";
  EXPECT_TRUE((*d)->Alive());

  auto dns = Parse(R"({"name":"resolver","type":"dns","tfo":true})");
  ASSERT_TRUE(dns.has_value()) << dns.error().Message();
  EXPECT_EQ((*dns)->Type(), constant::AdapterType::kDns);
  EXPECT_EQ((*dns)->Name(), "resolver");

  auto r = Parse(R"({"name":"no","type":"reject","smux":{"enabled":false,"protocol":"h2mux"}})");
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  EXPECT_EQ((*r)->Type(), constant::AdapterType::kReject);
  EXPECT_FALSE((*r)->ProxyInfo().SMUX);
}

TEST(ParseProxy, SmuxMapWrapsTheAdapter) {
  auto p = Parse(R"({"name":"m","type":"direct","smux":{"enabled":true}})");
  ASSERT_TRUE(p.has_value()) << p.error().Message();
  // Multiplexing shows up in ProxyInfo and the JSON, while the type stays that of the adapter
  // underneath.
  EXPECT_EQ((*p)->Type(), constant::AdapterType::kDirect);
  EXPECT_TRUE((*p)->ProxyInfo().SMUX);
  EXPECT_TRUE((*p)->SupportUDP());
  auto json = (*p)->MarshalJSON();
  ASSERT_TRUE(json);
  EXPECT_NE(json->find(R"("smux":true)"), std::string::npos) << *json;
}

TEST(ParseProxy, IpVersionReachesTheDirectDialer) {
  Worker w;
  // Port 0 lets the system choose a free port; the metadata takes the real one from the listener's
  // address.
  auto ln = common::net::ListenTCP(w.ex(), common::net::Address::IP("tcp", "127.0.0.1", 0));
  ASSERT_TRUE(ln.has_value());
  auto m = std::make_shared<constant::Metadata>();
  m->DstIP = lib::netip::MustParseAddr("127.0.0.1");
  m->DstPort = (*ln)->Addr().Port();
  auto dual = Parse(R"({"name":"any","type":"direct"})");
  auto v6 = Parse(R"({"name":"six","type":"direct","ip-version":"ipv6"})");
  ASSERT_TRUE(dual.has_value() && v6.has_value());
  // The unrestricted outbound goes first as a control: its success shows that the listener is
  // reachable, so the later failure comes from ip-version.
  auto ok = Await(w.ex(), (*dual)->DialContext({}, m));
  ASSERT_TRUE(ok.has_value()) << ok.error().Message();
  (void)(*ok)->Close();
  EXPECT_FALSE(Await(w.ex(), (*v6)->DialContext({}, m)).has_value())
      << "an IPv6-only outbound does not reach an IPv4 destination";
  (void)(*ln)->Close();
}

// An outbound that counts its closes and hands out connections that can
// hold a reference.
class Closable final : public outbound::Base {
 public:
  // Option is static and so may be called here, before the base exists.
  Closable() : Base(Option()) {}
  static outbound::BaseOption Option() {
    outbound::BaseOption o;
    o.Name = "node";
    o.Addr = "node.test:1";
    o.Type = constant::AdapterType::kSocks5;
    return o;
  }
  // Atomic because the posted close can run on another thread while the test thread reads the
  // count.
  std::atomic<int> closes{0};
  Status Close() override {
    ++closes;
    // Close fails on purpose, so a test can tell whether the wrapper keeps and repeats the error.
    return Fail("already gone");
  }
  boost::asio::awaitable<Result<std::shared_ptr<constant::Conn>>> DialContext(
      Context, std::shared_ptr<constant::Metadata>) override {
    auto ex = co_await boost::asio::this_coro::executor;
    auto [a, b] = common::net::deadline::Pipe(ex);
    // Stored so that the far end of the pipe is not released as soon as the dial returns.
    far_ = b;
    co_return outbound::NewConn(a, *this);
  }

 private:
  std::shared_ptr<common::net::Conn> far_;
};

TEST(AutoCloseProxyAdapter, ConnectionsKeepTheOutboundOpen) {
  Worker w;
  auto inner = std::make_shared<Closable>();
  auto proxy = NewProxy(NewAutoCloseProxyAdapter(inner));
  auto conn = Await(w.ex(), proxy->DialContext({}, std::make_shared<constant::Metadata>()));
  ASSERT_TRUE(conn.has_value()) << conn.error().Message();
  EXPECT_EQ((*conn)->Chains(), (constant::Chain{"node"}));
  proxy.reset();  // dropped from every table
  // Gives a close posted too early time to run and be counted.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(inner->closes, 0) << "the open connection still holds it";
  // Resets the shared_ptr inside the Result, which lets go of the connection and with it the last
  // reference to the wrapper.
  conn->reset();
  // The close runs on an executor, so its count is polled: 1000 rounds of 5 ms wait about 5 s at
  // most.
  for (int i = 0; i < 1000 && inner->closes == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(inner->closes, 1);
}

TEST(AutoCloseProxyAdapter, ClosesOnceAndKeepsTheError) {
  auto inner = std::make_shared<Closable>();
  auto w = NewAutoCloseProxyAdapter(inner);
  auto first = w->Close();
  auto second = w->Close();
  ASSERT_FALSE(first.has_value());
  EXPECT_EQ(first.error().Message(), "already gone");
  EXPECT_EQ(second.error(), first.error());
  // The wrapper's destructor runs here and must see that Close already happened.
  w.reset();
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(inner->closes, 1) << "no second close when the last holder lets go";
}

}  // namespace
}  // namespace tarvok::adapter

/*
 * Tests the multiplexing wrapper end to end over loopback. Wrap builds a ServerAdapter that leads
 * to a multiplexing test server and puts NewSingMux around it; Echo and UdpEcho then drive one
 * stream or one UDP flow and fold the outcome into a single string to compare. What the adapter
 * counted shows how many underlying connections were opened, while the server's handler shows
 * which streams and flows arrived inside them. Client and server coroutines run on separate
 * workers.
 */
#include "adapter/outbound/singmux/singmux.h"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include "adapter/outbound/base.h"
#include "common/net/tcp.h"
#include "common/structure/decoder.h"
#include "component/proxydialer/testing.h"
#include "component/proxydialer/tunnel.h"
#include "constant/metadata.h"
#include "transport/mux/streams.h"
#include "transport/mux/testing.h"

namespace tarvok::adapter::outbound {
namespace {

namespace asio = boost::asio;
using common::net::Address;
using transport::mux::testing::Await;
using transport::mux::testing::ServerFixture;
using transport::mux::testing::Worker;

// An outbound whose every dial reaches the multiplexing test server,
// whatever the destination; it counts its own dials and those through a
// given dialer.
class ServerAdapter final : public Base {
 public:
  ServerAdapter(asio::any_io_executor ex, Address server, bool udp)
      : Base(Option(udp)), ex_(std::move(ex)), server_(std::move(server)) {}

  // Notes the destination it was asked for but connects to server_, which lets a test check the
  // requested address without that name having to exist.
  asio::awaitable<Result<std::shared_ptr<constant::Conn>>> DialContext(
      Context, std::shared_ptr<constant::Metadata> m) override {
    ++dials;
    // A plain string, unlike the atomic counters, so tests read it only after Await has returned.
    last_destination = m->RemoteAddress();
    auto dialing = common::net::DialTCP(ex_, server_);
    auto conn = co_await std::move(dialing);
    if (!conn) co_return lib::runtime::Fail(conn.error());
    co_return NewConn(std::move(*conn), *this);
  }
  asio::awaitable<Result<std::shared_ptr<constant::Conn>>> DialContextWithDialer(
      Context, std::shared_ptr<constant::Dialer>, std::shared_ptr<constant::Metadata>) override {
    ++dials_with_dialer;
    // Fails with its own text, so a test can recognise this path without any server taking part.
    co_return lib::runtime::Fail("relay dial");
  }

  std::atomic<int> dials{0};
  std::atomic<int> dials_with_dialer{0};
  std::string last_destination;

 private:
  // Static because it runs while the Base part is being built, before ex_ and server_ exist. The
  // Addr given here is never dialled by this class.
  static BaseOption Option(bool udp) {
    BaseOption o;
    o.Name = "upstream";
    o.Addr = "127.0.0.1:1";
    o.Type = constant::AdapterType::kSocks5;
    o.UDP = udp;
    return o;
  }
  asio::any_io_executor ex_;
  Address server_;
};

// Weak typing lets the test maps write a number as text and text as a number, such as "4" for
// max-connections or 10 for up.
Result<SingMuxOption> Decode(std::string_view json) {
  static const common::structure::DecoderOption o{
      .TagKey = "proxy",
      .WeaklyTyped = true,
      .KeyReplacer = &common::structure::DefaultKeyReplacer()};
  SingMuxOption out;
  auto st = common::structure::NewDecoder(o).Decode(boost::json::parse(json).as_object(), &out);
  if (!st) return lib::runtime::Fail(st.error());
  return out;
}

// Leaves DstIP unset, so an empty host gives metadata with neither host nor IP.
std::shared_ptr<constant::Metadata> To(std::string host, uint16_t port) {
  auto m = std::make_shared<constant::Metadata>();
  m->Host = std::move(host);
  m->DstPort = port;
  return m;
}

// Failures come back as text prefixed with the stage, such as "dial: ", so one comparison checks
// both the stage and the cause. On success the result is the echoed text plus the connection's
// chain. The text is taken by value so that it stays alive in the coroutine frame while the write
// is suspended.
asio::awaitable<std::string> Echo(std::shared_ptr<constant::ProxyAdapter> a,
                                  std::shared_ptr<constant::Metadata> m, std::string text) {
  auto dialing = a->DialContext(Context(), m);
  auto conn = co_await std::move(dialing);
  if (!conn) co_return "dial: " + conn.error().Message();
  auto writing = (*conn)->Write(std::as_bytes(std::span(text)));
  auto wrote = co_await std::move(writing);
  if (!wrote) co_return "write: " + wrote.error().Message();
  // Sized to the sent text, since ReadFull waits until the whole span is filled; a shorter echo
  // ends as a read error.
  std::string got(text.size(), '\0');
  auto reading = common::net::ReadFull(**conn, std::span(reinterpret_cast<uint8_t*>(got.data()), got.size()));
  auto st = co_await std::move(reading);
  if (!st) co_return "read: " + st.error().Message();
  const std::string chain = (*conn)->Chains().String();
  (void)(*conn)->Close();
  co_return got + " via " + chain;
}

class SingMuxTest : public ::testing::Test {
 protected:
  // Every call installs a fresh upstream_, so the counters start at zero. When a test wraps twice,
  // upstream_ refers to the later adapter while the earlier one lives on inside its own wrapper.
  std::shared_ptr<constant::ProxyAdapter> Wrap(std::string_view json, bool udp = true) {
    upstream_ = std::make_shared<ServerAdapter>(client_w_.ex(), server_.Addr(), udp);
    auto opt = Decode(json);
    EXPECT_TRUE(opt) << opt.error().Message();
    auto mux = NewSingMux(*opt, upstream_);
    EXPECT_TRUE(mux) << mux.error().Message();
    return mux ? *mux : nullptr;
  }

  // The order of these members matters: server_ is built from server_w_'s executor, so the worker
  // has to be declared before it, and destruction in reverse order takes the server down while
  // both workers still exist.
  Worker client_w_;
  Worker server_w_;
  ServerFixture server_{server_w_.ex()};
  std::shared_ptr<ServerAdapter> upstream_;
};

// Each failing case has just one mistake, so the expected message does not depend on the order of
// the checks. An empty error text marks a case that has to succeed.
TEST_F(SingMuxTest, Options) {
  struct Case {
    const char* json;
    const char* error;
  } cases[] = {
      {R"({"enabled":true,"protocol":"quic"})", "unknown protocol: quic"},
      {R"({"enabled":true,"protocol":"smux","brutal-opts":{"enabled":true,"up":"fast"}})",
       "invalid bandwidth: fast"},
      {R"({"enabled":true,"protocol":"yamux","max-connections":"4","padding":true})", ""},
  };
  for (const auto& c : cases) {
    auto opt = Decode(c.json);
    ASSERT_TRUE(opt) << c.json;
    auto mux = NewSingMux(*opt, std::make_shared<ServerAdapter>(client_w_.ex(), server_.Addr(), true));
    if (*c.error == 0) {
      EXPECT_TRUE(mux) << c.json;
    } else {
      ASSERT_FALSE(mux) << c.json;
      EXPECT_EQ(mux.error().Message(), c.error) << c.json;
    }
  }

  // A bandwidth without a unit counts as megabits per second: 10 gives 10,000,000 / 8 = 1,250,000
  // bytes per second, and "50 Mbps" gives 50,000,000 / 8 = 6,250,000.
  auto brutal = Decode(R"({"enabled":true,"brutal-opts":{"enabled":true,"up":10,"down":"50 Mbps"}})");
  ASSERT_TRUE(brutal);
  auto rates = ParseBrutalRates(brutal->BrutalOpts);
  ASSERT_TRUE(rates);
  EXPECT_EQ(rates->send_bps, 1'250'000u);
  EXPECT_EQ(rates->receive_bps, 6'250'000u);
}

// The upstream is created without UDP both times, so the differing answers can come only from the
// only-tcp option.
TEST_F(SingMuxTest, UdpSupportAndProxyInfo) {
  auto only_tcp = Wrap(R"({"enabled":true,"protocol":"smux","only-tcp":true})", false);
  EXPECT_FALSE(only_tcp->SupportUDP());
  EXPECT_TRUE(only_tcp->ProxyInfo().SMUX);
  auto all = Wrap(R"({"enabled":true,"protocol":"smux"})", false);
  EXPECT_TRUE(all->SupportUDP());
  EXPECT_TRUE(all->SupportUOT());
  EXPECT_EQ(all->Name(), "upstream");
  EXPECT_EQ(all->Type(), constant::AdapterType::kSocks5);
}

// The echoes run one after another, each closing its stream at the end, and the session has to
// outlast them for the dial count to stay at 1. The two destinations differ by level: the upstream
// sees the fixed multiplexing address, and the server's handler sees the one given to Echo.
TEST_F(SingMuxTest, StreamsShareOneUnderlyingConnection) {
  auto mux = Wrap(R"({"enabled":true,"protocol":"yamux","max-streams":8})");
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(Await(client_w_.ex(), Echo(mux, To("echo.test", 80), "hello")), "hello via upstream");
  }
  EXPECT_EQ(upstream_->dials.load(), 1);
  EXPECT_EQ(upstream_->last_destination, "sp.mux.sing-box.arpa:444");
  EXPECT_EQ(server_.handler().last_destination, "echo.test:80");
  (void)mux->Close();
}

TEST_F(SingMuxTest, RelayChainDialsAreNotMultiplexed) {
  auto mux = Wrap(R"({"enabled":true,"protocol":"smux"})");
  // A null dialer is enough because ServerAdapter ignores that argument.
  auto dialing = mux->DialContextWithDialer(Context(), nullptr, To("x.test", 1));
  auto r = Await(client_w_.ex(), std::move(dialing));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "relay dial");
  EXPECT_EQ(upstream_->dials_with_dialer.load(), 1);
  EXPECT_EQ(upstream_->dials.load(), 0);
}

TEST_F(SingMuxTest, StatisticListsTheUnderlyingConnections) {
  auto tracker = std::make_shared<component::proxydialer::testing::RecordingTracker>();
  component::proxydialer::GlobalStatisticTracker().Store(tracker);
  auto mux = Wrap(R"({"enabled":true,"protocol":"smux","statistic":true})");
  EXPECT_EQ(Await(client_w_.ex(), Echo(mux, To("echo.test", 80), "hi")), "hi via upstream");
  // The tracker is global to the process, so it is taken out before the assertions; a failing
  // ASSERT_EQ would otherwise leave it in place for later tests.
  component::proxydialer::GlobalStatisticTracker().Store(nullptr);
  auto tracked = tracker->Tracked();
  ASSERT_EQ(tracked.size(), 1u);
  // rfind with position 0 can match only at the start, which makes this a prefix check; whatever
  // follows "Inner" is left open.
  EXPECT_EQ(tracked[0].rfind("tcp sp.mux.sing-box.arpa:444 Inner", 0), 0u) << tracked[0];
  (void)mux->Close();
}

// The first echo proves that the session worked and accounts for the single dial. The count has to
// be still 1 after the refused stream and the refused packet listen.
TEST_F(SingMuxTest, AfterCloseNothingIsOpened) {
  auto mux = Wrap(R"({"enabled":true,"protocol":"smux"})");
  EXPECT_EQ(Await(client_w_.ex(), Echo(mux, To("echo.test", 80), "one")), "one via upstream");
  ASSERT_TRUE(mux->Close());
  EXPECT_EQ(Await(client_w_.ex(), Echo(mux, To("echo.test", 80), "two")),
            "dial: multiplexing client closed");
  auto m = To("", 53);
  m->NetWork = constant::NetWork::kUDP;
  m->DstIP = lib::netip::MustParseAddr("10.0.0.1");
  auto listening = mux->ListenPacketContext(Context(), m);
  auto pc = Await(client_w_.ex(), std::move(listening));
  ASSERT_FALSE(pc);
  EXPECT_EQ(pc.error().Message(), "multiplexing client closed");
  EXPECT_EQ(upstream_->dials.load(), 1);
}

TEST_F(SingMuxTest, DestinationWithoutHostOrIpFailsLocally) {
  auto mux = Wrap(R"({"enabled":true,"protocol":"smux"})");
  EXPECT_EQ(Await(client_w_.ex(), Echo(mux, To("", 80), "x")),
            "dial: destination has neither host nor IP");
  // Zero dials shows that the refusal came before even an underlying connection was opened.
  EXPECT_EQ(upstream_->dials.load(), 0);
}

// Like Echo, but with one datagram. The sender's address is part of the result, so the test also
// checks that the reply is attributed to the target.
asio::awaitable<std::string> UdpEcho(std::shared_ptr<constant::ProxyAdapter> a) {
  auto m = std::make_shared<constant::Metadata>();
  m->NetWork = constant::NetWork::kUDP;
  m->DstIP = lib::netip::MustParseAddr("10.0.0.1");
  m->DstPort = 53;
  auto listening = a->ListenPacketContext(Context(), m);
  auto pc = co_await std::move(listening);
  if (!pc) co_return "listen: " + pc.error().Message();
  std::string q = "query";
  auto writing = (*pc)->WriteTo(std::as_bytes(std::span(q)), m->UDPAddr());
  auto wrote = co_await std::move(writing);
  if (!wrote) co_return "write: " + wrote.error().Message();
  std::vector<std::byte> buf(100);
  auto reading = (*pc)->ReadFrom(buf);
  auto got = co_await std::move(reading);
  if (!got) co_return "read: " + got.error().Message();
  (void)(*pc)->Close();
  // Only the first got->size bytes belong to the packet; the rest of the 100-byte buffer is
  // padding.
  co_return std::string(reinterpret_cast<const char*>(buf.data()), got->size) + " from " +
      got->from.String();
}

TEST_F(SingMuxTest, UdpFlowsTravelInTheSession) {
  auto mux = Wrap(R"({"enabled":true,"protocol":"smux","padding":true})");
  EXPECT_EQ(Await(client_w_.ex(), UdpEcho(mux)), "query from 10.0.0.1:53");
  // The flow count on the server's side shows that the datagram came through the session and not
  // by way of the upstream's own UDP.
  EXPECT_EQ(server_.handler().flows.load(), 1);
  (void)mux->Close();
}

}  // namespace
}  // namespace tarvok::adapter::outbound

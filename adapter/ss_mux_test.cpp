// Stream multiplexing through the Shadowsocks listener: an "ss" proxy entry
// with a "smux" map, parsed as the configuration parser does, against our
// own Shadowsocks server. Several streams share one underlying connection;
// the session stream itself never reaches the server's dispatcher, each
// sub-stream does with its own destination.
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include "adapter/inbound/inbound.h"
#include "adapter/parser.h"
#include "common/net/tcp.h"
#include "common/net/testing.h"
#include "constant/metadata.h"
#include "lib/runtime/runtime.h"
#include "listener/http/testing.h"
#include "listener/shadowsocks/shadowsocks.h"

namespace tarvok::adapter {
namespace {

namespace asio = boost::asio;
namespace net = common::net;
using net::Address;
using net::testing::Await;
using net::testing::Worker;

asio::awaitable<void> Echo(std::shared_ptr<net::Listener> ln, std::shared_ptr<std::atomic<int>> accepted) {
  for (;;) {
    auto accepting = ln->Accept();
    auto c = co_await std::move(accepting);
    if (!c) co_return;
    ++*accepted;
    lib::runtime::Spawn((*c)->Executor(), net::testing::EchoConn(*c, 16384));
  }
}

// Counts the connections the Shadowsocks server accepts by standing in front
// of it: a TCP relay on its own port.
asio::awaitable<void> CountingRelay(std::shared_ptr<net::Listener> ln, Address to,
                                    std::shared_ptr<std::atomic<int>> count) {
  for (;;) {
    auto accepting = ln->Accept();
    auto c = co_await std::move(accepting);
    if (!c) co_return;
    ++*count;
    lib::runtime::Spawn((*c)->Executor(), [](std::shared_ptr<net::Conn> c,
                                             Address to) -> asio::awaitable<void> {
      auto dialing = net::DialTCP(c->Executor(), to);
      auto up = co_await std::move(dialing);
      if (!up) co_return;
      auto relaying = net::Relay(c, *up);
      co_await std::move(relaying);
    }(*c, to));
  }
}

asio::awaitable<std::string> RoundTrip(std::shared_ptr<constant::Proxy> proxy, Address origin,
                                       std::string msg) {
  auto m = std::make_shared<constant::Metadata>();
  m->DstIP = origin.AddrPort().Addr();
  m->DstPort = origin.Port();
  auto dialing = proxy->DialContext({}, m);
  auto c = co_await std::move(dialing);
  if (!c) co_return c.error().Message();
  auto writing = (*c)->Write(std::as_bytes(std::span(msg)));
  if (auto w = co_await std::move(writing); !w) co_return w.error().Message();
  std::string got;
  std::vector<std::byte> buf(1024);
  (void)(*c)->SetReadDeadline(net::DeadlineClock::now() + std::chrono::seconds(20));
  while (got.size() < msg.size()) {
    auto reading = (*c)->Read(buf);
    auto n = co_await std::move(reading);
    if (!n) co_return n.error().Message();
    got.append(reinterpret_cast<const char*>(buf.data()), *n);
  }
  (void)(*c)->Close();
  co_return got;
}

TEST(ShadowSocksMux, StreamsShareOneConnectionThroughOurServer) {
  adapter::inbound::SetAllowedIPs({*lib::netip::ParsePrefix("0.0.0.0/0")});
  Worker w;
  auto accepted = std::make_shared<std::atomic<int>>(0);
  auto origin = *net::ListenTCP(w.ex(), Address::IP("tcp", "127.0.0.1", 0));
  lib::runtime::Spawn(w.ex(), Echo(origin, accepted));

  auto tunnel = std::make_shared<listener::testing::DirectTunnel>();
  listener::config::ShadowsocksServer c;
  c.Enable = true;
  c.Listen = "127.0.0.1:0";
  c.Cipher = "aes-256-gcm";
  c.Password = "mux-secret";
  auto server = *listener::shadowsocks::New(c, tunnel, {});
  auto front = *net::ListenTCP(w.ex(), Address::IP("tcp", "127.0.0.1", 0));
  auto connections = std::make_shared<std::atomic<int>>(0);
  lib::runtime::Spawn(w.ex(), CountingRelay(front, server->AddrList()[0], connections));

  for (const char* protocol : {"smux", "yamux", "h2mux"}) {
    SCOPED_TRACE(protocol);
    connections->store(0);
    const size_t before = tunnel->Count();
    auto entry = fmt::format(
        R"({{"name":"ss-mux","type":"ss","server":"127.0.0.1","port":{},"cipher":"aes-256-gcm",)"
        R"("password":"mux-secret","smux":{{"enabled":true,"protocol":"{}"}}}})",
        front->Addr().Port(), protocol);
    auto proxy = ParseProxy(boost::json::parse(entry).as_object());
    ASSERT_TRUE(proxy) << proxy.error().Message();
    for (int i = 0; i < 3; ++i) {
      EXPECT_EQ(Await(w.ex(), RoundTrip(*proxy, origin->Addr(), "stream " + std::to_string(i))),
                "stream " + std::to_string(i));
    }
    EXPECT_EQ(connections->load(), 1) << "the streams share one underlying connection";
    auto records = tunnel->Records();
    ASSERT_EQ(records.size(), before + 3);
    for (size_t i = before; i < records.size(); ++i) {
      EXPECT_EQ(records[i]->DstPort, origin->Addr().Port());
      EXPECT_EQ(records[i]->Type, constant::Type::kSHADOWSOCKS);
    }
    (void)(*proxy)->Close();
  }
  (void)server->Close();
  (void)front->Close();
  (void)origin->Close();
}

}  // namespace
}  // namespace tarvok::adapter

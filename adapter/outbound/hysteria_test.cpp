// The "hysteria" outbound against the test-only v1 server.
#include "adapter/outbound/hysteria.h"
#include "adapter/outbound/hysteria_common.h"

#include <gtest/gtest.h>

#include "common/net/testing.h"
#include "transport/hysteria/core/server_testing.h"

namespace tarvok::adapter::outbound {
namespace {

namespace asio = boost::asio;
using common::net::testing::Await;
using common::net::testing::Worker;

// Holds the end of a test for 700 ms. It is declared after Worker, and locals are destroyed in
// reverse order, so the sleep runs while the worker still exists and detached coroutines get time
// to finish.
struct Settle {
  ~Settle() { std::this_thread::sleep_for(std::chrono::milliseconds(700)); }
};

std::shared_ptr<constant::Metadata> Target(constant::NetWork n, uint16_t port) {
  auto m = std::make_shared<constant::Metadata>();
  m->NetWork = n;
  m->DstIP = lib::netip::MustParseAddr("127.0.0.1");
  m->DstPort = port;
  return m;
}

// Serves one connection at a time: a failed read or write only leads back to Accept, and a failed
// Accept ends the coroutine. Taking the listener by value keeps it alive in the detached
// coroutine's frame.
asio::awaitable<void> Echo(std::shared_ptr<common::net::Listener> ln) {
  for (;;) {
    auto accept = ln->Accept();
    auto c = co_await std::move(accept);
    if (!c) co_return;
    std::vector<std::byte> buf(4096);
    for (;;) {
      auto read = (*c)->Read(buf);
      auto n = co_await std::move(read);
      if (!n) break;
      auto write = (*c)->Write(std::span(buf).first(*n));
      if (auto w = co_await std::move(write); !w) break;
    }
    (void)(*c)->Close();
  }
}

// Sends 3000 bytes through the adapter and reads them back, answering with a text that names the
// step that failed. One comparison in the test thus covers both success ("ok") and an expected
// refusal ("dial: closed").
asio::awaitable<std::string> Through(std::shared_ptr<Hysteria> h, uint16_t tcp) {
  auto dial = h->DialContext({}, Target(constant::NetWork::kTCP, tcp));
  auto conn = co_await std::move(dial);
  if (!conn) co_return "dial: " + conn.error().Message();
  const std::string out(3000, 'q');
  auto write = (*conn)->Write(std::as_bytes(std::span(out)));
  if (auto w = co_await std::move(write); !w) co_return "write: " + w.error().Message();
  std::string in(out.size(), '\0');
  // The echo may come back in pieces, so a single Read could return fewer than 3000 bytes;
  // ReadFull waits for the whole buffer.
  auto read = common::net::ReadFull(**conn, std::as_writable_bytes(std::span(in)));
  if (auto r = co_await std::move(read); !r) co_return "read: " + r.error().Message();
  (void)(*conn)->Close();
  co_return in == out ? "ok" : "differs";
}

TEST(HysteriaAdapter, ThroughTheTestServer) {
  Worker w;
  Settle settle;
  auto ln = common::net::ListenTCP(w.ex(), common::net::Address::IP("tcp", "127.0.0.1", 0)).value();
  asio::co_spawn(w.ex(), Echo(ln), asio::detached);
  for (std::string obfs : {"", "xplus-key"}) {
    std::shared_ptr<const transport::hysteria::obfs::Obfuscator> o;
    // For an empty obfs, o stays null; otherwise server and client are given the same key text,
    // since the two ends must agree.
    if (!obfs.empty()) o = transport::hysteria::obfs::NewXPlusObfuscator({obfs.begin(), obfs.end()});
    transport::hysteria::core::testing::V1Server server(w.ex(), {'p', 'w'}, o);
    HysteriaOption opt;
    opt.Name = "hy";
    opt.Server = "127.0.0.1";
    opt.Port = server.Port();
    opt.Up = opt.Down = "100";
    opt.AuthString = "pw";
    opt.Obfs = obfs;
    opt.SkipCertVerify = true;
    auto h = NewHysteria(opt).value();
    EXPECT_EQ(Await(w.ex(), Through(h, ln->Addr().Port())), "ok") << obfs;
    EXPECT_TRUE(h->Close());
    // h is still held here, so this checks that a closed adapter refuses a new dial instead of
    // connecting again.
    EXPECT_EQ(Await(w.ex(), Through(h, ln->Addr().Port())), "dial: closed");
  }
  (void)ln->Close();
}

}  // namespace
}  // namespace tarvok::adapter::outbound

namespace tarvok::adapter::outbound {
namespace {

// d is a plain pointer, so the dialer must outlive this coroutine; the test waits for the result
// while d is still in scope.
asio::awaitable<Result<std::shared_ptr<const lib::quic::Config>>> Prepare(hysteria_common::Dialer* d,
                                                                        std::shared_ptr<lib::quic::Config> base) {
  auto p = d->PrepareConfig(base);
  auto cfg = co_await std::move(p);
  co_return cfg;
}

// Every dial gets its own copy of the TLS settings with the ECH list the
// lookup gave; the settings concurrent dials share stay as they were.
TEST(HysteriaDialer, ECHGoesIntoACopyPerDial) {
  Worker w;
  ECHConfig ech;
  auto calls = std::make_shared<std::atomic<int>>(0);
  ech.GetEncryptedClientHelloConfigList = [calls](Context, std::string name)
      -> asio::awaitable<Result<std::vector<uint8_t>>> {
    // The list records which call made it and the length of the name asked for: "hy.test" has 7
    // characters, so the two dials expect {1, 7} and {2, 7}. A reused first answer would show up
    // as a second 1.
    const int n = ++*calls;
    co_return std::vector<uint8_t>{static_cast<uint8_t>(n), static_cast<uint8_t>(name.size())};
  };
  hysteria_common::Dialer d({}, "", constant::DNSPrefer::kDualStack, ech);
  auto base = std::make_shared<lib::quic::Config>();
  auto tls = std::make_shared<lib::tls::Config>();
  tls->server_name = "hy.test";
  base->tls = tls;
  auto first = Await(w.ex(), Prepare(&d, base)).value();
  auto second = Await(w.ex(), Prepare(&d, base)).value();
  EXPECT_EQ(first->tls->encrypted_client_hello_config_list, (std::vector<uint8_t>{1, 7}));
  EXPECT_EQ(second->tls->encrypted_client_hello_config_list, (std::vector<uint8_t>{2, 7}));
  EXPECT_TRUE(base->tls->encrypted_client_hello_config_list.empty());
  EXPECT_NE(first->tls.get(), base->tls.get());

  // Without ECH the shared settings are used as they are.
  hysteria_common::Dialer plain({}, "", constant::DNSPrefer::kDualStack, std::nullopt);
  auto same = Await(w.ex(), Prepare(&plain, base));
  // Compares pointers, not contents: with no ECH to add, no copy may be made.
  EXPECT_EQ(same.value().get(), base.get());
}

}  // namespace
}  // namespace tarvok::adapter::outbound

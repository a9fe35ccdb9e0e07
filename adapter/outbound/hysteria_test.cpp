// The "hysteria" outbound against the test-only v1 server.
#include "adapter/outbound/hysteria.h"

#include <gtest/gtest.h>

#include "common/net/testing.h"
#include "transport/hysteria/core/server_testing.h"

namespace tarvok::adapter::outbound {
namespace {

namespace asio = boost::asio;
using common::net::testing::Await;
using common::net::testing::Worker;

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

asio::awaitable<std::string> Through(std::shared_ptr<Hysteria> h, uint16_t tcp) {
  auto dial = h->DialContext({}, Target(constant::NetWork::kTCP, tcp));
  auto conn = co_await std::move(dial);
  if (!conn) co_return "dial: " + conn.error().Message();
  const std::string out(3000, 'q');
  auto write = (*conn)->Write(std::as_bytes(std::span(out)));
  if (auto w = co_await std::move(write); !w) co_return "write: " + w.error().Message();
  std::string in(out.size(), '\0');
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
    EXPECT_EQ(Await(w.ex(), Through(h, ln->Addr().Port())), "dial: closed");
  }
  (void)ln->Close();
}

}  // namespace
}  // namespace tarvok::adapter::outbound

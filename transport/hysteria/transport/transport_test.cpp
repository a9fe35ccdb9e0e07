#include "transport/hysteria/transport/transport.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "common/net/tcp.h"
#include "common/net/testing.h"
#include "common/quic/stream.h"
#include "lib/quic/connection_testing.h"

namespace tarvok::transport::hysteria::transport {
namespace {

namespace asio = boost::asio;
using common::net::testing::Await;
using common::net::testing::Worker;

// Port 0 lets the system pick a free port, so a caller that needs the number reads it from
// LocalAddr.
std::shared_ptr<PacketConn> UDP(asio::any_io_executor ex) {
  return common::net::ListenUDP(ex, Address::IP("udp", "127.0.0.1", 0)).value();
}

// Opens a new loopback socket per ListenPacket call, whatever the remote address, and takes the
// host as an IP literal without a lookup.
class LoopbackDialer final : public utils::PacketDialer {
 public:
  explicit LoopbackDialer(asio::any_io_executor ex) : ex_(std::move(ex)) {}
  asio::awaitable<Result<std::shared_ptr<PacketConn>>> ListenPacket(Address) override { co_return UDP(ex_); }
  asio::awaitable<Result<Address>> RemoteAddr(std::string host_port) override {
    auto hp = utils::SplitHostPort(host_port);
    if (!hp) co_return lib::runtime::Fail(hp.error());
    co_return Address::IP("udp", hp->first, hp->second);
  }

 private:
  asio::any_io_executor ex_;
};

asio::awaitable<void> Echo(std::shared_ptr<common::quic::Listener> ln) {
  auto accept = ln->Accept();
  auto c = co_await std::move(accept);
  if (!c) co_return;
  auto next = (*c)->AcceptStream();
  auto s = co_await std::move(next);
  if (!s) co_return;
  std::vector<std::byte> buf(100);
  auto read = (*s)->Read(buf);
  auto n = co_await std::move(read);
  if (!n) co_return;
  auto write = (*s)->Write(std::span(buf).first(*n));
  (void)co_await std::move(write);
  (void)(*s)->CloseWrite();
  // Holds the connection and stream until the client has closed, which it does after reading the
  // reply.
  auto done = (*c)->Done();
  (void)co_await std::move(done);
}

asio::awaitable<std::string> DialAndEcho(std::string protocol, std::string server,
                                         std::shared_ptr<const obfs::Obfuscator> o,
                                         std::shared_ptr<LoopbackDialer> d) {
  auto cfg = std::make_shared<lib::quic::Config>();
  cfg->tls = lib::quic::testing::ClientTLS();
  // The empty port list means no hopping, so the ten-second interval has nothing to act on.
  auto dial = QUICDial(protocol, server, "", cfg, o, std::chrono::seconds(10), d);
  auto c = co_await std::move(dial);
  if (!c) co_return "error: " + c.error().Message();
  auto open = (*c)->OpenStream();
  auto s = co_await std::move(open);
  if (!s) co_return "error: " + s.error().Message();
  const std::string msg = "ping";
  auto write = (*s)->Write(std::as_bytes(std::span(msg)));
  (void)co_await std::move(write);
  std::vector<std::byte> buf(100);
  auto read = (*s)->Read(buf);
  auto n = co_await std::move(read);
  (*c)->Close();
  auto done = (*c)->Done();
  (void)co_await std::move(done);
  // Checked only after the close, so a failed read also shuts the connection down and waits for
  // its end.
  if (!n) co_return "error: " + n.error().Message();
  co_return std::string(reinterpret_cast<const char*>(buf.data()), *n);
}

TEST(QUICDial, OverEachPacketTransport) {
  Worker w;
  auto d = std::make_shared<LoopbackDialer>(w.ex());
  auto xplus = obfs::NewXPlusObfuscator({'o', 'b', 'f', 's'});
  struct Case {
    std::string protocol;
    std::shared_ptr<const obfs::Obfuscator> obfs;
  } cases[] = {{"udp", nullptr}, {"", xplus}, {"wechat-video", nullptr}, {"wechat-video", xplus}};
  for (const auto& c : cases) {
    std::shared_ptr<PacketConn> pc = UDP(w.ex());
    const uint16_t port = pc->LocalAddr().Port();
    if (c.protocol == "wechat-video") {
      pc = conns::NewObfsWeChatUDPConn(pc, c.obfs);
    } else if (c.obfs) {
      pc = std::make_shared<conns::ObfsUDPConn>(pc, c.obfs);
    }
    auto t = common::quic::Transport::Make(pc);
    auto scfg = std::make_shared<lib::quic::Config>();
    scfg->tls = lib::quic::testing::ServerTLS();
    auto ln = t->Listen(scfg).value();
    asio::co_spawn(w.ex(), Echo(ln), asio::detached);
    EXPECT_EQ(Await(w.ex(), DialAndEcho(c.protocol, fmt::format("127.0.0.1:{}", port), c.obfs, d)), "ping")
        << c.protocol << " obfs=" << (c.obfs != nullptr);
    (void)ln->Close();
    (void)t->Close();
    // Let the coroutines see the end before the worker stops.
    for (int i = 0; i < 200 && t->ConnectionCount() > 0; ++i) {
      // At most 200 rounds of 10 ms, so a lingering connection costs two seconds and does not hang
      // the test.
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

TEST(QUICDial, RefusedTransports) {
  Worker w;
  auto d = std::make_shared<LoopbackDialer>(w.ex());
  // Nothing has to listen on port 1, since both dials are expected to fail on the protocol name.
  EXPECT_EQ(Await(w.ex(), DialAndEcho("faketcp", "127.0.0.1:1", nullptr, d)),
            "error: faketcp is not supported on this platform");
  EXPECT_EQ(Await(w.ex(), DialAndEcho("tcp", "127.0.0.1:1", nullptr, d)), "error: unsupported protocol: tcp");
}

}  // namespace
}  // namespace tarvok::transport::hysteria::transport

// Our Hysteria client against the test-only v1 server across a lossy path:
// both ends in a network namespace whose loopback drops one UDP datagram
// in fifty at random (nftables numgen; this kernel has no netem), over
// plain UDP, XPlus, the video-call disguise and port hopping.
#include <gtest/gtest.h>

#include "common/net/testing.h"
#include "common/testutil/bytes.h"
#include "common/testutil/netns.h"
#include "common/testutil/peer.h"
#include "lib/runtime/runtime.h"
#include "transport/hysteria/core/client.h"
#include "transport/hysteria/core/server_testing.h"

namespace tarvok::transport::hysteria::core {
namespace {

namespace asio = boost::asio;
using common::net::testing::Await;
using testing::Echoes;
using testing::V1Server;

// Opens client sockets on the executor it is given, which here belongs to the lossy namespace, so
// the client's traffic crosses the loopback that drops packets.
class Dialer final : public utils::PacketDialer {
 public:
  explicit Dialer(asio::any_io_executor ex) : ex_(std::move(ex)) {}
  asio::awaitable<Result<std::shared_ptr<common::net::PacketConn>>> ListenPacket(Address) override {
    co_return common::net::ListenUDP(ex_, Address::IP("udp", "127.0.0.1", 0)).value();
  }
  asio::awaitable<Result<Address>> RemoteAddr(std::string host_port) override {
    auto hp = utils::SplitHostPort(host_port);
    if (!hp) co_return lib::runtime::Fail(hp.error());
    co_return Address::IP("udp", hp->first, hp->second);
  }

 private:
  asio::any_io_executor ex_;
};

// Sends 16 rounds of 64 KiB, 1 MiB each way, over one stream, where QUIC must repair the losses.
// The UDP part may lose messages, so it only has to succeed once within its tries.
asio::awaitable<std::string> LossyExchange(std::shared_ptr<Client> c, std::shared_ptr<Dialer> d, uint16_t tcp_port,
                                           uint16_t udp_port) {
  auto dial = c->DialTCP("127.0.0.1", tcp_port, d);
  auto conn = co_await std::move(dial);
  if (!conn) co_return "tcp: " + conn.error().Message();
  for (int round = 0; round < 16; ++round) {
    // Each round fills its buffer with its own number, so bytes left over from an earlier round
    // cannot pass for this one.
    Bytes out(65536, static_cast<uint8_t>(round)), in(out.size());
    auto write = (*conn)->Write(std::as_bytes(std::span(out)));
    if (auto w = co_await std::move(write); !w) co_return "write: " + w.error().Message();
    auto read = common::net::ReadFull(**conn, in);
    if (auto r = co_await std::move(read); !r) co_return "read: " + r.error().Message();
    if (in != out) co_return fmt::format("round {} differs", round);
  }
  (void)(*conn)->Close();
  auto dial_udp = c->DialUDP(d);
  auto udp = co_await std::move(dial_udp);
  if (!udp) co_return "udp: " + udp.error().Message();
  const Bytes out(3000, 7);
  // QUIC does not resend datagrams, so losing one fragment loses the whole message. If a message
  // takes three fragments each way, all six arrive with a chance of 0.98^6, about 0.89. At one
  // second a try, 30 tries also stay well inside the caller's 120 second limit.
  for (int attempt = 0; attempt < 30; ++attempt) {
    auto write = (*udp)->WriteTo(out, fmt::format("127.0.0.1:{}", udp_port));
    if (auto w = co_await std::move(write); !w) co_return "udp write: " + w.error().Message();
    (void)(*udp)->SetReadDeadline(common::net::DeadlineClock::now() + std::chrono::seconds(1));
    auto read = (*udp)->ReadFrom();
    auto got = co_await std::move(read);
    if (got && got->first == out) {
      (void)(*udp)->Close();
      co_return "ok";
    }
    // Only a timeout counts as loss; any other error ends the exchange with its text.
    if (!got && !Is(got.error(), lib::runtime::ErrTimeout())) co_return "udp read: " + got.error().Message();
    // A passed read deadline ends the session: open the next one.
    auto again = c->DialUDP(d);
    auto next = co_await std::move(again);
    if (!next) co_return "udp: " + next.error().Message();
    udp = std::move(next);
  }
  co_return "udp: no answer in 30 tries";
}

TEST(HysteriaLossy, SurvivesDropsOverEachTransport) {
  std::string why;
  auto lossy = testing::LossyNamespace::Make("hy1", &why);
  // Without a usable namespace the test is skipped with the reason, not failed.
  if (!lossy) GTEST_SKIP() << why;
  auto& ns = lossy->ns;
  // The executor comes from the namespace object, so lossy has to outlive the servers, dialers and
  // clients that run on it.
  auto ex = lossy->inside->Next();
  auto xplus = obfs::NewXPlusObfuscator({'k'});
  struct Case {
    std::string protocol;
    std::shared_ptr<const obfs::Obfuscator> obfs;
    bool hop;
  } cases[] = {{"udp", nullptr, false}, {"udp", xplus, false}, {"wechat-video", xplus, false}, {"udp", xplus, true}};
  for (const auto& c : cases) {
    std::unique_ptr<Echoes> echo;
    std::unique_ptr<V1Server> server;
    // On Linux a socket belongs to the network namespace of the thread that creates it. The
    // servers are built on the test thread, so they must be built inside Within to be reachable
    // from the client.
    ASSERT_TRUE(ns->Within([&] {
      echo = std::make_unique<Echoes>(ex);
      server = std::make_unique<V1Server>(ex, common::testutil::Str("pw"), c.obfs, c.protocol == "wechat-video");
    }));
    auto d = std::make_shared<Dialer>(ex);
    ClientOptions o;
    o.server = fmt::format("127.0.0.1:{}", server->Port());
    o.protocol = c.protocol;
    o.obfs = c.obfs;
    o.auth = common::testutil::Str("pw");
    auto cfg = std::make_shared<lib::quic::Config>();
    auto tls = lib::quic::testing::ClientTLS();
    tls->next_protos = {"hysteria"};
    cfg->tls = tls;
    cfg->datagrams = true;
    o.quic = cfg;
    o.send_bps = o.recv_bps = 20'000'000;
    o.congestion = congestion::BrutalCongestionFactory();
    if (c.hop) {
      // One port listed twice: hops change the client's socket but not the server's port.
      o.ports = fmt::format("{},{}", server->Port(), server->Port());
      o.hop_interval = std::chrono::milliseconds(300);
    }
    auto client = Client::New(o);
    EXPECT_EQ(Await(ex, LossyExchange(client, d, echo->tcp->Addr().Port(), echo->udp->LocalAddr().Port()),
                    std::chrono::seconds(120)),
              "ok")
        << c.protocol << " obfs=" << (c.obfs != nullptr) << " hop=" << c.hop;
    (void)client->Close();
    // Gives the closing client time to finish while the server and echo still exist; the server
    // then goes before the echo it forwards to.
    std::this_thread::sleep_for(std::chrono::milliseconds(700));
    server.reset();
    echo.reset();
  }
  // A last pause for work still queued on the executor, before lossy is destroyed at the end of
  // the scope.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
}

}  // namespace
}  // namespace tarvok::transport::hysteria::core

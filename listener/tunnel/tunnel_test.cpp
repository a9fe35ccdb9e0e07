/*
 * Sends UDP datagrams of growing size through a forward and checks that each reaches the tunnel
 * whole and in order. SizeTunnel takes the dispatcher's place and records payload sizes under a
 * mutex, since the forward's loop writes them while the test thread polls. The sender runs to its
 * end first; the test then waits for the count.
 */
#include "listener/tunnel/tunnel.h"

#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include "common/net/tcp.h"
#include "lib/runtime/test_util.h"

namespace tarvok::listener::tunnel {
namespace {

namespace asio = boost::asio;

// Keeps the size of every datagram the forward hands over.
class SizeTunnel : public constant::Tunnel {
 public:
  asio::awaitable<void> HandleTCPConn(std::shared_ptr<common::net::Conn> conn,
                                      std::shared_ptr<constant::Metadata>) override {
    (void)conn->Close();
    co_return;
  }
  void HandleUDPPacket(std::shared_ptr<constant::UDPPacket> p,
                       std::shared_ptr<constant::Metadata>) override {
    std::lock_guard lock(mu);
    // The size is read before Drop, which empties the payload.
    sizes.push_back(p->Data().size());
    p->Drop();
  }
  std::shared_ptr<constant::NatTable> NatTable() override { return nullptr; }
  std::vector<size_t> Sizes() {
    std::lock_guard lock(mu);
    return sizes;
  }
  std::mutex mu;
  std::vector<size_t> sizes;
};

TEST(UDPForward, DatagramsUpToTheLargestUDPPayloadArriveWhole) {
  auto t = std::make_shared<SizeTunnel>();
  auto pc = NewUDP("127.0.0.1:0", "10.0.0.53:53", "", t, {});
  ASSERT_TRUE(pc) << pc.error().Message();
  // The forward was bound to port 0, so the port actually chosen is read back from it.
  auto to = lib::netip::MustParseAddrPort((*pc)->Address());
  // 65507 is the IPv4 maximum: 65535 less 20 bytes of IP header and 8 of UDP header.
  const std::vector<size_t> sizes = {1, 16384, 16385, 40000, 65507};
  auto send = [](lib::netip::AddrPort to, std::vector<size_t> sizes) -> asio::awaitable<bool> {
    auto ex = co_await asio::this_coro::executor;
    auto sock = common::net::ListenUDP(ex, common::net::Address::IP("udp", "127.0.0.1", 0));
    if (!sock) co_return false;
    for (size_t n : sizes) {
      std::vector<std::byte> d(n, std::byte{'x'});
      auto write = (*sock)->WriteTo(d, common::net::Address::IP("udp", to));
      if (!co_await std::move(write)) co_return false;
    }
    (void)(*sock)->Close();
    co_return true;
  };
  ASSERT_TRUE(lib::runtime::testing::RunOn(lib::runtime::testing::SharedRuntime().Next(),
                                           send(to, sizes)));
  // Waits at most 500 times 10 ms, about 5 seconds; a lost datagram then fails the comparison
  // below.
  for (int i = 0; i < 500 && t->Sizes().size() < sizes.size(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(t->Sizes(), sizes);
  (void)(*pc)->Close();
}

}  // namespace
}  // namespace tarvok::listener::tunnel

// Test support for the front ends: a dispatcher that records each record
// and dials the destination itself, so tests reach loopback servers without
// the rule engine.
#pragma once

#include <mutex>
#include <vector>

#include <boost/asio/steady_timer.hpp>

#include "common/net/relay.h"
#include "common/net/tcp.h"
#include "constant/dispatch.h"
#include "constant/metadata.h"
#include "lib/runtime/runtime.h"

namespace tarvok::listener::testing {

class DirectTunnel : public constant::Tunnel {
 public:
  boost::asio::awaitable<void> HandleTCPConn(std::shared_ptr<common::net::Conn> conn,
                                             std::shared_ptr<constant::Metadata> m) override {
    Record(m);
    auto ip = m->DstIP;
    if (!ip.IsValid() && m->Host == "localhost") ip = lib::netip::MustParseAddr("127.0.0.1");
    if (!ip.IsValid()) {
      (void)conn->Close();
      co_return;
    }
    auto up = co_await common::net::DialTCP(conn->Executor(),
                                            common::net::Address::IP("tcp", ip, m->DstPort));
    if (!up) {
      (void)conn->Close();
      co_return;
    }
    co_await common::net::Relay(conn, *up);
  }

  void HandleUDPPacket(std::shared_ptr<constant::UDPPacket> packet,
                       std::shared_ptr<constant::Metadata> m) override {
    Record(m);
    auto ex = lib::runtime::Runtime::Default().Next();
    lib::runtime::Spawn(ex, Exchange(ex, packet, m));
  }

  std::shared_ptr<constant::NatTable> NatTable() override { return nullptr; }

  std::vector<std::shared_ptr<constant::Metadata>> Records() {
    std::lock_guard lock(mu_);
    return records_;
  }
  size_t Count() {
    std::lock_guard lock(mu_);
    return records_.size();
  }

 private:
  void Record(const std::shared_ptr<constant::Metadata>& m) {
    std::lock_guard lock(mu_);
    records_.push_back(m->Clone());
  }

  // One request, one answer: enough for DNS.
  static boost::asio::awaitable<void> Exchange(boost::asio::any_io_executor ex,
                                               std::shared_ptr<constant::UDPPacket> packet,
                                               std::shared_ptr<constant::Metadata> m) {
    auto pc = common::net::ListenUDP(
        ex, common::net::Address::IP("udp", lib::netip::MustParseAddr("127.0.0.1"), 0));
    if (!pc) co_return;
    auto dst = common::net::Address::IP("udp", m->DstIP, m->DstPort);
    auto data = packet->Data();
    std::vector<std::byte> copy(data.begin(), data.end());
    packet->Drop();
    (void)co_await (*pc)->WriteTo(copy, dst);
    (void)(*pc)->SetReadDeadline(common::net::DeadlineClock::now() + std::chrono::seconds(5));
    std::vector<std::byte> buf(65536);
    auto r = co_await (*pc)->ReadFrom(buf);
    if (r) (void)co_await packet->WriteBack(std::span(buf).first(r->size), r->from);
    (void)(*pc)->Close();
  }

  std::mutex mu_;
  std::vector<std::shared_ptr<constant::Metadata>> records_;
};

}  // namespace tarvok::listener::testing

// Test support for the front ends: a dispatcher that records each record
// and dials the destination itself, so tests reach loopback servers without
// the rule engine.
#pragma once

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/steady_timer.hpp>

#include "common/net/relay.h"
#include "common/net/tcp.h"
#include "constant/dispatch.h"
#include "constant/metadata.h"
#include "lib/runtime/runtime.h"

namespace tarvok::listener::testing {

// TCP is handled inside the caller's coroutine until the relay ends; UDP is handed to a coroutine
// of its own. mu_ guards records_ because tests read it from their own thread while runtime
// threads append to it.
class DirectTunnel : public constant::Tunnel {
 public:
  // The record is taken before anything can fail, so a destination that cannot be dialled still
  // shows up in Records. Of host names without a DstIP, just "localhost" is turned into an address
  // here; another name gets its connection closed.
  boost::asio::awaitable<void> HandleTCPConn(std::shared_ptr<common::net::Conn> conn,
                                             std::shared_ptr<constant::Metadata> m) override {
    Record(m);
    // The fallback address goes into this local copy, so m keeps its invalid DstIP.
    auto ip = m->DstIP;
    if (!ip.IsValid() && m->Host == "localhost") ip = lib::netip::MustParseAddr("127.0.0.1");
    if (!ip.IsValid()) {
      (void)conn->Close();
      co_return;
    }
    auto dialing =
        common::net::DialTCP(conn->Executor(), common::net::Address::IP("tcp", ip, m->DstPort));
    auto up = co_await std::move(dialing);
    if (!up) {
      (void)conn->Close();
      co_return;
    }
    // Awaiting the relay keeps both connections in this coroutine's frame for as long as bytes
    // flow.
    auto relay = common::net::Relay(conn, *up);
    co_await std::move(relay);
  }

  // Returns at once: the exchange runs on a runtime executor, and the shared pointers passed by
  // value keep packet and m alive until it ends.
  void HandleUDPPacket(std::shared_ptr<constant::UDPPacket> packet,
                       std::shared_ptr<constant::Metadata> m) override {
    Record(m);
    auto ex = lib::runtime::Runtime::Default().Next();
    lib::runtime::Spawn(ex, Exchange(ex, packet, m));
  }

  // There is no session table: each packet gets a fresh socket in Exchange, so two packets of one
  // session leave from separate sockets.
  std::shared_ptr<constant::NatTable> NatTable() override { return nullptr; }

  // Returns a copy of the list made under the lock; the entries themselves are the shared clones.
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
    // A clone is stored, so what a caller later changes in m does not reach the record.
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
    // The bytes are copied before Drop gives up the packet's data. The packet object is still used
    // afterwards, for WriteBack.
    std::vector<std::byte> copy(data.begin(), data.end());
    packet->Drop();
    auto sending = (*pc)->WriteTo(copy, dst);
    (void)co_await std::move(sending);
    (void)(*pc)->SetReadDeadline(common::net::DeadlineClock::now() + std::chrono::seconds(5));
    // Large enough for the biggest UDP payload, so no answer is cut short.
    std::vector<std::byte> buf(65536);
    auto receiving = (*pc)->ReadFrom(buf);
    auto r = co_await std::move(receiving);
    // When five seconds pass without an answer the read fails, and the socket is closed with
    // nothing written back.
    if (r) {
      // The reply carries the address it really came from, not the one that was asked for.
      auto replying = packet->WriteBack(std::span(buf).first(r->size), r->from);
      (void)co_await std::move(replying);
    }

    (void)(*pc)->Close();
  }

  std::mutex mu_;
  std::vector<std::shared_ptr<constant::Metadata>> records_;
};

// A DirectTunnel for peers that name IP destinations by text, as Trojan's
// and VMess's clients may: the engine's dispatcher resolves such names,
// this one reads the literal.
class LiteralTunnel final : public DirectTunnel {
 public:
  boost::asio::awaitable<void> HandleTCPConn(std::shared_ptr<common::net::Conn> conn,
                                             std::shared_ptr<constant::Metadata> m) override {
    // Must come before the base call, which both records and dials what m holds at that point.
    Literal(*m);
    auto handling = DirectTunnel::HandleTCPConn(std::move(conn), std::move(m));
    co_await std::move(handling);
  }
  void HandleUDPPacket(std::shared_ptr<constant::UDPPacket> packet,
                       std::shared_ptr<constant::Metadata> m) override {
    Literal(*m);
    DirectTunnel::HandleUDPPacket(std::move(packet), std::move(m));
  }

 private:
  static void Literal(constant::Metadata& m) {
    if (auto ip = lib::netip::ParseAddr(m.Host); ip && !m.DstIP.IsValid()) m.DstIP = *ip;
  }
};

// Records each record and sends every connection, whatever its
// destination, to 127.0.0.1:port: tests see where a client wanted to go
// without any traffic leaving the loopback.
class FixedOriginTunnel : public constant::Tunnel {
 public:
  explicit FixedOriginTunnel(uint16_t port) : port_(port) {}

  boost::asio::awaitable<void> HandleTCPConn(std::shared_ptr<common::net::Conn> conn,
                                             std::shared_ptr<constant::Metadata> m) override {
    {
      // The inner block releases the mutex before the first co_await, so it is not held while the
      // coroutine is suspended and possibly resumed on another thread.
      std::lock_guard lock(mu_);
      records_.push_back(m->Clone());
    }
    auto dial = common::net::DialTCP(conn->Executor(),
                                     common::net::Address::IP("tcp", "127.0.0.1", port_));
    auto up = co_await std::move(dial);
    if (!up) {
      (void)conn->Close();
      co_return;
    }
    auto relay = common::net::Relay(conn, *up);
    co_await std::move(relay);
  }
  // UDP is dropped and not recorded, so Records shows TCP connections alone.
  void HandleUDPPacket(std::shared_ptr<constant::UDPPacket> packet,
                       std::shared_ptr<constant::Metadata>) override {
    packet->Drop();
  }
  std::shared_ptr<constant::NatTable> NatTable() override { return nullptr; }

  std::vector<std::shared_ptr<constant::Metadata>> Records() {
    std::lock_guard lock(mu_);
    return records_;
  }

 private:
  uint16_t port_;
  std::mutex mu_;
  std::vector<std::shared_ptr<constant::Metadata>> records_;
};

// A loopback HTTP origin that answers every request with "hello", keeping
// the connection alive. Close waits for its accept loop to end.
class HelloOrigin {
 public:
  HelloOrigin() {
    auto ex = lib::runtime::Runtime::Default().Next();
    listener_ = *common::net::ListenTCP(ex, common::net::Address::IP("tcp", "127.0.0.1", 0));
    // Loop gets shared pointers instead of this, so it stays valid even if it outlives the object.
    lib::runtime::Spawn(ex, Loop(listener_, ended_));
  }
  ~HelloOrigin() {
    (void)listener_->Close();
    // Waits at most 500 times 10 ms, five seconds, and then goes on regardless. Connections
    // already being served are not waited for.
    for (int i = 0; i < 500 && !ended_->load(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  uint16_t Port() const { return listener_->Addr().Port(); }

 private:
  static boost::asio::awaitable<void> Serve(std::shared_ptr<common::net::Conn> conn) {
    std::string buf;
    char tmp[4096];
    for (;;) {
      // Bodies are not parsed, so requests are expected to consist of a head alone.
      auto end = buf.find("\r\n\r\n");
      if (end == std::string::npos) {
        auto read = conn->Read(std::as_writable_bytes(std::span(tmp)));
        auto n = co_await std::move(read);
        if (!n) break;
        buf.append(tmp, *n);
        continue;
      }
      // Removes one head and keeps what follows it, so pipelined requests are answered one by one
      // without another read.
      buf.erase(0, end + 4);
      static const std::string kResp = "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello";
      auto write = conn->Write(std::as_bytes(std::span(kResp)));
      if (!co_await std::move(write)) break;
    }
    (void)conn->Close();
  }
  static boost::asio::awaitable<void> Loop(std::shared_ptr<common::net::Listener> l,
                                           std::shared_ptr<std::atomic<bool>> ended) {
    for (;;) {
      auto accept = l->Accept();
      auto c = co_await std::move(accept);
      // Closing the listener makes Accept fail, which is how the loop ends.
      if (!c) break;
      lib::runtime::Spawn((*c)->Executor(), Serve(*c));
    }
    // Set last, since the destructor takes it as the sign that the loop is done with the listener.
    ended->store(true);
  }

  std::shared_ptr<common::net::Listener> listener_;
  std::shared_ptr<std::atomic<bool>> ended_ = std::make_shared<std::atomic<bool>>(false);
};

}  // namespace tarvok::listener::testing

// Test support for the outbounds: the record of a flow to a loopback
// address, and round trips through an outbound to an echo origin (see
// common/net/testing.h) that answer "ok" or say what went wrong.
//
//   auto origin = *net::ListenTCP(w.ex(), Address::IP("tcp", "127.0.0.1", 0));
//   lib::runtime::Spawn(w.ex(), net::testing::EchoAccepted(origin));
//   EXPECT_EQ(Await(w.ex(), testing::Stream(adapter, origin->Addr())), "ok");
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "common/net/conn.h"
#include "common/net/testing.h"
#include "constant/metadata.h"
#include "constant/outbound.h"

namespace tarvok::adapter::outbound::testing {

// A flow of network n to a's IP and port.
inline std::shared_ptr<constant::Metadata> To(const common::net::Address& a, constant::NetWork n) {
  auto m = std::make_shared<constant::Metadata>();
  m->NetWork = n;
  m->DstIP = a.AddrPort().Addr();
  m->DstPort = a.Port();
  return m;
}

// Dials origin (a TCP echo) through adapter, writes size bytes of a
// repeating alphabet and reads them back: "ok", "mismatch", or the error.
inline boost::asio::awaitable<std::string> Stream(std::shared_ptr<constant::ProxyAdapter> adapter,
                                                  common::net::Address origin, size_t size = 100000) {
  auto dialing = adapter->DialContext({}, To(origin, constant::NetWork::kTCP));
  auto c = co_await std::move(dialing);
  if (!c) co_return c.error().Message();
  std::string msg(size, 'x');
  for (size_t i = 0; i < msg.size(); ++i) msg[i] = char('a' + i % 26);
  auto writing = (*c)->Write(std::as_bytes(std::span(msg)));
  if (auto w = co_await std::move(writing); !w) co_return w.error().Message();
  std::string got;
  std::vector<std::byte> buf(16384);
  (void)(*c)->SetReadDeadline(common::net::DeadlineClock::now() + std::chrono::seconds(20));
  while (got.size() < msg.size()) {
    auto reading = (*c)->Read(buf);
    auto n = co_await std::move(reading);
    if (!n) co_return "read: " + n.error().Message();
    got.append(reinterpret_cast<const char*>(buf.data()), *n);
  }
  (void)(*c)->Close();
  co_return got == msg ? "ok" : "mismatch";
}

// Sends payload to target (a UDP echo) through adapter and returns the
// reply's text; "from <address>" when the reply names another source, the
// error, or "no answer" after attempts tries of wait each (UDP may lose a
// datagram even on loopback, so peer tests allow a few).
inline boost::asio::awaitable<std::string> Datagram(std::shared_ptr<constant::ProxyAdapter> adapter,
                                                    common::net::Address target, std::string payload,
                                                    int attempts = 5,
                                                    std::chrono::seconds wait = std::chrono::seconds(4)) {
  auto listening = adapter->ListenPacketContext({}, To(target, constant::NetWork::kUDP));
  auto pc = co_await std::move(listening);
  if (!pc) co_return pc.error().Message();
  std::vector<std::byte> buf(2048);
  for (int attempt = 0; attempt < attempts; ++attempt) {
    auto writing = (*pc)->WriteTo(std::as_bytes(std::span(payload)), target);
    if (auto w = co_await std::move(writing); !w) co_return w.error().Message();
    (void)(*pc)->SetReadDeadline(common::net::DeadlineClock::now() + wait);
    auto reading = (*pc)->ReadFrom(buf);
    auto got = co_await std::move(reading);
    if (!got) continue;
    (void)(*pc)->Close();
    if (got->from.String() != target.String()) co_return "from " + got->from.String();
    co_return std::string(reinterpret_cast<const char*>(buf.data()), got->size);
  }
  (void)(*pc)->Close();
  co_return "no answer";
}

// The first TLS record a dial to ln sends (header included), read by the
// one connection it accepts, which it then closes; empty when none came.
inline boost::asio::awaitable<std::vector<uint8_t>> FirstRecord(
    std::shared_ptr<common::net::Listener> ln) {
  auto accept = ln->Accept();
  auto c = co_await std::move(accept);
  if (!c) co_return std::vector<uint8_t>{};
  auto reading_head = common::net::testing::ReadN(*c, 5);
  auto head = co_await std::move(reading_head);
  std::vector<uint8_t> rec(head.begin(), head.end());
  if (head.size() == 5) {
    auto reading_body = common::net::testing::ReadN(*c, (size_t(uint8_t(head[3])) << 8) | uint8_t(head[4]));
    auto body = co_await std::move(reading_body);
    rec.insert(rec.end(), body.begin(), body.end());
  }
  (void)(*c)->Close();
  co_return rec;
}

// One stream dial through adapter to origin.test:80: "" when it connected
// (the connection is closed again), else the error's text.
inline boost::asio::awaitable<std::string> DialError(std::shared_ptr<constant::ProxyAdapter> adapter) {
  auto m = std::make_shared<constant::Metadata>();
  m->NetWork = constant::NetWork::kTCP;
  m->Host = "origin.test";
  m->DstPort = 80;
  auto dial = adapter->DialContext({}, m);
  auto c = co_await std::move(dial);
  if (c) {
    (void)(*c)->Close();
    co_return "";
  }
  co_return c.error().Message();
}

}  // namespace tarvok::adapter::outbound::testing

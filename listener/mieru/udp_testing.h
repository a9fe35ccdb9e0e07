// Test support for the UDP underlay: our transport client on it (the
// client adapter speaks TCP only) and exchanges through it.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "common/net/conn.h"
#include "common/net/tcp.h"
#include "transport/mieru/mieru.h"
#include "transport/socks5/addr.h"

namespace tarvok::listener::mieru::fixture {

namespace asio = boost::asio;
namespace net = common::net;
namespace tm = transport::mieru;

// Port 0 asks the system for a free port when the address is used for binding.
inline net::Address Loopback(uint16_t port) { return net::Address::IP("udp", "127.0.0.1", port); }

// Returns a started client. The user name is fixed, so the server under test must have a user
// "alice"; the password, level and mode are the caller's. Failures are recorded with EXPECT, since
// gtest's ASSERT needs a function returning void.
inline std::shared_ptr<tm::Client> NewUdpClient(asio::any_io_executor ex, uint16_t relay, std::string password,
                                      tm::Multiplexing level, tm::HandshakeMode mode) {
  auto c = std::make_shared<tm::Client>();
  tm::ClientConfig config;
  config.Username = "alice";
  config.Password = std::move(password);
  config.Host = "127.0.0.1";
  config.Port = relay;
  config.Level = level;
  config.Mode = mode;
  config.UDP = true;
  // Opens a local socket on a free port and pairs it with the relay's address as the peer to send
  // to. The coroutine reads ex and relay from the lambda object, which must therefore outlive the
  // call.
  config.ListenPacket = [ex, relay](std::string) -> asio::awaitable<
      Result<std::pair<std::shared_ptr<net::PacketConn>, net::Address>>> {
    auto pc = net::ListenUDP(ex, Loopback(0));
    if (!pc) co_return Fail(pc.error());
    co_return std::pair{std::move(*pc), Loopback(relay)};
  };
  EXPECT_TRUE(c->Store(std::move(config)));
  EXPECT_TRUE(c->Start());
  return c;
}

// Writes in pieces of the given sizes while reading the echo back.
inline asio::awaitable<std::string> Stream(std::shared_ptr<tm::Client> c, uint16_t echo,
                                    std::vector<size_t> pieces) {
  // The result is "ok", "mismatch", or the failed step with its error, so a test's output tells
  // where the exchange broke.
  auto dialing = c->Dial(tm::kCommandConnect, transport::socks5::ParseAddr("127.0.0.1:" + std::to_string(echo)));
  auto conn = co_await std::move(dialing);
  if (!conn) co_return "dial: " + conn.error().Message();
  std::vector<std::byte> sent;
  for (size_t i = 0; i < pieces.size(); ++i) {
    std::vector<std::byte> piece(pieces[i]);
    // The value depends on the position and the piece: piece 0 starts 0, 7, 14 and piece 1 starts
    // 1, 8, 15, with the cast keeping the low eight bits. Shifted or swapped pieces therefore show
    // up in the comparison.
    for (size_t j = 0; j < piece.size(); ++j) piece[j] = std::byte(static_cast<uint8_t>(j * 7 + i));
    auto writing = (*conn)->Write(piece);
    auto w = co_await std::move(writing);
    if (!w) co_return "write: " + w.error().Message();
    sent.insert(sent.end(), piece.begin(), piece.end());
  }
  // Reading begins once the last piece is written, so the echo of earlier pieces waits in the path
  // until then. Pieces of 1, 1280 and 300000 bytes are read back as a single run of 301281,
  // without regard to piece boundaries.
  std::vector<std::byte> got(sent.size());
  auto reading = net::ReadFull(**conn, got);
  auto r = co_await std::move(reading);
  (void)(*conn)->Close();
  // Checked after the close, so the stream is closed whether or not the read succeeded.
  if (!r) co_return "read: " + r.error().Message();
  co_return got == sent ? "ok" : "mismatch";
}

// Sends one datagram through a fresh association and returns the payload of the first answer, or a
// text naming the step that failed.
inline asio::awaitable<std::string> Datagram(std::shared_ptr<tm::Client> c, uint16_t echo, std::string text) {
  const auto to = Loopback(echo);
  auto dialing = c->Dial(tm::kCommandUDPAssociate, transport::socks5::ParseAddrToSocksAddr(to));
  auto conn = co_await std::move(dialing);
  if (!conn) co_return "dial: " + conn.error().Message();
  // The association takes over the dialed stream, so from here on closing pc is what ends it.
  auto pc = tm::NewUDPAssociate(std::move(*conn));
  auto writing = pc->WriteTo(std::as_bytes(std::span(text)), to);
  auto w = co_await std::move(writing);
  if (!w) co_return "write: " + w.error().Message();
  std::vector<std::byte> buf(2048);
  auto reading = pc->ReadFrom(buf);
  auto r = co_await std::move(reading);
  (void)pc->Close();
  if (!r) co_return "read: " + r.error().Message();
  // The answer must carry the origin's port as its source; a reply labelled with, say, the relay's
  // port is reported instead of its payload.
  if (r->from.Port() != echo) co_return "wrong source";
  co_return std::string(reinterpret_cast<const char*>(buf.data()), r->size);
}

}  // namespace tarvok::listener::mieru::fixture

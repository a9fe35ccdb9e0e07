// A server's reading of a client's first flight (salt, sealed header, the
// destination address and the first payload) as a scripted-bytes table:
// the flight is recorded from our own client, then served to the server
// side in every split the network may make, cut at every byte, and
// tampered with.
#include <gtest/gtest.h>

#include "common/net/testing.h"
#include "lib/runtime/test_util.h"
#include "transport/shadowsocks/core/cipher.h"
#include "transport/shadowsocks/ss2022/conn.h"
#include "transport/socks5/socks5.h"

namespace tarvok::transport::shadowsocks {
namespace {

namespace asio = boost::asio;
namespace net = common::net;
using net::testing::ScriptConn;

constexpr std::string_view kPayload = "GET / HTTP/1.1\r\n\r\n";

// One scheme: how a client sends its flight and how a server reads it.
struct Scheme {
  const char* name;
  std::function<std::shared_ptr<net::Conn>(std::shared_ptr<net::Conn>)> client;
  std::function<std::shared_ptr<net::Conn>(std::shared_ptr<net::Conn>)> server;
};

const std::vector<uint8_t> kDest = {3, 6, 'a', '.', 't', 'e', 's', 't', 0x01, 0xbb};  // a.test:443

std::vector<Scheme> Schemes() {
  std::vector<Scheme> out;
  for (const char* method : {"AES-128-GCM", "CHACHA20-IETF-POLY1305", "AES-256-CFB"}) {
    auto cipher = *core::PickCipher(method, {}, "secret");
    out.push_back({method,
                   [cipher](std::shared_ptr<net::Conn> c) { return cipher->StreamConn(std::move(c)); },
                   [cipher](std::shared_ptr<net::Conn> c) { return cipher->StreamConn(std::move(c)); }});
  }
  auto m = *ss2022::Method::New("2022-blake3-aes-128-gcm", "AAECAwQFBgcICQoLDA0ODw==");
  ss2022::Clock clock = [] { return std::chrono::system_clock::time_point(std::chrono::seconds(1700000000)); };
  out.push_back({"2022-blake3-aes-128-gcm",
                 [m, clock](std::shared_ptr<net::Conn> c) {
                   return ss2022::NewClientConn(std::move(c), m, kDest, clock);
                 },
                 [m, clock](std::shared_ptr<net::Conn> c) {
                   // A fresh salt memory each time: the table replays one flight.
                   auto config = std::make_shared<ss2022::ServerConfig>();
                   config->method = m;
                   config->clock = clock;
                   return ss2022::NewServerConn(std::move(c), config);
                 }});
  return out;
}

// Our client's flight: the address and the payload in one write, as the
// outbound sends them (the 2022 client puts the address in its header).
std::string Flight(const Scheme& s, bool address_in_data) {
  auto wire = std::make_shared<ScriptConn>(std::vector<std::string>{});
  auto client = s.client(wire);
  std::string data(kPayload);
  if (address_in_data) data.insert(0, std::string(kDest.begin(), kDest.end()));
  auto writing = client->Write(std::as_bytes(std::span(data)));
  auto wrote = lib::runtime::testing::RunOn(lib::runtime::testing::SharedRuntime().Next(), std::move(writing));
  EXPECT_TRUE(wrote);
  return wire->written;
}

struct Read {
  Result<std::string> target;
  std::string rest;  // the payload that followed, when the address came
};

Read ReadFlight(const Scheme& s, std::vector<std::string> chunks) {
  auto wrapped = s.server(std::make_shared<ScriptConn>(std::move(chunks)));
  auto task = [](std::shared_ptr<net::Conn> c) -> asio::awaitable<Read> {
    auto reading = socks5::ReadOwnedAddr(c);
    auto addr = co_await std::move(reading);
    if (!addr) co_return Read{Fail(addr.error()), ""};
    auto rest = net::testing::ReadN(c, kPayload.size());
    std::string payload = co_await std::move(rest);
    co_return Read{addr->String(), std::move(payload)};
  }(wrapped);
  return lib::runtime::testing::RunOn(lib::runtime::testing::SharedRuntime().Next(), std::move(task));
}

TEST(ShadowsocksFirstFlight, EverySplitGivesTheAddressAndThePayload) {
  for (const Scheme& s : Schemes()) {
    const bool classic = std::string_view(s.name).substr(0, 4) != "2022";
    const std::string flight = Flight(s, classic);
    for (auto& pieces : net::testing::Splits(flight)) {
      SCOPED_TRACE(std::string(s.name) + ", " + std::to_string(pieces.size()) + " pieces");
      Read got = ReadFlight(s, std::move(pieces));
      ASSERT_TRUE(got.target) << got.target.error().Message();
      EXPECT_EQ(*got.target, "a.test:443");
      EXPECT_EQ(got.rest, kPayload);
    }
  }
}

// A flight cut at any byte before its address is complete is an unexpected
// end; nothing at all, or a salt (an IV) alone, is a stream that carried
// nothing and ends cleanly.
TEST(ShadowsocksFirstFlight, EveryCutBeforeTheAddressIsUnexpected) {
  for (const Scheme& s : Schemes()) {
    const bool classic = std::string_view(s.name).substr(0, 4) != "2022";
    const bool stream_cipher = std::string_view(s.name) == "AES-256-CFB";
    const std::string flight = Flight(s, classic);
    // A stream cipher delivers plaintext byte by byte: its address ends
    // kDest.size() bytes after the IV (16 bytes). The sealed schemes hand
    // nothing out before the chunk that holds the address is whole.
    const size_t cut_end = stream_cipher ? 16 + kDest.size() : flight.size();
    const size_t salt = s.name == std::string_view("CHACHA20-IETF-POLY1305") ? 32 : 16;
    for (size_t sent = 0; sent < cut_end; ++sent) {
      SCOPED_TRACE(std::string(s.name) + ", " + std::to_string(sent) + " bytes");
      std::vector<std::string> chunks;
      if (sent > 0) chunks.push_back(flight.substr(0, sent));
      Read got = ReadFlight(s, std::move(chunks));
      ASSERT_FALSE(got.target);
      const bool clean = sent == 0 || (classic && sent == salt);
      EXPECT_TRUE(Is(got.target.error(), clean ? lib::runtime::ErrEOF() : lib::runtime::ErrUnexpectedEOF()))
          << got.target.error().Message();
    }
  }
}

// Tampered bytes fail a check of the server's, never look like an end of
// the stream (the listener drains such a peer instead of closing at once).
TEST(ShadowsocksFirstFlight, GarbageFailsACheck) {
  for (const Scheme& s : Schemes()) {
    if (std::string_view(s.name) == "AES-256-CFB") continue;  // no integrity to fail
    const bool classic = std::string_view(s.name).substr(0, 4) != "2022";
    std::string flight = Flight(s, classic);
    for (size_t at : {size_t{0}, size_t{20}, flight.size() - 1}) {
      SCOPED_TRACE(std::string(s.name) + ", byte " + std::to_string(at));
      std::string bad = flight;
      bad[at] = static_cast<char>(bad[at] ^ 0x40);
      Read got = ReadFlight(s, {bad});
      ASSERT_FALSE(got.target);
      EXPECT_FALSE(Is(got.target.error(), lib::runtime::ErrEOF()));
      EXPECT_FALSE(Is(got.target.error(), lib::runtime::ErrUnexpectedEOF()));
    }
  }
  // A sealed address of an unknown type.
  auto cipher = *core::PickCipher("AES-128-GCM", {}, "secret");
  Scheme s{"AES-128-GCM",
           [cipher](std::shared_ptr<net::Conn> c) { return cipher->StreamConn(std::move(c)); },
           [cipher](std::shared_ptr<net::Conn> c) { return cipher->StreamConn(std::move(c)); }};
  auto wire = std::make_shared<ScriptConn>(std::vector<std::string>{});
  const std::string data = "\x05garbage";
  auto client = s.client(wire);
  auto writing = client->Write(std::as_bytes(std::span(data)));
  ASSERT_TRUE(lib::runtime::testing::RunOn(lib::runtime::testing::SharedRuntime().Next(), std::move(writing)));
  Read got = ReadFlight(s, {wire->written});
  ASSERT_FALSE(got.target);
  EXPECT_TRUE(Is(got.target.error(), socks5::ErrAddressNotSupported())) << got.target.error().Message();
}

}  // namespace
}  // namespace tarvok::transport::shadowsocks

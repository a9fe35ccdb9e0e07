// core's "snell" proxies, versions 1 to 3, against a scripted Snell server
// in this process (our AEAD chunk layer, its own request parsing): curl
// and echoes on chunk boundaries through a mixed port bound to each proxy,
// version 2 reusing its connections, and kdig over UDP through version 3.
#include <atomic>
#include <memory>
#include <thread>

#include <gtest/gtest.h>

#include "common/net/tcp.h"
#include "common/net/testing.h"
#include "lib/runtime/runtime.h"
#include "lib/runtime/sync.h"
#include "tests/engine_testing.h"
#include "transport/shadowsocks/core/cipher.h"
#include "transport/snell/snell.h"

namespace tarvok::tests {
namespace {

namespace asio = boost::asio;
namespace net = common::net;
namespace core = transport::shadowsocks::core;
namespace snell = transport::snell;
using lib::runtime::Result;
using lib::runtime::Status;

// The bytes are taken by value so that they live in the coroutine frame while Write is suspended
// on a span over them. Serve also passes an empty vector, as its last write for a version 2 use.
asio::awaitable<Status> Send(std::shared_ptr<net::Conn> c, std::vector<uint8_t> data) {
  auto writing = c->Write(std::as_bytes(std::span(data)));
  auto sent = co_await std::move(writing);
  if (!sent) co_return lib::runtime::Fail(sent.error());
  co_return Status();
}

// Gives exactly n bytes or an error, never a short buffer, so callers may index the result up to n
// - 1 without another check.
asio::awaitable<Result<std::vector<uint8_t>>> ReadN(std::shared_ptr<net::Conn> c, size_t n) {
  std::vector<uint8_t> buf(n);
  auto reading = net::ReadFull(*c, std::span(buf));
  if (auto st = co_await std::move(reading); !st) co_return lib::runtime::Fail(st.error());
  co_return buf;
}

// Only loopback destinations, by name or IPv4 address.
class SnellServer {
 public:
  SnellServer(int version, std::string psk) : version_(version), psk_(std::move(psk)) {
    // Port 0 lets the system pick a free port; port() reads it back for the proxy's configuration.
    // The listener must be set before Accept is spawned, which uses it at once.
    ln_ = *net::ListenTCP(w_.ex(), net::Address::IP("tcp", "127.0.0.1", 0));
    lib::runtime::Spawn(w_.ex(), Accept());
  }
  ~SnellServer() { (void)ln_->Close(); }
  uint16_t port() const { return ln_->Addr().Port(); }
  int connections() const { return connections_; }

 private:
  asio::awaitable<void> Accept() {
    for (;;) {
      auto accepting = ln_->Accept();
      auto c = co_await std::move(accepting);
      // A failed accept, such as after the destructor has closed the listener, ends the loop.
      if (!c) co_return;
      // Counts accepted connections, not streams, so a version 2 connection that serves several
      // uses still adds one.
      ++connections_;
      // Only version 1 uses ChaCha20-Poly1305 here; 2 and 3 share AES-128-GCM. With kMarker a zero
      // chunk comes out of Read as ErrZeroChunk, which Up needs to tell the end of a use from a
      // broken connection.
      auto method = version_ == 1 ? snell::NewChacha20Poly1305(psk_) : snell::NewAES128GCM(psk_);
      lib::runtime::Spawn(w_.ex(), Serve(core::NewAeadConn(*c, method, nullptr, core::ZeroChunk::kMarker)));
    }
  }

  // One use after another (a version 2 connection ends each with a zero
  // chunk both ways).
  asio::awaitable<void> Serve(std::shared_ptr<net::Conn> s) {
    for (;;) {
      // The fixed head is a byte that must be 1, the command, and the length of an id. On a reused
      // connection this read also waits for the next use, and fails when the client closes
      // instead.
      auto reading = ReadN(s, 3);
      auto head = co_await std::move(reading);
      if (!head || (*head)[0] != 1) break;
      const uint8_t cmd = (*head)[1];
      // The id is not checked, but its bytes have to be consumed or the address would be read from
      // the wrong place.
      if ((*head)[2] > 0) {
        auto skipping = ReadN(s, (*head)[2]);
        if (auto id = co_await std::move(skipping); !id) break;
      }
      if (cmd == snell::kCommandUDP) {
        auto udp = Datagrams(s);
        co_await std::move(udp);
        break;
      }
      auto reading_len = ReadN(s, 1);
      auto len = co_await std::move(reading_len);
      if (!len) break;
      auto reading_host = ReadN(s, (*len)[0] + 2);
      auto host = co_await std::move(reading_host);
      if (!host) break;
      const uint16_t port = uint16_t(((*host)[(*len)[0]] << 8) | (*host)[(*len)[0] + 1]);
      auto dialing = net::DialTCP(w_.ex(), net::Address::IP("tcp", "127.0.0.1", port));
      auto target = co_await std::move(dialing);
      if (!target) break;
      // Sent before Down starts, so the reply byte comes ahead of the target's data.
      auto replying = Send(s, {snell::kReplyTunnel});
      if (auto st = co_await std::move(replying); !st) break;
      lib::runtime::Event done;
      lib::runtime::Spawn(w_.ex(), Down(*target, s, done));
      auto relaying = Up(s, *target);
      const bool use_ended = co_await std::move(relaying);
      (void)(*target)->Close();
      // Down still writes to s until it sets the event. Closing the target ends its pending read;
      // without this wait its data could follow the closing zero chunk or run into the next use.
      auto waiting = done.Wait();
      (void)co_await std::move(waiting);
      // Only a version 2 connect that ended with the client's zero chunk leaves the connection at
      // a known place for another request.
      if (!use_ended || cmd != snell::kCommandConnectV2) break;
      // The empty write puts out the server's own zero chunk, the other half of ending the use.
      auto ending = Send(s, {});
      if (auto st = co_await std::move(ending); !st) break;
    }
    (void)s->Close();
  }

  // Client to target until the end of the use (true: a zero chunk).
  static asio::awaitable<bool> Up(std::shared_ptr<net::Conn> s, std::shared_ptr<net::Conn> target) {
    std::vector<std::byte> buf(65536);
    for (;;) {
      auto reading = s->Read(buf);
      auto n = co_await std::move(reading);
      // Any other error, a plain close included, gives false and makes Serve close the connection
      // instead of waiting for another request.
      if (!n) co_return Is(n.error(), core::ErrZeroChunk());
      auto writing = target->Write(std::span(buf).first(*n));
      if (auto sent = co_await std::move(writing); !sent) co_return false;
    }
  }

  static asio::awaitable<void> Down(std::shared_ptr<net::Conn> target, std::shared_ptr<net::Conn> s,
                                    lib::runtime::Event done) {
    std::vector<std::byte> buf(16384);
    for (;;) {
      auto reading = target->Read(buf);
      auto n = co_await std::move(reading);
      if (!n) break;
      auto writing = s->Write(std::span(buf).first(*n));
      if (auto sent = co_await std::move(writing); !sent) break;
    }
    // Reached from both breaks, a finished target as well as a failed write, because Serve waits
    // for the event in either case.
    done.Set();
  }

  // Version 3's datagrams: each chunk one packet, "1, address, payload"
  // up, "4, IPv4, port, payload" down.
  asio::awaitable<void> Datagrams(std::shared_ptr<net::Conn> s) {
    auto replying = Send(s, {snell::kReplyTunnel});
    if (auto st = co_await std::move(replying); !st) co_return;
    auto pc = *net::ListenUDP(w_.ex(), net::Address::IP("udp", "127.0.0.1", 0));
    // The lambda captures nothing and gets pc and s as parameters: those are kept in the coroutine
    // frame, while captures would die with the temporary lambda at the end of this statement.
    lib::runtime::Spawn(w_.ex(), [](std::shared_ptr<net::PacketConn> pc,
                                    std::shared_ptr<net::Conn> s) -> asio::awaitable<void> {
      std::vector<std::byte> buf(16384);
      for (;;) {
        auto reading = pc->ReadFrom(buf);
        auto got = co_await std::move(reading);
        // Closing pc after the loop below is what normally ends this coroutine.
        if (!got) co_return;
        // The port tells the client which target answered, as one socket serves them all. Port
        // 5353 is 0x14E9, so the header ends in 0x14, 0xE9.
        std::vector<uint8_t> out = {4, 127, 0, 0, 1, uint8_t(got->from.Port() >> 8),
                                    uint8_t(got->from.Port())};
        auto bytes = reinterpret_cast<const uint8_t*>(buf.data());
        out.insert(out.end(), bytes, bytes + got->size);
        auto sending = Send(s, std::move(out));
        if (auto st = co_await std::move(sending); !st) co_return;
      }
    }(pc, s));
    std::vector<uint8_t> buf(65536);
    for (;;) {
      auto reading = s->Read(std::as_writable_bytes(std::span(buf)));
      auto n = co_await std::move(reading);
      if (!n || *n < 4 || buf[0] != 1) break;
      // The offset of the port. A name of 10 bytes fills indexes 2 to 11, so the port is at 12 and
      // the payload starts at 14. With length 0, index 2 holds the address family: 4 puts the port
      // at 3 + 4 = 7, anything else at 3 + 16 = 19.
      size_t at = 2 + buf[1];  // a name of buf[1] bytes
      if (buf[1] == 0) at = 3 + (buf[2] == 4 ? 4 : 16);
      // Keeps the port from being read out of an earlier packet's leftovers, and the unsigned *n -
      // at - 2 below from wrapping. An empty payload passes.
      if (*n < at + 2) break;
      const uint16_t port = uint16_t((buf[at] << 8) | buf[at + 1]);
      auto writing = pc->WriteTo(std::as_bytes(std::span(buf).subspan(at + 2, *n - at - 2)),
                                 net::Address::IP("udp", "127.0.0.1", port));
      (void)co_await std::move(writing);
    }
    (void)pc->Close();
  }

  net::testing::Worker w_;
  int version_;
  std::string psk_;
  std::shared_ptr<net::Listener> ln_;
  // Atomic because Accept's coroutine increments it while the test body reads it.
  std::atomic<int> connections_{0};
};

TEST(Engine, SnellProxiesOfEachVersion) {
  Origin origin;
  EchoOrigin echo;
  Dnsmasq upstream({"/snell.test/10.20.30.40"});
  SnellServer v1(1, "e2e-psk"), v2(2, "e2e-psk"), v3(3, "e2e-psk");
  TempDir home;
  const uint16_t m1 = FreePort(), m2 = FreePort(), m3 = FreePort(), forward = FreePort(SOCK_DGRAM);
  // The one rule is DIRECT, so a stream reaches a Snell server only through its listener's "proxy"
  // key. Were that key ignored, curl would still succeed and the count of v1's connections would
  // fail.
  WriteConfig(home, fmt::format(R"(
bind-address: 127.0.0.1
ipv6: false
proxies:
  - {{name: s1, type: snell, server: 127.0.0.1, port: {}, psk: e2e-psk, version: 1}}
  - {{name: s2, type: snell, server: 127.0.0.1, port: {}, psk: e2e-psk, version: 2}}
  - {{name: s3, type: snell, server: 127.0.0.1, port: {}, psk: e2e-psk, version: 3, udp: true}}
rules:
  - MATCH,DIRECT
listeners:
  - {{name: in1, type: mixed, listen: 127.0.0.1, port: {}, proxy: s1}}
  - {{name: in2, type: mixed, listen: 127.0.0.1, port: {}, proxy: s2}}
  - {{name: in3, type: mixed, listen: 127.0.0.1, port: {}, proxy: s3}}
  - {{name: dns, type: tunnel, listen: 127.0.0.1, port: {}, network: [udp], target: '127.0.0.1:{}', proxy: s3}}
)",
                                v1.port(), v2.port(), v3.port(), m1, m2, m3, forward, upstream.port()));
  Core core(home);
  StartEngine(core, home);
  const std::string url = fmt::format("http://127.0.0.1:{}/", origin.port());
  for (uint16_t port : {m1, m2, m3}) {
    SCOPED_TRACE(port);
    ASSERT_TRUE(WaitPort(port, true)) << core.Log();
    for (int i = 0; i < 3; ++i) {
      EXPECT_EQ(Curl(fmt::format("-x http://127.0.0.1:{} {}", port, url)), "hello from origin")
          << core.Log();
      // Time for a version 2 connection to go back to the pool.
      std::this_thread::sleep_for(100ms);
    }
    // A Shadowsocks AEAD chunk holds at most 16383 bytes: that size fills one, 16384 spills a
    // single byte into a second, and 70000 takes five (4 * 16383 = 65532).
    EXPECT_EQ(EchoExchanges(port, echo.port(), {1, 16383, 16384, 20000, 70000}), "") << core.Log();
  }
  // Version 1 and 3 dial for every stream; version 2 takes its streams over
  // connections it got back.
  EXPECT_EQ(v1.connections(), 4);
  // Each port carried four streams, three curls and the echo. The bound of two leaves room for one
  // more dial when a connection is not back in the pool in time.
  EXPECT_LE(v2.connections(), 2);
  EXPECT_EQ(Shell(fmt::format("kdig +short +time=3 +retry=2 @127.0.0.1 -p {} snell.test A 2>&1", forward)),
            "10.20.30.40\n")
      << core.Log();
}

}  // namespace
}  // namespace tarvok::tests

// Test helpers: our TUIC server on loopback with echo callbacks, and client
// options that reach it.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <random>

#include "common/net/tcp.h"
#include "common/net/testing.h"
#include "common/quic/stream.h"
#include "lib/quic/connection_testing.h"
#include "lib/runtime/runtime.h"
#include "transport/tuic/client.h"
#include "transport/tuic/server.h"

namespace tarvok::transport::tuic::testing {

namespace asio = boost::asio;
using net::testing::Await;
using net::testing::Worker;

// Runs a real TUIC server and the client side's QUIC transport in one process, over loopback UDP
// sockets on ports the system picks. A ServerFixture starts serving in its constructor, echoes
// streams and packets back, and counts them in a Served that its callbacks share with the test. A
// ClientSide owns the transport that clients dial through, and a LossyRelay can stand between the
// two when the client is given its address instead of the server's. Each of the three has its own
// Worker, declared first so that it exists before the sockets opened on its executor and is
// destroyed last.
inline constexpr std::string_view kToken = "tuic-test-token";
inline const std::array<uint8_t, 16> kUser = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
inline constexpr std::string_view kPassword = "tuic-test-password";

// Every call builds a new Config, so a test may change its own before handing it over. Datagrams
// must be on at both ends for the native UDP relay mode; the 1400-byte limit leaves 400 bytes
// above the 1000-byte relay size set in Option.
inline std::shared_ptr<lib::quic::Config> ServerQuic() {
  auto c = std::make_shared<lib::quic::Config>();
  c->tls = lib::quic::testing::ServerTLS();
  c->datagrams = true;
  c->max_datagram_frame_size = 1400;
  return c;
}

inline std::shared_ptr<lib::quic::Config> ClientQuic() {
  auto c = std::make_shared<lib::quic::Config>();
  c->tls = lib::quic::testing::ClientTLS();
  c->datagrams = true;
  c->max_datagram_frame_size = 1400;
  return c;
}

// Echoes a relayed stream until its end.
inline asio::awaitable<void> EchoStream(std::shared_ptr<net::Conn> c) {
  std::vector<std::byte> buf(9000);
  for (;;) {
    auto read = c->Read(buf);
    auto n = co_await std::move(read);
    if (!n) break;
    auto write = c->Write(std::span(buf).first(*n));
    auto written = co_await std::move(write);
    if (!written) break;
  }
  (void)c->Close();
}

inline asio::awaitable<void> EchoPacket(std::shared_ptr<constant::UDPPacket> p, transport::socks5::Addr dst) {
  // The payload is copied out before Drop, so the reply never reads the packet's own buffer after
  // it was given up.
  std::vector<std::byte> data(p->Data().begin(), p->Data().end());
  p->Drop();
  // The reply names the packet's destination as its source, which is what UdpRoundTrip checks on
  // the client.
  auto back = p->WriteBack(data, net::Address::IP("udp", dst.UDPAddr()));
  (void)co_await std::move(back);
}

// Written by the callbacks on the server's worker and read by the test thread: the counters and
// refuse are atomic, last_user needs mu.
struct Served {
  std::atomic<int> tcp{0}, udp{0};
  std::string last_user;
  std::mutex mu;
  // When set, the TCP callback refuses.
  std::atomic<bool> refuse{false};
};

struct ServerFixture {
  Worker worker;
  std::shared_ptr<Served> served = std::make_shared<Served>();
  std::shared_ptr<Server> server;
  net::Address addr;

  // tokens turns version 4 on and users version 5; a null quic means ServerQuic().
  explicit ServerFixture(bool tokens = true, bool users = true,
                         std::chrono::milliseconds auth_timeout = std::chrono::milliseconds(1000),
                         int64_t max_udp = 1000, std::shared_ptr<lib::quic::Config> quic = nullptr,
                         net::Address at = net::Address::IP("udp", "127.0.0.1", 0)) {
    ServerOption o;
    o.quic = quic ? quic : ServerQuic();
    if (tokens) o.tokens.push_back(GenTKN(kToken));
    if (users) o.users[kUser] = std::string(kPassword);
    o.authentication_timeout = auth_timeout;
    o.max_udp_relay_packet_size = max_udp;
    auto served_ref = served;
    auto ex = worker.ex();
    // The callbacks hold Served and the executor by value, not the fixture itself.
    o.handle_tcp = [served_ref, ex](std::shared_ptr<net::Conn> c, transport::socks5::Addr, std::string user) -> Status {
      {
        std::lock_guard lock(served_ref->mu);
        served_ref->last_user = user;
      }
      ++served_ref->tcp;
      // Counted before the refusal, so tcp includes refused connections.
      if (served_ref->refuse) return Fail(Error::New("refused"));
      // The echo runs as its own task because version 4 sends its Response only after this
      // callback has returned.
      lib::runtime::Spawn(ex, EchoStream(c));
      return {};
    };
    o.handle_udp = [served_ref, ex](transport::socks5::Addr dst, std::shared_ptr<constant::UDPPacket> p,
                                    std::string) -> Status {
      ++served_ref->udp;
      lib::runtime::Spawn(ex, EchoPacket(std::move(p), dst.Clone()));
      return {};
    };
    auto pc = net::ListenUDP(worker.ex(), at).value();
    server = NewServer(std::move(o), pc).value();
    // The bind address has port 0 by default, so the real port is known only from the running
    // server.
    addr = server->Addr();
    lib::runtime::Spawn(worker.ex(), ServeTask(server));
  }
  ~ServerFixture() {
    (void)server->Close();
    // Let the coroutines see the end before the worker stops.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }

  // The server is passed by value, so the coroutine keeps it alive until Serve ends.
  static asio::awaitable<void> ServeTask(std::shared_ptr<Server> s) {
    auto serving = s->Serve();
    (void)co_await std::move(serving);
  }
};

// A ConnectFunc over one shared client transport.
struct ClientSide {
  Worker worker;
  std::shared_ptr<quic::Transport> transport;
  net::Address server;
  std::atomic<int> dials{0};

  explicit ClientSide(net::Address to)
      : transport(quic::Transport::Make(
            net::ListenUDP(worker.ex(), net::Address::IP("udp", "127.0.0.1", 0)).value())),
        server(std::move(to)) {}
  ~ClientSide() {
    (void)transport->Close();
    // Waits for the connections to finish closing while the worker still runs, at most 200 x 10 ms
    // = 2 s.
    for (int i = 0; i < 200 && transport->ConnectionCount() > 0; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }

  ConnectFunc Connect() {
    auto t = transport;
    auto to = server;
    // A plain pointer into this object: the returned function must not be called after the
    // ClientSide is gone, although it shares ownership of the transport.
    auto* counter = &dials;
    return [t, to, counter](std::shared_ptr<const lib::quic::Config> cfg) {
      ++*counter;
      return t->Dial(to, std::move(cfg));
    };
  }
};

// A UDP relay between a client and the server that drops and reorders
// datagrams from a seeded generator: loss is the chance a datagram is
// dropped, reorder the chance it is held back until the next one passed.
struct LossyRelay {
  Worker worker;
  std::shared_ptr<net::PacketConn> front, back;
  net::Address server, client;
  double loss, reorder;
  std::mt19937 rng;
  std::vector<std::byte> held;
  bool holding = false;

  LossyRelay(net::Address to, double loss_chance, double reorder_chance, uint32_t seed)
      : front(net::ListenUDP(worker.ex(), net::Address::IP("udp", "127.0.0.1", 0)).value()),
        back(net::ListenUDP(worker.ex(), net::Address::IP("udp", "127.0.0.1", 0)).value()),
        server(std::move(to)),
        loss(loss_chance),
        reorder(reorder_chance),
        rng(seed) {
    lib::runtime::Spawn(worker.ex(), Forward(this, true));
    lib::runtime::Spawn(worker.ex(), Forward(this, false));
  }
  ~LossyRelay() {
    (void)front->Close();
    (void)back->Close();
    // Closing the sockets fails both pending reads, which ends the Forward tasks; they hold a raw
    // pointer to this relay, so they get time to finish before its members go.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  net::Address Addr() const { return front->LocalAddr(); }

  bool Chance(double p) { return std::uniform_real_distribution<double>(0, 1)(rng) < p; }

  // Both directions run on the relay's one worker thread.
  static asio::awaitable<void> Forward(LossyRelay* r, bool to_server) {
    std::vector<std::byte> buf(65536);
    auto& in = to_server ? r->front : r->back;
    for (;;) {
      auto reading = in->ReadFrom(buf);
      auto got = co_await std::move(reading);
      if (!got) co_return;
      // Learned from the client's own datagrams, and before the loss draw, so the address is known
      // by the time the server has anything to answer.
      if (to_server) r->client = got->from;
      if (r->Chance(r->loss)) continue;
      auto& out = to_server ? r->back : r->front;
      const net::Address to = to_server ? r->server : r->client;
      std::vector<std::byte> d(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(got->size));
      if (!r->holding && r->Chance(r->reorder)) {
        r->held = std::move(d);
        r->holding = true;
        continue;
      }
      auto send = out->WriteTo(d, to);
      (void)co_await std::move(send);
      if (r->holding) {
        r->holding = false;
        auto late = out->WriteTo(r->held, to);
        (void)co_await std::move(late);
      }
    }
  }
};

// Carries the credentials of both versions, so version alone decides which are used. The result is
// not const: tests adjust it before NewClient.
inline std::shared_ptr<ClientOption> Option(uint8_t version, UdpRelayMode mode) {
  auto o = std::make_shared<ClientOption>();
  o->version = version;
  o->quic = ClientQuic();
  o->udp_relay_mode = mode;
  o->token = GenTKN(kToken);
  o->uuid = kUser;
  o->password = std::string(kPassword);
  o->max_udp_relay_packet_size = 1000;
  return o;
}

inline std::vector<std::byte> Pattern(size_t n, uint8_t seed) {
  std::vector<std::byte> v(n);
  // 131 is odd, so i * 131 repeats only every 256 bytes, and i >> 9 shifts the pattern by one
  // every 512: with seed 7, byte 0 is 7 and byte 512 is 8. Misplaced blocks therefore tend to show
  // up in a comparison.
  for (size_t i = 0; i < n; ++i) v[i] = std::byte(static_cast<uint8_t>(i * 131 + seed + (i >> 9)));
  return v;
}

}  // namespace tarvok::transport::tuic::testing

// Test support for the Hysteria2 client and server: loopback dialer, a
// forwarder that makes a second server port, the server side with its
// TCP and UDP relays and a masquerade, echo peers, and one exchange of TCP
// writes on chunk boundaries and UDP packets small and fragmented.
#pragma once

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <gtest/gtest.h>

#include "common/net/relay.h"
#include "common/net/tcp.h"
#include "common/testutil/bytes.h"
#include "lib/quic/connection_testing.h"
#include "transport/hysteria2/client.h"
#include "transport/hysteria2/server.h"
#include "transport/hysteria/core/server_testing.h"

namespace tarvok::transport::hysteria2::testing {

namespace asio = boost::asio;
using common::net::PacketConn;
using common::quic::H3Message;

// The destructor blocks its thread for 700 ms. Locals are destroyed in reverse order, so objects
// declared after a Settle go first and their detached tasks get this time to wind down, while
// objects declared before it are still alive.
struct Settle {
  ~Settle() { std::this_thread::sleep_for(std::chrono::milliseconds(700)); }
};

// Port 0 lets the system pick a free port; read the real one from LocalAddr().
inline std::shared_ptr<PacketConn> UDP(asio::any_io_executor ex) {
  return common::net::ListenUDP(ex, Address::IP("udp", "127.0.0.1", 0)).value();
}

class LoopbackDialer final : public hysteria::utils::PacketDialer {
 public:
  explicit LoopbackDialer(asio::any_io_executor ex) : ex_(std::move(ex)) {}
  // Ignores the requested address and opens a new loopback socket per call. The count rises before
  // the socket exists, so opened tells how often a socket was asked for.
  asio::awaitable<Result<std::shared_ptr<PacketConn>>> ListenPacket(Address) override {
    ++opened;
    co_return UDP(ex_);
  }
  // Passes the host text to Address::IP as it stands, so give an IP literal such as 127.0.0.1.
  // Text that does not split returns the splitter's error.
  asio::awaitable<Result<Address>> RemoteAddr(std::string host_port) override {
    auto hp = hysteria::utils::SplitHostPort(host_port);
    if (!hp) co_return lib::runtime::Fail(hp.error());
    co_return Address::IP("udp", hp->first, hp->second);
  }
  std::atomic<int> opened{0};

 private:
  asio::any_io_executor ex_;
};

// Forwards a second port to the server: every client address gets its own
// socket toward the server, so the server sees the client move. Its tasks hold
// the sockets themselves, since a datagram can still be in hand when the
// forwarder goes away.
struct Forwarder {
  // front is declared before state_ and so is initialised first, which lets State share the same
  // socket. Swapping the two members would copy front before it is constructed.
  Forwarder(asio::any_io_executor ex, Address to) : front(UDP(ex)), state_(std::make_shared<State>(ex, to, front)) {
    asio::co_spawn(ex, Front(state_), asio::detached);
  }
  // Closing front ends the read that Front waits in. closed is then set under the same lock that
  // guards backs, so a Front still holding a datagram sees the flag and cannot add a socket after
  // the others were closed.
  ~Forwarder() {
    (void)front->Close();
    std::lock_guard lock(state_->mu);
    state_->closed = true;
    for (auto& [k, pc] : state_->backs) (void)pc->Close();
  }
  std::shared_ptr<PacketConn> front;

 private:
  struct State {
    State(asio::any_io_executor ex, Address to, std::shared_ptr<PacketConn> front)
        : ex(std::move(ex)), to(std::move(to)), front(std::move(front)) {}
    asio::any_io_executor ex;
    Address to;
    std::shared_ptr<PacketConn> front;
    std::mutex mu;
    bool closed = false;
    std::map<std::string, std::shared_ptr<PacketConn>> backs;
  };
  // Client to server: finds or opens the back socket of the sender and passes the datagram on to
  // st->to. A failed read ends the loop, a failed write loses just that datagram, as UDP may.
  static asio::awaitable<void> Front(std::shared_ptr<State> st) {
    std::vector<std::byte> buf(65535);
    for (;;) {
      auto read = st->front->ReadFrom(buf);
      auto got = co_await std::move(read);
      if (!got) co_return;
      std::shared_ptr<PacketConn> back;
      {
        // Covers the map only. It is released before the co_await below, since a coroutine may
        // resume on another thread and a std::mutex must be unlocked by the thread that locked it.
        std::lock_guard lock(st->mu);
        if (st->closed) co_return;
        auto& slot = st->backs[got->from.String()];
        if (!slot) {
          // The first datagram from an address opens its socket and starts its one Back task;
          // later ones reuse both.
          slot = UDP(st->ex);
          asio::co_spawn(st->ex, Back(st->front, slot, got->from), asio::detached);
        }
        back = slot;
      }
      auto write = back->WriteTo(std::span(buf).first(got->size), st->to);
      (void)co_await std::move(write);
    }
  }
  // Server to client: replies leave through front, so the client sees them come from the port it
  // sent to. Closing the back socket ends the task.
  static asio::awaitable<void> Back(std::shared_ptr<PacketConn> front, std::shared_ptr<PacketConn> back,
                                    Address client) {
    std::vector<std::byte> buf(65535);
    for (;;) {
      auto read = back->ReadFrom(buf);
      auto got = co_await std::move(read);
      if (!got) co_return;
      auto write = front->WriteTo(std::span(buf).first(got->size), client);
      (void)co_await std::move(write);
    }
  }
  std::shared_ptr<State> state_;
};

// The server side: TCP to loopback targets, UDP through one socket per
// session; a masquerade that answers "hello".
struct Fixture {
  // The handlers capture this and Udp tasks keep a raw pointer to the fixture, so it must outlive
  // the traffic on its executor.
  explicit Fixture(asio::any_io_executor ex, std::string obfs = "") : ex_(ex) {
    ServerOptions o;
    auto cfg = std::make_shared<lib::quic::Config>();
    auto tls = lib::quic::testing::ServerTLS();
    tls->next_protos = {"h3"};
    cfg->tls = tls;
    // Hysteria2 carries UDP messages in QUIC datagrams, so this side and Options both enable them;
    // the ALPN in next_protos must match too.
    cfg->datagrams = true;
    o.quic = cfg;
    o.obfs_password = obfs;
    o.users = {{"pw", "alice"}};
    o.recv_bps = 50'000'000;
    o.masquerade = [](H3Message) -> asio::awaitable<H3Message> {
      co_return H3Message{{{":status", "200"}}, common::testutil::Str("hello")};
    };
    o.on_tcp = [this](std::shared_ptr<Conn> s, std::string dest, std::string user, Address) {
      users.push_back(user);
      asio::co_spawn(ex_, Tcp(s, dest), asio::detached);
    };
    o.on_udp = [this](std::shared_ptr<ServerUDPSession> s, Bytes data, std::string dest) {
      asio::co_spawn(ex_, Udp(this, s, std::move(data), dest), asio::detached);
    };
    server = Server::New(o);
    auto pc = UDP(ex);
    // Read before Start, which hands pc to the transport.
    port = pc->LocalAddr().Port();
    EXPECT_TRUE(server->Start(pc));
  }
  ~Fixture() { (void)server->Close(); }
  static asio::awaitable<void> Tcp(std::shared_ptr<Conn> s, std::string dest) {
    auto hp = hysteria::utils::SplitHostPort(dest).value();
    auto ex = s->Executor();
    auto dial = common::net::DialTCP(ex, Address::IP("tcp", hp.first, hp.second));
    auto target = co_await std::move(dial);
    // The OK response has already gone out when on_tcp runs, so the client learns of a failed dial
    // only through the closed stream.
    if (!target) {
      (void)s->Close();
      co_return;
    }
    auto relay = common::net::Relay(s, *target);
    co_await std::move(relay);
  }
  static asio::awaitable<void> Udp(Fixture* f, std::shared_ptr<ServerUDPSession> s, Bytes data, std::string dest) {
    std::shared_ptr<PacketConn> pc;
    {
      std::lock_guard lock(f->mu);
      auto& slot = f->udp[s->ID()];
      // The message that opens the socket also starts UdpBack. Starting it for each message would
      // put several readers on one socket.
      if (!slot) {
        slot = UDP(f->ex_);
        asio::co_spawn(f->ex_, UdpBack(slot, s), asio::detached);
      }
      pc = slot;
    }
    auto hp = hysteria::utils::SplitHostPort(dest).value();
    // data is a by-value parameter and lives in the coroutine frame, so the span stays valid until
    // the write ends.
    auto write = pc->WriteTo(std::as_bytes(std::span(data)), Address::IP("udp", hp.first, hp.second));
    (void)co_await std::move(write);
  }
  // Sends each reply back with the address it came from, which Exchange compares with the echo
  // port.
  static asio::awaitable<void> UdpBack(std::shared_ptr<PacketConn> pc, std::shared_ptr<ServerUDPSession> s) {
    std::vector<std::byte> buf(65535);
    for (;;) {
      auto read = pc->ReadFrom(buf);
      auto got = co_await std::move(read);
      if (!got) co_return;
      const auto* p = reinterpret_cast<const uint8_t*>(buf.data());
      auto back = s->WriteBack({p, got->size}, got->from.String());
      (void)co_await std::move(back);
    }
  }
  asio::any_io_executor ex_;
  std::shared_ptr<Server> server;
  uint16_t port = 0;
  std::vector<std::string> users;
  std::mutex mu;
  std::map<uint32_t, std::shared_ptr<PacketConn>> udp;
};

using hysteria::core::testing::Echoes;

// The default password is the one Fixture maps to alice. port may be the fixture's own or that of
// a Forwarder's front.
inline ClientOptions Options(uint16_t port, std::shared_ptr<LoopbackDialer> d, std::string password = "pw") {
  ClientOptions o;
  o.server = fmt::format("127.0.0.1:{}", port);
  o.password = std::move(password);
  auto cfg = std::make_shared<lib::quic::Config>();
  auto tls = lib::quic::testing::ClientTLS();
  tls->next_protos = {"h3"};
  cfg->tls = tls;
  cfg->datagrams = true;
  o.quic = cfg;
  o.send_bps = 50'000'000;
  o.recv_bps = 50'000'000;
  o.dialer = d;
  return o;
}

// Byte i is (i * 13 + seed) mod 256: Pattern(3, 7) gives 7, 20, 33. As 13 is odd, the sequence
// repeats only after 256 bytes, so lost or shifted data shows in a comparison.
inline Bytes Pattern(size_t n, int seed) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(i * 13 + seed);
  return b;
}

// Needs echo peers on both ports. Returns "ok" or a text for the first failing step, so a test can
// compare one string.
inline asio::awaitable<std::string> Exchange(std::shared_ptr<Client> c, uint16_t tcp_port, uint16_t udp_port) {
  auto dial = c->DialTCP(fmt::format("127.0.0.1:{}", tcp_port));
  auto conn = co_await std::move(dial);
  if (!conn) co_return "tcp: " + conn.error().Message();
  for (size_t size : {1, 1199, 1200, 1201, 16384, 65536}) {
    Bytes out = Pattern(size, static_cast<int>(size)), in(size);
    auto write = (*conn)->Write(std::as_bytes(std::span(out)));
    if (auto w = co_await std::move(write); !w) co_return "write: " + w.error().Message();
    // A stream may return the echo in pieces, so ReadFull gathers the whole size before the
    // comparison.
    auto read = common::net::ReadFull(**conn, in);
    if (auto r = co_await std::move(read); !r) co_return "read: " + r.error().Message();
    if (in != out) co_return fmt::format("tcp bytes differ at size {}", size);
  }
  (void)(*conn)->Close();
  auto listen = c->ListenUDP();
  auto udp = co_await std::move(listen);
  if (!udp) co_return "udp: " + udp.error().Message();
  // With udp_mtu at its default of 1197, the 3000-byte reply needs at least three fragments, since
  // two hold 2394 bytes at most.
  for (size_t size : {1, 1100, 1197, 3000}) {
    Bytes out = Pattern(size, 7);
    auto write = (*udp)->WriteTo(out, fmt::format("127.0.0.1:{}", udp_port));
    if (auto w = co_await std::move(write); !w) co_return "udp write: " + w.error().Message();
    (void)(*udp)->SetReadDeadline(common::net::DeadlineClock::now() + std::chrono::seconds(5));
    // The five-second deadline, renewed for each size, turns a lost datagram into an error instead
    // of an endless wait.
    auto read = (*udp)->ReadFrom();
    auto got = co_await std::move(read);
    if (!got) co_return fmt::format("udp read at {}: {}", size, got.error().Message());
    if (got->first != out) co_return fmt::format("udp bytes differ at size {}", size);
    if (got->second != fmt::format("127.0.0.1:{}", udp_port)) co_return "udp from " + got->second;
  }
  (void)(*udp)->Close();
  co_return "ok";
}


}  // namespace tarvok::transport::hysteria2::testing

// A Hysteria (version 1) server for the client tests only: the engine
// serves no Hysteria v1. It checks the hello's authentication, connects
// TCP requests to loopback ports and relays UDP sessions through one
// loopback socket each. Host "refused" is refused with "blocked"; host
// "slow" is answered after 300 ms.
#pragma once

#include <atomic>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/net/relay.h"
#include "common/testutil/bytes.h"
#include "common/testutil/netns.h"
#include "common/testutil/peer.h"
#include "lib/runtime/runtime.h"
#include "common/net/tcp.h"
#include "common/quic/stream.h"
#include "lib/quic/connection_testing.h"
#include "transport/hysteria/conns/conns.h"
#include "transport/hysteria/core/protocol.h"

namespace tarvok::transport::hysteria::core::testing {

namespace asio = boost::asio;
using common::quic::Connection;
using common::quic::Stream;
using common::net::Address;

// Echo peers on loopback: TCP (per connection) and UDP.
// A namespace whose loopback drops one UDP datagram in fifty at random
// (nftables numgen; this kernel has no netem), and a one-worker runtime
// whose thread lives inside it. Null (and why) when none can be made.
struct LossyNamespace {
  std::unique_ptr<common::testutil::NetNamespace> ns;
  lib::runtime::Runtime* inside = nullptr;  // lives to the process end, as test runtimes do

  // Checks for nft, creates the namespace, loads the drop rule and only then starts the runtime,
  // so its worker never runs without the loss in place.
  static std::unique_ptr<LossyNamespace> Make(std::string_view prefix, std::string* why) {
    if (common::testutil::FindProgram("nft").empty()) {
      *why = "nft not installed";
      return nullptr;
    }
    auto out = std::make_unique<LossyNamespace>();
    out->ns = common::testutil::NetNamespace::Create(prefix, why);
    if (!out->ns) return nullptr;
    common::testutil::TempDir dir("hy-loss");
    // The chain hooks output, so a datagram is tested as it is sent, and a reply is tested on its
    // own way back. mod 50 gives 0 to 49 and only 0 drops, which is 2 percent on average. A chain
    // without a policy accepts, so TCP and the other datagrams pass.
    auto rules = dir.Write("rules.nft",
                           "table inet tvk {\n chain out {\n  type filter hook output priority 0;\n"
                           "  meta l4proto udp numgen random mod 50 == 0 drop\n }\n}\n");
    auto nft = out->ns->Run({"nft", "-f", rules.string()});
    if (nft.exit_code != 0) {
      *why = "nft: " + nft.output;
      return nullptr;
    }
    // On Linux a new thread inherits the network namespace of the thread that creates it, so Start
    // must run inside Within.
    if (!out->ns->Within([&] {
          out->inside = new lib::runtime::Runtime(1);
          out->inside->Start();
        })) {
      *why = "cannot enter the namespace";
      return nullptr;
    }
    return out;
  }
};

// Both sockets bind to port 0, so the kernel picks free ports, to be read from tcp and udp. The
// loops hold their own shared_ptr and never touch the Echoes object, so they may still be
// finishing after it is gone.
struct Echoes {
  explicit Echoes(asio::any_io_executor ex) {
    tcp = common::net::ListenTCP(ex, Address::IP("tcp", "127.0.0.1", 0)).value();
    udp = common::net::ListenUDP(ex, Address::IP("udp", "127.0.0.1", 0)).value();
    asio::co_spawn(ex, AcceptLoop(tcp), asio::detached);
    asio::co_spawn(ex, UdpLoop(udp), asio::detached);
  }
  ~Echoes() {
    (void)tcp->Close();
    (void)udp->Close();
  }
  static asio::awaitable<void> Echo(std::shared_ptr<common::net::Conn> c) {
    std::vector<std::byte> buf(4096);
    for (;;) {
      auto read = c->Read(buf);
      auto n = co_await std::move(read);
      if (!n) break;
      auto write = c->Write(std::span(buf).first(*n));
      if (auto w = co_await std::move(write); !w) break;
    }
    (void)c->Close();
  }
  static asio::awaitable<void> AcceptLoop(std::shared_ptr<common::net::Listener> ln) {
    for (;;) {
      auto accept = ln->Accept();
      auto c = co_await std::move(accept);
      if (!c) co_return;
      asio::co_spawn((*c)->Executor(), Echo(*c), asio::detached);
    }
  }
  static asio::awaitable<void> UdpLoop(std::shared_ptr<common::net::PacketConn> pc) {
    std::vector<std::byte> buf(65535);
    for (;;) {
      auto read = pc->ReadFrom(buf);
      auto got = co_await std::move(read);
      if (!got) co_return;
      auto write = pc->WriteTo(std::span(buf).first(got->size), got->from);
      (void)co_await std::move(write);
    }
  }
  std::shared_ptr<common::net::Listener> tcp;
  std::shared_ptr<common::net::PacketConn> udp;
};

// Control passes from Accept to one Serve per connection, which checks the hello and then starts
// one Datagrams, and a Request for each further stream; a Request for a UDP session starts a
// UdpBack. Accept, Serve and Request hold a plain pointer to the server, so the object must
// outlive them, which is why the destructor waits.
struct V1Server {
  // The server's socket; wrap it before Start for an obfuscated transport.
  V1Server(asio::any_io_executor ex, Bytes auth, std::shared_ptr<const obfs::Obfuscator> o = nullptr,
           bool wechat = false)
      : ex_(ex), auth_(std::move(auth)) {
    raw_ = common::net::ListenUDP(ex, Address::IP("udp", "127.0.0.1", 0)).value();
    // The wrapper goes between the socket and QUIC: wechat is looked at first, then o alone
    // selects ObfsUDPConn, and with neither QUIC runs on the plain socket. raw_ stays unwrapped so
    // that Port can read the bound port.
    std::shared_ptr<common::net::PacketConn> pc = raw_;
    if (wechat) {
      pc = conns::NewObfsWeChatUDPConn(raw_, o);
    } else if (o) {
      pc = std::make_shared<conns::ObfsUDPConn>(raw_, o);
    }
    t_ = common::quic::Transport::Make(pc);
    auto cfg = std::make_shared<lib::quic::Config>();
    auto tls = lib::quic::testing::ServerTLS();
    tls->next_protos = {"hysteria"};
    cfg->tls = tls;
    cfg->datagrams = true;
    ln_ = t_->Listen(cfg).value();
    asio::co_spawn(ex, Accept(this), asio::detached);
  }
  ~V1Server() {
    (void)ln_->Close();
    (void)t_->Close();
    // Polls for the connections to end, at most 200 times 10 ms, or 2 s, and then leaves the
    // coroutines 50 ms more to return. This blocks the calling thread, so it must not be the one
    // that runs ex_.
    for (int i = 0; i < 200 && t_->ConnectionCount() > 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  uint16_t Port() const { return raw_->LocalAddr().Port(); }
  // Ends every UDP session's stream (the session then ends at the client).
  void EndSessions() {
    std::lock_guard lock(mu_);
    for (auto& s : udp_streams_) (void)s->Close();
  }

  asio::any_io_executor ex_;
  Bytes auth_;
  uint64_t recv_bps = 1'000'000;
  std::shared_ptr<common::net::PacketConn> raw_;
  std::shared_ptr<common::quic::Transport> t_;
  std::shared_ptr<common::quic::Listener> ln_;
  std::atomic<int> connections{0};
  std::atomic<uint32_t> next_session{42};
  std::mutex mu_;
  std::vector<std::shared_ptr<Stream>> udp_streams_;

 private:
  static asio::awaitable<void> Accept(V1Server* self) {
    for (;;) {
      auto accept = self->ln_->Accept();
      auto c = co_await std::move(accept);
      if (!c) co_return;
      ++self->connections;
      asio::co_spawn(self->ex_, Serve(self, *c), asio::detached);
    }
  }

  static asio::awaitable<void> Serve(V1Server* self, std::shared_ptr<Connection> c) {
    auto next = c->AcceptStream();
    // The first stream a client opens is its control stream, and no other is accepted until the
    // hello on it has been answered.
    auto control = co_await std::move(next);
    if (!control) co_return;
    std::array<uint8_t, 19> head;
    auto read = common::net::ReadFull(**control, head);
    if (auto ok = co_await std::move(read); !ok) co_return;
    // The hello's fixed part ends with the authentication length in big-endian order: 0x01 0x04
    // gives 260 bytes to read next. Bytes 1 to 16 are read but not used here.
    const size_t len = (size_t(head[17]) << 8) | head[18];
    Bytes auth(len);
    auto read_auth = common::net::ReadFull(**control, auth);
    if (auto ok = co_await std::move(read_auth); !ok) co_return;
    const bool good = head[0] == kProtocolVersion && auth == self->auth_;
    // Sent for good and bad hellos alike, so a refused client still gets an answer. reply is a
    // named local because the write is given only a span of it, and the bytes must live until the
    // await is over.
    auto reply = EncodeServerHello({good, 1, self->recv_bps, good ? "" : "wrong password"});
    auto write = (*control)->Write(std::as_bytes(std::span(reply)));
    (void)co_await std::move(write);
    if (!good) co_return;
    auto udp = std::make_shared<std::map<uint32_t, std::shared_ptr<common::net::PacketConn>>>();
    asio::co_spawn(self->ex_, Datagrams(c, udp), asio::detached);
    for (;;) {
      auto accept = c->AcceptStream();
      auto s = co_await std::move(accept);
      if (!s) co_return;
      asio::co_spawn(self->ex_, Request(self, c, *s, udp), asio::detached);
    }
  }

  static asio::awaitable<void> Request(V1Server* self, std::shared_ptr<Connection> c, std::shared_ptr<Stream> s,
                                       std::shared_ptr<std::map<uint32_t, std::shared_ptr<common::net::PacketConn>>> udp) {
    std::array<uint8_t, 3> head;
    auto read = common::net::ReadFull(*s, head);
    if (auto ok = co_await std::move(read); !ok) co_return;
    std::string host((size_t(head[1]) << 8) | head[2], '\0');
    std::array<uint8_t, 2> port;
    auto read_host = common::net::ReadFull(*s, std::as_writable_bytes(std::span(host)));
    if (auto ok = co_await std::move(read_host); !ok) co_return;
    auto read_port = common::net::ReadFull(*s, port);
    if (auto ok = co_await std::move(read_port); !ok) co_return;
    // Type 1 opens a UDP session. The host and port just read play no part in it, since each
    // datagram names its own target.
    if (head[0] == 1) {
      const uint32_t id = self->next_session++;
      auto pc = common::net::ListenUDP(self->ex_, Address::IP("udp", "127.0.0.1", 0)).value();
      (*udp)[id] = pc;
      {
        std::lock_guard lock(self->mu_);
        self->udp_streams_.push_back(s);
      }
      // The socket is in the map before the client learns the ID, so its first datagram already
      // finds the session.
      auto reply = EncodeServerResponse({true, id, ""});
      auto write = s->Write(std::as_bytes(std::span(reply)));
      (void)co_await std::move(write);
      asio::co_spawn(self->ex_, UdpBack(c, pc, id), asio::detached);
      // The stream marks the session's lifetime: what arrives on it is thrown away, and a failed
      // read ends the session. Closing pc then ends UdpBack, which waits in ReadFrom.
      std::vector<std::byte> sink(100);
      for (;;) {
        auto r = s->Read(sink);
        if (auto n = co_await std::move(r); !n) break;
      }
      (void)pc->Close();
      co_return;
    }
    // This host is only delayed here; it is refused below as well.
    if (host == "slow") {
      asio::steady_timer t(self->ex_, std::chrono::milliseconds(300));
      auto wait = t.async_wait(asio::use_awaitable);
      co_await std::move(wait);
    }
    const bool refused = host == "refused" || host == "slow";
    auto reply = EncodeServerResponse({!refused, 0, refused ? "blocked" : ""});
    auto write = s->Write(std::as_bytes(std::span(reply)));
    (void)co_await std::move(write);
    if (refused) {
      (void)s->Close();
      co_return;
    }
    // Success has been reported before the dial, so the client sees an unreachable target as a
    // stream that closes, not as a refusal.
    auto dial = common::net::DialTCP(self->ex_, Address::IP("tcp", host, (uint16_t(port[0]) << 8) | port[1]));
    auto target = co_await std::move(dial);
    if (!target) {
      (void)s->Close();
      co_return;
    }
    auto relay = common::net::Relay(s, *target);
    co_await std::move(relay);
  }

  static asio::awaitable<void> Datagrams(std::shared_ptr<Connection> c,
                                         std::shared_ptr<std::map<uint32_t, std::shared_ptr<common::net::PacketConn>>> udp) {
    std::map<uint32_t, Defragger> defrag;
    for (;;) {
      auto receive = c->ReceiveDatagram();
      auto d = co_await std::move(receive);
      if (!d) co_return;
      auto m = UdpMessage::Unpack(*d);
      // Checked before defrag is indexed, because operator[] would otherwise add an entry for each
      // unknown ID a client sends.
      if (!m || !udp->count(m->SessionID)) continue;
      auto whole = defrag[m->SessionID].Feed(std::move(*m));
      if (!whole) continue;
      auto pc = (*udp)[whole->SessionID];
      auto write = pc->WriteTo(std::as_bytes(std::span(whole->Data)), Address::IP("udp", whole->Host, whole->Port));
      (void)co_await std::move(write);
    }
  }

  static asio::awaitable<void> UdpBack(std::shared_ptr<Connection> c, std::shared_ptr<common::net::PacketConn> pc,
                                       uint32_t id) {
    std::vector<std::byte> buf(65535);
    // Goes up by one for each packet, so its fragments can be told from the next packet's; after
    // 65535 it wraps to 0.
    uint16_t msg_id = 1;
    for (;;) {
      auto read = pc->ReadFrom(buf);
      auto got = co_await std::move(read);
      if (!got) co_return;
      const auto* p = reinterpret_cast<const uint8_t*>(buf.data());
      UdpMessage m{id, got->from.Host(), got->from.Port(), msg_id++, 0, 1, Bytes(p, p + got->size)};
      auto max = c->MaxDatagramPayload();
      const size_t limit = co_await std::move(max);
      auto frags = FragUDPMessage(m, limit);
      if (!frags) continue;
      for (const auto& f : *frags) {
        const Bytes packed = f.Pack();
        auto send = c->SendDatagram(packed);
        (void)co_await std::move(send);
      }
    }
  }
};

}  // namespace tarvok::transport::hysteria::core::testing

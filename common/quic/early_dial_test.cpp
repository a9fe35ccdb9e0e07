// The early dial: with a resumable 0-RTT ticket the connection is handed
// out before the handshake completes and its streams carry data at once;
// what a server refuses goes again after the handshake.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <thread>

#include "common/net/testing.h"
#include "common/quic/stream.h"
#include "common/quic/testing.h"
#include "common/quic/transport.h"
#include "common/testutil/peer.h"
#include "lib/quic/connection_testing.h"

namespace tarvok::common::quic {
namespace {

namespace asio = boost::asio;
using net::testing::Await;
using net::testing::Worker;

// Both servers in a pass use the same ticket key, so a ticket from the first still resumes at the
// second, which is a separate listener. With a key of its own, the second could not open the
// ticket and did_resume would be false. early only sets whether 0-RTT data is taken.
std::shared_ptr<lib::tls::Config> ServerTLS(bool early) {
  auto t = q::testing::ServerTLS();
  t->early_data = early;
  t->ticket_key = lib::crypto::SecretBytes(q::Bytes(32, 9));
  return t;
}

std::shared_ptr<q::Config> Config(std::shared_ptr<lib::tls::Config> tls) {
  auto c = std::make_shared<q::Config>();
  c->tls = std::move(tls);
  return c;
}

// Port 0 lets the kernel pick a free port. A failed bind throws from value() instead of returning
// null.
std::shared_ptr<net::PacketConn> UDP(asio::any_io_executor ex, net::Address at = net::Address::IP("udp", "127.0.0.1", 0)) {
  return net::ListenUDP(ex, at).value();
}

// Accepts until the listener fails or closes. Every connection and every stream gets its own
// detached coroutine, so a slow stream holds up neither the accept loop nor its neighbours.
asio::awaitable<void> Serve(std::shared_ptr<Listener> ln) {
  for (;;) {
    auto accept = ln->Accept();
    auto c = co_await std::move(accept);
    if (!c) break;
    auto conn = *c;
    asio::co_spawn(conn->Executor(), [conn]() -> asio::awaitable<void> {
      for (;;) {
        auto accept = conn->AcceptStream();
        auto s = co_await std::move(accept);
        if (!s) break;
        asio::co_spawn(conn->Executor(), testing::EchoStream(*s, 700), asio::detached);
      }
    }, asio::detached);
  }
}

// Reads s to its end.
asio::awaitable<std::string> ReadAll(std::shared_ptr<Stream> s) {
  std::string got;
  std::vector<std::byte> buf(1000);
  for (;;) {
    auto read = s->Read(buf);
    auto n = co_await std::move(read);
    // Any error ends the loop, a clean end and a reset alike. A broken stream therefore shows up
    // as a string that is too short in the caller's comparison.
    if (!n) break;
    got.append(reinterpret_cast<const char*>(buf.data()), *n);
  }
  co_return got;
}

// Member order matters: t needs the executor of w, and ln needs t. Destruction runs the other way,
// so the worker goes last.
struct Server {
  Worker w;
  std::shared_ptr<Transport> t;
  std::shared_ptr<Listener> ln;
  Server(net::Address at, bool early)
      : t(Transport::Make(UDP(w.ex(), at))), ln(t->Listen(Config(ServerTLS(early))).value()) {
    asio::co_spawn(t->Executor(), Serve(ln), asio::detached);
  }
  ~Server() {
    (void)ln->Close();
    (void)t->Close();
    // Waits up to 2 s (200 polls of 10 ms) for the connections to go. This happens in the
    // destructor body because the worker still runs here and can finish their shutdown; the
    // members are destroyed only afterwards.
    for (int i = 0; i < 200 && t->ConnectionCount() > 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
};

TEST(EarlyDial, StreamsWriteBeforeTheHandshakeAndSurviveARejection) {
  for (bool server_takes_it : {true, false}) {
    SCOPED_TRACE(server_takes_it);
    auto client_tls = q::testing::ClientTLS();
    // A new cache for each pass, so the only ticket on offer is the one the pass's own first
    // server issued.
    client_tls->client_session_cache = lib::tls::NewLRUClientSessionCache();
    client_tls->early_data = true;
    const auto cfg = Config(client_tls);
    Worker cw;
    auto client = Transport::Make(UDP(cw.ex()));
    {
      // Without a ticket the early dial is a full dial; this one leaves one.
      Server first(net::Address::IP("udp", "127.0.0.1", 0), true);
      auto c = Await(cw.ex(), client->DialEarly(net::Address::IP("udp", first.ln->Addr().AddrPort()), cfg));
      ASSERT_TRUE(c.has_value()) << c.error().Message();
      auto hs = Await(cw.ex(), (*c)->WithEngine([](q::Connection& e) { return e.HandshakeComplete(); }));
      EXPECT_TRUE(hs);
      std::this_thread::sleep_for(std::chrono::milliseconds(200));  // the ticket arrives
      (*c)->Close(0, "");
    }
    // Nobody listens yet: the handshake cannot complete, so whatever the
    // stream carries was written before it.
    const uint16_t port = common::testutil::FreeUDPPort();
    ASSERT_NE(port, 0);
    const auto addr = net::Address::IP("udp", "127.0.0.1", port);
    // Reusing cfg brings the session cache along, and with it the ticket that lets this dial
    // return with nobody answering.
    auto c = Await(cw.ex(), client->DialEarly(addr, cfg));
    ASSERT_TRUE(c.has_value()) << c.error().Message();
    auto hs = Await(cw.ex(), (*c)->WithEngine([](q::Connection& e) { return e.HandshakeComplete(); }));
    EXPECT_FALSE(hs);
    auto s = Await(cw.ex(), (*c)->OpenStream());
    ASSERT_TRUE(s.has_value()) << s.error().Message();
    std::string sent;
    // The numbered pieces make a lost, repeated or reordered part visible. They come to 4690 bytes
    // (300 * 13 fixed characters plus 790 digits), so ReadAll needs at least five reads of 1000.
    for (int i = 0; i < 300; ++i) sent += "early bytes " + std::to_string(i) + ";";
    auto w = Await(cw.ex(), (*s)->Write(std::as_bytes(std::span(sent))));
    ASSERT_TRUE(w.has_value()) << w.error().Message();
    (void)(*s)->CloseWrite();
    // What the client sends during this pause reaches a port without a socket and is lost, so the
    // echo below depends on the client sending it again once the server is up.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    {
      Server second(addr, server_takes_it);
      auto got = Await(cw.ex(), ReadAll(*s));
      EXPECT_EQ(got, sent);
      auto done = Await(cw.ex(), (*c)->Handshake());
      EXPECT_TRUE(done.has_value());
      // Resumption is expected in both passes: a server that refuses early data still accepts the
      // ticket, and only EarlyDataRejected tells the two apart.
      auto state = Await(cw.ex(), (*c)->WithEngine([](q::Connection& e) { return e.TLSState().did_resume; }));
      EXPECT_TRUE(state);
      EXPECT_EQ((*c)->EarlyDataRejected(), !server_takes_it);
      (*c)->Close(0, "");
      (void)client->Close();
      // The client drains while the second server is still alive; that server's destructor runs at
      // the end of this scope.
      for (int i = 0; i < 200 && client->ConnectionCount() > 0; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    }
  }
}

}  // namespace
}  // namespace tarvok::common::quic

// "reduce-rtt": a client that resumes a session with a 0-RTT ticket uses
// its connection before the handshake completes.
#include <gtest/gtest.h>

#include "common/testutil/peer.h"
#include "transport/tuic/pool.h"
#include "transport/tuic/testing.h"

namespace tarvok::transport::tuic {
namespace {

using namespace testing;  // NOLINT

// The socket is reported as a system one, so the pool caches a transport for it.
asio::awaitable<Result<DialResult>> Open(asio::any_io_executor ex, net::Address to) {
  auto pc = net::ListenUDP(ex, net::Address::IP("udp", "127.0.0.1", 0));
  if (!pc) co_return Fail(pc.error());
  co_return DialResult{*pc, to, true};
}

DialFunc To(asio::any_io_executor ex, net::Address to) {
  return [ex, to] { return Open(ex, to); };
}

// Sends the text and reads back just as many bytes. The text is a by-value parameter and so lives
// in the coroutine frame, which keeps the spans over it valid while the write is suspended.
asio::awaitable<Result<std::string>> Exchange(std::shared_ptr<net::Conn> c, std::string text) {
  auto write = c->Write(std::as_bytes(std::span(text)));
  auto written = co_await std::move(write);
  if (!written) co_return Fail(written.error());
  std::string got(text.size(), '\0');
  auto read = net::ReadFull(*c, std::as_writable_bytes(std::span(got)));
  auto n = co_await std::move(read);
  if (!n) co_return Fail(n.error());
  co_return got;
}

TEST(TuicReduceRtt, ASecondConnectionIsUsedBeforeItsHandshake) {
  auto server_quic = ServerQuic();
  auto server_tls = std::make_shared<lib::tls::Config>(*server_quic->tls);
  server_tls->early_data = true;
  // Both servers of a round are built from server_quic and so share this ticket key: the second
  // can open a ticket that the first one issued.
  server_tls->ticket_key = lib::crypto::SecretBytes(Bytes(32, 3));
  server_quic->tls = server_tls;

  auto client_tls = std::make_shared<lib::tls::Config>(*ClientQuic()->tls);
  // The cache hangs on client_quic, which both pools use, so the ticket outlives the pool that
  // received it.
  client_tls->client_session_cache = lib::tls::NewLRUClientSessionCache();
  client_tls->early_data = true;
  auto client_quic = ClientQuic();
  client_quic->tls = client_tls;
  for (uint8_t version : {kVersion4, kVersion5}) {
    SCOPED_TRACE(int(version));
    auto o = *Option(version, UdpRelayMode::kNative);
    o.quic = client_quic;
    o.reduce_rtt = true;
    o.fast_open = true;  // version 4: the Connect is not waited for
    Worker worker;
    {
      // A first connection leaves a ticket behind.
      ServerFixture server(true, true, std::chrono::milliseconds(1000), 1000, server_quic);
      auto pool = NewPoolClient(o);
      auto c = Await(worker.ex(), pool->DialContext(NewAddress("a.test", {}, 1).value(), "k", To(worker.ex(), server.addr), PrepareFunc()));
      ASSERT_TRUE(c) << c.error().Message();
      auto echoed = Await(worker.ex(), Exchange(*c, "first"));
      ASSERT_TRUE(echoed) << echoed.error().Message();
      // TLS 1.3 sends session tickets after the handshake, so the connection is left open a little
      // longer for one to arrive.
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      (void)(*c)->Close();
    }
    // Nobody serves the address yet, so a dial that waited for the
    // handshake would not return: this one hands out a stream at once
    // and writes to it.
    const uint16_t port = tarvok::common::testutil::FreeUDPPort();
    ASSERT_NE(port, 0);
    const auto addr = net::Address::IP("udp", "127.0.0.1", port);
    // A new pool has no cached transport. The old one would have kept the first server's address
    // under the key "k" and ignored addr.
    auto pool = NewPoolClient(o);
    auto c = Await(worker.ex(), pool->DialContext(NewAddress("a.test", {}, 1).value(), "k", To(worker.ex(), addr), PrepareFunc()));
    ASSERT_TRUE(c) << c.error().Message();
    const std::string text = "sent before the handshake";
    auto write = Await(worker.ex(), (*c)->Write(std::as_bytes(std::span(text))));
    ASSERT_TRUE(write) << write.error().Message();
    // The server starts on the address that was already written to. QUIC sends unacknowledged data
    // again, so the early packets needn't have found a listener.
    ServerFixture server(true, true, std::chrono::milliseconds(1000), 1000, server_quic, addr);
    std::string got(text.size(), '\0');
    auto n = Await(worker.ex(), net::ReadFull(**c, std::as_writable_bytes(std::span(got))));
    ASSERT_TRUE(n) << n.error().Message();
    // The full echo shows that the bytes written before the handshake reached the server and
    // weren't lost.
    EXPECT_EQ(got, text);
    (void)(*c)->Close();
    // The connection holds a reference to its pool, so both must be released before the cached
    // transport is closed.
    c->reset();
    pool.reset();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
  }
}

}  // namespace
}  // namespace tarvok::transport::tuic

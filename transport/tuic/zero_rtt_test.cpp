// A recorded 0-RTT first flight of a version 4 client, replayed from
// another address, carries the static token and a Connect: the server must
// not act on it, since the replay never completes the handshake.
#include <gtest/gtest.h>

#include "common/quic/transport.h"
#include "transport/tuic/testing.h"

namespace tarvok::transport::tuic {
namespace {

using namespace testing;  // NOLINT
namespace q = lib::quic;

// Drives one engine-level client over a UDP socket until done() or the
// bound passes.
// Every datagram sent before the handshake completed goes to *record.
asio::awaitable<bool> Pump(std::shared_ptr<net::PacketConn> pc, q::Connection* c, net::Address server,
                           std::function<bool()> done, std::vector<q::Bytes>* record) {
  std::vector<std::byte> buf(65536);
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  const q::Path path{pc->LocalAddr().AddrPort(), server.AddrPort()};
  while (std::chrono::steady_clock::now() < end) {
    while (auto d = c->Send(quic::Now())) {
      if (!c->HandshakeComplete()) record->push_back(d->data);
      auto write = pc->WriteTo(std::as_bytes(std::span(d->data)), server);
      (void)co_await std::move(write);
    }
    if (done()) co_return true;
    (void)pc->SetReadDeadline(net::DeadlineClock::now() + std::chrono::milliseconds(20));
    auto read = pc->ReadFrom(buf);
    auto got = co_await std::move(read);
    if (got) c->Receive(q::ByteView(reinterpret_cast<const uint8_t*>(buf.data()), got->size), path, quic::Now());
    if (auto t = c->NextTimer(); t && *t <= quic::Now()) c->OnTimer(quic::Now());
    while (c->PollEvent()) {
    }
  }
  co_return done();
}

asio::awaitable<void> Replay(std::shared_ptr<net::PacketConn> pc, std::vector<q::Bytes> flight, net::Address server) {
  for (const auto& d : flight) {
    auto write = pc->WriteTo(std::as_bytes(std::span(d)), server);
    (void)co_await std::move(write);
  }
}

TEST(TuicZeroRtt, ReplayedVersion4FlightIsNotExecuted) {
  auto server_quic = ServerQuic();
  auto server_tls = std::make_shared<lib::tls::Config>(*server_quic->tls);
  server_tls->early_data = true;
  server_quic->tls = server_tls;
  ServerFixture server(true, false, std::chrono::milliseconds(1000), 1000, server_quic);

  auto client_tls = std::make_shared<lib::tls::Config>(*ClientQuic()->tls);
  client_tls->client_session_cache = lib::tls::NewLRUClientSessionCache();
  client_tls->early_data = true;
  auto client_quic = ClientQuic();
  client_quic->tls = client_tls;

  // A first connection leaves a ticket behind.
  {
    ClientSide side(server.addr);
    auto o = Option(kVersion4, UdpRelayMode::kNative);
    o->quic = client_quic;
    auto client = NewClient(o, false, "k");
    auto dial = Await(side.worker.ex(), client->DialContext(NewAddress("a.test", {}, 1).value(), side.Connect()));
    ASSERT_TRUE(dial) << dial.error().Message();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
  }
  ASSERT_EQ(server.served->tcp, 1);

  // A resumed connection whose Authenticate and Connect go out as 0-RTT.
  Worker w;
  auto pc = net::ListenUDP(w.ex(), net::Address::IP("udp", "127.0.0.1", 0)).value();
  const q::Path path{pc->LocalAddr().AddrPort(), server.addr.AddrPort()};
  auto c = q::Connection::Client(client_quic, path, quic::Now(), std::chrono::system_clock::now()).value();
  Bytes auth, connect;
  common::Authenticate a;
  a.token = GenTKN(kToken);
  AppendAuthenticate(kVersion4, a, auth);
  AppendConnect(kVersion4, NewAddress("b.test", {}, 2).value(), connect);
  auto uni = c->OpenStream(false);
  auto bidi = c->OpenStream(true);
  ASSERT_TRUE(uni && bidi);
  ASSERT_TRUE(c->StreamWrite(*uni, auth, true));
  ASSERT_TRUE(c->StreamWrite(*bidi, connect, false));
  std::vector<q::Bytes> flight;
  // The original completes its handshake: its Connect is served.
  auto* engine = c.get();
  auto served = server.served;
  EXPECT_TRUE(Await(w.ex(), Pump(pc, engine, server.addr, [served] { return served->tcp == 2; }, &flight)));
  ASSERT_GE(flight.size(), 1u);
  EXPECT_TRUE(c->TLSState().early_data_accepted);
  // It ends; once the server has forgotten it, its first flight is new.
  c->Close(0, "done");
  EXPECT_TRUE(Await(w.ex(), Pump(pc, engine, server.addr, [engine] { return engine->Closed(); }, &flight)));
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));

  // The recorded flight again, from other addresses: nothing more is served.
  for (int i = 0; i < 2; ++i) {
    auto other = net::ListenUDP(w.ex(), net::Address::IP("udp", "127.0.0.1", 0)).value();
    Await(w.ex(), Replay(other, flight, server.addr));
    std::this_thread::sleep_for(std::chrono::milliseconds(700));
    (void)other->Close();
  }
  EXPECT_EQ(server.served->tcp, 2);
  (void)pc->Close();
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
}

}  // namespace
}  // namespace tarvok::transport::tuic

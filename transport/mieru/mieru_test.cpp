/*
 * Runs a real client and server against each other in one process, joined by pipes instead of
 * sockets. MakePair starts both; each dial of the client makes a new pipe and gives its far end to
 * Server::Serve, while AcceptLoop echoes whatever the sessions carry. Counters of dials and
 * accepted sessions let the tests check how sessions share underlays and that a wrong password
 * opens none. The UDP test replaces the echoing server with one that answers datagrams. Each test
 * ends by stopping the client and closing the server, which is also what ends the accept loop.
 */
#include "transport/mieru/mieru.h"

#include <gtest/gtest.h>

#include <atomic>

#include "common/net/deadline/pipe.h"
#include "lib/runtime/channel.h"
#include "lib/runtime/runtime.h"
#include "lib/runtime/test_util.h"

namespace tarvok::transport::mieru {
namespace {

namespace asio = boost::asio;
using lib::runtime::testing::RunOn;
using lib::runtime::testing::SharedRuntime;

std::vector<std::byte> Pattern(size_t n) {
  std::vector<std::byte> b(n);
  // i * 7 alone repeats every 256 bytes; the i / 251 term breaks that. Byte 0 is 0, but byte 256
  // is 1792 + 1, which truncates to 1, so a block that is lost, repeated or moved shows up in a
  // comparison.
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<std::byte>(i * 7 + i / 251);
  return b;
}

// The server's side of each session: the reply, then every byte echoed.
asio::awaitable<void> Echo(Accepted a) {
  auto reply = SuccessReply();
  auto replying = a.conn->Write(std::as_bytes(std::span(reply)));
  (void)co_await std::move(replying);
  // Smaller than the largest test message: 40000 bytes come back in at least six writes, so the
  // client has to gather them with ReadFull.
  std::vector<std::byte> buf(7000);
  for (;;) {
    auto reading = a.conn->Read(buf);
    auto n = co_await std::move(reading);
    if (!n) break;
    auto writing = a.conn->Write(std::span(buf).first(*n));
    auto w = co_await std::move(writing);
    if (!w) break;
  }
  (void)a.conn->Close();
}

// Holds the server by a strong pointer until Accept fails, so a test that did not call Close would
// leave both alive.
asio::awaitable<void> AcceptLoop(std::shared_ptr<Server> server, std::shared_ptr<std::atomic<int>> seen) {
  auto ex = co_await asio::this_coro::executor;
  for (;;) {
    auto accepting = server->Accept();
    auto a = co_await std::move(accepting);
    if (!a) co_return;
    EXPECT_EQ(a->user, "alice");
    ++*seen;
    // Each echo runs in its own task, since a session may stay open while later ones still have to
    // be accepted.
    lib::runtime::Spawn(ex, Echo(std::move(*a)));
  }
}

struct Pair {
  std::shared_ptr<Server> server;
  std::shared_ptr<Client> client;
  // The counters are shared because the dialer and the accept loop update them from their own
  // copies of the pointer.
  std::shared_ptr<std::atomic<int>> dials = std::make_shared<std::atomic<int>>(0);
  std::shared_ptr<std::atomic<int>> accepted = std::make_shared<std::atomic<int>>(0);
};

// The password goes to the client only. The server always knows alice by "secret", so any other
// value gives the two sides different keys.
Pair MakePair(Multiplexing level, HandshakeMode mode, std::string password) {
  Pair p;
  auto ex = SharedRuntime().Next();
  p.server = std::make_shared<Server>(std::vector<ServerUser>{{"alice", "secret"}});
  lib::runtime::Spawn(ex, AcceptLoop(p.server, p.accepted));
  p.client = std::make_shared<Client>();
  ClientConfig c{.Username = "alice", .Password = password, .Host = "127.0.0.1",
                 .PortBegin = 2000, .PortEnd = 2010, .Level = level, .Mode = mode};
  // A weak pointer, so that the configuration stored in the client does not keep the server alive.
  std::weak_ptr<Server> server = p.server;
  auto dials = p.dials;
  c.Dial = [server, dials, ex](std::string address)
      -> asio::awaitable<Result<std::shared_ptr<common::net::Conn>>> {
    // Port stays 0 in this configuration, so the address carries a port drawn from 2000..2010, and
    // each of those begins with "20".
    EXPECT_TRUE(address.starts_with("127.0.0.1:20")) << address;
    ++*dials;
    auto [a, b] = common::net::deadline::Pipe(ex);
    if (auto s = server.lock()) s->Serve(b);
    co_return a;
  };
  EXPECT_TRUE(p.client->Store(std::move(c)));
  EXPECT_TRUE(p.client->Start());
  return p;
}

// Sends size bytes and expects the same bytes back. This also checks that the server's reply is
// taken out of the stream in either handshake mode: if it leaked through, the data would begin
// with 5 instead of the pattern's 0.
asio::awaitable<Status> Exchange(std::shared_ptr<Client> client, size_t size) {
  auto dialing = client->Dial(kCommandConnect, socks5::ParseAddr("example.com:443"));
  auto conn = co_await std::move(dialing);
  if (!conn) co_return Fail(conn.error());
  const auto data = Pattern(size);
  auto writing = (*conn)->Write(data);
  auto w = co_await std::move(writing);
  if (!w) co_return Fail(w.error());
  std::vector<std::byte> back(size);
  auto reading = common::net::ReadFull(**conn, back);
  Status st = co_await std::move(reading);
  if (!st) co_return st;
  (void)(*conn)->Close();
  if (back != data) co_return Fail("echo differs");
  co_return Status{};
}

// The first session stays open throughout, while the second is finished before the third begins,
// so at most two are in use by the caller at a time.
asio::awaitable<Status> ThreeSessionsAtOnce(std::shared_ptr<Client> client) {
  auto first = client->Dial(kCommandConnect, socks5::ParseAddr("1.2.3.4:80"));
  auto a = co_await std::move(first);
  if (!a) co_return Fail(a.error());
  auto second = Exchange(client, 40000);  // over one 32768-byte fragment
  Status st = co_await std::move(second);
  if (!st) co_return st;
  auto third = Exchange(client, 1);
  st = co_await std::move(third);
  (void)(*a)->Close();
  co_return st;
}

TEST(MieruTransport, EveryLevelAndModeCarriesStreams) {
  struct Case {
    Multiplexing level;
    HandshakeMode mode;
    // Dials expected for the three sessions. With kOff each session needs its own underlay, even
    // the third, which starts after the second was closed; the other levels have room for all
    // three on one.
    int underlays;
  } cases[] = {
      {Multiplexing::kOff, HandshakeMode::kStandard, 3},
      {Multiplexing::kOff, HandshakeMode::kNoWait, 3},
      {Multiplexing::kDefault, HandshakeMode::kDefault, 1},
      {Multiplexing::kLow, HandshakeMode::kNoWait, 1},
      {Multiplexing::kMiddle, HandshakeMode::kStandard, 1},
      {Multiplexing::kHigh, HandshakeMode::kNoWait, 1},
  };
  for (const Case& c : cases) {
    auto p = MakePair(c.level, c.mode, "secret");
    Status st = RunOn(SharedRuntime().Next(), ThreeSessionsAtOnce(p.client));
    EXPECT_TRUE(st) << static_cast<int>(c.level) << "/" << static_cast<int>(c.mode) << ": "
                    << st.error().Message();
    EXPECT_EQ(p.dials->load(), c.underlays) << static_cast<int>(c.level);
    EXPECT_EQ(p.accepted->load(), 3);
    (void)p.client->Stop();
    p.server->Close();
  }
}

TEST(MieruTransport, LowLevelOpensASecondUnderlayBeyondItsShare) {
  auto p = MakePair(Multiplexing::kLow, HandshakeMode::kStandard, "secret");
  auto many = [](std::shared_ptr<Client> client) -> asio::awaitable<Status> {
    std::vector<std::shared_ptr<common::net::Conn>> open;
    // kLow allows 4 sessions, so this opens 5: four fill the first underlay and the fifth forces a
    // second dial. They are all held until the last is open, so the limit is passed by sessions
    // that exist together.
    for (size_t i = 0; i < SessionsPerUnderlay(Multiplexing::kLow) + 1; ++i) {
      auto dialing = client->Dial(kCommandConnect, socks5::ParseAddr("1.2.3.4:80"));
      auto c = co_await std::move(dialing);
      if (!c) co_return Fail(c.error());
      open.push_back(*c);
    }
    for (auto& c : open) (void)c->Close();
    co_return Status{};
  };
  EXPECT_TRUE(RunOn(SharedRuntime().Next(), many(p.client)));
  EXPECT_EQ(p.dials->load(), 2);
  (void)p.client->Stop();
  p.server->Close();
}

// The refusal surfaces in different places: when Dial waits for the reply it can fail there, while
// without waiting it may show only in the read. The result of the write is therefore ignored and
// the read decides.
asio::awaitable<Result<size_t>> FirstRead(std::shared_ptr<Client> client) {
  auto dialing = client->Dial(kCommandConnect, socks5::ParseAddr("1.2.3.4:80"));
  auto conn = co_await std::move(dialing);
  if (!conn) co_return Fail(conn.error());
  std::vector<std::byte> b(16);
  auto writing = (*conn)->Write(b);
  (void)co_await std::move(writing);
  auto reading = (*conn)->Read(b);
  co_return co_await std::move(reading);
}

TEST(MieruTransport, WrongPasswordIsRefused) {
  for (HandshakeMode mode : {HandshakeMode::kStandard, HandshakeMode::kNoWait}) {
    auto p = MakePair(Multiplexing::kLow, mode, "wrong");
    auto got = RunOn(SharedRuntime().Next(), FirstRead(p.client));
    EXPECT_FALSE(got) << static_cast<int>(mode);
    // Counts sessions rather than underlays: the server did get the pipe, but no session may come
    // out of it.
    EXPECT_EQ(p.accepted->load(), 0);
    (void)p.client->Stop();
    p.server->Close();
  }
}

// UDP: the server side reads carried datagrams and answers with the
// reply's source address in the header.
asio::awaitable<Status> UDPServer(std::shared_ptr<Server> server) {
  auto accepting = server->Accept();
  auto a = co_await std::move(accepting);
  if (!a) co_return Fail(a.error());
  if (a->command != kCommandUDPAssociate) co_return Fail("not a UDP association");
  auto reply = SuccessReply();
  auto replying = a->conn->Write(std::as_bytes(std::span(reply)));
  (void)co_await std::move(replying);
  auto pc = NewPacketOverStream(a->conn);
  std::vector<std::byte> buf(2048);
  // Two rounds match the two destinations UDPClient sends to; after them the task ends and reports
  // its status.
  for (int i = 0; i < 2; ++i) {
    auto reading = pc->ReadFrom(buf);
    auto got = co_await std::move(reading);
    if (!got) co_return Fail(got.error());
    auto d = socks5::DecodeUDPPacket(std::span(reinterpret_cast<const uint8_t*>(buf.data()), got->size));
    if (!d) co_return Fail(d.error());
    std::vector<uint8_t> echo(d->payload.begin(), d->payload.end());
    // The answer names the address the client sent to as its source, which is what the client
    // compares with its destination.
    auto back = socks5::EncodeUDPPacket(d->addr.Clone(), echo);
    auto writing = pc->WriteTo(std::as_bytes(std::span(*back)), got->from);
    auto w = co_await std::move(writing);
    if (!w) co_return Fail(w.error());
  }
  co_return Status{};
}

asio::awaitable<Status> UDPClient(std::shared_ptr<Client> client, std::shared_ptr<Server> server) {
  auto ex = co_await asio::this_coro::executor;
  // Room for one status, so the server task can leave its result and end before anyone receives
  // it.
  lib::runtime::Channel<Status> served(1);
  // Has to be under way before Dial is awaited: in the standard handshake Dial does not return
  // until this task has accepted the session and written the reply.
  asio::co_spawn(ex, UDPServer(server), [served](std::exception_ptr, Status st) { served.TrySend(st); });
  auto dialing = client->Dial(kCommandUDPAssociate, socks5::ParseAddr("0.0.0.0:0"));
  auto conn = co_await std::move(dialing);
  if (!conn) co_return Fail(conn.error());
  auto pc = NewUDPAssociate(*conn);
  // One IP and one domain destination, so that both forms of address make the round trip through
  // the SOCKS5 header.
  const auto to1 = common::net::Address::IP("udp", "10.0.0.1", 53);
  const auto to2 = common::net::Address::Domain("udp", "dns.example", 5353);
  for (const auto& to : {to1, to2}) {
    const auto data = Pattern(1200);
    auto writing = pc->WriteTo(data, to);
    auto w = co_await std::move(writing);
    if (!w) co_return Fail(w.error());
    std::vector<std::byte> buf(2048);
    auto reading = pc->ReadFrom(buf);
    auto got = co_await std::move(reading);
    if (!got) co_return Fail(got.error());
    if (got->from != to) co_return Fail("reply from " + got->from.String());
    if (!std::equal(data.begin(), data.end(), buf.begin()) || got->size != data.size()) {
      co_return Fail("payload differs");
    }
  }
  (void)pc->Close();
  // Without this a failure on the server's side after its last answer would go unnoticed.
  auto waiting = served.Receive();
  auto result = co_await std::move(waiting);
  if (!result) co_return Fail(result.error());
  co_return *result;
}

TEST(MieruTransport, UDPAssociationCarriesDatagramsBothWays) {
  auto p = MakePair(Multiplexing::kOff, HandshakeMode::kStandard, "secret");
  // The echo loop would take the association; a second server serves it.
  p.server->Close();
  p.server = std::make_shared<Server>(std::vector<ServerUser>{{"alice", "secret"}});
  auto server = p.server;
  // Keeps the user, level and mode of the first configuration and replaces only the dialer, whose
  // weak pointer refers to the server just closed.
  ClientConfig c = *p.client->Load();
  auto ex = SharedRuntime().Next();
  std::weak_ptr<Server> weak = server;
  c.Dial = [weak, ex](std::string) -> asio::awaitable<Result<std::shared_ptr<common::net::Conn>>> {
    auto [a, b] = common::net::deadline::Pipe(ex);
    if (auto s = weak.lock()) s->Serve(b);
    co_return a;
  };
  // The client must be stopped first, because Start fails on one that is running.
  ASSERT_TRUE(p.client->Stop());
  ASSERT_TRUE(p.client->Store(c));
  ASSERT_TRUE(p.client->Start());
  Status st = RunOn(ex, UDPClient(p.client, server));
  EXPECT_TRUE(st) << st.error().Message();
  (void)p.client->Stop();
  server->Close();
}

}  // namespace
}  // namespace tarvok::transport::mieru


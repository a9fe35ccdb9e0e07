#include "transport/anytls/session/session.h"

#include <gtest/gtest.h>

#include "transport/anytls/session/testing.h"

namespace tarvok::transport::anytls::session {
namespace {

namespace asio = boost::asio;
using net::testing::Await;
using net::testing::Worker;
using testing::DefaultSlot;
using testing::EchoStream;
using testing::ServeSession;

struct Exchange {
  std::string small;
  size_t large = 0;
  bool large_intact = false;
  std::string second;
  Error after_close;
};

asio::awaitable<Exchange> Talk(std::shared_ptr<Session> client) {
  Exchange out;
  auto run = client->Run();
  co_await std::move(run);
  auto opening = client->OpenStream();
  auto opened = co_await std::move(opening);
  if (!opened) co_return out;
  std::shared_ptr<net::Conn> s = *opened;
  const std::string hello_text = "hello";
  auto hello = s->Write(net::testing::Bytes(hello_text));
  (void)co_await std::move(hello);
  auto small = net::testing::ReadN(s, 5);
  out.small = co_await std::move(small);

  std::string big(100000, '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 13 + 1);
  auto write_big = s->Write(net::testing::Bytes(big));
  auto wrote = co_await std::move(write_big);
  out.large = wrote ? *wrote : 0;
  auto read_big = net::testing::ReadN(s, big.size());
  out.large_intact = co_await std::move(read_big) == big;
  s->Close();

  // A second stream on the same session.
  auto reopening = client->OpenStream();
  auto again = co_await std::move(reopening);
  if (!again) co_return out;
  std::shared_ptr<net::Conn> s2 = *again;
  const std::string ping_text = "ping";
  auto ping = s2->Write(net::testing::Bytes(ping_text));
  (void)co_await std::move(ping);
  auto pong = net::testing::ReadN(s2, 4);
  out.second = co_await std::move(pong);
  client->Close();
  std::byte b[1];
  auto after = s2->Read(b);
  auto r = co_await std::move(after);
  if (!r) out.after_close = r.error();
  co_return out;
}

TEST(AnyTLSSession, ClientAgainstServerCarriesStreamsIntact) {
  Worker cw, sw;
  auto pair = net::testing::TcpPair(cw.ex(), sw.ex());
  auto server = Session::NewServer(pair.server, EchoStream, DefaultSlot());
  ++testing::live_tasks;
  lib::runtime::Spawn(sw.ex(), ServeSession(server));
  auto client = Session::NewClient(pair.client, DefaultSlot());
  auto got = Await(cw.ex(), Talk(client));
  EXPECT_EQ(got.small, "hello");
  EXPECT_EQ(got.large, 100000u);
  EXPECT_TRUE(got.large_intact);
  EXPECT_EQ(got.second, "ping");
  EXPECT_EQ(client->PeerVersion(), 2);
  EXPECT_TRUE(Is(got.after_close, lib::runtime::ErrClosed())) << got.after_close.Message();
  EXPECT_FALSE(client->Close().has_value());  // second close fails
  // A stream's close task keeps its session until its frame is written;
  // closing the server ends any such write before the workers stop.
  (void)server->Close();
}

asio::awaitable<std::string> OpenWithoutSettings(std::shared_ptr<net::Conn> c) {
  std::vector<uint8_t> f;
  AppendFrame(f, CmdOpen, 1);
  auto write = c->Write(std::as_bytes(std::span(f)));
  (void)co_await std::move(write);
  auto all = net::testing::ReadAll(c);
  auto got = co_await std::move(all);
  co_return got.data;
}

TEST(AnyTLSSession, ServerAlertsAnOpenBeforeSettings) {
  Worker cw, sw;
  auto pair = net::testing::TcpPair(cw.ex(), sw.ex());
  auto server = Session::NewServer(pair.server, EchoStream, DefaultSlot());
  ++testing::live_tasks;
  lib::runtime::Spawn(sw.ex(), ServeSession(server));
  std::string got = Await(cw.ex(), OpenWithoutSettings(pair.client));
  std::vector<uint8_t> want;
  AppendFrame(want, CmdAlert, 0, std::string_view("client did not send its settings"));
  EXPECT_EQ(got, std::string(want.begin(), want.end()));
  pair.client->Close();
}

// Opens one stream, echoes through it and closes it, which leaves a close
// task behind that holds the session while its frame goes out.
asio::awaitable<std::string> EchoOnceAndClose(std::shared_ptr<Session> client) {
  auto run = client->Run();
  co_await std::move(run);
  auto opening = client->OpenStream();
  auto opened = co_await std::move(opening);
  if (!opened) co_return "open failed";
  std::shared_ptr<net::Conn> s = *opened;
  const std::string text = "hi";
  auto write = s->Write(net::testing::Bytes(text));
  (void)co_await std::move(write);
  auto read = net::testing::ReadN(s, text.size());
  auto got = co_await std::move(read);
  s->Close();
  co_return got;
}

TEST(AnyTLSSession, SessionDroppedWithoutCloseEndsItsConnection) {
  // An earlier test's task whose worker went before it ended stays counted.
  const int before = testing::live_tasks.load();
  Worker cw, sw;
  auto pair = net::testing::TcpPair(cw.ex(), sw.ex());
  auto server = Session::NewServer(pair.server, EchoStream, DefaultSlot());
  ++testing::live_tasks;
  lib::runtime::Spawn(sw.ex(), ServeSession(server));
  auto client = Session::NewClient(pair.client, DefaultSlot());
  EXPECT_EQ(Await(cw.ex(), EchoOnceAndClose(client)), "hi");
  std::weak_ptr<Session> weak = client;
  client.reset();
  // Neither the receive loop nor the close task may keep it: the session
  // goes, and with it the connection, which ends the server's session.
  testing::WaitFor([&] { return weak.expired() && server->IsClosed(); });
  EXPECT_TRUE(weak.expired());
  EXPECT_TRUE(server->IsClosed());
  testing::WaitFor([&] { return testing::live_tasks.load() == before; });
  EXPECT_EQ(testing::live_tasks.load(), before);
}

// A version-2 server of its own making: answers the client's settings and,
// when answer_opens, every open after the first.
asio::awaitable<void> ScriptedServer(std::shared_ptr<net::Conn> c, bool answer_opens) {
  std::vector<uint8_t> buf(kHeaderSize + kMaxPayload);
  for (;;) {
    auto header = net::ReadFull(*c, std::span(buf).first(kHeaderSize));
    if (auto st = co_await std::move(header); !st) co_return;
    size_t len = HeaderOnly(buf[0]) ? 0 : size_t(buf[5]) << 8 | buf[6];
    if (len > 0) {
      auto payload = net::ReadFull(*c, std::span(buf).subspan(kHeaderSize, len));
      if (auto st = co_await std::move(payload); !st) co_return;
    }
    uint32_t id = uint32_t(buf[1]) << 24 | uint32_t(buf[2]) << 16 | uint32_t(buf[3]) << 8 | buf[4];
    std::vector<uint8_t> reply;
    if (buf[0] == CmdClientSettings) {
      AppendFrame(reply, CmdServerSettings, 0, std::string_view("v=2"));
    }
    if (buf[0] == CmdOpen && (id == 1 || answer_opens)) AppendFrame(reply, CmdOpenResult, id);
    if (reply.empty()) continue;
    auto write = c->Write(std::as_bytes(std::span(reply)));
    if (auto wrote = co_await std::move(write); !wrote) co_return;
  }
}

asio::awaitable<bool> OpenFirst(std::shared_ptr<Session> client) {
  auto run = client->Run();
  co_await std::move(run);
  auto first = client->OpenStream();
  auto one = co_await std::move(first);
  if (!one) co_return false;
  const std::string text = "x";
  auto write = (*one)->Write(net::testing::Bytes(text));  // sends the held-back frames
  (void)co_await std::move(write);
  co_return true;
}

asio::awaitable<bool> OpenSecond(std::shared_ptr<Session> client) {
  auto opening = client->OpenStream();
  auto two = co_await std::move(opening);
  co_return two.has_value();
}

// The second open on a version-2 session waits three seconds for its
// result: a server that says nothing loses the session, one that answers
// keeps it.
TEST(AnyTLSSession, UnansweredOpenClosesTheSessionAfterThreeSeconds) {
  Worker cw, sw;
  struct Case {
    bool answer;
    net::testing::ConnPair pair;
    std::shared_ptr<Session> client;
  };
  std::vector<Case> cases;
  for (bool answer : {false, true}) {
    Case c{answer, net::testing::TcpPair(cw.ex(), sw.ex()), nullptr};
    lib::runtime::Spawn(sw.ex(), ScriptedServer(c.pair.server, answer));
    c.client = Session::NewClient(c.pair.client, DefaultSlot());
    ASSERT_TRUE(Await(cw.ex(), OpenFirst(c.client)));
    cases.push_back(std::move(c));
  }
  for (auto& c : cases) {
    testing::WaitFor([&] { return c.client->PeerVersion() == 2; });
    ASSERT_EQ(c.client->PeerVersion(), 2);
    ASSERT_TRUE(Await(cw.ex(), OpenSecond(c.client)));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  for (auto& c : cases) EXPECT_FALSE(c.client->IsClosed()) << "answer " << c.answer;
  // Due three seconds after the open; a loaded machine may run the timer late.
  testing::WaitFor([&] { return cases[0].client->IsClosed(); }, std::chrono::milliseconds(6000));
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_TRUE(cases[0].client->IsClosed());
  EXPECT_FALSE(cases[1].client->IsClosed());
  for (auto& c : cases) {
    (void)c.client->Close();
    (void)c.pair.server->Close();
  }
}

}  // namespace
}  // namespace tarvok::transport::anytls::session

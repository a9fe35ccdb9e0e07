#include "transport/gost-plugin/websocket.h"

#include <gtest/gtest.h>

#include "common/net/tcp.h"
#include "common/net/testing.h"
#include "transport/mux/pump.h"
#include "transport/vmess/websocket.h"

namespace tarvok::transport::gostplugin {
namespace {

namespace asio = boost::asio;
namespace net = common::net;
using net::testing::Await;

struct Served {
  std::string first_frame;  // the first 8 bytes on the WebSocket
  std::string stream;       // what the one stream carried, up to its end
  std::string stream_end;   // how it ended
  bool ws_ended = false;    // the WebSocket itself ended afterwards
};

// A WebSocket server whose payload is an smux server session of our own:
// the client's one stream is read to its end.
asio::awaitable<Served> Serve(std::shared_ptr<net::Listener> ln) {
  Served s;
  auto accept = ln->Accept();
  auto raw = co_await std::move(accept);
  if (!raw) co_return s;
  auto read = vmess::ReadRequestHead(*raw);
  auto req = co_await std::move(read);
  if (!req) co_return s;
  auto upgrade = vmess::StreamUpgradedWebsocketConn(vmess::NewHTTP1ResponseWriter(req->conn),
                                                    req->head);
  auto ws = co_await std::move(upgrade);
  if (!ws) co_return s;
  // The first frame is taken off the wire before the session sees it.
  auto head = net::testing::ReadN(*ws, 8);
  s.first_frame = co_await std::move(head);
  auto cfg = SessionConfig();
  cfg.client = false;
  auto pump = mux::Pump::Start(*ws, lib::mux::smux::NewSession(cfg),
                               {.prefix = {}, .initial_input = std::vector<uint8_t>(s.first_frame.begin(),
                                                                      s.first_frame.end())});
  auto accepting = pump->Accept();
  auto stream = co_await std::move(accepting);
  if (!stream) co_return s;
  auto all = net::testing::ReadAll(*stream);
  auto got = co_await std::move(all);
  s.stream = got.data;
  s.stream_end = Is(got.err, lib::runtime::ErrEOF()) ? "EOF" : got.err.Message();
  auto ended = pump->Wait();
  co_await std::move(ended);
  s.ws_ended = true;
  co_return s;
}

asio::awaitable<std::string> WriteAndClose(uint16_t port, Option o, std::string data) {
  auto ex = co_await asio::this_coro::executor;
  auto dial = net::DialTCP(ex, net::Address::IP("tcp", "127.0.0.1", port));
  auto raw = co_await std::move(dial);
  if (!raw) co_return raw.error().Message();
  auto carrier = NewGostWebsocket({}, *raw, std::move(o));
  auto c = co_await std::move(carrier);
  if (!c) co_return c.error().Message();
  auto write = (*c)->Write(std::as_bytes(std::span(data)));
  auto wrote = co_await std::move(write);
  if (!wrote) co_return wrote.error().Message();
  // Closed at once: what was written must still arrive, then the end.
  (void)(*c)->Close();
  co_return "ok";
}

TEST(GostWebsocket, MuxStreamCarriesEverythingThenEndsTheSession) {
  net::testing::Worker w;
  auto ln = *net::ListenTCP(w.ex(), net::Address::IP("tcp", "127.0.0.1", 0));
  auto served = asio::co_spawn(w.ex(), Serve(ln), asio::use_future);
  Option o;
  o.Host = "gost.test";
  o.Path = "/";
  o.Mux = true;
  std::string data(300000, 'g');
  for (size_t i = 0; i < data.size(); ++i) data[i] = char('a' + i % 19);
  EXPECT_EQ(Await(w.ex(), WriteAndClose(ln->Addr().Port(), o, data)), "ok");
  ASSERT_EQ(served.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  auto s = served.get();
  // smux version 1, SYN, no payload, stream 1: no keep-alive ahead of it.
  EXPECT_EQ(s.first_frame, std::string("\x01\x00\x00\x00\x01\x00\x00\x00", 8));
  EXPECT_EQ(s.stream.size(), data.size());
  EXPECT_TRUE(s.stream == data);
  EXPECT_EQ(s.stream_end, "EOF");
  EXPECT_TRUE(s.ws_ended);
  (void)ln->Close();
}

}  // namespace
}  // namespace tarvok::transport::gostplugin

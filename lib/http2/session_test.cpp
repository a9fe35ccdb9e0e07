/*
 * Runs client and server sessions against each other in memory, with no socket. Most cases submit
 * something on one side, let Shuttle carry the bytes until both are quiet, then look through the
 * events gathered in Pair. They cover a two-way stream, flow control, resets, GOAWAY, bad input
 * and oversized headers. The ping case moves bytes by hand, because it checks the frames
 * themselves.
 */
#include "lib/http2/session.h"

#include <gtest/gtest.h>

namespace tarvok::lib::http2 {
namespace {

std::vector<uint8_t> V(std::string_view s) { return std::vector<uint8_t>(s.begin(), s.end()); }

// A client and a server session joined in memory; Shuttle moves bytes both
// ways until neither has any, and collects the events each side saw.
struct Pair {
  std::unique_ptr<Session> client = *Session::NewClient({});
  std::unique_ptr<Session> server;
  std::vector<Event> client_events, server_events;

  explicit Pair(Settings server_settings = {}) : server(*Session::NewServer(server_settings)) {}

  void Shuttle() {
    // The cap turns an endless exchange between the sessions into a test failure instead of a
    // hang.
    for (int round = 0; round < 1000; ++round) {
      bool moved = false;
      auto c = client->Output();
      if (!c.empty()) {
        // The span views the session's own buffer, which Flushed clears, so the bytes are copied
        // first.
        std::vector<uint8_t> bytes(c.begin(), c.end());
        client->Flushed();
        EXPECT_TRUE(server->Receive(bytes));
        moved = true;
      }
      auto s = server->Output();
      if (!s.empty()) {
        std::vector<uint8_t> bytes(s.begin(), s.end());
        server->Flushed();
        EXPECT_TRUE(client->Receive(bytes));
        moved = true;
      }
      while (auto e = client->NextEvent()) client_events.push_back(std::move(*e));
      while (auto e = server->NextEvent()) server_events.push_back(std::move(*e));
      // Checked after both event queues are drained, so the last events are kept even in a round
      // that moved nothing.
      if (!moved) return;
    }
    ADD_FAILURE() << "the sessions never went quiet";
  }
};

// Joins the stream's chunks in order, since one SendData may arrive as several kData events.
std::string DataOf(const std::vector<Event>& events, int32_t stream) {
  std::string out;
  for (const auto& e : events) {
    if (e.kind == Event::Kind::kData && e.stream == stream)
      out.append(e.data.begin(), e.data.end());
  }
  return out;
}

// The error code has to match too. With the default 0, a kStreamClose counts only if the stream
// closed cleanly.
bool Has(const std::vector<Event>& events, Event::Kind kind, int32_t stream,
         uint32_t error_code = 0) {
  for (const auto& e : events) {
    if (e.kind == kind && e.stream == stream && e.error_code == error_code) return true;
  }
  return false;
}

const Headers kPut = {{":method", "PUT"},
                      {":scheme", "https"},
                      {":authority", "example.com"},
                      {":path", "/tunnel"},
                      {"accept-encoding", "identity"}};

TEST(Http2Session, ABidirectionalStreamLikeATunnel) {
  Pair p;
  auto id = p.client->SubmitRequest(kPut, false);
  ASSERT_TRUE(id.has_value());
  ASSERT_TRUE(p.client->SendData(*id, V("hello"), false));
  p.Shuttle();
  ASSERT_FALSE(p.server_events.empty());
  // Points into server_events, which the next Shuttle may reallocate, so it is used only before
  // that.
  const Event* request = nullptr;
  for (const auto& e : p.server_events) {
    if (e.kind == Event::Kind::kHeaders) request = &e;
  }
  ASSERT_NE(request, nullptr);
  EXPECT_EQ(request->stream, *id);
  EXPECT_EQ(request->headers, kPut);
  EXPECT_FALSE(request->end_stream);
  EXPECT_EQ(DataOf(p.server_events, *id), "hello");

  ASSERT_TRUE(p.server->SubmitResponse(*id, {{":status", "200"}}, false));
  ASSERT_TRUE(p.server->SendData(*id, V("world"), false));
  p.Shuttle();
  ASSERT_FALSE(p.client_events.empty());
  EXPECT_EQ(p.client_events.front().kind, Event::Kind::kHeaders);
  EXPECT_EQ(p.client_events.front().headers, (Headers{{":status", "200"}}));
  EXPECT_EQ(DataOf(p.client_events, *id), "world");

  // Each side ends its half; the stream closes cleanly on both.
  ASSERT_TRUE(p.client->SendData(*id, V("!"), true));
  p.Shuttle();
  EXPECT_TRUE(Has(p.server_events, Event::Kind::kEndStream, *id));
  EXPECT_EQ(DataOf(p.server_events, *id), "hello!");
  // Refused by the end flag the previous SendData set, although the server's half is still open.
  EXPECT_FALSE(p.client->SendData(*id, V("late"), false).has_value());
  // No payload, only the end: the server's stream was deferred after "world", and this wakes it to
  // send END_STREAM.
  ASSERT_TRUE(p.server->SendData(*id, {}, true));
  p.Shuttle();
  EXPECT_TRUE(Has(p.client_events, Event::Kind::kEndStream, *id));
  EXPECT_TRUE(Has(p.client_events, Event::Kind::kStreamClose, *id));
  EXPECT_TRUE(Has(p.server_events, Event::Kind::kStreamClose, *id));
}

TEST(Http2Session, AReaderThatDoesNotConsumeStopsItsSender) {
  Settings small;
  small.initial_window_size = 64 * 1024;
  Pair p(small);
  // The client's receive window: the default 1 MiB. The server sends 3 MiB.
  auto id = *p.client->SubmitRequest(kPut, false);
  // This exchange also carries the client's SETTINGS and its larger connection window, so the
  // server knows of the 1 MiB before it sends. The small window limits only what the client may
  // send.
  p.Shuttle();
  ASSERT_TRUE(p.server->SubmitResponse(id, {{":status", "200"}}, false));
  const size_t total = 3 << 20;
  ASSERT_TRUE(p.server->SendData(id, std::vector<uint8_t>(total, 'x'), true));
  p.Shuttle();
  size_t got = DataOf(p.client_events, id).size();
  EXPECT_GT(got, 0u);
  // Nothing has been consumed yet, so at most one window of 1048576 bytes can have arrived out of
  // 3145728.
  EXPECT_LE(got, size_t(1) << 20);
  EXPECT_GT(p.server->Queued(id), 0u);
  // Consuming what arrived lets the rest come, a window at a time.
  size_t consumed = 0;
  // Three full windows cover the total, so 20 rounds leave slack while still ending the loop if
  // the sender stalls.
  for (int i = 0; i < 20 && got < total; ++i) {
    // got counts everything so far, so only the difference since the last round is handed back.
    ASSERT_TRUE(p.client->Consume(id, got - consumed));
    consumed = got;
    p.Shuttle();
    got = DataOf(p.client_events, id).size();
  }
  EXPECT_EQ(got, total);
  EXPECT_TRUE(Has(p.client_events, Event::Kind::kEndStream, id));
}

TEST(Http2Session, ResetsGoAwayAndGarbage) {
  {
    Pair p;
    auto id = *p.client->SubmitRequest(kPut, false);
    p.Shuttle();
    ASSERT_TRUE(p.client->ResetStream(id, 8));  // CANCEL
    p.Shuttle();
    EXPECT_TRUE(Has(p.server_events, Event::Kind::kStreamClose, id, 8));
    ASSERT_TRUE(p.server->GoAway(0));
    p.Shuttle();
    bool goaway = false;
    for (const auto& e : p.client_events) goaway |= e.kind == Event::Kind::kGoAway;
    EXPECT_TRUE(goaway);
  }
  {
    // An HTTP/1.1 request where the preface belongs.
    auto server = *Session::NewServer({});
    auto st = server->Receive(V("GET / HTTP/1.1\r\nHost: x\r\n\r\n"));
    EXPECT_FALSE(st.has_value());
    // rfind from position 0 can match only at the start, which makes this a prefix check.
    EXPECT_EQ(st.error().Message().rfind("http2: ", 0), 0u) << st.error().Message();
  }
  {
    // A header block beyond the server's limit resets that stream only.
    Settings tight;
    tight.max_header_list_size = 1024;
    Pair p(tight);
    Headers big = kPut;
    // By the session's accounting this field costs 5 + 2000 + 32 = 2037 bytes, over the limit of
    // 1024 by itself. The fields of kPut come to 238, so the later plain request fits.
    big.push_back({"x-big", std::string(2000, 'a')});
    auto id = p.client->SubmitRequest(big, true);
    // The submit succeeds because the limit is applied by the receiving server, not by the client.
    ASSERT_TRUE(id.has_value());
    p.Shuttle();
    for (const auto& e : p.server_events) EXPECT_NE(e.kind, Event::Kind::kHeaders);
    bool failed = false;
    for (const auto& e : p.client_events) {
      failed |= e.kind == Event::Kind::kStreamClose && e.stream == *id && e.error_code != 0;
    }
    EXPECT_TRUE(failed);
    // The connection still serves the next stream.
    auto next = *p.client->SubmitRequest(kPut, true);
    p.Shuttle();
    EXPECT_TRUE(Has(p.server_events, Event::Kind::kEndStream, next));
  }
}

TEST(Http2Session, APingIsAnsweredWithBytesBack) {
  Pair p;
  // Clears the preface and SETTINGS out of the way, so that the next Output holds the PING alone.
  p.Shuttle();
  ASSERT_TRUE(p.client->Ping());
  auto ping = p.client->Output();
  // A PING frame: 9-byte head with type 6, then 8 bytes of payload.
  ASSERT_EQ(ping.size(), 17u);
  // The length takes bytes 0 to 2 of the frame head, the type is byte 3 and the flags are byte 4.
  EXPECT_EQ(ping[3], 6);
  std::vector<uint8_t> bytes(ping.begin(), ping.end());
  p.client->Flushed();
  ASSERT_TRUE(p.server->Receive(bytes));
  auto ack = p.server->Output();
  ASSERT_EQ(ack.size(), 17u);
  EXPECT_EQ(ack[3], 6);
  EXPECT_EQ(ack[4], 1);  // ACK flag
}

}  // namespace
}  // namespace tarvok::lib::http2

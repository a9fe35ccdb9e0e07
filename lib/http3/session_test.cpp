#include "lib/http3/session.h"

#include <gtest/gtest.h>

namespace tarvok::lib::http3 {
namespace {

// A client and a server session joined stream by stream, the bytes cut in
// pieces of `chunk` on the way.
struct Link {
  std::unique_ptr<Session> client = Session::NewClient({}).value();
  std::unique_ptr<Session> server = Session::NewServer({}).value();
  size_t chunk;
  std::vector<Event> client_events, server_events;

  explicit Link(size_t c) : chunk(c) {
    EXPECT_TRUE(client->Start(2, 6, 10));
    EXPECT_TRUE(server->Start(3, 7, 11));
  }

  static bool Move(Session& from, Session& to, size_t chunk) {
    bool moved = false;
    while (auto o = from.NextOutput()) {
      moved = true;
      size_t off = 0;
      do {
        const size_t n = std::min(chunk, o->data.size() - off);
        const bool last = off + n == o->data.size();
        auto st = to.Receive(o->stream, std::span(o->data).subspan(off, n), last && o->fin);
        EXPECT_TRUE(st.has_value()) << st.error().Message();
        off += n;
      } while (off < o->data.size());
    }
    return moved;
  }

  void Run() {
    for (int i = 0; i < 1000; ++i) {
      const bool a = Move(*client, *server, chunk);
      const bool b = Move(*server, *client, chunk);
      while (auto e = client->NextEvent()) client_events.push_back(std::move(*e));
      while (auto e = server->NextEvent()) server_events.push_back(std::move(*e));
      if (!a && !b) return;
    }
    ADD_FAILURE() << "the sessions never went quiet";
  }

  static std::vector<uint8_t> Body(const std::vector<Event>& events, int64_t stream) {
    std::vector<uint8_t> out;
    for (const auto& e : events) {
      if (e.kind == Event::Kind::kData && e.stream == stream) out.insert(out.end(), e.data.begin(), e.data.end());
    }
    return out;
  }
  static const Event* Find(const std::vector<Event>& events, Event::Kind k, int64_t stream) {
    for (const auto& e : events) {
      if (e.kind == k && e.stream == stream) return &e;
    }
    return nullptr;
  }
};

const Headers kGet = {{":method", "GET"}, {":scheme", "https"}, {":authority", "example.test"}, {":path", "/x"}};
const Headers kPost = {{":method", "POST"}, {":scheme", "https"}, {":authority", "example.test"}, {":path", "/up"}};
const Headers kOK = {{":status", "200"}, {"content-type", "application/octet-stream"}};

std::vector<uint8_t> Pattern(size_t n) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(i * 7 + (i >> 8));
  return v;
}

TEST(Http3Session, RequestsAndBodiesCrossOnAnyChunking) {
  for (size_t chunk : {size_t{1}, size_t{7}, size_t{1500}, size_t{1} << 20}) {
    SCOPED_TRACE(chunk);
    Link l(chunk);
    // A GET answered with a body sent in pieces, and a POST echoed.
    ASSERT_TRUE(l.client->SubmitRequest(0, kGet, true));
    const auto up = Pattern(30000);
    ASSERT_TRUE(l.client->SubmitRequest(4, kPost, false));
    ASSERT_TRUE(l.client->SendData(4, std::span(up).first(10000), false));
    l.Run();
    ASSERT_TRUE(l.client->SendData(4, std::span(up).subspan(10000), true));
    l.Run();
    const Event* get = Link::Find(l.server_events, Event::Kind::kHeaders, 0);
    ASSERT_NE(get, nullptr);
    EXPECT_EQ(get->headers, kGet);
    EXPECT_TRUE(get->end_stream);
    EXPECT_EQ(Link::Body(l.server_events, 4), up);
    EXPECT_NE(Link::Find(l.server_events, Event::Kind::kEndStream, 4), nullptr);

    const auto down = Pattern(100000);
    ASSERT_TRUE(l.server->SubmitResponse(0, kOK, false));
    for (size_t off = 0; off < down.size(); off += 33333) {
      const size_t n = std::min<size_t>(33333, down.size() - off);
      ASSERT_TRUE(l.server->SendData(0, std::span(down).subspan(off, n), off + n == down.size()));
      l.Run();
    }
    ASSERT_TRUE(l.server->SubmitResponse(4, kOK, true));
    l.Run();
    const Event* ok = Link::Find(l.client_events, Event::Kind::kHeaders, 0);
    ASSERT_NE(ok, nullptr);
    EXPECT_EQ(ok->headers, kOK);
    EXPECT_EQ(Link::Body(l.client_events, 0), down);
    EXPECT_NE(Link::Find(l.client_events, Event::Kind::kEndStream, 0), nullptr);
    const Event* ok4 = Link::Find(l.client_events, Event::Kind::kHeaders, 4);
    ASSERT_NE(ok4, nullptr);
    EXPECT_TRUE(ok4->end_stream);
    EXPECT_EQ(l.server->Queued(0), 0u);
    EXPECT_TRUE(l.client->CloseStream(0, 0x100));
    std::vector<Event> closing;
    while (auto e = l.client->NextEvent()) closing.push_back(std::move(*e));
    EXPECT_NE(Link::Find(closing, Event::Kind::kStreamClose, 0), nullptr);
  }
}

TEST(Http3Session, MisuseAndViolationsFail) {
  Link l(100);
  // No body was announced.
  EXPECT_FALSE(l.client->SendData(0, Pattern(3), true));
  ASSERT_TRUE(l.client->SubmitRequest(0, kGet, true));
  EXPECT_FALSE(l.client->SendData(0, Pattern(3), true));
  l.Run();
  // A DATA frame on the peer's control stream is a connection error.
  auto server = Session::NewServer({}).value();
  ASSERT_TRUE(server->Start(3, 7, 11));
  const std::vector<uint8_t> control = {0x00, 0x04, 0x00, 0x00, 0x01, 0x00};
  auto st = server->Receive(2, control, false);
  EXPECT_FALSE(st.has_value());
  EXPECT_NE(server->ErrorCode(), 0x100u);
}

TEST(Http3Session, GoAwayReachesTheClient) {
  Link l(1500);
  ASSERT_TRUE(l.client->SubmitRequest(0, kGet, true));
  l.Run();
  ASSERT_TRUE(l.server->Shutdown());
  l.Run();
  EXPECT_NE(Link::Find(l.client_events, Event::Kind::kGoAway, 4), nullptr);
  // Again, as a closing pump may: nothing more, and no abort.
  EXPECT_TRUE(l.server->Shutdown());
  EXPECT_TRUE(l.client->Shutdown());
  EXPECT_TRUE(l.client->Shutdown());
  l.Run();
}

// Browsers send a request's PRIORITY_UPDATE on their control stream ahead
// of the request, so it may name a stream not opened yet. Within the
// client's stream limit that is fine; beyond it, and with no limit told,
// it is an H3_ID_ERROR, which closed whole browser connections before
// any request was read.
TEST(Http3Session, PriorityUpdatesAreIgnoredInEverySplit) {
  // Control stream type, an empty SETTINGS, PRIORITY_UPDATE (0xf0700) for
  // request stream `id` (below 64: a one-byte varint), then a frame of an
  // unknown type: nghttp3 0.8 stopped the process on a failed assertion
  // for PRIORITY_UPDATE frames cut or ended at some places in a read, and a
  // request may be named before (or without) its stream's limit.
  auto control = [](uint8_t id) {
    std::vector<uint8_t> b = {0x00, 0x04, 0x00, 0x80, 0x0f, 0x07, 0x00, 7, id};
    for (char c : std::string("u=0, i")) b.push_back(static_cast<uint8_t>(c));
    b.insert(b.end(), {0x21, 0x02, 0xaa, 0xbb});
    return b;
  };
  // GET https://127.0.0.1/ in QPACK's static table alone.
  std::vector<uint8_t> get = {0x01, 16, 0x00, 0x00, 0xd1, 0xd7, 0xc1, 0x50, 9};
  for (char c : std::string("127.0.0.1")) get.push_back(static_cast<uint8_t>(c));
  struct Case {
    uint64_t limit;  // 0: never told
    uint8_t stream;
  } cases[] = {{0, 0}, {100, 0}, {1, 4}, {15, 56}};
  for (const auto& c : cases) {
    const auto bytes = control(c.stream);
    // Whole, byte by byte, and cut once at every place.
    std::vector<std::vector<size_t>> splits = {{bytes.size()},
                                               std::vector<size_t>(bytes.size(), 1)};
    for (size_t cut = 1; cut < bytes.size(); ++cut) splits.push_back({cut, bytes.size() - cut});
    for (const auto& split : splits) {
      SCOPED_TRACE(testing::Message() << "limit " << c.limit << ", stream " << int(c.stream)
                                      << ", first piece " << split.front());
      auto server = Session::NewServer({}).value();
      ASSERT_TRUE(server->Start(3, 7, 11));
      if (c.limit) server->SetMaxClientStreams(c.limit);
      // A later, smaller limit changes nothing.
      server->SetMaxClientStreams(c.limit / 2);
      size_t at = 0;
      for (size_t n : split) {
        ASSERT_TRUE(server->Receive(2, std::span(bytes).subspan(at, n), false));
        while (server->NextOutput()) {
        }
        at += n;
      }
      // The request it named is read as any other.
      ASSERT_TRUE(server->Receive(c.stream, get, true));
      std::vector<Event> events;
      while (auto e = server->NextEvent()) events.push_back(std::move(*e));
      const Event* req = Link::Find(events, Event::Kind::kHeaders, c.stream);
      ASSERT_NE(req, nullptr);
      EXPECT_EQ(req->headers.at(3), (Header{":authority", "127.0.0.1"}));
    }
  }
}

}  // namespace
}  // namespace tarvok::lib::http3

/*
 * Checks the request disguise at two levels. DisguiseRequestHead is compared as plain text with
 * the random choice replaced by a fixed index, and StreamHTTPConn runs over a scripted connection
 * that supplies the replies and records what was written. No network is involved, so the exact
 * bytes and the way a reply is cut into pieces are under the test's control.
 */
#include "transport/vmess/http.h"

#include <gtest/gtest.h>

#include "common/net/testing.h"

namespace tarvok::transport::vmess {
namespace {

namespace net = common::net;
using net::testing::Await;
using net::testing::Bytes;
using net::testing::ScriptConn;

TEST(HTTPDisguise, RequestHeadTable) {
  struct Case {
    std::string name;
    HTTPConfig cfg;
    size_t pick;  // every random choice takes this index
    std::string want;
  } cases[] = {
      {"first path, server host on port 80", {"", "server.example", {"/a", "/b"}, {}}, 0,
       "GET /a HTTP/1.1\r\nHost: server.example:80\r\nUser-Agent: " + std::string(kDefaultUserAgent) +
           "\r\nContent-Length: 5\r\n\r\n"},
      {"second path", {"", "server.example", {"/a", "/b"}, {}}, 1,
       "GET /b HTTP/1.1\r\nHost: server.example:80\r\nUser-Agent: " + std::string(kDefaultUserAgent) +
           "\r\nContent-Length: 5\r\n\r\n"},
      {"a Host value replaces the host, other headers one value each",
       {"POST", "server.example", {}, {{"Host", {"a.example", "b.example"}}, {"accept", {"x", "y"}},
                                       {"User-Agent", {"ua"}}, {"X-Empty", {}}}},
       1,
       "POST / HTTP/1.1\r\nHost: b.example:80\r\nUser-Agent: ua\r\nContent-Length: 5\r\n"
       "Accept: y\r\n\r\n"},
      {"IPv6 host in brackets", {"", "2001:db8::1", {}, {}}, 0,
       "GET / HTTP/1.1\r\nHost: [2001:db8::1]:80\r\nUser-Agent: " + std::string(kDefaultUserAgent) +
           "\r\nContent-Length: 5\r\n\r\n"},
  };
  for (const auto& c : cases) {
    size_t pick = c.pick;
    // The index is capped at n - 1, so a case that picks 1 still works for a list with one entry,
    // such as "ua". The 5 passed as payload size is where each "Content-Length: 5" comes from.
    auto head = detail::DisguiseRequestHead(c.cfg, 5, [pick](size_t n) { return std::min(pick, n - 1); });
    EXPECT_EQ(head, c.want) << c.name;
  }
}

TEST(HTTPDisguise, FirstWriteIsTheBodyAndTheReplyHeadIsSkipped) {
  // The blank line is split across the first two pieces, and "stream" arrives in the same piece as
  // its second half. The 404 and the announced length of 3 must have no effect on what is read.
  auto script = std::make_shared<ScriptConn>(std::vector<std::string>{
      "HTTP/1.1 404 Not Found\r\nContent-Length: 3\r\nX-A: b\r\n", "\r\nstream", "-more"});
  HTTPConfig cfg;
  cfg.Host = "h";
  auto conn = StreamHTTPConn(script, cfg);
  net::testing::Worker w;
  ASSERT_TRUE(Await(w.ex(), conn->Write(Bytes(std::string("first")))).has_value());
  ASSERT_TRUE(Await(w.ex(), conn->Write(Bytes(std::string("second")))).has_value());
  EXPECT_TRUE(script->written.starts_with("GET / HTTP/1.1\r\nHost: h:80\r\n"));
  // The second payload follows the first with no head of its own, and the length stays that of the
  // first write.
  EXPECT_TRUE(script->written.ends_with("Content-Length: 5\r\n\r\nfirstsecond")) << script->written;
  auto all = Await(w.ex(), net::testing::ReadAll(conn));
  // "stream" comes from the bytes kept after the head, "-more" from the wrapped connection.
  EXPECT_EQ(all.data, "stream-more");
}

TEST(HTTPDisguise, ReplyHeadBeyondTheLimitFailsCleanly) {
  std::vector<std::string> chunks = {"HTTP/1.1 200 OK\r\n"};
  // Each line is 3 + 995 + 2 = 1000 bytes, and 65536 / 1000 + 2 gives 67 of them: 67000 bytes
  // without a blank line, just enough to cross the limit.
  for (size_t i = 0; i < kMaxHeadBytes / 1000 + 2; ++i) chunks.push_back("X: " + std::string(995, 'a') + "\r\n");
  auto script = std::make_shared<ScriptConn>(chunks);
  auto conn = StreamHTTPConn(script, HTTPConfig{});
  net::testing::Worker w;
  std::byte buf[16];
  auto r = Await(w.ex(), conn->Read(buf));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(), "http: response head too large");
  // Reading must stop once the limit is crossed; at most one read per piece shows that it did not
  // go on asking.
  EXPECT_LE(script->reads, int(chunks.size()));
}

TEST(HTTPDisguise, HeaderInjectionIsRefused) {
  auto script = std::make_shared<ScriptConn>(std::vector<std::string>{});
  HTTPConfig cfg;
  // Sent as it stands, this value would end its own line and add an X-Injected field to the head.
  cfg.Headers = {{"X-A", {"1\r\nX-Injected: 2"}}};
  auto conn = StreamHTTPConn(script, cfg);
  net::testing::Worker w;
  auto r = Await(w.ex(), conn->Write(Bytes(std::string("p"))));
  ASSERT_FALSE(r.has_value());
  // The refusal has to come before the first byte, so not even part of a head may have been
  // written.
  EXPECT_TRUE(script->written.empty());
}

}  // namespace
}  // namespace tarvok::transport::vmess

// Request bodies, framing and the forwarding client's timers, against a
// scripted origin that records every request it gets, body included.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>
#include <thread>

#include "adapter/inbound/inbound.h"
#include "common/net/tcp.h"
#include "component/auth/auth.h"
#include "component/ca/testing.h"
#include "lib/runtime/test_util.h"
#include "listener/auth/auth.h"
#include "listener/http/options.h"
#include "listener/http/server.h"

namespace tarvok::listener::http {
namespace {

namespace asio = boost::asio;
using common::net::Conn;
using lib::runtime::testing::RunOn;
using lib::runtime::testing::SharedRuntime;

// How the origin behind every upstream answers.
enum class Origin {
  kOk,            // "200 ok" after the whole request
  kContinue,      // "100 Continue" after the head, then as kOk
  kRefuseHead,    // "417" after the head, never reads the body
  kSilentHead,    // reads the body without any interim answer, then as kOk
  kHold,          // reads the request and never answers
  kUpgradeNo,     // "400" with a body
};

// One request as the origin saw it. The head keeps its closing blank line, so a test can match
// whole header lines, line ending included.
struct Recorded {
  std::string head;
  std::string body;  // as framed on the wire (chunk lines and trailers too)
};

// Reads one request as a plain origin would: its own small parser, not the
// front end's.
class OriginTunnel : public constant::Tunnel {
 public:
  explicit OriginTunnel(Origin mode) : mode_(mode) {}

  // Runs once for each upstream connection and serves requests on it until the stream ends or the
  // mode stops it. So records counts connections while requests counts requests, and comparing the
  // two shows whether an upstream was reused.
  asio::awaitable<void> HandleTCPConn(std::shared_ptr<Conn> conn,
                                      std::shared_ptr<constant::Metadata> m) override {
    {
      // The inner block drops the lock before the first co_await; a mutex held across a suspension
      // could block other handlers or be released on another thread.
      std::lock_guard lock(mu);
      records.push_back(m->Clone());
    }
    std::string buf;
    for (;;) {
      auto head = Until(conn, buf, "\r\n\r\n");
      auto head_end = co_await std::move(head);
      if (!head_end) break;
      Recorded r;
      r.head = buf.substr(0, *head_end + 4);
      // What stays in buf is the start of the body or of the next request, and later reads append
      // to it.
      buf.erase(0, *head_end + 4);
      if (mode_ == Origin::kContinue) {
        auto interim = Send(conn, "HTTP/1.1 100 Continue\r\n\r\n");
        co_await std::move(interim);
      }
      if (mode_ == Origin::kRefuseHead) {
        // Recorded before the answer is sent, so a test that has seen the response also finds the
        // request. The body is still empty here.
        Keep(r);
        auto refusal = Send(conn, "HTTP/1.1 417 Expectation Failed\r\nContent-Length: 3\r\n\r\nno!");
        co_await std::move(refusal);
        break;
      }
      if (mode_ == Origin::kUpgradeNo) {
        Keep(r);
        auto refusal = Send(conn, "HTTP/1.1 400 Bad Request\r\nContent-Length: 5\r\n\r\nnope!");
        co_await std::move(refusal);
        // Goes back to waiting for another head and leaves the connection open, so the origin is
        // not the side that ends a refused upgrade.
        continue;
      }
      auto read_body = ReadBody(conn, buf, r);
      if (!co_await std::move(read_body)) break;
      Keep(r);
      if (mode_ == Origin::kHold) {
        // Waits for text the tests do not send, so the read ends when the front end drops the
        // connection. That is how this mode notices a hang-up.
        auto never = Until(conn, buf, "never");
        auto end = co_await std::move(never);
        (void)end;
        break;
      }
      auto answer = Send(conn, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
      if (!co_await std::move(answer)) break;
    }
    (void)conn->Close();
    // Counted after the connection is closed; being atomic, it can be polled from the test thread
    // without mu.
    closed.fetch_add(1);
  }
  void HandleUDPPacket(std::shared_ptr<constant::UDPPacket>,
                       std::shared_ptr<constant::Metadata>) override {}
  std::shared_ptr<constant::NatTable> NatTable() override { return nullptr; }

  // Hands out a copy made under the lock, so a test can walk it while handlers still append.
  std::vector<Recorded> Requests() {
    std::lock_guard lock(mu);
    return requests;
  }

  // Guards records and requests, which handlers fill on runtime threads while the test thread
  // looks at them.
  std::mutex mu;
  std::vector<std::shared_ptr<constant::Metadata>> records;
  std::vector<Recorded> requests;
  std::atomic<int> closed{0};

 private:
  void Keep(const Recorded& r) {
    std::lock_guard lock(mu);
    requests.push_back(r);
  }
  // Takes s by value so the coroutine owns the bytes for the whole write. Callers create the
  // awaitable in one statement and await it in the next, when a temporary passed by reference
  // would already be gone.
  static asio::awaitable<bool> Send(std::shared_ptr<Conn> c, std::string s) {
    auto write = c->Write(std::as_bytes(std::span(s)));
    auto n = co_await std::move(write);
    co_return bool(n);
  }
  // Offset of what in buf, reading more as needed; empty at end of stream.
  static asio::awaitable<std::optional<size_t>> Until(std::shared_ptr<Conn> c, std::string& buf,
                                                      std::string what) {
    for (;;) {
      // Looks before reading, because pipelined bytes may already hold the match. The search
      // starts from the front each time, so a delimiter split over two reads is still found.
      if (auto p = buf.find(what); p != std::string::npos) co_return p;
      char tmp[4096];
      auto read = c->Read(std::as_writable_bytes(std::span(tmp)));
      auto n = co_await std::move(read);
      if (!n) co_return std::nullopt;
      buf.append(tmp, *n);
    }
  }
  // Moves exactly n bytes from the front of buf to the end of out, reading until there are enough.
  // Surplus bytes stay in buf for the next step; if the stream ends first, out is left unchanged.
  static asio::awaitable<bool> Take(std::shared_ptr<Conn> c, std::string& buf, size_t n,
                                    std::string& out) {
    while (buf.size() < n) {
      char tmp[4096];
      auto read = c->Read(std::as_writable_bytes(std::span(tmp)));
      auto got = co_await std::move(read);
      if (!got) co_return false;
      buf.append(tmp, *got);
    }
    out += buf.substr(0, n);
    buf.erase(0, n);
    co_return true;
  }
  // Picks the framing from a lower-case copy of the head, so r.head keeps its spelling for the
  // tests. Chunked is tried first, then a length; with neither, as for a GET, the body is empty
  // and the result is true.
  static asio::awaitable<bool> ReadBody(std::shared_ptr<Conn> c, std::string& buf, Recorded& r) {
    std::string lower = r.head;
    for (auto& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    auto te = lower.find("transfer-encoding:");
    // Only the header's own line is searched, up to its line end, so "chunked" elsewhere in the
    // head does not count, while "gzip, chunked" does.
    if (te != std::string::npos && lower.substr(te, lower.find("\r\n", te) - te).find("chunked") != std::string::npos) {
      for (;;) {
        auto size_line = Until(c, buf, "\r\n");
        auto eol = co_await std::move(size_line);
        if (!eol) co_return false;
        // stoul stops at the first character that is not a hex digit, so "6;ext=1" gives 6. The
        // line itself, extension included, is then copied: the end is found at 7, so 9 bytes go to
        // the body.
        size_t size = std::stoul(buf.substr(0, *eol), nullptr, 16);
        auto take = Take(c, buf, *eol + 2, r.body);
        if (!co_await std::move(take)) co_return false;
        // The zero chunk carries no data. Trailer lines follow until an empty one, seen as a line
        // end at offset 0; "X-Trailer: t" is copied first, then the bare line end finishes the
        // body.
        if (size == 0) {
          for (;;) {
            auto trailer_line = Until(c, buf, "\r\n");
            auto tl = co_await std::move(trailer_line);
            if (!tl) co_return false;
            bool last = *tl == 0;
            auto take_trailer = Take(c, buf, *tl + 2, r.body);
            if (!co_await std::move(take_trailer)) co_return false;
            if (last) co_return true;
          }
        }
        // The extra two bytes are the line end after the chunk data, so "hello" takes 7 bytes and
        // the next size line starts at the front of buf.
        auto take_chunk = Take(c, buf, size + 2, r.body);
        if (!co_await std::move(take_chunk)) co_return false;

      }
    }
    if (auto p = lower.find("content-length: "); p != std::string::npos) {
      // 16 is the length of "content-length: ", so parsing starts at the first digit and stops at
      // the line end.
      size_t n = std::stoul(lower.substr(p + 16));
      auto co_return_take = Take(c, buf, n, r.body);
      co_return co_await std::move(co_return_take);
    }
    co_return true;
  }

  Origin mode_;
};

struct Exchange {
  std::vector<std::string> responses;  // head and Content-Length body
  // Stays false when the dial or the write fails and after a hang-up, so it means something only
  // once responses were waited for.
  bool closed = false;
};

// Writes bytes at once (pipelining whatever they hold), reads `want`
// responses, then whether the front end closes. hang_up: close right after
// writing instead.
asio::awaitable<Exchange> Talk(std::string addr, std::string bytes, size_t want, bool wait_close,
                               bool hang_up = false,
                               std::chrono::milliseconds linger = std::chrono::milliseconds(200)) {
  // A failed dial or write returns this without responses, which the callers' check of the
  // response count turns into a test failure.
  Exchange ex;
  auto ap = lib::netip::MustParseAddrPort(addr);
  auto executor = co_await asio::this_coro::executor;
  auto dial = common::net::DialTCP(executor, common::net::Address::IP("tcp", ap));
  auto c = co_await std::move(dial);
  if (!c) co_return ex;
  auto conn = *c;
  auto write = conn->Write(std::as_bytes(std::span(bytes)));
  if (!co_await std::move(write)) co_return ex;
  if (hang_up) {
    (void)conn->Close();
    co_return ex;
  }
  std::string buf;
  char tmp[4096];
  (void)conn->SetReadDeadline(common::net::DeadlineClock::now() + std::chrono::seconds(10));
  while (ex.responses.size() < want) {
    auto end = buf.find("\r\n\r\n");
    if (end != std::string::npos) {
      auto head = buf.substr(0, end + 4);
      size_t len = 0;
      // The name is matched with this exact spelling; a head without it counts as having no body.
      if (auto p = head.find("Content-Length: "); p != std::string::npos) len = std::stoul(head.substr(p + 16));
      // These two answers end at their blank line, so the bytes after them belong to the next
      // response or to the tunnel.
      if (head.find(" 100 Continue") != std::string::npos || head.find(" 200 Connection established") != std::string::npos) len = 0;
      // A response is cut off only when its head and body are both complete; otherwise the loop
      // reads more. For "200 OK" with length 2, that is the head plus "ok".
      if (buf.size() >= end + 4 + len) {
        ex.responses.push_back(buf.substr(0, end + 4 + len));
        buf.erase(0, end + 4 + len);
        continue;
      }
    }
    auto read = conn->Read(std::as_writable_bytes(std::span(tmp)));
    auto n = co_await std::move(read);
    // Any read error before the wanted count, the ten-second deadline included, ends the exchange
    // with the responses gathered so far.
    if (!n) {
      ex.closed = true;
      co_return ex;
    }
    buf.append(tmp, *n);
  }
  // An expected close gets up to five seconds, which are used up only when it fails to come.
  // Otherwise a short silence is enough to call the connection open.
  auto wait = wait_close ? std::chrono::milliseconds(5000) : linger;
  (void)conn->SetReadDeadline(common::net::DeadlineClock::now() + wait);
  auto read = conn->Read(std::as_writable_bytes(std::span(tmp)));
  auto n = co_await std::move(read);
  // A timeout means the front end kept the connection open; another error means it ended it. Stray
  // bytes arriving here also leave closed false.
  ex.closed = !n && !n.error().Timeout();
  (void)conn->Close();
  co_return ex;
}

// Runs a real listener on a free loopback port with an OriginTunnel behind it. A test may call
// Start several times if it calls TearDown and resets listener_ in between, as the table tests do.
class HttpForward : public ::testing::Test {
 protected:
  void SetUp() override {
    adapter::inbound::SetAllowedIPs({*lib::netip::ParsePrefix("0.0.0.0/0")});
  }
  // The default store asks for no credentials. Tests that want 407 answers pass their own.
  void Start(Origin mode, std::shared_ptr<component::auth::AuthStore> store = auth::NilAuthStore()) {
    tunnel_ = std::make_shared<OriginTunnel>(mode);
    AuthServer s;
    s.Enable = true;
    s.Listen = "127.0.0.1:0";
    s.AuthStore = std::move(store);
    auto l = NewWithConfig(s, tunnel_, {adapter::inbound::WithInName("test-http")});
    ASSERT_TRUE(l) << l.error().Message();
    listener_ = *l;
  }
  void TearDown() override {
    // The options are set outside any one listener, so a short timeout from one test would
    // otherwise carry over to the next.
    SetForwardOptionsForTesting(ForwardOptions{});
    // A handler may still be winding down on a worker after the test is
    // done with it: its tunnel must outlive it, so tunnels are never freed.
    static auto* kept = new std::vector<std::shared_ptr<OriginTunnel>>();
    if (tunnel_) kept->push_back(tunnel_);
    // Null when a table test has already torn down its last case by hand, since gtest calls
    // TearDown once more after the body.
    if (!listener_) return;
    (void)listener_->Close();
    // Gives open connections up to 500 waits of 10 ms, five seconds in all, to finish.
    for (int i = 0; i < 500 && listener_->Serving(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  Exchange Run(std::string bytes, size_t want, bool wait_close = false, bool hang_up = false,
               std::chrono::milliseconds linger = std::chrono::milliseconds(200)) {
    return RunOn(SharedRuntime().Next(),
                 Talk(listener_->Address(), std::move(bytes), want, wait_close, hang_up, linger));
  }
  // Waits (bounded) until pred holds.
  template <typename Pred>
  bool Eventually(Pred pred, std::chrono::milliseconds bound = std::chrono::milliseconds(5000)) {
    auto until = std::chrono::steady_clock::now() + bound;
    // pred is tried before the clock is checked, so it runs at least once. It runs on the test
    // thread and has to take the tunnel's lock itself where it needs it.
    while (!pred()) {
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
  }

  std::shared_ptr<OriginTunnel> tunnel_;
  std::shared_ptr<Listener> listener_;
};

// Asks the front end to keep the client connection, which the tests with several requests on one
// connection depend on.
const std::string kKA = "Proxy-Connection: keep-alive\r\n";
// Each extra header must bring its own line end. No framing header is added here, so a caller can
// send missing, doubled or conflicting ones.
std::string Post(std::string extra_headers, std::string body) {
  return "POST http://origin.example/up HTTP/1.1\r\nHost: origin.example\r\n" + kKA + extra_headers +
         "\r\n" + body;
}
// Sent right behind a body as a probe: it reaches the origin as "GET /next " only if the front end
// stopped reading that body at exactly the right byte.
const std::string kGet = "GET http://origin.example/next HTTP/1.1\r\nHost: origin.example\r\n" + kKA + "\r\n";

// Well-framed bodies must reach the origin byte for byte and leave the connection usable for the
// next request. Ambiguous framing must give 400 and a close, with nothing reaching the origin,
// because the end of such a body cannot be known.
TEST_F(HttpForward, BodyTable) {
  // Holds a chunk extension and a trailer, both of which have to survive the copy unchanged.
  const std::string chunked = "5\r\nhello\r\n6;ext=1\r\n world\r\n0\r\nX-Trailer: t\r\n\r\n";
  struct Case {
    std::string name;
    std::string bytes;
    size_t responses;
    std::vector<std::string> statuses;
    // Per request the origin got: a header line its head must hold, its body.
    std::vector<std::pair<std::string, std::string>> origin;
    bool closed;
  } cases[] = {
      {"content-length", Post("Content-Length: 5\r\n", "hello") + kGet, 2,
       {"200", "200"}, {{"Content-Length: 5\r\n", "hello"}, {"GET /next ", ""}}, false},
      {"chunked with trailers", Post("Transfer-Encoding: chunked\r\n", chunked) + kGet, 2,
       {"200", "200"}, {{"Transfer-Encoding: chunked\r\n", chunked}, {"GET /next ", ""}}, false},
      {"codings before chunked survive", Post("Transfer-Encoding: gzip, chunked\r\n", chunked), 1,
       {"200"}, {{"Transfer-Encoding: gzip, chunked\r\n", chunked}}, false},
      {"both framing headers", Post("Content-Length: 5\r\nTransfer-Encoding: chunked\r\n", chunked) + kGet,
       1, {"400"}, {}, true},
      {"chunked not last", Post("Transfer-Encoding: chunked, gzip\r\n", chunked), 1, {"400"}, {}, true},
      {"conflicting lengths", Post("Content-Length: 5\r\nContent-Length: 6\r\n", "hello!"), 1,
       {"400"}, {}, true},
      {"connection naming content-length", Post("Connection: Content-Length\r\nContent-Length: 5\r\n", "hello") + kGet,
       2, {"200", "200"}, {{"Content-Length: 5\r\n", "hello"}, {"GET /next ", ""}}, false},
      {"connection naming transfer-encoding",
       Post("Connection: Transfer-Encoding\r\nTransfer-Encoding: chunked\r\n", chunked) + kGet, 2,
       {"200", "200"}, {{"Transfer-Encoding: chunked\r\n", chunked}, {"GET /next ", ""}}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Start(Origin::kOk);
    // c.closed doubles as wait_close, so cases that expect a close wait long enough to see it.
    auto e = Run(c.bytes, c.responses, c.closed);
    ASSERT_EQ(e.responses.size(), c.statuses.size());
    for (size_t i = 0; i < c.statuses.size(); ++i) {
      EXPECT_TRUE(e.responses[i].starts_with("HTTP/1.1 " + c.statuses[i])) << e.responses[i];
    }
    EXPECT_EQ(e.closed, c.closed);
    auto got = tunnel_->Requests();
    ASSERT_EQ(got.size(), c.origin.size());
    for (size_t i = 0; i < got.size(); ++i) {
      // In the cases where Connection names a framing header, this shows that the header still
      // goes upstream; dropping it would leave the body without a length.
      EXPECT_NE(got[i].head.find(c.origin[i].first), std::string::npos) << got[i].head;
      EXPECT_EQ(got[i].body, c.origin[i].second);
      // The search also matches inside "Proxy-Connection:", so neither header may be forwarded.
      EXPECT_EQ(got[i].head.find("Connection:"), std::string::npos) << got[i].head;
    }
    // Each case gets a fresh listener and tunnel, so the request counts start at zero.
    TearDown();
    listener_.reset();
  }
}

// A refused request's body is read and dropped, so the retry on the same
// connection is the next request and not the old body.
TEST_F(HttpForward, RefusedBodyDoesNotBecomeTheNextRequest) {
  Start(Origin::kOk, auth::NewAuthStore(component::auth::NewAuthenticator({{"alice", "pw"}})));
  const std::string creds = "Proxy-Authorization: Basic YWxpY2U6cHc=\r\n";
  // The first body is itself a request line, 14 characters plus the line end, hence length 16.
  // Left in the buffer, it would be parsed as the next request. The second does the same with a
  // chunked body, and the third brings credentials.
  auto e = Run(Post("Content-Length: 16\r\n", "GET / HTTP/1.1\r\n") +
                   Post("Transfer-Encoding: chunked\r\n", "3\r\nabc\r\n0\r\n\r\n") +
                   Post(creds + "Content-Length: 2\r\n", "hi"),
               3);
  ASSERT_EQ(e.responses.size(), 3u);
  EXPECT_TRUE(e.responses[0].starts_with("HTTP/1.1 407 ")) << e.responses[0];
  EXPECT_TRUE(e.responses[1].starts_with("HTTP/1.1 407 ")) << e.responses[1];
  EXPECT_TRUE(e.responses[2].starts_with("HTTP/1.1 200 ")) << e.responses[2];
  auto got = tunnel_->Requests();
  // Neither refused request reached the origin; the one that did has lost its proxy credentials.
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].body, "hi");
  EXPECT_EQ(got[0].head.find("Proxy-Authorization"), std::string::npos);
}

TEST_F(HttpForward, AbsoluteTargetWinsOverHost) {
  Start(Origin::kOk);
  // The target and the Host header name different hosts, so the connection and the forwarded head
  // show which one was used.
  auto e = Run("GET http://a.example:8080/x HTTP/1.1\r\nHost: b.example\r\n" + kKA + "\r\n", 1);
  ASSERT_EQ(e.responses.size(), 1u);
  ASSERT_EQ(tunnel_->records.size(), 1u);
  EXPECT_EQ(tunnel_->records[0]->Host, "a.example");
  EXPECT_EQ(tunnel_->records[0]->DstPort, 8080);
  auto got = tunnel_->Requests();
  ASSERT_EQ(got.size(), 1u);
  // The target is cut down to its path, and Host is rebuilt from it, port 8080 included.
  EXPECT_TRUE(got[0].head.starts_with("GET /x HTTP/1.1\r\nHost: a.example:8080\r\n")) << got[0].head;
  EXPECT_EQ(got[0].head.find("b.example"), std::string::npos);
}

TEST_F(HttpForward, ConnectPortTable) {
  Start(Origin::kOk);
  // 65536 is the first value past the range; the empty port and "443x" check that a missing number
  // or trailing text is refused too.
  for (const char* port : {"0", "abc", "65536", "99999", "", "-1", "443x"}) {
    SCOPED_TRACE(port);
    auto e = Run(fmt::format("CONNECT example.com:{} HTTP/1.1\r\n\r\n", port), 1, true);
    ASSERT_EQ(e.responses.size(), 1u);
    EXPECT_TRUE(e.responses[0].starts_with("HTTP/1.1 400 ")) << e.responses[0];
    EXPECT_TRUE(e.closed);
  }
  // A bad port is refused before a connection is handed to the tunnel.
  EXPECT_TRUE(tunnel_->records.empty());
  // 1 and 65535 are the two ends of the accepted range.
  for (const char* port : {"1", "443", "65535"}) {
    auto e = Run(fmt::format("CONNECT example.com:{} HTTP/1.1\r\n\r\n", port), 1);
    ASSERT_EQ(e.responses.size(), 1u);
    EXPECT_EQ(e.responses[0], "HTTP/1.1 200 Connection established\r\n\r\n");
  }
  // Polled, because the client can have its 200 before the handler has recorded the connection.
  EXPECT_TRUE(Eventually([&] {
    std::lock_guard lock(tunnel_->mu);
    return tunnel_->records.size() == 3;
  }));
}

// A target that refuses the upgrade: the client gets the answer with its
// body, then the connection ends.
TEST_F(HttpForward, RefusedUpgradeReachesTheClientWhole) {
  Start(Origin::kUpgradeNo);
  auto e = Run("GET http://origin.example/ws HTTP/1.1\r\nHost: origin.example\r\n"
               "Connection: Upgrade\r\nUpgrade: websocket\r\n\r\n",
               1, true);
  ASSERT_EQ(e.responses.size(), 1u);
  EXPECT_TRUE(e.responses[0].starts_with("HTTP/1.1 400 Bad Request\r\n"));
  EXPECT_TRUE(e.responses[0].ends_with("\r\n\r\nnope!")) << e.responses[0];
  // The origin keeps its side open after the 400, so this close comes from the front end.
  EXPECT_TRUE(e.closed);
}

TEST_F(HttpForward, ClientHangUpStopsTheUpstreamRequest) {
  Start(Origin::kHold);
  (void)Run(kGet, 0, false, true);
  // Waits until the origin holds the request, so the close checked next happens while an answer is
  // still outstanding.
  ASSERT_TRUE(Eventually([&] { return tunnel_->Requests().size() == 1; }));
  EXPECT_TRUE(Eventually([&] { return tunnel_->closed.load() == 1; }));
}

TEST_F(HttpForward, IdleUpstreamsCloseAfterTheIdleTimeout) {
  ForwardOptions o;
  o.idle_timeout = std::chrono::milliseconds(100);
  SetForwardOptionsForTesting(o);
  Start(Origin::kOk);
  // The client stays connected well past the idle time; its upstream goes
  // while the client connection stays.
  auto client = std::async(std::launch::async,
                           [&] { return Run(kGet, 1, false, false, std::chrono::milliseconds(2000)); });
  // The bound of 1900 ms is shorter than the client's 2000 ms linger, so the upstream has to close
  // by its idle timer and not because the client left.
  EXPECT_TRUE(Eventually([&] { return tunnel_->closed.load() == 1; }, std::chrono::milliseconds(1900)));
  auto e = client.get();
  ASSERT_EQ(e.responses.size(), 1u);
  EXPECT_FALSE(e.closed);
  // Reused while fresh: two requests in a row share one upstream.
  SetForwardOptionsForTesting(ForwardOptions{});
  e = Run(kGet + kGet, 2);
  ASSERT_EQ(e.responses.size(), 2u);
  // One connection from the first run plus one shared by the two requests of the second; three
  // would mean no reuse.
  EXPECT_EQ(tunnel_->records.size(), 2u);
}

// With kSilentHead the origin sends no 100, so the one the client gets comes from the front end
// once continue_timeout has passed.
TEST_F(HttpForward, ExpectContinueTable) {
  ForwardOptions o;
  o.continue_timeout = std::chrono::milliseconds(300);
  SetForwardOptionsForTesting(o);
  const std::string head = "POST http://origin.example/up HTTP/1.1\r\nHost: origin.example\r\n" + kKA +
                           "Expect: 100-continue\r\nContent-Length: 5\r\n\r\n";
  struct Case {
    Origin origin;
    std::vector<std::string> statuses;
    bool body_reached;
    bool closed;
  } cases[] = {
      {Origin::kContinue, {"100", "200"}, true, false},
      // No interim answer: after the wait the body goes anyway.
      {Origin::kSilentHead, {"100", "200"}, true, false},
      // Refused on the head: the body is never asked for, so the
      // connection cannot go on.
      {Origin::kRefuseHead, {"417"}, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.origin));
    Start(c.origin);
    // The client sends its body only after the go-ahead.
    auto e = RunOn(SharedRuntime().Next(), [](std::string addr, std::string head, size_t want,
                                              bool wait_close) -> asio::awaitable<Exchange> {
      // Talk sends all its bytes at once, while here the body has to wait for the 100, so this
      // client has its own loop.
      Exchange ex;
      auto ap = lib::netip::MustParseAddrPort(addr);
      auto executor = co_await asio::this_coro::executor;
      auto dial = common::net::DialTCP(executor, common::net::Address::IP("tcp", ap));
      auto c = co_await std::move(dial);
      if (!c) co_return ex;
      auto conn = *c;
      auto send_head = conn->Write(std::as_bytes(std::span(head)));
      (void)co_await std::move(send_head);
      (void)conn->SetReadDeadline(common::net::DeadlineClock::now() + std::chrono::seconds(10));
      std::string buf;
      char tmp[4096];
      while (ex.responses.size() < want) {
        auto end = buf.find("\r\n\r\n");
        if (end != std::string::npos) {
          auto resp = buf.substr(0, end + 4);
          size_t len = 0;
          if (auto p = resp.find("Content-Length: "); p != std::string::npos) len = std::stoul(resp.substr(p + 16));
          if (buf.size() >= end + 4 + len) {
            ex.responses.push_back(buf.substr(0, end + 4 + len));
            buf.erase(0, end + 4 + len);
            // The 100 has no Content-Length, so it is cut off at its blank line; the body goes out
            // and the loop waits for the final answer.
            if (resp.find(" 100 ") != std::string::npos) {
              std::string body = "hello";
              auto send_body = conn->Write(std::as_bytes(std::span(body)));
              (void)co_await std::move(send_body);
            } else {
              // Any other status is final, so the loop stops even if fewer responses came than
              // were wanted.
              break;
            }
            continue;
          }
        }
        auto read = conn->Read(std::as_writable_bytes(std::span(tmp)));
        auto n = co_await std::move(read);
        if (!n) {
          ex.closed = true;
          co_return ex;
        }
        buf.append(tmp, *n);
      }
      auto wait = wait_close ? std::chrono::milliseconds(5000) : std::chrono::milliseconds(200);
      (void)conn->SetReadDeadline(common::net::DeadlineClock::now() + wait);
      auto read = conn->Read(std::as_writable_bytes(std::span(tmp)));
      auto n = co_await std::move(read);
      ex.closed = !n && !n.error().Timeout();
      (void)conn->Close();
      co_return ex;
    }(listener_->Address(), head, c.statuses.size(), c.closed));
    ASSERT_EQ(e.responses.size(), c.statuses.size());
    for (size_t i = 0; i < c.statuses.size(); ++i) {
      EXPECT_TRUE(e.responses[i].starts_with("HTTP/1.1 " + c.statuses[i])) << e.responses[i];
    }
    auto got = tunnel_->Requests();
    ASSERT_EQ(got.size(), 1u);
    // When refusing, the origin records the request before any body is read, so the empty body is
    // expected. The lone 417, with no 100 before it, shows that the client was not asked for the
    // body.
    EXPECT_EQ(got[0].body, c.body_reached ? "hello" : "");
    EXPECT_EQ(e.closed, c.closed);
    TearDown();
    listener_.reset();
  }
}

}  // namespace
}  // namespace tarvok::listener::http

namespace tarvok::listener::http {
namespace {

// REALITY and ECH settings that cannot work fail the start with their own
// message; a reality-config without a private key leaves the port plain.
TEST(HttpListenerSetup, RealityAndEchSettingsAreChecked) {
  struct Case {
    std::string name;
    AuthServer server;
    std::string want;  // empty: starts
  };
  auto pair = component::ca::testing::MakeLeaf(component::ca::testing::MakeCA("setup root"), {"setup.test"});
  const std::string key43(43, 'A');
  AuthServer short_key;
  short_key.RealityConfig.PrivateKey = "c2VjcmV0";
  short_key.RealityConfig.Dest = "example.com:443";
  // Copied for its Dest; the key is then replaced, so the certificate is what this case fails on.
  AuthServer with_cert = short_key;
  with_cert.RealityConfig.PrivateKey = key43;
  with_cert.Certificate = pair.pem;
  with_cert.PrivateKey = pair.key_pem;
  AuthServer with_client_auth;
  with_client_auth.RealityConfig.PrivateKey = key43;
  with_client_auth.ClientAuthType = "request";
  // Without a private key the Dest alone has no effect, and the listener must start.
  AuthServer reality_dest_only;
  reality_dest_only.RealityConfig.Dest = "example.com:443";
  AuthServer ech;
  ech.Certificate = pair.pem;
  ech.PrivateKey = pair.key_pem;
  ech.EchKey = "-----BEGIN ECH KEYS-----\nAAAA\n-----END ECH KEYS-----\n";
  std::vector<Case> cases = {{"reality key of six bytes", short_key, "invalid private key"},
                             {"reality with a certificate", with_cert, "certificate is unavailable in reality"},
                             {"reality with client-auth", with_client_auth, "client-auth is unavailable in reality"},
                             {"reality without key", reality_dest_only, ""},
                             {"ech with a truncated key set", ech,
                              "parse ECH keys failed, maybe format error:parse ECH keys: error parsing config"}};
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.server.Enable = true;
    c.server.Listen = "127.0.0.1:0";
    c.server.AuthStore = auth::NilAuthStore();
    // No client connects in this test, so the tunnel can be null.
    auto l = NewWithConfig(c.server, nullptr, {});
    if (c.want.empty()) {
      ASSERT_TRUE(l) << l.error().Message();
      (void)(*l)->Close();
      continue;
    }
    ASSERT_FALSE(l);
    // Compares the beginning only, because a message may go on: the ECH one continues with the
    // result of trying the value as a path.
    EXPECT_TRUE(l.error().Message().starts_with(c.want)) << l.error().Message();
  }
}

}  // namespace
}  // namespace tarvok::listener::http

/*
 * Drives DnsOverHttps end to end against loopback servers: the HTTP/2 one from the shared test
 * header and a small HTTP/1.1 one written here. A test may set the Recorder's script, then sends
 * queries through Ask, or through co_spawn when several must overlap, and compares the reply or
 * error with what the Recorder noted. The servers run on the shared runtime while the test body
 * blocks, so the recorded vectors are read under the Recorder's mutex and the counters are atomic.
 * Connection counts and request counts show reuse, retries and replacement of the inner client.
 */
#include "dns/doh.h"

#include <atomic>
#include <mutex>
#include <string>
#include <thread>

#include <boost/asio/this_coro.hpp>

#include "common/convert/base64.h"
#include "common/net/tcp.h"
#include "component/ca/ca.h"
#include "component/ca/testing.h"
#include "component/tls/conn.h"
#include "component/tls/https.h"
#include "dns/doh_testing_test.h"
#include "dns/testing_test.h"
#include "lib/runtime/runtime.h"

namespace tarvok::dns {
namespace {

using namespace testing;
namespace net = common::net;
namespace tls = component::tls;


// Cleartext HTTP/1.1 with keep-alive: reads request heads, answers each by
// the script. Raw bytes, so the test sees the request exactly as sent.
struct H1Server {
  // Shared pointers, because the spawned coroutines take copies and may still be running when this
  // object is destroyed.
  std::shared_ptr<Recorder> rec = std::make_shared<Recorder>();
  std::shared_ptr<net::Listener> listener;
  // Guarded by rec->mu. A head is pushed under a separate lock from the one in Record, so with
  // several connections the order here can differ from rec->targets.
  std::shared_ptr<std::vector<std::string>> raw = std::make_shared<std::vector<std::string>>();

  // Static and with by-value parameters, so the coroutine frame owns its state and never touches
  // the H1Server object.
  static Awaitable<void> Serve(std::shared_ptr<net::Conn> c, std::shared_ptr<Recorder> rec,
                               std::shared_ptr<std::vector<std::string>> raw) {
    rec->connections.fetch_add(1);
    std::string in;
    std::vector<std::byte> buf(4096);
    for (;;) {
      size_t end;
      // One read may bring part of a head or more than one head, so bytes gather in the string
      // until a blank line shows up. A failed read, which includes the client closing, ends the
      // connection.
      while ((end = in.find("\r\n\r\n")) == std::string::npos) {
        auto read = c->Read(buf);
        auto n = co_await std::move(read);
        if (!n) {
          (void)c->Close();
          co_return;
        }
        in.append(reinterpret_cast<const char*>(buf.data()), *n);
      }
      // The cut keeps the blank line, so even the last header is followed by CRLF and the tests
      // can search for "\r\nName: value\r\n". Bytes after it stay for the next round; no request
      // body is expected.
      std::string head = in.substr(0, end + 4);
      in.erase(0, end + 4);
      // From "GET /dns-query?dns=AAAA HTTP/1.1" this drops everything up to the first space, and
      // the next line cuts at the following one, leaving "/dns-query?dns=AAAA".
      std::string target = head.substr(head.find(' ') + 1);
      target.resize(target.find(' '));
      {
        // This scope must end before Record, which locks the same non-recursive mutex.
        std::lock_guard lock(rec->mu);
        raw->push_back(head);
      }
      // The header list stays empty for HTTP/1.1; tests that look at headers search the raw head
      // instead.
      Script s = rec->Record(target, {}, "HTTP/1.1");
      // The stall comes after recording, so a test can see that a request has arrived while its
      // answer is still held back.
      if (s.stall.count() > 0) {
        auto sleep = lib::runtime::Sleep(s.stall);
        (void)co_await std::move(sleep);
      }
      auto body = BodyFor(s, target);
      // Content-Length tells the client where the body ends, so the connection can stay open for
      // the next request. The reason phrase carries no meaning.
      std::string out = fmt::format("HTTP/1.1 {} X\r\nContent-Type: application/dns-message\r\nContent-Length: {}\r\n\r\n",
                                    s.status, body.size());
      out.append(body.begin(), body.end());
      auto write = c->Write(std::as_bytes(std::span(out)));
      if (!co_await std::move(write)) co_return;
    }
  }
  // Serve counts the connection, so a TLS connection whose handshake fails is not in
  // rec->connections.
  static Awaitable<void> ServeTLS(std::shared_ptr<net::Conn> c, std::shared_ptr<component::ca::Config> cfg,
                                  std::shared_ptr<Recorder> rec, std::shared_ptr<std::vector<std::string>> raw) {
    auto tc = tls::Server(c, cfg);
    if (!tc) co_return;
    auto handshake = (*tc)->Handshake(Context());
    if (!co_await std::move(handshake)) co_return;
    auto serve = Serve(*tc, rec, raw);
    co_await std::move(serve);
  }
  static Awaitable<void> Accepting(std::shared_ptr<net::Listener> l, std::shared_ptr<component::ca::Config> cfg,
                                   std::shared_ptr<Recorder> rec, std::shared_ptr<std::vector<std::string>> raw) {
    auto ex = co_await boost::asio::this_coro::executor;
    for (;;) {
      auto accept = l->Accept();
      auto c = co_await std::move(accept);
      // Closing the listener makes Accept fail, which is how this loop ends.
      if (!c) co_return;
      // A null cfg means cleartext. Each connection gets its own coroutine, so a stalled answer
      // does not hold up the others.
      if (cfg) {
        lib::runtime::Spawn(ex, ServeTLS(*c, cfg, rec, raw));
      } else {
        lib::runtime::Spawn(ex, Serve(*c, rec, raw));
      }
    }
  }

  // With tls, over TLS that offers HTTP/1.1 alone.
  explicit H1Server(bool tls = false) {
    std::shared_ptr<component::ca::Config> cfg;
    if (tls) {
      // Function-local statics: the root and leaf are made once and shared by every TLS server of
      // this type.
      static const auto ca = component::ca::testing::MakeCA("doh h1 test root");
      static const auto leaf = component::ca::testing::MakeLeaf(ca, {"doh.test"}, {"127.0.0.1"});
      cfg = std::make_shared<component::ca::Config>();
      cfg->certificates = {*component::ca::X509KeyPair(leaf.pem + ca.pem, leaf.key_pem)};
      // With only this protocol on offer, a client that would also take h2 has to settle for
      // HTTP/1.1.
      cfg->next_protos = {"http/1.1"};
    }
    auto ex = SharedRuntime().Next();
    // Port 0 lets the system choose a free port; URL reads it back from the listener.
    listener = *net::ListenTCP(ex, net::Address::IP("tcp", "127.0.0.1", 0));
    lib::runtime::Spawn(ex, Accepting(listener, cfg, rec, raw));
    scheme = tls ? "https" : "http";
  }
  // Ends the accept loop only. Connections already accepted run on until their peer closes them or
  // a write fails.
  ~H1Server() { (void)listener->Close(); }
  std::string URL(std::string_view path = "/dns-query") const {
    return scheme + "://127.0.0.1:" + std::to_string(listener->Addr().Port()) + std::string(path);
  }
  std::string scheme;
};


// The servers' certificates come from test roots that the clients are not given, so verification
// is turned off.
const std::map<std::string, std::string> kSkipVerify{{"skip-cert-verify", "true"}};

// Sends one A query and blocks until its result is there. The default ID is nonzero, so it differs
// from the zero that goes over the wire.
Result<Message> Ask(DnsOverHttps& c, uint16_t id = 0x1234) {
  Message q = Message::NewQuery("doh.example.", lib::dns::kTypeA);
  q.SetId(id);
  return RunOn(SharedRuntime().Next(), c.ExchangeContext(Context(), std::move(q)));
}

// The found flag tells a missing header from one with an empty value, which the user-agent check
// depends on. Names are compared exactly, so callers pass them in lower case for HTTP/2.
std::string HeaderValue(const std::vector<std::pair<std::string, std::string>>& h, const std::string& name,
                        bool* found) {
  for (const auto& [k, v] : h) {
    if (k == name) {
      *found = true;
      return v;
    }
  }
  *found = false;
  return "";
}

TEST(DoH, RequestsCarryTheQueryWithIdZeroAndTheCallerGetsItsId) {
  H2Server h2;
  H1Server h1;
  H1Server h1_tls(true);
  // Put in place before the clients are made, since it works by swapping the dialer factory.
  DialRecorder dials;
  // Variant 0 is HTTP/2, 1 is cleartext HTTP/1.1 and 2 is HTTP/1.1 over TLS. Each has its own
  // server, so each Recorder sees exactly one request.
  for (int variant = 0; variant < 3; ++variant) {
    const bool over_h2 = variant == 0;
    H1Server& h1s = variant == 1 ? h1 : h1_tls;
    SCOPED_TRACE(over_h2 ? "h2" : h1s.scheme + " h1");
    Recorder& rec = over_h2 ? *h2.rec : *h1s.rec;
    // A query string of the configured URL is not sent on.
    const std::string url = over_h2 ? h2.URL("/dns-query?x=1") : h1s.URL("/dns-query?x=1");
    DnsOverHttps c(url, nullptr, false, kSkipVerify, nullptr, "");
    EXPECT_EQ(c.Address(), url);
    auto r = Ask(c, 0xbeef);
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(r->Id(), 0xbeef);
    ASSERT_EQ(r->Answer().size(), 1u);
    EXPECT_EQ(r->Answer()[0].Address()->String(), "192.0.2.80");

    // The same mutex guards the raw heads read further down.
    std::lock_guard lock(rec.mu);
    ASSERT_EQ(rec.targets.size(), 1u);
    const std::string& target = rec.targets[0];
    EXPECT_TRUE(target.starts_with("/dns-query?dns=")) << target;
    // The only '=' allowed is the one after "dns". A second one would be base64 padding, or the
    // x=1 of the configured URL.
    EXPECT_EQ(target.find('='), target.rfind('=')) << "padding in " << target;
    // The search starts at index 1 to skip the slash that opens the path. '+' and '/' belong to
    // the standard base64 alphabet, not to the URL one.
    EXPECT_EQ(target.find_first_of("+/", 1), std::string::npos) << target;
    auto sent = QueryOf(target);
    ASSERT_TRUE(sent);
    EXPECT_EQ(sent->Id(), 0);
    EXPECT_EQ(sent->Questions()[0].name, "doh.example.");
    if (over_h2) {
      EXPECT_EQ(rec.protos[0], "HTTP/2.0");
      bool found = false;
      EXPECT_EQ(HeaderValue(rec.headers[0], "accept", &found), "application/dns-message");
      EXPECT_TRUE(found);
      // The header has to be sent with an empty value; leaving it out would fail the found check
      // that follows.
      EXPECT_EQ(HeaderValue(rec.headers[0], "user-agent", &found), "");
      EXPECT_TRUE(found);
    } else {
      const std::string& head = (*h1s.raw)[0];
      EXPECT_NE(head.find("\r\nAccept: application/dns-message\r\n"), std::string::npos) << head;
      EXPECT_NE(head.find("\r\nUser-Agent: \r\n"), std::string::npos) << head;
      EXPECT_NE(head.find("\r\nHost: 127.0.0.1:"), std::string::npos) << head;
    }
  }
  // TCP only: nothing went out over UDP.
  for (const auto& n : dials.Seen()) EXPECT_EQ(n, "tcp");
  // One dial for each variant, since each client sends a single query.
  EXPECT_EQ(dials.Seen().size(), 3u);
}

// The h3 parameter set to "true" leaves HTTP/3 alone, whatever prefer_h3 says; prefer_h3 by itself
// adds h3 to the other two. A value such as "yes" does not count as true.
TEST(DoH, VersionsFollowParamsAndScheme) {
  struct Case {
    std::string url;
    bool prefer_h3;
    std::map<std::string, std::string> params;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"https://dns.example:443/q", false, {}, {"http/1.1", "h2"}},
      {"https://dns.example:443/q", true, {}, {"http/1.1", "h2", "h3"}},
      {"https://dns.example:443/q", true, {{"h3", "true"}}, {"h3"}},
      {"https://dns.example:443/q", false, {{"h3", "yes"}}, {"http/1.1", "h2"}},
  };
  for (const auto& c : cases) {
    DnsOverHttps client(c.url, nullptr, c.prefer_h3, c.params, nullptr, "");
    EXPECT_EQ(client.HttpVersions(), c.want) << c.url;
  }
  // HTTP/3 alone: no TCP is dialled, and a server that never answers QUIC
  // fails the request within its time limit.
  DialRecorder dials;
  DnsOverHttps h3only("https://127.0.0.1:1/q", nullptr, false, {{"h3", "true"}}, nullptr, "");
  h3only.SetRequestTimeout(std::chrono::milliseconds(300));
  auto r = Ask(h3only);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Message().starts_with("requesting https://127.0.0.1:1/q?dns=")) << r.error().Message();
  // QUIC sockets are recorded as "listen ..." entries, so only a plain "tcp" dial fails this
  // check.
  for (const auto& network : dials.Seen()) EXPECT_NE(network, "tcp");

  // A cleartext URL speaks HTTP/1.1 whatever the HTTP/3 switches say.
  H1Server h1;
  DnsOverHttps plain(h1.URL(), nullptr, true, {{"h3", "true"}}, nullptr, "");
  auto ok = Ask(plain);
  ASSERT_TRUE(ok) << ok.error().Message();
  EXPECT_EQ(h1.rec->requests.load(), 1);
}

TEST(DoH, FailuresNameWhatWentWrong) {
  // Four distinct bytes, then 96 of 0xff, 100 in all. The message shows the first 64, hence 60
  // escapes of 0xff after the first four bytes.
  std::vector<uint8_t> binary{0x01, 0x02, 0x1b, '"'};
  binary.resize(100, 0xff);
  // Above the 65535-byte limit, so the body has to be refused while it is being read.
  std::vector<uint8_t> huge(70000, 0);
  struct Case {
    const char* name;
    Script script;
    std::string want;  // a piece of the error, %s for the request URL
  };
  // The run of x stands in for the \xff escapes, four characters each, and is swapped for them
  // below; %s becomes the request URL.
  const Case cases[] = {
      {"404", {404, std::vector<uint8_t>{}, {}}, "expected status 200, got 404 from %s"},
      {"huge", {200, huge, {}}, "reading %s: response body exceeds 65535 bytes"},
      {"binary", {200, binary, {}},
       "unpacking response from %s: body is \"\\x01\\x02\\x1b\\\"" + std::string(60 * 4, 'x') + "\"... (100 bytes): "},
  };
  H2Server h2;
  H1Server h1;
  for (const auto& c : cases) {
    for (bool over_h2 : {true, false}) {
      SCOPED_TRACE(std::string(c.name) + (over_h2 ? " h2" : " h1"));
      Recorder& rec = over_h2 ? *h2.rec : *h1.rec;
      Script s = c.script;
      // Captured by value, because the Recorder keeps the function after this iteration's s is
      // gone.
      rec.script = [s](int, const std::string&) { return s; };
      const std::string url = over_h2 ? h2.URL() : h1.URL();
      DnsOverHttps client(url, nullptr, false, kSkipVerify, nullptr, "");
      auto r = Ask(client);
      ASSERT_FALSE(r);
      std::string want = c.want;
      std::string shown;
      {
        std::lock_guard lock(rec.mu);
        // The scheme, host and port come from the configured URL, and the path and query from the
        // request the server saw, since the dns parameter is made by the client.
        shown = url.substr(0, url.find("/dns-query")) + rec.targets.back();
      }
      want.replace(want.find("%s"), 2, shown);
      // 60 bytes of 0xff after the first four, shown as \xff each.
      if (auto x = want.find(std::string(60 * 4, 'x')); x != std::string::npos) {
        std::string ff;
        for (int i = 0; i < 60; ++i) ff += "\\xff";
        want.replace(x, 60 * 4, ff);
      }
      EXPECT_NE(r.error().Message().find(want), std::string::npos) << r.error().Message() << "\nwant " << want;
      // The client was made again at once; that went well.
      EXPECT_TRUE(r.error().Message().ends_with(" (resErr:<nil>)")) << r.error().Message();
    }
  }
}

TEST(DoH, ATimedOutReusedClientIsRetriedTwiceAFirstQueryNot) {
  using namespace std::chrono_literals;
  H2Server h2;
  // Request 0 is answered at once and makes the client a used one. Later requests stall for 3 s,
  // far beyond the 300 ms limit, so each try times out.
  h2.rec->script = [](int n, const std::string&) {
    Script s;
    if (n > 0) s.stall = 3s;
    return s;
  };
  DnsOverHttps client(h2.URL(), nullptr, false, kSkipVerify, nullptr, "");
  client.SetRequestTimeout(300ms);
  ASSERT_TRUE(Ask(client));
  auto r = Ask(client);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Timeout()) << r.error().Message();
  EXPECT_EQ(h2.rec->requests.load(), 4);  // one that worked, then three tries

  H2Server stalled;
  stalled.rec->script = [](int, const std::string&) {
    Script s;
    s.stall = 3s;
    return s;
  };
  DnsOverHttps fresh(stalled.URL(), nullptr, false, kSkipVerify, nullptr, "");
  fresh.SetRequestTimeout(300ms);
  EXPECT_FALSE(Ask(fresh));
  // No earlier query has succeeded on this client, so its timeout is final after one request.
  EXPECT_EQ(stalled.rec->requests.load(), 1);
}

TEST(DoH, ConnectionsAreReusedAndResetDropsThem) {
  H1Server h1;
  // Cleartext HTTP/1.1 carries one request at a time on a connection, so the connection count
  // shows the limit and the reuse directly.
  DnsOverHttps client(h1.URL(), nullptr, false, {}, nullptr, "");
  // Four queries at once share at most two connections.
  auto ex = SharedRuntime().Next();
  // co_spawn with use_future starts all four exchanges before the first result is awaited.
  std::vector<std::future<Result<Message>>> pending;
  for (int i = 0; i < 4; ++i) {
    Message q = Message::NewQuery("doh.example.", lib::dns::kTypeA);
    pending.push_back(boost::asio::co_spawn(ex, client.ExchangeContext(Context(), std::move(q)),
                                            boost::asio::use_future));
  }
  for (auto& p : pending) EXPECT_TRUE(p.get());
  // An upper bound only: if one exchange ends before another starts, a single connection may serve
  // both.
  EXPECT_LE(h1.rec->connections.load(), 2);
  const int before = h1.rec->connections.load();
  EXPECT_TRUE(Ask(client));
  EXPECT_EQ(h1.rec->connections.load(), before);
  client.ResetConnection();
  EXPECT_TRUE(Ask(client));
  // The reset drops the idle connections, so this query needs exactly one new one.
  EXPECT_EQ(h1.rec->connections.load(), before + 1);
}

TEST(DoH, AFailureReplacesTheClientButLetsOtherExchangesOnItFinish) {
  using namespace std::chrono_literals;
  H2Server h2;
  H1Server h1;
  for (bool over_h2 : {true, false}) {
    SCOPED_TRACE(over_h2 ? "h2" : "h1");
    Recorder& rec = over_h2 ? *h2.rec : *h1.rec;
    // The slow query is under way on the client when the other one fails.
    rec.script = [](int, const std::string& target) {
      Script s;
      auto q = QueryOf(target);
      if (q && q->Questions()[0].name == "slow.example.") s.stall = 300ms;
      if (q && q->Questions()[0].name == "bad.example.") s.status = 404;
      return s;
    };
    DnsOverHttps client(over_h2 ? h2.URL() : h1.URL(), nullptr, false, kSkipVerify, nullptr, "");
    auto ex = SharedRuntime().Next();
    auto slow = boost::asio::co_spawn(
        ex, client.ExchangeContext(Context(), Message::NewQuery("slow.example.", lib::dns::kTypeA)),
        boost::asio::use_future);
    // Record counts a request before the stall begins, so a count of 1 means the slow query is in
    // flight. Without this wait the bad query could arrive first and nothing would overlap.
    ASSERT_TRUE(Eventually([&] { return rec.requests.load() == 1; }));
    auto bad = RunOn(ex, client.ExchangeContext(Context(), Message::NewQuery("bad.example.", lib::dns::kTypeA)));
    ASSERT_FALSE(bad);
    // The 404 has already replaced the client by now; the slow exchange must still get its answer
    // on the old one.
    auto done = slow.get();
    EXPECT_TRUE(done) << done.error().Message();
    // The replacement serves the next query.
    EXPECT_TRUE(Ask(client));
  }
}

}  // namespace
}  // namespace tarvok::dns

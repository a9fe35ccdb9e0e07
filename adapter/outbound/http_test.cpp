/*
 * Tests the HTTP outbound at two levels. The HttpConnect tests hand a scripted connection straight
 * to StreamConnContext, so the bytes of the response and the request can be checked without a
 * network. The HttpDial tests go through DialContext to a fake proxy on the loopback, with client
 * and proxy on separate workers, and check that the socket is closed as well as what the caller
 * gets. The rest look at construction and at what the adapter reports about itself.
 */
#include "adapter/outbound/http.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "transport/httpconnect/httpconnect.h"
#include "common/net/tcp.h"
#include "common/net/testing.h"
#include "constant/metadata.h"
#include "lib/runtime/context.h"

namespace tarvok::adapter::outbound {
namespace {

namespace asio = boost::asio;
namespace net = common::net;
namespace httpconnect = transport::httpconnect;
namespace rt = lib::runtime;
using net::testing::Await;
using net::testing::ScriptConn;
using net::testing::Worker;

// Counts the writes the request takes.
class CountingConn final : public ScriptConn {
 public:
  using ScriptConn::ScriptConn;
  // Takes every write in full and appends it to written, so a request sent in pieces would read
  // the same there; only the counter tells the difference.
  asio::awaitable<Result<size_t>> Write(std::span<const std::byte> p) override {
    ++writes;
    written.append(reinterpret_cast<const char*>(p.data()), p.size());
    co_return p.size();
  }
  int writes = 0;
};

std::shared_ptr<constant::Metadata> Target(std::string host, std::string ip, uint16_t port) {
  auto m = std::make_shared<constant::Metadata>();
  m->Host = std::move(host);
  // An empty ip leaves DstIP unset, so the target can be given by name only, by address only or by
  // both.
  if (!ip.empty()) m->DstIP = lib::netip::MustParseAddr(ip);
  m->DstPort = port;
  return m;
}

// The scripted tests never connect to this default address, because they pass their own connection
// in.
HttpOption Option(std::string server = "127.0.0.1", int port = 8080) {
  HttpOption o;
  o.Name = "up";
  o.Server = std::move(server);
  o.Port = port;
  return o;
}

// An empty err means that the handshake succeeded; after is filled only in that case.
struct Shake {
  std::string err;
  std::string after;  // what the returned connection reads first
};

// Runs the handshake and, if it succeeds, one read on the returned connection. If that read fails,
// after stays empty and err is untouched, so a script that ends right after the head still counts
// as a success.
asio::awaitable<Shake> Handshake(std::shared_ptr<Http> h, std::shared_ptr<net::Conn> conn,
                                 std::shared_ptr<constant::Metadata> m, rt::Context ctx) {
  auto shake = h->StreamConnContext(std::move(ctx), conn, std::move(m));
  auto c = co_await std::move(shake);
  Shake out;
  if (!c) {
    out.err = c.error().Message();
    co_return out;
  }
  std::byte buf[256];
  auto read = (*c)->Read(buf);
  auto n = co_await std::move(read);
  if (n) out.after.assign(reinterpret_cast<const char*>(buf), *n);
  co_return out;
}

// Splits the request head into its request line and header lines.
struct SentRequest {
  std::string line;
  // Values are kept in a list per name, so a header sent twice shows up as two entries instead of
  // one hiding the other.
  std::map<std::string, std::vector<std::string>> headers;
};
SentRequest Parse(const std::string& head) {
  SentRequest r;
  size_t pos = 0;
  bool first = true;
  while (pos < head.size()) {
    size_t end = head.find("\r\n", pos);
    std::string line = head.substr(pos, end - pos);
    pos = end + 2;
    // The blank line ends the head; anything after it is ignored.
    if (line.empty()) break;
    if (first) {
      r.line = line;
      first = false;
      continue;
    }
    // Splits at the first colon followed by a space. "Host: example.com:443" gives the name Host
    // and the value example.com:443, as the colon before the port has no space after it.
    auto colon = line.find(": ");
    r.headers[line.substr(0, colon)].push_back(line.substr(colon + 2));
  }
  return r;
}

// Only status 200 opens the tunnel; even 204 is refused. The last two cases tell the ends apart: a
// head cut off after its first line is an unexpected EOF, while a connection that delivers nothing
// is a plain EOF.
TEST(HttpConnect, StatusTable) {
  struct Case {
    std::string response;
    std::string err;
  } cases[] = {
      {"HTTP/1.1 200 Connection established\r\n\r\n", ""},
      {"HTTP/1.0 200 OK\r\nVia: x\r\n\r\n", ""},
      {"HTTP/1.1 204 No Content\r\n\r\n", "can not connect remote err code: 204"},
      {"HTTP/1.1 407 Proxy Authentication Required\r\n\r\n", "HTTP need auth"},
      {"HTTP/1.1 405 Method Not Allowed\r\n\r\n", "CONNECT method not allowed by proxy"},
      {"HTTP/1.1 302 Found\r\nLocation: /\r\n\r\n", "can not connect remote err code: 302"},
      {"HTTP/1.1 503 Service Unavailable\r\n\r\n", "503 Service Unavailable"},
      {"HTTP/1.1 502 Bad gateway, upstream down\r\n\r\n", "502 Bad gateway, upstream down"},
      {"HTTP/1.1 500\r\n\r\n", "500"},
      {"SSH-2.0-OpenSSH\r\n\r\n", "malformed HTTP response \"SSH-2.0-OpenSSH\""},
      {"HTTP/1.1 2x0 OK\r\n\r\n", "malformed HTTP status code \"2x0\""},
      {"HTTP/1.1 200 OK\r\nno colon here\r\n\r\n", "malformed MIME header line: no colon here"},
      {"HTTP/1.1 200 OK\r\n", "unexpected EOF"},
      {"", "EOF"},
  };
  Worker w;
  // One adapter serves all the cases, because the handshake only reads its options and keeps
  // nothing from one connection to the next.
  auto h = *NewHttp(Option());
  for (const auto& c : cases) {
    // Each case needs a new connection, as a script is used up by reading it.
    auto conn = std::make_shared<ScriptConn>(std::vector<std::string>{c.response});
    auto got = Await(w.ex(), Handshake(h, conn, Target("example.com", "", 443), {}));
    EXPECT_EQ(got.err, c.err) << c.response;
  }
}

TEST(HttpConnect, HeaderTable) {
  struct Case {
    std::string name;
    std::map<std::string, std::string> headers;
    std::string user, pass;
    std::map<std::string, std::vector<std::string>> want;  // lines that must be there
    std::vector<std::string> absent;
  };
  const std::string basic = "Basic dXNlcjpwYXNz";  // user:pass
  // The wanted values are compared as whole lists, so a configured header that was added beside
  // the default instead of replacing it would fail its case. Names are compared with case, so Host
  // and host are separate entries.
  const std::vector<Case> cases = {
      {"defaults",
       {},
       "",
       "",
       {{"User-Agent", {std::string(httpconnect::kDefaultUserAgent)}},
        {"Proxy-Connection", {"Keep-Alive"}},
        {"Host", {"example.com:443"}}},
       {"Proxy-Authorization"}},
      {"configured defaults replace ours",
       {{"User-Agent", "ua/2"}, {"Host", "front.example"}, {"Proxy-Connection", "close"}},
       "",
       "",
       {{"User-Agent", {"ua/2"}}, {"Host", {"front.example"}}, {"Proxy-Connection", {"close"}}},
       {}},
      {"names match exactly: a lower-case host is a line of its own",
       {{"host", "other"}},
       "",
       "",
       {{"Host", {"example.com:443"}}, {"host", {"other"}}},
       {}},
      {"user and password give Basic", {}, "user", "pass", {{"Proxy-Authorization", {basic}}}, {}},
      {"computed credentials beat configured ones",
       {{"Proxy-Authorization", "Bearer t"}},
       "user",
       "pass",
       {{"Proxy-Authorization", {basic}}},
       {}},
      {"user without password sends the configured one",
       {{"Proxy-Authorization", "Bearer t"}},
       "user",
       "",
       {{"Proxy-Authorization", {"Bearer t"}}},
       {}},
      {"password without user sends none", {}, "", "pass", {}, {"Proxy-Authorization"}},
  };
  Worker w;
  for (const auto& c : cases) {
    auto o = Option();
    o.Headers = c.headers;
    o.UserName = c.user;
    o.Password = c.pass;
    auto h = NewHttp(o);
    ASSERT_TRUE(h.has_value()) << c.name;
    // The proxy's answer is the same in every case, so only the request varies.
    auto conn = std::make_shared<CountingConn>(std::vector<std::string>{"HTTP/1.1 200 OK\r\n\r\n"});
    auto got = Await(w.ex(), Handshake(*h, conn, Target("example.com", "", 443), {}));
    EXPECT_EQ(got.err, "") << c.name;
    EXPECT_EQ(conn->writes, 1) << c.name;  // the whole head in one write
    auto sent = Parse(conn->written);
    EXPECT_EQ(sent.line, "CONNECT example.com:443 HTTP/1.1") << c.name;
    // Indexing adds an empty list for a name that wasn't sent, and that differs from any wanted
    // list here. The check for absent names uses count, which adds nothing.
    for (const auto& [k, v] : c.want) EXPECT_EQ(sent.headers[k], v) << c.name << ": " << k;
    for (const auto& k : c.absent) EXPECT_EQ(sent.headers.count(k), 0u) << c.name << ": " << k;
    EXPECT_TRUE(conn->written.ends_with("\r\n\r\n"));
  }
}

// The name wins when both name and address are known, so the proxy does the lookup. An IPv6
// address is put in brackets to keep its colons apart from the port. The Host header follows the
// same target.
TEST(HttpConnect, TargetsByNameAndByAddress) {
  struct Case {
    std::shared_ptr<constant::Metadata> m;
    std::string target;
  } cases[] = {
      {Target("example.com", "192.0.2.1", 443), "example.com:443"},
      {Target("", "192.0.2.1", 80), "192.0.2.1:80"},
      {Target("", "2001:db8::1", 8443), "[2001:db8::1]:8443"},
  };
  Worker w;
  auto h = *NewHttp(Option());
  for (const auto& c : cases) {
    auto conn = std::make_shared<CountingConn>(std::vector<std::string>{"HTTP/1.1 200 OK\r\n\r\n"});
    ASSERT_EQ(Await(w.ex(), Handshake(h, conn, c.m, {})).err, "");
    auto sent = Parse(conn->written);
    EXPECT_EQ(sent.line, "CONNECT " + c.target + " HTTP/1.1");
    EXPECT_EQ(sent.headers["Host"], std::vector<std::string>{c.target});
  }
}

TEST(HttpConnect, BytesBehindTheHeadAreReadFirst) {
  Worker w;
  auto h = *NewHttp(Option());
  // In the head's own read, and cut across reads.
  for (auto chunks : std::vector<std::vector<std::string>>{
           {"HTTP/1.1 200 OK\r\n\r\nSSH-2.0-banner\r\n"},
           {"HTTP/1.1 200 OK\r", "\n\r\nSSH-2.0-", "banner\r\n"}}) {
    auto conn = std::make_shared<ScriptConn>(chunks);
    auto got = Await(w.ex(), Handshake(h, conn, Target("example.com", "", 22), {}));
    EXPECT_EQ(got.err, "");
    // One read may return only part of the banner, so any non-empty beginning of it is accepted
    // here; the next check asks for at least the first 8 characters.
    EXPECT_TRUE(std::string("SSH-2.0-banner\r\n").starts_with(got.after) && !got.after.empty())
        << got.after;
    EXPECT_EQ(got.after.substr(0, 8), "SSH-2.0-");
  }
}

TEST(HttpConnect, HeadersThatWouldSplitTheRequestAreRefused) {
  // The bad character is tried in the value, in the name and at the very end of a value. The NUL
  // case gives its length explicitly, since a string built from the bare literal would stop at the
  // NUL.
  for (auto [k, v] :
       std::vector<std::pair<std::string, std::string>>{{"X-A", "1\r\nX-Injected: 2"},
                                                        {"X-A\nX", "1"},
                                                        {"X-A", std::string("a\0b", 3)},
                                                        {"X-A", "1\r"}}) {
    auto o = Option();
    o.Headers = {{k, v}};
    // The refusal comes from construction, before there is a connection that could carry the
    // header.
    auto h = NewHttp(o);
    ASSERT_FALSE(h.has_value()) << k;
    EXPECT_NE(h.error().Message().find("CR, LF and NUL are not allowed"), std::string::npos);
  }
  auto o = Option();
  // A tab or a colon inside a value doesn't end the line, so both are allowed.
  o.Headers = {{"X-Ok", "tab\tand: colon"}};
  EXPECT_TRUE(NewHttp(o).has_value());
}

TEST(HttpConnect, AResponseHeadWithoutEndIsBounded) {
  Worker w;
  auto h = *NewHttp(Option());
  std::string endless = "HTTP/1.1 200 OK\r\n";
  // At least 100 bytes past the limit and without a blank line, so the parser can never find an
  // end. The expected error must come from the size limit: without one, the script would run out
  // and give an unexpected EOF.
  while (endless.size() < httpconnect::kMaxResponseHead + 100)
    endless += "X-Pad: aaaaaaaaaaaaaaaa\r\n";
  auto conn = std::make_shared<ScriptConn>(std::vector<std::string>{endless});
  EXPECT_EQ(Await(w.ex(), Handshake(h, conn, Target("example.com", "", 443), {})).err,
            "HTTP response head too large");
}

TEST(Http, AdapterAnswers) {
  auto o = Option("2001:db8::5", 3128);
  // Construction doesn't look the name up, so a proxy called "hop" need not exist for this test.
  o.DialerProxy = "hop";
  o.TFO = true;
  o.Interface = "eth9";
  o.RoutingMark = 7;
  auto h = *NewHttp(o);
  EXPECT_EQ(h->Name(), "up");
  EXPECT_EQ(h->Addr(), "[2001:db8::5]:3128");
  EXPECT_EQ(h->Type(), constant::AdapterType::kHttp);
  EXPECT_FALSE(h->SupportUDP());
  EXPECT_FALSE(h->SupportUOT());
  EXPECT_EQ(h->SupportWithDialer(), constant::NetWork::kTCP);
  // DialerProxy is added by Http itself; the other values come from the base adapter's answer.
  auto info = h->ProxyInfo();
  EXPECT_EQ(info.DialerProxy, "hop");
  EXPECT_TRUE(info.TFO);
  EXPECT_EQ(info.Interface, "eth9");
  EXPECT_EQ(info.RoutingMark, 7);
  EXPECT_EQ(h->ToJSON()->at("type").as_string(), "Http");
}

TEST(Http, BadTLSSettingsFailAtConstruction) {
  auto o = Option();
  o.TLS = true;
  // The fingerprint is looked at only because TLS is on; without it NewHttp skips the whole TLS
  // block. The error points the user to the other option by name.
  o.Fingerprint = "chrome";
  auto h = NewHttp(o);
  ASSERT_FALSE(h.has_value());
  EXPECT_NE(h.error().Message().find("client-fingerprint"), std::string::npos);
}

// A fake proxy on the loopback: accepts one connection, reads the request
// head, answers, and then reports what it saw of the client's end.
struct ProxySide {
  std::string request;
  bool saw_end = false;
};
// Plays the proxy for one connection. If accepting or reading the request fails, it returns early
// with saw_end still false, so the test fails on its checks instead of hanging.
asio::awaitable<ProxySide> ServeOnce(std::shared_ptr<net::Listener> ln, std::string answer,
                                     bool answer_at_all) {
  ProxySide side;
  auto accept = ln->Accept();
  auto c = co_await std::move(accept);
  if (!c) co_return side;
  std::byte buf[4096];
  // The blank line may arrive in a later read, so the whole text gathered so far is searched each
  // time.
  while (side.request.find("\r\n\r\n") == std::string::npos) {
    auto read = (*c)->Read(buf);
    auto n = co_await std::move(read);
    if (!n) co_return side;
    side.request.append(reinterpret_cast<const char*>(buf), *n);
  }
  // Without an answer the client stays in its read of the response head, which is where the
  // context test needs it to be.
  if (answer_at_all) {
    auto write = (*c)->Write(std::as_bytes(std::span(answer)));
    (void)co_await std::move(write);
  }
  (void)(*c)->SetReadDeadline(net::DeadlineClock::now() + std::chrono::seconds(20));
  // Reads on until the client's end closes. Only an orderly EOF counts as seen; the 20-second
  // deadline leaves saw_end false, and it is shorter than the 30 seconds the tests wait for this
  // coroutine.
  for (;;) {
    auto read = (*c)->Read(buf);
    auto n = co_await std::move(read);
    if (!n) {
      side.saw_end = Is(n.error(), rt::ErrEOF());
      break;
    }
  }
  (void)(*c)->Close();
  co_return side;
}

// Folds the result into one string: the error's message, or "ok " and the chain. A connection is
// closed here only if the dial returned one.
asio::awaitable<std::string> DialAndClose(std::shared_ptr<Http> h,
                                          std::shared_ptr<constant::Metadata> m, rt::Context ctx) {
  auto dial = h->DialContext(std::move(ctx), std::move(m));
  auto c = co_await std::move(dial);
  if (!c) co_return c.error().Message();
  std::string chain = (*c)->Chains().String();
  (void)(*c)->Close();
  co_return "ok " + chain;
}

TEST(HttpDial, FailuresCloseTheConnectionAndSuccessCarriesTheChain) {
  Worker client, server;
  for (auto [answer, want] : std::vector<std::pair<std::string, std::string>>{
           {"HTTP/1.1 200 OK\r\n\r\n", "ok up"},
           {"HTTP/1.1 407 Proxy Authentication Required\r\n\r\n", "HTTP need auth"}}) {
    // Port 0 lets the system choose a free port. The listener is bound before the dial starts, so
    // the client can't arrive too early even if the proxy coroutine hasn't reached its accept.
    auto ln = *net::ListenTCP(server.ex(), net::Address::IP("tcp", "127.0.0.1", 0));
    auto proxy = asio::co_spawn(server.ex(), ServeOnce(ln, answer, true), asio::use_future);
    auto h = *NewHttp(Option("127.0.0.1", ln->Addr().Port()));
    EXPECT_EQ(Await(client.ex(), DialAndClose(h, Target("example.com", "", 443), {})), want);
    ASSERT_EQ(proxy.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    auto side = proxy.get();
    EXPECT_TRUE(side.request.starts_with("CONNECT example.com:443 HTTP/1.1\r\n"));
    // For the 407 case the caller never receives a connection to close, so an EOF at the proxy
    // shows that the failed dial closed the socket itself. In the 200 case it comes from
    // DialAndClose.
    EXPECT_TRUE(side.saw_end) << want;
    (void)ln->Close();
  }
}

TEST(HttpDial, AContextEndedMidHandshakeClosesTheSocket) {
  Worker client, server;
  auto ln = *net::ListenTCP(server.ex(), net::Address::IP("tcp", "127.0.0.1", 0));
  // This proxy reads the request and stays silent, so nothing but the context can end the
  // handshake.
  auto proxy = asio::co_spawn(server.ex(), ServeOnce(ln, "", false), asio::use_future);
  auto h = *NewHttp(Option("127.0.0.1", ln->Addr().Port()));
  // The 200 ms must leave time to connect on the loopback and send the request, since the proxy
  // reports an end only after it has read a whole head.
  auto [ctx, cancel] = rt::WithTimeout(rt::Context::Background(), std::chrono::milliseconds(200));
  EXPECT_EQ(Await(client.ex(), DialAndClose(h, Target("example.com", "", 443), ctx)),
            "context deadline exceeded");
  cancel();
  ASSERT_EQ(proxy.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_TRUE(proxy.get().saw_end);
  (void)ln->Close();
}

TEST(HttpDial, DialErrors) {
  Worker w;
  // A port nothing listens on.
  auto ln = *net::ListenTCP(w.ex(), net::Address::IP("tcp", "127.0.0.1", 0));
  // Taken from a listener that is then closed, so the port was free a moment ago and the
  // connection attempt should be refused.
  uint16_t port = ln->Addr().Port();
  (void)ln->Close();
  auto h = *NewHttp(Option("127.0.0.1", port));
  auto err = Await(w.ex(), DialAndClose(h, Target("example.com", "", 443), {}));
  // Only the start is compared, because the cause after it is the system's own text.
  EXPECT_TRUE(err.starts_with("127.0.0.1:" + std::to_string(port) + " connect error: ")) << err;
  // A dialer proxy nobody configured: built fine, every dial fails.
  auto o = Option();
  o.DialerProxy = "nowhere";
  auto via = NewHttp(o);
  ASSERT_TRUE(via.has_value());
  // The proxy name is looked up at dial time, and its error comes without the "connect error"
  // prefix.
  EXPECT_EQ(Await(w.ex(), DialAndClose(*via, Target("example.com", "", 443), {})),
            "proxyName[nowhere] not found");
}

}  // namespace
}  // namespace tarvok::adapter::outbound

/*
 * Checks the inbound listeners from their configuration text down to real loopback sockets. Entry
 * turns a line of YAML into the object that ParseListener reads, and the table tests compare the
 * resulting addresses or exact error messages. The later tests open an inbound with Listen, read
 * the bound address back through Address, talk to it on the shared runtime, then call Close.
 * WaitClosed follows where a TCP accept loop was running, so that it has ended before the process
 * exits.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "common/net/tcp.h"
#include "lib/runtime/test_util.h"
#include "lib/yaml/yaml.h"
#include "listener/auth/auth.h"
#include "listener/inbound/base.h"
#include "listener/inbound/local.h"
#include "listener/inbound/parser.h"

namespace tarvok::listener::inbound {
namespace {

namespace json = boost::json;

// A parse failure is recorded as a test failure and yields an empty object, so the caller can
// carry on without a crash.
json::object Entry(std::string_view yaml) {
  auto doc = lib::yaml::Parse(yaml);
  EXPECT_TRUE(doc) << doc.error().Message();
  return doc && doc->is_object() ? doc->as_object() : json::object{};
}

TEST(Base, ListeningAddressesFromListenAndPorts) {
  std::string many;
  // Builds "1000,1001,...,1027", which is exactly the 28 ranges allowed; the case that appends
  // ",2000" makes 29 and must fail.
  for (int i = 0; i < 28; ++i) many += fmt::format("{}{}", i ? "," : "", 1000 + i);
  struct Case {
    std::string listen, port;
    std::string want;  // RawAddress, or the error
    bool ok = true;
  };
  // Beyond the plain forms, the rows pin down that a reversed range is put in order, that a
  // repeated port stays repeated, and that 65535 ends a range without wrapping round to 0. 70000
  // does not fit in 16 bits and is an error.
  const Case cases[] = {
      {"", "7890", "0.0.0.0:7890"},
      {"127.0.0.1", "", "127.0.0.1:0"},
      {"127.0.0.1", " * ", "127.0.0.1:0"},
      {"", "7890-7892", "0.0.0.0:7890,0.0.0.0:7891,0.0.0.0:7892"},
      {"", "7892-7890", "0.0.0.0:7890,0.0.0.0:7891,0.0.0.0:7892"},
      {"", "80,443/8080", "0.0.0.0:80,0.0.0.0:443,0.0.0.0:8080"},
      {"", "80,80", "0.0.0.0:80,0.0.0.0:80"},
      {"::", "53", "[::]:53"},
      {"", "65535", "0.0.0.0:65535"},
      {"", "65534-65535", "0.0.0.0:65534,0.0.0.0:65535"},
      {"", many, "", true},
      {"", many + ",2000", "intRanges error, too many ranges to use, maximum support 28 ranges",
       false},
      {"", "80-", "intRanges error", false},
      {"", "70000", "intRanges error", false},
  };
  for (const auto& c : cases) {
    BaseOption option;
    option.Listen = c.listen;
    option.Port = c.port;
    auto base = Base::New(option);
    if (!c.ok) {
      ASSERT_FALSE(base) << c.port;
      EXPECT_EQ(base.error().Message(), c.want) << c.port;
      continue;
    }
    ASSERT_TRUE(base) << c.port << ": " << base.error().Message();
    // An empty want in a passing case means the address list is not compared; the row with 28
    // ranges uses this.
    if (!c.want.empty()) {
      EXPECT_EQ(base->RawAddress(), c.want);
    }
    // New writes the default address back into the caller's option, which this makes sure of for
    // the rows that leave listen empty.
    EXPECT_FALSE(option.Listen.empty());
  }
  // Listen takes an IP literal, and names are not looked up.
  BaseOption host;
  host.Listen = "localhost";
  EXPECT_FALSE(Base::New(host));
}

TEST(GetAuthStore, AbsentEmptyAndListedUsers) {
  // These compare pointers, not contents: the absent and the empty list must each give the one
  // shared store, not an equal copy.
  EXPECT_EQ(GetAuthStore(std::nullopt), auth::DefaultAuthStore());
  EXPECT_EQ(GetAuthStore(std::vector<AuthUser>{}), auth::NilAuthStore());
  auto store = GetAuthStore(std::vector<AuthUser>{{"a", "1"}, {"a", "2"}});
  ASSERT_NE(store, auth::DefaultAuthStore());
  ASSERT_NE(store->Authenticator(), nullptr);
  // Both passwords are tried, since accepting "2" alone would not show that the earlier "1" had
  // been replaced.
  EXPECT_TRUE(store->Authenticator()->Verify("a", "2"));
  EXPECT_FALSE(store->Authenticator()->Verify("a", "1"));
}

TEST(ParseListener, KindsKeysAndErrors) {
  struct Case {
    const char* yaml;
    std::string error;  // empty: parses
    std::string raw_address = "";
  };
  // The type is matched exactly, so "HTTP" is an unknown kind, while the number 7 counts as no
  // type at all. Ports may be written as numbers or strings. Rows without an address or an error
  // only have to parse.
  const Case cases[] = {
      {"{name: h, type: http, port: 7890, listen: 127.0.0.1}", "", "127.0.0.1:7890"},
      {"{type: http}", "", "0.0.0.0:0"},
      {"{name: s, type: socks, port: '1080-1081'}", "", "0.0.0.0:1080,0.0.0.0:1081"},
      {"{name: m, type: mixed, port: 7890, users: [{username: u, password: p}]}", ""},
      {"{name: h, type: HTTP}", "unsupport proxy type: HTTP"},
      {"{name: h, type: 7}", "missing type"},
      {"{name: h}", "missing type"},
      {"{name: h, type: socks5}", "unsupport proxy type: socks5"},
      {"{name: r, type: redir, port: 7892}", "", "0.0.0.0:7892"},
      {"{name: t, type: tproxy, port: 7893}", "", "0.0.0.0:7893"},
      {"{name: f, type: tunnel, network: [tcp], target: 'a.test:80', port: 1}", "", "0.0.0.0:1"},
      {"{name: f, type: tunnel, network: [tcp]}", "key 'target' missing"},
      {"{name: f, type: tunnel, target: 'a.test:80'}", "key 'network' missing"},
      {"{name: h, type: http, listen: localhost}", "ParseAddr(\"localhost\"): unable to parse IP"},
      {"{name: h, type: http, port: '80-'}", "intRanges error"},
      {"{name: h, type: http, users: {a: b}}", "'users' is not a slice"},
  };
  for (const auto& c : cases) {
    auto l = ParseListener(Entry(c.yaml));
    if (c.error.empty()) {
      ASSERT_TRUE(l) << c.yaml << ": " << l.error().Message();
      if (!c.raw_address.empty()) {
        EXPECT_EQ((*l)->RawAddress(), c.raw_address) << c.yaml;
      }
      // RawAddress comes from the configuration and is known at once, whereas Address tells what
      // is open and is therefore still empty.
      EXPECT_EQ((*l)->Address(), "") << "nothing is open before Listen";
    } else {
      ASSERT_FALSE(l) << c.yaml;
      EXPECT_EQ(l.error().Message(), c.error) << c.yaml;
    }
  }
}

// Parses both entries and compares their records. An entry that does not parse is recorded as a
// failure here, so the false returned for it cannot satisfy an EXPECT_FALSE unnoticed.
bool SameConfig(std::string_view a, std::string_view b) {
  auto la = ParseListener(Entry(a));
  auto lb = ParseListener(Entry(b));
  EXPECT_TRUE(la && lb) << a << " / " << b;
  if (!la || !lb) return false;
  return (*la)->Config()->Equal(*(*lb)->Config());
}

TEST(ParseListener, EqualRecordsKeepARunningInbound) {
  // Keys match ignoring case and "_" for "-"; udp is on unless turned off.
  EXPECT_TRUE(SameConfig("{name: m, type: mixed, private_key: k}",
                         "{name: m, type: mixed, Private-Key: k, udp: true}"));
  EXPECT_FALSE(SameConfig("{name: m, type: mixed}", "{name: m, type: mixed, udp: false}"));
  EXPECT_FALSE(SameConfig("{name: m, type: mixed, users: [{username: u, password: a}]}",
                          "{name: m, type: mixed, users: [{username: u, password: b}]}"));
  // An empty user list and an absent one choose different authentication stores, so the records
  // must differ too.
  EXPECT_FALSE(SameConfig("{name: m, type: mixed, users: []}", "{name: m, type: mixed}"));
  EXPECT_FALSE(SameConfig("{name: x, type: socks}", "{name: x, type: mixed}"));
  // The number 80 and the string '80' decode to the same port text.
  EXPECT_TRUE(SameConfig("{name: h, type: http, port: 80}", "{name: h, type: http, port: '80'}"));
  auto l = ParseListener(Entry("{name: n, type: http}"));
  ASSERT_TRUE(l);
  EXPECT_EQ((*l)->Config()->Name(), "n");
  EXPECT_EQ((*l)->Name(), "n");
}

// Waits until nothing accepts on addr any more, so the accept loop is not
// left running into the process's exit.
void WaitClosed(const std::string& addr) {
  auto& rt = lib::runtime::testing::SharedRuntime();
  // Dials up to 500 times with 10 ms between tries, so at least five seconds pass before it gives
  // up. Giving up is silent: the function returns without failing the test.
  for (int i = 0; i < 500; ++i) {
    // The address is passed as a parameter because a coroutine copies its parameters into its
    // frame; a capture would live in the temporary lambda instead.
    bool refused = lib::runtime::testing::RunOn(
        rt.Next(), [](std::string a) -> boost::asio::awaitable<bool> {
          auto ex = co_await boost::asio::this_coro::executor;
          auto dialing = common::net::DialTCP(
              ex, common::net::Address::IP("tcp", lib::netip::MustParseAddrPort(a)));
          auto c = co_await std::move(dialing);
          if (c) (void)(*c)->Close();
          // Any failed dial counts as closed; a connection that does open is closed at once and
          // tried again.
          co_return !c;
        }(addr));
    if (refused) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // The port can refuse connections slightly before the accept loop has finished, so this leaves
  // it a moment longer.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
}

// Sends one proxy request to addr and returns the status line of the answer.
std::string AskProxy(const std::string& addr, std::string request) {
  auto& rt = lib::runtime::testing::SharedRuntime();
  return lib::runtime::testing::RunOn(
      rt.Next(), [](std::string a, std::string req) -> boost::asio::awaitable<std::string> {
        auto ex = co_await boost::asio::this_coro::executor;
        auto dialing = common::net::DialTCP(
            ex, common::net::Address::IP("tcp", lib::netip::MustParseAddrPort(a)));
        auto c = co_await std::move(dialing);
        if (!c) co_return "dial failed";
        auto conn = *c;
        (void)conn->SetReadDeadline(common::net::DeadlineClock::now() + std::chrono::seconds(5));
        // The span refers to req, which stays in the coroutine frame until the write has been
        // awaited.
        auto request = conn->Write(std::as_bytes(std::span(req)));
        (void)co_await std::move(request);
        std::string got;
        char buf[512];
        // The answer may arrive in pieces, so the search runs over all that has been gathered and
        // also finds a line end split between two reads. A failed read, such as one past the
        // five-second deadline, ends the loop.
        while (got.find("\r\n") == std::string::npos) {
          auto reading = conn->Read(std::as_writable_bytes(std::span(buf)));
          auto n = co_await std::move(reading);
          if (!n) break;
          got.append(buf, *n);
        }
        (void)conn->Close();
        // Without a line end find gives npos and substr returns everything received, so a silent
        // peer shows up as an empty string.
        co_return got.substr(0, got.find("\r\n"));
      }(addr, std::move(request)));
}

TEST(HTTPInbound, ItsOwnUsersAreAsked) {
  auto l = ParseListener(Entry(
      "{name: h, type: http, listen: 127.0.0.1, port: 0,"
      " users: [{username: alice, password: secret}]}"));
  ASSERT_TRUE(l) << l.error().Message();
  // No dispatcher is needed: both requests below are turned away at authentication.
  ASSERT_TRUE((*l)->Listen(nullptr));
  std::string bound = (*l)->Address();
  // Missing credentials get 407, which invites the client to send some; wrong ones get 403.
  EXPECT_EQ(AskProxy(bound, "GET http://a.test/ HTTP/1.1\r\nHost: a.test\r\n\r\n"),
            "HTTP/1.1 407 Proxy Authentication Required");
  // alice:wrong
  EXPECT_EQ(AskProxy(bound,
                     "GET http://a.test/ HTTP/1.1\r\nHost: a.test\r\n"
                     "Proxy-Authorization: Basic YWxpY2U6d3Jvbmc=\r\n\r\n"),
            "HTTP/1.1 403 Forbidden");
  EXPECT_TRUE((*l)->Close());
  WaitClosed(bound);
}

TEST(SocksInbound, ListensOnEveryAddressAndClosesThemAll) {
  auto l = ParseListener(Entry("{name: s, type: socks, listen: 127.0.0.1, port: 0}"));
  ASSERT_TRUE(l) << l.error().Message();
  ASSERT_TRUE((*l)->Listen(nullptr)) << "listen";
  // Port 0 was configured, so the real port is known only from Address after Listen has succeeded.
  std::string bound = (*l)->Address();
  EXPECT_TRUE(bound.starts_with("127.0.0.1:")) << bound;
  EXPECT_NE(bound, "127.0.0.1:0");
  EXPECT_TRUE((*l)->Close());
  WaitClosed(bound);
  // Closing must also forget the bound address, not just stop accepting.
  EXPECT_EQ((*l)->Address(), "");
}

TEST(TunnelInbound, OneListenerPerNetworkAndUnknownNetworksSkipped) {
  // The three networks must give two listeners: "TCP" does not match "tcp" and is skipped without
  // an error.
  auto l = ParseListener(Entry(
      "{name: f, type: tunnel, listen: 127.0.0.1, port: 0, network: [tcp, udp, TCP],"
      " target: '127.0.0.1:9'}"));
  ASSERT_TRUE(l) << l.error().Message();
  ASSERT_TRUE((*l)->Listen(nullptr));
  std::string bound = (*l)->Address();
  auto comma = bound.find(',');
  ASSERT_NE(comma, std::string::npos) << bound;
  EXPECT_TRUE(bound.starts_with("tcp://127.0.0.1:")) << bound;
  // No second comma means no third listener.
  EXPECT_EQ(bound.find(',', comma + 1), std::string::npos) << bound;
  EXPECT_TRUE(bound.substr(comma + 1).starts_with("udp://127.0.0.1:")) << bound;
  EXPECT_TRUE((*l)->Close());
  WaitClosed(bound.substr(6, comma - 6));
}

// Without a dispatcher (as while it is being replaced) a forward closes what
// it accepts instead of handing it on.
TEST(TunnelInbound, ConnectionsWithoutADispatcherAreClosed) {
  auto l = ParseListener(Entry(
      "{name: f2, type: tunnel, listen: 127.0.0.1, port: 0, network: [tcp], target: '127.0.0.1:9'}"));
  ASSERT_TRUE(l) << l.error().Message();
  ASSERT_TRUE((*l)->Listen(nullptr));
  std::string bound = (*l)->Address();
  ASSERT_TRUE(bound.starts_with("tcp://")) << bound;
  std::string addr = bound.substr(6);
  bool ended = lib::runtime::testing::RunOn(
      lib::runtime::testing::SharedRuntime().Next(),
      [](std::string a) -> boost::asio::awaitable<bool> {
        auto ex = co_await boost::asio::this_coro::executor;
        auto dialing = common::net::DialTCP(
            ex, common::net::Address::IP("tcp", lib::netip::MustParseAddrPort(a)));
        auto c = co_await std::move(dialing);
        // A failed dial returns false, so it cannot pass for a connection that was accepted and
        // then closed.
        if (!c) co_return false;
        std::byte b[1];
        auto reading = (*c)->Read(b);
        auto n = co_await std::move(reading);
        (void)(*c)->Close();
        // The client sends nothing and expects nothing, so a read ending without a count shows
        // that the other side dropped the connection.
        co_return !n;
      }(addr));
  EXPECT_TRUE(ended);
  EXPECT_TRUE((*l)->Close());
  WaitClosed(addr);
}

TEST(TProxyInbound, ListenFailsWithoutTransparentSockets) {
  auto l = ParseListener(Entry("{name: t, type: tproxy, listen: 127.0.0.1, port: 0}"));
  ASSERT_TRUE(l) << l.error().Message();
  auto st = (*l)->Listen(nullptr);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "not supported on current platform");
  // Close must still succeed on an inbound whose Listen failed and which therefore has nothing
  // open.
  EXPECT_TRUE((*l)->Close());
}

}  // namespace
}  // namespace tarvok::listener::inbound

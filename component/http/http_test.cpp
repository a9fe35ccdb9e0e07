#include "component/http/http.h"

#include <gtest/gtest.h>

#include "common/net/deadline/pipe.h"
#include "common/net/tcp.h"
#include "component/ca/testing.h"
#include "component/http/testing.h"
#include "lib/runtime/test_util.h"

namespace tarvok::component::http {
namespace {

using lib::runtime::testing::RunOn;
using testing::Reply;
using testing::SeenRequest;
using testing::Server;
using namespace std::chrono_literals;

struct Fetched {
  Error err;
  int code = 0;
  std::string status;
  http::Header header;
  std::string body;
  Error body_err;  // the error that ended the body, when not ErrEOF
};

boost::asio::awaitable<Fetched> FetchIn(Context ctx, std::string url, std::string method,
                                        HeaderMap header, std::vector<Option> opts) {
  Fetched out;
  auto req = HttpRequest(ctx, url, method, std::move(header), std::nullopt, std::move(opts));
  auto resp = co_await std::move(req);
  if (!resp) {
    out.err = resp.error();
    co_return out;
  }
  out.code = (*resp)->StatusCode();
  out.status = (*resp)->Status();
  out.header = (*resp)->Header();
  std::array<std::byte, 7> buf;  // small, so bodies take many reads
  for (;;) {
    auto read = (*resp)->Read(buf);
    auto n = co_await std::move(read);
    if (!n) {
      if (!Is(n.error(), lib::runtime::ErrEOF())) out.body_err = n.error();
      break;
    }
    out.body.append(reinterpret_cast<const char*>(buf.data()), *n);
  }
  (*resp)->Close();
  co_return out;
}

Fetched Fetch(std::string url, HeaderMap header = {}, std::vector<Option> opts = {},
              std::string method = "GET", Context ctx = {}) {
  return RunOn(lib::runtime::Runtime::Default().Next(),
               FetchIn(ctx, std::move(url), std::move(method), std::move(header), std::move(opts)));
}

class HttpRequestTest : public ::testing::Test {
 protected:
  void TearDown() override {
    SetUA("");
    SetInnerDialer(nullptr);
  }
};

TEST(CanonicalHeaderKey, Table) {
  const std::pair<std::string, std::string> cases[] = {
      {"content-type", "Content-Type"},  {"USER-AGENT", "User-Agent"}, {"if-none-match", "If-None-Match"},
      {"x", "X"},                         {"a--b", "A--B"},            {"bad name", "bad name"},
      {"x_y", "X_y"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(detail::CanonicalHeaderKey(in), want) << in;
}

TEST_F(HttpRequestTest, UserAgentAndHeaderRules) {
  Server srv([](const SeenRequest&) { return Reply(200, "OK", {}, "ok"); });
  struct Case {
    HeaderMap header;
    std::string global;
    std::vector<std::string> want_ua;
  };
  const Case cases[] = {
      {{{"User-Agent", {"mine"}}}, "global/1", {"mine"}},
      // Only the exact spelling keeps the caller's value.
      {{{"user-agent", {"low"}}}, "global/1", {"global/1"}},
      {{}, "global/1", {"global/1"}},
      // Nothing configured yet: no User-Agent at all.
      {{}, "", {}},
  };
  for (const auto& c : cases) {
    SetUA(c.global);
    auto f = Fetch(srv.Url("/"), c.header);
    ASSERT_FALSE(f.err) << f.err.Message();
    EXPECT_EQ(srv.Requests().back().header.Values("User-Agent"), c.want_ua);
  }
  auto f = Fetch(srv.Url("/"), {{"x-multi", {"a", "b"}}, {"If-None-Match", {"\"t\""}}});
  ASSERT_FALSE(f.err) << f.err.Message();
  const auto seen = srv.Requests().back();
  EXPECT_EQ(seen.header.Values("X-Multi"), (std::vector<std::string>{"a", "b"}));
  // Sent under the canonical name.
  EXPECT_EQ(seen.header.Fields().front().first, "Host");
  bool canonical = false;
  for (const auto& [k, v] : seen.header.Fields()) canonical |= k == "X-Multi";
  EXPECT_TRUE(canonical);
  EXPECT_EQ(seen.header.Get("If-None-Match"), "\"t\"");
}

TEST_F(HttpRequestTest, RequestLineHostAndBasicAuth) {
  Server srv([](const SeenRequest&) { return Reply(200, "OK", {}, ""); });
  auto url = fmt::format("http://user:p%40ss@127.0.0.1:{}/a/b?x=1&y=%20#frag", srv.Port());
  auto f = Fetch(url, {}, {}, "get");
  ASSERT_FALSE(f.err) << f.err.Message();
  const auto seen = srv.Requests().back();
  EXPECT_EQ(seen.method, "GET");
  EXPECT_EQ(seen.target, "/a/b?x=1&y=%20");
  EXPECT_EQ(seen.header.Get("Host"), fmt::format("127.0.0.1:{}", srv.Port()));
  EXPECT_EQ(seen.header.Get("Authorization"), "Basic dXNlcjpwQHNz");  // user:p@ss

  Fetch(fmt::format("http://alone@127.0.0.1:{}", srv.Port()));
  EXPECT_EQ(srv.Requests().back().header.Get("Authorization"), "Basic YWxvbmU6");  // alone:
  EXPECT_EQ(srv.Requests().back().target, "/");
}

TEST_F(HttpRequestTest, BodiesOfEveryFraming) {
  struct Case {
    std::string raw;
    std::string want_body;
    bool cut;
  };
  const Case cases[] = {
      {Reply(200, "OK", {}, "content-length body"), "content-length body", false},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n7\r\n, world\r\n0\r\n\r\n",
       "hello, world", false},
      {"HTTP/1.1 200 OK\r\nConnection: close\r\n\r\nuntil the end", "until the end", false},
      {"HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nshort", "short", true},
      {"HTTP/1.1 304 Not Modified\r\nETag: \"x\"\r\n\r\n", "", false},
  };
  for (const auto& c : cases) {
    Server srv([raw = c.raw](const SeenRequest&) { return raw; });
    auto f = Fetch(srv.Url("/"));
    ASSERT_FALSE(f.err) << f.err.Message();
    EXPECT_EQ(f.body, c.want_body);
    if (c.cut) {
      EXPECT_TRUE(Is(f.body_err, lib::runtime::ErrUnexpectedEOF())) << f.body_err.Message();
    } else {
      EXPECT_FALSE(f.body_err) << f.body_err.Message();
    }
  }
}

TEST_F(HttpRequestTest, AnyStatusIsAResponse) {
  Server srv([](const SeenRequest&) {
    return Reply(404, "Not Found", {{"ETag", "\"v\""}}, "missing");
  });
  auto f = Fetch(srv.Url("/x"));
  ASSERT_FALSE(f.err) << f.err.Message();
  EXPECT_EQ(f.code, 404);
  EXPECT_EQ(f.status, "404 Not Found");
  EXPECT_EQ(f.header.Get("etag"), "\"v\"");
  EXPECT_EQ(f.body, "missing");
}

TEST_F(HttpRequestTest, FollowsRedirectsAndKeepsCredentialsToTheirHost) {
  Server other([](const SeenRequest&) { return Reply(200, "OK", {}, "elsewhere"); });
  Server srv([&](const SeenRequest& r) {
    if (r.target == "/start") return Reply(302, "Found", {{"Location", "/next?q=1"}}, "");
    if (r.target == "/next?q=1") return Reply(301, "Moved", {{"Location", other.Url("/end")}}, "");
    return Reply(500, "Internal Server Error", {}, "");
  });
  auto url = fmt::format("http://u:pw@127.0.0.1:{}/start", srv.Port());
  auto f = Fetch(url, {{"x-token", {"secret"}}, {"Cookie", {"session=1"}}, {"User-Agent", {"mine"}}});
  ASSERT_FALSE(f.err) << f.err.Message();
  EXPECT_EQ(f.body, "elsewhere");
  auto seen = srv.Requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_FALSE(seen[1].header.Get("Authorization").empty());
  EXPECT_EQ(seen[1].header.Get("X-Token"), "secret");
  EXPECT_EQ(seen[1].header.Get("Cookie"), "session=1");
  ASSERT_EQ(other.Requests().size(), 1u);
  // Another host gets none of the credentials or the caller's headers.
  for (const char* name : {"Authorization", "Cookie", "X-Token"}) {
    EXPECT_FALSE(other.Requests()[0].header.Has(name)) << name;
  }
  EXPECT_EQ(other.Requests()[0].header.Get("User-Agent"), "mine");

  Server loop([](const SeenRequest&) { return Reply(302, "Found", {{"Location", "/again"}}, ""); });
  auto l = Fetch(loop.Url("/"));
  ASSERT_TRUE(l.err);
  EXPECT_NE(l.err.Message().find("stopped after 10 redirects"), std::string::npos) << l.err.Message();
  EXPECT_EQ(loop.Requests().size(), 10u);
}

TEST_F(HttpRequestTest, ContextDeadlineEndsASilentServer) {
  // Connections are accepted by the kernel and never answered.
  auto silent = *common::net::ListenTCP(lib::runtime::Runtime::Default().Next(),
                                        common::net::Address::IP("tcp", "127.0.0.1", 0));
  auto [ctx, cancel] = lib::runtime::WithTimeout({}, 200ms);
  auto f = Fetch(fmt::format("http://127.0.0.1:{}/", silent->Addr().Port()), {}, {}, "GET", ctx);
  cancel();
  ASSERT_TRUE(f.err);
  EXPECT_TRUE(Is(f.err, lib::runtime::ErrDeadlineExceeded())) << f.err.Message();
  (void)silent->Close();
}

TEST_F(HttpRequestTest, RefusesBadInputAndHidesPasswords) {
  auto bad_scheme = Fetch("ftp://127.0.0.1/x");
  EXPECT_EQ(bad_scheme.err.Message(), "Get \"ftp://127.0.0.1/x\": unsupported protocol scheme \"ftp\"");
  auto no_host = Fetch("http:///x");
  EXPECT_TRUE(no_host.err);
  auto injected = Fetch("http://127.0.0.1:1/", {{"X-A", {"v\r\nInjected: 1"}}});
  EXPECT_EQ(injected.err.Message(), "net/http: invalid header field value for \"X-A\"");
  auto bad_name = Fetch("http://127.0.0.1:1/", {{"Bad Name", {"v"}}});
  EXPECT_TRUE(bad_name.err);

  // Nothing listens on port 1.
  auto refused = Fetch("http://user:secret@127.0.0.1:1/path");
  ASSERT_TRUE(refused.err);
  EXPECT_EQ(refused.err.Message().find("secret"), std::string::npos) << refused.err.Message();
  EXPECT_NE(refused.err.Message().find("Get \"http://user:xxxxx@127.0.0.1:1/path\": "),
            std::string::npos)
      << refused.err.Message();
}

ca::Option PinnedTo(const ca::testing::TestCert& cert) {
  ca::Option o;
  o.Fingerprint = ca::CalculateFingerprint(cert.DER());
  return o;
}

TEST_F(HttpRequestTest, HttpsWithTheEngineRoots) {
  namespace cat = ca::testing;
  cat::CertOptions root_opts;
  root_opts.common_name = "test root";
  root_opts.is_ca = true;
  auto root = cat::MakeCert(root_opts);
  cat::CertOptions leaf_opts;
  leaf_opts.common_name = "server";
  leaf_opts.ip_addresses = {"127.0.0.1"};
  auto leaf = cat::MakeCert(leaf_opts, &root);
  auto server_cfg = std::make_shared<ca::Config>();
  server_cfg->certificates = {*ca::X509KeyPair(leaf.pem, leaf.key_pem)};
  Server srv([](const SeenRequest&) { return Reply(200, "OK", {}, "secret"); }, server_cfg);

  // Not yet trusted.
  auto refused = Fetch(srv.Url("/"));
  ASSERT_TRUE(refused.err);

  ASSERT_TRUE(ca::AddCertificate(root.pem));
  auto f = Fetch(srv.Url("/"));
  ca::ResetCertificate();
  ASSERT_FALSE(f.err) << f.err.Message();
  EXPECT_EQ(f.body, "secret");

  // A pin instead of the roots.
  auto pinned = Fetch(srv.Url("/"), {},
                      {WithCAOption(PinnedTo(leaf))});
  EXPECT_FALSE(pinned.err) << pinned.err.Message();
}

boost::asio::awaitable<void> AnswerOnPipe(std::shared_ptr<common::net::Conn> c) {
  std::string head;
  std::array<std::byte, 1024> buf;
  while (head.find("\r\n\r\n") == std::string::npos) {
    auto read = c->Read(buf);
    auto r = co_await std::move(read);
    if (!r) co_return;
    head.append(reinterpret_cast<const char*>(buf.data()), *r);
  }
  std::string resp = Reply(200, "OK", {}, "through the engine");
  auto write = c->Write(std::as_bytes(std::span(resp.data(), resp.size())));
  (void)co_await std::move(write);
  (void)c->Close();
}

TEST_F(HttpRequestTest, InnerConnectionsFirstDirectWhenRefused) {
  Server srv([](const SeenRequest&) { return Reply(200, "OK", {}, "direct"); });
  std::mutex mu;
  std::vector<std::pair<std::string, std::string>> asked;
  SetInnerDialer([&](std::string_view address, std::string_view proxy)
                     -> lib::runtime::Result<std::shared_ptr<common::net::Conn>> {
    std::lock_guard lock(mu);
    asked.emplace_back(address, proxy);
    return lib::runtime::Fail("tunnel uninitialized");
  });
  auto f = Fetch(srv.Url("/"), {}, {WithSpecialProxy("Proxy A")});
  ASSERT_FALSE(f.err) << f.err.Message();
  EXPECT_EQ(f.body, "direct");
  {
    std::lock_guard lock(mu);
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0].first, fmt::format("127.0.0.1:{}", srv.Port()));
    EXPECT_EQ(asked[0].second, "Proxy A");
  }

  SetInnerDialer([](std::string_view, std::string_view)
                     -> lib::runtime::Result<std::shared_ptr<common::net::Conn>> {
    auto ex = lib::runtime::Runtime::Default().Next();
    auto [a, b] = common::net::deadline::Pipe(ex);
    lib::runtime::Spawn(ex, AnswerOnPipe(b));
    return a;
  });
  auto inner = Fetch(srv.Url("/"));
  ASSERT_FALSE(inner.err) << inner.err.Message();
  EXPECT_EQ(inner.body, "through the engine");
  EXPECT_EQ(srv.Requests().size(), 1u);  // the server saw only the direct request
}

}  // namespace
}  // namespace tarvok::component::http

// Headless chromium against our HTTP/3 server on 127.0.0.1: QUIC forced
// for the origin (no TCP listener exists, so a page can only come over
// HTTP/3), the throwaway certificate pinned by its key. A page that pulls a
// script over the same connection, one that pulls more scripts than the
// streams we allow at once (so the limit has to grow while chromium
// announces priorities for requests ahead of them), and one big enough to
// take many round trips of chromium's acknowledgements and flow-control
// updates.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <mutex>

#include "common/net/testing.h"
#include "common/quic/http3.h"
#include "common/quic/peer_testing.h"
#include "common/quic/transport.h"

namespace tarvok::common::quic {
namespace {

namespace asio = boost::asio;
using net::testing::Worker;
using q::testing::TestCert;
using testing::ChromiumFetch;
using testing::ServerConfig;

const std::string kBigText(300000, 'x');
constexpr int kScripts = 150;

std::string ManyScripts() {
  std::string page = "<html><body>";
  for (int i = 0; i < kScripts; ++i) page += "<script src=\"/n/" + std::to_string(i) + ".js\"></script>";
  return page + "<script>document.body.insertAdjacentHTML('beforeend', '<p id=count>' + window.n + '</p>');</script>" +
         "</body></html>";
}

std::vector<uint8_t> Bytes(std::string_view s) { return {s.begin(), s.end()}; }

// The pages, and the paths chromium asked for.
struct Site {
  std::mutex mu;
  std::vector<std::string> seen;

  H3Message Answer(const H3Message& req) {
    std::string path;
    for (const auto& h : req.headers) {
      if (h.name == ":path") path = h.value;
    }
    {
      std::lock_guard lock(mu);
      seen.push_back(path);
    }
    const lib::http3::Headers html = {{":status", "200"}, {"content-type", "text/html; charset=utf-8"}};
    if (path == "/") {
      return {html, Bytes("<html><body><p id=page>over http3</p><script src=\"/s.js\"></script></body></html>")};
    }
    if (path == "/s.js") {
      return {{{":status", "200"}, {"content-type", "text/javascript"}},
              Bytes("document.body.insertAdjacentHTML('beforeend', '<p id=script>script ran</p>');")};
    }
    if (path == "/big") return {html, Bytes("<html><body><p id=big>" + kBigText + "</p></body></html>")};
    if (path == "/many") return {html, Bytes(ManyScripts())};
    if (path.starts_with("/n/")) {
      return {{{":status", "200"}, {"content-type", "text/javascript"}}, Bytes("window.n = (window.n || 0) + 1;")};
    }
    return {{{":status", "404"}}, {}};
  }

  bool Saw(const std::string& path) {
    std::lock_guard lock(mu);
    return std::find(seen.begin(), seen.end(), path) != seen.end();
  }
};

asio::awaitable<void> ServeAll(std::shared_ptr<Listener> ln, std::shared_ptr<Site> site) {
  for (;;) {
    auto accept = ln->Accept();
    auto c = co_await std::move(accept);
    if (!c) co_return;
    auto serve = ServeH3(*c, [site](const H3Message& req) { return site->Answer(req); });
    asio::co_spawn((*c)->Executor(), std::move(serve), asio::detached);
  }
}

TEST(ChromiumPeer, FetchesPagesOverHTTP3) {
  if (!testing::HaveChromium()) GTEST_SKIP() << "chromium is not installed";
  struct Case {
    const char* path;
    std::vector<std::string> in_page;
    std::vector<std::string> requests;  // paths our server must have answered
  } cases[] = {
      {"/", {"<p id=\"page\">over http3</p>", "<p id=\"script\">script ran</p>"}, {"/", "/s.js"}},
      {"/many", {"<p id=\"count\">" + std::to_string(kScripts) + "</p>"}, {"/many", "/n/0.js", "/n/149.js"}},
      {"/big", {"<p id=\"big\">" + kBigText + "</p>"}, {"/big"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    Worker w;
    TestCert cert;
    auto cfg = ServerConfig(cert);
    ASSERT_TRUE(cfg);
    auto t = Transport::Make(net::ListenUDP(w.ex(), net::Address::IP("udp", "127.0.0.1", 0)).value());
    auto ln = t->Listen(cfg).value();
    auto site = std::make_shared<Site>();
    asio::co_spawn(w.ex(), ServeAll(ln, site), asio::detached);
    const auto page = ChromiumFetch(cert.cert, ln->Addr().AddrPort().Port(), c.path);
    for (const auto& want : c.in_page) {
      EXPECT_NE(page.dom.find(want), std::string::npos) << want.substr(0, 40) << "\n" << page.log;
    }
    for (const auto& want : c.requests) EXPECT_TRUE(site->Saw(want)) << want;
    (void)ln->Close();
    (void)t->Close();
    for (int i = 0; i < 200 && t->ConnectionCount() > 0; ++i) usleep(10000);
    usleep(50000);
  }
}

}  // namespace
}  // namespace tarvok::common::quic

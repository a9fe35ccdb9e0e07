#include "hub/route/http1.h"

#include <atomic>
#include <mutex>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "common/net/testing.h"
#include "lib/runtime/runtime.h"

namespace tarvok::hub::route {
namespace {

namespace asio = boost::asio;
namespace net = common::net;
namespace tls = component::tls;
using namespace std::chrono_literals;
using net::testing::Await;
using net::testing::Bytes;

// Answers 400 on /bad, else 200 with the body's size; remembers the
// targets it was given.
struct Served {
  std::mutex mu;
  std::vector<std::string> targets;
  std::vector<std::string> Targets() {
    std::lock_guard l(mu);
    return targets;
  }
};

tls::Handler Counting(std::shared_ptr<Served> served) {
  return [served](std::shared_ptr<tls::ResponseWriter> w,
                  std::shared_ptr<tls::Request> r) -> asio::awaitable<void> {
    {
      std::lock_guard l(served->mu);
      served->targets.push_back(r->target);
    }
    size_t size = 0;
    std::array<std::byte, 4096> buf;
    for (;;) {
      auto reading = r->body->Read(buf);
      auto n = co_await std::move(reading);
      if (!n) break;
      size += *n;
    }
    if (r->target == "/bad") w->WriteHeader(400);
    std::string text = "size " + std::to_string(size);
    auto writing = w->Write(Bytes(text));
    (void)co_await std::move(writing);
  };
}

Http1Limits Short() {
  Http1Limits l;
  l.body_limit = 1000;
  l.small_body_limit = 100;
  l.trusted = [](const tls::Request& head) {
    for (const auto& [k, v] : head.header) {
      if (k == "X-Key" && v == "yes") return true;
    }
    return false;
  };
  l.header_timeout = 500ms;
  l.request_timeout = 900ms;
  l.idle_timeout = 600ms;
  return l;
}

class Http1Test : public ::testing::Test {
 protected:
  // Serves one connection with limits; sends the parts with pause between
  // them and reads until the server closes. Fails the test when the server
  // keeps the connection past the bound.
  std::string Exchange(std::vector<std::string> parts, Http1Limits limits = Short(),
                       std::chrono::milliseconds pause = 0ms) {
    auto pair = net::testing::TcpPair(client_.ex(), server_.ex());
    asio::co_spawn(server_.ex(), ServeHttp1(pair.server, Counting(served_), std::move(limits)),
                   asio::detached);
    for (const auto& p : parts) {
      // Late parts may meet a connection the server has closed already.
      (void)Await(client_.ex(), pair.client->Write(Bytes(p)));
      if (pause.count() > 0) std::this_thread::sleep_for(pause);
    }
    (void)pair.client->SetReadDeadline(net::DeadlineClock::now() + 10s);
    auto all = Await(client_.ex(), net::testing::ReadAll(pair.client));
    EXPECT_FALSE(all.err.Timeout()) << "the server kept the connection open";
    (void)pair.client->Close();
    return all.data;
  }

  net::testing::Worker client_;
  net::testing::Worker server_;
  std::shared_ptr<Served> served_ = std::make_shared<Served>();
};

std::string Post(std::string_view target, size_t size, std::string_view extra = "") {
  return fmt::format(
             "POST {} HTTP/1.1\r\nHost: x\r\nConnection: close\r\n{}Content-Length: {}\r\n\r\n",
             target, extra, size) +
         std::string(size, 'b');
}

// What a request may send is decided by its head: a request that is not
// trusted by it gets the small limit, and is refused before its body is
// read.
TEST_F(Http1Test, BodiesAreBoundedByWhatTheHeadShows) {
  struct Case {
    const char* name;
    std::string request;
    std::string status;
  } cases[] = {
      {"untrusted, at the small limit", Post("/a", 100), "200"},
      {"untrusted, past the small limit", Post("/a", 101), "413"},
      {"trusted, at the limit", Post("/a", 1000, "X-Key: yes\r\n"), "200"},
      {"trusted, past the limit", Post("/a", 1001, "X-Key: yes\r\n"), "413"},
      {"untrusted, chunked past the small limit",
       "POST /a HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n80\r\n" +
           std::string(128, 'c') + "\r\n0\r\n\r\n",
       "413"},
      {"head past its limit",
       "GET / HTTP/1.1\r\nHost: x\r\nX-Pad: " + std::string(17 * 1024, 'p') + "\r\n\r\n", "431"},
  };
  for (const auto& c : cases) {
    std::string got = Exchange({c.request});
    EXPECT_TRUE(got.starts_with("HTTP/1.1 " + c.status)) << c.name << ": " << got;
  }
  // The refusal comes at once, while the body is still to come.
  Http1Limits limits = Short();
  limits.request_timeout = 30s;
  std::string head_only = "PUT /configs HTTP/1.1\r\nHost: x\r\nContent-Length: 8388608\r\n\r\n";
  EXPECT_TRUE(Exchange({head_only}, limits).starts_with("HTTP/1.1 413")) << "8 MB announced";
}

// A request whose Transfer-Encoding does not end in chunked has no length
// to trust; one answered 400 may have left bytes behind. Either way the
// connection ends, and what followed is never read as a request.
TEST_F(Http1Test, MalformedFramingOrA400EndsTheConnection) {
  const std::string smuggled = "GET /smuggled HTTP/1.1\r\nHost: x\r\n\r\n";
  struct Case {
    const char* name;
    std::string request;
    std::vector<std::string> served;
  } cases[] = {
      {"xchunked",
       "POST /a HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: xchunked\r\n\r\n" + smuggled,
       {}},
      {"chunked then gzip",
       "POST /a HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked, gzip\r\n\r\n" + smuggled,
       {}},
      {"handler's 400", "GET /bad HTTP/1.1\r\nHost: x\r\n\r\n" + smuggled, {"/bad"}},
  };
  for (const auto& c : cases) {
    served_ = std::make_shared<Served>();
    std::string got = Exchange({c.request});
    EXPECT_TRUE(got.starts_with("HTTP/1.1 400")) << c.name << ": " << got;
    EXPECT_NE(got.find("Connection: close"), std::string::npos) << c.name << ": " << got;
    EXPECT_EQ(got.find("HTTP/1.1", 1), std::string::npos) << c.name << ": one reply only: " << got;
    EXPECT_EQ(served_->Targets(), c.served) << c.name;
  }
  // A good request is kept alive and the next one served.
  served_ = std::make_shared<Served>();
  std::string two =
      Exchange({"GET /one HTTP/1.1\r\nHost: x\r\n\r\nGET /two HTTP/1.1\r\nHost: x\r\nConnection: "
                "close\r\n\r\n"});
  EXPECT_EQ(served_->Targets(), (std::vector<std::string>{"/one", "/two"})) << two;
}

// Silent, stalled and idle connections are closed without an answer; a
// request that comes in slowly but within its time is served.
TEST_F(Http1Test, StalledRequestsAndIdleConnectionsAreClosed) {
  struct Case {
    const char* name;
    std::vector<std::string> parts;
    std::chrono::milliseconds pause;
    std::string reply;  // the start of what comes back
  } cases[] = {
      {"nothing sent", {}, 0ms, ""},
      {"head never finished", {"GET / HTTP/1.1\r\nHost: x\r\n"}, 0ms, ""},
      {"head dripped past its time",
       {"GET / HTTP/1.1\r\n", "Host: x\r\n", "X-A: 1\r\n", "\r\n"},
       200ms,
       ""},
      {"body never finished",
       {"POST /a HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\nabc"},
       0ms,
       ""},
      {"idle after a reply", {"GET /one HTTP/1.1\r\nHost: x\r\n\r\n"}, 0ms, "HTTP/1.1 200"},
      {"slow but in time",
       {"GET /a HTTP/1.1\r\n", "Host: x\r\nConnection: close\r\n\r\n"},
       100ms,
       "HTTP/1.1 200"},
  };
  for (const auto& c : cases) {
    served_ = std::make_shared<Served>();
    std::string got = Exchange(c.parts, Short(), c.pause);
    EXPECT_TRUE(got.starts_with(c.reply)) << c.name << ": " << got;
    if (c.reply.empty()) {
      EXPECT_EQ(got, "") << c.name;
      EXPECT_TRUE(served_->Targets().empty()) << c.name;
    }
    EXPECT_EQ(got.find("HTTP/1.1", 1), std::string::npos) << c.name << ": " << got;
  }
}

}  // namespace
}  // namespace tarvok::hub::route

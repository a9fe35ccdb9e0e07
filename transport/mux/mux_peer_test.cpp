// The raw frame codecs against the reference smux (versions 1 and 2) and
// yamux libraries: an echo peer built at test time with Debian's Go
// toolchain, offline, serves our client and drives our server on 127.0.0.1.
// nghttp (nghttp2-client) checks the HTTP/2 framing of our h2mux server.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_future.hpp>

#include "common/net/tcp.h"
#include "common/net/testing.h"
#include "common/testutil/peer.h"
#include "lib/mux/h2mux/h2mux.h"
#include "lib/mux/smux/smux.h"
#include "lib/mux/yamux/yamux.h"
#include "transport/mux/pump.h"
#include "transport/mux/streams.h"
#include "transport/mux/testing.h"

namespace tarvok::transport::mux {
namespace {

namespace asio = boost::asio;
namespace testutil = common::testutil;
using common::net::testing::Await;
using common::net::testing::Worker;

struct Flavor {
  const char* proto;
  int version;
};

std::string Name(const ::testing::TestParamInfo<Flavor>& info) {
  return std::string(info.param.proto) + "_v" + std::to_string(info.param.version);
}

std::unique_ptr<lib::mux::Session> Codec(const Flavor& f, bool client) {
  if (std::string_view(f.proto) == "smux") {
    return lib::mux::smux::NewSession({.version = uint8_t(client ? f.version : 0), .client = client});
  }
  return lib::mux::yamux::NewSession({.client = client});
}

// Builds the Go peer once per run; empty when the toolchain or the
// libraries are missing.
const std::string& PeerBinary() {
  const auto& built =
      testutil::BuildGoPeer("muxpeer", std::string(TARVOK_SOURCE_DIR) + "/transport/mux/testdata/muxpeer.go");
  if (!built.error.empty()) ADD_FAILURE() << built.error;
  return built.path;
}

class GoPeer : public ::testing::TestWithParam<Flavor> {
 protected:
  void SetUp() override {
    if (PeerBinary().empty()) GTEST_SKIP() << "no Go toolchain with smux and yamux";
  }
};

asio::awaitable<std::string> EchoOne(std::shared_ptr<Pump> p, int i) {
  auto opened = p->Open();
  if (!opened) co_return opened.error().Message();
  std::shared_ptr<Conn> s = *opened;
  const std::string payload = testing::RandomBytes(1 + (size_t(i) * 7919) % 200000, uint32_t(i));
  auto writing = s->Write(std::as_bytes(std::span(payload)));
  auto wrote = co_await std::move(writing);
  if (!wrote) co_return "write: " + wrote.error().Message();
  std::string got(payload.size(), '\0');
  auto reading = ReadFull(*s, std::span(reinterpret_cast<uint8_t*>(got.data()), got.size()));
  auto st = co_await std::move(reading);
  (void)s->Close();
  if (!st) co_return "read: " + st.error().Message();
  co_return got == payload ? "" : "stream " + std::to_string(i) + " differs";
}

asio::awaitable<std::string> EchoStreams(std::shared_ptr<Pump> pump, int streams) {
  std::vector<std::future<std::string>> results;
  auto ex = pump->Underlying()->Executor();
  for (int i = 0; i < streams; ++i) results.push_back(asio::co_spawn(ex, EchoOne(pump, i), asio::use_future));
  std::string errors;
  for (auto& r : results) {
    // The futures complete on the pump's worker; wait without blocking it.
    while (r.wait_for(std::chrono::milliseconds(0)) != std::future_status::ready) {
      auto pause = lib::runtime::Sleep(std::chrono::milliseconds(5));
      (void)co_await std::move(pause);
    }
    errors += r.get();
  }
  co_return errors;
}

TEST_P(GoPeer, OurClientAgainstTheirServer) {
  const uint16_t port = testutil::FreeTCPPort();
  testutil::TempDir dir("muxpeer-run");
  testutil::PeerProcess peer({PeerBinary(), "server", GetParam().proto,
                              std::to_string(GetParam().version), std::to_string(port)},
                             dir.File("peer.log"));
  ASSERT_TRUE(peer.WaitForTCPPort(port)) << peer.Log();
  Worker w;
  auto conn = Await(w.ex(), common::net::DialTCP(w.ex(), Address::IP("tcp", "127.0.0.1", port)));
  ASSERT_TRUE(conn);
  auto pump = Pump::Start(*conn, Codec(GetParam(), true), {});
  EXPECT_EQ(Await(w.ex(), EchoStreams(pump, 32)), "");
  pump->Close();
  Await(w.ex(), pump->Wait());
}

// Our server side: echo every stream until its end, then close.
asio::awaitable<void> EchoStream(std::shared_ptr<Conn> s) {
  std::vector<std::byte> buf(32 * 1024);
  for (;;) {
    auto reading = s->Read(buf);
    auto n = co_await std::move(reading);
    if (!n) break;
    auto writing = s->Write(std::span(buf).first(*n));
    auto w = co_await std::move(writing);
    if (!w) break;
  }
  (void)s->Close();
}

asio::awaitable<void> ServeRaw(std::shared_ptr<common::net::Listener> ln, Flavor f) {
  auto accepting = ln->Accept();
  auto conn = co_await std::move(accepting);
  if (!conn) co_return;
  auto pump = Pump::Start(*conn, Codec(f, false), {});
  for (;;) {
    auto next = pump->Accept();
    auto s = co_await std::move(next);
    if (!s) break;
    asio::co_spawn((*s)->Executor(), EchoStream(*s), asio::detached);
  }
}

TEST_P(GoPeer, TheirClientAgainstOurServer) {
  Worker w;
  auto ln = *common::net::ListenTCP(w.ex(), Address::IP("tcp", "127.0.0.1", 0));
  asio::co_spawn(w.ex(), ServeRaw(ln, GetParam()), asio::detached);
  auto r = testutil::RunCommand({PeerBinary(), "client", GetParam().proto,
                                 std::to_string(GetParam().version),
                                 std::to_string(ln->Addr().Port()), "32"},
                                std::chrono::seconds(60));
  EXPECT_EQ(r.exit_code, 0) << r.output;
  EXPECT_EQ(r.output, "ok\n");
  (void)ln->Close();
  // The peer closed its connection: our session ends on its own.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
}

// Serves every connection accepted with the raw h2mux server codec, each
// stream echoed; the sessions are kept in `sessions` (touched on the
// listener's worker only).
using Sessions = std::vector<std::shared_ptr<Pump>>;
asio::awaitable<void> ServeH2Mux(std::shared_ptr<common::net::Listener> ln,
                                 std::shared_ptr<Sessions> sessions) {
  for (;;) {
    auto accepting = ln->Accept();
    auto conn = co_await std::move(accepting);
    if (!conn) co_return;
    auto codec = lib::mux::h2mux::NewSession({.client = false});
    if (!codec) co_return;
    auto pump = Pump::Start(*conn, std::move(*codec), {});
    sessions->push_back(pump);
    asio::co_spawn(
        (*conn)->Executor(),
        [](std::shared_ptr<Pump> p) -> asio::awaitable<void> {
          for (;;) {
            auto next = p->Accept();
            auto s = co_await std::move(next);
            if (!s) co_return;
            asio::co_spawn((*s)->Executor(), EchoStream(*s), asio::detached);
          }
        }(pump),
        asio::detached);
  }
}

// An independent HTTP/2 client speaks to the h2mux server with prior
// knowledge: bodies larger than the initial window come back whole over
// concurrent streams, so window updates, the 200 answer and the stream
// ends are framed as HTTP/2 wants them.
TEST(NghttpPeer, ChecksTheH2muxServer) {
  if (testutil::FindProgram("nghttp").empty()) GTEST_SKIP() << "nghttp2-client is not installed";
  Worker w;
  auto ln = *common::net::ListenTCP(w.ex(), Address::IP("tcp", "127.0.0.1", 0));
  auto sessions = std::make_shared<Sessions>();
  asio::co_spawn(w.ex(), ServeH2Mux(ln, sessions), asio::detached);
  testutil::TempDir dir("nghttp-h2mux");
  const std::string body = testing::RandomBytes(300000, 7);
  std::string printable;
  for (char c : body) printable += char('a' + uint8_t(c) % 26);
  auto data = dir.Write("body", printable);
  const std::string base = "http://127.0.0.1:" + std::to_string(ln->Addr().Port());
  auto r = testutil::RunCommand({"nghttp", "-d", data.string(), base + "/one"}, std::chrono::seconds(30));
  EXPECT_EQ(r.exit_code, 0) << r.output.substr(0, 2000);
  EXPECT_EQ(r.output.size(), printable.size());
  EXPECT_TRUE(r.output == printable) << "the echo differs";
  // Three streams at once, with the frames shown.
  auto v = testutil::RunCommand({"nghttp", "-v", "-d", data.string(), base + "/a", base + "/b", base + "/c"},
                                std::chrono::seconds(30));
  EXPECT_EQ(v.exit_code, 0) << v.output.substr(0, 4000);
  size_t answers = 0;
  for (size_t at = v.output.find(":status: 200"); at != std::string::npos;
       at = v.output.find(":status: 200", at + 1)) {
    ++answers;
  }
  EXPECT_EQ(answers, 3u) << v.output.substr(0, 4000);
  EXPECT_NE(v.output.find("recv WINDOW_UPDATE"), std::string::npos);
  EXPECT_EQ(v.output.find("recv RST_STREAM"), std::string::npos) << v.output.substr(0, 4000);
  EXPECT_EQ(v.output.find("recv GOAWAY"), std::string::npos) << v.output.substr(0, 4000);
  (void)ln->Close();
  // nghttp has closed both connections: each session ends by itself.
  auto ended = asio::co_spawn(
      w.ex(),
      [](std::shared_ptr<Sessions> all) -> asio::awaitable<size_t> {
        for (auto& p : *all) {
          auto end = p->Wait();
          co_await std::move(end);
        }
        co_return all->size();
      }(sessions),
      asio::use_future);
  if (ended.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
    ADD_FAILURE() << "a session outlived its connection";
    asio::post(w.ex(), [sessions] {
      for (auto& p : *sessions) p->Close();
    });
    ended.wait();
  }
  EXPECT_EQ(ended.get(), 2u);
}

INSTANTIATE_TEST_SUITE_P(Libraries, GoPeer,
                         ::testing::Values(Flavor{"smux", 1}, Flavor{"smux", 2}, Flavor{"yamux", 0}),
                         Name);

}  // namespace
}  // namespace tarvok::transport::mux

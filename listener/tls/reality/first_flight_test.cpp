// The reading of a REALITY server's first flight over a hello recorded
// from our own REALITY client: every split the network may make (and the
// hello cut into several records), every cut, and bytes that are no hello.
#include <gtest/gtest.h>

#include "common/net/testing.h"
#include "component/tls/fingerprint.h"
#include "component/tls/reality.h"
#include "lib/runtime/test_util.h"
#include "listener/tls/reality/handshake.h"
#include "listener/tls/reality/reality_testing.h"

namespace tarvok::listener::tls::reality::detail {
namespace {

namespace net = common::net;
using net::testing::ScriptConn;
using reality::testing::Key;
using reality::testing::kServerName;

// A script on a worker of its own: the client's handshake starts tasks on
// the connection's executor.
class WorkerScript final : public ScriptConn {
 public:
  using ScriptConn::ScriptConn;
  boost::asio::any_io_executor Executor() const override { return ex_; }

 private:
  boost::asio::any_io_executor ex_ = lib::runtime::testing::SharedRuntime().Next();
};

// Our client's hello: what it writes before the server's answer, which
// never comes (the script ends).
std::string RecordedHello() {
  auto wire = std::make_shared<WorkerScript>(std::vector<std::string>{});
  auto cfg = std::make_shared<lib::tls::Config>();
  cfg->server_name = kServerName;
  component::tls::RealityConfig rc;
  rc.PublicKey = Key().pub;
  rc.ShortID = {0xab, 0xcd};
  auto handshake = component::tls::GetRealityConn(lib::runtime::Context::Background(), wire,
                                                  component::tls::HelloChromeAuto(), cfg, rc);
  (void)lib::runtime::testing::RunOn(wire->Executor(), std::move(handshake));
  return wire->written;
}

Settings ServerSettings() {
  Config cfg;
  cfg.Dest = "127.0.0.1:9";
  cfg.PrivateKey = reality::testing::KeyText(Key());
  cfg.ServerNames = std::vector<std::string>{kServerName};
  cfg.ShortID = std::vector<std::string>{"abcd"};
  auto built = Build(cfg, nullptr);
  EXPECT_TRUE(built) << built.error().Message();
  return (*built)->settings();
}

// The records of wire with their payloads cut into pieces of at most n.
std::string Refragment(const std::string& wire, size_t n) {
  std::string payload, out;
  for (size_t at = 0; at + 5 <= wire.size();) {
    size_t len = size_t(uint8_t(wire[at + 3])) << 8 | uint8_t(wire[at + 4]);
    payload += wire.substr(at + 5, len);
    at += 5 + len;
  }
  for (size_t at = 0; at < payload.size(); at += n) {
    std::string piece = payload.substr(at, n);
    out += std::string{char(22), char(3), char(1), char(piece.size() >> 8), char(piece.size() & 0xff)} + piece;
  }
  return out;
}

std::span<const uint8_t> U(const std::string& s) {
  return std::span(reinterpret_cast<const uint8_t*>(s.data()), s.size());
}

TEST(RealityFirstFlight, EverySplitGivesTheHelloThatAuthenticates) {
  const std::string recorded = RecordedHello();
  ASSERT_GT(recorded.size(), 5u);
  const Settings settings = ServerSettings();
  for (const std::string& wire : {recorded, Refragment(recorded, 200)}) {
    for (const auto& pieces : net::testing::Splits(wire)) {
      SCOPED_TRACE(std::to_string(wire.size()) + " bytes, " + std::to_string(pieces.size()) + " pieces");
      FirstFlightCodec codec;
      for (const std::string& piece : pieces) {
        if (codec.Finished()) break;
        net::FeedCodec(codec, U(piece));
      }
      ASSERT_TRUE(codec.Finished());
      ASSERT_TRUE(codec.Outcome()) << codec.Outcome().error().Message();
      FirstFlight f = codec.Take();
      EXPECT_EQ(std::string(f.wire.begin(), f.wire.end()), wire);
      ASSERT_FALSE(f.hello.empty());
      EXPECT_TRUE(Authenticate(settings, f.hello, std::chrono::system_clock::now()));
    }
  }
  // Bytes that came in the same read after the hello, whatever they are,
  // are kept for the handshake and do not hide the hello.
  FirstFlightCodec codec;
  const std::string with_tail = recorded + "\x17\x03\x03junk";
  EXPECT_EQ(net::FeedCodec(codec, U(with_tail)), with_tail.size());
  ASSERT_TRUE(codec.Finished() && codec.Outcome());
  FirstFlight f = codec.Take();
  EXPECT_EQ(f.wire.size(), with_tail.size());
  EXPECT_TRUE(Authenticate(settings, f.hello, std::chrono::system_clock::now()));
}

// Bytes that cannot begin a hello end the reading at once, kept whole for
// the relay to Dest; an oversized hello is refused.
TEST(RealityFirstFlight, WhatIsNoHelloIsKeptForDest) {
  struct Case {
    const char* what;
    std::string wire;
    std::string error;  // empty: read, no hello
  };
  const Case cases[] = {
      {"plain HTTP", "GET / HTTP/1.1\r\n", ""},
      {"an application data record", std::string("\x17\x03\x03\x00\x01x", 6), ""},
      {"a server hello message", std::string("\x16\x03\x01\x00\x04\x02\x00\x00\x00", 9), ""},
      {"an empty record", std::string("\x16\x03\x01\x00\x00", 5), ""},
      {"a hello of 64 KiB and more", std::string("\x16\x03\x01\x00\x04\x01\x01\x00\x00", 9),
       "REALITY: client hello too large"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FirstFlightCodec codec;
    net::FeedCodec(codec, U(c.wire));
    ASSERT_TRUE(codec.Finished());
    if (!c.error.empty()) {
      ASSERT_FALSE(codec.Outcome());
      EXPECT_EQ(codec.Outcome().error().Message(), c.error);
      continue;
    }
    ASSERT_TRUE(codec.Outcome());
    FirstFlight f = codec.Take();
    EXPECT_TRUE(f.hello.empty());
    EXPECT_EQ(std::string(f.wire.begin(), f.wire.end()), c.wire);
  }
}

// Under the pump a hello cut at any byte is an unexpected end.
TEST(RealityFirstFlight, EveryCutUnderThePumpIsUnexpected) {
  const std::string wire = RecordedHello();
  for (size_t sent = 0; sent < wire.size(); sent += (sent < 64 ? 1 : 37)) {
    SCOPED_TRACE(sent);
    std::vector<std::string> chunks;
    if (sent > 0) chunks.push_back(wire.substr(0, sent));
    auto got = lib::runtime::testing::RunOn(lib::runtime::testing::SharedRuntime().Next(),
                                            ReadFirstFlight(std::make_shared<ScriptConn>(chunks)));
    ASSERT_FALSE(got);
    EXPECT_TRUE(Is(got.error(), sent == 0 ? lib::runtime::ErrEOF() : lib::runtime::ErrUnexpectedEOF()))
        << got.error().Message();
  }
}

}  // namespace
}  // namespace tarvok::listener::tls::reality::detail

/*
 * Runs the client against a small TLS server on loopback and checks both what the server received
 * and what came back. Accept spawns one ServeOne per connection, which checks the preamble and
 * then runs an echoing session, while Through plays the user of one proxied stream. Seen carries
 * the server's findings to the test body. Client and server use separate workers, so its fields
 * are guarded by a mutex.
 */
#include "transport/anytls/client.h"

#include <gtest/gtest.h>

#include "common/net/testing.h"
#include "common/net/wrappers.h"
#include "component/tls/testing.h"
#include "component/tls/fingerprint.h"
#include "component/tls/uconn.h"
#include "transport/anytls/session/preamble.h"
#include "transport/anytls/session/testing.h"

namespace tarvok::transport::anytls {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using net::testing::Worker;

// Dials loopback addresses only.
class LoopbackDialer final : public constant::Dialer {
 public:
  explicit LoopbackDialer(asio::any_io_executor ex) : ex_(std::move(ex)) {}
  asio::awaitable<Result<std::shared_ptr<net::Conn>>> DialContext(Context, std::string,
                                                                  std::string address) override {
    auto port = static_cast<uint16_t>(std::stoi(address.substr(address.rfind(':') + 1)));
    auto dial = net::DialTCP(ex_, net::Address::IP("tcp", "127.0.0.1", port));
    auto c = co_await std::move(dial);
    co_return c;
  }
  asio::awaitable<Result<std::shared_ptr<net::PacketConn>>> ListenPacket(
      Context, std::string, std::string, lib::netip::AddrPort) override {
    co_return Fail("not used");
  }

 private:
  asio::any_io_executor ex_;
};

struct Seen {
  std::mutex mu;
  std::vector<size_t> preamble_sizes;
  int rejected = 0;
};

// A minimal server: TLS, the preamble checked against one password, then a
// session whose streams echo (the destination first).
asio::awaitable<void> ServeOne(std::shared_ptr<net::Conn> raw,
                               std::shared_ptr<const lib::tls::Config> cfg,
                               std::shared_ptr<Seen> seen) {
  auto made = component::tls::NewUServer(raw, cfg);
  if (!made) co_return;
  std::shared_ptr<net::Conn> conn = *made;
  std::vector<std::byte> buf(session::kFirstReadSize);
  auto first = conn->Read(buf);
  auto n = co_await std::move(first);
  if (!n) co_return;
  auto p = session::DecodePreamble(
      std::span(reinterpret_cast<const uint8_t*>(buf.data()), *n));
  {
    std::lock_guard lock(seen->mu);
    if (!p || p->digest != session::DigestPassword("pw")) {
      ++seen->rejected;
      conn->Close();
      co_return;
    }
    // One entry is added per connection with an accepted preamble, so the length of this list
    // counts the sessions opened.
    seen->preamble_sizes.push_back(p->consumed);
  }
  // The first read may hold the session's first frames behind the preamble
  // (on a loaded machine the client's writes meet in one record read).
  std::vector<std::byte> rest(buf.begin() + static_cast<std::ptrdiff_t>(p->consumed),
                              buf.begin() + static_cast<std::ptrdiff_t>(*n));
  auto s = session::Session::NewServer(net::NewCachedConn(conn, std::move(rest)),
                                       session::testing::EchoStream,
                                       session::testing::DefaultSlot());
  auto run = s->Run();
  co_await std::move(run);
}

asio::awaitable<void> Accept(std::shared_ptr<net::Listener> ln,
                             std::shared_ptr<const lib::tls::Config> cfg,
                             std::shared_ptr<Seen> seen) {
  for (;;) {
    auto accepting = ln->Accept();
    auto c = co_await std::move(accepting);
    // Closing the listener makes the pending accept fail, which is how this loop ends.
    if (!c) co_return;
    // The connection is served in its own coroutine so that the loop can accept the next one
    // meanwhile.
    lib::runtime::Spawn((*c)->Executor(), ServeOne(*c, cfg, seen));
  }
}

asio::awaitable<std::string> Through(std::shared_ptr<Client> client, std::string text) {
  auto creating = client->CreateProxy(Context::Background(), "example.test:80");
  auto c = co_await std::move(creating);
  // An error is returned as text, so the comparison in the test fails with its message showing.
  if (!c) co_return "error: " + c.error().Message();
  auto write = (*c)->Write(net::testing::Bytes(text));
  (void)co_await std::move(write);
  // The echo starts with the destination, which takes 16 bytes: one for the type, one for the
  // length, 12 for "example.test" and two for the port.
  auto read = net::testing::ReadN(*c, 16 + text.size());
  auto got = co_await std::move(read);
  (*c)->Close();
  co_return got;
}

TEST(AnyTLSClient, CreateProxyThroughTLSSendsPreambleAndDestination) {
  Worker cw, sw;
  const auto& pki = component::tls::testing::TestPki();
  component::ca::Config scfg;
  scfg.certificates = {*component::ca::X509KeyPair(pki.server.pem, pki.server.key_pem)};
  std::shared_ptr<const lib::tls::Config> cfg = *component::tls::UConfig(scfg);
  // Port 0 lets the system choose, and the chosen port is read back below for the client's server
  // address.
  auto ln = *net::ListenTCP(sw.ex(), net::Address::IP("tcp", "127.0.0.1", 0));
  auto seen = std::make_shared<Seen>();
  lib::runtime::Spawn(sw.ex(), Accept(ln, cfg, seen));

  ClientConfig cc;
  cc.Password = "pw";
  cc.Server = "127.0.0.1:" + std::to_string(ln->Addr().Port());
  cc.Dialer = std::make_shared<LoopbackDialer>(cw.ex());
  cc.TLS.Host = "server.test";
  cc.TLS.SkipCertVerify = true;
  auto client = Client::NewClient(cw.ex(), cc);
  // The expected bytes are type 3 (a domain name), length 12, the name, and port 80 as 0x0050. The
  // name is a separate literal because its leading "e" would be read as part of the hex escape,
  // and the port needs an explicit length because it starts with a zero byte.
  std::string want_dest = std::string("\x03\x0c") + "example.test" + std::string("\x00\x50", 2);
  // The rounds run one after the other: the first stream is closed before the second is asked for,
  // so its session is free to be used again.
  for (std::string text : {"first", "second"}) {
    std::string got = net::testing::Await(cw.ex(), Through(client, text), 20s);
    EXPECT_EQ(got, want_dest + text);
  }
  std::lock_guard lock(seen->mu);
  // The second stream reused the session: one preamble, 64 bytes.
  EXPECT_EQ(seen->preamble_sizes, std::vector<size_t>{64});
  EXPECT_EQ(seen->rejected, 0);
  client->Close();
  ln->Close();
  // Gives the coroutines woken by the two Close calls time to finish before the workers go out of
  // scope.
  std::this_thread::sleep_for(100ms);
}

}  // namespace
}  // namespace tarvok::transport::anytls

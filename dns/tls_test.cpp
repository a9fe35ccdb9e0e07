/*
 * Runs a DNS-over-TLS exchange on loopback against a certificate signed by a root made for the
 * test, once with verification on and once with it turned off. Accepting takes connections and
 * starts a ServeOne for each, which answers a single query and closes. Closing the listener ends
 * the accept loop, which reports it through a shared flag that the test waits for.
 */
#include <atomic>
#include <cstring>
#include <thread>

#include <boost/asio/this_coro.hpp>

#include "common/net/tcp.h"
#include "component/ca/ca.h"
#include "component/ca/testing.h"
#include "component/tls/conn.h"
#include "dns/plain.h"
#include "dns/testing_test.h"

namespace tarvok::dns {
namespace {

using namespace testing;
namespace net = common::net;

// A DNS-over-TLS server on loopback whose certificate no system root signs.
struct TlsServer {
  std::shared_ptr<net::Listener> listener;
  std::shared_ptr<component::ca::Config> cfg;
};

Awaitable<void> ServeOne(std::shared_ptr<net::Conn> raw, std::shared_ptr<component::ca::Config> cfg) {
  auto tc = component::tls::Server(raw, cfg);
  if (!tc) co_return;
  auto conn = *tc;
  auto handshake = conn->Handshake(Context());
  if (!co_await std::move(handshake)) co_return;
  std::byte prefix[2];
  size_t got = 0;
  // A stream read may bring fewer bytes than asked, so the two-byte length is gathered in a loop,
  // as is the body.
  while (got < 2) {
    auto reading = conn->Read(std::span(prefix).subspan(got));
    auto n = co_await std::move(reading);
    if (!n) co_return;
    got += *n;
  }
  // The length is big-endian: prefix bytes 0x01 0x2c make 1 * 256 + 44 = 300 bytes.
  std::vector<uint8_t> body((std::to_integer<size_t>(prefix[0]) << 8) | std::to_integer<size_t>(prefix[1]));
  got = 0;
  while (got < body.size()) {
    auto reading = conn->Read(std::as_writable_bytes(std::span(body)).subspan(got));
    auto n = co_await std::move(reading);
    if (!n) co_return;
    got += *n;
  }
  auto q = Message::Parse(body);
  if (!q) co_return;
  auto wire = *ReplyTo(*q, {"192.0.2.53"}).Pack();
  std::vector<std::byte> frame(wire.size() + 2);
  frame[0] = static_cast<std::byte>(wire.size() >> 8);
  frame[1] = static_cast<std::byte>(wire.size() & 0xff);
  std::memcpy(frame.data() + 2, wire.data(), wire.size());
  auto writing = conn->Write(frame);
  (void)co_await std::move(writing);
  (void)conn->Close();
}

Awaitable<void> Accepting(std::shared_ptr<net::Listener> l, std::shared_ptr<component::ca::Config> cfg,
                          std::shared_ptr<std::atomic<bool>> ended) {
  auto ex = co_await boost::asio::this_coro::executor;
  for (;;) {
    auto accepting = l->Accept();
    auto c = co_await std::move(accepting);
    if (!c) {
      ended->store(true);
      co_return;
    }
    // Runs on its own, so a client that stalls or fails its handshake does not keep the next one
    // from being accepted.
    lib::runtime::Spawn(ex, ServeOne(*c, cfg));
  }
}

TEST(PlainClientTLS, VerifiesUnlessTold) {
  static const auto ca = component::ca::testing::MakeCA("dns test root");
  static const auto leaf = component::ca::testing::MakeLeaf(ca, {"dns.test"}, {"127.0.0.1"});
  auto cfg = std::make_shared<component::ca::Config>();
  // The leaf goes first and its signer after it, the order TLS uses for a certificate chain.
  cfg->certificates = {*component::ca::X509KeyPair(leaf.pem + ca.pem, leaf.key_pem)};
  auto ex = SharedRuntime().Next();
  auto l = net::ListenTCP(ex, net::Address::IP("tcp", "127.0.0.1", 0));
  ASSERT_TRUE(l);
  auto ended = std::make_shared<std::atomic<bool>>(false);
  lib::runtime::Spawn(ex, Accepting(*l, cfg, ended));
  // Port 0 above let the system choose, so the real port is read back from the listener.
  const std::string addr = "127.0.0.1:" + std::to_string((*l)->Addr().Port());

  PlainClient strict(addr, nullptr, "tcp-tls", {}, nullptr, "");
  auto bad = RunOn(SharedRuntime().Next(), strict.ExchangeContext({}, Message::NewQuery("x.example.", lib::dns::kTypeA)));
  EXPECT_FALSE(bad);

  // Same server and query with verification off: success here shows that the refusal above came
  // from the certificate and not from a server that cannot answer.
  PlainClient lax(addr, nullptr, "tcp-tls", {{"skip-cert-verify", "true"}}, nullptr, "");
  auto ok = RunOn(SharedRuntime().Next(), lax.ExchangeContext({}, Message::NewQuery("x.example.", lib::dns::kTypeA)));
  ASSERT_TRUE(ok) << ok.error().Message();
  EXPECT_EQ(ok->Answer().size(), 1u);
  (void)(*l)->Close();
  // The accept loop must not run on into the process's exit.
  for (int i = 0; i < 5000 && !ended->load(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_TRUE(ended->load());
}

}  // namespace
}  // namespace tarvok::dns

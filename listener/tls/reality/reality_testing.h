// Test support: a REALITY listener on loopback with an echo service behind
// it, a plain TCP stand-in for Dest (or a real site on a given port), and
// our client's side.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "common/convert/base64.h"
#include "common/net/testing.h"
#include "component/tls/fingerprint.h"
#include "component/tls/reality.h"
#include "lib/crypto/kex.h"
#include "listener/http/testing.h"
#include "lib/runtime/runtime.h"
#include "listener/tls/reality/reality.h"

namespace tarvok::listener::tls::reality::testing {

inline constexpr const char* kServerName = "camouflage.test";

struct ServerKey {
  lib::crypto::SecretBytes priv;
  std::array<uint8_t, 32> pub{};
};
// One key pair serves the whole process, so the server's private key in Fixture and the public key
// in ClientConfig match without being passed around. The pair is built on first use and never
// freed, so it stays valid during static destruction.
inline const ServerKey& Key() {
  static const ServerKey* k = [] {
    auto kp = lib::crypto::X25519GenerateKey();
    return new ServerKey{kp->private_key, kp->public_key};
  }();
  return *k;
}
// Gives the key in the form the config expects: 32 bytes become 43 characters of URL base64
// without padding.
inline std::string KeyText(const ServerKey& k) {
  return common::convert::EncodeBase64URLRaw(std::string(reinterpret_cast<const char*>(k.priv.data()), k.priv.size()));
}

// Dial connects to addr, where the REALITY listener either finishes the handshake and passes the
// connection to the echo service, or relays it through tunnel to dest_port. Tests tell the two
// paths apart by Echo on one side and by tunnel's records and dest_first_byte on the other.
struct Fixture {
  using Clock = std::function<std::chrono::system_clock::time_point()>;

  explicit Fixture(std::string proxy = "", Clock clock = nullptr, ListenerOptions opts = {}, uint16_t site_port = 0)
      : tunnel(std::make_shared<listener::testing::DirectTunnel>()) {
    // The servers live on the engine's workers, which outlive every test,
    // so nothing of theirs is left on a test's own worker when it goes.
    auto ex = lib::runtime::Runtime::Default().Next();
    dest_port = site_port;
    if (dest_port == 0) {
      dest_ln = *common::net::ListenTCP(ex, common::net::Address::IP("tcp", "127.0.0.1", 0));
      dest_port = dest_ln->Addr().Port();
      boost::asio::co_spawn(ex, FirstByteSite(dest_ln, &dest_first_byte), boost::asio::detached);
    }
    Config cfg;
    cfg.Dest = "127.0.0.1:" + std::to_string(dest_port);
    cfg.PrivateKey = KeyText(Key());
    cfg.ServerNames = std::vector<std::string>{kServerName};
    // Must agree with the ab cd in ClientConfig, or the client is treated as a stranger.
    cfg.ShortID = std::vector<std::string>{"abcd"};
    cfg.MaxTimeDifference = 60000000;
    cfg.Proxy = proxy;
    auto built = Build(cfg, tunnel);
    // The built settings are copied so that a test's clock can replace theirs before the Builder
    // that serves the connections is made.
    auto settings = std::make_shared<Settings>((*built)->settings());
    if (clock) settings->clock = clock;
    raw = *common::net::ListenTCP(ex, common::net::Address::IP("tcp", "127.0.0.1", 0));
    addr = raw->Addr();
    ln = Builder(settings).NewListener(raw, opts);
    boost::asio::co_spawn(ex, common::net::testing::EchoAccepted(ln, 16 * 1024), boost::asio::detached);
  }
  ~Fixture() {
    (void)ln->Close();
    if (dest_ln) (void)dest_ln->Close();
  }

  component::tls::RealityConfig ClientConfig() const {
    component::tls::RealityConfig rc;
    rc.PublicKey = Key().pub;
    rc.ShortID = {0xab, 0xcd};
    return rc;
  }

  // Static, with its arguments taken by value, so the coroutine works on its own copies and does
  // not depend on the caller's variables while suspended.
  static boost::asio::awaitable<lib::runtime::Result<std::shared_ptr<component::tls::UConn>>> DialOn(
      boost::asio::any_io_executor ex, common::net::Address addr, component::tls::RealityConfig rc) {
    auto dialing = common::net::DialTCP(ex, addr);
    auto conn = co_await std::move(dialing);
    if (!conn) co_return lib::runtime::Fail(conn.error());
    auto cfg = std::make_shared<lib::tls::Config>();
    cfg->server_name = kServerName;
    auto handshaking = component::tls::GetRealityConn(lib::runtime::Context::Background(), *conn,
                                                      component::tls::HelloChromeAuto(), cfg, rc);
    auto got = co_await std::move(handshaking);
    // After a failed authentication the connection is the fallback's.
    if (!got && !component::tls::HandedToFallback(got.error())) (void)(*conn)->Close();
    co_return got;
  }
  lib::runtime::Result<std::shared_ptr<component::tls::UConn>> Dial(component::tls::RealityConfig rc) {
    return common::net::testing::Await(w.ex(), DialOn(w.ex(), addr, rc), std::chrono::seconds(60));
  }
  // Reads back as many bytes as it sent, so an echo that works returns text itself. A failed write
  // returns a marker that won't match the expected text.
  std::string Echo(std::shared_ptr<component::tls::UConn> c, const std::string& text) {
    auto wrote = common::net::testing::Await(w.ex(), c->Write(std::as_bytes(std::span(text.data(), text.size()))));
    if (!wrote) return "<write failed>";
    return common::net::testing::Await(w.ex(), common::net::testing::ReadN(c, text.size()));
  }
  // Polls for up to ten seconds, 1000 times 10 ms. The test is for a value of zero or more, since
  // 0 is a byte a client may send.
  bool WaitForDestBytes() {
    for (int i = 0; i < 1000 && dest_first_byte.load() < 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return dest_first_byte.load() >= 0;
  }

  // Keeps the first byte it receives and hangs up.
  static boost::asio::awaitable<void> FirstByteSite(std::shared_ptr<common::net::Listener> ln, std::atomic<int>* first) {
    for (;;) {
      auto accepting = ln->Accept();
      auto c = co_await std::move(accepting);
      if (!c) co_return;
      std::byte b[1];
      auto reading = (*c)->Read(b);
      auto got = co_await std::move(reading);
      // Bytes are stored as 0 to 255 and so can't be mistaken for the initial -1. A connection
      // that closes without sending leaves the value alone, and a later one overwrites it.
      if (got && *got == 1) first->store(static_cast<int>(b[0]));
      (void)(*c)->Close();
    }
  }

  // Declared first and therefore destroyed last, after the members below have let go of their
  // listeners.
  common::net::testing::Worker w;
  std::shared_ptr<listener::testing::DirectTunnel> tunnel;
  std::shared_ptr<common::net::Listener> dest_ln;
  uint16_t dest_port = 0;
  std::atomic<int> dest_first_byte{-1};
  // The bare socket, whose address clients dial; ln is the REALITY listener around it, and the one
  // the echo service accepts from.
  std::shared_ptr<common::net::Listener> raw;
  std::shared_ptr<common::net::Listener> ln;
  common::net::Address addr;
};

}  // namespace tarvok::listener::tls::reality::testing

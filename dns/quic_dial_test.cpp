#include "dns/quic_dial.h"

#include <gtest/gtest.h>

#include <thread>

#include "common/net/tcp.h"
#include "dns/testing_test.h"
#include "lib/quic/connection_testing.h"

namespace tarvok::dns {
namespace {

using namespace testing;
namespace quic = common::quic;

// A QUIC server on our driver that takes no streams; every server made
// here shares one ticket key, so a ticket from one resumes on another.
struct QUICServer {
  std::shared_ptr<quic::Transport> t;
  std::shared_ptr<quic::Listener> ln;
  explicit QUICServer(bool early_data) {
    auto ex = SharedRuntime().Next();
    t = quic::Transport::Make(*common::net::ListenUDP(ex, common::net::Address::IP("udp", "127.0.0.1", 0)));
    auto tls = std::make_shared<lib::tls::Config>(*lib::quic::testing::ServerTLS());
    tls->early_data = early_data;
    tls->ticket_key = lib::crypto::SecretBytes(lib::quic::Bytes(32, 5));
    auto cfg = std::make_shared<lib::quic::Config>();
    cfg->tls = tls;
    ln = *t->Listen(cfg);
    lib::runtime::Spawn(ex, Accepting(ln));
  }
  ~QUICServer() {
    (void)ln->Close();
    (void)t->Close();
  }
  std::string Address() const { return "127.0.0.1:" + std::to_string(ln->Addr().Port()); }
  static Awaitable<void> Accepting(std::shared_ptr<quic::Listener> ln) {
    for (;;) {
      auto accept = ln->Accept();
      auto c = co_await std::move(accept);
      if (!c) co_return;
    }
  }
};

Result<std::shared_ptr<quic::Connection>> Dial(QUICSettings& settings, const QUICServer& server) {
  auto tls = settings.WithSessionCache(*lib::quic::testing::ClientTLS());
  tls->early_data = true;
  auto cfg = std::make_shared<lib::quic::Config>(*settings.Current());
  cfg->tls = std::move(tls);
  auto dialer = NewDirectDNSDialer(nullptr, nullptr, "");
  auto [ctx, cancel] = lib::runtime::WithTimeout(Context(), std::chrono::seconds(5));
  auto c = RunOn(SharedRuntime().Next(), DialQUIC(ctx, *dialer, server.Address(), std::move(cfg), &settings));
  cancel();
  return c;
}

// A server that refuses the 0-RTT a resumed session offers renews the
// settings (a new session cache); one that takes it leaves them alone.
TEST(QUICDial, RefusedEarlyDataRenewsTheSettings) {
  for (bool second_takes_it : {true, false}) {
    SCOPED_TRACE(second_takes_it);
    QUICSettings settings;
    {
      QUICServer first(true);
      auto c = Dial(settings, first);
      ASSERT_TRUE(c.has_value()) << c.error().Message();
      std::this_thread::sleep_for(std::chrono::milliseconds(200));  // the ticket arrives
      (*c)->Close(0, "");
    }
    const auto before = settings.Current();
    QUICServer second(second_takes_it);
    auto c = Dial(settings, second);
    ASSERT_TRUE(c.has_value()) << c.error().Message();
    EXPECT_EQ((*c)->EarlyDataRejected(), !second_takes_it);
    EXPECT_EQ(settings.Current() == before, second_takes_it);
    (*c)->Close(0, "");
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

}  // namespace
}  // namespace tarvok::dns

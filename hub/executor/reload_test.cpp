// Reloads under load: connections keep arriving while the dispatcher's
// tables are replaced again and again, and each must still take the route
// its configuration names.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "common/net/tcp.h"
#include "common/net/testing.h"
#include "hub/executor/executor.h"
#include "lib/runtime/runtime.h"
#include "log/log.h"
#include "tunnel/statistic/manager.h"
#include "tunnel/statistic/tracker.h"

namespace tarvok::hub::executor {
namespace {

namespace net = common::net;
using lib::runtime::Runtime;

constexpr int kClients = 32;
constexpr int kApplies = 200;
// Bounds the sockets left in TIME_WAIT however slow the applies are.
constexpr int kMaxPerClient = 200;

// Both configurations send the test's connections to the group G; they
// differ in everything around it, so a walk that paired one's rules with the other's
// outbounds would find names that are not there.
std::string Configuration(int generation) {
  if (generation % 2 == 0) {
    return "proxy-groups:\n"
           "  - {name: G, type: select, proxies: [DIRECT]}\n"
           "  - {name: only-even, type: select, proxies: [REJECT]}\n"
           "rules:\n"
           "  - DOMAIN,even.invalid,only-even\n"
           "  - NETWORK,tcp,G\n"
           "  - MATCH,DIRECT\n";
  }
  return "proxy-groups:\n"
         "  - {name: only-odd, type: select, proxies: [REJECT]}\n"
         "  - {name: G, type: select, proxies: [DIRECT, REJECT]}\n"
         "rules:\n"
         "  - DOMAIN,odd.invalid,only-odd\n"
         "  - IN-TYPE,HTTP,G\n"
         "  - MATCH,DIRECT\n";
}

std::shared_ptr<config::Config> Parsed(int generation) {
  auto cfg = config::Parse(Configuration(generation));
  EXPECT_TRUE(cfg) << cfg.error().Message();
  return cfg ? *cfg : nullptr;
}

boost::asio::awaitable<void> Echo(std::shared_ptr<net::Conn> c) {
  std::array<std::byte, 256> buf;
  for (;;) {
    auto reading = c->Read(buf);
    auto n = co_await std::move(reading);
    if (!n || *n == 0) break;
    auto writing = c->Write(std::span(buf).first(*n));
    if (auto w = co_await std::move(writing); !w) break;
  }
  (void)c->Close();
}

// Accepts until the listener is closed; each connection goes to serve.
template <typename Serve>
boost::asio::awaitable<void> AcceptLoop(std::shared_ptr<net::Listener> ln, Serve serve) {
  for (;;) {
    auto accepting = ln->Accept(Runtime::Default().Next());
    auto c = co_await std::move(accepting);
    if (!c) co_return;
    serve(*c);
  }
}

struct Tally {
  std::atomic<int> echoed{0};
  std::atomic<int> failed{0};
};

// One client: opens connections one after another until stop is set; each
// sends a byte and must get it back through the dispatcher.
boost::asio::awaitable<void> Client(net::Address inbound, std::shared_ptr<std::atomic<bool>> stop,
                                    std::shared_ptr<Tally> tally) {
  for (int n = 0; n < kMaxPerClient && !stop->load(); ++n) {
    auto ex = Runtime::Default().Next();
    auto dialing = net::DialTCP(ex, inbound);
    auto c = co_await std::move(dialing);
    if (!c) {
      tally->failed++;
      continue;
    }
    const std::array<std::byte, 1> ping{std::byte{'x'}};
    auto writing = (*c)->Write(ping);
    auto w = co_await std::move(writing);
    std::array<std::byte, 1> pong{};
    auto reading = (*c)->Read(pong);
    auto r = co_await std::move(reading);
    if (w && r && *r == 1 && pong[0] == ping[0]) {
      tally->echoed++;
    } else {
      tally->failed++;
    }
    (void)(*c)->Close();
  }
}

TEST(Reload, ConnectionsKeepTheirGroupWhileTablesAreReplaced) {
  log::SetLevel(log::LogLevel::kWarning);
  auto& rt = Runtime::Default();
  auto echo_ln = *net::ListenTCP(rt.Next(), net::Address::IP("tcp", "127.0.0.1", 0));
  lib::runtime::Spawn(rt.Next(), AcceptLoop(echo_ln, [](std::shared_ptr<net::Conn> c) {
                        auto ex = c->Executor();
                        lib::runtime::Spawn(ex, Echo(std::move(c)));
                      }));
  const uint16_t echo_port = echo_ln->Addr().Port();

  auto inbound_ln = *net::ListenTCP(rt.Next(), net::Address::IP("tcp", "127.0.0.1", 0));
  lib::runtime::Spawn(rt.Next(), AcceptLoop(inbound_ln, [echo_port](std::shared_ptr<net::Conn> c) {
                        auto m = std::make_shared<constant::Metadata>();
                        m->Type = constant::Type::kHTTP;
                        m->SrcIP = lib::netip::MustParseAddr("127.0.0.1");
                        m->SrcPort = c->RemoteAddr().Port();
                        m->DstIP = lib::netip::MustParseAddr("127.0.0.1");
                        m->DstPort = echo_port;
                        auto ex = c->Executor();
                        lib::runtime::Spawn(ex, tunnel::HandleTCPConn(std::move(c), std::move(m)));
                      }));

  // Every connection the dispatcher records, with the chain it took.
  std::mutex mu;
  std::vector<std::string> strays;
  std::atomic<int> recorded{0};
  tunnel::statistic::SetRequestHook([&](const std::shared_ptr<tunnel::statistic::Tracker>& t) {
    recorded++;
    const auto names = t->Chains().Names();
    if (std::find(names.begin(), names.end(), "G") == names.end()) {
      std::lock_guard lock(mu);
      strays.push_back(t->Chains().String());
    }
  });

  auto engine = DefaultEngine();
  tunnel::SetMode(tunnel::TunnelMode::kRule);
  engine->UpdateTables(*Parsed(0));
  tunnel::OnRunning();

  auto stop = std::make_shared<std::atomic<bool>>(false);
  auto tally = std::make_shared<Tally>();
  std::vector<std::future<void>> clients;
  for (int i = 0; i < kClients; ++i) {
    clients.push_back(boost::asio::co_spawn(rt.Next(), Client(inbound_ln->Addr(), stop, tally),
                                            boost::asio::use_future));
  }
  // The group is in force during the whole run: replaced, never absent.
  for (int i = 1; i <= kApplies; ++i) {
    auto cfg = Parsed(i);
    ASSERT_TRUE(cfg);
    engine->UpdateTables(*cfg);
  }
  // Let the clients cross the last replacement too.
  const int at_end = tally->echoed.load();
  for (int i = 0; i < 500 && tally->echoed.load() < at_end + kClients; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  stop->store(true);
  for (auto& f : clients) {
    ASSERT_EQ(f.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    f.get();
  }
  (void)inbound_ln->Close();
  (void)echo_ln->Close();
  tunnel::statistic::SetRequestHook(nullptr);

  EXPECT_GT(tally->echoed.load(), kClients);
  EXPECT_EQ(tally->failed.load(), 0);
  EXPECT_GE(recorded.load(), tally->echoed.load());
  std::lock_guard lock(mu);
  EXPECT_TRUE(strays.empty()) << strays.size() << " connections left the group, first: "
                              << strays.front();
  // Groups left in the process-wide tables would be destroyed after the
  // error sentinels their close uses, at the test binary's exit.
  tunnel::UpdateTables({});
  log::SetLevel(log::LogLevel::kInfo);
}

}  // namespace
}  // namespace tarvok::hub::executor

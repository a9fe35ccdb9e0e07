// core with its TUN device, inside a network namespace the test makes: the
// control channel is a Unix socket (which namespaces do not separate), the
// origin listens on the namespace's loopback, and kdig, curl and ping run
// inside. Hijacked DNS answers with fake IPs, curl reaches the origin
// through one, pings to it are answered by the stack, and no rule or route
// is left behind by a stop, a kill -9 or a restart.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <optional>
#include <thread>

#include <boost/json.hpp>
#include <fmt/format.h>

#include "common/testutil/netns.h"
#include "common/testutil/peer.h"
#include "tools/corectl/corectl.h"

namespace tarvok::tests {
namespace {

namespace cc = tools::corectl;
namespace tu = common::testutil;
namespace json = boost::json;
using namespace std::chrono_literals;

// An HTTP origin in a namespace (on its loopback unless an address is
// given) answering every request with "hello through tun".
class Origin {
 public:
  explicit Origin(const tu::NetNamespace& ns, uint32_t address = INADDR_LOOPBACK) {
    EXPECT_TRUE(ns.Within([this, address] {
      fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = htonl(address);
      ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
      ::listen(fd_, 16);
      socklen_t len = sizeof a;
      ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
      port_ = ntohs(a.sin_port);
    }));
    thread_ = std::thread([this] {
      for (;;) {
        int c = ::accept(fd_, nullptr, nullptr);
        if (c < 0 || stop_) break;
        char buf[4096];
        std::string req;
        while (req.find("\r\n\r\n") == std::string::npos) {
          ssize_t n = ::recv(c, buf, sizeof buf, 0);
          if (n <= 0) break;
          req.append(buf, static_cast<size_t>(n));
        }
        const std::string body = "hello through tun";
        const std::string resp = fmt::format("HTTP/1.1 200 OK\r\nContent-Length: {}\r\nConnection: close\r\n\r\n{}",
                                             body.size(), body);
        (void)::send(c, resp.data(), resp.size(), MSG_NOSIGNAL);
        ::close(c);
      }
    });
  }
  ~Origin() {
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
  }
  uint16_t Port() const { return port_; }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// One core inside the namespace, driven over a Unix socket.
class Core {
 public:
  Core(const tu::NetNamespace& ns, const tu::TempDir& dir, const std::string& name) {
    auto ui = cc::UiListener::ListenUnix((dir.Path() / (name + ".sock")).string());
    EXPECT_TRUE(ui);
    std::vector<std::string> argv = {"netns", "exec", ns.Name(), TARVOK_CORE_BINARY, ui->Argument()};
    auto core = cc::CoreProcess::Start(tu::FindProgram("ip"), argv,
                                       {(dir.Path() / (name + ".log")).string(), (dir.Path() / (name + ".err")).string()});
    EXPECT_TRUE(core) << core.error().Message();
    core_.emplace(std::move(*core));
    auto conn = ui->Accept(30s);
    EXPECT_TRUE(conn) << conn.error().Message();
    conn_.emplace(std::move(*conn));
    ui_.emplace(std::move(*ui));
    log_ = dir.Path() / (name + ".log");
  }
  ~Core() {
    if (conn_) conn_->Close();
    if (core_) core_->Wait(20s);
  }
  json::value Call(std::string_view method, const json::value& data = nullptr) {
    std::string id = std::to_string(++next_id_);
    EXPECT_TRUE(conn_->SendAction(id, method, data));
    auto line = conn_->ReadReply(id, 60s, [](std::string_view) {});
    EXPECT_TRUE(line) << method << ": " << (line ? "" : line.error().Message());
    if (!line) return nullptr;
    auto r = json::parse(*line).as_object();
    return r.contains("data") ? r.at("data") : json::value();
  }
  json::value CallText(std::string_view method, const json::value& v) {
    return Call(method, json::string(json::serialize(v)));
  }
  void Kill() { core_->Kill(); }
  std::string Log() const { return tu::ReadFile(log_); }

 private:
  std::optional<cc::UiListener> ui_;
  std::optional<cc::CoreProcess> core_;
  std::optional<cc::UiConn> conn_;
  std::filesystem::path log_;
  int next_id_ = 0;
};

std::string Routing(const tu::NetNamespace& ns) {
  std::string out;
  for (auto argv : {std::vector<std::string>{"ip", "rule"}, {"ip", "-6", "rule"},
                    {"ip", "route", "show", "table", "all"}, {"ip", "-6", "route", "show", "table", "all"}}) {
    out += ns.Run(argv).output;
  }
  return out;
}

// Polls until the namespace's routing is `want` again (a closed device's
// routes go with its interface a moment after the close).
bool RoutingBecomes(const tu::NetNamespace& ns, const std::string& want) {
  for (int i = 0; i < 200; ++i) {
    if (Routing(ns) == want) return true;
    std::this_thread::sleep_for(50ms);
  }
  return false;
}

void Start(Core& core, const tu::TempDir& home) {
  EXPECT_EQ(core.CallText("initUlmora", json::object{{"home-dir", home.Path().string()}, {"version", 1}}),
            json::value(true));
  EXPECT_EQ(core.CallText("setupConfig", json::object{{"test-url", "http://127.0.0.1:1/"}}), json::value(""));
  EXPECT_EQ(core.Call("startListener"), json::value(true));
}

bool WaitFor(const std::function<bool()>& done) {
  for (int i = 0; i < 300; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(50ms);
  }
  return false;
}

TEST(TunEngine, HijackedDnsFakeIpsPingsAndCleanRoutesForEachStack) {
  for (const char* tool : {"kdig", "curl", "ping", "ip"}) {
    ASSERT_FALSE(tu::FindProgram(tool).empty()) << tool << " not installed";
  }
  for (const char* stack : {"system", "mixed", "gvisor"}) {
    SCOPED_TRACE(stack);
    std::string why;
    auto ns = tu::NetNamespace::Create("tune2e", &why);
    ASSERT_TRUE(ns) << why;
    Origin origin(*ns);
    tu::TempDir home("tun-e2e");
    home.Write("config.yaml", fmt::format(R"(
log-level: debug
mode: rule
ipv6: false
hosts:
  origin.test: 127.0.0.1
dns:
  enable: true
  use-hosts: false
  enhanced-mode: fake-ip
  fake-ip-range: 198.18.0.1/16
  nameserver: [127.0.0.1:1]
tun:
  enable: true
  stack: {}
  auto-route: true
  dns-hijack: [any:53]
rules:
  - MATCH,DIRECT
)", stack));
    const std::string before = Routing(*ns);
    {
      Core core(*ns, home, "first");
      Start(core, home);
      ASSERT_TRUE(WaitFor([&] { return core.Log().find("[TUN] Tun adapter listening at: ") != std::string::npos; }))
          << core.Log();
      // The TUN's own DNS address, over UDP and TCP, and an address nothing
      // routes to but the device.
      std::string fake;
      for (std::vector<std::string> q : {std::vector<std::string>{"kdig", "+short", "+time=5", "@198.18.0.2", "origin.test", "A"},
                                         {"kdig", "+short", "+tcp", "+time=5", "@198.18.0.2", "origin.test", "A"},
                                         {"kdig", "+short", "+time=5", "@192.0.2.53", "origin.test", "A"}}) {
        auto r = ns->Run(q, 30s);
        ASSERT_EQ(r.exit_code, 0) << r.output << core.Log();
        std::string ip = r.output.substr(0, r.output.find('\n'));
        ASSERT_TRUE(ip.starts_with("198.18.")) << fmt::format("{}", fmt::join(q, " ")) << ": " << r.output;
        if (fake.empty()) fake = ip;
        EXPECT_EQ(ip, fake) << "one name, one fake IP";
      }
      auto curl = ns->Run({"curl", "-s", "-S", "--max-time", "15", fmt::format("http://{}:{}/", fake, origin.Port())}, 30s);
      EXPECT_EQ(curl.output, "hello through tun") << core.Log();
      auto ping = ns->Run({"ping", "-c", "2", "-i", "0.2", "-W", "5", fake}, 30s);
      EXPECT_EQ(ping.exit_code, 0) << ping.output;
      EXPECT_NE(core.Log().find("using fake ping echo"), std::string::npos);
      // A name that resolves nowhere: the dial fails and the connection
      // ends without an answer; our own stack resets it, as a refused
      // connection would be.
      auto none = ns->Run({"kdig", "+short", "+time=5", "@198.18.0.2", "nowhere.test", "A"}, 30s);
      const std::string none_ip = none.output.substr(0, none.output.find('\n'));
      ASSERT_TRUE(none_ip.starts_with("198.18.")) << none.output;
      auto refused = ns->Run({"curl", "-s", "-S", "--max-time", "20", fmt::format("http://{}:{}/", none_ip, origin.Port())}, 40s);
      EXPECT_EQ(refused.output.find("hello"), std::string::npos) << refused.output;
      if (std::string_view(stack) == "gvisor") {
        EXPECT_NE(refused.output.find("reset by peer"), std::string::npos) << refused.output;
      }

      // Turned off by a patch: the device goes with every rule and route.
      EXPECT_EQ(core.CallText("updateConfig", json::object{{"tun", json::object{{"enable", false}}}}), json::value(""));
      EXPECT_TRUE(RoutingBecomes(*ns, before)) << Routing(*ns) << "\nbefore:\n" << before;
      EXPECT_EQ(core.CallText("updateConfig", json::object{{"tun", json::object{{"enable", true}}}}), json::value(""));
      ASSERT_TRUE(WaitFor([&] { return Routing(*ns) != before; }));
      // A crash leaves the rules behind...
      core.Kill();
    }
    EXPECT_NE(Routing(*ns).find("lookup 2022"), std::string::npos);
    {
      // ...which the next start clears before installing its own.
      Core core(*ns, home, "second");
      Start(core, home);
      ASSERT_TRUE(WaitFor([&] { return core.Log().find("[TUN] Tun adapter listening at: ") != std::string::npos; }))
          << core.Log();
      auto r = ns->Run({"kdig", "+short", "+time=5", "@198.18.0.2", "origin.test", "A"}, 30s);
      EXPECT_TRUE(r.output.starts_with("198.18.")) << r.output;
      EXPECT_EQ(core.Call("stopListener"), json::value(true));
      EXPECT_TRUE(RoutingBecomes(*ns, before)) << Routing(*ns) << "\nbefore:\n" << before;
    }
  }
}

// DIRECT traffic leaves through a veth to a second namespace while
// auto-route (strict, so the veth's own route does not bypass the device)
// sends everything into the TUN: only the engine's mark on its own sockets
// keeps each dial from entering the device again. iperf3 then moves bulk
// TCP and UDP along the same road.
TEST(TunEngine, DirectAcrossAVethDoesNotLoop) {
  for (const char* tool : {"curl", "ping", "ip", "iperf3"}) {
    ASSERT_FALSE(tu::FindProgram(tool).empty()) << tool << " not installed";
  }
  for (const char* stack : {"system", "gvisor"}) {
    SCOPED_TRACE(stack);
    std::string why;
    auto ns = tu::NetNamespace::Create("tunloop", &why);
    ASSERT_TRUE(ns) << why;
    auto peer = tu::NetNamespace::Create("tunpeer", &why);
    ASSERT_TRUE(peer) << why;
    for (auto cmd : {std::vector<std::string>{"ip", "link", "add", "tvka", "type", "veth", "peer", "name", "tvkb",
                                               "netns", peer->Name()},
                     {"ip", "addr", "add", "10.99.0.1/24", "dev", "tvka"},
                     {"ip", "link", "set", "tvka", "up"}}) {
      auto r = ns->Run(cmd);
      ASSERT_EQ(r.exit_code, 0) << r.output;
    }
    for (auto cmd : {std::vector<std::string>{"ip", "addr", "add", "10.99.0.2/24", "dev", "tvkb"},
                     {"ip", "link", "set", "tvkb", "up"}}) {
      auto r = peer->Run(cmd);
      ASSERT_EQ(r.exit_code, 0) << r.output;
    }
    Origin origin(*peer, 0x0a630002);  // 10.99.0.2
    tu::TempDir home("tun-loop");
    home.Write("config.yaml", fmt::format(R"(
log-level: debug
mode: direct
ipv6: false
tun:
  enable: true
  stack: {}
  auto-route: true
  strict-route: true
)", stack));
    Core core(*ns, home, "loop");
    Start(core, home);
    ASSERT_TRUE(WaitFor([&] { return core.Log().find("[TUN] Tun adapter listening at: ") != std::string::npos; }))
        << core.Log();
    auto route = ns->Run({"ip", "route", "get", "10.99.0.2"});
    EXPECT_NE(route.output.find("dev utun"), std::string::npos) << "the test needs the veth peer routed into the device: "
                                                                 << route.output;
    auto curl = ns->Run({"curl", "-s", "-S", "--max-time", "15", fmt::format("http://10.99.0.2:{}/", origin.Port())}, 30s);
    EXPECT_EQ(curl.output, "hello through tun") << core.Log();
    auto ping = ns->Run({"ping", "-c", "2", "-i", "0.2", "-W", "5", "10.99.0.2"}, 30s);
    EXPECT_EQ(ping.exit_code, 0) << ping.output;
    EXPECT_NE(core.Log().find("using DIRECT"), std::string::npos);

    // Bulk TCP and UDP through the device to the far namespace.
    tu::PeerProcess iperf(peer->Command({"iperf3", "-s", "-B", "10.99.0.2", "-p", "5201"}),
                          home.Path() / "iperf3.log");
    ASSERT_TRUE(peer->WaitForTCPPort(5201, &iperf, 10s, "10.99.0.2")) << iperf.Log();
    for (bool udp : {false, true}) {
      SCOPED_TRACE(udp ? "udp" : "tcp");
      std::vector<std::string> argv = {"iperf3", "-c", "10.99.0.2", "-p", "5201", "-t", "1", "-J",
                                       "--connect-timeout", "5000"};
      if (udp) argv.insert(argv.end(), {"-u", "-b", "20M"});
      auto run = ns->Run(argv, 30s);
      ASSERT_EQ(run.exit_code, 0) << run.output << core.Log();
      auto report = json::parse(run.output.substr(run.output.find('{'))).as_object();
      const auto& end = report.at("end").as_object();
      if (udp) {
        const auto& sum = end.at("sum").as_object();
        EXPECT_GT(sum.at("packets").to_number<double>(), 0) << run.output;
        EXPECT_LT(sum.at("lost_percent").to_number<double>(), 50) << run.output;
      } else {
        EXPECT_GT(end.at("sum_received").as_object().at("bytes").to_number<double>(), 1 << 20) << run.output;
      }
    }
    EXPECT_EQ(core.Call("stopListener"), json::value(true));
  }
}

}  // namespace
}  // namespace tarvok::tests

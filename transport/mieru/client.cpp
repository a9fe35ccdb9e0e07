/*
 * Turns a stored configuration into sessions: Dial picks a TCP or UDP underlay, opens a session on
 * it and, unless told not to wait, reads the server's reply before handing the session out. An
 * underlay with room is reused; otherwise a new one is dialed, started and listed. The
 * configuration, the running flag and both lists share one mutex that is not held across a
 * co_await, so a pick dials from a copy of the configuration and checks the flag again afterwards.
 * Store comes before Start, which refuses to run without the dialer its mode needs.
 */
#include <chrono>
#include <random>

#include "common/net/deadline/conn.h"
#include "common/net/hostport.h"
#include "transport/mieru/mieru.h"
#include "transport/mieru/udp_underlay.h"
#include "transport/mieru/underlay.h"

namespace tarvok::transport::mieru {
namespace {

namespace asio = boost::asio;

int64_t NowSeconds() {
  using namespace std::chrono;
  return duration_cast<seconds>(system_clock::now().time_since_epoch()).count();
}

// Drops the spent underlays and returns one with room, if any.
template <typename U>
std::shared_ptr<U> UsableOf(std::vector<std::shared_ptr<U>>& list) {
  // An underlay that takes no more sessions but still carries some stays listed, so Stop can reach
  // it; a later pick drops it once its count is zero.
  std::erase_if(list, [](const auto& u) { return !u->Usable() && u->Active() == 0; });
  for (auto& u : list) {
    if (u->Usable()) return u;
  }
  return nullptr;
}

// Keeps a started underlay, or closes it when the client stopped meanwhile.
template <typename U>
Status Keep(bool running, std::vector<std::shared_ptr<U>>& list, const std::shared_ptr<U>& u) {
  // Callers hold mu_ across this call. So either Stop finds the new underlay in the list and
  // closes it, or the flag is already false and it is closed here.
  if (!running) {
    u->Close();
    return Fail("mieru: client is not running");
  }
  list.push_back(u);
  return {};
}

// The key depends on the current time, so it is derived afresh for each new underlay instead of
// being kept with the configuration.
lib::mieru::Key KeyNow(const ClientConfig& config) {
  return lib::mieru::DeriveKey(lib::mieru::HashPassword(config.Username, config.Password),
                               NowSeconds());
}

}  // namespace

size_t SessionsPerUnderlay(Multiplexing level) {
  switch (level) {
    case Multiplexing::kOff: return 1;
    case Multiplexing::kMiddle: return 16;
    case Multiplexing::kHigh: return 64;
    case Multiplexing::kDefault:
    case Multiplexing::kLow: break;
  }
  return 4;
}

std::vector<uint8_t> SuccessReply() { return {0x05, 0x00, 0x00, 0x01, 0, 0, 0, 0, 0, 0}; }

Status Client::Store(ClientConfig config) {
  if (config.Username.empty() || config.Password.empty()) return Fail("mieru: no user");
  if (config.Host.empty()) return Fail("mieru: no server");
  // A nonzero Port wins and the range is then not looked at. With Port 0, 2000..2010 passes and
  // 2010..2000 fails, which keeps reversed bounds away from the random draw.
  if (config.Port == 0 && (config.PortBegin == 0 || config.PortEnd < config.PortBegin)) {
    return Fail("mieru: no server port");
  }
  std::lock_guard lock(mu_);
  config_ = std::move(config);
  return {};
}

Result<ClientConfig> Client::Load() const {
  std::lock_guard lock(mu_);
  return config_;
}

Status Client::Start() {
  std::lock_guard lock(mu_);
  if (running_) return Fail("mieru: client already running");
  if (config_.UDP ? !config_.ListenPacket : !config_.Dial) return Fail("mieru: no dialer");
  running_ = true;
  return {};
}

Status Client::Stop() {
  std::vector<std::shared_ptr<Underlay>> underlays;
  std::vector<std::shared_ptr<UdpUnderlay>> udp;
  {
    std::lock_guard lock(mu_);
    running_ = false;
    // The lists are emptied under the lock but closed after it is released, so a slow Close does
    // not hold up other callers.
    underlays.swap(underlays_);
    udp.swap(udp_underlays_);
  }
  for (auto& u : underlays) u->Close();
  for (auto& u : udp) u->Close();
  return {};
}

bool Client::IsRunning() const {
  std::lock_guard lock(mu_);
  return running_;
}

std::string Client::NextServerAddress(const ClientConfig& config) const {
  uint16_t port = config.Port;
  if (port == 0) {
    // One generator per thread needs no lock. Both ends of the range can be drawn: 2000..2010
    // gives one of 11 ports.
    thread_local std::mt19937 rng{std::random_device{}()};
    port = static_cast<uint16_t>(std::uniform_int_distribution<int>(config.PortBegin,
                                                                    config.PortEnd)(rng));
  }
  return common::net::JoinHostPort(config.Host, std::to_string(port));
}

asio::awaitable<Result<std::shared_ptr<UdpUnderlay>>> Client::PickUdpUnderlay() {
  ClientConfig config;
  {
    std::lock_guard lock(mu_);
    if (!running_) co_return Fail("mieru: client is not running");
    if (auto u = UsableOf(udp_underlays_)) co_return u;
    config = config_;
  }
  auto listening = config.ListenPacket(NextServerAddress(config));
  auto got = co_await std::move(listening);
  if (!got) co_return Fail(got.error());
  auto u = UdpUnderlay::NewClient(std::move(got->first), std::move(got->second), KeyNow(config),
                                  SessionsPerUnderlay(config.Level));
  u->Start();
  std::lock_guard lock(mu_);
  if (Status st = Keep(running_, udp_underlays_, u); !st) co_return Fail(st.error());
  co_return u;
}

asio::awaitable<Result<std::shared_ptr<Underlay>>> Client::PickUnderlay() {
  ClientConfig config;
  {
    std::lock_guard lock(mu_);
    if (!running_) co_return Fail("mieru: client is not running");
    if (auto u = UsableOf(underlays_)) co_return u;
    // The copy in this frame keeps the Dial function and its captures alive while its coroutine is
    // awaited. As the lock is released meanwhile, two callers that both find no room each open an
    // underlay, and both are kept.
    config = config_;
  }
  auto dialing = config.Dial(NextServerAddress(config));
  auto conn = co_await std::move(dialing);
  if (!conn) co_return Fail(conn.error());
  auto u = Underlay::NewClient(std::move(*conn), KeyNow(config), SessionsPerUnderlay(config.Level));
  u->Start();
  std::lock_guard lock(mu_);
  if (Status st = Keep(running_, underlays_, u); !st) co_return Fail(st.error());
  co_return u;
}

asio::awaitable<Result<std::shared_ptr<common::net::Conn>>> Client::Dial(uint8_t command,
                                                                         socks5::Addr target) {
  HandshakeMode mode;
  bool udp = false;
  {
    std::lock_guard lock(mu_);
    mode = config_.Mode;
    udp = config_.UDP;
  }
  if (udp) {
    auto picking = PickUdpUnderlay();
    auto u = co_await std::move(picking);
    if (!u) co_return Fail(u.error());
    auto session = (*u)->Open(command, target);
    if (!session) co_return Fail(session.error());
    if (mode != HandshakeMode::kNoWait) {
      auto replying = (*session)->ReadReply();
      Status st = co_await std::move(replying);
      if (!st) {
        (void)(*session)->Close();
        co_return Fail(st.error());
      }
    }
    co_return common::net::deadline::NewConn(std::move(*session));
  }
  auto picking = PickUnderlay();
  auto u = co_await std::move(picking);
  if (!u) co_return Fail(u.error());
  auto opening = (*u)->Open(command, target);
  auto session = co_await std::move(opening);
  if (!session) co_return Fail(session.error());
  // Only kNoWait skips this step; kDefault waits just as kStandard does. On failure the session is
  // closed here, because the caller never receives it.
  if (mode != HandshakeMode::kNoWait) {
    auto replying = (*session)->ReadReply();
    Status st = co_await std::move(replying);
    if (!st) {
      (void)(*session)->Close();
      co_return Fail(st.error());
    }
  }
  co_return common::net::deadline::NewConn(std::move(*session));
}

}  // namespace tarvok::transport::mieru

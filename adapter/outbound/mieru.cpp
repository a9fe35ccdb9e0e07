/*
 * Turns a mieru option record into a proxy adapter and opens its connections. Building goes
 * through validation, then a client config, then a client that holds that config without running.
 * TCP dials and UDP associations both pass through Open, which makes sure the client runs before
 * asking it for a connection; the UDP path then wraps that connection as a packet connection.
 * Starting and stopping share one mutex, so a dial and a Close cannot interleave between the
 * running check and the action taken on it.
 */
#include "adapter/outbound/mieru.h"

#include <array>
#include <cstdio>

#include "adapter/outbound/client.h"
#include "common/net/hostport.h"
#include "common/net/packet/packet.h"
#include "component/dialer/dialer.h"

namespace tarvok::adapter::outbound {
namespace {

namespace asio = boost::asio;
namespace mieru = transport::mieru;
namespace socks5 = transport::socks5;

// The position of a name is cast straight to mieru::Multiplexing, so the order here must follow
// the enum's values: "MULTIPLEXING_HIGH" is 4. kModes and mieru::HandshakeMode are tied in the
// same way.
constexpr std::array<std::string_view, 5> kLevels = {
    "MULTIPLEXING_DEFAULT", "MULTIPLEXING_OFF", "MULTIPLEXING_LOW", "MULTIPLEXING_MIDDLE",
    "MULTIPLEXING_HIGH"};
constexpr std::array<std::string_view, 3> kModes = {"HANDSHAKE_DEFAULT", "HANDSHAKE_STANDARD",
                                                     "HANDSHAKE_NO_WAIT"};

template <size_t N>
int IndexOf(const std::array<std::string_view, N>& names, std::string_view s) {
  for (size_t i = 0; i < N; ++i) {
    if (names[i] == s) return static_cast<int>(i);
  }
  return -1;
}

}  // namespace

Result<std::pair<int, int>> BeginAndEndPortFromPortRange(std::string_view range) {
  std::string text(range);
  int begin = 0, end = 0;
  // sscanf needs a terminated string, hence the copy. "2000" yields one number and fails, while
  // "10--5" yields 10 and -5, so callers must check the bounds themselves.
  if (std::sscanf(text.c_str(), "%d-%d", &begin, &end) != 2) {
    return Fail("invalid port-range format");
  }
  return std::pair{begin, end};
}

Status ValidateMieruClientOption(const MieruOption& o) {
  if (o.Name.empty()) return Fail("name is empty");
  if (o.Server.empty()) return Fail("server is empty");
  if (o.Port == 0 && o.PortRange.empty()) return Fail("either port or port-range must be set");
  if (o.Port != 0 && !o.PortRange.empty()) {
    return Fail("port and port-range cannot be set at the same time");
  }
  // Zero was settled above as "not set", so the lower bound is there for negative ports such as
  // -1.
  if (o.Port != 0 && (o.Port < 1 || o.Port > 65535)) {
    return Fail("port must be between 1 and 65535");
  }
  if (!o.PortRange.empty()) {
    auto r = BeginAndEndPortFromPortRange(o.PortRange);
    if (!r) return Fail(r.error());
    if (r->first < 1 || r->first > 65535) return Fail("begin port must be between 1 and 65535");
    if (r->second < 1 || r->second > 65535) return Fail("end port must be between 1 and 65535");
    if (r->second < r->first) return Fail("begin port must be less than or equal to end port");
  }
  if (o.Transport != "TCP") return Fail("transport must be TCP");
  if (o.UserName.empty()) return Fail("username is empty");
  if (o.Password.empty()) return Fail("password is empty");
  if (!o.Multiplexing.empty() && IndexOf(kLevels, o.Multiplexing) < 0) {
    return Fail(Errorf("invalid multiplexing level: {}", o.Multiplexing));
  }
  if (!o.HandshakeMode.empty() && IndexOf(kModes, o.HandshakeMode) < 0) {
    return Fail(Errorf("invalid handshake mode: {}", o.HandshakeMode));
  }
  return {};
}

Result<mieru::ClientConfig> BuildMieruClientConfig(const MieruOption& o) {
  // The steps below rely on this check: the casts to uint16_t lose nothing, and the range parsed
  // again further down can be read without testing r.
  if (Status st = ValidateMieruClientOption(o); !st) {
    return Fail(Errorf("failed to validate mieru option: {}", st.error()));
  }
  mieru::ClientConfig c;
  c.Username = o.UserName;
  c.Password = o.Password;
  // An IP literal or a domain name; the dialer takes either.
  c.Host = o.Server;
  if (o.Port != 0) {
    c.Port = static_cast<uint16_t>(o.Port);
  } else {
    auto r = BeginAndEndPortFromPortRange(o.PortRange);
    c.PortBegin = static_cast<uint16_t>(r->first);
    c.PortEnd = static_cast<uint16_t>(r->second);
  }
  // An empty name gives -1 and leaves the config's own default in place.
  if (int i = IndexOf(kLevels, o.Multiplexing); i >= 0) c.Level = static_cast<mieru::Multiplexing>(i);
  if (int i = IndexOf(kModes, o.HandshakeMode); i >= 0) c.Mode = static_cast<mieru::HandshakeMode>(i);
  return c;
}

Mieru::Mieru(BaseOption base, MieruOption option, std::shared_ptr<mieru::Client> client)
    : Base(std::move(base)), option_(std::move(option)), client_(std::move(client)) {}

// Starts the client on demand. The lock covers the check and the start, so of several first dials
// one starts the client and the others find it running. If a step before Start fails, the next
// dial goes through the steps again.
Status Mieru::EnsureClientIsRunning() {
  std::lock_guard lock(mu_);
  if (client_->IsRunning()) return {};
  std::shared_ptr<constant::Dialer> d =
      std::make_shared<component::dialer::Dialer>(component::dialer::NewDialer(DialOptions()));
  auto server_dialer = detail::ServerDialer(std::move(d), option_.DialerProxy);
  if (!server_dialer) return Fail(server_dialer.error());
  // The stored config is read, given a Dial function and stored back, which keeps the settings
  // made in NewMieru. This has to come before Start so that the client starts with a way to reach
  // its server.
  auto config = client_->Load();
  if (!config) return Fail(config.error());
  std::shared_ptr<constant::Dialer> dialer = *server_dialer;
  // The capture by value keeps the dialer alive for as long as the config holds this function,
  // after this method has returned.
  config->Dial = [dialer](std::string address)
      -> asio::awaitable<Result<std::shared_ptr<common::net::Conn>>> {
    auto dialing = dialer->DialContext(Context{}, "tcp", std::move(address));
    co_return co_await std::move(dialing);
  };
  if (Status st = client_->Store(std::move(*config)); !st) return Fail(st.error());
  if (Status st = client_->Start(); !st) {
    return Fail(Errorf("failed to start mieru client: {}", st.error()));
  }
  return {};
}

asio::awaitable<Result<std::shared_ptr<common::net::Conn>>> Mieru::Open(uint8_t command,
                                                                        socks5::Addr target,
                                                                        std::string printed) {
  // Start errors pass through unchanged; only a bad target and a failed client dial get the "dial
  // to ..." prefix built from printed.
  if (Status st = EnsureClientIsRunning(); !st) co_return Fail(st.error());
  if (target.Empty()) co_return Fail(Errorf("dial to {} failed: {}", printed, "bad address"));
  auto dialing = client_->Dial(command, std::move(target));
  auto conn = co_await std::move(dialing);
  if (!conn) co_return Fail(Errorf("dial to {} failed: {}", printed, conn.error()));
  co_return std::move(*conn);
}

asio::awaitable<Result<std::shared_ptr<constant::Conn>>> Mieru::DialContext(
    Context, std::shared_ptr<constant::Metadata> m) {
  const std::string host = m->Host.empty() ? m->DstIP.Unmap().String() : m->Host;
  const std::string printed = common::net::JoinHostPort(host, std::to_string(m->DstPort));
  auto opening = Open(mieru::kCommandConnect, socks5::ParseAddr(printed), printed);
  auto conn = co_await std::move(opening);
  if (!conn) co_return Fail(conn.error());
  co_return NewConn(std::move(*conn), *this);
}

asio::awaitable<Result<std::shared_ptr<constant::PacketConn>>> Mieru::ListenPacketContext(
    Context ctx, std::shared_ptr<constant::Metadata> m) {
  auto resolving = ResolveUDP(ctx, m);
  Status resolved = co_await std::move(resolving);
  if (!resolved) co_return Fail(resolved.error());
  // Read only after ResolveUDP has succeeded, as the association's target is taken from m's
  // address.
  const common::net::Address udp = m->UDPAddr();
  auto opening = Open(mieru::kCommandUDPAssociate, socks5::ParseAddrToSocksAddr(udp), udp.String());
  auto conn = co_await std::move(opening);
  if (!conn) co_return Fail(conn.error());
  auto pc = common::net::packet::NewThreadSafePacketConn(mieru::NewUDPAssociate(std::move(*conn)));
  co_return NewPacketConn(std::move(pc), *this, &detail::ResolveThroughDefault);
}

constant::ProxyInfo Mieru::ProxyInfo() const {
  auto info = Base::ProxyInfo();
  info.DialerProxy = option_.DialerProxy;
  return info;
}

Status Mieru::Close() {
  std::lock_guard lock(mu_);
  if (client_->IsRunning()) return client_->Stop();
  return {};
}

Result<std::shared_ptr<Mieru>> NewMieru(const MieruOption& option) {
  auto config = BuildMieruClientConfig(option);
  if (!config) return Fail(Errorf("failed to build mieru client config: {}", config.error()));
  auto client = std::make_shared<mieru::Client>();
  if (Status st = client->Store(std::move(*config)); !st) {
    return Fail(Errorf("failed to store mieru client config: {}", st.error()));
  }
  int port = option.Port;
  // A range is shown by its first port, so "2000-2010" gives an address ending in :2000; the
  // client keeps both bounds. The result is read unchecked because BuildMieruClientConfig has
  // already accepted the same text.
  if (port == 0) port = BeginAndEndPortFromPortRange(option.PortRange)->first;
  // Its client dials its own underlay, without fast open or multipath.
  BaseOption base = StreamBaseOption(option, option.Name,
                                     common::net::JoinHostPort(option.Server, std::to_string(port)),
                                     constant::AdapterType::kMieru, option.UDP);
  base.TFO = false;
  base.MPTCP = false;
  return std::make_shared<Mieru>(std::move(base), option, std::move(client));
}

}  // namespace tarvok::adapter::outbound

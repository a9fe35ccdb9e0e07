#include "listener/shadowsocks/shadowsocks.h"

#include <algorithm>
#include <atomic>
#include <cctype>

#include <boost/url/parse.hpp>

#include "adapter/inbound/drain.h"
#include "adapter/inbound/listen.h"
#include "common/buf/buffer.h"
#include "common/net/accept.h"
#include "common/net/wrappers.h"
#include "common/structure/json.h"
#include "common/utils/kept.h"
#include "lib/runtime/runtime.h"
#include "listener/sing/sing.h"
#include "log/log.h"
#include "common/clock/clock.h"
#include "transport/shadowsocks/core/cipher.h"
#include "transport/shadowsocks/method.h"
#include "transport/shadowsocks/ss2022/conn.h"
#include "transport/socks5/socks5.h"

namespace tarvok::listener::shadowsocks {

namespace {

namespace asio = boost::asio;
namespace inbound = adapter::inbound;
namespace ss = transport::shadowsocks::core;
namespace ss2022 = transport::shadowsocks::ss2022;
using common::net::Address;
using lib::runtime::Errorf;
using lib::runtime::Fail;
using lib::runtime::Result;
using lib::runtime::Runtime;
using lib::runtime::Status;

constexpr std::string_view kDefaultName = "DEFAULT-SHADOWSOCKS";
// How long a client has for its request (salt, header, address), as on the
// engine's other protocol servers.
constexpr std::chrono::seconds kHandshakeTimeout{10};

// One decrypted datagram on its way to the dispatcher.
class Packet final : public constant::UDPPacket, public constant::UDPPacketInAddr {
 public:
  Packet(std::shared_ptr<common::net::PacketConn> pc, Address sender, common::buf::Buffer payload)
      : pc_(std::move(pc)), sender_(std::move(sender)), payload_(std::move(payload)) {}
  std::span<const std::byte> Data() const override { return payload_.Bytes(); }
  void Drop() override { payload_ = common::buf::Buffer(); }
  Address LocalAddr() const override { return sender_; }
  Address InAddr() const override { return pc_->LocalAddr(); }
  asio::awaitable<Result<size_t>> WriteBack(std::span<const std::byte> data,
                                            Address from) override {
    if (!from.Valid()) co_return Fail("address is invalid");
    auto addr = transport::socks5::ParseAddrToSocksAddr(from);
    std::vector<std::byte> datagram(addr.size() + data.size());
    std::memcpy(datagram.data(), addr.data(), addr.size());
    if (!data.empty()) std::memcpy(datagram.data() + addr.size(), data.data(), data.size());
    auto writing = pc_->WriteTo(datagram, sender_);
    auto sent = co_await std::move(writing);
    if (!sent) co_return Fail(sent.error());
    co_return datagram.size();
  }

 private:
  std::shared_ptr<common::net::PacketConn> pc_;
  Address sender_;
  common::buf::Buffer payload_;
};

// The replay memories of the keys served, kept over a re-creation with the
// same keys (a reload that changed something else), so that connections
// recorded before it are not taken again after it. A few left-over ones of
// keys no longer served stay too.
constexpr size_t kSpareReplayMemories = 4;

std::shared_ptr<ss::SaltFilter> SaltFilterFor(std::string_view method, std::string_view password) {
  static common::utils::Kept<ss::SaltFilter> kept(kSpareReplayMemories);
  // Method names differ in case between the two AEAD tables, not in keys.
  std::string lower(method);
  std::ranges::transform(lower, lower.begin(), [](unsigned char c) { return std::tolower(c); });
  return kept.Get(common::utils::KeptKey({"ss", lower, password}),
                  [] { return std::make_shared<ss::SaltFilter>(); });
}

std::shared_ptr<ss2022::SaltWindow> SaltWindowFor(std::string_view method,
                                                  std::string_view password) {
  static common::utils::Kept<ss2022::SaltWindow> kept(kSpareReplayMemories);
  return kept.Get(common::utils::KeptKey({"ss2022", method, password}),
                  [] { return std::make_shared<ss2022::SaltWindow>(); });
}

struct Shared {
  std::atomic<bool> closed{false};
  // One of the two: a classic cipher or a 2022 method.
  std::shared_ptr<const ss::Cipher> cipher;
  std::shared_ptr<const ss2022::ServerConfig> modern;
  std::shared_ptr<ss::SaltFilter> filter;
  std::shared_ptr<sing::ListenerHandler> handler;
  std::shared_ptr<constant::Tunnel> tunnel;
  inbound::Additions additions;
  bool is_default = false;
  inbound::Drain drain;
};

// Whether a failed first read failed a check of ours (key, replay, time,
// header), rather than the peer ending or going quiet.
bool FailedCheck(const lib::runtime::Error& err) {
  return !err.Timeout() && !Is(err, lib::runtime::ErrEOF()) &&
         !Is(err, lib::runtime::ErrUnexpectedEOF()) && !Is(err, lib::runtime::ErrClosed());
}

asio::awaitable<void> HandleConn(std::shared_ptr<Shared> s, std::shared_ptr<common::net::Conn> conn) {
  // The request must come whole within the bound, so a peer that opens and
  // then stalls holds nothing here for long.
  const auto handshake_end = common::net::DeadlineClock::now() + kHandshakeTimeout;
  (void)conn->SetReadDeadline(handshake_end);
  auto wrapped =
      s->modern ? ss2022::NewServerConn(conn, s->modern) : s->cipher->StreamConn(conn, s->filter);
  auto reading = transport::socks5::ReadOwnedAddr(wrapped);
  auto target = co_await std::move(reading);
  if (!target) {
    // Bad keys, replays and garbage look alike to the peer: no answer, and
    // the close comes only after a drain of its own, not at the byte where
    // the check failed.
    if (!FailedCheck(target.error())) {
      (void)wrapped->Close();
      co_return;
    }
    auto draining = s->drain.Close(conn, handshake_end);
    co_await std::move(draining);
    co_return;
  }
  (void)wrapped->SetReadDeadline(common::net::kNoDeadline);
  auto bytes = target->Bytes();
  auto handling = s->handler->HandleSocket(std::vector<uint8_t>(bytes.begin(), bytes.end()),
                                           wrapped, {});
  co_await std::move(handling);
}

asio::awaitable<void> ReadLoop(std::shared_ptr<Shared> s, std::shared_ptr<common::net::PacketConn> pc) {
  std::vector<std::byte> buf(ss::kMaxPacketSize);
  while (!s->closed.load()) {
    auto reading = pc->ReadFrom(buf);
    auto got = co_await std::move(reading);
    if (!got) {
      if (s->closed.load() || Is(got.error(), lib::runtime::ErrClosed())) co_return;
      continue;  // an undecryptable datagram, or a passing socket error
    }
    auto data = std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(buf.data()), got->size);
    const size_t addr_len = transport::socks5::AddrLen(data);
    if (data.empty() || addr_len == 0 || addr_len > data.size()) continue;
    auto payload = common::buf::Buffer::New(data.size() - addr_len);
    auto room = payload.Extend(data.size() - addr_len);
    std::memcpy(room.data(), data.data() + addr_len, room.size());
    auto packet = std::make_shared<Packet>(pc, got->from, std::move(payload));
    auto [p, m] = inbound::NewPacket(data.first(addr_len), packet, constant::Type::kSHADOWSOCKS,
                                     s->additions);
    s->tunnel->HandleUDPPacket(std::move(p), std::move(m));
  }
}

class ListenerImpl final : public Listener {
 public:
  ListenerImpl(config::ShadowsocksServer config, std::shared_ptr<Shared> shared)
      : config_(std::move(config)), shared_(std::move(shared)) {}

  std::vector<Address> AddrList() const override {
    std::vector<Address> out;
    for (const auto& l : tcp_) out.push_back(l->Addr());
    for (const auto& u : udp_) out.push_back(u->LocalAddr());
    return out;
  }
  Status Close() override {
    shared_->closed.store(true);
    Status last;
    for (const auto& l : tcp_) {
      if (auto st = l->Close(); !st) last = st;
    }
    for (const auto& u : udp_) {
      if (auto st = u->Close(); !st) last = st;
    }
    return last;
  }
  std::string Config() const override { return common::structure::ToJsonText(config_); }
  std::string RedactedConfig() const override { return config_.Redacted(); }

  config::ShadowsocksServer config_;
  std::shared_ptr<Shared> shared_;
  std::vector<std::shared_ptr<common::net::Listener>> tcp_;
  std::vector<std::shared_ptr<common::net::PacketConn>> udp_;
};

}  // namespace

Result<std::shared_ptr<Listener>> New(const config::ShadowsocksServer& config,
                                      std::shared_ptr<constant::Tunnel> tunnel,
                                      inbound::Additions additions) {
  return New(config, std::move(tunnel), std::move(additions), Carriers{});
}

Result<std::shared_ptr<Listener>> New(const config::ShadowsocksServer& config,
                                      std::shared_ptr<constant::Tunnel> tunnel,
                                      inbound::Additions additions, Carriers carriers) {
  auto s = std::make_shared<Shared>();
  if (carriers.cipher) {
    s->cipher = carriers.cipher;
  } else if (ss2022::Method::Known(config.Cipher)) {
    auto method = ss2022::Method::New(config.Cipher, config.Password);
    if (!method) return Fail(method.error());
    // Relays with users need a user table this record does not carry.
    if ((*method)->Keys().size() > 1) return Fail(Errorf("{}: a server takes one key", config.Cipher));
    auto modern = std::make_shared<ss2022::ServerConfig>();
    modern->method = std::move(*method);
    modern->clock = &common::clock::Now;
    modern->salts = SaltWindowFor(config.Cipher, config.Password);
    s->modern = std::move(modern);
  } else if (transport::shadowsocks::IsAeadName(config.Cipher)) {
    // The AEAD names of the client's library, exactly as a proxy entry
    // gives them; every other name is the classic registry's.
    auto cipher = transport::shadowsocks::NewAeadCipher(config.Cipher, config.Password);
    if (!cipher) return Fail(cipher.error());
    s->cipher = *cipher;
  } else {
    auto cipher = ss::PickCipher(config.Cipher, {}, config.Password);
    if (!cipher) {
      // The method is the one thing to mend in the settings: name it.
      if (Is(cipher.error(), ss::ErrCipherNotSupported())) {
        return Fail(Errorf("{}: \"{}\"", cipher.error(), config.Cipher));
      }
      return Fail(cipher.error());
    }
    s->cipher = *cipher;
  }
  if (s->cipher) s->filter = SaltFilterFor(config.Cipher, config.Password);
  s->tunnel = tunnel;
  s->is_default = additions.empty();
  if (s->is_default) {
    additions = {inbound::WithInName(std::string(kDefaultName)), inbound::WithSpecialRules("")};
  }
  s->additions = additions;
  sing::ListenerConfig hc;
  hc.Tunnel = tunnel;
  hc.Type = constant::Type::kSHADOWSOCKS;
  hc.Additions = additions;
  hc.MuxOption = config.MuxOption;
  auto handler = sing::NewListenerHandler(std::move(hc));
  if (!handler) return Fail(handler.error());
  s->handler = *handler;
  // A cipher the caller chose (the plain method) was warned about there.
  if (s->cipher && !s->cipher->Authenticated() && !carriers.cipher) {
    log::Warnln("[ShadowSocks] {} carries no integrity protection: anyone on the path can alter "
                "the traffic undetected",
                config.Cipher);
  }

  auto l = std::make_shared<ListenerImpl>(config, s);
  auto ex = Runtime::Default().Next();
  for (const auto& addr : adapter::inbound::SplitListen(config.Listen)) {
    if (config.Udp || carriers.kcp) {
      auto pc = inbound::ListenPacket(ex, "udp", addr);
      if (!pc) {
        (void)l->Close();  // nothing of a failed start stays bound
        return Fail(pc.error());
      }
      if (carriers.kcp) {
        l->udp_.push_back(*pc);
        continue;  // KCP sessions carry the streams: no TCP listener here
      }
      // No address or port reuse: with SO_REUSEPORT the kernel would split
      // the datagrams between this socket and one still open from before.
      auto wrapped =
          s->modern ? ss2022::NewServerPacketConn(*pc, s->modern) : s->cipher->PacketConn(*pc);
      l->udp_.push_back(wrapped);
    }
    auto ln = inbound::Listen(ex, "tcp", addr);
    if (!ln) {
      (void)l->Close();
      return Fail(ln.error());
    }
    l->tcp_.push_back(*ln);
  }
  for (const auto& pc : l->udp_) {
    if (!carriers.kcp) {
      lib::runtime::Spawn(ex, ReadLoop(s, pc));
      continue;
    }
    auto serving = carriers.kcp(pc, [s](std::shared_ptr<common::net::Conn> c) {
      lib::runtime::Spawn(c->Executor(), HandleConn(s, c));
    });
    lib::runtime::Spawn(ex, std::move(serving));
  }
  for (const auto& ln : l->tcp_) {
    auto loop = [](std::shared_ptr<Shared> s, std::shared_ptr<common::net::Listener> ln,
                   Carriers carriers) -> asio::awaitable<void> {
      auto accepting = common::net::AcceptLoop(
          ln, [] { return Runtime::Default().Next(); }, [s] { return s->closed.load(); },
          [s, front = carriers.front](std::shared_ptr<common::net::Conn> c) {
            if (s->is_default && !inbound::IsRemoteAddrDisAllowed(c->RemoteAddr())) {
              (void)c->Close();
              return;
            }
            if (front) {
              Carriers::Serve serve = [s](std::shared_ptr<common::net::Conn> inner) {
                return HandleConn(s, std::move(inner));
              };
              lib::runtime::Spawn(c->Executor(), front(c, std::move(serve)));
              return;
            }
            lib::runtime::Spawn(c->Executor(), HandleConn(s, c));
          });
      co_await std::move(accepting);
    };
    lib::runtime::Spawn(ex, loop(s, ln, carriers));
  }
  return std::shared_ptr<Listener>(l);
}

Result<SSURL> ParseSSURL(std::string_view text) {
  auto parsed = boost::urls::parse_uri_reference(text);
  if (!parsed) return Fail(lib::runtime::Errorf("parse {}: {}", text, parsed.error().message()));
  SSURL out;
  out.address = std::string(parsed->encoded_host_and_port());
  if (parsed->has_userinfo()) {
    out.cipher = parsed->user();
    out.password = parsed->password();
  }
  return out;
}

}  // namespace tarvok::listener::shadowsocks

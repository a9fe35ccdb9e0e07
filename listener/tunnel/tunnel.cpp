/*
 * Binds a TCP listener or a UDP socket and hands what arrives to the tunnel, addressed to a target
 * fixed at creation. New and NewUDP open the socket, check the target, fill a forward object and
 * spawn a loop that shares ownership of it. AcceptLoop pairs a connection with its metadata and
 * starts the handler; ReadLoop wraps a datagram in a packet whose replies leave through the same
 * socket. Close sets an atomic flag before it closes the socket, and the loops read that flag to
 * notice the shutdown.
 */
#include "listener/tunnel/tunnel.h"

#include <atomic>

#include "adapter/inbound/listen.h"
#include "common/net/accept.h"
#include "common/net/tcp.h"
#include "lib/runtime/runtime.h"
#include "transport/socks5/addr.h"

namespace tarvok::listener::tunnel {

namespace {

namespace asio = boost::asio;
using common::net::Address;
using lib::runtime::Result;
using lib::runtime::Runtime;

// The largest UDP payload: a shorter buffer would cut datagrams silently.
constexpr size_t kPacketBuffer = 64 * 1024;

// New fills the fields before it spawns AcceptLoop. After that only closed_ is written, so the
// loop and the getters read the others without a lock.
class tcpForward final : public Listener {
 public:
  std::string Address() const override { return l_->Addr().String(); }
  std::string RawAddress() const override { return addr_; }
  lib::runtime::Status Close() override {
    // The flag is set first because closing the socket can wake a pending accept, which must
    // already find closed_ true.
    closed_.store(true);
    return l_->Close();
  }
  const std::string& Target() const override { return target_text_; }
  const std::string& Proxy() const override { return proxy_; }

  std::shared_ptr<common::net::Listener> l_;
  std::string addr_, target_text_, proxy_;
  transport::socks5::Addr target_;
  adapter::inbound::Additions additions_;
  std::atomic<bool> closed_{false};
};

class udpForward final : public PacketConn {
 public:
  std::string Address() const override { return pc_->LocalAddr().String(); }
  std::string RawAddress() const override { return addr_; }
  lib::runtime::Status Close() override {
    // Same order as in tcpForward: ReadLoop looks at closed_ when its read fails, and would take
    // the failure for a passing error if the flag came later.
    closed_.store(true);
    return pc_->Close();
  }
  const std::string& Target() const override { return target_text_; }
  const std::string& Proxy() const override { return proxy_; }

  std::shared_ptr<common::net::PacketConn> pc_;
  std::string addr_, target_text_, proxy_;
  transport::socks5::Addr target_;
  adapter::inbound::Additions additions_;
  std::atomic<bool> closed_{false};
};

class packet final : public constant::UDPPacket, public constant::UDPPacketInAddr {
 public:
  packet(std::shared_ptr<common::net::PacketConn> pc, common::net::Address r, std::vector<std::byte> b)
      : pc_(std::move(pc)), r_addr_(std::move(r)), payload_(std::move(b)) {}
  std::span<const std::byte> Data() const override { return payload_; }
  // Swapping with an empty temporary frees the storage at once, where clear() would keep the
  // capacity. Afterwards Data() is empty, and spans taken from it earlier are no longer valid.
  void Drop() override { std::vector<std::byte>().swap(payload_); }
  common::net::Address LocalAddr() const override { return r_addr_; }
  common::net::Address InAddr() const override { return pc_->LocalAddr(); }
  asio::awaitable<Result<size_t>> WriteBack(std::span<const std::byte> data,
                                            common::net::Address) override {
    // The address argument is ignored: a reply goes to the sender of the datagram, from the socket
    // that received it.
    auto send = pc_->WriteTo(data, r_addr_);
    co_return co_await std::move(send);
  }

 private:
  std::shared_ptr<common::net::PacketConn> pc_;
  common::net::Address r_addr_;
  std::vector<std::byte> payload_;
};

asio::awaitable<void> AcceptLoop(std::shared_ptr<tcpForward> self,
                                 std::shared_ptr<constant::Tunnel> tunnel) {
  // The callbacks hold self, so the forward stays alive while the loop runs even if the caller has
  // let go of its pointer.
  auto accept_loop = common::net::AcceptLoop(
      self->l_, [] { return Runtime::Default().Next(); }, [self] { return self->closed_.load(); },
      [self, tunnel](std::shared_ptr<common::net::Conn> conn) {
        const auto& s = self;
        // A connection accepted while the forward closes is not served.
        if (s->closed_.load() || !tunnel) {
          (void)conn->Close();
          return;
        }
        auto [c, m] = adapter::inbound::NewSocket(s->target_.Bytes(), conn,
                                                  constant::Type::kTUNNEL, s->additions_);
        // The handler gets a coroutine of its own on the connection's executor, so a long
        // connection does not hold up the next accept.
        lib::runtime::Spawn(c->Executor(), tunnel->HandleTCPConn(c, m));
      });
  co_await std::move(accept_loop);
}

asio::awaitable<void> ReadLoop(std::shared_ptr<udpForward> self,
                               std::shared_ptr<constant::Tunnel> tunnel) {
  // One receive buffer for the loop; each datagram keeps a copy of its
  // own size, so queued datagrams never pin 64 KiB each.
  std::vector<std::byte> buf(kPacketBuffer);
  for (;;) {
    auto read = self->pc_->ReadFrom(buf);
    auto r = co_await std::move(read);
    if (!r) {
      if (self->closed_.load()) co_return;
      continue;
    }
    // A datagram whose read completes after Close is dropped and not handed to the tunnel.
    if (self->closed_.load()) co_return;
    if (!tunnel) continue;
    std::vector<std::byte> payload(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(r->size));
    auto p = std::make_shared<packet>(self->pc_, r->from, std::move(payload));
    auto [pkt, m] = adapter::inbound::NewPacket(self->target_.Bytes(), p, constant::Type::kTUNNEL,
                                                self->additions_);
    tunnel->HandleUDPPacket(pkt, m);
  }
}

adapter::inbound::Additions WithProxy(const std::string& proxy, adapter::inbound::Additions additions) {
  if (proxy.empty()) return additions;
  // The proxy entry goes in front: additions [a, b] with proxy "P" become [special proxy P, a, b].
  adapter::inbound::Additions out{adapter::inbound::WithSpecialProxy(proxy)};
  out.insert(out.end(), additions.begin(), additions.end());
  return out;
}

// A port is required: a forward without one has nowhere to go.
transport::socks5::Addr ParseTarget(const std::string& target) {
  std::string host, port;
  // A text that does not split and one with an empty port both give an empty Addr, which New and
  // NewUDP report as an invalid target.
  if (!adapter::inbound::SplitHostPort(target, &host, &port) || port.empty()) return {};
  return transport::socks5::ParseAddr(target);
}

}  // namespace

Result<std::shared_ptr<Listener>> New(std::string address, std::string target, std::string proxy,
                                      std::shared_ptr<constant::Tunnel> tunnel,
                                      adapter::inbound::Additions additions) {
  auto ex = Runtime::Default().Next();
  // The address is bound before the target is looked at, so when both are wrong the caller sees
  // the listen error.
  auto l = adapter::inbound::Listen(ex, "tcp", address);
  if (!l) return lib::runtime::Fail(l.error());
  auto t = ParseTarget(target);
  if (t.Empty()) {
    (void)(*l)->Close();
    return lib::runtime::Fail(lib::runtime::Errorf("invalid target address {}", target));
  }
  auto self = std::make_shared<tcpForward>();
  self->l_ = *l;
  self->addr_ = std::move(address);
  self->target_text_ = std::move(target);
  self->target_ = t;
  // WithProxy reads proxy, so it has to run before the next statement moves the string away.
  self->additions_ = WithProxy(proxy, std::move(additions));
  self->proxy_ = std::move(proxy);
  // Spawned last, since the loop may start on another thread at once and reads the fields set
  // above.
  lib::runtime::Spawn(ex, AcceptLoop(self, std::move(tunnel)));
  return std::shared_ptr<Listener>(self);
}

Result<std::shared_ptr<PacketConn>> NewUDP(std::string address, std::string target,
                                           std::string proxy,
                                           std::shared_ptr<constant::Tunnel> tunnel,
                                           adapter::inbound::Additions additions) {
  auto ex = Runtime::Default().Next();
  // ListenUDP takes a parsed address, not text. A failure in either step returns before there is a
  // socket to close.
  auto addr = adapter::inbound::ListenAddress("udp", address);
  if (!addr) return lib::runtime::Fail(addr.error());
  auto pc = common::net::ListenUDP(ex, *addr);
  if (!pc) return lib::runtime::Fail(pc.error());
  auto t = ParseTarget(target);
  if (t.Empty()) {
    (void)(*pc)->Close();
    return lib::runtime::Fail(lib::runtime::Errorf("invalid target address {}", target));
  }
  auto self = std::make_shared<udpForward>();
  self->pc_ = *pc;
  self->addr_ = std::move(address);
  self->target_text_ = std::move(target);
  self->target_ = t;
  self->additions_ = WithProxy(proxy, std::move(additions));
  self->proxy_ = std::move(proxy);
  lib::runtime::Spawn(ex, ReadLoop(self, std::move(tunnel)));
  return std::shared_ptr<PacketConn>(self);
}

}  // namespace tarvok::listener::tunnel

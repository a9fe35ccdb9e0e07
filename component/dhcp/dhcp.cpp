/*
 * Asks the DHCP server on one interface for its name servers. ResolveDNSFromDHCP opens the socket
 * with ListenDHCPClient, wraps it as a connection towards the broadcast address and hands it with
 * a DiscoverCodec to Pump, which runs as its own task. The codec carries the state of the
 * exchange: bytes still to send, whether it has finished and the servers found. The caller waits
 * for the task or its context, then reads the answer from the codec.
 */
#include "component/dhcp/dhcp.h"

#include <sys/socket.h>

#include <random>

#include "common/net/codec.h"
#include "common/net/rawconn.h"
#include "common/net/wrappers.h"
#include "component/dialer/dialer.h"
#include "component/iface/iface.h"
#include "lib/dhcp/dhcp.h"
#include "lib/runtime/future.h"
#include "lib/runtime/runtime.h"

namespace tarvok::component::dhcp {

namespace net = common::net;
namespace netip = lib::netip;
using lib::runtime::Context;
using lib::runtime::Fail;
using lib::runtime::Result;
using lib::runtime::Status;
template <typename T>
using Awaitable = boost::asio::awaitable<T>;

namespace {

constexpr uint16_t kClientPort = 68;
constexpr uint16_t kServerPort = 67;

// Allocated once and not freed, so the reference stays valid even while other static objects are
// being destroyed.
const netip::Addr& Broadcast() {
  static const netip::Addr& a = *new netip::Addr(netip::Addr::From4({255, 255, 255, 255}));
  return a;
}

// The pump's view of the discover exchange.
class PumpedCodec final : public net::Codec {
 public:
  explicit PumpedCodec(lib::dhcp::DiscoverCodec& c) : c_(c) {}
  std::span<uint8_t> Buffer() override { return c_.Buffer(); }
  void Commit(size_t n) override { c_.Commit(n); }
  std::span<const uint8_t> Output() const override { return c_.Output(); }
  void Flushed() override { c_.Flushed(); }
  bool Finished() const override { return c_.Finished(); }
  Status Outcome() const override { return c_.Outcome(); }

 private:
  // Borrowed, so the codec must outlive this adapter; Pump sees to that by holding a shared_ptr in
  // its own frame.
  lib::dhcp::DiscoverCodec& c_;
};

// A connection without raw access is left as it is and counts as success. The callback returns
// nothing, so the error of setsockopt travels out through err and takes precedence over that of
// Control.
Status AllowBroadcast(net::PacketConn& pc) {
  auto* accessor = dynamic_cast<net::RawConnAccessor*>(&pc);
  if (accessor == nullptr) return {};
  auto raw = accessor->SyscallConn();
  if (!raw) return Fail(raw.error());
  int err = 0;
  auto run = (*raw)->Control([&err](int fd) {
    int on = 1;
    if (::setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &on, sizeof on) != 0) err = errno;
  });
  if (err != 0) return Fail(lib::runtime::Error::FromErrno(err));
  return run;
}

struct Exchange {
  std::shared_ptr<lib::dhcp::DiscoverCodec> codec;
  Status outcome;
};

// Takes both pointers by value: the task keeps the connection and the codec alive even when the
// caller has stopped waiting. The codec goes back with the status because a failed pump may still
// have something to tell.
Awaitable<Exchange> Pump(std::shared_ptr<net::Conn> conn, std::shared_ptr<lib::dhcp::DiscoverCodec> codec) {
  PumpedCodec pumped(*codec);
  auto pump = net::PumpCodec(conn, &pumped);
  Status st = co_await std::move(pump);
  co_return Exchange{codec, st};
}

}  // namespace

Awaitable<Result<std::shared_ptr<net::PacketConn>>> ListenDHCPClient(Context ctx, std::string iface_name) {
  auto listen = dialer::ListenPacket(std::move(ctx), "udp4", "0.0.0.0:" + std::to_string(kClientPort),
                                     netip::AddrPort(Broadcast(), kServerPort),
                                     {dialer::WithInterface(iface_name), dialer::WithAddrReuse(true)});
  auto pc = co_await std::move(listen);
  if (!pc) co_return Fail(pc.error());
  // A datagram socket may send to a broadcast address only when told so.
  if (auto st = AllowBroadcast(**pc); !st) {
    (void)(*pc)->Close();
    co_return Fail(st.error());
  }
  co_return std::move(*pc);
}

Awaitable<Result<std::vector<netip::Addr>>> ResolveDNSFromDHCP(Context ctx, std::string iface_name) {
  auto listen = ListenDHCPClient(ctx, iface_name);
  auto pc = co_await std::move(listen);
  if (!pc) co_return Fail(pc.error());
  // Each read is one datagram from anyone (the codec decides what answers
  // it); writes go to the servers' broadcast address.
  auto conn = net::NewBindPacketConn(*pc, net::Address::IP("udp", Broadcast(), kServerPort));
  // Closes on each return below. Pump holds its own reference, so merely dropping this one would
  // not close the socket.
  struct Closer {
    std::shared_ptr<net::Conn> c;
    ~Closer() { (void)c->Close(); }
  } closer{conn};

  auto iface = iface::ResolveInterface(iface_name);
  if (!iface) co_return Fail(iface.error());
  std::random_device rd;
  // The low 16 bits come from the second draw alone, the high 16 from both.
  const uint32_t xid = (uint32_t(rd()) << 16) ^ uint32_t(rd());
  auto codec = std::make_shared<lib::dhcp::DiscoverCodec>(iface->HardwareAddr, xid);

  auto ex = lib::runtime::CurrentExecutor().value_or(lib::runtime::Runtime::Default().Next());
  auto future = lib::runtime::SpawnFuture(ex, Pump(conn, codec));
  auto waiting = future.Get(ctx);
  auto got = co_await std::move(waiting);
  if (!got) co_return Fail("DHCP not responding");
  // Still holding the discover: it never left.
  if (!got->outcome && !got->codec->Output().empty()) co_return Fail(got->outcome.error());
  // A socket that failed after the discover was sent also ends here, since its Output is then
  // empty.
  if (!got->codec->Finished() || !got->codec->Servers()) co_return Fail("DNS option not found");
  co_return *got->codec->Servers();
}

}  // namespace tarvok::component::dhcp

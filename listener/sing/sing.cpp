/*
 * Turns decoded inbound connections into Metadata records and hands them to the configured Tunnel.
 * A stream goes to HandleTCPConn unless its host is a marker, in which case ParseSpecialFqdn
 * unwraps it and the flows inside come back through the same handler. A packet connection is read
 * in a loop, where the datagrams become Packets that share one ReplyPath, and the loop clears that
 * path before it closes the connection. Additions, inbound address and user name travel in the
 * context under file-local keys until a record is built. The mux server must be installed after
 * the handler exists, because it refers back to it.
 */
#include "listener/sing/sing.h"

#include <cerrno>
#include <mutex>

#include "adapter/outbound/option.h"
#include "common/net/packet/packet.h"
#include "common/utils/uuid.h"
#include "lib/mux/markers.h"
#include "lib/runtime/sync.h"
#include "listener/inner/inner.h"
#include "log/log.h"
#include "transport/mux/server.h"
#include "transport/packetaddr/packetaddr.h"
#include "transport/socks5/socks5.h"
#include "transport/uot/conn.h"

namespace tarvok::listener::sing {

namespace {

namespace asio = boost::asio;
namespace inbound = adapter::inbound;
using common::buf::Buffer;
using common::net::packet::EnhancePacketConn;
using common::net::packet::LentPacket;
using lib::runtime::Errorf;
using lib::runtime::Fail;

// A datagram read into a 16 KiB pooled buffer when its connection lends none.
constexpr size_t kPacketBufferSize = 16 * 1024;

// The function-local static is built on the first call, so the setter and the reader share one key
// object whatever the order of static initialisation.
const lib::runtime::ContextKey<Additions>& AdditionsKey() {
  static const lib::runtime::ContextKey<Additions> key("Additions");
  return key;
}
const lib::runtime::ContextKey<Address>& InAddrKey() {
  static const lib::runtime::ContextKey<Address> key("InAddr");
  return key;
}
const lib::runtime::ContextKey<std::string>& UserKey() {
  static const lib::runtime::ContextKey<std::string> key("User");
  return key;
}

// The mutex and the slot below are allocated once and not freed, so they stay usable while other
// statics are being destroyed at exit.
std::mutex& VmessMuxMutex() {
  static auto* mu = new std::mutex;
  return *mu;
}
VmessMuxServer& VmessMuxSlot() {
  static auto* slot = new VmessMuxServer;
  return *slot;
}

// The context's additions, with the authenticated user appended as InUser.
Additions GetAdditions(const Context& ctx) {
  Additions out;
  // The list is copied, so appending the user does not alter the one stored in the context. A user
  // without a list still gives a list of one.
  if (const auto* list = ctx.Value(AdditionsKey())) out = *list;
  if (const auto* user = ctx.Value(UserKey())) out.push_back(inbound::WithInUser(*user));
  return out;
}

// An invalid address means that none was set; NewPacketConnection then falls back to the
// connection's own local address.
Address GetInAddr(const Context& ctx) {
  const auto* addr = ctx.Value(InAddrKey());
  return addr ? *addr : Address();
}

// The packet-address marker is left out on purpose of this test: it concerns packet connections
// and is checked in NewPacketConnection.
bool IsStreamMarker(const Address& destination) {
  if (!destination.IsDomain()) return false;
  const auto& host = destination.Host();
  return host == lib::mux::kMuxDestination || host == lib::mux::kVmessMuxDestination ||
         host == lib::mux::kUotV1Destination || host == lib::mux::kUotV2Destination;
}
bool IsStreamMarkerHost(std::string_view host) {
  return IsStreamMarker(Address::Domain("tcp", std::string(host), 0));
}

// An IP address as network's address with IPv4-mapped IPv6 made plain;
// empty for a domain or no address.
Address RawAddr(const Address& a, const char* network) {
  if (!a.IsIP()) return {};
  return Address::IP(network, a.AddrPort().Addr().Unmap(), a.Port());
}

// The order sets precedence, since a later step can overwrite an earlier one. With InName "ss-in"
// from the server and "override" from the context, the record ends with "override".
void ApplyRecord(constant::Metadata& m, const ListenerConfig& config, const Context& ctx,
                 const ProtocolMetadata& md, const Address& in_addr) {
  inbound::WithDstAddr(md.Destination)(m);
  inbound::WithSrcAddr(md.Source)(m);
  inbound::WithInAddr(in_addr)(m);
  inbound::ApplyAdditions(m, config.Additions);
  inbound::ApplyAdditions(m, GetAdditions(ctx));
}

// The reply path shared by every packet of one packet connection (or one TUN
// datagram). Writes are serialised, and once the connection has ended the
// path is cleared under the same lock, so no reply goes out through a
// closed connection.
struct ReplyPath {
  // Held across the awaited write, so it has to suspend the waiting coroutine rather than block
  // its thread.
  lib::runtime::AsyncMutex mu;
  // NewPacketConnection sets conn and NewPacket sets writer, so at most one of the two is in use.
  // With both null, WriteBack reports a closed connection.
  std::shared_ptr<PacketConn> conn;
  std::shared_ptr<PacketWriter> writer;
};

const Error& ErrWriteBackClosed() {
  static const Error& e = *new Error(Error::Sentinel("writeBack to closed connection"));
  return e;
}
const Error& ErrAddressInvalid() {
  static const Error& e = *new Error(Error::Sentinel("address is invalid"));
  return e;
}

// One datagram on its way to the tunnel, with its way back. The payload sits in lent_ or buff_,
// depending on which Hold method was called, and data_ is a view into that storage.
class Packet final : public constant::UDPPacket, public constant::UDPPacketInAddr {
 public:
  Packet(std::shared_ptr<ReplyPath> path, Address r_addr, Address l_addr)
      : path_(std::move(path)), r_addr_(std::move(r_addr)), l_addr_(std::move(l_addr)) {}

  void HoldLent(LentPacket lent) {
    // The view is taken before the move, so it relies on the moved LentPacket still holding the
    // same memory.
    data_ = lent.Data();
    lent_ = std::move(lent);
  }
  void HoldBuffer(Buffer buffer) {
    data_ = buffer.Bytes();
    buff_ = std::move(buffer);
  }

  std::span<const std::byte> Data() const override { return data_; }
  // Clears the view before the storage goes, so Data() is empty afterwards rather than dangling.
  // path_ is kept, so a reply can still be written after the drop.
  void Drop() override {
    data_ = {};
    lent_.Put();
    buff_ = Buffer();
  }
  // Gives the client's side, which identifies the flow: the type and UUID address for a packet
  // connection, the plain client address for a NewPacket datagram.
  Address LocalAddr() const override { return r_addr_; }
  Address InAddr() const override { return l_addr_; }

  asio::awaitable<Result<size_t>> WriteBack(std::span<const std::byte> data,
                                            Address from) override {
    // Checked before the path, so an invalid address gives "address is invalid" even when the
    // connection has already ended.
    if (!from.Valid()) co_return Fail(ErrAddressInvalid());
    // The local copy keeps the mutex alive if the Packet is destroyed while this coroutine is
    // suspended. It is declared before guard, so the unlock happens first.
    auto path = path_;
    auto locking = path->mu.Lock();
    auto guard = co_await std::move(locking);
    if (!guard) co_return Fail(guard.error());
    if (path->conn) {
      auto writing = path->conn->WriteTo(data, std::move(from));
      co_return co_await std::move(writing);
    }
    if (path->writer) {
      auto writing = path->writer->WritePacket(data, std::move(from));
      co_return co_await std::move(writing);
    }
    co_return Fail(ErrWriteBackClosed());
  }

 private:
  std::shared_ptr<ReplyPath> path_;
  Address r_addr_;
  Address l_addr_;
  std::span<const std::byte> data_;
  LentPacket lent_;
  Buffer buff_;
};

class Handler;

// The multiplexing server's view of the handler; weak, since the handler
// owns the server.
class MuxHandler final : public transport::mux::ServerHandler {
 public:
  explicit MuxHandler(std::weak_ptr<ListenerHandler> handler) : handler_(std::move(handler)) {}
  // The locked pointer keeps the handler alive until the sub-stream ends. The protocol is left
  // empty because the record's type comes from config_.Type.
  asio::awaitable<void> NewConnection(Context ctx, std::shared_ptr<Conn> conn, Address source,
                                      Address destination) override {
    auto handler = handler_.lock();
    if (!handler) co_return;
    auto handling = handler->NewConnection(ctx, conn, {"", source, destination});
    auto st = co_await std::move(handling);
    if (!st) log::Debugln("[Sing] mux stream: {}", st.error());
  }
  asio::awaitable<void> NewPacketConnection(Context ctx, std::shared_ptr<PacketConn> conn,
                                            Address source, Address destination) override {
    auto handler = handler_.lock();
    if (!handler) co_return;
    auto handling = handler->NewPacketConnection(ctx, conn, {"", source, destination});
    auto st = co_await std::move(handling);
    if (!st) log::Debugln("[Sing] mux packet flow: {}", st.error());
  }

 private:
  std::weak_ptr<ListenerHandler> handler_;
};

class Handler final : public ListenerHandler {
 public:
  explicit Handler(ListenerConfig config) : ListenerHandler(std::move(config)) {}

  // A separate step, because the server's options need a MuxHandler that points to an already
  // shared handler. Call it before serving, as the mux branch dereferences mux_ without a test.
  void SetMux(std::shared_ptr<transport::mux::Server> mux) { mux_ = std::move(mux); }

  asio::awaitable<Status> NewConnection(Context ctx, std::shared_ptr<Conn> conn,
                                        ProtocolMetadata md) override {
    // Tested first, so the carrying stream gets no record of its own; only the flows inside it do.
    if (IsStreamMarker(md.Destination)) {
      auto parsing = ParseSpecialFqdn(ctx, conn, std::move(md));
      co_return co_await std::move(parsing);
    }
    // Every connection of the engine honours its deadlines itself (the Conn
    // contract), so no read-deadline emulation is stacked here.
    auto m = std::make_shared<constant::Metadata>();
    m->NetWork = constant::NetWork::kTCP;
    m->Type = config_.Type;
    m->RawSrcAddr = RawAddr(md.Source, "tcp");
    // Empty for a domain: example.com:443 reaches the record through WithDstAddr in ApplyRecord
    // alone.
    m->RawDstAddr = RawAddr(md.Destination, "tcp");
    // Streams report the connection's local address; a WithInAddr value in the context is read
    // only for packet connections.
    ApplyRecord(*m, config_, ctx, md, conn->LocalAddr());
    auto handling = config_.Tunnel->HandleTCPConn(conn, m);
    co_await std::move(handling);
    co_return Status();
  }

  asio::awaitable<Status> ParseSpecialFqdn(Context ctx, std::shared_ptr<Conn> conn,
                                           ProtocolMetadata md) override {
    // A copy, not a reference, since the branches below move md or replace its destination.
    const std::string host = md.Destination.IsDomain() ? md.Destination.Host() : std::string();
    if (host == lib::mux::kMuxDestination) {
      auto serving = mux_->NewConnection(ctx, conn, md.Source);
      co_return co_await std::move(serving);
    }
    if (host == lib::mux::kVmessMuxDestination) {
      VmessMuxServer server;
      {
        // The function is copied under the lock and called outside it, so the mutex is not held
        // while the coroutine is suspended.
        std::lock_guard lock(VmessMuxMutex());
        server = VmessMuxSlot();
      }
      // Calling an empty std::function would throw, so an uninstalled server ends here with a
      // closed stream and an error.
      if (!server) {
        (void)conn->Close();
        co_return Fail("VMess multiplexing is not served here");
      }
      auto serving = server(ctx, conn, std::move(md), shared_from_this());
      co_return co_await std::move(serving);
    }
    if (host == lib::mux::kUotV1Destination) {
      md.Destination = Address::IP("udp", lib::netip::MustParseAddr("0.0.0.0"), 0);
      auto handling = NewPacketConnection(ctx, transport::uot::NewConn(conn), std::move(md));
      co_return co_await std::move(handling);
    }
    if (host == lib::mux::kUotV2Destination) {
      // The request comes before the datagrams on the same stream, so it must be consumed before
      // the packet connection is built.
      auto reading = transport::uot::ReadRequest(conn);
      auto request = co_await std::move(reading);
      if (!request) {
        (void)conn->Close();
        co_return Fail(Errorf("read UoT request: {}", request.error()));
      }
      // Must precede the next statement, which moves the request away.
      md.Destination = transport::uot::ToUDPAddress(request->destination);
      auto pc = transport::uot::NewServerConn(conn, std::move(*request));
      auto handling = NewPacketConnection(ctx, std::move(pc), std::move(md));
      co_return co_await std::move(handling);
    }
    co_return Fail("not special fqdn");
  }

  asio::awaitable<Status> NewPacketConnection(Context ctx, std::shared_ptr<PacketConn> conn,
                                              ProtocolMetadata md) override {
    // The wrapping comes before conn enters the reply path, so reads, replies and the close all go
    // through the wrapper.
    if (md.Destination.IsDomain() && md.Destination.Host() == lib::mux::kPacketAddrDestination) {
      conn = transport::packetaddr::NewConn(std::move(conn));
    }
    // A new id per connection keeps two connections from the same client address apart, while the
    // datagrams of one connection share a flow key.
    const std::string id = common::utils::NewUUIDV4().String();
    auto path = std::make_shared<ReplyPath>();
    path->conn = conn;
    Address r_addr = Address::Custom(std::string(constant::String(config_.Type)), id,
                                     RawAddr(md.Source, "udp"));
    Address l_addr = GetInAddr(ctx);
    if (!l_addr.Valid()) l_addr = conn->LocalAddr();

    // Looked up once before the loop. The raw pointer stays valid because conn is held by this
    // coroutine.
    auto* lending = dynamic_cast<EnhancePacketConn*>(conn.get());
    Status result;
    for (;;) {
      // A new Packet each time, because the tunnel may keep it long after the next read has begun.
      auto packet = std::make_shared<Packet>(path, r_addr, l_addr);
      Address destination;
      if (lending != nullptr) {
        auto reading = lending->WaitReadFrom();
        auto got = co_await std::move(reading);
        if (!got) {
          result = Fail(got.error());
          break;
        }
        // Read before the move below empties *got.
        destination = got->From();
        packet->HoldLent(std::move(*got));
      } else {
        // The packet takes this buffer over until it is dropped, so it cannot be reused for the
        // next read.
        auto buffer = Buffer::New(kPacketBufferSize);
        auto reading = conn->ReadPacket(&buffer);
        auto from = co_await std::move(reading);
        if (!from) {
          result = Fail(from.error());
          break;
        }
        destination = std::move(*from);
        packet->HoldBuffer(std::move(buffer));
      }
      // Nothing is awaited here, so reading goes on while earlier datagrams are still being
      // handled. The destination comes from the read, not from md.
      HandlePacket(ctx, std::move(packet), md.Source, destination, l_addr);
    }

    {
      // Taking the lock waits for a reply that is being written, so the connection is not closed
      // in the middle of it.
      auto locking = path->mu.Lock();
      auto guard = co_await std::move(locking);
      path->conn.reset();
    }
    (void)conn->Close();
    // The loop leaves only on a failed read, so result holds an error here; the ordinary ends are
    // turned into success.
    if (!result && ShouldIgnorePacketError(result.error())) co_return Status();
    co_return result;
  }

  void NewPacket(Context ctx, Buffer datagram, ProtocolMetadata md,
                 const std::function<std::shared_ptr<PacketWriter>()>& make_writer) override {
    // Each datagram has its own path, which is not cleared, so the writer lives as long as the
    // packets that refer to it.
    auto path = std::make_shared<ReplyPath>();
    path->writer = make_writer();
    Address l_addr = path->writer ? path->writer->LocalAddr() : Address();
    auto packet = std::make_shared<Packet>(path, RawAddr(md.Source, "udp"), l_addr);
    packet->HoldBuffer(std::move(datagram));
    HandlePacket(ctx, std::move(packet), md.Source, md.Destination, l_addr);
  }

  void NewError(Context, const Error& err) override {
    log::Warnln("{} listener get error: {}", constant::String(config_.Type), err);
  }

  asio::awaitable<void> HandleSocket(std::vector<uint8_t> target, std::shared_ptr<Conn> conn,
                                     Additions extra) override {
    auto [wrapped, m] = inbound::NewSocket(target, conn, config_.Type, config_.Additions);
    if (IsStreamMarkerHost(m->Host)) {
      // There is no parent context here, so extra is put into a new one to reach the records of
      // the unwrapped flows.
      auto ctx = WithAdditions(Context(), std::move(extra));
      auto parsing = ParseSpecialFqdn(ctx, wrapped, ConvertMetadata(*m));
      auto st = co_await std::move(parsing);
      if (!st) (void)wrapped->Close();
      co_return;
    }
    // NewSocket has already been given the server's additions, so the connection's own come second
    // and can overwrite them.
    inbound::ApplyAdditions(*m, extra);
    auto handling = config_.Tunnel->HandleTCPConn(wrapped, m);
    co_await std::move(handling);
  }

 private:
  void HandlePacket(const Context& ctx, std::shared_ptr<Packet> packet, const Address& source,
                    const Address& destination, const Address& l_addr) {
    auto m = std::make_shared<constant::Metadata>();
    m->NetWork = constant::NetWork::kUDP;
    m->Type = config_.Type;
    m->RawSrcAddr = RawAddr(source, "udp");
    m->RawDstAddr = RawAddr(destination, "udp");
    ApplyRecord(*m, config_, ctx, {"", source, destination}, l_addr);
    config_.Tunnel->HandleUDPPacket(std::move(packet), std::move(m));
  }

  std::shared_ptr<transport::mux::Server> mux_;
};

// Looks for EPIPE, ECONNRESET or ENOTCONN in the error itself, then depth first in its causes, so
// a wrapped reset is found too. The same errno may arrive in the generic or the system category,
// hence two checks.
bool HasErrno(const Error& err) {
  if (auto code = err.Code(); code && code.category() == std::generic_category()) {
    int v = code.value();
    if (v == EPIPE || v == ECONNRESET || v == ENOTCONN) return true;
  }
  if (auto code = err.Code(); code && code.category() == std::system_category()) {
    int v = code.value();
    if (v == EPIPE || v == ECONNRESET || v == ENOTCONN) return true;
  }
  for (const auto& cause : err.Causes()) {
    if (HasErrno(cause)) return true;
  }
  return false;
}

}  // namespace

Context WithAdditions(Context parent, Additions additions) {
  return lib::runtime::WithValue(std::move(parent), AdditionsKey(), std::move(additions));
}
Context WithInAddr(Context parent, Address addr) {
  return lib::runtime::WithValue(std::move(parent), InAddrKey(), std::move(addr));
}
Context WithUser(Context parent, std::string user) {
  return lib::runtime::WithValue(std::move(parent), UserKey(), std::move(user));
}

// Streams already being served keep the copy they took, so a new server only affects marker
// streams that are parsed later.
void SetVmessMuxServer(VmessMuxServer server) {
  std::lock_guard lock(VmessMuxMutex());
  VmessMuxSlot() = std::move(server);
}

Result<std::shared_ptr<ListenerHandler>> NewListenerHandler(ListenerConfig config) {
  transport::mux::BrutalOptions brutal;
  brutal.enabled = config.MuxOption.Brutal.Enabled;
  // Both rates are parsed whatever Enabled says, and before anything is built, so a bad text
  // always fails the creation.
  auto up = adapter::outbound::StringToBps(config.MuxOption.Brutal.Up);
  if (!up) return Fail(up.error());
  auto down = adapter::outbound::StringToBps(config.MuxOption.Brutal.Down);
  if (!down) return Fail(down.error());
  brutal.send_bps = *up;
  brutal.receive_bps = *down;
  // Read now, because config is moved into the handler below.
  const bool padding = config.MuxOption.Padding;

  auto handler = std::make_shared<Handler>(std::move(config));
  transport::mux::ServerOptions options;
  options.handler = std::make_shared<MuxHandler>(handler);
  options.padding = padding;
  options.brutal = brutal;
  handler->SetMux(transport::mux::Server::New(std::move(options)));
  return std::shared_ptr<ListenerHandler>(std::move(handler));
}

ProtocolMetadata ConvertMetadata(const constant::Metadata& m) {
  const char* network = m.NetWork == constant::NetWork::kUDP ? "udp" : "tcp";
  ProtocolMetadata md;
  md.Protocol = std::string(constant::String(m.Type));
  md.Source = Address::IP(network, m.SrcIP, m.SrcPort);
  std::string host = m.String();
  // An IP text such as "::1" parses and becomes an IP address; "example.com" and "<nil>" do not,
  // and stay domains.
  if (auto ip = lib::netip::ParseAddr(host)) {
    md.Destination = Address::IP(network, *ip, m.DstPort);
  } else {
    md.Destination = Address::Domain(network, std::move(host), m.DstPort);
  }
  return md;
}

// Asks the error itself about a time-out, then compares it with the sentinels, then looks for an
// errno. No error gives false, so a caller must test for success separately.
bool ShouldIgnorePacketError(const Error& err) {
  using namespace lib::runtime;
  if (!err) return false;
  if (err.Timeout()) return true;
  for (const Error* e : {&ErrEOF(), &ErrClosed(), &ErrClosedPipe(), &ErrCanceled(),
                         &ErrDeadlineExceeded(), &ErrTimeout()}) {
    if (Is(err, *e)) return true;
  }
  return HasErrno(err);
}

Result<std::shared_ptr<Conn>> Dialer::DialContext(Context, std::string_view network,
                                                  const Address& destination) const {
  if (network != "tcp" && network != "tcp4" && network != "tcp6") {
    return Fail(Errorf("unsupported network {}", network));
  }
  // The network is only checked above; what is passed on is the address text, the tunnel and the
  // proxy name.
  return inner::HandleTcp(tunnel_, destination.String(), proxy_);
}

Result<std::shared_ptr<PacketConn>> Dialer::ListenPacket(Context, const Address&) const {
  return Fail("unsupported ListenPacket");
}

}  // namespace tarvok::listener::sing

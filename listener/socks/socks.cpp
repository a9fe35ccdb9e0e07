/*
 * Serves SOCKS4 and SOCKS5 on one TCP port and relays the UDP traffic of SOCKS5 clients. The first
 * byte of a connection picks the handshake, after which the connection is wrapped with its
 * metadata and given to the tunnel. A UDP associate request instead adds an entry to a
 * process-wide table under the port its control connection arrived on, and keeps it there until
 * that connection ends. The UDP read loop looks up each sender under its own port and drops those
 * without an entry, so relaying works only when the UDP and TCP listeners share a port number.
 */
#include "listener/socks/socks.h"

#include <atomic>
#include <map>
#include <mutex>

#include "adapter/inbound/listen.h"
#include "common/net/bufio.h"
#include "common/pool/pool.h"
#include "common/sockopt/sockopt.h"
#include "lib/runtime/runtime.h"
#include "log/log.h"
#include "transport/socks4/socks4.h"
#include "transport/socks5/socks5.h"

namespace tarvok::listener::socks {

namespace {

namespace asio = boost::asio;
using adapter::inbound::Additions;
using common::net::Address;
using common::net::Conn;
using lib::runtime::Result;

// Live UDP associations per relay port.
struct Association {
  uint64_t id = 0;
  // Kept unmapped and without a zone, the form Find brings a sender's address into before
  // comparing.
  lib::netip::Addr client_ip;
  uint16_t client_port = 0;  // 0: any port of client_ip
  std::string user;
};

// Shared by the TCP handshakes, which add and remove entries, and the UDP loops, which look them
// up; these may run on different threads, so each method takes the lock.
class Associations {
 public:
  // Ids start at 1 and are not reused across ports. Remove needs them because one client can hold
  // several associations that are otherwise equal.
  uint64_t Add(uint16_t relay_port, Association a) {
    std::lock_guard lock(mu_);
    a.id = ++next_;
    table_[relay_port].push_back(std::move(a));
    return next_;
  }
  void Remove(uint16_t relay_port, uint64_t id) {
    std::lock_guard lock(mu_);
    auto it = table_.find(relay_port);
    if (it == table_.end()) return;
    std::erase_if(it->second, [id](const Association& a) { return a.id == id; });
    // Ports without associations leave the map, so it does not grow with ports once used.
    if (it->second.empty()) table_.erase(it);
  }
  // The association a datagram from sender to relay_port belongs to.
  std::optional<Association> Find(uint16_t relay_port, const lib::netip::AddrPort& sender) {
    // The result is a copy because the entry may be removed as soon as the lock is released.
    std::lock_guard lock(mu_);
    auto it = table_.find(relay_port);
    if (it == table_.end()) return std::nullopt;
    auto ip = sender.Addr().Unmap().WithZone("");
    // Entries are tried in the order they were added and the first match decides the user.
    for (const auto& a : it->second) {
      if (a.client_ip == ip && (a.client_port == 0 || a.client_port == sender.Port())) return a;
    }
    return std::nullopt;
  }
  size_t Count(uint16_t relay_port) {
    std::lock_guard lock(mu_);
    auto it = table_.find(relay_port);
    return it == table_.end() ? 0 : it->second.size();
  }

 private:
  std::mutex mu_;
  uint64_t next_ = 0;
  std::map<uint16_t, std::vector<Association>> table_;
};

Associations& Table() {
  // One table for the process, built on first use; C++ makes that initialisation thread-safe.
  static Associations t;
  return t;
}

// The dispatcher takes the connection in a task of its own, so the
// handshake's coroutine frames are released instead of being held for the
// whole life of the relay.
void HandOver(std::shared_ptr<constant::Tunnel> tunnel, std::shared_ptr<Conn> conn,
              std::shared_ptr<constant::Metadata> m) {
  // Fetched beforehand, since conn is moved away in the next statement.
  auto ex = conn->Executor();
  lib::runtime::Spawn(ex, tunnel->HandleTCPConn(std::move(conn), std::move(m)));
}

asio::awaitable<void> handleSocks(std::shared_ptr<Conn> conn,
                                  std::shared_ptr<constant::Tunnel> tunnel,
                                  std::shared_ptr<component::auth::AuthStore> store,
                                  Additions additions) {
  // Peek leaves the byte in the buffer, so the handshake still reads the whole request. From here
  // on only buffered may be used: bytes it has already taken in would be missing from conn.
  auto buffered = common::net::NewBufferedConn(conn);
  auto first_byte = buffered->Peek(1);
  auto peek = co_await std::move(first_byte);
  if (peek.err || peek.bytes.empty()) {
    (void)buffered->Close();
    co_return;
  }
  switch (static_cast<uint8_t>(peek.bytes[0])) {
    case 4:
      {
        auto handshake = HandleSocks4(buffered, tunnel, store, additions);
        co_await std::move(handshake);
      }
      break;
    case 5:
      {
        auto handshake = HandleSocks5(buffered, tunnel, store, additions);
        co_await std::move(handshake);
      }
      break;
    default:
      (void)buffered->Close();
  }
}

// One datagram from a client, together with the pooled buffer its payload lies in. The last owner
// gives the buffer back through the destructor unless Drop was called before.
class packet final : public constant::UDPPacket, public constant::UDPPacketInAddr {
 public:
  // payload points into buf and was taken before buf moved in here, so this relies on a move
  // leaving the buffer's storage where it is.
  packet(std::shared_ptr<common::net::PacketConn> pc, Address r_addr, common::pool::Bytes buf,
         std::span<const std::byte> payload)
      : pc_(std::move(pc)), r_addr_(std::move(r_addr)), buf_(std::move(buf)), payload_(payload) {}
  ~packet() override { Drop(); }

  std::span<const std::byte> Data() const override { return payload_; }
  void Drop() override {
    // Cleared first, so that Data returns nothing once the buffer may belong to someone else. The
    // capacity check below lets Drop run by hand and again from the destructor, since a buffer
    // that was moved out has no capacity left.
    payload_ = {};
    if (buf_.capacity() != 0) (void)common::pool::Put(std::move(buf_));
  }
  // For the tunnel the local side is the client that sent the datagram; InAddr is the relay socket
  // it arrived on.
  Address LocalAddr() const override { return r_addr_; }
  Address InAddr() const override { return pc_->LocalAddr(); }
  asio::awaitable<Result<size_t>> WriteBack(std::span<const std::byte> data,
                                            Address from) override {
    // The reply's source goes into the SOCKS5 UDP header, which tells the client which peer
    // answered. encoded lives in the coroutine frame, so the bytes stay valid until the send has
    // finished.
    auto addr = transport::socks5::ParseAddrToSocksAddr(from);
    auto encoded = transport::socks5::EncodeUDPPacket(
        addr, std::span(reinterpret_cast<const uint8_t*>(data.data()), data.size()));
    if (!encoded) co_return lib::runtime::Fail(encoded.error());
    auto send = pc_->WriteTo(std::as_bytes(std::span(*encoded)), r_addr_);
    co_return co_await std::move(send);
  }

 private:
  std::shared_ptr<common::net::PacketConn> pc_;
  Address r_addr_;
  common::pool::Bytes buf_;
  std::span<const std::byte> payload_;
};

class udpListener final : public UDPListener {
 public:
  udpListener(std::shared_ptr<common::net::PacketConn> pc, std::string addr)
      : pc_(std::move(pc)), addr_(std::move(addr)) {}
  // The address actually bound, which differs from RawAddress when, for instance, port 0 was asked
  // for.
  std::string Address() const override { return pc_->LocalAddr().String(); }
  std::string RawAddress() const override { return addr_; }
  lib::runtime::Status Close() override {
    // Set before the socket closes, so that the read which fails because of the close already
    // finds it and ends the loop.
    closed_.store(true);
    return pc_->Close();
  }
  std::shared_ptr<common::net::PacketConn> pc_;
  std::string addr_;
  std::atomic<bool> closed_{false};
};

void handleSocksUDP(std::shared_ptr<common::net::PacketConn> pc,
                    const std::shared_ptr<constant::Tunnel>& tunnel, common::pool::Bytes buf,
                    size_t n, Address sender, Additions additions) {
  auto decoded = transport::socks5::DecodeUDPPacket(
      std::span(reinterpret_cast<const uint8_t*>(buf.data()), n));
  if (!decoded) {
    (void)common::pool::Put(std::move(buf));
    return;
  }
  // Target and payload are taken out before buf moves into the packet, which from then on is
  // responsible for returning it to the pool.
  auto target = decoded->addr.Clone();
  auto payload = std::as_bytes(decoded->payload);
  auto p = std::make_shared<packet>(pc, std::move(sender), std::move(buf), payload);
  auto [pkt, m] = adapter::inbound::NewPacket(target.Bytes(), p, constant::Type::kSOCKS5, additions);
  tunnel->HandleUDPPacket(pkt, m);
}

// Datagrams are read into pooled buffers of the largest UDP payload.
constexpr int64_t kMaxDatagram = 64 * 1024;

// Runs for as long as the listener is open; self keeps the listener and its socket alive even if
// the caller lets go of them. On every turn the buffer is either put back or moved into a packet,
// so each new early exit must call discard as well.
asio::awaitable<void> ReadLoop(std::shared_ptr<udpListener> self,
                               std::shared_ptr<constant::Tunnel> tunnel, Additions additions,
                               bool is_default) {
  uint16_t relay_port = self->pc_->LocalAddr().Port();
  for (;;) {
    auto buf = common::pool::Get(kMaxDatagram);
    auto reading = self->pc_->ReadFrom(buf.span());
    auto r = co_await std::move(reading);
    auto discard = [&buf] { (void)common::pool::Put(std::move(buf)); };
    if (!r) {
      discard();
      // A failed read ends the loop only after Close; any other error costs one turn and reading
      // goes on.
      if (self->closed_.load()) co_return;
      continue;
    }
    // Applied only to a listener created without additions. Going by the code, a false result is
    // the one that drops the datagram, whatever the function's name suggests.
    if (is_default && !adapter::inbound::IsRemoteAddrDisAllowed(r->from)) {
      discard();
      continue;
    }
    // Only the client of a live association may use the relay.
    auto assoc = Table().Find(relay_port, r->from.AddrPort());
    if (!assoc) {
      discard();
      continue;
    }
    // Copied for each datagram, so that the user of one client is not carried over to the next.
    auto with_user = additions;
    with_user.push_back(adapter::inbound::WithInUser(assoc->user));
    handleSocksUDP(self->pc_, tunnel, std::move(buf), r->size, r->from, std::move(with_user));
  }
}

}  // namespace

lib::runtime::Result<std::shared_ptr<Listener>> NewWithConfig(const AuthServer& server,
                                                              std::shared_ptr<constant::Tunnel> tunnel,
                                                              Additions additions) {
  // Accepting connections is left to the HTTP listener's Serve, which gets handleSocks as the
  // handler.
  return http::Serve(server, std::move(tunnel), std::move(additions), "DEFAULT-SOCKS", handleSocks);
}

asio::awaitable<void> HandleSocks4(std::shared_ptr<Conn> conn,
                                   std::shared_ptr<constant::Tunnel> tunnel,
                                   std::shared_ptr<component::auth::AuthStore> store,
                                   Additions additions) {
  // Without a store the handshake gets a null authenticator; the same holds for SOCKS5 below.
  auto auth = store ? store->Authenticator() : nullptr;
  auto handshake = transport::socks4::ServerHandshake(conn, auth);
  auto r = co_await std::move(handshake);
  if (r.err) {
    (void)conn->Close();
    co_return;
  }
  (void)conn->SetReadDeadline(common::net::kNoDeadline);  // the handshake's bound
  // An address that does not parse comes back empty, and the client is then cut off rather than
  // passed to the tunnel.
  auto addr = transport::socks5::ParseAddr(r.request.addr);
  if (addr.Empty()) {
    (void)conn->Close();
    co_return;
  }
  additions.push_back(adapter::inbound::WithInUser(r.request.user));
  auto [c, m] = adapter::inbound::NewSocket(addr.Bytes(), conn, constant::Type::kSOCKS4, additions);
  HandOver(std::move(tunnel), std::move(c), std::move(m));
}

asio::awaitable<void> HandleSocks5(std::shared_ptr<Conn> conn,
                                   std::shared_ptr<constant::Tunnel> tunnel,
                                   std::shared_ptr<component::auth::AuthStore> store,
                                   Additions additions) {
  auto auth = store ? store->Authenticator() : nullptr;
  auto handshake = transport::socks5::ServerHandshake(conn, auth);
  auto req = co_await std::move(handshake);
  if (!req) {
    (void)conn->Close();
    co_return;
  }
  (void)conn->SetReadDeadline(common::net::kNoDeadline);  // the handshake's bound
  // Any other command that got through the handshake continues below as a TCP connection.
  if (req->command == transport::socks5::kCmdUDPAssociate) {
    // The association lives exactly as long as its control connection.
    // The sender must be the host of the control connection; a port the
    // client named narrows it further. An address naming another host is
    // not trusted: it would open the relay to a third party.
    Association a;
    a.client_ip = conn->RemoteAddr().AddrPort().Addr().Unmap().WithZone("");
    auto declared = req->target.UDPAddr();
    if (declared.IsValid()) a.client_port = declared.Port();
    a.user = req->user;
    // The local port of the control connection is the key, and the UDP loop on the same port
    // number finds the entry under it.
    uint16_t relay_port = conn->LocalAddr().Port();
    uint64_t id = Table().Add(relay_port, a);
    std::vector<std::byte> sink(4096);
    // What the client sends is thrown away; the read serves to notice that the connection has
    // ended. It can wait indefinitely only because the deadline was lifted above, as with the
    // handshake's limit still set the read would fail and end the association.
    for (;;) {
      auto discard = conn->Read(sink);
      auto n = co_await std::move(discard);
      if (!n) break;
    }
    Table().Remove(relay_port, id);
    (void)conn->Close();
    co_return;
  }
  additions.push_back(adapter::inbound::WithInUser(req->user));
  auto [c, m] = adapter::inbound::NewSocket(req->target.Bytes(), conn, constant::Type::kSOCKS5, additions);
  HandOver(std::move(tunnel), std::move(c), std::move(m));
}

lib::runtime::Result<std::shared_ptr<UDPListener>> NewUDP(std::string address,
                                                          std::shared_ptr<constant::Tunnel> tunnel,
                                                          Additions additions) {
  // Remembered before the defaults are filled in, because the read loop applies its address check
  // only to listeners that came without additions.
  bool is_default = additions.empty();
  if (is_default) {
    additions = {adapter::inbound::WithInName("DEFAULT-SOCKS"), adapter::inbound::WithSpecialRules("")};
  }
  auto ex = lib::runtime::Runtime::Default().Next();
  auto pc = adapter::inbound::ListenPacket(ex, "udp", address);
  if (!pc) return lib::runtime::Fail(pc.error());
  // The socket is already bound at this point, so a failure is only logged and the listener starts
  // all the same.
  if (auto st = common::sockopt::UDPReuseaddr(**pc); !st) {
    log::Warnln("Failed to Reuse UDP Address: {}", st.error());
  }
  auto self = std::make_shared<udpListener>(*pc, address);
  // The loop runs on the executor the socket was opened on and holds its own reference to the
  // listener, so dropping the returned pointer does not stop it; Close does.
  lib::runtime::Spawn(ex, ReadLoop(self, std::move(tunnel), std::move(additions), is_default));
  return std::shared_ptr<UDPListener>(self);
}

size_t AssociationCount(uint16_t relay_port) { return Table().Count(relay_port); }

}  // namespace tarvok::listener::socks

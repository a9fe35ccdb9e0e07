/*
 * Carries datagrams between the device and a UDP link that is made only when something has to be
 * sent. Send stamps and queues a message, and one Writer coroutine drains the queue, asking
 * EnsureLink for a link before each write. Each new link gets its own ReadLoop, which clears the
 * reserved bytes and hands datagrams to the receiver, so nothing arrives before the first send.
 * mu_ guards the shared state but is not held across a co_await or while a handler runs. Close is
 * final, as nothing resets closed_.
 */
#include "adapter/outbound/wireguard/bind.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "lib/runtime/runtime.h"

namespace tarvok::adapter::outbound::wireguard {

namespace asio = boost::asio;
namespace netip = lib::netip;
using common::net::Address;

// Just one of the two sockets is set, and Writer and ReadLoop pick their branch by testing conn.
// The pointer to a Link also serves as its identity: a failure clears link_ only while link_ still
// points at the same object.
struct ClientBind::Link {
  std::shared_ptr<common::net::Conn> conn;          // connected mode
  std::shared_ptr<common::net::PacketConn> packet;  // shared socket
  netip::AddrPort remote;                           // connected mode
};

ClientBind::ClientBind(std::shared_ptr<component::proxydialer::SingDialer> dialer, bool connected,
                       std::optional<netip::AddrPort> connect_addr, Reserved reserved, ErrorHandler on_error)
    : dialer_(std::move(dialer)),
      connected_(connected),
      on_error_(std::move(on_error)),
      connect_addr_(std::move(connect_addr)),
      reserved_(reserved) {}

void ClientBind::SetReservedHandling(bool on) {
  std::lock_guard lock(mu_);
  reserved_handling_ = on;
}

bool ClientBind::ReservedHandling() const {
  std::lock_guard lock(mu_);
  return reserved_handling_;
}

// Nothing is dialed here. In connected mode the next EnsureLink finds that link_->remote differs
// from the new address and replaces the link; until then the old one stays in use.
void ClientBind::SetConnectAddr(const netip::AddrPort& addr) {
  std::lock_guard lock(mu_);
  connect_addr_ = addr;
}

std::optional<netip::AddrPort> ClientBind::ConnectAddr() const {
  std::lock_guard lock(mu_);
  return connect_addr_;
}

void ClientBind::SetReservedForEndpoint(const netip::AddrPort& endpoint, Reserved r) {
  std::lock_guard lock(mu_);
  per_endpoint_[endpoint] = r;
}

void ClientBind::ResetReservedForEndpoint() {
  std::lock_guard lock(mu_);
  per_endpoint_.clear();
}

std::optional<Reserved> ClientBind::ReservedForEndpoint(const netip::AddrPort& endpoint) const {
  std::lock_guard lock(mu_);
  auto it = per_endpoint_.find(endpoint);
  if (it == per_endpoint_.end()) return std::nullopt;
  return it->second;
}

void ClientBind::SetReceiver(Receiver r) {
  std::lock_guard lock(mu_);
  receiver_ = std::move(r);
}

// An endpoint's own entry wins over reserved_. With reserved bytes 1, 2, 3 the message 4 0 0 0 9
// becomes 4 1 2 3 9. Messages of three bytes or fewer pass unchanged, since bytes 1 to 3 are not
// all there. The lock covers the copy because r may refer into the map.
void ClientBind::StampOutgoing(const netip::AddrPort& to, std::span<uint8_t> m) const {
  std::lock_guard lock(mu_);
  if (!reserved_handling_ || m.size() <= 3) return;
  auto it = per_endpoint_.find(to);
  const Reserved& r = it == per_endpoint_.end() ? reserved_ : it->second;
  std::copy(r.begin(), r.end(), m.begin() + 1);
}

void ClientBind::ClearIncoming(std::span<uint8_t> m) const {
  std::lock_guard lock(mu_);
  if (!reserved_handling_ || m.size() <= 3) return;
  m[1] = m[2] = m[3] = 0;
}

void ClientBind::Send(const asio::any_io_executor& ex, const netip::AddrPort& to, std::vector<uint8_t> bytes) {
  StampOutgoing(to, bytes);
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    // A stalled transport must not hold unbounded memory: the device
    // retransmits what matters.
    if (queue_.size() >= 4096) queue_.pop_front();
    queue_.emplace_back(to, std::move(bytes));
    // Writer clears writing_ under this same lock when it finds the queue empty. A datagram queued
    // here is therefore either picked up by the running writer or starts a new one, and two
    // writers never run together.
    if (writing_) return;
    writing_ = true;
  }
  // Outside the lock: the writer may start running right here.
  lib::runtime::Spawn(ex, Writer(ex));
}

// Gives the current link or makes one. An unconnected socket is reused for every destination, a
// connected one only while its remote equals the wanted address. The result is null when no
// address is set, the dial or listen fails, or the bind was closed meanwhile.
asio::awaitable<std::shared_ptr<ClientBind::Link>> ClientBind::EnsureLink(asio::any_io_executor ex) {
  std::optional<netip::AddrPort> want;
  {
    std::lock_guard lock(mu_);
    want = connect_addr_;
    if (link_ && (!connected_ || (want && link_->remote == *want))) co_return link_;
  }
  auto link = std::make_shared<Link>();
  if (connected_) {
    if (!want) co_return nullptr;
    auto dialing = dialer_->DialContext({}, "udp", Address::IP("udp", *want));
    auto c = co_await std::move(dialing);
    if (!c) {
      if (on_error_) on_error_(Errorf("connect to server: {}", c.error()));
      co_return nullptr;
    }
    link->conn = std::move(*c);
    link->remote = *want;
  } else {
    auto listening = dialer_->ListenPacket({}, Address::IP("udp", netip::AddrPort(netip::Addr::IPv4Unspecified(), 0)));
    auto p = co_await std::move(listening);
    if (!p) {
      if (on_error_) on_error_(Errorf("connect to server: {}", p.error()));
      co_return nullptr;
    }
    link->packet = std::move(*p);
  }
  std::shared_ptr<Link> old;
  {
    // Close may have run while the dial was suspended, so closed_ is tested again in the same
    // locked section that publishes the link. Either this code sees closed_ and closes the new
    // socket itself, or Close finds the socket in link_.
    std::lock_guard lock(mu_);
    if (closed_) {
      if (link->conn) (void)link->conn->Close();
      if (link->packet) (void)link->packet->Close();
      co_return nullptr;
    }
    old = std::exchange(link_, link);
  }
  // By now link_ points at the new link, so when a read on the old one fails, DropLink ends that
  // loop without reporting an error.
  if (old && old->conn) (void)old->conn->Close();
  if (old && old->packet) (void)old->packet->Close();
  lib::runtime::Spawn(ex, ReadLoop(link));
  co_return link;
}

// self keeps the bind alive while the coroutine is suspended. An item leaves the queue before it
// is sent, so a failed connect or write loses that datagram and the loop goes on with the next.
asio::awaitable<void> ClientBind::Writer(asio::any_io_executor ex) {
  auto self = shared_from_this();
  for (;;) {
    std::pair<netip::AddrPort, std::vector<uint8_t>> item;
    {
      std::lock_guard lock(mu_);
      if (queue_.empty() || closed_) {
        writing_ = false;
        co_return;
      }
      item = std::move(queue_.front());
      queue_.pop_front();
    }
    auto linking = EnsureLink(ex);
    auto link = co_await std::move(linking);
    if (!link) continue;  // dropped: the device retries on its timers
    Status st;
    if (link->conn) {
      auto writing = link->conn->Write(std::as_bytes(std::span(item.second)));
      auto w = co_await std::move(writing);
      if (!w) st = Fail(w.error());
    } else {
      auto writing = link->packet->WriteTo(std::as_bytes(std::span(item.second)), Address::IP("udp", item.first));
      auto w = co_await std::move(writing);
      if (!w) st = Fail(w.error());
    }
    if (!st) {
      if (on_error_) on_error_(Errorf("connect to server: {}", st.error()));
      std::lock_guard lock(mu_);
      // A failed read or Close may have cleared link_ during the write, hence the comparison. Once
      // it is reset, the next item makes EnsureLink connect again.
      if (link_ == link) link_.reset();
    }
  }
}

void ClientBind::DropLink(const std::shared_ptr<Link>& link, const Error& why) {
  bool current;
  {
    std::lock_guard lock(mu_);
    current = link_ == link && !closed_;
    if (current) link_.reset();
  }
  // The next send connects again; a link replaced or closed on purpose is
  // no error.
  if (current && on_error_) on_error_(Errorf("read packet: {}", why));
}

asio::awaitable<void> ClientBind::ReadLoop(std::shared_ptr<Link> link) {
  auto self = shared_from_this();
  // Larger than the biggest length a UDP header can state, so datagrams are not cut short.
  std::vector<std::byte> buf(65536);
  for (;;) {
    netip::AddrPort from;
    size_t n = 0;
    if (link->conn) {
      auto reading = link->conn->Read(buf);
      auto r = co_await std::move(reading);
      if (!r) {
        DropLink(link, r.error());
        co_return;
      }
      n = *r;
      from = link->remote;
    } else {
      auto reading = link->packet->ReadFrom(buf);
      auto r = co_await std::move(reading);
      if (!r) {
        DropLink(link, r.error());
        co_return;
      }
      n = r->size;
      from = netip::AddrPort(r->from.AddrPort().Addr().Unmap(), r->from.AddrPort().Port());
    }
    std::vector<uint8_t> bytes(reinterpret_cast<uint8_t*>(buf.data()), reinterpret_cast<uint8_t*>(buf.data()) + n);
    ClearIncoming(bytes);
    Receiver rcv;
    {
      std::lock_guard lock(mu_);
      // Copied so that it runs without the lock; a receiver that calls Send would otherwise block
      // on mu_. A copy taken just before Close may still be called once.
      rcv = receiver_;
    }
    if (rcv) rcv(from, std::move(bytes));
  }
}

void ClientBind::Close() {
  std::shared_ptr<Link> link;
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    queue_.clear();
    receiver_ = nullptr;
    link = std::exchange(link_, nullptr);
  }
  if (link && link->conn) (void)link->conn->Close();
  if (link && link->packet) (void)link->packet->Close();
}

}  // namespace tarvok::adapter::outbound::wireguard

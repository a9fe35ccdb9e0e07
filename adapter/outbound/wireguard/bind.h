// The client bind: the UDP transport under the WireGuard device. In
// connected mode one UDP connection to the server, made again after an
// error or a new connect address; otherwise one unconnected socket shared by
// every peer. With reserved handling on, bytes 1-3 of outgoing messages
// carry the endpoint's reserved bytes (or the default) and are cleared in
// incoming ones.
#pragma once

#include <array>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "component/proxydialer/proxydialer.h"
#include "lib/netip/netip.h"

namespace tarvok::adapter::outbound::wireguard {

using lib::runtime::Error;
using Reserved = std::array<uint8_t, 3>;

class ClientBind : public std::enable_shared_from_this<ClientBind> {
 public:
  using ErrorHandler = std::function<void(const Error&)>;
  using Receiver = std::function<void(const lib::netip::AddrPort& from, std::vector<uint8_t> bytes)>;

  ClientBind(std::shared_ptr<component::proxydialer::SingDialer> dialer, bool connected,
             std::optional<lib::netip::AddrPort> connect_addr, Reserved reserved, ErrorHandler on_error);

  void SetReservedHandling(bool on);
  bool ReservedHandling() const;
  void SetConnectAddr(const lib::netip::AddrPort& addr);
  std::optional<lib::netip::AddrPort> ConnectAddr() const;
  void SetReservedForEndpoint(const lib::netip::AddrPort& endpoint, Reserved r);
  void ResetReservedForEndpoint();
  std::optional<Reserved> ReservedForEndpoint(const lib::netip::AddrPort& endpoint) const;

  void SetReceiver(Receiver r);
  // Queues a datagram; a task on ex sends it (connecting first as needed).
  void Send(const boost::asio::any_io_executor& ex, const lib::netip::AddrPort& to, std::vector<uint8_t> bytes);
  void Close();

  // The byte rewriting of reserved handling.
  void StampOutgoing(const lib::netip::AddrPort& to, std::span<uint8_t> message) const;
  void ClearIncoming(std::span<uint8_t> message) const;

 private:
  struct Link;
  boost::asio::awaitable<void> Writer(boost::asio::any_io_executor ex);
  boost::asio::awaitable<void> ReadLoop(std::shared_ptr<Link> link);
  void DropLink(const std::shared_ptr<Link>& link, const Error& why);
  boost::asio::awaitable<std::shared_ptr<Link>> EnsureLink(boost::asio::any_io_executor ex);

  std::shared_ptr<component::proxydialer::SingDialer> dialer_;
  const bool connected_;
  ErrorHandler on_error_;
  mutable std::mutex mu_;
  std::optional<lib::netip::AddrPort> connect_addr_;
  Reserved reserved_;
  bool reserved_handling_ = true;
  std::map<lib::netip::AddrPort, Reserved> per_endpoint_;
  Receiver receiver_;
  std::deque<std::pair<lib::netip::AddrPort, std::vector<uint8_t>>> queue_;
  bool writing_ = false;
  bool closed_ = false;
  std::shared_ptr<Link> link_;
};

}  // namespace tarvok::adapter::outbound::wireguard

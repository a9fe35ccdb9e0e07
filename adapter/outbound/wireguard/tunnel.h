// The running tunnel: the WireGuard device and the host stack under one
// lock, driven by one timer and the bind's datagrams, and the connections
// and packet sockets the adapter hands out over the stack.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "adapter/outbound/wireguard/bind.h"
#include "adapter/outbound/wireguard/workers.h"
#include "common/net/conn.h"
#include "lib/netstack/host.h"
#include "lib/wireguard/device.h"

namespace tarvok::adapter::outbound::wireguard {

using lib::runtime::Context;
using lib::runtime::Result;
using lib::runtime::Status;

class Tunnel : public std::enable_shared_from_this<Tunnel> {
 public:
  using Logger = std::function<void(lib::wireguard::LogLevel, std::string_view)>;

  // amnezia: an AmneziaWG device instead of a WireGuard one; workers: how
  // many threads seal transport messages.
  Tunnel(std::vector<lib::netip::Prefix> local, uint32_t mtu, std::shared_ptr<ClientBind> bind, Logger log,
         bool amnezia = false, int workers = 1);
  ~Tunnel();

  // The device's apply-configuration operation.
  Status Apply(std::string_view text);
  // Marks the tunnel up: datagrams and timers run on ex from now on.
  Status Start(boost::asio::any_io_executor ex);
  bool Started() const;
  // Stops the device and closes the bind and every connection.
  void Close();

  // A TCP connection from the local address of dst's family.
  boost::asio::awaitable<Result<std::shared_ptr<common::net::Conn>>> DialTcp(Context ctx, lib::netip::AddrPort dst);
  // An unconnected UDP socket on the local address of dst's family.
  Result<std::shared_ptr<common::net::PacketConn>> ListenPacket(const lib::netip::AddrPort& dst);

  // For the connections: the lock and the pieces it guards.
  std::mutex& Mutex() { return mu_; }
  lib::netstack::HostStack& Stack() { return stack_; }
  // Runs both engines until quiet, sends what the device produced, re-arms
  // the timer and wakes the waiters of the sockets the packets and timers
  // changed (and every unkeyed waiter). Call without the lock.
  void Pump();
  uint64_t AddWaiter(std::function<void()> wake);
  // A waiter of one socket of the stack: woken when that socket changed.
  uint64_t AddWaiter(lib::netstack::HostStack::Id socket, std::function<void()> wake);
  void RemoveWaiter(uint64_t id);
  bool Closed() const;
  boost::asio::any_io_executor Executor() const;

 private:
  void OnDatagram(const lib::netip::AddrPort& from, std::vector<uint8_t> bytes);
  void Arm(lib::wireguard::Time at);

  mutable std::mutex mu_;
  std::unique_ptr<CryptoWorkers> workers_;  // before the device, which uses them
  lib::wireguard::Device device_;
  lib::netstack::HostStack stack_;
  std::shared_ptr<ClientBind> bind_;
  std::optional<boost::asio::any_io_executor> ex_;
  bool closed_ = false;
  std::map<uint64_t, std::function<void()>> waiters_;
  std::map<lib::netstack::HostStack::Id, std::map<uint64_t, std::function<void()>>> socket_waiters_;
  std::map<uint64_t, lib::netstack::HostStack::Id> waiter_socket_;
  uint64_t next_waiter_ = 1;
  struct TimerState;
  std::shared_ptr<TimerState> timer_;
};

}  // namespace tarvok::adapter::outbound::wireguard

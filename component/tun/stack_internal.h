// What the parts of a stack share: the device output and the TCP path that
// each stack kind plugs in.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <shared_mutex>
#include <span>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "component/tun/stack.h"
#include "lib/netstack/packet.h"

namespace tarvok::component::tun::detail {

// Writes packets into the device; thread-safe. Packets above the MTU are
// fragmented, so nothing larger than the MTU is ever written.
class Output {
 public:
  Output(int fd, uint32_t mtu) : fd_(fd), mtu_(mtu) {}
  Status Write(std::span<const uint8_t> packet);
  uint32_t MTU() const { return mtu_; }
  // Waits for writes in progress; later writes fail. The descriptor is not
  // closed here.
  void Close();

 private:
  Status WriteOne(std::span<const uint8_t> packet);
  std::shared_mutex mu_;
  int fd_;
  bool closed_ = false;
  uint32_t mtu_;
  std::atomic<uint32_t> next_id_{1};
};

struct StackContext {
  boost::asio::any_io_executor ex;  // the stack's own worker
  std::shared_ptr<Output> output;
  std::shared_ptr<Handler> handler;
  std::vector<lib::netip::Prefix> inet4_address;
  std::vector<lib::netip::Prefix> inet6_address;
};

// How a stack kind handles TCP. Every member runs on the stack's executor.
class TcpPath {
 public:
  virtual ~TcpPath() = default;
  virtual Status Start() = 0;
  // One whole TCP packet from the device; ip describes packet.
  virtual void Input(std::vector<uint8_t> packet, const lib::netstack::IPPacket& ip) = 0;
  // Drops state past its lifetime; called every few seconds.
  virtual void Sweep(std::chrono::steady_clock::time_point now) = 0;
  virtual void Close() = 0;
};

std::shared_ptr<TcpPath> NewSystemTcp(const StackContext& ctx);
// Null when this build has no user-space TCP.
std::shared_ptr<TcpPath> NewUserTcp(const StackContext& ctx);

}  // namespace tarvok::component::tun::detail

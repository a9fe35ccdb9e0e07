// The outbounds every configuration has: DIRECT and COMPATIBLE (Direct),
// REJECT, REJECT-DROP and PASS (Reject), and the configured "direct" and
// "reject" entries built on the same two types.
#pragma once

#include <chrono>
#include <memory>

#include "adapter/outbound/base.h"
#include "component/loopback/loopback.h"

namespace tarvok::adapter::outbound {

// How long a REJECT-DROP connection holds a relay's read before it ends.
inline constexpr std::chrono::seconds kDropDelay{60};

class Direct final : public Base {
 public:
  explicit Direct(BaseOption opt)
      : Base(std::move(opt)), loop_back_(component::loopback::NewDetector()) {}

  // Dials m's RemoteAddress through the engine's dialer with DialOptions; a
  // host name goes through the direct-host resolver ("dns resolve failed:
  // <cause>"). Traffic whose source is one of this outbound's own sockets is
  // refused (the loopback detector's error), since it would loop.
  boost::asio::awaitable<Result<std::shared_ptr<constant::Conn>>> DialContext(
      Context ctx, std::shared_ptr<constant::Metadata> m) override;
  boost::asio::awaitable<Result<std::shared_ptr<constant::PacketConn>>> ListenPacketContext(
      Context ctx, std::shared_ptr<constant::Metadata> m) override;
  // Resolves Host again when DstIP is missing or a distinct direct-host
  // resolver is installed.
  boost::asio::awaitable<Status> ResolveUDP(Context ctx,
                                            std::shared_ptr<constant::Metadata> m) override;
  bool IsL3Protocol(const constant::Metadata&) const override { return true; }

 private:
  std::shared_ptr<component::loopback::Detector> loop_back_;
};

class Reject final : public Base {
 public:
  Reject(BaseOption opt, bool drop, std::chrono::nanoseconds drop_delay = kDropDelay)
      : Base(std::move(opt)), drop_(drop), drop_delay_(drop_delay) {}

  // A connection that ends at once (REJECT, PASS) or whose relay read ends
  // after drop_delay (REJECT-DROP); never fails.
  boost::asio::awaitable<Result<std::shared_ptr<constant::Conn>>> DialContext(
      Context ctx, std::shared_ptr<constant::Metadata> m) override;
  // A packet connection that takes every datagram and never answers.
  boost::asio::awaitable<Result<std::shared_ptr<constant::PacketConn>>> ListenPacketContext(
      Context ctx, std::shared_ptr<constant::Metadata> m) override;
  // A missing DstIP becomes 0.0.0.0; no lookup.
  boost::asio::awaitable<Status> ResolveUDP(Context ctx,
                                            std::shared_ptr<constant::Metadata> m) override;

 private:
  bool drop_;
  std::chrono::nanoseconds drop_delay_;
};

std::shared_ptr<Direct> NewDirect();
std::shared_ptr<Direct> NewCompatible();
std::shared_ptr<Reject> NewReject();
std::shared_ptr<Reject> NewRejectDrop();
std::shared_ptr<Reject> NewPass();

struct DirectOption {
  BasicOption Basic;
  std::string Name;
};
struct RejectOption {
  std::string Name;
};
std::shared_ptr<Direct> NewDirectWithOption(const DirectOption& option);
std::shared_ptr<Reject> NewRejectWithOption(const RejectOption& option);

}  // namespace tarvok::adapter::outbound

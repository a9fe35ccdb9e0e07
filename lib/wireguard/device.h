// A sans-I/O WireGuard device: configuration text in, inner IP packets and
// UDP datagrams in, datagrams to send and decrypted inner packets out, with
// the handshake, session and keep-alive timers driven by the time the
// caller passes. The driver (the outbound adapter) owns sockets and clocks.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "lib/netip/netip.h"
#include "lib/wireguard/allowed_ips.h"
#include "lib/wireguard/config.h"
#include "lib/wireguard/noise.h"

namespace tarvok::lib::wireguard {

using Clock = std::chrono::steady_clock;
using Time = Clock::time_point;

inline constexpr auto kRekeyAfterTime = std::chrono::seconds(120);
inline constexpr auto kRejectAfterTime = std::chrono::seconds(180);
inline constexpr auto kRekeyAttemptTime = std::chrono::seconds(90);
inline constexpr auto kRekeyTimeout = std::chrono::seconds(5);
inline constexpr auto kKeepaliveTimeout = std::chrono::seconds(10);
inline constexpr auto kCookieLifetime = std::chrono::seconds(120);
inline constexpr uint64_t kRekeyAfterMessages = uint64_t{1} << 60;
// Inner packets waiting for a session, per peer; the oldest go first.
inline constexpr size_t kMaxStagedPackets = 1024;

enum class LogLevel { kVerbose, kError };

struct DeviceOptions {
  // Key material and indices; defaults to the system's random source.
  std::function<void(std::span<uint8_t>)> random = nullptr;
  // Wall-clock Unix time in nanoseconds for the handshake timestamps.
  std::function<int64_t()> unix_nanos = nullptr;
  // Messages never carry key material.
  std::function<void(LogLevel, std::string_view)> log = nullptr;
  // Inner MTU: transport payloads are padded to 16 bytes up to it.
  uint32_t mtu = 1420;
  // An AmneziaWG device: takes the AmneziaWG keys in its configuration.
  bool amnezia = false;
  // Transport messages queued for TakeOutgoing are sealed by this many
  // workers at once, each with its own cipher context, through parallel
  // (body(0) ... body(count - 1) run concurrently, returning once all
  // have). Without parallel, or with one worker, they are sealed in turn.
  int workers = 1;
  std::function<void(int count, const std::function<void(int worker)>& body)> parallel = nullptr;
};

struct Datagram {
  netip::AddrPort endpoint;
  std::vector<uint8_t> bytes;
};

// The worker count a device runs with: one per processor for 0 or less,
// at most the processor count (capped is then set).
int WorkerCount(int requested, int processors, bool* capped);

class Device {
 public:
  explicit Device(DeviceOptions options = {});
  ~Device();
  Device(const Device&) = delete;
  Device& operator=(const Device&) = delete;

  // Applies a configuration text; a refused text changes nothing.
  Status Apply(std::string_view text);
  Status Apply(const DeviceConfig& config);

  // An inner packet from the local stack, routed by its destination.
  void SendPacket(Time now, std::span<const uint8_t> ip_packet);
  // A datagram from the network.
  void ReceiveDatagram(Time now, const netip::AddrPort& from, std::span<const uint8_t> bytes);
  // Runs the timers due at now.
  void Advance(Time now);
  std::optional<Time> NextDeadline() const;

  std::vector<Datagram> TakeOutgoing();
  std::vector<std::vector<uint8_t>> TakeInbound();

  // Under load, handshakes without a valid cookie MAC are answered with a
  // cookie reply instead.
  void SetUnderLoad(bool on) { under_load_ = on; }
  // Drops every peer and session and wipes the keys.
  void Close();

  size_t PeerCount() const { return peers_.size(); }
  std::optional<Time> LastHandshake(const Key& peer) const;
  std::optional<netip::AddrPort> Endpoint(const Key& peer) const;

 private:
  struct Keypair;
  struct Peer;
  struct SealJob;
  void SealQueued();

  Peer* FindPeer(const Key& public_key) const;
  void RemovePeer(Peer* peer);
  void ClearSessions(Peer& peer);
  uint32_t NewIndex(Peer* peer);
  void DropIndex(uint32_t index);
  // Returns where the message starts in the datagram it went into.
  size_t Emit(const netip::AddrPort& to, std::span<const uint8_t> bytes, uint8_t type);
  // The first four bytes of an outgoing message: its type, or with
  // AmneziaWG settings the header value that stands for it.
  void SetHeader(std::span<uint8_t> message, uint8_t type);
  void Log(LogLevel level, std::string_view text) const;
  Tai64n Now() const;

  void InitiateHandshake(Peer& peer, Time now, bool retry);
  void SendStaged(Peer& peer, Time now);
  void SendKeepalive(Peer& peer, Time now);
  void SendTransport(Peer& peer, Keypair& kp, Time now, std::span<const uint8_t> packet);
  void SendCookieReply(const netip::AddrPort& to, std::span<const uint8_t> message, Time now);
  bool PassesCookieCheck(const netip::AddrPort& from, std::span<const uint8_t> message, Time now);

  // m with the plain type; the MACs are checked over wire, as received.
  void OnInitiation(Time now, const netip::AddrPort& from, std::span<const uint8_t> m, std::span<const uint8_t> wire);
  void OnResponse(Time now, const netip::AddrPort& from, std::span<const uint8_t> m, std::span<const uint8_t> wire);
  void OnCookieReply(Time now, std::span<const uint8_t> m);
  void OnTransport(Time now, const netip::AddrPort& from, std::span<const uint8_t> m);

  DeviceOptions options_;
  std::optional<Identity> identity_;
  std::vector<std::unique_ptr<Peer>> peers_;
  uint32_t next_peer_id_ = 1;
  AllowedIps allowed_ips_;
  std::unordered_map<uint32_t, Peer*> indices_;
  bool under_load_ = false;
  std::optional<Amnezia> amnezia_;
  crypto::SecretBytes cookie_secret_;
  std::optional<Time> cookie_secret_time_;
  std::vector<Datagram> outgoing_;
  std::vector<SealJob> seal_jobs_;
  std::vector<std::vector<uint8_t>> inbound_;
};

}  // namespace tarvok::lib::wireguard

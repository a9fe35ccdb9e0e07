// Pieces of Connection shared by its source files; not for other callers.
#pragma once

#include "lib/quic/connection.h"

namespace tarvok::lib::quic {

// Holds the state the connection's source files share: one Level per packet number space with its
// keys, handshake buffers and acknowledgements, plus the IDs the peer issued and the limits on
// queued data. The mapping functions translate packet types and TLS levels into spaces, and Hooks
// carries what the TLS engine produces, secrets and handshake bytes, into the matching Level.
struct Connection::Level {
  Space space;
  std::optional<DirectionKeys> read;
  std::optional<DirectionKeys> write;
  SendBuffer crypto_send;
  RecvBuffer crypto_recv;
  AckTracker acks;
  uint64_t next_pn = 0;
  bool discarded = false;

  Level(Space s, Duration max_ack_delay) : space(s), acks(s != Space::kApplication, max_ack_delay) {}
};

struct Connection::PeerID {
  uint64_t sequence = 0;
  ConnectionID id;
  std::optional<std::array<uint8_t, 16>> reset_token;
};

// Limits on what a peer can make us hold.
inline constexpr size_t kMaxCryptoBuffer = 64 * 1024;
inline constexpr size_t kMaxQueuedDatagrams = 128;
inline constexpr size_t kMaxPeerIDs = 8;
inline constexpr size_t kMaxPendingResponses = 4;
// The largest UDP payload this stack sends.
inline constexpr size_t kMaxDatagramSize = 1452;
inline constexpr Duration kMaxAckDelay = 25 * kMillisecond;
inline constexpr uint64_t kAckDelayExponent = 3;

// 0-RTT and 1-RTT packets both take the default branch, so they share one Level, and with it one
// packet number sequence and one ACK tracker.
inline Space SpaceOf(PacketType t) {
  switch (t) {
    case PacketType::kInitial: return Space::kInitial;
    case PacketType::kHandshake: return Space::kHandshake;
    default: return Space::kApplication;
  }
}

inline Space SpaceOf(tls::QUICLevel l) {
  switch (l) {
    case tls::QUICLevel::kInitial: return Space::kInitial;
    case tls::QUICLevel::kHandshake: return Space::kHandshake;
    default: return Space::kApplication;
  }
}

inline tls::QUICLevel TLSLevelOf(Space s) {
  switch (s) {
    case Space::kInitial: return tls::QUICLevel::kInitial;
    case Space::kHandshake: return tls::QUICLevel::kHandshake;
    default: return tls::QUICLevel::kApplication;
  }
}

class Connection::Hooks final : public tls::QUICHooks {
 public:
  explicit Hooks(Connection* c) : c_(c) {}
  void SetReadSecret(tls::QUICLevel level, uint16_t suite, ByteView secret) override {
    c_->InstallSecret(level, false, suite, secret);
  }
  void SetWriteSecret(tls::QUICLevel level, uint16_t suite, ByteView secret) override {
    c_->InstallSecret(level, true, suite, secret);
  }
  void WriteHandshake(tls::QUICLevel level, ByteView data) override {
    c_->LevelOf(SpaceOf(level)).crypto_send.Write(data);
  }
  void SendAlert(tls::QUICLevel, tls::Alert alert) override {
    alert_ = static_cast<uint8_t>(alert);
  }
  // Keeps the latest alert instead of sending it: OnCrypto reads it after a failed feed to build
  // the close code, and falls back to 80 when it is unset.
  std::optional<uint8_t> alert_;

 private:
  Connection* c_;
};

}  // namespace tarvok::lib::quic

// The client handshake in pure steps, driven by ClientInstance::Handshake:
// BuildClientFlight makes the first message (and, with a live ticket,
// everything a resumed connection needs), ServerHelloCodec reads the
// server's answer to a full handshake under common::net::PumpCodec. Between
// them the handshake only writes the padded pieces and pauses, which are
// not a single message.
#pragma once

#include <array>
#include <optional>
#include <vector>

#include "common/net/codec.h"
#include "transport/vless/encryption/aead.h"
#include "transport/vless/encryption/handshake_internal.h"
#include "transport/vless/encryption/relay.h"
#include "transport/vless/encryption/setting.h"

namespace tarvok::transport::vless::encryption {

// What a client keeps of a full handshake to resume with.
struct StoredTicket {
  SecretBytes pfs_key;  // 64 bytes
  std::array<uint8_t, 16> ticket{};
};

// A full handshake's own secrets, kept until the server's answer opens.
struct PendingKeys {
  std::array<uint8_t, detail::kClientKeys> pubs{};  // ML-KEM encapsulation key, X25519 public key
  SecretBytes mlkem_dk;
  SecretBytes x25519_private;
};

struct ClientFlight {
  // The first message: IV, relay block, then the sealed ticket (0-RTT) or
  // the sealed keys and the padding message.
  std::vector<uint8_t> wire;
  size_t fixed = 0;  // bytes that go out with the first padding piece
  DrawnPadding pad;
  SecretBytes nfs_key;
  std::optional<AEAD> nfs;
  // 0-RTT: the united key and the sealing state; nothing is read back
  // before the first record.
  std::optional<AEAD> resumed_send;
  SecretBytes resumed_united;
  // Full handshake.
  std::optional<PendingKeys> full;

  std::span<const uint8_t> IV() const { return std::span(wire).first(16); }
};

// Builds the first message for keys (relays_length bytes of relay block,
// masked when xor_relays). With resume it is a 0-RTT hello for that ticket
// and pad is not used; otherwise fresh ML-KEM-768 and X25519 keys are made.
Result<ClientFlight> BuildClientFlight(const std::vector<RelayKey>& keys, size_t relays_length, bool xor_relays,
                                       bool use_aes, DrawnPadding pad, const StoredTicket* resume);

// The server's answer to a full handshake: its keys sealed under the nfs
// AEAD with the all-ones nonce, then the ticket and the length of its
// padding sealed under the new keys. The padding itself is skipped by the
// record layer.
class ServerHelloCodec final : public common::net::ReadingCodec {
 public:
  // nfs and keys must outlive the codec.
  ServerHelloCodec(AEAD& nfs, const PendingKeys& keys, std::span<const uint8_t> nfs_key, bool use_aes);

  std::span<uint8_t> Buffer() override;
  void Commit(size_t n) override;

  // Valid once finished without error.
  const SecretBytes& PfsKey() const { return pfs_; }
  const SecretBytes& UnitedKey() const { return united_; }
  AEAD TakeSend() { return std::move(*send_); }
  AEAD TakeRecv() { return std::move(*recv_); }
  const std::array<uint8_t, 16>& Ticket() const { return ticket_; }
  // The ticket's lifetime in seconds; 0: not to be resumed.
  size_t Lifetime() const { return detail::GetU16(ticket_); }
  size_t PeerPadding() const { return peer_padding_; }

  // The bytes read: the keys block, the sealed ticket, the sealed length.
  static constexpr size_t kKeysEnd = detail::kServerKeys + kTagSize;
  static constexpr size_t kTicketEnd = kKeysEnd + 16 + kTagSize;
  static constexpr size_t kSize = kTicketEnd + 2 + kTagSize;

 private:
  void OpenKeys();
  void OpenTicket();
  void OpenPaddingLength();

  AEAD& nfs_;
  const PendingKeys& keys_;
  std::span<const uint8_t> nfs_key_;
  bool use_aes_;
  std::array<uint8_t, kSize> in_{};
  size_t have_ = 0;
  SecretBytes pfs_;
  SecretBytes united_;
  std::optional<AEAD> send_;
  std::optional<AEAD> recv_;
  std::array<uint8_t, 16> ticket_{};
  size_t peer_padding_ = 0;
};

}  // namespace tarvok::transport::vless::encryption

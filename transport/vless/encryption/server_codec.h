// The server handshake's reading steps as sans-I/O codecs, driven by
// common::net::PumpCodec from ServerInstance::Handshake: the client's first
// message (relay head, the sealed length that tells the cipher, then a
// 0-RTT ticket or the client's keys) and, after the server's hello, the
// client's padding. Between them the handshake only computes and writes
// the hello (whose padded pieces and pauses are not a single message).
#pragma once

#include <array>
#include <optional>
#include <vector>

#include "common/net/codec.h"
#include "transport/vless/encryption/aead.h"
#include "transport/vless/encryption/server.h"

namespace tarvok::transport::vless::encryption {

class ServerInstance::FirstMessageCodec final : public net::ReadingCodec {
 public:
  // recorded as for Handshake: the bytes read until the length opens.
  FirstMessageCodec(const ServerInstance& server, std::vector<uint8_t>* recorded);

  std::span<uint8_t> Buffer() override;
  void Commit(size_t n) override;
  // An unknown ticket's random answer, sent before the codec fails.
  std::span<const uint8_t> Output() const override { return filler_; }
  void Flushed() override { filler_.clear(); }

  // Valid once finished without error.
  bool UseAES() const { return use_aes_; }
  std::span<const uint8_t, 16> IV() const { return std::span<const uint8_t, 16>(in_.data(), 16); }
  const SecretBytes& NfsKey() const { return nfs_key_; }
  AEAD& Nfs() { return *nfs_; }
  // 0-RTT: the session of the ticket and the sealed ticket as sent.
  const std::shared_ptr<Session>& Resumed() const { return session_; }
  std::span<const uint8_t> SealedTicket() const { return block_; }
  // Full handshake: the client's keys, opened.
  std::span<const uint8_t> ClientKeys() const;

 private:
  enum class State { kHead, kLength, kTicket, kKeys };
  void Step();
  void Expect(State s, size_t n);
  void OpenLengthBlock();
  void FindSession();

  const ServerInstance& server_;
  std::vector<uint8_t>* recorded_;
  State state_ = State::kHead;
  std::vector<uint8_t> in_;      // the relay head
  std::array<uint8_t, 18> length_{};
  std::vector<uint8_t> block_;   // the ticket or the keys
  std::span<uint8_t> field_;     // where the current state reads
  size_t have_ = 0;
  bool use_aes_ = true;
  SecretBytes nfs_key_;
  std::optional<AEAD> nfs_;
  std::shared_ptr<Session> session_;
  std::vector<uint8_t> filler_;
};

// The client's padding after the server's hello: its sealed length, then
// the sealed zeros, both under the nfs AEAD.
class PaddingCodec final : public net::ReadingCodec {
 public:
  explicit PaddingCodec(AEAD& nfs) : nfs_(nfs) {}

  std::span<uint8_t> Buffer() override;
  void Commit(size_t n) override;

 private:
  void Step();

  AEAD& nfs_;
  std::array<uint8_t, 18> length_{};
  std::vector<uint8_t> padding_;
  bool in_length_ = true;
  size_t have_ = 0;
};

}  // namespace tarvok::transport::vless::encryption

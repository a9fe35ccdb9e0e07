// The record layer of the VLESS encryption: CommonConn carries the inner
// protocol in AEAD records shaped like TLS 1.3 application data (23 3 3 L,
// then L bytes of sealed body), and XorConn masks the five header bytes of
// every record in the "random" mode. Both are built by the handshakes
// (client.h, server.h); the setters below are theirs.
//
// One reader and one writer may use a CommonConn at once: reading touches
// only the opening state, the peer padding, the read buffers and the ticket
// holder; writing only the sealing state and the bytes to send first.
#pragma once

#include <memory>
#include <optional>
#include <vector>

#include "common/net/conn.h"
#include "common/net/layer.h"
#include "common/net/wrapper.h"
#include "lib/crypto/secret.h"
#include "transport/vless/encryption/aead.h"

namespace tarvok::transport::vless::encryption {

namespace net = common::net;

// "new handshake needed": a resumed connection whose server did not answer
// with a record; the client's ticket is dropped and the next handshake is a
// full one.
const Error& ErrNewHandshakeNeeded();

// Who keeps the ticket a resumed client connection used.
class TicketHolder {
 public:
  virtual ~TicketHolder() = default;
  // Drops the stored ticket when its key is still the first 64 bytes of
  // united_key (a newer full handshake may have replaced it meanwhile).
  virtual void DropTicket(std::span<const uint8_t> united_key) = 0;
};

class XorConn final : public net::ConnWrapper {
 public:
  XorConn(std::shared_ptr<net::Conn> inner, lib::crypto::StreamCipher ctr,
          std::optional<lib::crypto::StreamCipher> peer_ctr, size_t out_skip, size_t in_skip);

  void SetPeerCTR(lib::crypto::StreamCipher c) { peer_ctr_ = std::move(c); }

  boost::asio::awaitable<Result<size_t>> Read(std::span<std::byte> buf) override;
  boost::asio::awaitable<Result<size_t>> Write(std::span<const std::byte> buf) override;
  boost::asio::awaitable<Status> ReadBuffer(common::buf::Buffer* buf) override {
    return net::Conn::ReadBuffer(buf);
  }
  boost::asio::awaitable<Status> WriteBuffer(common::buf::Buffer buf) override {
    return net::Conn::WriteBuffer(std::move(buf));
  }
  // Write on bytes the caller gives up: masked in place, no copy.
  boost::asio::awaitable<Result<size_t>> WriteMutable(std::span<uint8_t> buf);

  // The header walk, apart from I/O (for tests and the writer above).
  Status MaskOutgoing(std::span<uint8_t> buf);
  Status UnmaskIncoming(std::span<uint8_t> buf);

 private:
  lib::crypto::StreamCipher ctr_;
  std::optional<lib::crypto::StreamCipher> peer_ctr_;
  size_t out_skip_;
  size_t in_skip_;
  std::vector<uint8_t> out_header_;
  std::vector<uint8_t> in_header_;
};

class CommonConn final : public net::Conn,
                         public net::SecureLayer,
                         public net::WriteCloser,
                         public std::enable_shared_from_this<CommonConn> {
 public:
  CommonConn(std::shared_ptr<net::Conn> conn, bool use_aes);

  // Set by the handshakes before the connection is handed out.
  void SetUseAES(bool use_aes) { use_aes_ = use_aes; }
  bool UseAES() const { return use_aes_; }
  void SetUnitedKey(lib::crypto::SecretBytes k) { united_key_ = std::move(k); }
  const lib::crypto::SecretBytes& UnitedKey() const { return united_key_; }
  void SetAEAD(AEAD a) { aead_ = std::move(a); }
  void SetPeerAEAD(AEAD a) { peer_aead_ = std::move(a); }
  AEAD* SealingState() { return aead_ ? &*aead_ : nullptr; }
  AEAD* OpeningState() { return peer_aead_ ? &*peer_aead_ : nullptr; }
  void SetPreWrite(std::vector<uint8_t> b) { pre_write_ = std::move(b); }
  void SetPeerPadding(size_t n) { peer_padding_ = n; }
  void SetClient(std::shared_ptr<TicketHolder> c) { client_ = std::move(c); }
  // Masks record headers from here on ("random" mode).
  void WrapXor(lib::crypto::StreamCipher ctr, std::optional<lib::crypto::StreamCipher> peer_ctr,
               size_t out_skip, size_t in_skip);

  boost::asio::awaitable<Result<size_t>> Read(std::span<std::byte> buf) override;
  boost::asio::awaitable<Result<size_t>> Write(std::span<const std::byte> buf) override;

  Status Close() override { return conn_->Close(); }
  Status CloseWrite() override;
  net::Address LocalAddr() const override { return conn_->LocalAddr(); }
  net::Address RemoteAddr() const override { return conn_->RemoteAddr(); }
  Status SetDeadline(net::Deadline t) override { return conn_->SetDeadline(t); }
  Status SetReadDeadline(net::Deadline t) override { return conn_->SetReadDeadline(t); }
  Status SetWriteDeadline(net::Deadline t) override { return conn_->SetWriteDeadline(t); }
  boost::asio::any_io_executor Executor() const override { return conn_->Executor(); }
  net::Endpoint* Upstream() const override { return conn_.get(); }

  // SecureLayer: records are read whole and exactly, so nothing received
  // waits undecrypted between reads.
  uint16_t LayerTLSVersion() const override { return kNotTLS; }
  size_t TakeDecrypted(std::span<std::byte> buf) override;
  size_t TakeUndecrypted(std::span<std::byte>) override { return 0; }
  std::shared_ptr<net::Conn> RawConn() const override { return conn_; }

 private:
  std::shared_ptr<net::Conn> conn_;  // the stream, or an XorConn around it
  XorConn* xor_ = nullptr;
  bool use_aes_;
  lib::crypto::SecretBytes united_key_;
  // Writer's.
  std::optional<AEAD> aead_;
  std::vector<uint8_t> pre_write_;
  // Reader's.
  std::optional<AEAD> peer_aead_;
  std::optional<size_t> peer_padding_;
  std::shared_ptr<TicketHolder> client_;
  std::vector<uint8_t> raw_input_;  // one record body
  std::vector<uint8_t> input_;      // plaintext not yet handed out, from input_pos_
  size_t input_pos_ = 0;
};

}  // namespace tarvok::transport::vless::encryption

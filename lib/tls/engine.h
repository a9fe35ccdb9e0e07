// The sans-I/O TLS connection: bytes received and the current time go in;
// bytes to send, decrypted application data and state changes come out.
// It never touches a socket or a clock; the caller moves the bytes.
//
//   engine.Start(now);                       // client: queues the hello
//   send(engine.TakeOutput());
//   engine.Feed(received, now);              // may queue more output
//   if (engine.HandshakeComplete()) ...
//   engine.WriteApp(data); send(engine.TakeOutput());
//   engine.ReadApp(buf);
//
// Every error is fatal: the alert that goes with it is queued in the output
// (send it, then close) and Failed() holds the error from then on.
#pragma once

#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "lib/runtime/uninit_allocator.h"
#include "lib/tls/config.h"
#include "lib/tls/key_schedule.h"
#include "lib/tls/record.h"
#include "lib/tls/record_cipher.h"

namespace tarvok::lib::tls {

struct ConnectionState {
  bool handshake_complete = false;
  uint16_t version = 0;
  uint16_t cipher_suite = 0;
  uint16_t group = 0;  // the key exchange group; 0 for a PSK-only handshake
  std::string negotiated_protocol;
  std::string server_name;
  bool did_resume = false;
  // The server opened the client's ECH offer and answered the inner hello.
  bool ech_accepted = false;
  // QUIC: the server took the client's early data.
  bool early_data_accepted = false;
  std::vector<Bytes> peer_certificates;  // DER, leaf first
};

// The error a peer's alert ends the connection with.
const Error& ErrRemoteAlert();

// QUIC carries the handshake itself (RFC 9001): handshake messages travel
// in CRYPTO frames of one encryption level each, and the secrets go to the
// QUIC stack, which makes its own packet keys from them. No records, no
// change_cipher_spec, no KeyUpdate.
enum class QUICLevel : uint8_t { kInitial, kEarlyData, kHandshake, kApplication };

class QUICHooks {
 public:
  virtual ~QUICHooks() = default;
  // The traffic secret of one direction from this level on.
  virtual void SetReadSecret(QUICLevel level, uint16_t suite, ByteView secret) = 0;
  virtual void SetWriteSecret(QUICLevel level, uint16_t suite, ByteView secret) = 0;
  // Handshake bytes to send at this level.
  virtual void WriteHandshake(QUICLevel level, ByteView data) = 0;
  // The connection ends with CRYPTO_ERROR 0x100 + alert.
  virtual void SendAlert(QUICLevel level, Alert alert) = 0;
};

inline constexpr uint16_t kExtQUICTransportParametersCodepoint = 0x39;

class Engine {
 public:
  virtual ~Engine() = default;
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // Processes received bytes (any split). Fails when the connection fails;
  // the alert for the peer is then in the output.
  Status Feed(ByteView in, TimePoint now);

  // Bytes to send, in order; empty when there are none.
  Bytes TakeOutput();
  bool HasOutput() const { return !out_.empty(); }

  // Application data received and not yet read.
  size_t ReadApp(std::span<uint8_t> buf);
  size_t AppBuffered() const { return app_.size() - app_pos_; }

  // Seals data into records of at most 16 KiB each. Only after the
  // handshake, and not after close_notify went out.
  Status WriteApp(ByteView data);
  // Queues close_notify; later writes fail.
  Status CloseNotify();
  // Queues a KeyUpdate and moves the sending keys on; request_peer asks the
  // peer to do the same.
  Status KeyUpdate(bool request_peer);

  bool HandshakeComplete() const { return state_.handshake_complete; }
  // The peer sent close_notify: no more data will come.
  bool PeerClosed() const { return peer_closed_; }
  bool SentClose() const { return sent_close_; }
  const Error& Failed() const { return failed_; }
  // The alert this side sent when it failed (for tests and logs).
  std::optional<Alert> SentAlert() const { return sent_alert_; }
  const ConnectionState& State() const { return state_; }
  // Keying material for the application (RFC 8446 section 7.5): length
  // bytes bound to label and context (an absent context counts as empty in
  // TLS 1.3). Fails before the handshake is complete and on TLS 1.2
  // connections, and when length is above 255 hash lengths.
  Result<Bytes> ExportKeyingMaterial(std::string_view label, ByteView context, size_t length) const;

  // QUIC mode: set before the handshake starts; hooks must outlive the
  // engine. Handshake bytes then come in through FeedHandshake, never Feed,
  // and the application data belongs to QUIC.
  void SetQUIC(QUICHooks* hooks, Bytes transport_parameters);
  bool QUIC() const { return quic_ != nullptr; }
  Status FeedHandshake(QUICLevel level, ByteView data, TimePoint now);
  // The peer's quic_transport_parameters, once its hello or encrypted
  // extensions came.
  const Bytes& PeerTransportParameters() const { return peer_transport_parameters_; }

 protected:
  explicit Engine(std::shared_ptr<const Config> cfg);

  // One handshake message, in order.
  virtual Status OnHandshake(const HandshakeMessage& m) = 0;

  // Fails the connection: queues the alert and returns the error.
  std::unexpected<Error> Abort(Alert alert, std::string message);
  std::unexpected<Error> Abort(Alert alert, Error err);
  std::unexpected<Error> Abort(const ProtocolError& err) { return Abort(err.alert, err.message); }

  // Queues a handshake message under the current write protection.
  Status SendHandshake(ByteView msg);
  // The first hello: in a record marked TLS 1.0 (as browsers send it), or
  // at QUIC's initial level.
  void SendFirstHello(ByteView msg);
  // QUIC: the peer must send its transport parameters.
  Status TakePeerTransportParameters(const std::vector<Extension>& exts);
  const Bytes& OwnTransportParameters() const { return own_transport_parameters_; }
  void SendPlaintext(ContentType type, ByteView data);
  void SendChangeCipherSpec();
  Status SetReadSecret(const SuiteInfo& suite, ByteView secret);
  Status SetWriteSecret(const SuiteInfo& suite, ByteView secret);
  Status SetReadProtection(std::unique_ptr<RecordProtection> p);
  void SetWriteProtection(std::unique_ptr<RecordProtection> p) { write_ = std::move(p); }
  void SetTLS12Records() { tls12_records_ = true; }
  // A change_cipher_spec record. TLS 1.3 drops one during the handshake.
  virtual Status OnChangeCipherSpec(ByteView body);
  // TLS 1.3 application secrets; KeyUpdate moves them on.
  void SetApplicationSecrets(const SuiteInfo& suite, SecretBytes read, SecretBytes write);
  // TLS 1.3: the exporter master secret, from the transcript through the
  // server's Finished.
  void SetExporterSecret(const SuiteInfo& suite, SecretBytes secret) {
    exporter_suite_ = &suite;
    exporter_secret_ = std::move(secret);
  }
  void CompleteHandshake() { state_.handshake_complete = true; }
  void Rand(std::span<uint8_t> out) const;
  TimePoint Now() const { return now_; }

  std::shared_ptr<const Config> cfg_;
  ConnectionState state_;
  // Whether a handshake message may be split from the keys that follow.
  bool expect_ccs_ = true;

 private:
  // One whole record as received (header included).
  Status HandleWireRecord(ByteView record);
  Status HandleRecord(Record r);
  // A record's content once opened (or received in the clear).
  Status HandleContent(ContentType type, ByteView fragment);
  Status HandleAlert(ByteView body);
  Status HandlePostHandshake(const HandshakeMessage& m);

  RecordReader records_;
  HandshakeReader handshake_;
  std::unique_ptr<RecordProtection> read_;
  std::unique_ptr<RecordProtection> write_;
  // TLS 1.2 records: the outer type is the real one, and change_cipher_spec
  // switches the reading keys.
  bool tls12_records_ = false;
  const SuiteInfo* app_suite_ = nullptr;
  SecretBytes read_app_secret_;
  SecretBytes write_app_secret_;
  const SuiteInfo* exporter_suite_ = nullptr;
  SecretBytes exporter_secret_;
  Bytes out_;
  // Opened records land here unzeroed: the decryption writes every byte.
  std::vector<uint8_t, runtime::UninitAllocator<uint8_t>> app_;
  size_t app_pos_ = 0;
  TimePoint now_{};
  bool peer_closed_ = false;
  bool sent_close_ = false;
  size_t key_updates_in_a_row_ = 0;
  QUICHooks* quic_ = nullptr;
  Bytes own_transport_parameters_;
  Bytes peer_transport_parameters_;
  QUICLevel read_level_ = QUICLevel::kInitial;
  QUICLevel write_level_ = QUICLevel::kInitial;
  Error failed_;
  std::optional<Alert> sent_alert_;

  friend class ClientEngine;
  friend class ServerEngine;
};

}  // namespace tarvok::lib::tls

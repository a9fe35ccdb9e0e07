// The ShadowTLS server (versions 1, 2 and 3) over bytes: fed what the
// client and the handshake server send, it says what goes to each, spots
// the client that proves the password, and from then on decodes the
// client's data and frames the answers. A client that proves nothing gets
// the handshake server's bytes as they are, for the whole connection.
//
// The caller reads the client's first record (Phase kHello), picks and
// dials the handshake server by ServerName(), then pumps both sides until
// the phase is kData (data server from then on), kProbe (a plain relay) or
// kFailed (send what TakeToClient() holds, then close).
#pragma once

#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "lib/tls/shadowtls.h"

namespace tarvok::lib::tls {

struct ShadowTLSServerConfig {
  int version = 3;  // 1, 2 or 3
  // The keys a client may prove, in the order tried; User() indexes them.
  std::vector<std::string> passwords;
  // Version 3: a handshake server that does not answer with TLS 1.3 makes
  // the connection a plain relay instead of one that may still switch.
  bool strict = false;
};

class ShadowTLSServer {
 public:
  enum class Phase {
    kHello,   // the client's first record is not whole yet
    kRelay,   // relaying the handshake, watching for the switch
    kProbe,   // not ours: bytes pass unchanged both ways, for good
    kData,    // switched: client data decoded, answers framed
    kFailed,  // a bad data frame: the alert waits in TakeToClient()
  };

  explicit ShadowTLSServer(ShadowTLSServerConfig config);

  void FromClient(ByteView data);
  void FromHandshake(ByteView data);

  Phase phase() const { return phase_; }
  // Once past kHello: the hello's server name, "" when it has none or the
  // hello is not one whole record.
  const std::string& ServerName() const { return server_name_; }
  // The index of the password the client proved: for version 3 known from
  // the hello on, for version 2 from the switch on, never for version 1.
  std::optional<size_t> User() const { return user_; }

  Bytes TakeToClient();
  Bytes TakeToHandshake();
  // kData: what the client sent for the data server.
  Bytes TakeData();
  // kData: the version's framing of data for the client.
  Bytes Seal(ByteView data);

 private:
  // Whole records off the front of buf; nothing until one is complete.
  static std::optional<Bytes> NextRecord(Bytes& buf);
  void Hello();
  void ClientRecords();
  void DataRecords();
  void HandshakeRecords();
  void ToProbe();
  void Switch(ByteView first);
  void Fail();

  ShadowTLSServerConfig config_;
  Phase phase_ = Phase::kHello;
  Bytes from_client_, from_handshake_;
  Bytes to_client_, to_handshake_, data_;
  std::string server_name_;
  std::optional<size_t> user_;

  // Version 1: the ChangeCipherSpec and the Finished after it, per side.
  bool client_ccs_ = false, client_done_ = false;
  bool server_ccs_ = false, server_done_ = false;

  // Version 2: per password the running mac of the relayed bytes and its
  // tags at the last record boundaries, so a tag made before a late record
  // of the handshake server (a session ticket) still counts.
  std::vector<ShadowTLSMac> v2_macs_;
  std::vector<std::deque<std::array<uint8_t, kShadowTLSV2TagSize>>> v2_tags_;
  int v2_checked_ = 0;

  // Version 3: the keys, from the ServerHello on.
  std::optional<ShadowTLSKeys> keys_;
};

}  // namespace tarvok::lib::tls

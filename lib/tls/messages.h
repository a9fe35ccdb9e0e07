// Handshake messages: the structures, their encoding and strict parsing.
//
// Parse functions take the message body (after the 4-byte handshake
// header) and fail on any length that does not add up, on trailing bytes
// and on empty vectors the protocol forbids; a failure is a decode_error.
// Extension bodies stay raw in the hello messages, so a shaped ClientHello
// keeps exactly the bytes it was built with; the Parse*/Marshal* helpers
// below read and write the bodies of the extensions the engine needs.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "lib/runtime/error.h"
#include "lib/tls/types.h"
#include "lib/tls/wire.h"

namespace tarvok::lib::tls {

using runtime::Error;
using runtime::Result;
using runtime::Status;

using Random = std::array<uint8_t, 32>;

struct Extension {
  uint16_t type = 0;
  Bytes data;
  bool operator==(const Extension&) const = default;
};

// Finds the first extension of a type; null when absent.
const Extension* FindExtension(const std::vector<Extension>& exts, uint16_t type);
Extension* FindExtension(std::vector<Extension>& exts, uint16_t type);

struct ClientHello {
  uint16_t legacy_version = kVersionTLS12;
  Random random{};
  Bytes session_id;
  std::vector<uint16_t> cipher_suites;
  Bytes compression_methods{0};
  std::vector<Extension> extensions;
};

struct ServerHello {
  uint16_t legacy_version = kVersionTLS12;
  Random random{};
  Bytes session_id;
  uint16_t cipher_suite = 0;
  uint8_t compression_method = 0;
  std::vector<Extension> extensions;

  // The fixed random that marks a HelloRetryRequest.
  bool IsHelloRetryRequest() const;
};
extern const Random kHelloRetryRequestRandom;

struct CertificateEntry {
  Bytes data;  // DER (X.509) or a raw public key
  std::vector<Extension> extensions;
};

struct CertificateMsg {
  Bytes context;  // TLS 1.3 only
  std::vector<CertificateEntry> entries;
};

struct CertificateVerifyMsg {
  uint16_t scheme = 0;
  Bytes signature;
};

struct CertificateRequestMsg {
  Bytes context;
  std::vector<Extension> extensions;
};

struct NewSessionTicketMsg {
  uint32_t lifetime = 0;
  uint32_t age_add = 0;
  Bytes nonce;
  Bytes ticket;
  std::vector<Extension> extensions;
};

struct CompressedCertificateMsg {
  uint16_t algorithm = 0;
  uint32_t uncompressed_length = 0;
  Bytes compressed;
};

// One whole handshake message with its 4-byte header.
Bytes WrapHandshake(HandshakeType type, ByteView body);

Bytes Marshal(const ClientHello& m);  // with the handshake header
Bytes Marshal(const ServerHello& m);
Bytes MarshalEncryptedExtensions(const std::vector<Extension>& exts);
Bytes Marshal(const CertificateMsg& m, bool tls13);
Bytes Marshal(const CertificateVerifyMsg& m);
Bytes Marshal(const CertificateRequestMsg& m);
Bytes Marshal(const NewSessionTicketMsg& m);
Bytes MarshalFinished(ByteView verify_data);
Bytes MarshalKeyUpdate(bool request_update);

Result<ClientHello> ParseClientHello(ByteView body);
Result<ServerHello> ParseServerHello(ByteView body);
Result<std::vector<Extension>> ParseEncryptedExtensions(ByteView body);
Result<CertificateMsg> ParseCertificate(ByteView body, bool tls13);
Result<CertificateVerifyMsg> ParseCertificateVerify(ByteView body);
Result<CertificateRequestMsg> ParseCertificateRequest(ByteView body);
Result<NewSessionTicketMsg> ParseNewSessionTicket(ByteView body);
Result<CompressedCertificateMsg> ParseCompressedCertificate(ByteView body);
// True: the peer asks for an update of our sending keys too.
Result<bool> ParseKeyUpdate(ByteView body);

// Extension lists: unique types, each body within bounds.
Result<std::vector<Extension>> ParseExtensions(Reader* r);
bool MarshalExtensions(Writer* w, const std::vector<Extension>& exts);

// Extension bodies.
struct KeyShareEntry {
  uint16_t group = 0;
  Bytes key_exchange;
};
Bytes MarshalServerName(const std::string& host);
Result<std::string> ParseServerName(ByteView body);  // "" for an empty (server's) body
Bytes MarshalU16List(const std::vector<uint16_t>& values);  // 16-bit length + values
Result<std::vector<uint16_t>> ParseU16List(ByteView body);
Bytes MarshalALPN(const std::vector<std::string>& protos);
Result<std::vector<std::string>> ParseALPN(ByteView body);
Bytes MarshalClientKeyShares(const std::vector<KeyShareEntry>& shares);
Result<std::vector<KeyShareEntry>> ParseClientKeyShares(ByteView body);
Result<KeyShareEntry> ParseServerKeyShare(ByteView body);
Result<uint16_t> ParseHRRKeyShare(ByteView body);
Bytes MarshalClientVersions(const std::vector<uint16_t>& versions);  // 8-bit length
Result<std::vector<uint16_t>> ParseClientVersions(ByteView body);
Result<uint16_t> ParseServerVersion(ByteView body);
Bytes MarshalPSKModes(const std::vector<uint8_t>& modes);

struct PSKIdentity {
  Bytes identity;
  uint32_t obfuscated_age = 0;
};
struct OfferedPSKs {
  std::vector<PSKIdentity> identities;
  std::vector<Bytes> binders;
};
Bytes MarshalOfferedPSKs(const OfferedPSKs& psks);
Result<OfferedPSKs> ParseOfferedPSKs(ByteView body);
// The size of the binders part (2-byte length and the binders) that ends
// the extension.
size_t BindersSize(const std::vector<Bytes>& binders);

}  // namespace tarvok::lib::tls

// Encrypted Client Hello: the ECHConfigList encoding, the client's outer
// hello around an encrypted inner one, the server's opening of it, and the
// acceptance confirmation that tells the client which hello the server
// answered. Plain functions over bytes; the engines call them.
//
// Inner extensions that the outer hello repeats byte for byte travel as one
// ech_outer_extensions reference (the longest such run, as browsers
// compress), and the encoded inner hello is padded so that names of
// different lengths give payloads of one size.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "lib/crypto/hpke.h"
#include "lib/crypto/secret.h"
#include "lib/tls/hello.h"
#include "lib/tls/messages.h"

namespace tarvok::lib::tls {

inline constexpr uint16_t kECHConfigVersion = 0xfe0d;
inline constexpr uint16_t kExtECHOuterExtensions = 0xfd00;

struct ECHCipherSuite {
  uint16_t kdf = 0;
  uint16_t aead = 0;
  bool operator==(const ECHCipherSuite&) const = default;
};

// One ECHConfig of version 0xfe0d.
struct ECHConfig {
  Bytes raw;  // the whole ECHConfig (version, length, contents): HPKE's info
  uint8_t config_id = 0;
  uint16_t kem_id = 0;
  Bytes public_key;
  std::vector<ECHCipherSuite> cipher_suites;
  uint8_t maximum_name_length = 0;
  std::string public_name;
  std::vector<Extension> extensions;
};

// The configurations of a list, in order; entries of other versions are
// skipped. Fails on a malformed list or an empty one.
Result<std::vector<ECHConfig>> ParseECHConfigList(ByteView list);
// One ECHConfig with its version and length (the server's key files hold
// them one by one).
Result<ECHConfig> ParseECHConfig(ByteView raw);
// Encodes the contents of c (raw is ignored) as one ECHConfig.
Bytes MarshalECHConfig(const ECHConfig& c);
// A list of whole ECHConfigs.
Bytes MarshalECHConfigList(const std::vector<Bytes>& configs);

// A fresh X25519 configuration and its private key (for servers and tests).
struct ECHKeyPair {
  ECHConfig config;
  crypto::SecretBytes private_key;
};
Result<ECHKeyPair> GenerateECHKeyPair(uint8_t config_id, std::string public_name,
                                      uint8_t maximum_name_length = 0);

// The first configuration this side can use: version 0xfe0d, DHKEM(X25519),
// a suite we have, no mandatory extension we do not know. Null when none.
const ECHConfig* PickECHConfig(const std::vector<ECHConfig>& list);
std::optional<crypto::HpkeSuite> ECHHpkeSuite(uint16_t kem, ECHCipherSuite suite);

// The client's side of one offer.
struct ECHOffer {
  ECHConfig config;
  ECHCipherSuite suite;
  std::optional<crypto::HpkeContext> context;
};

// Readies an inner hello for sealing: its supported_versions is cut to TLS
// 1.3 and its padding dropped (the encoding pads it); returns the padding
// the outer hello takes over. PSK binders are computed after this.
Result<Padding> PrepareECHInner(BuiltHello* inner);
// Makes the outer hello for a prepared inner one whose ECH extension says
// "inner": the same extensions with public_name as its server name and
// without pre_shared_key and early_data, a fresh random, and the sealed
// inner.
Result<BuiltHello> SealECHOuter(const BuiltHello& inner, Padding outer_padding, ECHOffer* offer,
                                const RandFunc& rand);

// The server's side: the opened inner hello (the whole message with its
// header, session ID taken from the outer), or nothing when no key opens the
// offer. A key whose configuration id matches is tried first; when none
// matches, every key is tried. A malformed offer or inner hello fails.
struct ECHServerKey {
  ECHConfig config;
  crypto::SecretBytes private_key;
};
Result<std::optional<Bytes>> OpenECHInner(const ClientHello& outer, const std::vector<ECHServerKey>& keys);

// The 8 bytes that end a server random when the server accepted the inner
// hello: the transcript is the inner hello and the server hello with those
// 8 bytes zeroed.
Bytes ECHAcceptConfirmation(crypto::HashAlgorithm hash, ByteView inner_random,
                            ByteView inner_raw, ByteView server_hello_raw);
// Where those 8 bytes sit in a whole ServerHello message.
inline constexpr size_t kServerHelloConfirmationOffset = 4 + 2 + 24;

// For the fuzz target: the encoded inner hello's decoding alone.
Result<ClientHello> DecodeEncodedInner(ByteView encoded, const ClientHello& outer);

}  // namespace tarvok::lib::tls

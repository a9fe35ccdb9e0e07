// Key exchange pieces of the client (RFC 4253 section 7, RFC 5656, RFC
// 8731): KEXINIT messages, algorithm negotiation, the exchange hash, key
// derivation and the check of the server's signature on the hash.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "lib/crypto/secret.h"
#include "lib/ssh/packet.h"

namespace tarvok::lib::ssh {

// The ten name-lists of a KEXINIT, in their wire order.
enum KexList {
  kKexAlgorithms,
  kHostKeyAlgorithms,
  kCiphersClientToServer,
  kCiphersServerToClient,
  kMacsClientToServer,
  kMacsServerToClient,
  kCompressionClientToServer,
  kCompressionServerToClient,
  kLanguagesClientToServer,
  kLanguagesServerToClient,
  kKexListCount,
};

struct KexInit {
  std::array<uint8_t, 16> cookie{};
  std::array<std::vector<std::string>, kKexListCount> lists;
  bool first_kex_packet_follows = false;
};

// The whole message, message number included.
Result<KexInit> ParseKexInit(std::span<const uint8_t> payload);
std::vector<uint8_t> EncodeKexInit(const KexInit& k);

inline constexpr std::string_view kStrictClient = "kex-strict-c-v00@openssh.com";
inline constexpr std::string_view kStrictServer = "kex-strict-s-v00@openssh.com";
inline constexpr std::string_view kExtInfoClient = "ext-info-c";

// The lists this client offers. host_key_algorithms orders the host-key
// list (empty: the default order); a name this client does not speak is an
// error, and "ssh-rsa" stands for the RSA key type, offered as rsa-sha2-512,
// rsa-sha2-256 and, last, the SHA-1 "ssh-rsa" signature.
Result<KexInit> ClientKexInit(const std::vector<std::string>& host_key_algorithms,
                              const std::vector<std::string>& ciphers);

struct Algorithms {
  std::string kex;
  std::string host_key;
  std::string cipher_cs, cipher_sc;
  std::string mac_cs, mac_sc;  // empty for AEAD ciphers
  bool strict = false;         // both sides offered strict key exchange
};
// The first client algorithm of each list the server also offers. Fails
// with "ssh: no common algorithm for <what>; client offered: [...], server
// offered: [...]".
Result<Algorithms> Negotiate(const KexInit& client, const KexInit& server);

// The exchange hash's inputs (RFC 5656 section 4).
struct ExchangeInputs {
  std::string_view client_version, server_version;
  std::span<const uint8_t> client_kexinit, server_kexinit;
  std::span<const uint8_t> host_key, client_share, server_share;
  std::span<const uint8_t> shared_secret;  // as an mpint magnitude
};
std::array<uint8_t, 32> ExchangeHash(const ExchangeInputs& in);

// The six keys of RFC 4253 section 7.2 for the negotiated algorithms.
struct NewKeys {
  DirectionKeys client_to_server;
  DirectionKeys server_to_client;
};
Result<NewKeys> DeriveKeys(const Algorithms& algs, std::span<const uint8_t> shared_secret,
                           std::span<const uint8_t> hash, std::span<const uint8_t> session_id);

// The key type a host-key algorithm signs with ("rsa-sha2-256" ->
// "ssh-rsa").
std::string_view KeyTypeOf(std::string_view algorithm);
// Checks the server's signature blob over the exchange hash under the
// host key blob, for the negotiated host-key algorithm.
Status VerifyHostSignature(std::string_view algorithm, std::span<const uint8_t> host_key,
                           std::span<const uint8_t> signature, std::span<const uint8_t> hash);

}  // namespace tarvok::lib::ssh

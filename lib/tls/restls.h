// The Restls pieces over bytes: the traffic key, the configuration and its
// builder, the record script, the ClientHello session-ID proof, the mask
// of the server's first encrypted record and the authenticated data
// records that follow the handshake. The choices the protocol leaves open
// are in NOTES.md.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/tls/config.h"
#include "lib/tls/hello.h"
#include "lib/tls/wire.h"

namespace tarvok::lib::tls {

using RestlsKey = std::array<uint8_t, 32>;

// BLAKE3 derive_key("restls-traffic-key", password).
RestlsKey RestlsTrafficKey(std::string_view password);

// One token of a record script: the body length (data and padding) of the
// record it governs, spread drawn anew per record, and the number of
// records the peer must send back.
struct RestlsLine {
  uint16_t length = 0;
  uint16_t spread = 0;  // the body is length + r, r uniform in [0, spread)
  uint8_t response = 0;
};
inline constexpr std::string_view kDefaultRestlsScript = "250?100<1,350~100<1,600~100,300~200,300~100";
// "A", "A~B", "A?B" (B drawn once, here), each with an optional "<N"; the
// tokens separated by ","; spaces ignored. Fails on anything else, on
// lengths of 65535 or more and on N above 254.
Result<std::vector<RestlsLine>> ParseRestlsScript(std::string_view text);

struct RestlsConfig {
  std::string server_name;
  RestlsKey key{};
  bool tls12 = false;  // the version hint
  std::vector<RestlsLine> script;
  HelloID hello;  // never empty
  // Shared by every connection of the configuration; tickets are asked
  // for only with the hint "tls12".
  std::shared_ptr<ClientSessionCache> session_cache;
};
inline constexpr size_t kRestlsSessionCacheSize = 100;
// The builder: the hint, lower-cased, must be "tls12" or "tls13"; an empty
// script is the default one; "chrome", "firefox", "safari" and "ios" pick
// those hellos, any other name, empty included, the Chrome 106 hello.
Result<std::shared_ptr<const RestlsConfig>> NewRestlsConfig(std::string_view server_name,
                                                            std::string_view password,
                                                            std::string_view version_hint,
                                                            std::string_view script,
                                                            std::string_view fingerprint);

// TLS 1.3 client proof: session_id[0..16) = H(key shares || PSK
// identities)[0..16), the rest random. hello_msg is the whole ClientHello
// message (header included) with a 32-byte session ID; fails on another
// shape or a hello that does not parse.
Status StampRestlsSessionID(const RestlsKey& key, std::span<uint8_t> hello_msg);
bool CheckRestlsSessionID(const RestlsKey& key, ByteView hello_msg);

// TLS 1.2 client proof. The server's curve is not known yet, so the
// client makes one ECDHE key per curve ahead and hashes each point (as the
// ClientKeyExchange will carry it) into that curve's slot: x25519, P-256,
// P-384 take 11, 11 and 10 bytes, or 8 each plus 8 bytes of the ticket's
// hash when the hello carries a session ticket. An empty point gets random
// bytes in its slot.
struct RestlsPoints {
  Bytes x25519, p256, p384;
};
Status StampRestlsSessionID12(const RestlsKey& key, std::span<uint8_t> hello_msg, const RestlsPoints& points);
// The server's check of the slot of the curve it picked (a full
// handshake); false for other curves.
bool CheckRestlsSessionID12(const RestlsKey& key, ByteView hello_msg, uint16_t group, ByteView point);

// The mask the server lays over the first 16 payload bytes of its first
// encrypted handshake record: H(server random)[0..16).
std::array<uint8_t, 16> RestlsServerMask(const RestlsKey& key, const Random& server_random);

enum class RestlsDirection { kClientToServer, kServerToClient };

struct RestlsRecord {
  Bytes data;
  uint8_t response = 0;  // records the sender asks back
};

// One data record: header, AUTH, masked length and command, data, padding.
// n counts the records sent before it in that direction; finished is the
// client's Finished record (header included) for the client's first
// record, empty otherwise. nonce: the 8-byte explicit nonce TLS 1.2 AES-GCM
// records carry after the header (hashed with it).
Bytes RestlsSeal(const RestlsKey& key, const Random& server_random, RestlsDirection dir,
                 uint64_t n, ByteView data, ByteView padding, uint8_t response,
                 ByteView finished = {}, std::optional<uint64_t> nonce = std::nullopt);
// The record (header included) when AUTH holds for n and its fields make
// sense; nothing otherwise.
std::optional<RestlsRecord> RestlsOpen(const RestlsKey& key, const Random& server_random,
                                       RestlsDirection dir, uint64_t n, ByteView record,
                                       ByteView finished = {}, bool nonce = false);

}  // namespace tarvok::lib::tls

// The ShadowTLS pieces shared by its client and its server, as plain
// functions and small state holders over bytes: the version 2 challenge
// tag, the version 3 session-ID tag of the ClientHello, the rewrite of
// relayed handshake-server records and the tagged data frames that follow
// the handshake. The choices the protocol leaves open are in NOTES.md.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

#include "lib/crypto/hash.h"
#include "lib/tls/messages.h"
#include "lib/tls/wire.h"

namespace tarvok::lib::tls {

inline constexpr size_t kShadowTLSTagSize = 4;
inline constexpr size_t kShadowTLSV2TagSize = 8;
// The largest data slice one frame carries.
inline constexpr size_t kShadowTLSMaxPayload = 16384;
// The alert either end sends before closing on a bad frame: a plaintext
// fatal bad_record_mac.
inline constexpr std::array<uint8_t, 7> kShadowTLSBadMacAlert = {0x15, 0x03, 0x03, 0x00,
                                                                 0x02, 0x02, 0x14};

// An HMAC-SHA1 that keeps absorbing; Tag() is the first four bytes of the
// digest of everything so far and leaves the state as it was.
class ShadowTLSMac {
 public:
  explicit ShadowTLSMac(std::string_view password);
  void Update(ByteView data);
  std::array<uint8_t, kShadowTLSTagSize> Tag() const;
  // The full 20-byte digest so far, state unchanged.
  Bytes Digest() const;

 private:
  crypto::Hmac mac_;
};

// Version 2: the first eight bytes of HMAC-SHA1(password) over every byte
// the server sent during the handshake (whole records as relayed).
std::array<uint8_t, kShadowTLSV2TagSize> ShadowTLSV2Tag(std::string_view password,
                                                        ByteView server_bytes);

// Version 3 session ID. The tag covers the ClientHello handshake message
// (from its type byte, no record header) with the tag bytes zeroed.
// Stamp writes random bytes and the tag into a hello message whose session
// ID is 32 bytes long; it fails on any other shape.
Status StampShadowTLSSessionID(std::string_view password, std::span<uint8_t> hello_msg);
// Whether one record (header included) is a whole ClientHello whose
// session ID carries our tag. A hello split over records is not ours.
bool CheckShadowTLSHello(std::string_view password, ByteView record);

// The per-connection keys of version 3, from the password and the
// ServerHello random.
struct ShadowTLSKeys {
  ShadowTLSKeys(std::string_view password, const Random& server_random);

  std::array<uint8_t, 32> xor_key{};  // SHA-256(password || random)
  ShadowTLSMac handshake;             // HMAC_SR: relayed server records
  ShadowTLSMac client_data;           // HMAC_SR_C: client-to-server frames
  ShadowTLSMac server_data;           // HMAC_SR_S: server-to-client frames
};

// The server's rewrite of one relayed ApplicationData payload during the
// handshake: tag || (payload XOR key), the key repeated. The handshake mac
// absorbs the masked payload, never the tag.
Bytes ShadowTLSWrapHandshake(ShadowTLSKeys& keys, ByteView payload);
// The client's side of it: the restored payload when the tag is ours
// (the mac then moves on), nothing when it is not (the mac is untouched).
std::optional<Bytes> ShadowTLSUnwrapHandshake(ShadowTLSKeys& keys, ByteView payload);

// Data frames after the switch: header, tag, data. Seal absorbs data, takes
// the tag, absorbs the tag. data must be at most kShadowTLSMaxPayload.
Bytes ShadowTLSSealFrame(ShadowTLSMac& mac, ByteView data);
// The frame's payload (tag and data, no header): the data when the tag is
// right (the mac moves on), nothing when it is not (the mac is untouched).
std::optional<Bytes> ShadowTLSOpenFrame(ShadowTLSMac& mac, ByteView payload);

}  // namespace tarvok::lib::tls

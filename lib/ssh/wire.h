// The SSH message numbers and codes, and the wire types (their reader and
// writer live in lib/crypto, which reads SSH key files with them).
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "lib/crypto/secret.h"
#include "lib/crypto/ssh_wire.h"

namespace tarvok::lib::ssh {

// Message numbers (RFC 4250 section 4.1, RFC 8308, RFC 5656).
enum Msg : uint8_t {
  kDisconnect = 1,
  kIgnore = 2,
  kUnimplemented = 3,
  kDebug = 4,
  kServiceRequest = 5,
  kServiceAccept = 6,
  kExtInfo = 7,
  kKexInit = 20,
  kNewKeys = 21,
  kKexEcdhInit = 30,
  kKexEcdhReply = 31,
  kUserauthRequest = 50,
  kUserauthFailure = 51,
  kUserauthSuccess = 52,
  kUserauthBanner = 53,
  kUserauthInfo = 60,
  kGlobalRequest = 80,
  kRequestSuccess = 81,
  kRequestFailure = 82,
  kChannelOpen = 90,
  kChannelOpenConfirmation = 91,
  kChannelOpenFailure = 92,
  kChannelWindowAdjust = 93,
  kChannelData = 94,
  kChannelExtendedData = 95,
  kChannelEof = 96,
  kChannelClose = 97,
  kChannelRequest = 98,
  kChannelSuccess = 99,
  kChannelFailure = 100,
};

// Disconnect reason codes (RFC 4253 section 11.1).
enum DisconnectReason : uint32_t {
  kProtocolError = 2,
  kKeyExchangeFailed = 3,
  kMacError = 5,
  kHostKeyNotVerifiable = 9,
  kByApplication = 11,
  kNoMoreAuthMethods = 14,
};

using Reader = crypto::SshReader;
using Writer = crypto::SshWriter;

inline std::span<const uint8_t> Bytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// Equality without an early exit, for MACs and tags.
using crypto::ConstantTimeEqual;

}  // namespace tarvok::lib::ssh

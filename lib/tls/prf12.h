// The TLS 1.2 pseudo-random function (RFC 5246 section 5) and the secrets
// made with it.
#pragma once

#include <string_view>

#include "lib/crypto/hash.h"
#include "lib/crypto/secret.h"
#include "lib/tls/wire.h"

namespace tarvok::lib::tls {

// P_hash(secret, label + seed) into out.
void PRF12(crypto::HashAlgorithm alg, ByteView secret, std::string_view label, ByteView seed,
           std::span<uint8_t> out);

// The 48-byte master secret: the extended form (RFC 7627) over the session
// hash when both sides agreed to it, else over the two randoms.
crypto::SecretBytes MasterSecret12(crypto::HashAlgorithm alg, ByteView pre_master, bool extended,
                                   ByteView session_hash, ByteView client_random,
                                   ByteView server_random);

// The 12-byte verify_data of a Finished message.
Bytes FinishedVerifyData12(crypto::HashAlgorithm alg, ByteView master, bool client,
                           ByteView transcript_hash);

}  // namespace tarvok::lib::tls

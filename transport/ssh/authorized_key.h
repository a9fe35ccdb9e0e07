// Public keys in the one-line form of an authorized-keys file: key type,
// standard base64 of the SSH wire encoding, optional comment.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "lib/runtime/error.h"

namespace tarvok::transport::ssh {

struct PublicKey {
  std::string type;
  std::vector<uint8_t> blob;  // wire encoding
};

// Leading options ("from=...,no-pty ssh-ed25519 AAAA...") are skipped; the
// key must be well-formed base64 whose encoding names the same type. Fails
// with "ssh: no key found" otherwise.
lib::runtime::Result<PublicKey> ParseAuthorizedKey(std::string_view line);

// "type base64" of a wire encoding.
std::string AuthorizedKeyLine(std::string_view type, std::span<const uint8_t> blob);
std::string Base64(std::span<const uint8_t> bytes);

}  // namespace tarvok::transport::ssh

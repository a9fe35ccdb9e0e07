// Private keys as SSH clients are given them: the "OPENSSH PRIVATE KEY"
// container (plain or encrypted with bcrypt-pbkdf and AES), and PEM keys
// (PKCS#1, SEC1, PKCS#8, encrypted or not) through OpenSSL. Only reads and
// checks them, or loads them for signing.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "lib/crypto/secret.h"
#include "lib/crypto/sign.h"

namespace tarvok::lib::crypto {

struct SshKeyInfo {
  // The SSH key type name: "ssh-ed25519", "ssh-rsa", "ecdsa-sha2-nistp256", ...
  std::string type;
  // The public key in SSH wire encoding (the OpenSSH container only; empty
  // for PEM keys).
  std::vector<uint8_t> public_blob;
  bool encrypted = false;
};

// Reads one private key. passphrase empty means none. Errors: "ssh: this
// private key is passphrase protected" (encrypted, no passphrase), "ssh:
// decryption password incorrect", "ssh: not an encrypted key" (a passphrase
// for a plain key), "ssh: no key found", "ssh: malformed OpenSSH key: <what>",
// "ssh: unsupported cipher <name>" / "ssh: unsupported KDF <name>", "ssh:
// unsupported key type <name>".
Result<SshKeyInfo> ReadSshPrivateKey(std::string_view text, std::string_view passphrase);

// A key ready to sign with: what ReadSshPrivateKey tells plus the key, and
// the public blob worked out for PEM keys too.
struct SshSigningKey {
  SshKeyInfo info;
  PrivateKey key;
};
// ReadSshPrivateKey's errors; ECDSA keys on P-256, P-384 and P-521 only.
Result<SshSigningKey> LoadSshPrivateKey(std::string_view text, std::string_view passphrase);

}  // namespace tarvok::lib::crypto

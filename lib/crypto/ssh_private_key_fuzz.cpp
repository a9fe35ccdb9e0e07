// Configured key text into the SSH private key reader: armour, base64, the
// container's lengths and the key records. Nothing may crash or read out of
// bounds. Without a passphrase an encrypted key stops before its KDF, so
// the run is never held up by a key's own round count.
#include <cstdint>
#include <string_view>

#include "lib/crypto/ssh_private_key.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)tarvok::lib::crypto::ReadSshPrivateKey(text, "");
  return 0;
}

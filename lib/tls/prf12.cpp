/*
 * Stretches a secret into as many bytes as the caller's span holds by chaining HMAC blocks, and
 * derives the master secret and the Finished check value from that. The two derivations only
 * choose the label, the seed and the output size.
 */
#include "lib/tls/prf12.h"

#include <algorithm>

namespace tarvok::lib::tls {

void PRF12(crypto::HashAlgorithm alg, ByteView secret, std::string_view label, ByteView seed,
           std::span<uint8_t> out) {
  Bytes label_seed(label.begin(), label.end());
  label_seed.insert(label_seed.end(), seed.begin(), seed.end());
  crypto::Hmac mac(alg, secret);
  size_t n = mac.Size();
  // A(1) = HMAC(secret, label_seed); A(i+1) = HMAC(secret, A(i)).
  mac.Update(label_seed);
  Bytes a = mac.Final();
  size_t off = 0;
  // Each round yields one hash-sized block and the last is cut to fit: with SHA-256, 48 bytes take
  // 32 and then 16. The single Hmac object is reused, so Final must leave it ready for a new
  // message under the same secret.
  while (off < out.size()) {
    mac.Update(a);
    mac.Update(label_seed);
    Bytes block = mac.Final();
    size_t take = std::min(n, out.size() - off);
    std::copy_n(block.begin(), take, out.begin() + static_cast<ptrdiff_t>(off));
    crypto::Cleanse(block);
    off += take;
    mac.Update(a);
    a = mac.Final();
  }
  crypto::Cleanse(a);
}

crypto::SecretBytes MasterSecret12(crypto::HashAlgorithm alg, ByteView pre_master, bool extended,
                                   ByteView session_hash, ByteView client_random,
                                   ByteView server_random) {
  crypto::SecretBytes out(48);
  if (extended) {
    PRF12(alg, pre_master, "extended master secret", session_hash, out.span());
  } else {
    // The client's random goes first; swapping the two gives a different master secret from the
    // peer's.
    Bytes seed(client_random.begin(), client_random.end());
    seed.insert(seed.end(), server_random.begin(), server_random.end());
    PRF12(alg, pre_master, "master secret", seed, out.span());
  }
  return out;
}

Bytes FinishedVerifyData12(crypto::HashAlgorithm alg, ByteView master, bool client,
                           ByteView transcript_hash) {
  Bytes out(12);
  PRF12(alg, master, client ? "client finished" : "server finished", transcript_hash, out);
  return out;
}

}  // namespace tarvok::lib::tls

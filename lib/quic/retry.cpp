/*
 * Makes and checks stateless Retry tokens. Make seals the time and both connection IDs with
 * AES-128-GCM and puts the random nonce in front; Check opens the token with the same key and
 * address text, then tests its age and the ID the client now uses. The two must agree on field
 * order and sizes.
 */
#include "lib/quic/retry.h"

namespace tarvok::lib::quic {
namespace {

Bytes AddressBytes(const netip::AddrPort& a) {
  std::string text = a.String();
  return Bytes(text.begin(), text.end());
}

}  // namespace

RetryTokens::RetryTokens(ByteView key, Duration max_age)
    : key_(key.first(std::min<size_t>(key.size(), 16))), max_age_(max_age) {
  // AES-128 takes exactly 16 bytes, so a longer key is cut and a shorter one refused.
  if (key_.size() < 16) throw std::invalid_argument("quic: retry token key under 16 bytes");
}

Bytes RetryTokens::Make(const netip::AddrPort& from, const ConnectionID& original_dcid,
                        const ConnectionID& retry_scid, Time now) {
  Bytes plain;
  Writer w(&plain);
  w.UN(8, static_cast<uint64_t>(now));
  w.U8(static_cast<uint8_t>(original_dcid.size()));
  w.Append(original_dcid.View());
  w.U8(static_cast<uint8_t>(retry_scid.size()));
  w.Append(retry_scid.View());
  Bytes token(12);
  // An empty result means failure; a caller must not send it as a token.
  if (!crypto::RandomBytes(token)) return {};
  auto aead = crypto::Aead::New(crypto::AeadAlgorithm::kAes128Gcm, key_);
  if (!aead) return {};
  // The address text is not stored in the token but is needed again to open it, so a token
  // presented from elsewhere fails to open.
  auto sealed = aead->SealToVector(ByteView(token).first(12), plain, AddressBytes(from));
  if (!sealed) return {};
  token.insert(token.end(), sealed->begin(), sealed->end());
  return token;
}

std::optional<Connection::RetryInfo> RetryTokens::Check(ByteView token, const netip::AddrPort& from,
                                                        const ConnectionID& dcid, Time now) {
  // Nonce 12, tag 16, time 8 and two length bytes make 38, the size with both IDs empty.
  if (token.size() < 12 + 16 + 8 + 2) return std::nullopt;
  auto aead = crypto::Aead::New(crypto::AeadAlgorithm::kAes128Gcm, key_);
  if (!aead) return std::nullopt;
  auto plain = aead->OpenToVector(token.first(12), token.subspan(12), AddressBytes(from));
  if (!plain) return std::nullopt;
  Reader r(*plain);
  uint64_t when;
  uint8_t olen, rlen;
  ByteView odcid, rscid;
  // Lengths are checked before the IDs are built, and leftover bytes reject the token.
  if (!r.UN(8, &when) || !r.U8(&olen) || olen > kMaxConnectionIDLength || !r.Take(olen, &odcid) || !r.U8(&rlen) ||
      rlen > kMaxConnectionIDLength || !r.Take(rlen, &rscid) || !r.Empty()) {
    return std::nullopt;
  }
  const Time made = static_cast<Time>(when);
  // A time in the future is refused before the subtraction; an age of exactly max_age_ still
  // passes.
  if (made > now || now - made > max_age_) return std::nullopt;
  Connection::RetryInfo info{ConnectionID(odcid), ConnectionID(rscid)};
  if (info.retry_scid != dcid) return std::nullopt;
  return info;
}

}  // namespace tarvok::lib::quic

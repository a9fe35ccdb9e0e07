/*
 * Turns a TicketState into an opaque ticket and back, so the session's state travels in the ticket
 * itself. TicketKey supplies the key that both SealTicket and OpenTicket take. The two must agree
 * on the field order and on the layout, a 12-byte nonce followed by the sealed data.
 */
#include "lib/tls/ticket.h"

#include <mutex>

#include "lib/crypto/aead.h"

namespace tarvok::lib::tls {

// Any configured length other than 32 selects the process key, and tickets sealed with that one
// cannot be opened after a restart.
crypto::SecretBytes TicketKey(const Config& cfg) {
  if (cfg.ticket_key.size() == 32) return cfg.ticket_key;
  static std::once_flag once;
  static crypto::SecretBytes* key = nullptr;
  // If the lambda throws, the flag stays unset and the next call tries again.
  std::call_once(once, [] {
    key = new crypto::SecretBytes(32);
    if (!crypto::RandomBytes(key->span())) throw std::runtime_error("tls: no random ticket key");
  });
  return *key;
}

Result<Bytes> SealTicket(ByteView key, const TicketState& t) {
  auto aead = crypto::Aead::New(crypto::AeadAlgorithm::kAes256Gcm, key);
  if (!aead) return Fail(aead.error());
  Writer w;
  w.U16(t.suite);
  // The Writer has no 64-bit form, so the time goes out as two halves, high first; OpenTicket
  // joins them again.
  w.U32(static_cast<uint32_t>(t.created_unix >> 32));
  w.U32(static_cast<uint32_t>(t.created_unix));
  w.U32(t.age_add);
  w.Prefixed8(t.psk);
  w.Prefixed8(ByteView(reinterpret_cast<const uint8_t*>(t.alpn.data()), t.alpn.size()));
  w.U8(t.early_data ? 1 : 0);
  crypto::SecretBytes plain(w.out());
  // The plaintext holds the PSK, so the Writer's buffer is wiped once it has been copied.
  crypto::Cleanse(w.out());
  Bytes out(12);
  if (auto st = crypto::RandomBytes(out); !st) return Fail(st.error());
  auto sealed = aead->SealToVector(ByteView(out).first(12), plain);
  if (!sealed) return Fail(sealed.error());
  out.insert(out.end(), sealed->begin(), sealed->end());
  return out;
}

std::optional<TicketState> OpenTicket(ByteView key, ByteView ticket) {
  // 12 bytes of nonce and 16 of GCM tag are the least a ticket can have.
  if (ticket.size() < 12 + 16) return std::nullopt;
  auto aead = crypto::Aead::New(crypto::AeadAlgorithm::kAes256Gcm, key);
  if (!aead) return std::nullopt;
  auto plain = aead->OpenToVector(ticket.first(12), ticket.subspan(12));
  if (!plain) return std::nullopt;
  crypto::SecretBytes owned(*plain);
  crypto::Cleanse(*plain);
  Reader r(owned);
  TicketState t;
  uint32_t hi, lo;
  ByteView psk, alpn;
  uint8_t early = 0;
  if (!r.U16(&t.suite) || !r.U32(&hi) || !r.U32(&lo) || !r.U32(&t.age_add) ||
      !r.Prefixed8(&psk) || !r.Prefixed8(&alpn) || !r.U8(&early) || early > 1 || !r.Empty()) {
    return std::nullopt;
  }
  t.early_data = early == 1;
  t.created_unix = (static_cast<uint64_t>(hi) << 32) | lo;
  // psk and alpn are views into `owned`, so they are copied out before it goes away.
  t.psk = crypto::SecretBytes(psk);
  t.alpn.assign(alpn.begin(), alpn.end());
  return t;
}

}  // namespace tarvok::lib::tls

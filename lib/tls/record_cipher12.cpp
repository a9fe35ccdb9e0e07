/*
 * Derives the TLS 1.2 key block and protects one direction's records with it. New sets up either
 * the CBC cipher or the AEAD, and Seal and Open branch on which one is there. The sequence number
 * is authenticated in both cases and advances only when a record was sealed or opened, so the two
 * ends stay in step only if records arrive complete and in order.
 */
#include "lib/tls/record_cipher12.h"

#include <algorithm>

#include "lib/tls/prf12.h"

namespace tarvok::lib::tls {
namespace {

void PutU64(uint8_t* p, uint64_t v) {
  for (int i = 7; i >= 0; --i) {
    p[i] = static_cast<uint8_t>(v);
    v >>= 8;
  }
}

}  // namespace

KeyBlock12 DeriveKeyBlock12(const SuiteInfo& suite, ByteView master, ByteView client_random,
                            ByteView server_random) {
  // CBC suites need MAC keys but no IV from the block, since TLS 1.2 sends an IV with each CBC
  // record; AEAD suites are the other way round. A 16-byte key with a 4-byte IV takes 2 * (0 + 16
  // + 4) = 40 bytes, and with a 20-byte MAC key 2 * (20 + 16 + 0) = 72.
  size_t mac = suite.bulk == BulkCipher::kCBC ? suite.mac_len : 0;
  size_t iv = suite.bulk == BulkCipher::kCBC ? 0 : suite.fixed_iv_len;
  size_t total = 2 * (mac + suite.key_len + iv);
  // Key expansion puts the server's random first, the reverse of this function's parameters;
  // swapped, the keys would not match the peer's.
  Bytes seed(server_random.begin(), server_random.end());
  seed.insert(seed.end(), client_random.begin(), client_random.end());
  crypto::SecretBytes block(total);
  PRF12(suite.hash, master, "key expansion", seed, block.span());
  ByteView b = block;
  // Copies the next n bytes and moves on, so the order of the calls below is itself the layout TLS
  // 1.2 prescribes and must not change.
  auto take = [&b](size_t n) {
    crypto::SecretBytes out(b.first(n));
    b = b.subspan(n);
    return out;
  };
  KeyBlock12 kb;
  kb.client.mac_key = take(mac);
  kb.server.mac_key = take(mac);
  kb.client.key = take(suite.key_len);
  kb.server.key = take(suite.key_len);
  kb.client.iv = take(iv);
  kb.server.iv = take(iv);
  return kb;
}

Result<std::unique_ptr<RecordCipher12>> RecordCipher12::New(const SuiteInfo& suite,
                                                            const Keys12& keys) {
  std::unique_ptr<RecordCipher12> c(new RecordCipher12());
  c->bulk_ = suite.bulk;
  if (suite.bulk == BulkCipher::kCBC) {
    auto cbc = crypto::TlsCbcCipher::New(keys.key, suite.mac, keys.mac_key);
    if (!cbc) return Fail(cbc.error());
    c->cbc_.emplace(std::move(*cbc));
    return c;
  }
  auto aead = crypto::Aead::New(suite.aead, keys.key);
  if (!aead) return Fail(aead.error());
  c->aead_.emplace(std::move(*aead));
  c->iv_ = keys.iv;
  // A fixed IV of 4 bytes leaves 8 of the nonce's 12 to be sent with each record; otherwise the IV
  // fills the whole nonce.
  c->explicit_nonce_ = suite.fixed_iv_len == 4;
  return c;
}

Status RecordCipher12::Seal(Bytes* out, ContentType type, ByteView data) {
  size_t at = out->size();
  uint8_t t = static_cast<uint8_t>(type);
  if (cbc_) {
    size_t n = cbc_->SealedSize(data.size());
    out->resize(at + kRecordHeaderSize + n);
    uint8_t* h = out->data() + at;
    h[0] = t;
    PutU16(h + 1, kVersionTLS12);
    PutU16(h + 3, static_cast<uint16_t>(n));
    auto sealed = cbc_->Seal(std::span<uint8_t>(h + kRecordHeaderSize, n), seq_, t, kVersionTLS12, data);
    if (!sealed) {
      out->resize(at);
      return Fail(sealed.error());
    }
    ++seq_;
    return {};
  }
  size_t explicit_len = explicit_nonce_ ? 8 : 0;
  // With an explicit nonce and a 16-byte tag, 100 bytes of data give n = 8 + 100 + 16 = 124 and a
  // record of 129 bytes.
  size_t n = explicit_len + data.size() + aead_->TagSize();
  out->resize(at + kRecordHeaderSize + n);
  uint8_t* h = out->data() + at;
  h[0] = t;
  PutU16(h + 1, kVersionTLS12);
  PutU16(h + 3, static_cast<uint16_t>(n));
  uint8_t nonce[12];
  if (explicit_nonce_) {
    // The sequence number is a nonce that never repeats under one key.
    std::copy_n(iv_.data(), 4, nonce);
    PutU64(nonce + 4, seq_);
    std::copy_n(nonce + 4, 8, h + kRecordHeaderSize);
  } else {
    std::copy_n(iv_.data(), 12, nonce);
    uint8_t s[8];
    PutU64(s, seq_);
    for (int i = 0; i < 8; ++i) nonce[4 + i] ^= s[i];
  }
  uint8_t aad[13];
  PutU64(aad, seq_);
  aad[8] = t;
  PutU16(aad + 9, kVersionTLS12);
  // The additional data holds the plaintext's length, not the n of the record header; Open gets
  // the same number back by subtraction.
  PutU16(aad + 11, static_cast<uint16_t>(data.size()));
  uint8_t* body = h + kRecordHeaderSize + explicit_len;
  std::copy(data.begin(), data.end(), body);
  auto sealed = aead_->Seal(std::span<uint8_t>(body, data.size() + aead_->TagSize()), nonce,
                            ByteView(body, data.size()), aad);
  if (!sealed) {
    out->resize(at);
    return Fail(sealed.error());
  }
  ++seq_;
  return {};
}

Result<ContentType> RecordCipher12::Open(Record* r, ProtocolError* err) {
  uint8_t t = static_cast<uint8_t>(r->type);
  // A failed MAC, bad padding and a short record all get the same alert and text, so the answer
  // does not tell the peer which it was.
  auto bad = [&] {
    *err = {Alert::kBadRecordMac, "tls: bad record MAC"};
    return Fail(Error::New(err->message));
  };
  if (cbc_) {
    auto n = cbc_->Open(r->fragment, seq_, t, kVersionTLS12, r->fragment);
    if (!n) return bad();
    r->fragment.resize(*n);
  } else {
    size_t explicit_len = explicit_nonce_ ? 8 : 0;
    // Without this check the subtraction that yields plain would wrap around, and the 8 nonce
    // bytes might not be there to copy.
    if (r->fragment.size() < explicit_len + aead_->TagSize()) return bad();
    uint8_t nonce[12];
    if (explicit_nonce_) {
      std::copy_n(iv_.data(), 4, nonce);
      // The nonce is taken from the record, but the additional data below uses the local seq_, so
      // a replayed or reordered record still fails.
      std::copy_n(r->fragment.data(), 8, nonce + 4);
    } else {
      std::copy_n(iv_.data(), 12, nonce);
      uint8_t s[8];
      PutU64(s, seq_);
      for (int i = 0; i < 8; ++i) nonce[4 + i] ^= s[i];
    }
    size_t plain = r->fragment.size() - explicit_len - aead_->TagSize();
    uint8_t aad[13];
    PutU64(aad, seq_);
    aad[8] = t;
    PutU16(aad + 9, kVersionTLS12);
    PutU16(aad + 11, static_cast<uint16_t>(plain));
    std::span<uint8_t> ct(r->fragment.data() + explicit_len, r->fragment.size() - explicit_len);
    auto n = aead_->Open(ct, nonce, ct, aad);
    if (!n) return bad();
    // The plaintext was written behind the explicit nonce, so that goes first and the tag's room
    // after it: 124 bytes become 116, then 100.
    r->fragment.erase(r->fragment.begin(), r->fragment.begin() + static_cast<ptrdiff_t>(explicit_len));
    r->fragment.resize(*n);
  }
  ++seq_;
  // The ciphertext limit leaves 2048 bytes for expansion, so a record can pass it, open correctly
  // and still hold too much.
  if (r->fragment.size() > kMaxPlaintext) {
    *err = {Alert::kRecordOverflow, "tls: plaintext too long"};
    return Fail(Error::New(err->message));
  }
  return r->type;
}

}  // namespace tarvok::lib::tls

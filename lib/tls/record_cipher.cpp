/*
 * Protects and opens TLS 1.3 records for one direction, with keys derived from a traffic secret.
 * The sequence number is not sent but mixed into the nonce, so both ends must handle the records
 * in the same order, without gaps; it moves on only after the AEAD succeeds. RecordCipher13's Open
 * calls its own OpenInto, while the base class's OpenInto calls Open: without that override the
 * two would call each other endlessly.
 */
#include "lib/tls/record_cipher.h"

namespace tarvok::lib::tls {

Result<std::unique_ptr<RecordCipher13>> RecordCipher13::New(const SuiteInfo& suite,
                                                            ByteView secret) {
  TrafficKeys k = DeriveTrafficKeys(suite, secret);
  auto aead = crypto::Aead::New(suite.aead, k.key);
  if (!aead) return Fail(aead.error());
  return std::unique_ptr<RecordCipher13>(new RecordCipher13(std::move(*aead), std::move(k.iv)));
}

// XORs the big-endian sequence number into the last 8 of the IV's 12 bytes: for 0x0102, byte 11 is
// XORed with 02 and byte 10 with 01.
void RecordCipher13::Nonce(uint8_t* nonce) const {
  for (size_t i = 0; i < 12; ++i) nonce[i] = iv_[i];
  for (size_t i = 0; i < 8; ++i) nonce[11 - i] ^= static_cast<uint8_t>(seq_ >> (8 * i));
}

Status RecordCipher13::Seal(Bytes* out, ContentType type, ByteView data) {
  size_t at = out->size();
  // The real type travels encrypted as one byte after the data, while the outer header says
  // application data. With a 16-byte tag, 100 bytes of data give inner = 101, len = 117 and a
  // record of 122 bytes.
  size_t inner = data.size() + 1;
  size_t len = inner + aead_.TagSize();
  out->resize(at + kRecordHeaderSize + len);
  uint8_t* h = out->data() + at;
  h[0] = static_cast<uint8_t>(ContentType::kApplicationData);
  PutU16(h + 1, kVersionTLS12);
  PutU16(h + 3, static_cast<uint16_t>(len));
  uint8_t* body = h + kRecordHeaderSize;
  std::copy(data.begin(), data.end(), body);
  body[data.size()] = static_cast<uint8_t>(type);
  uint8_t nonce[12];
  Nonce(nonce);
  // The header is the additional data, so it must be complete, length included, before this call.
  auto sealed = aead_.Seal(std::span<uint8_t>(body, len), nonce, ByteView(body, inner),
                           ByteView(h, kRecordHeaderSize));
  if (!sealed) {
    out->resize(at);
    return Fail(sealed.error());
  }
  ++seq_;
  return {};
}

// Fallback for ciphers that only open in place: it works on a copy, so out is written only after
// Open has succeeded.
Result<ContentType> RecordProtection::OpenInto(ByteView header, ByteView fragment,
                                               std::span<uint8_t> out, size_t* n,
                                               ProtocolError* err) {
  Record r;
  r.type = static_cast<ContentType>(header[0]);
  r.version = GetU16(header.data() + 1);
  r.fragment.assign(fragment.begin(), fragment.end());
  auto type = Open(&r, err);
  if (!type) return type;
  std::copy(r.fragment.begin(), r.fragment.end(), out.begin());
  *n = r.fragment.size();
  return type;
}

Result<ContentType> RecordCipher13::Open(Record* r, ProtocolError* err) {
  // The header is authenticated, so it is rebuilt as the same five bytes that came with the
  // fragment.
  uint8_t header[kRecordHeaderSize];
  header[0] = static_cast<uint8_t>(r->type);
  PutU16(header + 1, r->version);
  PutU16(header + 3, static_cast<uint16_t>(r->fragment.size()));
  size_t n = 0;
  auto type = OpenInto(header, r->fragment, r->fragment, &n, err);
  if (!type) return type;
  r->fragment.resize(n);
  return type;
}

Result<ContentType> RecordCipher13::OpenInto(ByteView header, ByteView fragment,
                                             std::span<uint8_t> out, size_t* n,
                                             ProtocolError* err) {
  uint8_t nonce[12];
  Nonce(nonce);
  if (fragment.size() < aead_.TagSize() + 1) {
    *err = {Alert::kBadRecordMac, "tls: record too short"};
    return Fail(Error::New(err->message));
  }
  auto opened = aead_.Open(out, nonce, fragment, header);
  if (!opened) {
    *err = {Alert::kBadRecordMac, "tls: bad record MAC"};
    return Fail(Error::New(err->message));
  }
  // Counted as soon as the tag is good, even if the checks below then refuse the content.
  ++seq_;
  // Zeros at the end are padding and the last non-zero byte is the type: 68 69 17 00 00 shrinks
  // from 5 to 3, which gives type 0x17 and 2 bytes of data.
  size_t len = *opened;
  while (len > 0 && out[len - 1] == 0) --len;
  if (len == 0) {
    *err = {Alert::kUnexpectedMessage, "tls: record without content type"};
    return Fail(Error::New(err->message));
  }
  auto type = static_cast<ContentType>(out[len - 1]);
  *n = len - 1;
  if (*n > kMaxPlaintext) {
    *err = {Alert::kRecordOverflow, "tls: plaintext too long"};
    return Fail(Error::New(err->message));
  }
  return type;
}

}  // namespace tarvok::lib::tls

/*
 * Walks DER by hand to pull views out of an X.509 certificate without copying. ReadElement splits
 * one element off the front of a view and advances it, so the callers step through siblings by
 * calling it again and go down a level by passing the contents. Results point into the caller's
 * bytes, which must outlive them.
 */
#include "lib/tls/x509.h"

#include <algorithm>

namespace tarvok::lib::tls {
namespace {

// One DER element: tag, then the whole element and its contents.
struct Element {
  uint8_t tag = 0;
  ByteView whole;
  ByteView contents;
};

// On failure in is left where it was, though e->tag may already be set.
bool ReadElement(ByteView* in, Element* e) {
  ByteView b = *in;
  if (b.size() < 2) return false;
  e->tag = b[0];
  size_t len = b[1];
  size_t head = 2;
  // In the long form the low seven bits count the length bytes: 82 01 0a gives n = 2, len = 266
  // and head = 4, so whole covers 270 bytes.
  if (len & 0x80) {
    size_t n = len & 0x7f;
    // Definite lengths of at most four bytes; a certificate never needs more.
    if (n == 0 || n > 4 || b.size() < 2 + n) return false;
    len = 0;
    for (size_t i = 0; i < n; ++i) len = (len << 8) | b[2 + i];
    head += n;
  }
  // Compared by subtraction because head + len could overflow a 32-bit size_t; the checks above
  // ensure head <= b.size().
  if (b.size() - head < len) return false;
  e->whole = b.first(head + len);
  e->contents = b.subspan(head, len);
  *in = b.subspan(head + len);
  return true;
}

}  // namespace

runtime::Result<ByteView> CertificateSPKI(ByteView der) {
  auto bad = [] { return runtime::Fail(runtime::Error::New("tls: malformed certificate")); };
  Element cert, tbs, e;
  ByteView in = der;
  if (!ReadElement(&in, &cert) || cert.tag != 0x30) return bad();
  ByteView body = cert.contents;
  if (!ReadElement(&body, &tbs) || tbs.tag != 0x30) return bad();
  ByteView fields = tbs.contents;
  if (!ReadElement(&fields, &e)) return bad();
  if (e.tag == 0xa0 && !ReadElement(&fields, &e)) return bad();  // version, then serial
  if (e.tag != 0x02) return bad();
  // signature algorithm, issuer, validity, subject
  for (int i = 0; i < 4; ++i) {
    if (!ReadElement(&fields, &e) || e.tag != 0x30) return bad();
  }
  if (!ReadElement(&fields, &e) || e.tag != 0x30) return bad();
  return e.whole;
}

runtime::Result<ByteView> CertificateSignature(ByteView der) {
  auto bad = [] { return runtime::Fail(runtime::Error::New("tls: malformed certificate")); };
  Element cert, tbs, alg, sig;
  ByteView in = der;
  if (!ReadElement(&in, &cert) || cert.tag != 0x30) return bad();
  ByteView body = cert.contents;
  // The first content byte of a BIT STRING counts unused bits. It must be 0 for a signature of
  // whole bytes, and is dropped from the result.
  if (!ReadElement(&body, &tbs) || !ReadElement(&body, &alg) || !ReadElement(&body, &sig) || sig.tag != 0x03 ||
      sig.contents.empty() || sig.contents[0] != 0) {
    return bad();
  }
  return sig.contents.subspan(1);
}

ByteView Ed25519FromSPKI(ByteView spki) {
  // SEQUENCE { SEQUENCE { OID 1.3.101.112 }, BIT STRING { 0, key } }
  static constexpr uint8_t kHead[] = {0x30, 0x2a, 0x30, 0x05, 0x06, 0x03, 0x2b, 0x65, 0x70, 0x03, 0x21, 0x00};
  // The size, 12 + 32 = 44, is tested first so that std::equal cannot read past a short input.
  if (spki.size() != sizeof kHead + 32 || !std::equal(std::begin(kHead), std::end(kHead), spki.begin())) return {};
  return spki.subspan(sizeof kHead);
}

}  // namespace tarvok::lib::tls

#include "lib/tls/x509.h"

namespace tarvok::lib::tls {
namespace {

// One DER element: tag, then the whole element and its contents.
struct Element {
  uint8_t tag = 0;
  ByteView whole;
  ByteView contents;
};

bool ReadElement(ByteView* in, Element* e) {
  ByteView b = *in;
  if (b.size() < 2) return false;
  e->tag = b[0];
  size_t len = b[1];
  size_t head = 2;
  if (len & 0x80) {
    size_t n = len & 0x7f;
    // Definite lengths of at most four bytes; a certificate never needs more.
    if (n == 0 || n > 4 || b.size() < 2 + n) return false;
    len = 0;
    for (size_t i = 0; i < n; ++i) len = (len << 8) | b[2 + i];
    head += n;
  }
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

}  // namespace tarvok::lib::tls

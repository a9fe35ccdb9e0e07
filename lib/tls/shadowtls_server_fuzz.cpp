// libFuzzer entry: the ShadowTLS server on arbitrary bytes from both sides.
// The first byte picks the version; then chunks, each a length byte whose
// top bit says which side sent it, go in turn to the server, and every
// output is taken as a caller would.
#include "lib/tls/shadowtls_server.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace tls = tarvok::lib::tls;
  if (size < 1) return 0;
  tls::ShadowTLSServer s({.version = 1 + data[0] % 3, .passwords = {"password", "other"}});
  size_t off = 1;
  while (off < size) {
    const bool from_client = (data[off] & 0x80) == 0;
    const size_t n = std::min<size_t>(data[off] & 0x7f, size - off - 1);
    tls::ByteView chunk(data + off + 1, n);
    off += 1 + n;
    if (from_client) {
      s.FromClient(chunk);
    } else {
      s.FromHandshake(chunk);
    }
    (void)s.TakeToClient();
    (void)s.TakeToHandshake();
    (void)s.TakeData();
    if (s.phase() == tls::ShadowTLSServer::Phase::kData) (void)s.Seal(chunk);
  }
  return 0;
}

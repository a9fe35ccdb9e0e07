// The reply decoders of both simple-obfs modes on hostile bytes, fed in
// pieces whose size the first byte picks: no crash, and never more payload
// than bytes fed.
#include <cstdlib>
#include <vector>

#include "transport/simple-obfs/codec.h"

namespace obfs = tarvok::transport::simpleobfs;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const size_t piece = data[0] == 0 ? size : data[0];
  std::span<const uint8_t> in(data + 1, size - 1);
  obfs::HTTPReplyDecoder http;
  obfs::TLSReplyDecoder tls;
  std::vector<uint8_t> out_http, out_tls;
  bool http_ok = true, tls_ok = true;
  for (size_t off = 0; off < in.size(); off += piece) {
    auto part = in.subspan(off, std::min(piece, in.size() - off));
    if (http_ok) http_ok = bool(http.Decode(part, out_http));
    if (tls_ok) tls_ok = bool(tls.Decode(part, out_tls));
  }
  if (out_http.size() > in.size() || out_tls.size() > in.size()) std::abort();
  return 0;
}

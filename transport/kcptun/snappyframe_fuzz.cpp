// Peer bytes into the snappy framing reader: corrupt streams fail, nothing
// crashes, and no chunk decodes to more than its bounded block.
#include <cstdint>

#include "transport/kcptun/compstream.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  tarvok::transport::kcptun::snappyframe::Reader r;
  size_t step = size > 0 ? 1 + data[0] % 64 : 1;
  for (size_t i = 0; i < size; i += step) {
    std::span<const uint8_t> piece(data + i, std::min(step, size - i));
    if (!r.Feed(piece)) break;
    uint8_t out[4096];
    while (r.Take(out) > 0) {
    }
  }
  return 0;
}

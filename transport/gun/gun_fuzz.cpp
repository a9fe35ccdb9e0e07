// The gun message header reader on any bytes: nothing may crash, and a
// length it reads is the one the header writer would have put there.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "transport/gun/gun.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  tarvok::transport::gun::detail::HeaderDecoder d;
  size_t start = 0;
  for (size_t i = 0; i < size; ++i) {
    auto r = d.Feed(data[i]);
    if (!r) return 0;
    if (!*r) continue;
    uint64_t n = **r;
    // Minimal varints decode to what encodes back to the same bytes.
    size_t used = i + 1 - start;
    if (n < (uint64_t(1) << 32) && used == tarvok::transport::gun::detail::HeaderSize(size_t(n))) {
      std::vector<uint8_t> again(used);
      tarvok::transport::gun::detail::PutHeader(again, size_t(n));
      for (size_t k = 6; k < used; ++k) {
        if (again[k] != data[start + k]) std::abort();
      }
    }
    start = i + 1;
  }
  return 0;
}

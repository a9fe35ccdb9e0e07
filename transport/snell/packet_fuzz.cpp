// The server datagram decoder on hostile bytes: no crash, the payload stays
// inside the packet, and a decoded packet's source is an IP address.
#include <cstdlib>

#include "transport/snell/snell.h"

namespace snell = tarvok::transport::snell;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> in(data, size);
  auto d = snell::DecodePacket(in);
  if (!d) return 0;
  if (d->payload.data() < in.data() || d->payload.data() + d->payload.size() > in.data() + in.size()) {
    std::abort();
  }
  if (!d->from.IsIP()) std::abort();
  return 0;
}

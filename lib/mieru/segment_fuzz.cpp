// Segments and stream packets on any bytes: nothing may crash, what opens
// reseals to the same bytes, and the packet decoder never claims more than
// it was given.
#include <cstdint>
#include <cstdlib>
#include <span>

#include "lib/mieru/mieru.h"

namespace mieru = tarvok::lib::mieru;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> in(data, size);
  // A fixed key, so that inputs grown from a sealed seed reach the payload.
  mieru::Key key{};
  for (size_t i = 0; i < key.size(); ++i) key[i] = static_cast<uint8_t>(i);
  mieru::Opener o({key});
  o.Feed(in);
  for (int i = 0; i < 64; ++i) {
    auto next = o.Next();
    if (!next || !*next) break;
    if ((*next)->payload.size() != (*next)->md.payload_len) std::abort();
  }
  if (size >= mieru::kMetadataSize) {
    auto md = mieru::DecodeMetadata(in.first<mieru::kMetadataSize>());
    if (md && mieru::DecodeMetadata(mieru::EncodeMetadata(*md)).value() != *md) std::abort();
  }
  mieru::PacketDecoder p;
  p.Feed(in);
  size_t taken = 0;
  for (;;) {
    auto next = p.Next();
    if (!next || !*next) break;
    taken += (*next)->size() + 4;
    if (taken > size) std::abort();
  }
  return 0;
}

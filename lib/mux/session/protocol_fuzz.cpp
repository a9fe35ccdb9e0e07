// The session layer's decoders on any bytes: each reads within its input
// and never claims to have used more than it was given.
#include <cstdint>
#include <cstdlib>

#include "lib/mux/session/protocol.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace ss = tarvok::lib::mux::session;
  std::span<const uint8_t> in(data, size);
  (void)ss::DecodePreamble(in);
  (void)ss::DecodeSocksAddr(in);
  (void)ss::DecodeStreamResponse(in);
  (void)ss::DecodeBrutalRequest(in);
  (void)ss::DecodeBrutalResponse(in);
  auto request = ss::DecodeStreamRequest(in);
  if (request && *request && (*request)->consumed > size) std::abort();
  return 0;
}

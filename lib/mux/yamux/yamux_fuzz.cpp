// Peer bytes into a yamux session as client or server: a violation may
// kill the session, nothing may crash or grow without bound.
#include <cstdint>

#include "lib/mux/yamux/yamux.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace ym = tarvok::lib::mux::yamux;
  if (size < 1) return 0;
  ym::Config config;
  config.client = (data[0] & 1) != 0;
  auto session = ym::NewSession(config);
  std::span<const uint8_t> rest(data + 1, size - 1);
  (void)ym::DecodeHeader(rest);
  while (!rest.empty() && !session->Dead() && session->WantsInput()) {
    size_t n = rest.size() < 97 ? rest.size() : 97;
    if (!session->Receive(rest.subspan(0, n))) break;
    rest = rest.subspan(n);
    while (auto id = session->Accept()) {
      uint8_t buf[512];
      (void)session->Read(*id, buf);
    }
    (void)session->TakeOutput();
  }
  return 0;
}

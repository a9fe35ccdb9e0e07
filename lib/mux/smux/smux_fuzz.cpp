// Peer bytes into an smux session of either version and role: a protocol
// violation may kill the session, nothing may crash or grow without bound.
#include <cstdint>

#include "lib/mux/smux/smux.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace sm = tarvok::lib::mux::smux;
  if (size < 1) return 0;
  sm::Config config;
  config.version = static_cast<uint8_t>(data[0] % 3);
  config.client = config.version != 0 && (data[0] & 0x80) != 0;
  auto session = sm::NewSession(config);
  std::span<const uint8_t> rest(data + 1, size - 1);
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

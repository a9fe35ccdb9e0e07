// Fuzz entry: the Hysteria2 parsers (TCP request and response at every
// length, UDP messages and their reassembly).
#include <cstdint>

#include "transport/hysteria2/protocol.h"

using namespace tarvok::transport::hysteria2;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> in(data, size);
  TCPRequest req;
  if (ParseTCPRequest(in, &req) == Parse::kDone && req.size > size) __builtin_trap();
  TCPResponse resp;
  if (ParseTCPResponse(in, &resp) == Parse::kDone && resp.size > size) __builtin_trap();
  static Defragger d;
  auto m = UDPMessage::Unpack(in);
  if (m) {
    if (m->Pack().size() > size + 8) __builtin_trap();
    auto frags = Fragment(*m, 64);
    (void)d.Feed(std::move(*m));
    if (frags && frags->size() > 1) {
      Defragger local;
      std::optional<UDPMessage> whole;
      for (auto& f : *frags) whole = local.Feed(f);
      if (!whole) __builtin_trap();
    }
  }
  return 0;
}

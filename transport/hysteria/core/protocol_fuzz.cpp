// Fuzz entry: the Hysteria message parsers and the reassembly of whatever
// UDP messages parse.
#include <cstdint>

#include "transport/hysteria/core/protocol.h"

using namespace tarvok::transport::hysteria::core;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> in(data, size);
  (void)ParseClientHello(in);
  (void)ParseClientRequest(in);
  if (size >= kServerHelloHeadLen) {
    uint16_t n = 0;
    (void)ParseServerHelloHead(std::span<const uint8_t, kServerHelloHeadLen>(data, kServerHelloHeadLen), &n);
  }
  static Defragger d;
  // Several messages: each prefixed by a one-byte length.
  while (!in.empty()) {
    const size_t n = std::min<size_t>(in[0], in.size() - 1);
    auto m = UdpMessage::Unpack(in.subspan(1, n));
    in = in.subspan(1 + n);
    if (!m) continue;
    if (m->Pack().size() != n) __builtin_trap();
    auto frags = FragUDPMessage(*m, 40);
    (void)d.Feed(std::move(*m));
    if (frags) {
      Defragger local;
      std::optional<UdpMessage> whole;
      for (auto& f : *frags) whole = local.Feed(f);
      if (frags->size() > 1 && !whole) __builtin_trap();
    }
  }
  return 0;
}

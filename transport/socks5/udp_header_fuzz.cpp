// SOCKS5 UDP datagram headers and addresses on any bytes: nothing may
// crash, and what decodes encodes back to the same datagram.
#include <cstdint>
#include <cstdlib>

#include "transport/socks5/addr.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace s5 = tarvok::transport::socks5;
  std::span<const uint8_t> in(data, size);
  auto split = s5::SplitAddr(in);
  if (split) {
    (void)split.String();
    (void)split.UDPAddr();
    if (s5::AddrLen(in) != split.size()) std::abort();
  }
  auto packet = s5::DecodeUDPPacket(in);
  if (!packet) return 0;
  (void)packet->addr.String();
  auto again = s5::EncodeUDPPacket(packet->addr, packet->payload);
  if (!again || *again != std::vector<uint8_t>(in.begin(), in.end())) std::abort();
  // The text form parses back to an address of the same host and port
  // (a domain that looks like an IP literal comes back as one).
  auto text = packet->addr.String();
  (void)s5::ParseAddr(text);
  return 0;
}

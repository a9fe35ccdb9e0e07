// DHCP replies on any bytes: the parser and the codec must not crash, and a
// codec only finishes on an offer for its own transaction.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "lib/dhcp/dhcp.h"

namespace dhcp = tarvok::lib::dhcp;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto m = dhcp::Parse(std::span(data, size));
  if (m) (void)dhcp::DNSServers(*m);
  dhcp::DiscoverCodec codec(std::span<const uint8_t>(), 0x01020304);
  codec.Flushed();
  auto buf = codec.Buffer();
  const size_t n = std::min(size, buf.size());
  if (n == 0) return 0;
  std::memcpy(buf.data(), data, n);
  codec.Commit(n);
  if (codec.Finished()) {
    auto parsed = dhcp::Parse(std::span(data, n));
    if (!parsed || parsed->xid != 0x01020304 || parsed->MessageType() != dhcp::kOffer) std::abort();
  }
  return 0;
}

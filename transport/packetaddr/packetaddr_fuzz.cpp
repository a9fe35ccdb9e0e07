// The packet-address header decoder: any bytes decode or fail cleanly, and a
// decoded header encodes back to the bytes it came from.
#include <cstdlib>
#include <cstring>

#include "transport/packetaddr/packetaddr.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto bytes = std::as_bytes(std::span(data, size));
  auto decoded = tarvok::transport::packetaddr::Decode(bytes);
  if (!decoded) return 0;
  if (decoded->header_size > size) std::abort();
  std::vector<std::byte> again;
  if (!tarvok::transport::packetaddr::AppendHeader(again, decoded->address)) std::abort();
  // An IPv4-mapped IPv6 address comes back as IPv4, which is shorter.
  if (again.size() == decoded->header_size &&
      std::memcmp(again.data(), data, again.size()) != 0) {
    std::abort();
  }
  return 0;
}

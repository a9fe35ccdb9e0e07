// Datagrams from the network, inner packets and configuration texts on any
// bytes: the device and the parser never read out of bounds or crash, under
// load (cookie replies) or not.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "lib/wireguard/device.h"

namespace wg = tarvok::lib::wireguard;

namespace {

void Counting(std::span<uint8_t> out) {
  static uint32_t n = 1;
  for (auto& b : out) {
    n = n * 1103515245u + 12345u;
    b = static_cast<uint8_t>(n >> 16);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static wg::Device* device = [] {
    auto* d = new wg::Device(wg::DeviceOptions{.random = Counting, .unix_nanos = [] { return int64_t{0}; }});
    (void)d->Apply(
        "private_key=a8abababababababababababababababababababababababababababababab6b\n"
        "public_key=1111111111111111111111111111111111111111111111111111111111111111\n"
        "endpoint=192.0.2.1:51820\nallowed_ip=0.0.0.0/0\n");
    return d;
  }();
  static wg::Time now = wg::Time() + std::chrono::hours(1);
  now += std::chrono::milliseconds(100);
  std::span<const uint8_t> in(data, size);
  if (size > 0 && data[0] == 'c') {
    (void)wg::ParseConfig(std::string_view(reinterpret_cast<const char*>(data), size));
    return 0;
  }
  // Under load half the time, so cookie replies are exercised too.
  device->SetUnderLoad(size % 2 == 0);
  device->ReceiveDatagram(now, tarvok::lib::netip::MustParseAddrPort("192.0.2.1:51820"), in);
  device->SendPacket(now, in);
  device->Advance(now);
  (void)device->TakeOutgoing();
  (void)device->TakeInbound();
  return 0;
}

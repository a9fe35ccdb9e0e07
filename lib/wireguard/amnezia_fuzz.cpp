// AmneziaWG configuration texts and datagrams on any bytes: the settings
// parser, the classification of datagrams and an AmneziaWG device that
// takes them never read out of bounds or crash. A first byte 'c' makes the
// rest a configuration text, else a datagram.
#include <cstdint>
#include <string_view>

#include "lib/wireguard/device.h"

namespace wg = tarvok::lib::wireguard;

namespace {

void Counting(std::span<uint8_t> out) {
  static uint32_t n = 7;
  for (auto& b : out) {
    n = n * 1103515245u + 12345u;
    b = static_cast<uint8_t>(n >> 16);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static wg::Device* device = [] {
    auto* d = new wg::Device(
        wg::DeviceOptions{.random = Counting, .unix_nanos = [] { return int64_t{0}; }, .amnezia = true});
    (void)d->Apply(
        "private_key=a8abababababababababababababababababababababababababababababab6b\n"
        "jc=2\njmin=8\njmax=30\ns1=5\ns2=9\ns3=3\ns4=4\nh1=100-200\nh2=300\nh3=400\nh4=500-600\n"
        "i1=<b 0x0102><r 5><rc 3><rd 2>\n"
        "public_key=1111111111111111111111111111111111111111111111111111111111111111\n"
        "endpoint=192.0.2.1:51820\nallowed_ip=0.0.0.0/0\n");
    return d;
  }();
  static wg::Time now = wg::Time() + std::chrono::hours(1);
  now += std::chrono::milliseconds(100);
  std::span<const uint8_t> in(data, size);
  if (size > 0 && data[0] == 'c') {
    (void)wg::ParseConfig(std::string_view(reinterpret_cast<const char*>(data) + 1, size - 1), true);
    return 0;
  }
  device->SetUnderLoad(size % 2 == 0);
  device->ReceiveDatagram(now, tarvok::lib::netip::MustParseAddrPort("192.0.2.1:51820"), in);
  device->SendPacket(now, in);
  device->Advance(now);
  (void)device->TakeOutgoing();
  (void)device->TakeInbound();
  return 0;
}

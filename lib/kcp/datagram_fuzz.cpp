// Peer datagrams through the FEC layer into a KCP session: malformed shards
// and segments may be dropped, nothing may crash or grow without bound.
#include <cstdint>

#include "lib/kcp/datagram.h"
#include "lib/kcp/kcp.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace k = tarvok::lib::kcp;
  if (size < 2) return 0;
  size_t d = 1 + data[0] % 10, p = 1 + data[1] % 4;
  static auto none = std::shared_ptr<k::DatagramCipher>(std::move(*k::DatagramCipher::New(k::CryptKind::kNone, {})));
  auto link = k::DatagramLink::New((data[0] & 0x80) ? none : nullptr, d, p);
  k::Settings s;
  s.rcv_wnd = 64;
  k::Kcp session(7, s);
  std::vector<uint8_t> rest(data + 2, data + size);
  uint32_t now = 0;
  // Split into datagrams at 0xff 0xfe markers so several shards meet.
  size_t start = 0;
  for (size_t i = 0; i <= rest.size(); ++i) {
    if (i + 1 < rest.size() && !(rest[i] == 0xff && rest[i + 1] == 0xfe)) continue;
    if (i + 1 >= rest.size()) i = rest.size();
    std::span<uint8_t> one(rest.data() + start, i - start);
    for (auto& pkt : link->Open(one)) session.Input(pkt.bytes, now, pkt.regular);
    session.Update(now += 10);
    uint8_t buf[4096];
    while (session.Recv(buf) > 0) {
    }
    (void)session.TakeOutput();
    start = i + 2;
  }
  return 0;
}

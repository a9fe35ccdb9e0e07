// UDP underlay datagrams and session state on any bytes: nothing may
// crash, what opens holds exactly its declared payload, and a session fed
// the opened segments keeps its buffers within the window.
#include <cstdint>
#include <cstdlib>
#include <span>

#include "lib/mieru/udp.h"

namespace mieru = tarvok::lib::mieru;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> in(data, size);
  mieru::Key key{};
  for (size_t i = 0; i < key.size(); ++i) key[i] = static_cast<uint8_t>(i);
  static mieru::DatagramOpener opener({key});
  mieru::UdpSession s(false, 1);
  // The input as several datagrams split at 0xff bytes.
  size_t start = 0;
  for (size_t i = 0; i <= size; ++i) {
    if (i < size && data[i] != 0xff) continue;
    auto got = opener.Open(in.subspan(start, i - start));
    start = i + 1;
    if (!got) continue;
    if (got->seg.payload.size() != got->seg.md.payload_len) std::abort();
    s.OnSegment(got->seg, static_cast<int64_t>(i));
  }
  size_t n = 0;
  while (s.Take()) ++n;
  if (n > mieru::kUdpWindow) std::abort();
  (void)s.Poll(0);
  return 0;
}

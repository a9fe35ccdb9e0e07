// The REALITY server's reading of a first flight on any bytes: nothing may
// crash, it never keeps more than it was given, the bytes fed whole or one
// at a time end the same way, and a hello it hands out is one whole
// ClientHello message gathered from the records it read.
#include <algorithm>
#include <cstdint>
#include <cstdlib>

#include "listener/tls/reality/handshake.h"

namespace detail = tarvok::listener::tls::reality::detail;

namespace {

struct Seen {
  size_t taken = 0;
  bool finished = false;
  std::string error;
  detail::FirstFlight flight;
};

Seen Run(std::span<const uint8_t> in, size_t piece) {
  detail::FirstFlightCodec codec;
  Seen s;
  for (size_t i = 0; i < in.size() && !codec.Finished(); i += piece) {
    s.taken += tarvok::common::net::FeedCodec(codec, in.subspan(i, std::min(piece, in.size() - i)));
  }
  s.finished = codec.Finished();
  if (s.finished && !codec.Outcome()) s.error = codec.Outcome().error().Message();
  if (s.finished && s.error.empty()) s.flight = codec.Take();
  return s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> in(data, size);
  Seen a = Run(in, in.size() + 1);
  Seen b = Run(in, 1);
  if (a.taken > size || b.finished != a.finished || b.error != a.error) std::abort();
  if (!a.finished || !a.error.empty()) return 0;
  // Fed whole, the codec keeps everything it was lent; fed byte by byte it
  // stops at the first byte that decides, so its bytes begin the same way.
  if (a.flight.wire.size() != a.taken || b.flight.wire.size() != b.taken) std::abort();
  if (!std::equal(b.flight.wire.begin(), b.flight.wire.end(), in.begin())) std::abort();
  if (a.flight.hello != b.flight.hello) std::abort();
  const auto& h = a.flight.hello;
  if (!h.empty()) {
    if (h.size() < 4 || h[0] != 1) std::abort();
    if (4 + (size_t{h[1]} << 16 | size_t{h[2]} << 8 | h[3]) != h.size()) std::abort();
  }
  return 0;
}

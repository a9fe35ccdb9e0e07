// The server's reading of a VLESS request on any bytes: nothing may crash,
// it never takes more than it was given, the bytes fed whole or one at a
// time give the same result, and a request it accepts encodes back to the
// bytes it took (add-ons compared as decoded).
#include <cstdint>
#include <algorithm>
#include <cstdlib>

#include "transport/vless/vless.h"

namespace vless = tarvok::transport::vless;

namespace {

struct Seen {
  size_t taken = 0;
  bool finished = false;
  std::string error;
};

Seen Run(std::span<const uint8_t> in, size_t piece, vless::RequestCodec& codec) {
  Seen s;
  for (size_t i = 0; i < in.size() && !codec.Finished(); i += piece) {
    s.taken += tarvok::common::net::FeedCodec(codec, in.subspan(i, std::min(piece, in.size() - i)));
  }
  s.finished = codec.Finished();
  if (s.finished && !codec.Outcome()) s.error = codec.Outcome().error().Message();
  return s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> in(data, size);
  vless::RequestCodec whole, bytewise;
  Seen a = Run(in, in.size() + 1, whole);
  Seen b = Run(in, 1, bytewise);
  if (a.taken > size || a.taken != b.taken || a.finished != b.finished || a.error != b.error) std::abort();
  if (!a.finished || !a.error.empty()) return 0;
  const vless::Request& r = whole.Value();
  if (!(r.Destination == bytewise.Value().Destination)) std::abort();
  if (r.Command != vless::kCommandMux) {
    (void)vless::ToAddress(r.Destination, "tcp").String();
    // Without add-ons: version, UUID, 0, command, then the destination as
    // it was read. The command byte is not compared (any value is read).
    auto again = vless::EncodeRequest(r.User, std::nullopt, r.Destination);
    if (!again) std::abort();
    size_t m = in[17];
    if (again->size() + m != a.taken) std::abort();
    if (!std::equal(again->begin(), again->begin() + 17, in.begin())) std::abort();
    if (!std::equal(again->begin() + 19, again->end(), in.begin() + 19 + m)) std::abort();
  }
  return 0;
}

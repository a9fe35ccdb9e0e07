// The client's reading of a VLESS response on any bytes: nothing may crash,
// it takes exactly the header (2 + N bytes) or stops at a bad version, and
// any split gives the same result.
#include <cstdint>
#include <cstdlib>

#include "transport/vless/vless.h"

namespace vless = tarvok::transport::vless;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> in(data, size);
  vless::ResponseCodec whole, bytewise;
  size_t a = tarvok::common::net::FeedCodec(whole, in);
  size_t b = 0;
  for (size_t i = 0; i < in.size() && !bytewise.Finished(); ++i) {
    b += tarvok::common::net::FeedCodec(bytewise, in.subspan(i, 1));
  }
  if (a != b || whole.Finished() != bytewise.Finished()) std::abort();
  if (!whole.Finished()) {
    if (a != size) std::abort();
    return 0;
  }
  bool ok = static_cast<bool>(whole.Outcome());
  if (ok != static_cast<bool>(bytewise.Outcome())) std::abort();
  if (ok && (in[0] != 0 || a != 2 + size_t{in[1]})) std::abort();
  if (!ok && (in[0] == 0 || a != 2)) std::abort();
  return 0;
}

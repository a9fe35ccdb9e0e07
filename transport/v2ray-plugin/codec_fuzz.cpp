// The mux frame decoder on hostile bytes, fed in pieces whose size the first
// byte picks: no crash, never more payload than bytes fed, and the same
// payload whatever the split.
#include <cstdlib>
#include <cstring>
#include <vector>

#include "transport/v2ray-plugin/codec.h"

namespace v2p = tarvok::transport::v2rayplugin;

namespace {

std::vector<uint8_t> DecodeAll(std::span<const uint8_t> in, size_t piece, bool* ok) {
  v2p::MuxDecoder d;
  std::vector<uint8_t> out;
  *ok = true;
  for (size_t off = 0; off < in.size(); off += piece) {
    std::vector<uint8_t> part(in.begin() + off, in.begin() + std::min(in.size(), off + piece));
    auto n = d.Decode(part);
    if (!n) {
      *ok = false;
      break;
    }
    if (*n > part.size()) std::abort();
    out.insert(out.end(), part.begin(), part.begin() + *n);
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const size_t piece = data[0] == 0 ? size : data[0];
  std::span<const uint8_t> in(data + 1, size - 1);
  bool ok_split = false, ok_whole = false;
  auto split = DecodeAll(in, piece, &ok_split);
  auto whole = DecodeAll(in, in.size() + 1, &ok_whole);
  if (split.size() > in.size()) std::abort();
  if (ok_split != ok_whole) std::abort();
  if (ok_split && split != whole) std::abort();
  return 0;
}

// The protocol plug-ins' frame decoders on hostile bytes, fed in pieces
// whose size the first byte picks: no crash, and never more payload than
// bytes fed.
#include <cstdlib>

#include "transport/ssr/protocol/auth_sha1_v4.h"

namespace protocol = tarvok::transport::ssr::protocol;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  static const auto* p = new std::shared_ptr<const protocol::Protocol>(
      protocol::NewAuthSHA1V4(protocol::Base{std::vector<uint8_t>(16, 1), 0, ""}));
  const size_t piece = data[0] == 0 ? size : data[0];
  std::span<const uint8_t> in(data + 1, size - 1);
  auto codec = protocol::NewAuthSHA1V4Codec(**p, {});
  std::vector<uint8_t> src, dst;
  for (size_t off = 0; off < in.size(); off += piece) {
    auto part = in.subspan(off, std::min(piece, in.size() - off));
    src.insert(src.end(), part.begin(), part.end());
    if (!codec->Decode(dst, src)) break;
  }
  if (dst.size() > in.size()) std::abort();
  return 0;
}

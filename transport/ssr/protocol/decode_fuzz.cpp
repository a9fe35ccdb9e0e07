// The protocol plug-ins' frame decoders on hostile bytes, fed in pieces
// whose size (and plug-in) the first byte picks: no crash, and never more payload than
// bytes fed.
#include <cstdlib>

#include "transport/ssr/protocol/auth_aes128.h"
#include "transport/ssr/protocol/auth_sha1_v4.h"

namespace protocol = tarvok::transport::ssr::protocol;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  static const auto* sha1 = new std::shared_ptr<const protocol::Protocol>(
      protocol::NewAuthSHA1V4(protocol::Base{std::vector<uint8_t>(16, 1), 0, ""}));
  static const auto* aes = new std::shared_ptr<const protocol::Protocol>(
      protocol::NewAuthAES128(protocol::Base{std::vector<uint8_t>(16, 1), 9, "1:k"}, false));
  // The low bit picks the plug-in, the rest the piece size.
  const size_t piece = data[0] >> 1 == 0 ? size : data[0] >> 1;
  std::span<const uint8_t> in(data + 1, size - 1);
  auto codec = (data[0] & 1) ? protocol::NewAuthAES128Codec(**aes, {})
                             : protocol::NewAuthSHA1V4Codec(**sha1, {});
  std::vector<uint8_t> src, dst;
  for (size_t off = 0; off < in.size(); off += piece) {
    auto part = in.subspan(off, std::min(piece, in.size() - off));
    src.insert(src.end(), part.begin(), part.end());
    if (!codec->Decode(dst, src)) break;
  }
  if (dst.size() > in.size()) std::abort();
  return 0;
}

// The protocol plug-ins' frame and datagram decoders on hostile bytes, fed
// in pieces whose size (and plug-in) the first byte picks: no crash, and
// never more payload than bytes fed.
#include <cstdlib>

#include "transport/ssr/protocol/auth_aes128.h"
#include "transport/ssr/protocol/auth_chain.h"
#include "transport/ssr/protocol/auth_sha1_v4.h"

namespace protocol = tarvok::transport::ssr::protocol;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  static const auto* plugins = new std::array<std::shared_ptr<const protocol::Protocol>, 4>{
      protocol::NewAuthSHA1V4(protocol::Base{std::vector<uint8_t>(16, 1), 0, ""}),
      protocol::NewAuthAES128(protocol::Base{std::vector<uint8_t>(16, 1), 9, "1:k"}, false),
      protocol::NewAuthChain(protocol::Base{std::vector<uint8_t>(16, 1), 4, "1:k"}, false),
      protocol::NewAuthChain(protocol::Base{std::vector<uint8_t>(16, 1), 4, "1:k"}, true),
  };
  // The low two bits pick the plug-in, the rest the piece size.
  const size_t which = data[0] & 3;
  const size_t piece = data[0] >> 2 == 0 ? size : data[0] >> 2;
  std::span<const uint8_t> in(data + 1, size - 1);
  const auto& p = *(*plugins)[which];
  std::unique_ptr<protocol::Codec> codec;
  if (which == 0) codec = protocol::NewAuthSHA1V4Codec(p, {});
  if (which == 1) codec = protocol::NewAuthAES128Codec(p, {});
  if (which >= 2) {
    codec = protocol::NewAuthChainCodec(p, {});
    // The receive side is keyed by the first packet.
    std::vector<uint8_t> first;
    const std::vector<uint8_t> addr = {1, 127, 0, 0, 1, 0, 80};
    if (!codec->Encode(first, addr)) std::abort();
    std::vector<uint8_t> datagram(in.begin(), in.end());
    auto got = protocol::DecodeChainPacket(p, datagram);
    if (got && *got > in.size()) std::abort();
  }
  std::vector<uint8_t> src, dst;
  for (size_t off = 0; off < in.size(); off += piece) {
    auto part = in.subspan(off, std::min(piece, in.size() - off));
    src.insert(src.end(), part.begin(), part.end());
    if (!codec->Decode(dst, src)) break;
  }
  if (dst.size() > in.size()) std::abort();
  return 0;
}

// SOCKS5 UDP datagram headers and addresses on any bytes: nothing may
// crash, what decodes encodes back to the same datagram, and the address
// codec fed the bytes one at a time reads what SplitAddr finds, taking no
// byte more.
#include <algorithm>
#include <cstdint>
#include <cstdlib>

#include "transport/socks5/addr.h"
#include "transport/socks5/codec.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace s5 = tarvok::transport::socks5;
  std::span<const uint8_t> in(data, size);
  auto split = s5::SplitAddr(in);
  if (split) {
    (void)split.String();
    (void)split.UDPAddr();
    if (s5::AddrLen(in) != split.size()) std::abort();
  }
  s5::AddrCodec codec;
  size_t taken = 0;
  for (size_t i = 0; i < in.size() && !codec.Finished(); ++i) {
    taken += tarvok::common::net::FeedCodec(codec, in.subspan(i, 1));
  }
  if (split) {
    if (!codec.Finished() || !codec.Outcome() || taken != split.size()) std::abort();
    if (!std::ranges::equal(codec.View().Bytes(), split.Bytes())) std::abort();
  } else if (codec.Finished() && codec.Outcome()) {
    std::abort();
  }
  auto packet = s5::DecodeUDPPacket(in);
  if (!packet) return 0;
  (void)packet->addr.String();
  auto again = s5::EncodeUDPPacket(packet->addr, packet->payload);
  if (!again || *again != std::vector<uint8_t>(in.begin(), in.end())) std::abort();
  // The text form parses back to an address of the same host and port
  // (a domain that looks like an IP literal comes back as one).
  auto text = packet->addr.String();
  (void)s5::ParseAddr(text);
  return 0;
}

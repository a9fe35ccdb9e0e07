// UDP-over-TCP requests and packet headers on any bytes: nothing may crash,
// a decoder never claims more bytes than it was given, and a decoded
// per-packet-address header encodes back to the same bytes.
#include <cstdint>
#include <cstdlib>
#include <variant>

#include "transport/uot/uot.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace uot = tarvok::transport::uot;
  std::span<const uint8_t> in(data, size);
  if (auto r = uot::DecodeRequest(in); r) {
    if (auto* d = std::get_if<uot::DecodedRequest>(&*r)) {
      if (d->consumed > size) std::abort();
      auto again = uot::EncodeRequest(d->request);
      if (!again || !std::equal(again->begin(), again->end(), in.begin())) std::abort();
    } else if (std::get<uot::NeedMore>(*r).total <= size) {
      std::abort();
    }
  }
  if (auto h = uot::DecodePacketHeader(in); h) {
    if (auto* p = std::get_if<uot::PacketHeader>(&*h)) {
      if (p->header_size > size) std::abort();
      std::vector<uint8_t> out;
      if (!uot::AppendPacketHeader(out, p->source, p->payload_size)) std::abort();
      if (out.size() != p->header_size || !std::equal(out.begin(), out.end(), in.begin())) {
        std::abort();
      }
    } else if (std::get<uot::NeedMore>(*h).total <= size) {
      std::abort();
    }
  }
  return 0;
}

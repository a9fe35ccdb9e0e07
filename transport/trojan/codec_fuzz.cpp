// Trojan requests and UDP frame headers on any bytes: nothing may crash, a
// parse never claims more bytes than it was given, a shorter prefix of a
// complete header is incomplete rather than different, what parses
// encodes back to the same bytes, and the server's request codec fed whole
// or one byte at a time ends the same way, taking what the parse took.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "transport/trojan/trojan.h"

namespace trojan = tarvok::transport::trojan;

namespace {

void CheckFrame(std::span<const uint8_t> in) {
  auto h = trojan::ParseFrameHeader(in);
  if (!h || !*h) return;
  if ((*h)->size > in.size() || (*h)->length > trojan::kMaxPacketSize) std::abort();
  auto shorter = trojan::ParseFrameHeader(in.first((*h)->size - 1));
  if (!shorter || *shorter) std::abort();
  size_t body = std::min((*h)->length, in.size() - (*h)->size);
  auto again = trojan::EncodeFrame((*h)->addr, in.subspan((*h)->size, body));
  if (!again) std::abort();
  // The CR LF bytes are not checked on reading; the encoder writes them.
  std::vector<uint8_t> want(in.begin(), in.begin() + (*h)->size + body);
  want[(*h)->size - 2] = '\r';
  want[(*h)->size - 1] = '\n';
  want[(*h)->size - 4] = static_cast<uint8_t>(body >> 8);
  want[(*h)->size - 3] = static_cast<uint8_t>(body);
  if (*again != want) std::abort();
}

void CheckRequest(std::span<const uint8_t> in, bool with_key) {
  auto r = trojan::ParseRequest(in, with_key);
  if (!r || !*r) return;
  if ((*r)->size > in.size()) std::abort();
  if (with_key && (*r)->key.size() != trojan::kKeyLength) std::abort();
  (void)(*r)->target.String();
  if (with_key) {
    auto again = trojan::EncodeRequest((*r)->key, (*r)->command, (*r)->target);
    if (again.size() != (*r)->size) std::abort();
  }
}

void CheckCodec(std::span<const uint8_t> in, bool with_key) {
  trojan::RequestCodec whole(with_key), bytewise(with_key);
  const size_t taken = tarvok::common::net::FeedCodec(whole, in);
  size_t fed = 0;
  for (size_t i = 0; i < in.size() && !bytewise.Finished(); ++i) {
    fed += tarvok::common::net::FeedCodec(bytewise, in.subspan(i, 1));
  }
  if (taken != fed || whole.Finished() != bytewise.Finished()) std::abort();
  if (!whole.Finished()) return;
  if (bool(whole.Outcome()) != bool(bytewise.Outcome())) std::abort();
  if (!whole.Outcome()) return;
  auto r = trojan::ParseRequest(in, with_key);
  if (!r || !*r || (*r)->size != taken) std::abort();
  if (whole.Take().target.String() != (*r)->target.String()) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> in(data, size);
  CheckFrame(in);
  CheckRequest(in, true);
  CheckRequest(in, false);
  CheckCodec(in, true);
  CheckCodec(in, false);
  return 0;
}

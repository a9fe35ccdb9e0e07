// Session frames on any bytes: nothing may crash, a decoder never claims more
// bytes than it was given, header-only commands consume exactly their header,
// and every other frame encodes back to the bytes it came from.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <variant>

#include "transport/anytls/session/frame.h"
#include "transport/anytls/session/preamble.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace s = tarvok::transport::anytls::session;
  std::span<const uint8_t> in(data, size);
  if (auto p = s::DecodePreamble(in); p && p->consumed > size) std::abort();
  while (!in.empty()) {
    auto r = s::DecodeFrame(in);
    auto* f = std::get_if<s::Frame>(&r);
    if (f == nullptr) {
      if (std::get<s::NeedMore>(r).total <= in.size()) std::abort();
      break;
    }
    if (f->consumed > in.size()) std::abort();
    if (s::HeaderOnly(f->cmd)) {
      if (f->consumed != s::kHeaderSize || !f->payload.empty()) std::abort();
    } else {
      std::vector<uint8_t> again;
      s::AppendFrame(again, f->cmd, f->stream, f->payload);
      if (again.size() != f->consumed || !std::equal(again.begin(), again.end(), in.begin())) {
        std::abort();
      }
    }
    in = in.subspan(f->consumed);
  }
  return 0;
}

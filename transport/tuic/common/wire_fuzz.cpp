// TUIC commands and fragment sets on any bytes: nothing may crash, a
// command that decodes takes exactly what CommandLength says and encodes
// back to the same bytes, and reassembly never returns more than 65535
// bytes.
#include <cstdint>
#include <cstdlib>

#include "transport/tuic/common/frag.h"
#include "transport/tuic/common/wire.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace t = tarvok::transport::tuic::common;
  if (size < 1) return 0;
  const uint8_t version = (data[0] & 1) ? t::kVersion5 : t::kVersion4;
  std::span<const uint8_t> in(data + 1, size - 1);
  t::Length l = t::CommandLength(version, in);
  if (!l.complete && l.total <= in.size()) std::abort();
  size_t used = 0;
  if (auto p = t::ReadPacket(version, in, &used)) {
    if (!l.complete || used != l.total) std::abort();
    t::Bytes out;
    // Readers do not check VER: compare from TYPE on.
    if (t::AppendPacket(version, *p, out) && !std::equal(out.begin() + 1, out.end(), in.begin() + 1)) std::abort();
  }
  if (auto a = t::ReadConnect(version, in, &used)) {
    if (!l.complete || used != l.total) std::abort();
    t::Bytes out;
    t::AppendConnect(version, *a, out);
    if (out.size() != used || !std::equal(out.begin() + 1, out.end(), in.begin() + 1)) std::abort();
    (void)a->String();
    (void)a->SocksAddr();
  }
  (void)t::ReadAuthenticate(version, in);
  (void)t::ReadDissociate(version, in);
  (void)t::ReadResponse(in);
  // Cut the input into version 5 packets and feed them to one reassembler.
  t::Defragger d(4);
  auto now = t::Defragger::Clock::time_point{};
  while (!in.empty()) {
    t::Length pl = t::CommandLength(t::kVersion5, in);
    if (!pl.complete || pl.total > in.size()) break;
    if (auto p = t::ReadPacket(t::kVersion5, in.first(pl.total))) {
      if (auto whole = d.Feed(std::move(*p), now); whole && whole->data.size() > t::kMaxPayload) std::abort();
    }
    in = in.subspan(pl.total);
    now += std::chrono::seconds(1);
  }
  return 0;
}

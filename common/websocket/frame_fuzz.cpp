// WebSocket frames on any bytes, fed whole and in pieces: nothing may crash,
// no step claims more bytes than it was given, a control frame never holds
// more than 125 bytes, and the pieces report the same frames as the whole.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "common/websocket/frame.h"

namespace {

namespace ws = tarvok::common::websocket;

std::string Run(std::vector<uint8_t> bytes, size_t piece) {
  ws::FrameDecoder d;
  std::string trace;
  for (size_t pos = 0; pos < bytes.size();) {
    size_t end = std::min(bytes.size(), pos + piece);
    auto chunk = std::span(bytes).subspan(pos, end - pos);
    size_t used = 0;
    for (;;) {
      auto step = d.Next(chunk.subspan(used));
      if (!step) return trace + "!" + step.error().Message();
      if (step->consumed > chunk.size() - used) std::abort();
      used += step->consumed;
      using K = ws::FrameDecoder::Kind;
      if (step->kind == K::kNeedMore) break;
      if (step->kind == K::kControl && d.data().size() > ws::kMaxControlPayload) std::abort();
      if (step->kind == K::kData || step->kind == K::kControl) {
        trace.append(d.data().begin(), d.data().end());
      }
      trace += char('0' + int(step->kind));
    }
    pos = end;
  }
  return trace;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<uint8_t> in(data, data + size);
  // Data pieces are reported as they come, so compare payload bytes and
  // frame boundaries, not piece counts.
  auto strip = [](std::string t) {
    std::string out;
    for (char c : t) {
      if (c != '0' + int(ws::FrameDecoder::Kind::kData)) out += c;
    }
    return out;
  };
  if (strip(Run(in, size == 0 ? 1 : size)) != strip(Run(in, 3))) std::abort();
  return 0;
}

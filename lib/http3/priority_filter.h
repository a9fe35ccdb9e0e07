// Takes PRIORITY_UPDATE frames (RFC 9218) out of the client's control stream
// before nghttp3 reads it. nghttp3 0.8 stops the process on a failed
// assertion while it reads such frames, and any client can send one; this
// engine serves every request stream alike, so the frames carry nothing it
// would use. Every other byte reaches nghttp3 unchanged and in order.
//
//   std::vector<uint8_t> scratch;
//   auto pass = filter.Filter(stream_id, bytes_read, scratch);  // bytes or scratch
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <set>
#include <span>
#include <vector>

namespace tarvok::lib::http3 {

class PriorityUpdateFilter {
 public:
  // What of `in`, the next bytes of the client's stream, to hand to nghttp3:
  // `in` itself, or a part of it or of earlier bytes held back, built in
  // `scratch`.
  std::span<const uint8_t> Filter(int64_t stream, std::span<const uint8_t> in,
                                  std::vector<uint8_t>& scratch);

 private:
  // Frame headers are held until whole (a type and a length, each at most
  // eight bytes), then either handed on or, for PRIORITY_UPDATE, dropped
  // with the payload they announce.
  struct Control {
    uint8_t header[16];
    size_t header_len = 0;
    uint64_t payload_left = 0;
    bool dropping = false;
  };
  // A stream whose type (a varint at its start) has not fully arrived.
  struct Typing {
    uint8_t type[8];
    size_t len = 0;
  };

  void FilterControl(std::span<const uint8_t> in, std::vector<uint8_t>& out);
  bool Typed(uint64_t index) const;
  void MarkTyped(uint64_t index);

  int64_t control_ = -1;
  Control state_;
  std::map<uint64_t, Typing> typing_;
  // Streams are numbered in the order they may open; those whose type is
  // known are every index below typed_below_ and the ones in typed_above_,
  // which QUIC's stream limit keeps few.
  uint64_t typed_below_ = 0;
  std::set<uint64_t> typed_above_;
};

}  // namespace tarvok::lib::http3

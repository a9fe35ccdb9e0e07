// What a session sends on its connection for each write: a client holds its
// first frames back until the first stream has data, then cuts its first
// writes to sizes drawn from the padding scheme. Plain state, no I/O; the
// session makes the planned writes in order under its write lock.
#pragma once

#include <cstdint>
#include <vector>

#include "transport/anytls/padding/padding.h"

namespace tarvok::transport::anytls::session {

class WriteShaper {
 public:
  // shape: a client session (server sessions never shape).
  explicit WriteShaper(bool shape) : send_padding_(shape) {}

  // While set, Plan only collects the bytes; they leave with the next write
  // after Release.
  void Hold() { buffering_ = true; }
  void Release() { buffering_ = false; }

  // The connection writes that carry bytes, each to be made as one write, in
  // order; none while held back. scheme is the current scheme (read once per
  // write; may be null, which sends unshaped). Every byte of `bytes` is in the
  // result exactly once, followed at most by padding frames.
  std::vector<std::vector<uint8_t>> Plan(std::vector<uint8_t> bytes,
                                         const padding::PaddingFactory* scheme);

  bool shaping() const { return send_padding_; }
  // Shaped-write attempts so far; packet 0 is the client's preamble.
  uint32_t packets() const { return pkt_counter_; }

 private:
  bool send_padding_;
  bool buffering_ = false;
  std::vector<uint8_t> buffer_;
  uint32_t pkt_counter_ = 0;
};

}  // namespace tarvok::transport::anytls::session

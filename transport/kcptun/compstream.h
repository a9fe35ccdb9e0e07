// Snappy compression over a KCP session in the snappy framing format (a
// stream identifier chunk, then compressed or stored chunks of at most
// 65,536 input bytes, each with the masked CRC-32C of its input). Every
// Write leaves as whole chunks at once: nothing waits in the compressor.
#pragma once

#include <memory>
#include <span>
#include <vector>

#include "common/net/conn.h"
#include "lib/runtime/error.h"

namespace tarvok::transport::kcptun {

std::shared_ptr<common::net::Conn> NewCompStream(std::shared_ptr<common::net::Conn> session);

// The framing codec alone, sans-I/O, for the stream and its tests.
namespace snappyframe {

// The chunks for data (at most 65,536 bytes), the stream identifier first
// when first is set.
void AppendChunks(std::span<const uint8_t> data, bool first, std::vector<uint8_t>& out);

class Reader {
 public:
  // Feeds bytes; fails on a corrupt stream.
  lib::runtime::Status Feed(std::span<const uint8_t> bytes);
  // Decoded bytes ready to read.
  size_t Take(std::span<uint8_t> out);
  size_t Ready() const { return ready_.size() - ready_pos_; }

 private:
  std::vector<uint8_t> in_;
  std::vector<uint8_t> ready_;
  size_t ready_pos_ = 0;
  bool seen_header_ = false;
};

}  // namespace snappyframe
}  // namespace tarvok::transport::kcptun

// Forward error correction in the datagram format deployed KCP peers use.
// Every datagram carries a 6-byte header, seqid u32 and flag u16 (both
// little-endian; 0xf1 data, 0xf2 parity). A data shard continues with a u16
// size that counts itself and the KCP bytes after it; every `data` data
// shards are followed by `parity` parity shards computed over the data
// shards from their size field on, zero-padded to the longest. Seqids run on
// across both kinds, so seqid % (data + parity) is the shard's index.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <span>
#include <vector>

#include "lib/kcp/reedsolomon.h"

namespace tarvok::lib::kcp {

inline constexpr size_t kFecHeaderSize = 6;
inline constexpr size_t kFecHeaderSizePlus2 = 8;
inline constexpr uint16_t kFecTypeData = 0xf1;
inline constexpr uint16_t kFecTypeParity = 0xf2;

struct FecHeader {
  uint32_t seqid = 0;
  uint16_t flag = 0;
};
std::optional<FecHeader> DecodeFecHeader(std::span<const uint8_t> bytes);

class FecEncoder {
 public:
  // offset: bytes in front of the FEC header that belong to the layer below.
  static std::optional<FecEncoder> New(size_t data, size_t parity, size_t offset);

  // packet: `offset` bytes, 8 free bytes, then KCP bytes. Writes the header
  // and size; returns the parity datagrams that complete a group (each with
  // `offset` zero bytes in front), usually none.
  std::vector<std::vector<uint8_t>> Encode(std::span<uint8_t> packet);

 private:
  FecEncoder(ReedSolomon rs, size_t offset);
  uint32_t NextSeqid();

  ReedSolomon rs_;
  size_t offset_;
  uint32_t shard_size_, paws_, next_ = 0;
  std::vector<std::vector<uint8_t>> cache_;
  size_t count_ = 0, max_size_ = 0;
};

class FecDecoder {
 public:
  static std::optional<FecDecoder> New(size_t data, size_t parity);

  // One FEC datagram (header first). Returns the KCP packets of data shards
  // rebuilt by it; the data shard itself is not among them (the caller takes
  // it straight from the datagram). Memory stays within a few groups.
  std::vector<std::vector<uint8_t>> Decode(std::span<const uint8_t> datagram);

 private:
  struct Group {
    uint32_t begin;
    std::vector<std::vector<uint8_t>> shards;
    std::vector<uint8_t> present;
    size_t count = 0, data_count = 0;
    bool done = false;
  };
  explicit FecDecoder(ReedSolomon rs);

  ReedSolomon rs_;
  uint32_t shard_size_;
  std::deque<Group> groups_;  // oldest first
};

}  // namespace tarvok::lib::kcp

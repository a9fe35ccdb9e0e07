/*
 * Adds parity shards to groups of datagrams and rebuilds lost data shards from them. The encoder
 * numbers and caches data shards until a group is full, then emits its parity; the decoder uses
 * those numbers to sort arrivals into groups. Both rely on the sequence number modulo the group
 * size giving the shard's index, so sender and receiver need equal shard counts.
 */
#include "lib/kcp/fec.h"

#include <algorithm>

namespace tarvok::lib::kcp {
namespace {

// Groups kept for recovery; older ones are dropped first.
constexpr size_t kMaxGroups = 3;
// Longer shards than any UDP datagram can carry are not ours.
constexpr size_t kMaxShard = 65535;

void Put16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}
void Put32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

}  // namespace

std::optional<FecHeader> DecodeFecHeader(std::span<const uint8_t> b) {
  if (b.size() < kFecHeaderSize) return std::nullopt;
  FecHeader h;
  h.seqid = uint32_t(b[0]) | uint32_t(b[1]) << 8 | uint32_t(b[2]) << 16 | uint32_t(b[3]) << 24;
  h.flag = static_cast<uint16_t>(b[4] | b[5] << 8);
  return h;
}

std::optional<FecEncoder> FecEncoder::New(size_t data, size_t parity, size_t offset) {
  auto rs = ReedSolomon::New(data, parity);
  if (!rs) return std::nullopt;
  return FecEncoder(std::move(*rs), offset);
}

FecEncoder::FecEncoder(ReedSolomon rs, size_t offset)
    : rs_(std::move(rs)), offset_(offset) {
  shard_size_ = static_cast<uint32_t>(rs_.DataShards() + rs_.ParityShards());
  // The largest multiple of the group size that fits in 32 bits, so wrapping to 0 falls on a group
  // boundary. With 13 shards it is 4294967287, and the last number used is 4294967286.
  paws_ = 0xffffffffu / shard_size_ * shard_size_;
  cache_.resize(shard_size_);
}

uint32_t FecEncoder::NextSeqid() {
  uint32_t id = next_;
  next_ = (next_ + 1) % paws_;
  return id;
}

std::vector<std::vector<uint8_t>> FecEncoder::Encode(std::span<uint8_t> packet) {
  uint8_t* h = packet.data() + offset_;
  Put32(h, NextSeqid());
  Put16(h + 4, kFecTypeData);
  // Counts the two size bytes plus the KCP bytes. The packet must hold at least offset_ + 8 bytes,
  // or this subtraction wraps.
  size_t payload = packet.size() - offset_ - kFecHeaderSize;
  Put16(h + kFecHeaderSize, static_cast<uint16_t>(payload));
  auto& shard = cache_[count_++];
  // The copy starts at the size field, so a rebuilt shard also recovers its true length from under
  // the zero padding.
  shard.assign(h + kFecHeaderSize, h + kFecHeaderSize + payload);
  max_size_ = std::max(max_size_, payload);
  std::vector<std::vector<uint8_t>> out;
  if (count_ < rs_.DataShards()) return out;

  std::vector<std::span<uint8_t>> spans;
  for (size_t i = 0; i < rs_.DataShards(); ++i) {
    // max_size_ covers every shard of this group, so this pads and never cuts.
    cache_[i].resize(max_size_, 0);
    spans.emplace_back(cache_[i]);
  }
  for (size_t i = 0; i < rs_.ParityShards(); ++i) {
    auto& p = out.emplace_back(offset_ + kFecHeaderSize + max_size_, 0);
    // The span stays valid when out grows: moving the inner vectors keeps their heap buffers.
    spans.emplace_back(p.data() + offset_ + kFecHeaderSize, max_size_);
  }
  rs_.Encode(spans);
  for (auto& p : out) {
    // Numbered after the group's data shards, which puts parity at the indexes from DataShards()
    // up.
    Put32(p.data() + offset_, NextSeqid());
    Put16(p.data() + offset_ + 4, kFecTypeParity);
  }
  count_ = 0;
  max_size_ = 0;
  return out;
}

std::optional<FecDecoder> FecDecoder::New(size_t data, size_t parity) {
  auto rs = ReedSolomon::New(data, parity);
  if (!rs) return std::nullopt;
  return FecDecoder(std::move(*rs));
}

FecDecoder::FecDecoder(ReedSolomon rs)
    : rs_(std::move(rs)), shard_size_(static_cast<uint32_t>(rs_.DataShards() + rs_.ParityShards())) {}

std::vector<std::vector<uint8_t>> FecDecoder::Decode(std::span<const uint8_t> datagram) {
  std::vector<std::vector<uint8_t>> out;
  auto h = DecodeFecHeader(datagram);
  if (!h || (h->flag != kFecTypeData && h->flag != kFecTypeParity)) return out;
  auto body = datagram.subspan(kFecHeaderSize);
  if (body.size() > kMaxShard) return out;
  size_t index = h->seqid % shard_size_;
  bool is_data = index < rs_.DataShards();
  // A flag that disagrees with the position is corrupt.
  if (is_data != (h->flag == kFecTypeData)) return out;
  // The first number of a group identifies it: with 4+2 shards, 9 has index 3 and group start 6.
  uint32_t begin = h->seqid - static_cast<uint32_t>(index);

  auto it = std::find_if(groups_.begin(), groups_.end(), [&](const Group& g) { return g.begin == begin; });
  if (it == groups_.end()) {
    if (groups_.size() == kMaxGroups) groups_.pop_front();
    Group g;
    g.begin = begin;
    g.shards.resize(shard_size_);
    g.present.assign(shard_size_, 0);
    groups_.push_back(std::move(g));
    it = std::prev(groups_.end());
  }
  Group& g = *it;
  // Finished groups stay listed so that late or repeated shards are dropped here instead of being
  // delivered twice.
  if (g.done || g.present[index]) return out;
  g.shards[index].assign(body.begin(), body.end());
  g.present[index] = 1;
  g.count++;
  if (is_data) g.data_count++;
  // With all data shards received there is nothing to rebuild, so the buffers are released at
  // once.
  if (g.data_count == rs_.DataShards()) {
    g.done = true;
    g.shards.assign(shard_size_, {});
    return out;
  }
  if (g.count < rs_.DataShards()) return out;

  // Fewer than all data shards are here, so at least one parity shard is, and the encoder made it
  // as long as the padded group.
  size_t len = 0;
  for (size_t i = 0; i < shard_size_; ++i) {
    if (g.present[i]) len = std::max(len, g.shards[i].size());
  }
  std::vector<std::span<uint8_t>> spans;
  for (auto& s : g.shards) {
    // Pads received shards and gives missing ones space to be rebuilt into.
    s.resize(len, 0);
    spans.emplace_back(s);
  }
  const auto& present = g.present;
  if (rs_.ReconstructData(spans, present)) {
    for (size_t i = 0; i < rs_.DataShards(); ++i) {
      if (present[i]) continue;
      const auto& s = g.shards[i];
      if (s.size() < 2) continue;
      size_t sz = s[0] | s[1] << 8;
      // Skips the size field and cuts the padding: a size of 19 yields bytes 2 to 18, 17 in all.
      if (sz >= 2 && sz <= s.size()) out.emplace_back(s.begin() + 2, s.begin() + static_cast<ptrdiff_t>(sz));
    }
  }
  // Set even if reconstruction failed, so the group is not tried again.
  g.done = true;
  g.shards.assign(shard_size_, {});
  return out;
}

}  // namespace tarvok::lib::kcp

/*
 * Carries a byte stream over another connection as checksummed snappy chunks. Outgoing data passes
 * through AppendChunks, which cuts it into blocks and frames them. Incoming bytes go to
 * Reader::Feed, which keeps partial chunks in in_ and puts verified plain bytes in ready_, from
 * where Take hands them out. CompStream joins the two and feeds the reader only once ready_ is
 * drained. Its read state and its write state are separate, so one pending Read and one pending
 * Write do not touch each other's fields.
 */
#include "transport/kcptun/compstream.h"

#include <array>
#include <cstring>

#include <snappy-c.h>

#include "common/net/wrapper.h"

namespace tarvok::transport::kcptun {
namespace snappyframe {
namespace {

using lib::runtime::Fail;
using lib::runtime::Status;

constexpr size_t kMaxBlock = 65536;
// Chunk type 0xff, the length 6 in three little-endian bytes, then the six-byte body that Feed
// compares from offset 4.
constexpr uint8_t kIdentifier[] = {0xff, 0x06, 0x00, 0x00, 's', 'N', 'a', 'P', 'p', 'Y'};
// The largest chunk body any encoder writes: a stored block and its checksum.
constexpr size_t kMaxChunk = 4 + kMaxBlock + kMaxBlock / 6 + 32;

// Lookup table for the bit-reflected CRC-32C polynomial, one entry per byte value. Entry 128
// shifts right seven times to 1, and the eighth step gives 0x82f63b78.
struct Crc32c {
  uint32_t t[256];
  Crc32c() {
    for (uint32_t i = 0; i < 256; ++i) {
      uint32_t c = i;
      for (int k = 0; k < 8; ++k) c = (c & 1) ? 0x82f63b78u ^ (c >> 1) : c >> 1;
      t[i] = c;
    }
  }
};

// The framing format stores the CRC rotated right by 15 bits plus a constant, not the plain CRC.
// For empty input the CRC is 0 and the result 0xa282ead8.
uint32_t MaskedCrc(std::span<const uint8_t> data) {
  static const Crc32c table;
  uint32_t c = 0xffffffffu;
  for (uint8_t b : data) c = table.t[(c ^ b) & 0xff] ^ (c >> 8);
  c ^= 0xffffffffu;
  return ((c >> 15) | (c << 17)) + 0xa282ead8u;
}


}  // namespace

void AppendChunks(std::span<const uint8_t> data, bool first, std::vector<uint8_t>& out) {
  // The identifier goes out even when data is empty; empty data without first adds nothing.
  if (first) out.insert(out.end(), std::begin(kIdentifier), std::end(kIdentifier));
  while (!data.empty()) {
    auto block = data.first(std::min(data.size(), kMaxBlock));
    data = data.subspan(block.size());
    // Taken over the uncompressed block, so the receiver checks its result after decompression.
    uint32_t crc = MaskedCrc(block);
    size_t max = snappy_max_compressed_length(block.size());
    std::vector<uint8_t> packed(max);
    size_t packed_len = max;
    // Compression must save more than an eighth, or the block is stored as it is. A block of 65536
    // bytes has to shrink below 57344, one of 80 bytes below 70.
    bool compressed = snappy_compress(reinterpret_cast<const char*>(block.data()), block.size(),
                                      reinterpret_cast<char*>(packed.data()), &packed_len) == SNAPPY_OK &&
                      packed_len < block.size() - block.size() / 8;
    auto body = compressed ? std::span<const uint8_t>(packed.data(), packed_len) : block;
    // The length counts the four checksum bytes as well as the body: a full stored block has
    // 65540, written as 04 00 01.
    size_t len = 4 + body.size();
    uint8_t head[8] = {static_cast<uint8_t>(compressed ? 0x00 : 0x01),
                       static_cast<uint8_t>(len),
                       static_cast<uint8_t>(len >> 8),
                       static_cast<uint8_t>(len >> 16),
                       static_cast<uint8_t>(crc),
                       static_cast<uint8_t>(crc >> 8),
                       static_cast<uint8_t>(crc >> 16),
                       static_cast<uint8_t>(crc >> 24)};
    out.insert(out.end(), std::begin(head), std::end(head));
    out.insert(out.end(), body.begin(), body.end());
  }
}

// Input may be split anywhere: an unfinished chunk stays in in_ for the next call. Chunks decoded
// before an error remain ready, so the caller can deliver them first.
Status Reader::Feed(std::span<const uint8_t> bytes) {
  in_.insert(in_.end(), bytes.begin(), bytes.end());
  size_t pos = 0;
  Status st;
  while (in_.size() - pos >= 4) {
    uint8_t type = in_[pos];
    size_t len = in_[pos + 1] | in_[pos + 2] << 8 | in_[pos + 3] << 16;
    // Refused on the header alone, before the body is collected. Types from 0x80 up are exempt
    // because their bodies are skipped or, for 0xff, must be exactly six bytes.
    if (len > kMaxChunk && type < 0x80) {
      st = Fail("snappy: corrupt input");
      break;
    }
    if (in_.size() - pos - 4 < len) break;
    std::span<const uint8_t> body(in_.data() + pos + 4, len);
    // Moves past the chunk before it is judged; body still points into in_, which is not changed
    // until the erase after the loop.
    pos += 4 + len;
    if (type == 0xff) {
      if (len != 6 || std::memcmp(body.data(), kIdentifier + 4, 6) != 0) {
        st = Fail("snappy: corrupt input");
        break;
      }
      // An identifier may appear again later in the stream, but any other chunk ahead of the first
      // one is an error.
      seen_header_ = true;
      continue;
    }
    if (!seen_header_) {
      st = Fail("snappy: corrupt input");
      break;
    }
    if (type == 0x00 || type == 0x01) {
      if (len < 4) {
        st = Fail("snappy: corrupt input");
        break;
      }
      uint32_t want = uint32_t(body[0]) | uint32_t(body[1]) << 8 | uint32_t(body[2]) << 16 | uint32_t(body[3]) << 24;
      auto payload = body.subspan(4);
      std::vector<uint8_t> plain;
      if (type == 0x01) {
        if (payload.size() > kMaxBlock) {
          st = Fail("snappy: corrupt input");
          break;
        }
        plain.assign(payload.begin(), payload.end());
      } else {
        size_t n = 0;
        // The length the payload claims is checked before plain is sized, so a chunk cannot ask
        // for more than 65536 bytes.
        if (snappy_uncompressed_length(reinterpret_cast<const char*>(payload.data()), payload.size(), &n) !=
                SNAPPY_OK ||
            n > kMaxBlock) {
          st = Fail("snappy: corrupt input");
          break;
        }
        plain.resize(n);
        if (snappy_uncompress(reinterpret_cast<const char*>(payload.data()), payload.size(),
                              reinterpret_cast<char*>(plain.data()), &n) != SNAPPY_OK) {
          st = Fail("snappy: corrupt input");
          break;
        }
        plain.resize(n);
      }
      if (MaskedCrc(plain) != want) {
        st = Fail("snappy: corrupt input");
        break;
      }
      // Reuses the buffer once all of it was taken; otherwise new bytes go behind the unread ones.
      if (ready_pos_ == ready_.size()) {
        ready_.clear();
        ready_pos_ = 0;
      }
      ready_.insert(ready_.end(), plain.begin(), plain.end());
      continue;
    }
    // The format lets a reader ignore these types, while 0x02 to 0x7f must be refused.
    if (type >= 0x80) continue;  // padding and skippable chunks
    st = Fail("snappy: unsupported input");
    break;
  }
  in_.erase(in_.begin(), in_.begin() + static_cast<ptrdiff_t>(pos));
  return st;
}

size_t Reader::Take(std::span<uint8_t> out) {
  size_t n = std::min(out.size(), Ready());
  if (n == 0) return 0;
  std::memcpy(out.data(), ready_.data() + ready_pos_, n);
  ready_pos_ += n;
  return n;
}

}  // namespace snappyframe

namespace {

using common::net::Conn;
using common::net::Deadline;
using lib::runtime::Fail;
using lib::runtime::Result;
using lib::runtime::Status;

class CompStream final : public Conn {
 public:
  explicit CompStream(std::shared_ptr<Conn> s) : s_(std::move(s)) {}

  boost::asio::awaitable<Result<size_t>> Read(std::span<std::byte> buf) override {
    std::span<uint8_t> out(reinterpret_cast<uint8_t*>(buf.data()), buf.size());
    while (reader_.Ready() == 0) {
      // Checked only when nothing is ready, so bytes decoded ahead of the corrupt chunk are
      // delivered first. The error then persists, and Feed is not called again.
      if (read_error_) co_return Fail(read_error_);
      auto reading = s_->Read(std::as_writable_bytes(std::span<uint8_t>(raw_)));
      auto got = co_await std::move(reading);
      if (!got) co_return Fail(got.error());
      if (auto st = reader_.Feed(std::span<const uint8_t>(raw_.data(), *got)); !st) read_error_ = st.error();
    }
    co_return reader_.Take(out);
  }

  boost::asio::awaitable<Result<size_t>> Write(std::span<const std::byte> buf) override {
    std::vector<uint8_t> chunks;
    snappyframe::AppendChunks(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(buf.data()), buf.size()),
                              !wrote_header_, chunks);
    // Set before the first write, so the identifier is framed once even if sending fails.
    wrote_header_ = true;
    size_t done = 0;
    // The session may accept only part of the chunks, so the rest is offered again until done
    // reaches the end.
    while (done < chunks.size()) {
      auto writing = s_->Write(std::as_bytes(std::span<const uint8_t>(chunks).subspan(done)));
      auto n = co_await std::move(writing);
      if (!n) co_return Fail(n.error());
      done += *n;
    }
    // Reports plain bytes, as the caller knows nothing of the chunk sizes.
    co_return buf.size();
  }

  Status Close() override { return s_->Close(); }
  common::net::Address LocalAddr() const override { return s_->LocalAddr(); }
  common::net::Address RemoteAddr() const override { return s_->RemoteAddr(); }
  Status SetDeadline(Deadline t) override { return s_->SetDeadline(t); }
  Status SetReadDeadline(Deadline t) override { return s_->SetReadDeadline(t); }
  Status SetWriteDeadline(Deadline t) override { return s_->SetWriteDeadline(t); }
  boost::asio::any_io_executor Executor() const override { return s_->Executor(); }
  common::net::Endpoint* Upstream() const override { return s_.get(); }

 private:
  std::shared_ptr<Conn> s_;
  snappyframe::Reader reader_;
  std::vector<uint8_t> raw_ = std::vector<uint8_t>(65536);
  lib::runtime::Error read_error_;
  bool wrote_header_ = false;
};

}  // namespace

std::shared_ptr<Conn> NewCompStream(std::shared_ptr<Conn> session) { return std::make_shared<CompStream>(std::move(session)); }

}  // namespace tarvok::transport::kcptun

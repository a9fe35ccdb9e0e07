/*
 * Next cuts records out of a buffer it fills from the connection in reads of up to 16 KiB;
 * TakeLeftover empties that buffer for whoever reads the connection next.
 */
#include "component/tls/record_reader.h"

#include <array>

namespace tarvok::component::tls {

namespace {
constexpr size_t kHeader = 5;
}  // namespace

boost::asio::awaitable<lib::runtime::Result<lib::tls::Bytes>> RecordReader::Next() {
  for (;;) {
    const size_t have = buf_.size() - pos_;
    if (have >= kHeader) {
      // The body length is big-endian: 0x01 0x02 gives 258, so the record is complete at 263
      // bytes.
      const size_t len = (size_t(buf_[pos_ + 3]) << 8) | buf_[pos_ + 4];
      if (have >= kHeader + len) {
        lib::tls::Bytes rec(buf_.begin() + long(pos_), buf_.begin() + long(pos_ + kHeader + len));
        pos_ += kHeader + len;
        co_return rec;
      }
    }
    // Drop what was handed out before reading more, so the buffer holds at
    // most one record and a read.
    buf_.erase(buf_.begin(), buf_.begin() + long(pos_));
    pos_ = 0;
    std::array<std::byte, 16 * 1024> chunk;
    auto reading = conn_->Read(chunk);
    auto got = co_await std::move(reading);
    if (!got) {
      // The erase above left only bytes not yet returned, so a non-empty buffer means the stream
      // ended inside a record.
      if (!buf_.empty() && Is(got.error(), lib::runtime::ErrEOF())) {
        co_return lib::runtime::Fail(lib::runtime::ErrUnexpectedEOF());
      }
      co_return lib::runtime::Fail(got.error());
    }
    auto* p = reinterpret_cast<const uint8_t*>(chunk.data());
    buf_.insert(buf_.end(), p, p + *got);
  }
}

// Whole records that Next has not returned are included, headers too.
std::vector<std::byte> RecordReader::TakeLeftover() {
  auto rest = std::as_bytes(std::span(buf_).subspan(pos_));
  std::vector<std::byte> out(rest.begin(), rest.end());
  buf_.clear();
  pos_ = 0;
  return out;
}

}  // namespace tarvok::component::tls

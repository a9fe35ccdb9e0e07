/*
 * Walks the entries of a .dat file through a read callback and returns the contents of the first
 * one whose code matches. It reads only the tag, length and leading code of each entry, then
 * either goes back to take the whole contents or jumps past them. Cursor keeps the position and
 * turns failed or short reads into the fixed messages that callers compare.
 */
#include "component/geodata/memconservative/scan.h"

#include "component/geodata/standard/standard.h"

namespace tarvok::component::geodata::memconservative {

using lib::runtime::Fail;
using lib::runtime::Result;

namespace {

class Cursor {
 public:
  Cursor(const ReadAt& read, uint64_t size) : read_(read), size_(size) {}

  // Exactly n bytes; at the very end of the data the scan has found nothing.
  Result<std::string> Take(size_t n) {
    std::string out;
    const int64_t got = read_(pos_, n, out);
    if (got < 0) return Fail(std::string(kReadFailed));
    if (got == 0 && n > 0) return Fail(std::string(kCodeNotFound));
    if (static_cast<size_t>(got) < n) return Fail(std::string(kShortRead));
    pos_ += n;
    return out;
  }

  // A base-128 varint read byte by byte, and the number of bytes it took.
  Result<std::pair<uint64_t, uint64_t>> Varint() {
    uint64_t value = 0;
    for (uint64_t i = 0;; ++i) {
      auto b = Take(1);
      if (!b) return Fail(b.error());
      const auto byte = static_cast<uint8_t>((*b)[0]);
      // Ten bytes hold 64 bits; the tenth may carry only the top bit.
      if (i == 9 && byte > 1) return Fail(std::string(kInvalidVarint));
      // For example, 0xAC 0x02 gives 0x2C + (2 << 7) = 300.
      value |= uint64_t{byte & 0x7fu} << (7 * i);
      if (byte < 0x80) return std::pair{value, i + 1};
      if (i == 9) return Fail(std::string(kInvalidVarint));
    }
  }

  uint64_t pos() const { return pos_; }
  uint64_t size() const { return size_; }
  void Seek(uint64_t pos) { pos_ = pos; }

 private:
  // Held by reference, so the callback must outlive the cursor.
  const ReadAt& read_;
  uint64_t size_;
  uint64_t pos_ = 0;
};

}  // namespace

Result<std::string> Scan(const ReadAt& read, uint64_t size, std::string_view code) {
  Cursor c(read, size);
  for (;;) {
    auto tag = c.Take(1);
    if (!tag) return Fail(tag.error());
    if ((*tag)[0] != 0x0A) return Fail(std::string(kInvalidFile));
    auto entry_len = c.Varint();
    if (!entry_len) return Fail(entry_len.error());
    const uint64_t contents = c.pos();
    const uint64_t length = entry_len->first;
    // Compared by subtraction, because contents + length could wrap for a huge length. This also
    // bounds the later Take by the file size.
    if (length > c.size() - contents) return Fail(std::string(kInvalidFile));

    auto code_tag = c.Take(1);
    if (!code_tag) return Fail(code_tag.error());
    if ((*code_tag)[0] != 0x0A) return Fail(std::string(kInvalidFile));
    auto code_len = c.Varint();
    if (!code_len) return Fail(code_len.error());
    const auto [code_size, varint_size] = *code_len;
    // The code's tag, length and bytes must fit inside the entry. Testing code_size first keeps
    // the subtraction from wrapping.
    if (code_size > length || 1 + varint_size > length - code_size) {
      return Fail(std::string(kInvalidFile));
    }
    auto got = c.Take(static_cast<size_t>(code_size));
    if (!got) return Fail(got.error());
    if (standard::SameCode(*got, code)) {
      c.Seek(contents);
      return c.Take(static_cast<size_t>(length));
    }
    // Lands beyond this entry's tag and length even if length is 0, so each pass moves forward.
    c.Seek(contents + length);
  }
}

}  // namespace tarvok::component::geodata::memconservative

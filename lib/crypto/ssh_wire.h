// The SSH wire types (RFC 4251 section 5): a reader that never runs past
// the bytes it was given and a writer that appends to a byte vector. Shared
// by the key reader here and the SSH engine (lib/ssh).
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tarvok::lib::crypto {

class SshReader {
 public:
  explicit SshReader(std::span<const uint8_t> b) : b_(b) {}

  bool U8(uint8_t& v) {
    if (b_.empty()) return false;
    v = b_[0];
    b_ = b_.subspan(1);
    return true;
  }
  bool Bool(bool& v) {
    uint8_t b = 0;
    if (!U8(b)) return false;
    v = b != 0;
    return true;
  }
  bool U32(uint32_t& v) {
    if (b_.size() < 4) return false;
    v = (uint32_t{b_[0]} << 24) | (uint32_t{b_[1]} << 16) | (uint32_t{b_[2]} << 8) | b_[3];
    b_ = b_.subspan(4);
    return true;
  }
  bool String(std::span<const uint8_t>& v) {
    uint32_t n = 0;
    if (!U32(n) || n > b_.size()) return false;
    v = b_.first(n);
    b_ = b_.subspan(n);
    return true;
  }
  bool Text(std::string& v) {
    std::span<const uint8_t> s;
    if (!String(s)) return false;
    v.assign(reinterpret_cast<const char*>(s.data()), s.size());
    return true;
  }
  // A comma-separated name-list; empty names are refused.
  bool NameList(std::vector<std::string>& v);
  // An mpint's magnitude (big-endian, no sign byte); negative values are
  // refused.
  bool Mpint(std::span<const uint8_t>& v);
  bool Bytes(size_t n, std::span<const uint8_t>& v) {
    if (b_.size() < n) return false;
    v = b_.first(n);
    b_ = b_.subspan(n);
    return true;
  }

  std::span<const uint8_t> rest() const { return b_; }
  bool empty() const { return b_.empty(); }

 private:
  std::span<const uint8_t> b_;
};

class SshWriter {
 public:
  explicit SshWriter(std::vector<uint8_t>& out) : out_(out) {}
  SshWriter& U8(uint8_t v) {
    out_.push_back(v);
    return *this;
  }
  SshWriter& Bool(bool v) { return U8(v ? 1 : 0); }
  SshWriter& U32(uint32_t v) {
    out_.insert(out_.end(), {uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)});
    return *this;
  }
  SshWriter& String(std::span<const uint8_t> s) {
    U32(static_cast<uint32_t>(s.size()));
    out_.insert(out_.end(), s.begin(), s.end());
    return *this;
  }
  SshWriter& Text(std::string_view s) {
    return String(std::span(reinterpret_cast<const uint8_t*>(s.data()), s.size()));
  }
  SshWriter& NameList(const std::vector<std::string>& names);
  // big_endian is an unsigned magnitude (leading zeros allowed).
  SshWriter& Mpint(std::span<const uint8_t> big_endian);
  SshWriter& Raw(std::span<const uint8_t> b) {
    out_.insert(out_.end(), b.begin(), b.end());
    return *this;
  }

 private:
  std::vector<uint8_t>& out_;
};

}  // namespace tarvok::lib::crypto

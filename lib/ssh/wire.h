// The SSH wire types (RFC 4251 section 5): readers that never run past the
// bytes they were given and writers that append to a byte vector.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tarvok::lib::ssh {

// Message numbers (RFC 4250 section 4.1, RFC 8308, RFC 5656).
enum Msg : uint8_t {
  kDisconnect = 1,
  kIgnore = 2,
  kUnimplemented = 3,
  kDebug = 4,
  kServiceRequest = 5,
  kServiceAccept = 6,
  kExtInfo = 7,
  kKexInit = 20,
  kNewKeys = 21,
  kKexEcdhInit = 30,
  kKexEcdhReply = 31,
  kUserauthRequest = 50,
  kUserauthFailure = 51,
  kUserauthSuccess = 52,
  kUserauthBanner = 53,
  kUserauthInfo = 60,
  kGlobalRequest = 80,
  kRequestSuccess = 81,
  kRequestFailure = 82,
  kChannelOpen = 90,
  kChannelOpenConfirmation = 91,
  kChannelOpenFailure = 92,
  kChannelWindowAdjust = 93,
  kChannelData = 94,
  kChannelExtendedData = 95,
  kChannelEof = 96,
  kChannelClose = 97,
  kChannelRequest = 98,
  kChannelSuccess = 99,
  kChannelFailure = 100,
};

// Disconnect reason codes (RFC 4253 section 11.1).
enum DisconnectReason : uint32_t {
  kProtocolError = 2,
  kKeyExchangeFailed = 3,
  kMacError = 5,
  kHostKeyNotVerifiable = 9,
  kByApplication = 11,
  kNoMoreAuthMethods = 14,
};

class Reader {
 public:
  explicit Reader(std::span<const uint8_t> b) : b_(b) {}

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

class Writer {
 public:
  explicit Writer(std::vector<uint8_t>& out) : out_(out) {}
  Writer& U8(uint8_t v) {
    out_.push_back(v);
    return *this;
  }
  Writer& Bool(bool v) { return U8(v ? 1 : 0); }
  Writer& U32(uint32_t v) {
    out_.insert(out_.end(), {uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)});
    return *this;
  }
  Writer& String(std::span<const uint8_t> s) {
    U32(static_cast<uint32_t>(s.size()));
    out_.insert(out_.end(), s.begin(), s.end());
    return *this;
  }
  Writer& Text(std::string_view s) {
    return String(std::span(reinterpret_cast<const uint8_t*>(s.data()), s.size()));
  }
  Writer& NameList(const std::vector<std::string>& names);
  // big_endian is an unsigned magnitude (leading zeros allowed).
  Writer& Mpint(std::span<const uint8_t> big_endian);
  Writer& Raw(std::span<const uint8_t> b) {
    out_.insert(out_.end(), b.begin(), b.end());
    return *this;
  }

 private:
  std::vector<uint8_t>& out_;
};

inline std::span<const uint8_t> Bytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// Equality without an early exit, for MACs and tags.
bool ConstantTimeEqual(std::span<const uint8_t> a, std::span<const uint8_t> b);

}  // namespace tarvok::lib::ssh

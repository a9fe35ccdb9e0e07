/*
 * Builds what a client sends in either disguise and strips the disguise from the replies, without
 * any I/O. The builders keep no state, so randomness and time come in as arguments. The decoders
 * remember their place between calls: one decoder serves one connection and must get its bytes in
 * arrival order. Payload is appended to the caller's vector, and a call that ends inside a head or
 * record header reports success and waits for more.
 */
#include "transport/simple-obfs/codec.h"

#include <algorithm>

#include <fmt/format.h>

namespace tarvok::transport::simpleobfs {

namespace {

using lib::runtime::Fail;
using lib::runtime::Status;

// Big-endian, as TLS sends its numbers: 0x1234 gives 12 34. Bits above the low 16 are dropped
// silently, so v must not exceed 65535.
void Put16(std::vector<uint8_t>& out, size_t v) {
  out.push_back(uint8_t(v >> 8));
  out.push_back(uint8_t(v & 0xff));
}

// Sent in this order. The 28 entries take 56 bytes, which the fixed sums in ClientHello include;
// another count means changing those sums and kHelloOverhead too.
constexpr uint16_t kSuites[] = {0xC02C, 0xC030, 0x009F, 0xCCA9, 0xCCA8, 0xCCAA, 0xC02B,
                                0xC02F, 0x009E, 0xC024, 0xC028, 0x006B, 0xC023, 0xC027,
                                0x0067, 0xC00A, 0xC014, 0x0039, 0xC009, 0xC013, 0x0033,
                                0x009D, 0x009C, 0x003D, 0x003C, 0x0035, 0x002F, 0x00FF};
// The literal lengths 0x001E and 0x0020 in ClientHello fit exactly these 15 entries (30 bytes,
// plus 2 for the list length).
constexpr uint16_t kSignatures[] = {0x0601, 0x0602, 0x0603, 0x0501, 0x0502,
                                    0x0503, 0x0401, 0x0402, 0x0403, 0x0301,
                                    0x0302, 0x0303, 0x0201, 0x0202, 0x0203};

}  // namespace

std::vector<uint8_t> HTTPRequest(std::string_view host, std::string_view port,
                                 std::string_view ws_key, int minor, int patch,
                                 std::span<const uint8_t> payload) {
  std::string host_line(host);
  if (port != "80") host_line += fmt::format(":{}", port);
  std::string head = fmt::format("GET / HTTP/1.1\r\nHost: {}\r\nUser-Agent: curl/7.{}.{}\r\n",
                                 host_line, minor, patch);
  if (!payload.empty()) head += fmt::format("Content-Length: {}\r\n", payload.size());
  head += fmt::format("Connection: Upgrade\r\nSec-Websocket-Key: {}\r\nUpgrade: websocket\r\n\r\n",
                      ws_key);
  std::vector<uint8_t> out(head.begin(), head.end());
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

std::vector<uint8_t> ClientHello(std::span<const uint8_t> payload, std::string_view server_name,
                                 uint32_t unix_time, std::span<const uint8_t, 28> random,
                                 std::span<const uint8_t, 32> session_id) {
  const size_t d = payload.size();
  const size_t s = server_name.size();
  std::vector<uint8_t> out;
  out.reserve(kHelloOverhead + d + s);
  out.push_back(0x16);
  out.push_back(0x03);
  out.push_back(0x01);
  // Counts everything after the 5-byte record header. With d = 100 and s = 11 it is 323, and the
  // whole hello is 328 bytes, which is kHelloOverhead + d + s.
  Put16(out, 212 + d + s);
  out.push_back(0x01);
  // High byte of the 24-bit handshake length, fixed at zero, so 208 + d + s has to fit in the 16
  // bits that follow.
  out.push_back(0x00);
  Put16(out, 208 + d + s);
  out.push_back(0x03);
  out.push_back(0x03);
  for (int shift : {24, 16, 8, 0}) out.push_back(uint8_t(unix_time >> shift));
  out.insert(out.end(), random.begin(), random.end());
  out.push_back(0x20);
  out.insert(out.end(), session_id.begin(), session_id.end());
  Put16(out, sizeof(kSuites));
  for (uint16_t suite : kSuites) Put16(out, suite);
  out.push_back(0x01);
  out.push_back(0x00);
  // The extensions: 4 + d for the ticket, 9 + s for the name, then 8, 14, 36 and 8 for the fixed
  // ones.
  Put16(out, 79 + d + s);
  // session ticket
  Put16(out, 0x0023);
  Put16(out, d);
  out.insert(out.end(), payload.begin(), payload.end());
  // server name
  Put16(out, 0x0000);
  // Three nested lengths: for an 11-byte name they are 16 (extension), 14 (list) and 11 (name).
  Put16(out, s + 5);
  Put16(out, s + 3);
  out.push_back(0x00);
  Put16(out, s);
  out.insert(out.end(), server_name.begin(), server_name.end());
  // EC point formats
  for (uint8_t b : {0x00, 0x0B, 0x00, 0x04, 0x03, 0x00, 0x01, 0x02}) out.push_back(b);
  // supported groups
  for (uint8_t b : {0x00, 0x0A, 0x00, 0x0A, 0x00, 0x08, 0x00, 0x1D, 0x00, 0x17, 0x00, 0x19, 0x00,
                    0x18}) {
    out.push_back(b);
  }
  // signature algorithms
  Put16(out, 0x000D);
  Put16(out, 0x0020);
  Put16(out, 0x001E);
  for (uint16_t sig : kSignatures) Put16(out, sig);
  // encrypt-then-MAC, extended master secret
  for (uint8_t b : {0x00, 0x16, 0x00, 0x00, 0x00, 0x17, 0x00, 0x00}) out.push_back(b);
  return out;
}

void AppendRecord(std::vector<uint8_t>& out, std::span<const uint8_t> piece) {
  out.push_back(0x17);
  out.push_back(0x03);
  out.push_back(0x03);
  Put16(out, piece.size());
  out.insert(out.end(), piece.begin(), piece.end());
}

Status HTTPReplyDecoder::Decode(std::span<const uint8_t> in, std::vector<uint8_t>& out) {
  if (done_) {
    out.insert(out.end(), in.begin(), in.end());
    return Status();
  }
  // Search only where the separator can newly end: the last three bytes
  // already held plus what came now.
  const size_t from = head_.size() >= 3 ? head_.size() - 3 : 0;
  head_.append(reinterpret_cast<const char*>(in.data()), in.size());
  auto end = head_.find("\r\n\r\n", from);
  if (end == std::string::npos) {
    if (head_.size() > kMaxHead) return Fail("obfs: response head too large");
    return Status();
  }
  // Repeated for a head that is complete, so the limit holds however the reply was split. Payload
  // after the blank line does not count towards it.
  if (end + 4 > kMaxHead) return Fail("obfs: response head too large");
  done_ = true;
  out.insert(out.end(), head_.begin() + end + 4, head_.end());
  // Swapping with an empty string gives the buffer back, which clear() need not do.
  std::string().swap(head_);
  return Status();
}

Status TLSReplyDecoder::Decode(std::span<const uint8_t> in, std::vector<uint8_t>& out) {
  while (!in.empty()) {
    // have_ below 5 means a header is being collected, possibly over several calls; have_ at 5
    // with left_ above 0 means body bytes are due.
    if (left_ == 0 && have_ < 5) {
      const size_t n = std::min(in.size(), 5 - have_);
      std::copy_n(in.begin(), n, header_ + have_);
      have_ += n;
      in = in.subspan(n);
      if (have_ < 5) return Status();
      const uint8_t type = header_[0];
      left_ = size_t(header_[3]) << 8 | header_[4];
      if (left_ > kMaxRecord) return Fail("obfs: bad TLS record");
      switch (phase_) {
        case Phase::kHello:
          if (type != 0x16) return Fail("obfs: bad TLS record");
          skip_ = true;
          phase_ = Phase::kAfterHello;
          break;
        case Phase::kAfterHello:
          skip_ = type == 0x14;  // the ChangeCipher record
          // The first record of another type ends the skipping for good; its own body is already
          // payload.
          if (!skip_) phase_ = Phase::kPayload;
          break;
        case Phase::kPayload:
          skip_ = false;
          break;
      }
      // A record without a body ends here. Left at 5, have_ would send the next bytes to the body
      // branch, which would take none of them and loop forever.
      if (left_ == 0) have_ = 0;
      continue;
    }
    const size_t n = std::min(in.size(), left_);
    if (!skip_) out.insert(out.end(), in.begin(), in.begin() + n);
    left_ -= n;
    in = in.subspan(n);
    if (left_ == 0) have_ = 0;
  }
  return Status();
}

}  // namespace tarvok::transport::simpleobfs

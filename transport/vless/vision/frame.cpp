/*
 * Builds and parses the padding frames, picks the cuts for long writes and watches the inner TLS
 * handshake for its ServerHello. The frame functions keep no state, while Inspector holds one view
 * that both directions change under its lock. Buffers of one direction must reach Filter in stream
 * order, because a ServerHello split over several buffers is followed by a byte count carried
 * between calls.
 */
#include "transport/vless/vision/frame.h"

#include <algorithm>
#include <cstring>

#include "common/utils/random.h"
#include "log/log.h"

namespace tarvok::transport::vless::vision {
namespace {

constexpr uint8_t kServerHandshakeStart[] = {0x16, 0x03, 0x03};
// Two bytes are enough here because a ClientHello record may carry 0x01 as its third byte, which
// the server pattern would miss.
constexpr uint8_t kClientHandshakeStart[] = {0x16, 0x03};
constexpr uint8_t kApplicationDataStart[] = {0x17, 0x03, 0x03};
// The supported_versions extension of a ServerHello: type 0x002B, length 2, value 0x0304 for TLS
// 1.3.
constexpr uint8_t kTLS13SupportedVersions[] = {0x00, 0x2B, 0x00, 0x02, 0x03, 0x04};

// Index of the first (or last) occurrence of pat in b; -1 when absent.
ptrdiff_t Find(std::span<const uint8_t> b, std::span<const uint8_t> pat) {
  auto it = std::search(b.begin(), b.end(), pat.begin(), pat.end());
  return it == b.end() ? -1 : it - b.begin();
}
ptrdiff_t FindLast(std::span<const uint8_t> b, std::span<const uint8_t> pat) {
  auto it = std::find_end(b.begin(), b.end(), pat.begin(), pat.end());
  return it == b.end() ? -1 : it - b.begin();
}

// Reads big-endian; the caller must have checked that i + 1 is inside b.
uint16_t U16(std::span<const uint8_t> b, size_t i) { return static_cast<uint16_t>(b[i] << 8 | b[i + 1]); }

}  // namespace

std::string_view CipherSuiteName(uint16_t suite) {
  switch (suite) {
    case 0x1301: return "TLS_AES_128_GCM_SHA256";
    case 0x1302: return "TLS_AES_256_GCM_SHA384";
    case 0x1303: return "TLS_CHACHA20_POLY1305_SHA256";
    case 0x1304: return "TLS_AES_128_CCM_SHA256";
    case 0x1305: return "TLS_AES_128_CCM_8_SHA256";
    default: return "";
  }
}

FrameHeader ParseFrameHeader(std::span<const uint8_t, kHeaderSize> b) {
  return FrameHeader{b[0], U16(b, 1), U16(b, 3)};
}

uint16_t DrawPaddingLength(size_t content, bool long_padding) {
  // This return also keeps the subtraction below from wrapping. Content of 899 with long padding
  // draws 1..500 bytes.
  if (content >= kLongPaddingTarget) return 0;
  uint64_t r = common::utils::FastRandomUint64();
  if (long_padding) return static_cast<uint16_t>(r % 500 + kLongPaddingTarget - content);
  return static_cast<uint16_t>(r % 256);
}

std::vector<uint8_t> BuildFrame(std::span<const uint8_t> content, uint8_t command, const UUID* uuid,
                                uint16_t padding) {
  std::vector<uint8_t> f;
  f.reserve((uuid ? 16 : 0) + kHeaderSize + content.size() + padding);
  if (uuid) f.insert(f.end(), uuid->begin(), uuid->end());
  f.push_back(command);
  // Both length fields hold 16 bits, so content must stay under 65536 bytes; the pieces
  // ReshapeLengths returns do.
  f.push_back(static_cast<uint8_t>(content.size() >> 8));
  f.push_back(static_cast<uint8_t>(content.size()));
  f.push_back(static_cast<uint8_t>(padding >> 8));
  f.push_back(static_cast<uint8_t>(padding));
  f.insert(f.end(), content.begin(), content.end());
  f.resize(f.size() + padding, 0);
  log::Debugln("XTLS Vision write padding: command={}, payloadLen={}, paddingLen={}", command,
               content.size(), padding);
  return f;
}

std::vector<size_t> ReshapeLengths(std::span<const uint8_t> b) {
  std::vector<size_t> out;
  while (b.size() >= kReshapeLimit) {
    // The last marker in the whole remainder decides. In 10000 bytes, one at 5000 gives 5000 and
    // 5000, while one at 9000 is past the limit and gives 4096 and 5904.
    ptrdiff_t k = FindLast(b, kApplicationDataStart);
    size_t cut = (k >= 21 && k <= static_cast<ptrdiff_t>(kReshapeLimit)) ? static_cast<size_t>(k)
                                                                          : kReshapeFallback;
    out.push_back(cut);
    b = b.subspan(cut);
  }
  // An empty buffer still yields one piece of length zero.
  if (!b.empty() || out.empty()) out.push_back(b.size());
  return out;
}

Inspector::View Inspector::Snapshot() const {
  std::lock_guard lock(mu_);
  return v_;
}

void Inspector::Filter(std::span<const uint8_t> b) {
  std::lock_guard lock(mu_);
  // The budget is shared by both directions, and a verdict sets it to zero, which ends inspection
  // for good.
  if (v_.packets_to_filter <= 0) return;
  --v_.packets_to_filter;
  ptrdiff_t i = Find(b, kServerHandshakeStart);
  ptrdiff_t found = i;
  if (i < 0) {
    ptrdiff_t j = Find(b, kClientHandshakeStart);
    if (j >= 0 && static_cast<size_t>(j) + 5 < b.size() && b[j + 5] == 1) v_.is_tls = true;
  } else if (static_cast<size_t>(i) + 5 < b.size()) {
    size_t at = static_cast<size_t>(i);
    if (i == 0) v_.is_tls = true;
    if (b[at + 5] == 2) {
      // The record length plus its five header bytes, so the count covers the whole record from
      // its first byte.
      v_.remaining_server_hello = static_cast<uint16_t>(U16(b, at + 3) + 5);
      v_.is_tls12_or_above = true;
      if (b.size() - at >= 79 && v_.remaining_server_hello >= 79) {
        // Offset 43 holds the session id length and the suite follows the id: a 32-byte id puts it
        // at 76. The length comes from the peer, hence the second bounds check.
        size_t s = b[at + 43];
        if (at + 44 + s + 2 <= b.size()) v_.cipher = U16(b, at + 44 + s);
      }
    }
  }
  if (v_.remaining_server_hello != 0) {
    // A continuation buffer has no match, so it counts from its first byte. If 60 bytes of a
    // 95-byte record came first, 35 are still due.
    size_t start = static_cast<size_t>(std::max<ptrdiff_t>(found, 0));
    size_t avail = start < b.size() ? b.size() - start : 0;
    size_t take = std::min<size_t>(avail, v_.remaining_server_hello);
    auto part = b.subspan(std::min(start, b.size()), take);
    if (take < v_.remaining_server_hello) {
      v_.remaining_server_hello = static_cast<uint16_t>(v_.remaining_server_hello - take);
    } else {
      v_.remaining_server_hello = 0;
    }
    if (Find(part, kTLS13SupportedVersions) >= 0) {
      std::string_view name = CipherSuiteName(v_.cipher);
      // An unread or unknown suite has an empty name and so rules out direct mode, as does 0x1305.
      v_.enable_xtls = !name.empty() && v_.cipher != 0x1305;
      log::Debugln("XTLS Vision found TLS 1.3, packetLength={}\uFF0C CipherSuite={}", b.size(), name);
      v_.packets_to_filter = 0;
      return;
    }
    // The whole record went by without the TLS 1.3 extension, so it is taken as TLS 1.2 and
    // enable_xtls stays false.
    if (v_.remaining_server_hello == 0) {
      log::Debugln("XTLS Vision found TLS 1.2, packetLength={}", b.size());
      v_.packets_to_filter = 0;
      return;
    }
    log::Debugln("XTLS Vision found inconclusive server hello, packetLength={}, remainingServerHelloBytes={}",
                 b.size(), v_.remaining_server_hello);
  }
  if (v_.packets_to_filter <= 0) log::Debugln("XTLS Vision stop filtering");
}

}  // namespace tarvok::transport::vless::vision
